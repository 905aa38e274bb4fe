// The registry: keys below HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE and
// HKEY_CLASSES_ROOT, values as raw typed bytes. Results are the LSTATUS codes unchanged. The access
// mask goes through as given, KEY_WOW64_64KEY included, so that a caller
// asking for the 64-bit view of the machine's keys gets it from a 32-bit
// build as well.
#include <string>

#include "platform/win32/backend.h"

namespace zp::platform::win32 {
namespace {

HKEY RootKey(RegistryRoot root) {
  switch (root) {
    case RegistryRoot::kLocalMachine:
      return HKEY_LOCAL_MACHINE;
    case RegistryRoot::kClassesRoot:
      return HKEY_CLASSES_ROOT;
    case RegistryRoot::kCurrentUser:
      break;
  }
  return HKEY_CURRENT_USER;
}

class Win32RegistryKey final : public RegistryKey {
 public:
  explicit Win32RegistryKey(UniqueKey key) : key_(std::move(key)) {}

  std::uint32_t QueryValue(std::wstring_view name, std::uint32_t* type,
                           std::vector<std::byte>* data) override {
    const std::wstring value_name(name);
    // The value may grow between asking its size and reading it (another
    // program writing it), hence the loop on ERROR_MORE_DATA.
    DWORD size = 0;
    DWORD value_type = 0;
    LSTATUS status =
        ::RegQueryValueExW(key_.Get(), value_name.c_str(), nullptr, &value_type, nullptr, &size);
    while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
      data->resize(size);
      DWORD read = size;
      status = ::RegQueryValueExW(key_.Get(), value_name.c_str(), nullptr, &value_type,
                                  reinterpret_cast<BYTE*>(data->data()), &read);
      if (status == ERROR_SUCCESS) {
        data->resize(read);
        *type = value_type;
        return ERROR_SUCCESS;
      }
      size = read;
    }
    data->clear();
    return static_cast<std::uint32_t>(status);
  }

  std::uint32_t SetValue(std::wstring_view name, std::uint32_t type,
                         std::span<const std::byte> data) override {
    return static_cast<std::uint32_t>(::RegSetValueExW(
        key_.Get(), std::wstring(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
        static_cast<DWORD>(data.size())));
  }

  std::uint32_t DeleteValue(std::wstring_view name) override {
    return static_cast<std::uint32_t>(::RegDeleteValueW(key_.Get(), std::wstring(name).c_str()));
  }

 private:
  UniqueKey key_;
};

class Win32Registry final : public Registry {
 public:
  std::unique_ptr<RegistryKey> OpenKey(RegistryRoot root, std::wstring_view path,
                                       std::uint32_t access, std::uint32_t* error) override {
    HKEY raw = nullptr;
    const LSTATUS status =
        ::RegOpenKeyExW(RootKey(root), std::wstring(path).c_str(), 0, access, &raw);
    return Result(status, raw, error);
  }

  std::unique_ptr<RegistryKey> CreateKey(RegistryRoot root, std::wstring_view path,
                                         std::uint32_t access, std::uint32_t* error) override {
    HKEY raw = nullptr;
    const LSTATUS status =
        ::RegCreateKeyExW(RootKey(root), std::wstring(path).c_str(), 0, nullptr,
                          REG_OPTION_NON_VOLATILE, access, nullptr, &raw, nullptr);
    return Result(status, raw, error);
  }

 private:
  static std::unique_ptr<RegistryKey> Result(LSTATUS status, HKEY raw, std::uint32_t* error) {
    UniqueKey key(status == ERROR_SUCCESS ? raw : nullptr);
    *error = static_cast<std::uint32_t>(status);
    if (status != ERROR_SUCCESS) return nullptr;
    return std::make_unique<Win32RegistryKey>(std::move(key));
  }
};

}  // namespace

std::unique_ptr<Registry> MakeRegistry() {
  return std::make_unique<Win32Registry>();
}

}  // namespace zp::platform::win32
