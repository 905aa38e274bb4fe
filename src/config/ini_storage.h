// The configuration document at rest: the bytes of an INI file in the
// registry value Config, moved through a temporary file to be read or
// written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/ini.h"
#include "platform/platform.h"

namespace zp::config {

// The largest document the engine reads. Its own is a few kilobytes; one
// beyond this is no configuration, and reading it would hold the governor
// cycle for seconds.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{1} << 20;

class IniStorage {
 public:
  static constexpr int kOpenRetries = 10;
  static constexpr std::uint32_t kRetryPauseMs = 250;

  explicit IniStorage(platform::Platform& platform);

  // Reads an INI file. Fails for a path shorter than 5 characters, a file
  // that cannot be opened (after the retries) or read whole, and a
  // big-endian byte-order mark. What a document loses in the decoding (text
  // after a NUL, bytes that are no characters) is traced as a warning; lines
  // without a key are for the caller to tell, once it has taken the document
  // for a configuration.
  std::optional<IniEntries> ReadFile(std::wstring_view path);
  // Writes the entries as a UTF-16LE document, replacing the file.
  bool WriteFile(std::wstring_view path, const IniEntries& entries);

  // The document's bytes from the registry; nullopt when the key or value
  // is missing or empty.
  std::optional<std::vector<std::byte>> LoadDocumentBytes();
  // Stores a file's bytes as the document.
  bool StoreDocument(std::wstring_view file_path);

  // The stored document parsed (an empty one when none is stored), through a
  // temporary file whose path is given back; nullopt when it cannot be read,
  // also when the temporary file cannot be written: an empty or cut-off
  // file would read as a document that has lost its settings. A document
  // larger than kMaxDocumentBytes is refused unread (see refused()).
  std::optional<IniEntries> LoadDocument(std::wstring* temporary_path);
  // Writes the entries to a temporary file and, only when the whole document
  // was written, stores its bytes; false when either step failed. A failed
  // write leaves the stored document as it was.
  bool SaveDocument(const IniEntries& entries, std::wstring* temporary_path);

  // Why the last operation that failed did so, for the trace line of the
  // caller, which knows what the failure means.
  const std::wstring& failure() const { return failure_; }
  // The last load failed because of what the document is, not because it
  // could not be read for the moment: reading it again gives the same.
  bool refused() const { return refused_; }
  // What the decoder noted about the last file read.
  const DecodeNotes& notes() const { return notes_; }

  // True when the path is on a network location: it starts with "\" or its
  // drive is not a local volume.
  bool IsNetworkPath(std::wstring_view path);

 private:
  bool NewTemporaryFile(std::wstring* path);
  bool WriteBytes(std::wstring_view path, std::span<const std::byte> bytes,
                  std::uint32_t disposition, std::uint32_t share, std::uint32_t attributes);
  // Records the reason (a trace format with its arguments) and fails.
  template <typename... Args>
  bool Fail(std::wstring_view format, const Args&... args);

  platform::Platform& platform_;
  std::wstring failure_;
  bool refused_ = false;
  DecodeNotes notes_;
};

}  // namespace zp::config
