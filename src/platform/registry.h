#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace zp::platform {

// kClassesRoot (HKEY_CLASSES_ROOT) is only read: the merged view of the
// machine's and the user's classes.
enum class RegistryRoot { kCurrentUser, kLocalMachine, kClassesRoot };

// Value types.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegQword = 11;

// Key access rights. kKeyWow64_64Key selects the 64-bit view of the machine's
// registry whatever the caller's bitness.
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kKeyWrite = 0x20006;
inline constexpr std::uint32_t kKeyWow64_64Key = 0x0100;

// An open registry key; destroying it closes it. Results are Win32 error
// codes (kErrorSuccess, kErrorFileNotFound for a missing value, ...).
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // RegQueryValueExW: the value's type and all of its bytes.
  virtual std::uint32_t QueryValue(std::wstring_view name, std::uint32_t* type,
                                   std::vector<std::byte>* data) = 0;
  // RegSetValueExW. For kRegSz the bytes are the UTF-16LE text with its
  // terminator.
  virtual std::uint32_t SetValue(std::wstring_view name, std::uint32_t type,
                                 std::span<const std::byte> data) = 0;
  virtual std::uint32_t DeleteValue(std::wstring_view name) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // RegOpenKeyExW below a root; null with *error set on failure.
  virtual std::unique_ptr<RegistryKey> OpenKey(RegistryRoot root, std::wstring_view path,
                                               std::uint32_t access, std::uint32_t* error) = 0;
  // RegCreateKeyExW: opens the key, creating it and any missing parents.
  virtual std::unique_ptr<RegistryKey> CreateKey(RegistryRoot root, std::wstring_view path,
                                                 std::uint32_t access, std::uint32_t* error) = 0;
};

}  // namespace zp::platform
