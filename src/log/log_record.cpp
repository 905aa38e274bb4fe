/*
 * Packs a log event into a fixed-size little-endian record, reads it back, and renders a decoded
 * record as a CSV line. EncodeRecord writes the numbers at fixed offsets and each text field as
 * UTF-16 units into a zero-filled record, so the unit after the text is its terminator.
 * DecodeRecord rejects a record of the wrong size or version and reads the same offsets back.
 * CsvLine formats the time with a pattern from DateTimeFormatFor or ReadDateTimeFormat, converts
 * text to UTF-8 and escapes it, in the column order of CsvHeader.
 */
#include "log/log_record.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace zp::log {
namespace {

void PutU32(Record& r, std::size_t at, std::uint32_t v) {
  // Least significant byte first: 0x01020304 is stored as 04 03 02 01.
  for (std::size_t i = 0; i < 4; ++i) r[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}
void PutU64(Record& r, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) r[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}
std::uint64_t GetLe(std::span<const std::byte> b, std::size_t at, std::size_t size) {
  std::uint64_t v = 0;
  // Reassembles the same little-endian order, for fields of up to 8 bytes.
  for (std::size_t i = 0; i < size; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}

bool IsHighSurrogate(std::uint32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(std::uint32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// The UTF-16 units of wide text, whatever the width of wchar_t.
std::vector<std::uint16_t> Utf16Units(std::wstring_view text) {
  std::vector<std::uint16_t> units;
  units.reserve(text.size());
  for (wchar_t ch : text) {
    const auto cp = static_cast<std::uint32_t>(ch);
    // With a 2-byte wchar_t the text already is UTF-16. With a 4-byte wchar_t a supplementary code
    // point is split into a pair, so U+1F600 gives D83D DE00, and a value past U+10FFFF becomes
    // U+FFFD.
    if constexpr (sizeof(wchar_t) == 2) {
      units.push_back(static_cast<std::uint16_t>(cp));
    } else if (cp >= 0x10000 && cp <= 0x10FFFF) {
      units.push_back(static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(cp > 0x10FFFF ? 0xFFFD : cp));
    }
  }
  return units;
}

// Code points of UTF-16 units; an unpaired surrogate is kept as it is.
template <typename Emit>
void ForEachCodePoint(std::span<const std::uint16_t> units, Emit emit) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint32_t u = units[i];
    // A high surrogate pairs only with a low one right after it; otherwise each unit is emitted
    // alone, and the caller decides what to do with it.
    if (IsHighSurrogate(u) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      emit(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u), true);
      ++i;
    } else {
      emit(u, false);
    }
  }
}

void PutText(Record& r, std::size_t offset, std::size_t capacity, std::wstring_view text) {
  std::vector<std::uint16_t> units = Utf16Units(text);
  // One unit is held back for the terminator, which the zero-filled record already holds. Example:
  // capacity 4 and units A, B, high, low give n = 3, and the high surrogate at the end drops it to
  // 2.
  std::size_t n = std::min(units.size(), capacity - 1);
  // A pair is kept whole or not at all.
  if (n > 0 && n < units.size() && IsHighSurrogate(units[n - 1])) --n;
  for (std::size_t i = 0; i < n; ++i) {
    r[offset + 2 * i] = static_cast<std::byte>(units[i] & 0xFF);
    r[offset + 2 * i + 1] = static_cast<std::byte>(units[i] >> 8);
  }
}

std::wstring GetText(std::span<const std::byte> b, std::size_t offset, std::size_t capacity) {
  std::vector<std::uint16_t> units;
  // A field ends in a zero unit: one that another program filled to the
  // last unit reads as far as a writer could have written.
  for (std::size_t i = 0; i + 1 < capacity; ++i) {
    const auto u = static_cast<std::uint16_t>(GetLe(b, offset + 2 * i, 2));
    if (u == 0) break;
    units.push_back(u);
  }
  std::wstring text;
  ForEachCodePoint(units, [&](std::uint32_t cp, bool pair) {
    // On a 2-byte wchar_t a pair is put back as its two units; on a 4-byte wchar_t it becomes one
    // character. An unpaired surrogate stays as its unit value either way.
    if (pair && sizeof(wchar_t) == 2) {
      text.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
      text.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      text.push_back(static_cast<wchar_t>(cp));
    }
  });
  return text;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  // Surrogates cannot be encoded in UTF-8, so a lone one becomes U+FFFD. Example: U+00E9 takes the
  // two-byte branch and gives C3 A9.
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

struct CivilTime {
  std::int64_t year;
  unsigned month, day, hour, minute, second, millisecond;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days).
CivilTime ToCivil(platform::FileTime time) {
  constexpr std::int64_t kUnixEpochSeconds = 11644473600;  // 1601-01-01 to 1970-01-01
  // Dividing by 10000 gives milliseconds, so the time is taken in 100-nanosecond units counted
  // from the start of 1601.
  const auto total_ms = static_cast<std::int64_t>(time / 10000);
  const std::int64_t seconds = total_ms / 1000 - kUnixEpochSeconds;
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Keeps the time of day in 0..86399 for times before 1970 and moves the day back instead.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  // The year is counted from March, so January and February come out as the last months of the
  // previous year. Here they are mapped back (mp 10 is January) and the year is raised by one.
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  const auto secs = static_cast<unsigned>(rest);
  return {year,
          month,
          day,
          secs / 3600,
          (secs / 60) % 60,
          secs % 60,
          static_cast<unsigned>(total_ms % 1000)};
}

std::wstring Padded(std::int64_t value, int width) {
  wchar_t buffer[32];
  // Zero-padded to at least width digits; a longer number is not cut.
  std::swprintf(buffer, 32, L"%0*lld", width, static_cast<long long>(value));
  return buffer;
}

std::string Decimal(std::uint64_t value) {
  return std::to_string(value);
}

}  // namespace

Record EncodeRecord(const LogEvent& event, platform::FileTime time, platform::Pid logger) {
  Record r{};
  PutU32(r, 0, kRecordVersion);
  PutU32(r, 4, event.code);
  PutU64(r, 8, time);
  PutU32(r, 16, event.pid);
  PutU32(r, 20, logger);
  PutU64(r, 24, event.value);
  PutU64(r, 32, event.value2);
  PutText(r, kUserOffset, kUserUnits, event.user);
  PutText(r, kImageOffset, kImageUnits, event.image);
  PutText(r, kTextOffset, kTextUnits, event.text);
  return r;
}

std::optional<RecordFields> DecodeRecord(std::span<const std::byte> bytes) {
  if (bytes.size() != kRecordSize) return std::nullopt;
  RecordFields f;
  f.version = static_cast<std::uint32_t>(GetLe(bytes, 0, 4));
  if (f.version != kRecordVersion) return std::nullopt;
  f.event.code = static_cast<std::uint32_t>(GetLe(bytes, 4, 4));
  f.time = GetLe(bytes, 8, 8);
  f.event.pid = static_cast<platform::Pid>(GetLe(bytes, 16, 4));
  f.logger = static_cast<platform::Pid>(GetLe(bytes, 20, 4));
  f.event.value = GetLe(bytes, 24, 8);
  f.event.value2 = GetLe(bytes, 32, 8);
  f.event.user = GetText(bytes, kUserOffset, kUserUnits);
  f.event.image = GetText(bytes, kImageOffset, kImageUnits);
  f.event.text = GetText(bytes, kTextOffset, kTextUnits);
  return f;
}

DateTimeFormat DateTimeFormatFor(std::uint32_t mode) {
  DateTimeFormat f;
  f.mode = mode;
  // Mode 1 puts the day first, 2 the year first, and any other value, 0 included, the month first.
  f.date = mode == 1 ? L"dd-MM-yyyy" : mode == 2 ? L"yyyy-MM-dd" : L"MM-dd-yyyy";
  f.pattern = f.date + L" hh:mm:ss.qqq";
  return f;
}

DateTimeFormat ReadDateTimeFormat(platform::Registry& registry) {
  std::uint32_t error = 0;
  auto key = registry.OpenKey(platform::RegistryRoot::kLocalMachine, kDateTimeFormatKey,
                              platform::kKeyRead, &error);
  if (!key) {
    // When the key cannot be opened it is created. If both fail, key stays empty and the mode
    // stays 0.
    key = registry.CreateKey(platform::RegistryRoot::kLocalMachine, kDateTimeFormatKey,
                             platform::kKeyRead, &error);
  }
  std::uint32_t mode = 0;
  std::uint32_t type = 0;
  std::vector<std::byte> data;
  // No value, or anything but a 4-byte DWORD, leaves mode 0 and so the month-first format.
  if (key && key->QueryValue(kDateTimeFormatValue, &type, &data) == platform::kErrorSuccess &&
      type == platform::kRegDword && data.size() == 4) {
    mode = static_cast<std::uint32_t>(GetLe(data, 0, 4));
  }
  return DateTimeFormatFor(mode);
}

std::wstring FormatTimestamp(platform::FileTime time, std::wstring_view pattern) {
  const CivilTime t = ToCivil(time);
  std::wstring out;
  // Longer tokens are tried first, and matching is case-sensitive, so "MM" is the month and "mm"
  // the minute; any other character is copied. Example: 3,723,004 ms past midnight with
  // "hh:mm:ss.qqq" gives "01:02:03.004"; hours run from 0 to 23.
  for (std::size_t i = 0; i < pattern.size();) {
    const std::wstring_view rest = pattern.substr(i);
    if (rest.starts_with(L"yyyy")) {
      out += Padded(t.year, 4);
      i += 4;
    } else if (rest.starts_with(L"qqq")) {
      out += Padded(t.millisecond, 3);
      i += 3;
    } else if (rest.starts_with(L"dd")) {
      out += Padded(t.day, 2);
      i += 2;
    } else if (rest.starts_with(L"MM")) {
      out += Padded(t.month, 2);
      i += 2;
    } else if (rest.starts_with(L"hh")) {
      out += Padded(t.hour, 2);
      i += 2;
    } else if (rest.starts_with(L"mm")) {
      out += Padded(t.minute, 2);
      i += 2;
    } else if (rest.starts_with(L"ss")) {
      out += Padded(t.second, 2);
      i += 2;
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

std::string ToUtf8(std::wstring_view text) {
  const std::vector<std::uint16_t> units = Utf16Units(text);
  std::string out;
  out.reserve(units.size());
  ForEachCodePoint(units, [&](std::uint32_t cp, bool) { AppendUtf8(out, cp); });
  return out;
}

std::string CsvField(std::wstring_view text) {
  std::string utf8 = ToUtf8(text);
  // A spreadsheet takes a cell that begins with one of these for a formula
  // and runs it: an image name or a user's text must stay text.
  if (!utf8.empty() && std::string_view("=+-@").find(utf8.front()) != std::string_view::npos) {
    utf8.insert(utf8.begin(), '\'');
  }
  // A field is quoted only if it holds a comma, a quote or a line break. Inside, each quote is
  // doubled, so a"b becomes "a""b". The apostrophe is added first, so it ends up inside the
  // quotes.
  if (utf8.find_first_of(",\"\r\n") == std::string::npos) return utf8;
  std::string quoted = "\"";
  for (char c : utf8) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string CsvHeader() {
  // These columns must stay in the order that CsvLine writes them.
  return "Time (UTC),Code,PID,User,Image,Value,Value2,Text,Logger\r\n";
}

std::string CsvLine(const RecordFields& record, std::wstring_view pattern) {
  const LogEvent& e = record.event;
  std::string line = CsvField(FormatTimestamp(record.time, pattern));
  // Numbers are plain digits and need no escaping; only the timestamp and the text fields go
  // through CsvField.
  for (const std::string& field :
       {Decimal(e.code), Decimal(e.pid), CsvField(e.user), CsvField(e.image), Decimal(e.value),
        Decimal(e.value2), CsvField(e.text), Decimal(record.logger)}) {
    line += ',';
    line += field;
  }
  line += "\r\n";
  return line;
}

}  // namespace zp::log
