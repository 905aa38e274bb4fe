// Typed reads and writes of single registry values, as the configuration
// and the counters keep them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace zp::config {

inline constexpr const wchar_t* kDedodezoKey = L"Software\\Corvanta\\Dedodezo";
inline constexpr const wchar_t* kCompanionKey = L"Software\\ProcessQuarl";

// Machine-wide keys are always read and written in the 64-bit view.
std::uint32_t ViewFor(platform::RegistryRoot root);

// A REG_SZ value, without its terminator; nullopt when the key or value is
// missing, has another type, or is longer than `max_bytes`.
std::optional<std::wstring> ReadString(platform::Registry& registry, platform::RegistryRoot root,
                                       std::wstring_view path, std::wstring_view name,
                                       std::size_t max_bytes);
std::optional<std::uint32_t> ReadDword(platform::Registry& registry, platform::RegistryRoot root,
                                       std::wstring_view path, std::wstring_view name);
std::optional<std::uint64_t> ReadQword(platform::Registry& registry, platform::RegistryRoot root,
                                       std::wstring_view path, std::wstring_view name);
std::optional<std::vector<std::byte>> ReadBinary(platform::Registry& registry,
                                                 platform::RegistryRoot root,
                                                 std::wstring_view path, std::wstring_view name);
// Create the key when missing. False when the key cannot be created or the
// value not written.
bool WriteString(platform::Registry& registry, platform::RegistryRoot root, std::wstring_view path,
                 std::wstring_view name, std::wstring_view value);
bool WriteQword(platform::Registry& registry, platform::RegistryRoot root, std::wstring_view path,
                std::wstring_view name, std::uint64_t value);
bool WriteBinary(platform::Registry& registry, platform::RegistryRoot root, std::wstring_view path,
                 std::wstring_view name, std::span<const std::byte> value);

// True when the value is gone afterwards (also when it never existed).
bool DeleteValue(platform::Registry& registry, platform::RegistryRoot root, std::wstring_view path,
                 std::wstring_view name);

std::vector<std::byte> Utf16Bytes(std::wstring_view text, bool terminated);
std::wstring FromUtf16Bytes(std::span<const std::byte> bytes);

}  // namespace zp::config
