// The configuration document as the companion handles it: read and checked
// with the engine's own reader and settings catalogue, and stored so that
// nothing a user configured is lost (the document it replaces stays in the
// backup value) and every engine hears of the change.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "config/ini.h"
#include "platform/platform.h"

namespace zp::ctl {

struct DocumentProblem {
  std::size_t line = 0;  // 1-based; 0 for the document as a whole
  std::wstring text;
};

struct CheckedDocument {
  // False when the engine cannot read the bytes at all (a big-endian
  // byte-order mark) or refuses them whole (larger than it reads, or no
  // configuration): such a document is never stored.
  bool readable = false;
  config::IniEntries entries;
  std::vector<std::size_t> lines;  // the line of each entry
  std::vector<DocumentProblem> problems;
};

// Reads the bytes as the engine reads the document, and reports every line
// that is no entry, every key the engine does not know, every key given
// again after its first entry and every value the engine does not read as
// written.
CheckedDocument CheckDocument(platform::System& system, const std::vector<std::byte>& bytes);

// The stored document's bytes; nullopt when none is stored.
std::optional<std::vector<std::byte>> StoredDocument(platform::Platform& platform);

// Keeps the stored document (if any) as the backup value, stores the new
// bytes and signals the configuration-change events. False with *error set,
// and nothing stored, when the backup cannot be kept or the document not
// written.
bool ReplaceDocument(platform::Platform& platform, const std::vector<std::byte>& bytes,
                     std::wstring* error);

// Keeps the stored document as the backup value; true when there was none.
bool KeepBackup(platform::Platform& platform, std::wstring* error);

// Sets the value of the first entry of that key (ignoring case), or adds the
// key after the last entry of its section (at the end, under its section,
// when the section has none).
void SetEntry(config::IniEntries& entries, std::wstring_view section, std::wstring_view key,
              std::wstring_view value);

}  // namespace zp::ctl
