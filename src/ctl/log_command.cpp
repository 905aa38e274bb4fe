// log: the engine's binary log file as text or CSV.
#include <algorithm>
#include <cwchar>

#include "config/location.h"
#include "ctl/commands.h"
#include "log/log_record.h"
#include "log/log_writer.h"

namespace zp::ctl {
namespace {

// The interval between rereads of the file when --follow is given.
inline constexpr std::uint32_t kFollowPollMs = 500;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Counting years from March puts February, and so any leap day, at the end of the year. For
  // example, 1970-01-01 is counted as day 306 of year 1969.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Worked through for 1970-01-01: era is 4, year_of_era 369, day_of_year 306 and day_of_era
  // 135080, so 4*146097 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// Reads exactly count decimal digits and consumes them only on success. On failure text is left as
// it was, though *value may hold partial digits.
bool ReadDigits(std::wstring_view& text, std::size_t count, unsigned* value) {
  if (text.size() < count) return false;
  *value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (text[i] < L'0' || text[i] > L'9') return false;
    *value = *value * 10 + static_cast<unsigned>(text[i] - L'0');
  }
  text.remove_prefix(count);
  return true;
}

bool Take(std::wstring_view& text, wchar_t c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// The whole records of the log file, and how many bytes follow the last of
// them; nullopt when the file cannot be read (it may not exist yet).
struct LogBytes {
  std::vector<std::byte> records;
  std::uint64_t torn = 0;
};

// The file is opened with read, write and delete sharing, so this reader does not lock out other
// users of the file.
std::optional<LogBytes> ReadLog(platform::Files& files, const std::wstring& path) {
  auto file =
      files.Open(path, platform::kGenericRead,
                 platform::kFileShareRead | platform::kFileShareWrite | platform::kFileShareDelete,
                 platform::kOpenExisting, platform::kFileAttributeNormal);
  if (!file) return std::nullopt;
  std::uint64_t size = 0;
  if (!file->Size(&size)) return std::nullopt;
  // The writer holds the file without sharing while it appends, so bytes
  // past the last whole record are no record in progress: the file is torn.
  LogBytes contents;
  // torn is the remainder after whole records. For example, a file of three records plus 5 bytes
  // reads three records and reports 5 torn bytes.
  contents.torn = size % log::kRecordSize;
  size -= contents.torn;
  contents.records.resize(static_cast<std::size_t>(size));
  std::uint32_t read = 0;
  if (size != 0 &&
      (!file->Read(contents.records.data(), static_cast<std::uint32_t>(size), &read))) {
    return std::nullopt;
  }
  // A short read is also cut back to whole records, so records always holds a multiple of
  // kRecordSize bytes.
  contents.records.resize(read - read % log::kRecordSize);
  return contents;
}

}  // namespace

// Accepts yyyy-mm-dd, optionally followed by a blank or T and hh:mm with an optional :ss, and
// nothing else. Parts left out count as zero.
std::optional<platform::FileTime> ParseUtcTime(std::wstring_view text) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, 4, &year) || !Take(text, L'-') || !ReadDigits(text, 2, &month) ||
      !Take(text, L'-') || !ReadDigits(text, 2, &day)) {
    return std::nullopt;
  }
  if (!text.empty()) {
    if (!Take(text, L' ') && !Take(text, L'T')) return std::nullopt;
    if (!ReadDigits(text, 2, &hour) || !Take(text, L':') || !ReadDigits(text, 2, &minute)) {
      return std::nullopt;
    }
    if (!text.empty() && (!Take(text, L':') || !ReadDigits(text, 2, &second))) {
      return std::nullopt;
    }
    if (!text.empty()) return std::nullopt;
  }
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // kDays allows 29 for February, and the leap test then rejects the 29th in other years. Years
  // before 1601 are refused because FILETIME starts there.
  if (year < 1601 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  // FILETIME counts 100 ns from 1601-01-01, 134774 days before 1970.
  const std::int64_t days = DaysFromCivil(year, month, day) + 134774;
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  // For example, 1970-01-01 00:00 gives 134774 days, which is 11644473600 seconds and
  // 116444736000000000 ticks.
  return static_cast<platform::FileTime>(seconds) * 10'000'000;
}

int Log(Context& context, const ParsedArguments& args) {
  platform::Platform& platform = context.platform;
  std::optional<platform::FileTime> since;
  if (const auto text = args.Value(L"since")) {
    since = ParseUtcTime(*text);
    if (!since) {
      return Fail(context,
                  L"--since takes yyyy-mm-dd, yyyy-mm-dd hh:mm or yyyy-mm-dd hh:mm:ss "
                  L"(UTC), not \"" +
                      *text + L"\"");
    }
  }
  const bool csv = args.Has(L"csv");
  const bool follow = args.Has(L"follow");
  const std::wstring path =
      config::ConfigLocation(platform).ResolveLogFolder() + L"\\" + log::kLogFileName;
  const log::DateTimeFormat format = log::ReadDateTimeFormat(platform.registry);

  // The CSV header is written once, before any record, in follow mode as well.
  if (csv) context.output.Out(std::string_view(log::CsvHeader()));
  // What is wrong with the file is said once, not at every look.
  std::wstring reported;
  std::size_t printed = 0;  // records of the file already shown
  // The file's first record as last read: a new first record means the file
  // was rotated, and all of it is new.
  std::vector<std::byte> first_record;
  bool read_once = false;
  for (;;) {
    const auto contents = ReadLog(platform.files, path);
    // A file that cannot be read fails at once only without --follow. While following, the command
    // keeps waiting for the file to appear, and later read failures print nothing.
    if (!contents && !read_once && !follow) {
      return Fail(context, L"the log file " + path + L" cannot be read");
    }
    std::wstring problem;
    if (contents) {
      const std::vector<std::byte>* bytes = &contents->records;
      read_once = true;
      const std::size_t records = bytes->size() / log::kRecordSize;
      const auto first = std::span<const std::byte>(*bytes).first(
          std::min<std::size_t>(bytes->size(), log::kRecordSize));
      // Fewer records than already shown, or a different first record, means the file was
      // replaced, so printing starts again from its first record.
      if (records < printed ||
          !std::equal(first.begin(), first.end(), first_record.begin(), first_record.end())) {
        printed = 0;
      }
      first_record.assign(first.begin(), first.end());
      std::size_t unreadable = 0;
      std::size_t first_unreadable = 0;
      // Only records not yet shown are decoded. --since filters by record time, but printed still
      // advances past filtered and unreadable records.
      for (std::size_t i = printed; i < records; ++i) {
        const auto record = log::DecodeRecord(
            std::span<const std::byte>(*bytes).subspan(i * log::kRecordSize, log::kRecordSize));
        // A record that cannot be decoded is counted and the index of the first one is kept, so
        // one summary line replaces a message per record.
        if (!record) {
          // Off the record grid or of another format: said, not skipped.
          if (unreadable++ == 0) first_unreadable = i;
          continue;
        }
        if (since && record->time < *since) continue;
        if (csv) {
          context.output.Out(std::string_view(log::CsvLine(*record, format.pattern)));
          continue;
        }
        std::wstring line = log::FormatTimestamp(record->time, format.pattern);
        line += L"  " + std::to_wstring(record->event.code);
        // A text line is the timestamp, the code, [pid] when it is nonzero, the image when given,
        // and then the text, with two blanks between most fields.
        if (record->event.pid != 0) line += L"  [" + std::to_wstring(record->event.pid) + L"]";
        if (!record->event.image.empty()) line += L" " + record->event.image;
        line += L"  " + record->event.text + L"\n";
        context.output.Out(line);
      }
      printed = records;
      if (unreadable != 0) {
        problem = std::to_wstring(unreadable) + L" of its records cannot be read (the first is " +
                  L"record " + std::to_wstring(first_unreadable + 1) + L")";
      }
      if (contents->torn != 0) {
        if (!problem.empty()) problem += L", and it";
        problem += L" ends in a torn record of " + std::to_wstring(contents->torn) +
                   L" bytes, which the engine cuts off before it writes again";
      }
      if (!problem.empty()) {
        problem = L"the log file " + path + (unreadable != 0 ? L": " : L"") + problem;
        // The message is printed only when it differs from the last one, so a follow loop does not
        // repeat it on every poll; reported is updated either way.
        if (problem != reported) context.output.Err(L"ZPctl: " + problem + L"\n");
        reported = problem;
      }
    }
    // Without --follow the loop runs once, and the exit code reports whether unreadable or torn
    // records were found.
    if (!follow) return problem.empty() ? kExitOk : kExitFailed;
    platform.clock.Sleep(kFollowPollMs);
  }
}

}  // namespace zp::ctl
