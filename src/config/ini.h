// The configuration document: INI text in three parallel lists (section,
// key, value), read from and written to bytes. Keys are unique across the
// whole document, so lookups ignore the section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zp::config {

struct IniEntries {
  std::vector<std::wstring> sections;
  std::vector<std::wstring> keys;
  std::vector<std::wstring> values;

  void Add(std::wstring section, std::wstring key, std::wstring value);
  std::size_t size() const { return keys.size(); }

  // The trimmed value of the first entry whose key equals `key` ignoring
  // case; `fallback` when there is none.
  std::wstring GetString(std::wstring_view key, std::wstring_view fallback) const;
  std::int32_t GetInteger(std::wstring_view key, std::int32_t fallback) const;
  // True exactly when the value (or the fallback text) is "true" ignoring
  // case.
  bool GetBoolean(std::wstring_view key, bool fallback) const;
};

using AnsiDecoder = std::function<std::wstring(std::span<const std::byte>)>;

// Text of a document's bytes: UTF-16LE after a little-endian byte-order mark
// (when there is more than the mark), 8-bit text in the ANSI code page
// otherwise. A big-endian mark is refused (nullopt).
std::optional<std::wstring> DecodeIniBytes(std::span<const std::byte> bytes,
                                           const AnsiDecoder& ansi);
// Lines split at CR and LF, blank ones skipped, each trimmed; "[x]" starts
// section x; any other line is key=value (no "=": empty key, whole line as
// value). Nothing is a comment.
IniEntries ParseIniText(std::wstring_view text);
// UTF-16LE with a byte-order mark; a section header before each run of
// entries of the same section; "key=value" lines ending in CR LF.
std::vector<std::byte> EncodeIni(const IniEntries& entries);

// True exactly when the trimmed text is "true" ignoring case.
bool ParseBoolean(std::wstring_view text);
inline const wchar_t* BooleanText(bool value) { return value ? L"True" : L"False"; }

}  // namespace zp::config
