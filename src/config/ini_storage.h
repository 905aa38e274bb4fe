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

class IniStorage {
 public:
  static constexpr int kOpenRetries = 10;
  static constexpr std::uint32_t kRetryPauseMs = 250;

  explicit IniStorage(platform::Platform& platform);

  // Reads an INI file. Fails for a path shorter than 5 characters, a file
  // that cannot be opened (after the retries) or read whole, and a
  // big-endian byte-order mark.
  std::optional<IniEntries> ReadFile(std::wstring_view path);
  // Writes the entries as a UTF-16LE document, replacing the file.
  bool WriteFile(std::wstring_view path, const IniEntries& entries);

  // The document's bytes from the registry; nullopt when the key or value
  // is missing or empty.
  std::optional<std::vector<std::byte>> LoadDocumentBytes();
  // Stores a file's bytes as the document.
  bool StoreDocument(std::wstring_view file_path);

  // The stored document parsed (an empty one when none is stored), through a
  // temporary file whose path is given back; nullopt when it cannot be read.
  std::optional<IniEntries> LoadDocument(std::wstring* temporary_path);
  // Writes the entries to a temporary file and stores its bytes, whatever
  // the write gave; false when either step failed.
  bool SaveDocument(const IniEntries& entries, std::wstring* temporary_path);

  // True when the path is on a network location: it starts with "\" or its
  // drive is not a local volume.
  bool IsNetworkPath(std::wstring_view path);

 private:
  bool NewTemporaryFile(std::wstring* path);
  bool WriteBytes(std::wstring_view path, std::span<const std::byte> bytes,
                  std::uint32_t disposition, std::uint32_t share, std::uint32_t attributes);

  platform::Platform& platform_;
};

}  // namespace zp::config
