/*
 * Converts the configuration document between bytes, text and the three parallel entry lists.
 * DecodeIniBytes picks an encoding from the leading bytes and cuts the text at its first NUL.
 * ParseIniText splits that text into entries, and EncodeIni writes entries back as UTF-16LE with a
 * mark, which DecodeIniBytes reads again. The IniEntries getters find keys by a linear scan and
 * pass fallbacks through the same parsers as stored values; the number helpers let a checker say
 * why a value cannot be a 32-bit setting.
 */
#include "config/ini.h"

#include <algorithm>

#include "config/json_document.h"
#include "config/pattern.h"
#include "config/text.h"

namespace zp::config {
namespace {

bool StartsWithUtf8Mark(std::span<const std::byte> bytes) {
  return bytes.size() >= std::size(kUtf8Mark) &&
         std::equal(std::begin(kUtf8Mark), std::end(kUtf8Mark), bytes.begin());
}

// The bytes up to the first NUL, as the narrow text they are.
std::string_view TextBeforeNul(std::span<const std::byte> bytes) {
  const auto end = std::find(bytes.begin(), bytes.end(), std::byte{0});
  return {reinterpret_cast<const char*>(bytes.data()),
          static_cast<std::size_t>(end - bytes.begin())};
}

}  // namespace

bool IsUtf8WithoutMark(std::span<const std::byte> bytes) {
  // A UTF-16 byte-order mark of either order means the bytes are not 8-bit text.
  if (bytes.size() >= 2 && ((bytes[0] == std::byte{0xFF} && bytes[1] == std::byte{0xFE}) ||
                            (bytes[0] == std::byte{0xFE} && bytes[1] == std::byte{0xFF}))) {
    return false;
  }
  if (StartsWithUtf8Mark(bytes)) return false;
  const std::string_view text = TextBeforeNul(bytes);
  // Pure ASCII reads the same in UTF-8 and in the ANSI code page, so only text with a byte of 0x80
  // or above can need the UTF-8 reading.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return false;
  }
  bool valid = false;
  Utf8ToWide(text, &valid);
  return valid;
}

bool ParseBoolean(std::wstring_view text) {
  return EqualsIgnoreCase(Trim(text), L"true");
}

void IniEntries::Add(std::wstring section, std::wstring key, std::wstring value) {
  sections.push_back(std::move(section));
  keys.push_back(std::move(key));
  values.push_back(std::move(value));
}

std::wstring IniEntries::GetString(std::wstring_view key, std::wstring_view fallback) const {
  return Find(key).value_or(std::wstring(fallback));
}

std::optional<std::wstring> IniEntries::Find(std::wstring_view key) const {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Keys are compared without their section and the first match wins, so a repeated key further
    // down is never read.
    if (EqualsIgnoreCase(keys[i], key)) return std::wstring(Trim(values[i]));
  }
  return std::nullopt;
}

std::optional<std::int64_t> ParseWholeNumber(std::wstring_view text) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == L'+' || text.front() == L'-')) {
    negative = text.front() == L'-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kCeiling = 999'999'999'999'999;
  std::int64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    // Digits stop adding once the value passes 99,999,999,999,999: "1000000000000000" (16 digits)
    // ends at 100,000,000,000,000, far outside any 32-bit range, and no input can overflow.
    if (value <= kCeiling / 10) value = value * 10 + (c - L'0');
  }
  return negative ? -value : value;
}

const wchar_t* WholeNumberProblem(const std::optional<std::int64_t>& parsed, bool is_unsigned) {
  if (!parsed) return L"is not a number";
  if (is_unsigned && *parsed < 0) return L"is negative";
  // Unsigned, 4294967295 passes and 4294967296 is out of range; signed, the range is -2147483648
  // to 2147483647.
  if (*parsed > (is_unsigned ? std::int64_t{UINT32_MAX} : std::int64_t{INT32_MAX}) ||
      *parsed < (is_unsigned ? 0 : std::int64_t{INT32_MIN})) {
    return L"is out of range";
  }
  return nullptr;
}

std::int32_t IniEntries::GetInteger(std::wstring_view key, std::int32_t fallback) const {
  // The fallback is turned into text and goes through the same parsing as a stored value.
  return ReadDecimal(GetString(key, std::to_wstring(fallback)));
}

bool IniEntries::GetBoolean(std::wstring_view key, bool fallback) const {
  // The fallback becomes "True" or "False", which parses back to itself.
  return ParseBoolean(GetString(key, BooleanText(fallback)));
}

std::optional<std::wstring> DecodeIniBytes(std::span<const std::byte> bytes,
                                           const AnsiDecoder& ansi, DecodeNotes* notes) {
  DecodeNotes ignored;
  DecodeNotes& noted = notes != nullptr ? *notes : ignored;
  // Reset so that notes from an earlier call never carry over into this one.
  noted = {};
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned>(bytes[i]); };
  // Zeros after the terminator are padding; anything else is text the
  // document loses.
  const auto any_after = [&](std::size_t from) {
    for (std::size_t i = from; i < bytes.size(); ++i) {
      if (byte_at(i) != 0) return true;
    }
    return false;
  };
  // Big-endian UTF-16 is refused outright, before any other test.
  if (bytes.size() >= 2 && byte_at(0) == 0xFE && byte_at(1) == 0xFF) return std::nullopt;
  // The mark alone is the empty document a companion writes, not two
  // characters of 8-bit text.
  if (bytes.size() >= 2 && byte_at(0) == 0xFF && byte_at(1) == 0xFE) {
    std::wstring text;
    text.reserve((bytes.size() - 2) / 2);
    std::size_t i = 2;
    for (; i + 1 < bytes.size(); i += 2) {
      const auto unit = static_cast<wchar_t>(byte_at(i) | (byte_at(i + 1) << 8));
      if (unit == L'\0') break;  // the text ends at its terminator
      text.push_back(unit);
    }
    // A NUL leaves i on it, so only the bytes past it are checked; an odd length leaves one byte:
    // FF FE 41 00 42 reads "A" and notes the stray 0x42.
    if (i + 1 < bytes.size()) {
      noted.text_after_nul = any_after(i + 2);
    } else if (i < bytes.size()) {
      noted.odd_byte = byte_at(i) != 0;
    }
    return text;
  }
  if (StartsWithUtf8Mark(bytes)) {
    const std::string_view text = TextBeforeNul(bytes.subspan(std::size(kUtf8Mark)));
    noted.text_after_nul = any_after(std::size(kUtf8Mark) + text.size());
    bool valid = true;
    std::wstring wide = Utf8ToWide(text, &valid);
    noted.invalid_utf8 = !valid;
    return wide;
  }
  std::size_t length = 0;
  while (length < bytes.size() && byte_at(length) != 0) ++length;
  // Without a mark the text ends at the first zero byte, so two zero bytes decode to the empty
  // text.
  noted.text_after_nul = any_after(length);
  return ansi(bytes.first(length));
}

IniEntries ParseIniText(std::wstring_view text, std::vector<std::size_t>* line_numbers) {
  IniEntries entries;
  if (line_numbers != nullptr) line_numbers->clear();
  std::wstring section;
  std::size_t start = 0;
  std::size_t number = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != L'\r' && text[end] != L'\n') ++end;
    const std::wstring line(Trim(text.substr(start, end - start)));
    // Every line is counted, blank and section lines included, so the numbers match the document's
    // own lines.
    ++number;
    // CR LF is one line break; the empty line between them that splitting at
    // each would give is skipped anyway.
    start = end + (end + 1 < text.size() && text[end] == L'\r' && text[end + 1] == L'\n' ? 2 : 1);
    if (line.empty()) continue;
    if (line.front() == L'[') {
      // The opening bracket and the first closing bracket are dropped and the rest kept: "[Main]x"
      // names section "Mainx".
      section = line.substr(1);
      if (const auto close = section.find(L']'); close != std::wstring::npos)
        section.erase(close, 1);
      continue;
    }
    // Only entry lines get a number, so line_numbers stays parallel to the entries.
    if (line_numbers != nullptr) line_numbers->push_back(number);
    const std::size_t equals = line.find(L'=');
    if (equals == std::wstring::npos) {
      // A line without "=" becomes a value with an empty key, which EncodeIni writes back as
      // "=line".
      entries.Add(section, L"", line);
    } else {
      entries.Add(section, line.substr(0, equals), line.substr(equals + 1));
    }
  }
  return entries;
}

std::vector<std::byte> EncodeIni(const IniEntries& entries) {
  std::vector<std::byte> out;
  const auto put = [&out](std::wstring_view text) {
    for (wchar_t c : text) {
      const auto unit = static_cast<std::uint16_t>(c);
      out.push_back(static_cast<std::byte>(unit & 0xFF));
      out.push_back(static_cast<std::byte>(unit >> 8));
    }
  };
  // U+FEFF is written as FF FE, the little-endian mark that DecodeIniBytes reads as UTF-16LE.
  put(L"\xFEFF");
  std::wstring current;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::wstring section(Trim(entries.sections[i]));
    // A header is written only when the trimmed section changes. Entries of the unnamed section at
    // the start get none, and a section that comes back after another gets its header again.
    if (section != current) {
      put(L"[");
      put(section);
      put(L"]\r\n");
      current = section;
    }
    put(Trim(entries.keys[i]));
    put(L"=");
    put(Trim(entries.values[i]));
    put(L"\r\n");
  }
  return out;
}

}  // namespace zp::config
