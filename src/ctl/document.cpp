/*
 * Checks a configuration document the way the engine reads it, and stores a replacement in the
 * registry. CheckDocument turns raw bytes into entries, their line numbers and a list of problems,
 * and stops early with readable false when the engine would refuse the bytes whole.
 * ReplaceDocument first copies the stored document into the backup value through KeepBackup, then
 * writes the new bytes and notifies listeners. SetEntry edits parsed entries in place and keeps
 * their three parallel vectors the same length.
 */
#include "ctl/document.h"

#include <map>

#include "config/ini_storage.h"
#include "config/location.h"
#include "config/pattern.h"
#include "config/registry_values.h"
#include "config/settings.h"
#include "config/text.h"

namespace zp::ctl {

CheckedDocument CheckDocument(platform::System& system, const std::vector<std::byte>& bytes) {
  CheckedDocument checked;
  // The size is checked before decoding, so an oversized document is never decoded or parsed and
  // gets only this one whole-document problem.
  if (bytes.size() > config::kMaxDocumentBytes) {
    checked.problems.push_back(
        {0, L"the document is " + std::to_wstring(bytes.size()) + L" bytes long, more than the " +
                std::to_wstring(config::kMaxDocumentBytes) + L" bytes the engine reads"});
    return checked;
  }
  config::DecodeNotes notes;
  const auto text = config::DecodeIniBytes(
      bytes, [&system](std::span<const std::byte> ansi) { return system.AnsiToWide(ansi); },
      &notes);
  if (!text) {
    checked.problems.push_back(
        {0,
         L"the document starts with a big-endian byte-order mark, which the engine cannot "
         L"read; write it as UTF-16LE or 8-bit text"});
    return checked;
  }
  if (notes.invalid_utf8) {
    checked.problems.push_back({0, L"bytes that are no UTF-8 are read as U+FFFD"});
  }
  if (notes.text_after_nul) {
    checked.problems.push_back({0, L"the text after a NUL character is ignored"});
  }
  if (notes.odd_byte) {
    checked.problems.push_back({0, L"the odd last byte of the UTF-16 text is ignored"});
  }
  checked.entries = config::ParseIniText(*text, &checked.lines);
  // A document that parses but is refused as a whole stops here; its entries and lines are still
  // returned, and readable stays false.
  if (const auto why = config::NotAConfiguration(checked.entries, notes)) {
    checked.problems.push_back({0, *why + L", and the engine refuses it"});
    return checked;
  }
  checked.readable = true;
  // The line of the first entry of each key the engine knows.
  std::map<std::wstring, std::size_t, std::less<>> first_lines;
  // Each entry is judged in this order: a line with no key, then an unknown key, then a repeat.
  // Only the first entry of a known key has its value checked.
  for (std::size_t i = 0; i < checked.entries.size(); ++i) {
    const std::size_t line = checked.lines[i];
    const std::wstring& key = checked.entries.keys[i];
    if (key.empty()) {
      checked.problems.push_back(
          {line, L"\"" + checked.entries.values[i] + L"\" is no key=value entry and is ignored"});
      continue;
    }
    const auto setting = config::FindSettingKey(key);
    if (!setting) {
      checked.problems.push_back({line, L"unknown key \"" + key + L"\""});
      continue;
    }
    // The map is keyed by the catalogue's setting name, not by the key as written, so any two keys
    // that find the same setting count as a repeat; try_emplace keeps the first line.
    const auto [first, added] = first_lines.try_emplace(std::wstring(setting->name), line);
    if (!added) {
      checked.problems.push_back(
          {line, std::wstring(setting->name) + L" is given again (first on line " +
                     std::to_wstring(first->second) + L"); the first entry is used"});
      continue;
    }
    for (std::wstring& problem : config::CheckSettingValue(*setting, checked.entries.values[i])) {
      checked.problems.push_back({line, std::wstring(setting->name) + L": " + problem});
    }
  }
  return checked;
}

std::optional<std::vector<std::byte>> StoredDocument(platform::Platform& platform) {
  return config::IniStorage(platform).LoadDocumentBytes();
}

bool KeepBackup(platform::Platform& platform, std::wstring* error) {
  const auto previous = StoredDocument(platform);
  // With nothing stored there is nothing to back up; that counts as success and leaves the backup
  // value as it was.
  if (!previous) return true;
  if (!config::WriteBinary(platform.registry, platform::RegistryRoot::kCurrentUser,
                           config::kDedodezoKey, config::kConfigBackupValue, *previous)) {
    *error = L"the stored configuration cannot be kept in the registry value " +
             std::wstring(config::kConfigBackupValue) + L"; nothing was changed";
    return false;
  }
  return true;
}

bool ReplaceDocument(platform::Platform& platform, const std::vector<std::byte>& bytes,
                     std::wstring* error) {
  // The backup is written first, so if it fails Config is never touched. If the Config write then
  // fails, the backup already holds the document that is still stored.
  if (!KeepBackup(platform, error)) return false;
  if (!config::WriteBinary(platform.registry, platform::RegistryRoot::kCurrentUser,
                           config::kDedodezoKey, L"Config", bytes)) {
    *error = L"the registry value Config cannot be written; the stored configuration is kept";
    return false;
  }
  config::ConfigEvents(platform).NotifySaved();
  return true;
}

void SetEntry(config::IniEntries& entries, std::wstring_view section, std::wstring_view key,
              std::wstring_view value) {
  // The key is matched ignoring case in every section, and only its first entry is changed. A
  // match ends the call without inserting anything.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (config::EqualsIgnoreCase(entries.keys[i], key)) {
      entries.values[i] = std::wstring(value);
      return;
    }
  }
  std::size_t at = entries.size();
  // at ends just past the last entry whose trimmed section matches. For example, sections A, B, B,
  // C and section B give at = 3, which is before C; with no match, at stays at the end.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (config::EqualsIgnoreCase(config::Trim(entries.sections[i]), section)) at = i + 1;
  }
  const auto offset = static_cast<std::ptrdiff_t>(at);
  entries.sections.insert(entries.sections.begin() + offset, std::wstring(section));
  entries.keys.insert(entries.keys.begin() + offset, std::wstring(key));
  entries.values.insert(entries.values.begin() + offset, std::wstring(value));
}

}  // namespace zp::ctl
