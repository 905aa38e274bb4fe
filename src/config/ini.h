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
  // The same, nullopt when no entry has the key.
  std::optional<std::wstring> Find(std::wstring_view key) const;
  std::int32_t GetInteger(std::wstring_view key, std::int32_t fallback) const;
  // True exactly when the value (or the fallback text) is "true" ignoring
  // case.
  bool GetBoolean(std::wstring_view key, bool fallback) const;
};

using AnsiDecoder = std::function<std::wstring(std::span<const std::byte>)>;

// What the decoder left out of a document that it read.
struct DecodeNotes {
  // The text ends at a NUL character and more text follows it.
  bool text_after_nul = false;
  // UTF-16 text of an odd number of bytes ends in a byte other than zero,
  // which is no character.
  bool odd_byte = false;
  // UTF-8 text holds bytes that are no UTF-8, read as U+FFFD.
  bool invalid_utf8 = false;
};

// Text of a document's bytes: UTF-16LE after a little-endian byte-order mark
// (the mark alone is the empty text), UTF-8 after a UTF-8 byte-order mark,
// 8-bit text in the ANSI code page otherwise. A big-endian mark is refused
// (nullopt).
std::optional<std::wstring> DecodeIniBytes(std::span<const std::byte> bytes,
                                           const AnsiDecoder& ansi, DecodeNotes* notes = nullptr);
// 8-bit text without a byte-order mark whose bytes (up to a NUL) are valid
// UTF-8 and hold at least one character beyond ASCII: text that an editor
// saved as UTF-8 without its mark, and which the ANSI code page would turn
// into other characters (each accented letter into two).
bool IsUtf8WithoutMark(std::span<const std::byte> bytes);
inline constexpr std::byte kUtf8Mark[] = {std::byte{0xEF}, std::byte{0xBB}, std::byte{0xBF}};

// Lines split at CR and LF, blank ones skipped, each trimmed; "[x]" starts
// section x; any other line is key=value (no "=": empty key, whole line as
// value). Nothing is a comment. With `line_numbers`, the 1-based line of
// each entry (CR LF, CR alone and LF alone each end one line), so that a
// checker can point at what it finds.
IniEntries ParseIniText(std::wstring_view text, std::vector<std::size_t>* line_numbers = nullptr);
// UTF-16LE with a byte-order mark; a section header before each run of
// entries of the same section; "key=value" lines ending in CR LF.
std::vector<std::byte> EncodeIni(const IniEntries& entries);

// A whole decimal number: an optional sign and digits, nothing else (the
// text is trimmed first). Numbers beyond 15 digits saturate, far outside any
// 32-bit range. nullopt for anything else, the empty text included.
std::optional<std::int64_t> ParseWholeNumber(std::wstring_view text);
// Why a parsed number cannot be a 32-bit value (signed, or unsigned with
// is_unsigned): "is not a number", "is negative" or "is out of range"; null
// when it can.
const wchar_t* WholeNumberProblem(const std::optional<std::int64_t>& parsed, bool is_unsigned);

// True exactly when the trimmed text is "true" ignoring case.
bool ParseBoolean(std::wstring_view text);
inline const wchar_t* BooleanText(bool value) {
  return value ? L"True" : L"False";
}

}  // namespace zp::config
