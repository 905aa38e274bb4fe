#include "config/registry_values.h"

#include <array>

#include "platform/types.h"

namespace zp::config {

using platform::Registry;
using platform::RegistryRoot;

std::uint32_t ViewFor(RegistryRoot root) {
  return root == RegistryRoot::kLocalMachine ? platform::kKeyWow64_64Key : 0;
}

std::vector<std::byte> Utf16Bytes(std::wstring_view text, bool terminated) {
  std::vector<std::byte> out;
  out.reserve((text.size() + 1) * 2);
  const auto put = [&out](std::uint16_t unit) {
    out.push_back(static_cast<std::byte>(unit & 0xFF));
    out.push_back(static_cast<std::byte>(unit >> 8));
  };
  for (wchar_t c : text) put(static_cast<std::uint16_t>(c));
  if (terminated) put(0);
  return out;
}

std::wstring FromUtf16Bytes(std::span<const std::byte> bytes) {
  std::wstring text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<wchar_t>(static_cast<unsigned>(bytes[i]) |
                                           (static_cast<unsigned>(bytes[i + 1]) << 8));
    if (unit == L'\0') break;
    text.push_back(unit);
  }
  return text;
}

namespace {

std::optional<std::vector<std::byte>> Read(Registry& registry, RegistryRoot root,
                                           std::wstring_view path, std::wstring_view name,
                                           std::uint32_t want_type) {
  std::uint32_t error = 0;
  auto key = registry.OpenKey(root, path, platform::kKeyRead | ViewFor(root), &error);
  if (!key) return std::nullopt;
  std::uint32_t type = 0;
  std::vector<std::byte> data;
  if (key->QueryValue(name, &type, &data) != platform::kErrorSuccess || type != want_type) {
    return std::nullopt;
  }
  return data;
}

bool Write(Registry& registry, RegistryRoot root, std::wstring_view path, std::wstring_view name,
           std::uint32_t type, std::span<const std::byte> value) {
  std::uint32_t error = 0;
  auto key = registry.CreateKey(root, path, platform::kKeyWrite | ViewFor(root), &error);
  return key && key->SetValue(name, type, value) == platform::kErrorSuccess;
}

}  // namespace

std::optional<std::wstring> ReadString(Registry& registry, RegistryRoot root,
                                       std::wstring_view path, std::wstring_view name,
                                       std::size_t max_bytes) {
  auto data = Read(registry, root, path, name, platform::kRegSz);
  if (!data || data->size() > max_bytes) return std::nullopt;
  return FromUtf16Bytes(*data);
}

std::optional<std::uint32_t> ReadDword(Registry& registry, RegistryRoot root,
                                       std::wstring_view path, std::wstring_view name) {
  auto data = Read(registry, root, path, name, platform::kRegDword);
  if (!data || data->size() != 4) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>((*data)[i]) << (8 * i);
  return value;
}

std::optional<std::uint64_t> ReadQword(Registry& registry, RegistryRoot root,
                                       std::wstring_view path, std::wstring_view name) {
  auto data = Read(registry, root, path, name, platform::kRegQword);
  if (!data || data->size() != 8) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>((*data)[i]) << (8 * i);
  return value;
}

std::optional<std::vector<std::byte>> ReadBinary(Registry& registry, RegistryRoot root,
                                                 std::wstring_view path, std::wstring_view name) {
  return Read(registry, root, path, name, platform::kRegBinary);
}

bool WriteString(Registry& registry, RegistryRoot root, std::wstring_view path,
                 std::wstring_view name, std::wstring_view value) {
  return Write(registry, root, path, name, platform::kRegSz, Utf16Bytes(value, true));
}

bool WriteQword(Registry& registry, RegistryRoot root, std::wstring_view path,
                std::wstring_view name, std::uint64_t value) {
  std::array<std::byte, 8> bytes;
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::byte>(value >> (8 * i));
  return Write(registry, root, path, name, platform::kRegQword, bytes);
}

bool WriteBinary(Registry& registry, RegistryRoot root, std::wstring_view path,
                 std::wstring_view name, std::span<const std::byte> value) {
  return Write(registry, root, path, name, platform::kRegBinary, value);
}

bool DeleteValue(Registry& registry, RegistryRoot root, std::wstring_view path,
                 std::wstring_view name) {
  std::uint32_t error = 0;
  auto key = registry.OpenKey(root, path, platform::kKeyWrite | ViewFor(root), &error);
  if (!key) return error == platform::kErrorFileNotFound;
  const std::uint32_t result = key->DeleteValue(name);
  return result == platform::kErrorSuccess || result == platform::kErrorFileNotFound;
}

}  // namespace zp::config
