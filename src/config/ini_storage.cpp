#include "config/ini_storage.h"

#include "config/registry_values.h"

namespace zp::config {

using platform::RegistryRoot;

IniStorage::IniStorage(platform::Platform& platform) : platform_(platform) {}

std::optional<IniEntries> IniStorage::ReadFile(std::wstring_view path) {
  if (path.size() < 5) return std::nullopt;
  std::unique_ptr<platform::File> file;
  for (int attempt = 0; attempt <= kOpenRetries; ++attempt) {
    if (attempt > 0) platform_.clock.Sleep(kRetryPauseMs);
    file = platform_.files.Open(path, platform::kGenericRead, platform::kFileShareRead,
                                platform::kOpenAlways, platform::kFileAttributeNormal);
    if (file) break;
  }
  if (!file) return std::nullopt;
  std::uint64_t size = 0;
  if (!file->Size(&size) || size >= 0xFFFFFFFFu) return std::nullopt;
  std::vector<std::byte> bytes(static_cast<std::size_t>(size) + 2, std::byte{0});
  std::uint32_t read = 0;
  if (!file->Read(bytes.data(), static_cast<std::uint32_t>(size), &read) || read != size) {
    return std::nullopt;
  }
  file.reset();
  bytes.resize(static_cast<std::size_t>(size));
  auto text = DecodeIniBytes(bytes, [this](std::span<const std::byte> ansi) {
    return platform_.system.AnsiToWide(ansi);
  });
  if (!text) return std::nullopt;
  return ParseIniText(*text);
}

bool IniStorage::WriteBytes(std::wstring_view path, std::span<const std::byte> bytes,
                            std::uint32_t disposition, std::uint32_t share,
                            std::uint32_t attributes) {
  auto file = platform_.files.Open(path, platform::kGenericWrite, share, disposition, attributes);
  if (!file) return false;
  std::uint32_t written = 0;
  const auto size = static_cast<std::uint32_t>(bytes.size());
  if (size != 0 && (!file->Write(bytes.data(), size, &written) || written != size)) return false;
  return file->Flush();
}

bool IniStorage::WriteFile(std::wstring_view path, const IniEntries& entries) {
  const std::vector<std::byte> bytes = EncodeIni(entries);
  auto file = platform_.files.Open(path, platform::kGenericWrite, 0, platform::kCreateAlways,
                                   platform::kFileAttributeNormal);
  if (!file) {
    platform_.clock.Sleep(kRetryPauseMs);
    file = platform_.files.Open(path, platform::kGenericWrite, 0, platform::kOpenAlways,
                                platform::kFileAttributeNormal);
    if (!file) return false;
  }
  std::uint32_t written = 0;
  const auto size = static_cast<std::uint32_t>(bytes.size());
  if (!file->Write(bytes.data(), size, &written) || written != size) return false;
  return file->Flush();
}

std::optional<std::vector<std::byte>> IniStorage::LoadDocumentBytes() {
  auto bytes = ReadBinary(platform_.registry, RegistryRoot::kCurrentUser, kDedodezoKey, L"Config");
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

bool IniStorage::StoreDocument(std::wstring_view file_path) {
  auto file = platform_.files.Open(file_path, platform::kGenericRead, platform::kFileShareRead,
                                   platform::kOpenExisting, platform::kFileAttributeNormal);
  if (!file) return false;
  std::uint64_t size = 0;
  if (!file->Size(&size) || size >= 0xFFFFFFFFu) return false;
  std::vector<std::byte> bytes(static_cast<std::size_t>(size));
  std::uint32_t read = 0;
  if (size != 0 && (!file->Read(bytes.data(), static_cast<std::uint32_t>(size), &read) ||
                    read != size)) {
    return false;
  }
  return WriteBinary(platform_.registry, RegistryRoot::kCurrentUser, kDedodezoKey, L"Config",
                     bytes);
}

bool IniStorage::NewTemporaryFile(std::wstring* path) {
  return platform_.files.TempFileName(platform_.system.TempFolder(), L"pgvr", path);
}

std::optional<IniEntries> IniStorage::LoadDocument(std::wstring* temporary_path) {
  std::vector<std::byte> bytes = LoadDocumentBytes().value_or(std::vector<std::byte>(2));
  if (!NewTemporaryFile(temporary_path)) return std::nullopt;
  WriteBytes(*temporary_path, bytes, platform::kCreateAlways, platform::kFileShareRead,
             platform::kFileAttributeTemporary);
  auto entries = ReadFile(*temporary_path);
  platform_.files.DeleteFile(*temporary_path);
  return entries;
}

bool IniStorage::SaveDocument(const IniEntries& entries, std::wstring* temporary_path) {
  if (!NewTemporaryFile(temporary_path)) return false;
  const bool written = WriteFile(*temporary_path, entries);
  const bool stored = StoreDocument(*temporary_path);
  platform_.files.DeleteFile(*temporary_path);
  return written && stored;
}

bool IniStorage::IsNetworkPath(std::wstring_view path) {
  if (!path.empty() && path.front() == L'\\') return true;
  if (path.size() < 2 || path[1] != L':') return false;
  const std::wstring root = std::wstring(path.substr(0, 2)) + L"\\";
  return !platform_.files.IsLocalVolume(root);
}

}  // namespace zp::config
