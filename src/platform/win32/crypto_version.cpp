// SHA-1 from the system's cryptography (CNG) and the strings of a file's
// version resource.
#include <algorithm>
#include <cwchar>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win32/backend.h"

namespace zp::platform::win32 {
namespace {

// An open CNG algorithm provider, closed when the owner goes.
class UniqueAlgorithm {
 public:
  UniqueAlgorithm() = default;
  ~UniqueAlgorithm() {
    if (handle_ != nullptr) ::BCryptCloseAlgorithmProvider(handle_, 0);
  }
  UniqueAlgorithm(const UniqueAlgorithm&) = delete;
  UniqueAlgorithm& operator=(const UniqueAlgorithm&) = delete;
  BCRYPT_ALG_HANDLE* Receive() { return &handle_; }
  BCRYPT_ALG_HANDLE Get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// A CNG hash object, destroyed when the owner goes.
class UniqueHash {
 public:
  UniqueHash() = default;
  ~UniqueHash() {
    if (handle_ != nullptr) ::BCryptDestroyHash(handle_);
  }
  UniqueHash(const UniqueHash&) = delete;
  UniqueHash& operator=(const UniqueHash&) = delete;
  BCRYPT_HASH_HANDLE* Receive() { return &handle_; }
  BCRYPT_HASH_HANDLE Get() const { return handle_; }

 private:
  BCRYPT_HASH_HANDLE handle_ = nullptr;
};

bool Succeeded(NTSTATUS status) {
  return status >= 0;
}

// One string of the version block: VerQueryValueW gives its length in
// characters, and Wine counts the terminator in it where Windows does not,
// so the text ends at the length or at the first terminator, whichever comes
// first.
std::wstring VersionString(const std::vector<std::byte>& block, const wchar_t* query) {
  void* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(block.data(), query, &value, &length) || value == nullptr) return {};
  const auto* text = static_cast<const wchar_t*>(value);
  std::wstring result(text, length);
  if (const std::size_t end = result.find(L'\0'); end != std::wstring::npos) result.resize(end);
  return result;
}

}  // namespace

bool CngSha1(std::span<const std::byte> data, Sha1Digest* digest) {
  UniqueAlgorithm algorithm;
  if (!Succeeded(
          ::BCryptOpenAlgorithmProvider(algorithm.Receive(), BCRYPT_SHA1_ALGORITHM, nullptr, 0))) {
    return false;
  }
  UniqueHash hash;
  if (!Succeeded(::BCryptCreateHash(algorithm.Get(), hash.Receive(), nullptr, 0, nullptr, 0, 0))) {
    return false;
  }
  // BCryptHashData takes at most a ULONG at a time.
  constexpr std::size_t kChunk = 0x40000000;
  for (std::size_t offset = 0; offset < data.size(); offset += kChunk) {
    const std::size_t size = std::min(kChunk, data.size() - offset);
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(data.data() + offset));
    if (!Succeeded(::BCryptHashData(hash.Get(), bytes, static_cast<ULONG>(size), 0))) return false;
  }
  return Succeeded(
      ::BCryptFinishHash(hash.Get(), digest->data(), static_cast<ULONG>(digest->size()), 0));
}

bool ReadFileVersion(std::wstring_view path, VersionStrings* strings) {
  const std::wstring file(path);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return false;
  std::vector<std::byte> block(size);
  if (!::GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return false;
  struct Translation {
    WORD language;
    WORD code_page;
  };
  void* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length) ||
      value == nullptr || length < sizeof(Translation)) {
    return false;
  }
  const Translation first = *static_cast<const Translation*>(value);
  const auto query = [&](const wchar_t* name) {
    wchar_t text[96] = {};
    std::swprintf(text, std::size(text), L"\\StringFileInfo\\%04x%04x\\%ls", first.language,
                  first.code_page, name);
    return VersionString(block, text);
  };
  strings->company_name = query(L"CompanyName");
  strings->product_name = query(L"ProductName");
  strings->file_description = query(L"FileDescription");
  return true;
}

}  // namespace zp::platform::win32
