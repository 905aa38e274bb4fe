/*
 * Moves the configuration document between a binary registry value and the INI entries, always
 * through a temporary file. LoadDocument copies the registry bytes into a temporary file, ReadFile
 * decodes and parses it, and the file is deleted. SaveDocument encodes entries into a temporary
 * file, StoreDocument copies its bytes into the registry, and the file is deleted. Each failure is
 * formatted by Fail into failure_, which the caller reads after a false or nullopt; ReadFile
 * leaves the decoder's notes in notes_.
 */
#include "config/ini_storage.h"

#include "config/registry_values.h"
#include "log/debug_trace.h"

namespace zp::config {

using platform::RegistryRoot;

IniStorage::IniStorage(platform::Platform& platform) : platform_(platform) {}

template <typename... Args>
bool IniStorage::Fail(std::wstring_view format, const Args&... args) {
  // Returning false lets each failing step end with a single return Fail(...).
  failure_ = log::FormatTrace(format, {log::TraceArg(args)...});
  return false;
}

std::optional<IniEntries> IniStorage::ReadFile(std::wstring_view path) {
  // Cleared on entry, so notes from an earlier document never describe this one.
  notes_ = {};
  const std::wstring name(path);
  if (path.size() < 5) {
    Fail(L"the path \"%s\" is too short to name a file", name);
    return std::nullopt;
  }
  std::unique_ptr<platform::File> file;
  // One first attempt and up to kOpenRetries more, each retry after a pause of kRetryPauseMs.
  for (int attempt = 0; attempt <= kOpenRetries; ++attempt) {
    if (attempt > 0) platform_.clock.Sleep(kRetryPauseMs);
    file = platform_.files.Open(path, platform::kGenericRead, platform::kFileShareRead,
                                platform::kOpenAlways, platform::kFileAttributeNormal);
    if (file) break;
  }
  if (!file) {
    Fail(L"%s cannot be opened (error %u)", name, platform_.files.LastError());
    return std::nullopt;
  }
  std::uint64_t size = 0;
  // The read below takes a 32-bit count, so a size that does not fit is refused here.
  if (!file->Size(&size) || size >= 0xFFFFFFFFu) {
    Fail(L"the size of %s cannot be read (error %u)", name, platform_.files.LastError());
    return std::nullopt;
  }
  std::vector<std::byte> bytes(static_cast<std::size_t>(size) + 2, std::byte{0});
  std::uint32_t read = 0;
  if (!file->Read(bytes.data(), static_cast<std::uint32_t>(size), &read) || read != size) {
    Fail(L"%s cannot be read whole (error %u)", name, platform_.files.LastError());
    return std::nullopt;
  }
  // Closed before decoding so that the caller can delete the file.
  file.reset();
  bytes.resize(static_cast<std::size_t>(size));
  DecodeNotes& notes = notes_;
  auto text = DecodeIniBytes(
      bytes, [this](std::span<const std::byte> ansi) { return platform_.system.AnsiToWide(ansi); },
      &notes);
  if (!text) {
    Fail(L"the document starts with a big-endian byte-order mark, which it is never written in");
    return std::nullopt;
  }
  if (notes.text_after_nul) {
    log::Trace(platform_.debug,
               L"WARNING: configuration document: the text after a NUL character is ignored");
  }
  if (notes.invalid_utf8) {
    log::Trace(platform_.debug,
               L"WARNING: configuration document: bytes that are no UTF-8 are read as U+FFFD");
  }
  if (notes.odd_byte) {
    log::Trace(platform_.debug,
               L"WARNING: configuration document: the odd last byte of its UTF-16 text is "
               L"ignored");
  }
  // The warnings above are only traced: a document with any of these notes is still parsed.
  return ParseIniText(*text);
}

bool IniStorage::WriteBytes(std::wstring_view path, std::span<const std::byte> bytes,
                            std::uint32_t disposition, std::uint32_t share,
                            std::uint32_t attributes) {
  auto file = platform_.files.Open(path, platform::kGenericWrite, share, disposition, attributes);
  if (!file) {
    return Fail(L"%s cannot be opened for writing (error %u)", std::wstring(path),
                platform_.files.LastError());
  }
  std::uint32_t written = 0;
  const auto size = static_cast<std::uint32_t>(bytes.size());
  // An empty document skips the write, and the file is still flushed.
  if (size != 0 && (!file->Write(bytes.data(), size, &written) || written != size)) {
    return Fail(L"%s cannot be written (error %u)", std::wstring(path),
                platform_.files.LastError());
  }
  if (!file->Flush()) {
    return Fail(L"%s cannot be flushed (error %u)", std::wstring(path),
                platform_.files.LastError());
  }
  return true;
}

bool IniStorage::WriteFile(std::wstring_view path, const IniEntries& entries) {
  const std::vector<std::byte> bytes = EncodeIni(entries);
  auto file = platform_.files.Open(path, platform::kGenericWrite, 0, platform::kCreateAlways,
                                   platform::kFileAttributeNormal);
  // On failure there is one more attempt after a pause, this time with the open-always disposition
  // instead of create-always.
  if (!file) {
    platform_.clock.Sleep(kRetryPauseMs);
    file = platform_.files.Open(path, platform::kGenericWrite, 0, platform::kOpenAlways,
                                platform::kFileAttributeNormal);
    if (!file) {
      return Fail(L"%s cannot be opened for writing (error %u)", std::wstring(path),
                  platform_.files.LastError());
    }
  }
  std::uint32_t written = 0;
  const auto size = static_cast<std::uint32_t>(bytes.size());
  // The encoded document always holds at least the two mark bytes, so, unlike in WriteBytes, the
  // write is never empty.
  if (!file->Write(bytes.data(), size, &written) || written != size) {
    return Fail(L"%s cannot be written whole (error %u)", std::wstring(path),
                platform_.files.LastError());
  }
  if (!file->Flush()) {
    return Fail(L"%s cannot be flushed (error %u)", std::wstring(path),
                platform_.files.LastError());
  }
  return true;
}

std::optional<std::vector<std::byte>> IniStorage::LoadDocumentBytes() {
  auto bytes = ReadBinary(platform_.registry, RegistryRoot::kCurrentUser, kDedodezoKey, L"Config");
  // An empty value counts as no stored document.
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

bool IniStorage::StoreDocument(std::wstring_view file_path) {
  auto file = platform_.files.Open(file_path, platform::kGenericRead, platform::kFileShareRead,
                                   platform::kOpenExisting, platform::kFileAttributeNormal);
  if (!file) {
    return Fail(L"%s cannot be opened to be stored (error %u)", std::wstring(file_path),
                platform_.files.LastError());
  }
  std::uint64_t size = 0;
  if (!file->Size(&size) || size >= 0xFFFFFFFFu) {
    return Fail(L"the size of %s cannot be read (error %u)", std::wstring(file_path),
                platform_.files.LastError());
  }
  std::vector<std::byte> bytes(static_cast<std::size_t>(size));
  std::uint32_t read = 0;
  if (size != 0 &&
      (!file->Read(bytes.data(), static_cast<std::uint32_t>(size), &read) || read != size)) {
    return Fail(L"%s cannot be read whole to be stored (error %u)", std::wstring(file_path),
                platform_.files.LastError());
  }
  // The registry value holds exactly the file's bytes, mark included, and LoadDocument hands them
  // back to the decoder unchanged.
  if (!WriteBinary(platform_.registry, RegistryRoot::kCurrentUser, kDedodezoKey, L"Config",
                   bytes)) {
    return Fail(L"the registry value Config cannot be written");
  }
  return true;
}

bool IniStorage::NewTemporaryFile(std::wstring* path) {
  const std::wstring folder = platform_.system.TempFolder();
  if (platform_.files.TempFileName(folder, L"pgvr", path)) return true;
  return Fail(L"no temporary file can be made in %s (error %u)", folder,
              platform_.files.LastError());
}

std::optional<IniEntries> IniStorage::LoadDocument(std::wstring* temporary_path) {
  refused_ = false;
  // With no stored document the bytes are two zeros, which decode as 8-bit text that ends at once:
  // an empty document, not a failure.
  std::vector<std::byte> bytes = LoadDocumentBytes().value_or(std::vector<std::byte>(2));
  if (bytes.size() > kMaxDocumentBytes) {
    // refused_ tells the caller that the size, not a read error, stopped the load.
    refused_ = true;
    Fail(L"the document is %u bytes long, more than the %u bytes a configuration may have",
         bytes.size(), kMaxDocumentBytes);
    return std::nullopt;
  }
  if (!NewTemporaryFile(temporary_path)) return std::nullopt;
  std::optional<IniEntries> entries;
  if (WriteBytes(*temporary_path, bytes, platform::kCreateAlways, platform::kFileShareRead,
                 platform::kFileAttributeTemporary)) {
    entries = ReadFile(*temporary_path);
  }
  // The temporary file is deleted whether or not reading it worked.
  platform_.files.DeleteFile(*temporary_path);
  return entries;
}

bool IniStorage::SaveDocument(const IniEntries& entries, std::wstring* temporary_path) {
  if (!NewTemporaryFile(temporary_path)) return false;
  // What a failed write leaves in the file (nothing, or the start of the
  // document) is no document to keep: storing it would lose every setting.
  const bool saved = WriteFile(*temporary_path, entries) && StoreDocument(*temporary_path);
  platform_.files.DeleteFile(*temporary_path);
  return saved;
}

bool IniStorage::IsNetworkPath(std::wstring_view path) {
  // Any path starting with a backslash, a UNC path among them, counts as a network path.
  if (!path.empty() && path.front() == L'\\') return true;
  if (path.size() < 2 || path[1] != L':') return false;
  const std::wstring root = std::wstring(path.substr(0, 2)) + L"\\";
  // A drive-letter path is judged by its root: "D:\data\x.ini" asks about "D:\". A path whose
  // second character is not a colon returns false above.
  return !platform_.files.IsLocalVolume(root);
}

}  // namespace zp::config
