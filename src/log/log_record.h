// The log file's record, its CSV line and the timestamp pattern.
//
// Every record is exactly kRecordSize bytes, little-endian:
//
//   offset  size  field
//        0     4  format version (kRecordVersion)
//        4     4  event code
//        8     8  time the event was handed over (FILETIME, UTC)
//       16     4  process id the event is about (0: none)
//       20     4  process id of the engine that logged it
//       24     8  value
//       32     8  second value
//       40   256  user: UTF-16LE, 128 units
//      296   520  image name: UTF-16LE, 260 units
//      816  2628  text: UTF-16LE, 1,314 units
//     3444
//
// The text fields are padded with zero units and always end with at least
// one, so a field holds at most its units less one; longer text is cut
// there (never inside a surrogate pair). Fixed records let a reader count,
// seek and rotate the file without parsing it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "log/event_log.h"
#include "platform/registry.h"
#include "platform/types.h"

namespace zp::log {

inline constexpr std::size_t kRecordSize = 3444;
inline constexpr std::uint32_t kRecordVersion = 1;

inline constexpr std::size_t kUserOffset = 40;
inline constexpr std::size_t kUserUnits = 128;
inline constexpr std::size_t kImageOffset = 296;
inline constexpr std::size_t kImageUnits = 260;
inline constexpr std::size_t kTextOffset = 816;
inline constexpr std::size_t kTextUnits = 1314;
static_assert(kTextOffset + 2 * kTextUnits == kRecordSize);

using Record = std::array<std::byte, kRecordSize>;

// A record read back.
struct RecordFields {
  std::uint32_t version = 0;
  platform::FileTime time = 0;
  platform::Pid logger = 0;
  LogEvent event;
};

Record EncodeRecord(const LogEvent& event, platform::FileTime time, platform::Pid logger);
// Nullopt when the bytes are not a record of a version this reader knows.
std::optional<RecordFields> DecodeRecord(std::span<const std::byte> bytes);

// How timestamps are written, from the DateTimeFormat DWORD under
// HKLM\Software\ProcessQuarl: 1 day first, 2 year first, anything else
// (and no value) month first. The raw number is kept, 0 without a value.
struct DateTimeFormat {
  std::uint32_t mode = 0;
  std::wstring date;     // "dd-MM-yyyy", "yyyy-MM-dd" or "MM-dd-yyyy"
  std::wstring pattern;  // date, a blank, then "hh:mm:ss.qqq"
};
DateTimeFormat DateTimeFormatFor(std::uint32_t mode);
// Reads the value once; the key is created when it is missing.
DateTimeFormat ReadDateTimeFormat(platform::Registry& registry);
inline constexpr const wchar_t* kDateTimeFormatKey = L"Software\\ProcessQuarl";
inline constexpr const wchar_t* kDateTimeFormatValue = L"DateTimeFormat";

// The UTC time in the pattern: "dd", "MM", "yyyy", "hh" (hours 00 to 23),
// "mm", "ss" and "qqq" (milliseconds) are replaced, everything else is kept.
std::wstring FormatTimestamp(platform::FileTime time, std::wstring_view pattern);

// The CSV copy: UTF-8, one line per record ending in CR LF, columns
//   Time (UTC),Code,PID,User,Image,Value,Value2,Text,Logger
// A field with a comma, a quote or a line break is quoted, quotes doubled.
// A text that begins with "=", "+", "-" or "@" gets a leading "'", so that a
// spreadsheet shows it instead of running it as a formula.
std::string CsvHeader();
std::string CsvLine(const RecordFields& record, std::wstring_view pattern);
std::string CsvField(std::wstring_view text);

// UTF-8 of wide text (UTF-16 or UTF-32, whichever wchar_t holds); an
// unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::wstring_view text);

}  // namespace zp::log
