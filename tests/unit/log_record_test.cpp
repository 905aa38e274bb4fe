// The log file's record layout, the timestamp patterns and the CSV copy's
// lines.
#include "log/log_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_engine.h"

namespace zp::log {
namespace {

// 2024-02-29 13:05:09.123 UTC.
constexpr platform::FileTime kLeapDay = 133536855091230000ull;
// 1999-12-31 23:59:59.999 UTC.
constexpr platform::FileTime kCenturyEnd = 125911583999990000ull;

// Assembles a little-endian integer from size bytes starting at the given offset.
std::uint64_t ReadLe(const Record& r, std::size_t at, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) v |= static_cast<std::uint64_t>(r[at + i]) << (8 * i);
  return v;
}

// The UTF-16LE units of a field, up to its first zero unit.
std::u16string Units(const Record& r, std::size_t offset, std::size_t capacity) {
  std::u16string units;
  for (std::size_t i = 0; i < capacity; ++i) {
    const auto u = static_cast<char16_t>(ReadLe(r, offset + 2 * i, 2));
    if (u == 0) break;
    units.push_back(u);
  }
  return units;
}

// The value's bytes are 01 to 08, so a reversed byte order shows at once; the text is 22 units
// long.
LogEvent SampleEvent() {
  LogEvent e;
  e.code = kEventProcessTrimmed;
  e.user = L"alice";
  e.image = L"game.exe";
  e.value = 0x0102030405060708ull;
  e.pid = 4242;
  e.text = L"Working set was 512 MB";
  e.value2 = 77;
  return e;
}

// A record is 3444 bytes: a 40-byte header of numbers, then UTF-16LE text fields. The user field
// is at 40 with 128 units, image is at 40+256=296 with 260 units, and text is at 296+520=816 with
// 1314 units, ending at 816+2628=3444.
TEST(LogRecord, FieldsSitAtTheirDocumentedOffsetsLittleEndian) {
  const Record r = EncodeRecord(SampleEvent(), kLeapDay, 1234);
  ASSERT_EQ(r.size(), 3444u);
  struct Field {
    std::size_t offset, size;
    std::uint64_t expected;
  };
  for (const Field& f : std::vector<Field>{{0, 4, kRecordVersion},
                                           {4, 4, kEventProcessTrimmed},
                                           {8, 8, kLeapDay},
                                           {16, 4, 4242},
                                           {20, 4, 1234},
                                           {24, 8, 0x0102030405060708ull},
                                           {32, 8, 77}}) {
    EXPECT_EQ(ReadLe(r, f.offset, f.size), f.expected) << "offset " << f.offset;
  }
  EXPECT_EQ(r[24], std::byte{0x08}) << "values are little-endian";
  EXPECT_EQ(Units(r, 40, 128), u"alice");
  EXPECT_EQ(Units(r, 296, 260), u"game.exe");
  EXPECT_EQ(Units(r, 816, 1314), u"Working set was 512 MB");
  // Everything after each text is zero up to the next field.
  for (std::size_t i = 40 + 2 * 5; i < 296; ++i) ASSERT_EQ(r[i], std::byte{0}) << i;
  for (std::size_t i = 816 + 2 * 22; i < kRecordSize; ++i) ASSERT_EQ(r[i], std::byte{0}) << i;
}

// The text carries an accent, a surrogate pair, quotes, a comma and a newline, and each comes back
// unchanged.
TEST(LogRecord, DecodesWhatItEncoded) {
  LogEvent e = SampleEvent();
  e.text = L"caf\u00e9 \U0001F600 \"quoted\", two\nlines";
  const auto back = DecodeRecord(EncodeRecord(e, kLeapDay, 99));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->version, kRecordVersion);
  EXPECT_EQ(back->time, kLeapDay);
  EXPECT_EQ(back->logger, 99u);
  EXPECT_EQ(back->event.code, e.code);
  EXPECT_EQ(back->event.user, e.user);
  EXPECT_EQ(back->event.image, e.image);
  EXPECT_EQ(back->event.value, e.value);
  EXPECT_EQ(back->event.pid, e.pid);
  EXPECT_EQ(back->event.text, e.text);
  EXPECT_EQ(back->event.value2, e.value2);
}

// A text longer than its field keeps its first units less one (the field
// always ends in a zero unit), and a pair of surrogates is never cut apart.
TEST(LogRecord, LongTextsAreCutToTheirFieldsWithoutSplittingAPair) {
  struct Case {
    const char* field;
    std::size_t units;
    std::wstring LogEvent::*member;
  };
  for (const Case& c :
       {Case{"user", kUserUnits, &LogEvent::user}, Case{"image", kImageUnits, &LogEvent::image},
        Case{"text", kTextUnits, &LogEvent::text}}) {
    SCOPED_TRACE(c.field);
    LogEvent e;
    // Fifty units more than the field can hold still decode to units - 1, because the last unit is
    // kept for the terminating zero.
    e.*c.member = std::wstring(c.units + 50, L'x');
    auto back = DecodeRecord(EncodeRecord(e, 0, 0));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->event.*c.member, std::wstring(c.units - 1, L'x'));

    // The last unit that fits would be the first half of a pair.
    e.*c.member = std::wstring(c.units - 2, L'y') + L"\U0001F600";
    back = DecodeRecord(EncodeRecord(e, 0, 0));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->event.*c.member, std::wstring(c.units - 2, L'y'));
  }
}

// A record another program wrote with a field full to its last unit, no
// zero unit left: it reads as a writer would have cut it, and reads the same
// once written again.
TEST(LogRecord, AFieldWithoutItsEndReadsAsAWriterCutsIt) {
  struct Case {
    const char* field;
    std::size_t offset, units;
    std::wstring LogEvent::*member;
  };
  for (const Case& c : {Case{"user", kUserOffset, kUserUnits, &LogEvent::user},
                        Case{"image", kImageOffset, kImageUnits, &LogEvent::image},
                        Case{"text", kTextOffset, kTextUnits, &LogEvent::text}}) {
    SCOPED_TRACE(c.field);
    Record r = EncodeRecord(SampleEvent(), kLeapDay, 1);
    // Every unit of the field is overwritten with 'z', including the one that held the terminating
    // zero.
    for (std::size_t i = 0; i < c.units; ++i) {
      r[c.offset + 2 * i] = std::byte{'z'};
      r[c.offset + 2 * i + 1] = std::byte{0};
    }
    const auto read = DecodeRecord(r);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->event.*c.member, std::wstring(c.units - 1, L'z'));
    // Encoding what was read and decoding it again must give the same text, so a file rewritten
    // from such a record does not keep shrinking.
    const auto again = DecodeRecord(EncodeRecord(read->event, read->time, read->logger));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->event.*c.member, read->event.*c.member);
  }
}

TEST(LogRecord, BytesOfAnotherSizeOrVersionAreNoRecord) {
  const Record r = EncodeRecord(SampleEvent(), kLeapDay, 1);
  // One byte short of kRecordSize gives nullopt, and so does a changed version number.
  EXPECT_FALSE(DecodeRecord(std::span<const std::byte>(r).first(kRecordSize - 1)).has_value());
  Record other = r;
  other[0] = std::byte{2};
  EXPECT_FALSE(DecodeRecord(other).has_value());
}

// Mode 1 puts the day first and mode 2 the year first. Modes 0 and 3, and any unknown value, fall
// back to the month first, while f.mode still keeps the value passed in. hh is the 24-hour clock
// (13 here) and qqq the milliseconds.
TEST(LogTimestamp, TheModeChoosesTheDateOrder) {
  struct Case {
    std::uint32_t mode;
    const wchar_t* pattern;
    const wchar_t* stamp;
  };
  for (const Case& c : {Case{0, L"MM-dd-yyyy hh:mm:ss.qqq", L"02-29-2024 13:05:09.123"},
                        Case{1, L"dd-MM-yyyy hh:mm:ss.qqq", L"29-02-2024 13:05:09.123"},
                        Case{2, L"yyyy-MM-dd hh:mm:ss.qqq", L"2024-02-29 13:05:09.123"},
                        Case{3, L"MM-dd-yyyy hh:mm:ss.qqq", L"02-29-2024 13:05:09.123"},
                        Case{0xFFFFFFFF, L"MM-dd-yyyy hh:mm:ss.qqq", L"02-29-2024 13:05:09.123"}}) {
    const DateTimeFormat f = DateTimeFormatFor(c.mode);
    EXPECT_EQ(f.mode, c.mode);
    EXPECT_EQ(f.pattern, c.pattern) << c.mode;
    EXPECT_EQ(FormatTimestamp(kLeapDay, f.pattern), c.stamp) << c.mode;
  }
  EXPECT_EQ(FormatTimestamp(kCenturyEnd, L"yyyy-MM-dd hh:mm:ss.qqq"), L"1999-12-31 23:59:59.999");
  // FileTime 0 is the Windows epoch, 1601-01-01 00:00:00.
  EXPECT_EQ(FormatTimestamp(0, L"yyyy-MM-dd hh:mm:ss.qqq"), L"1601-01-01 00:00:00.000");
}

TEST(LogTimestamp, TheModeIsReadFromTheMachinesKeyAndTheKeyIsMadeWhenMissing) {
  test::SimEngine on;
  const auto root = platform::RegistryRoot::kLocalMachine;
  // With no value stored, the mode is 0 with the month-first date, and the read creates the key
  // under the local machine root as a side effect.
  const DateTimeFormat missing = ReadDateTimeFormat(on.platform.registry);
  EXPECT_EQ(missing.mode, 0u);
  EXPECT_EQ(missing.date, L"MM-dd-yyyy");
  EXPECT_TRUE(on.machine.RegistryKeyExists(root, L"", L"Software\\ProcessQuarl"));

  on.machine.SetRegistryDword(root, L"", L"Software\\ProcessQuarl", L"DateTimeFormat", 2);
  EXPECT_EQ(ReadDateTimeFormat(on.platform.registry).date, L"yyyy-MM-dd");
  // A value of another type is no mode.
  on.machine.SetRegistryString(root, L"", L"Software\\ProcessQuarl", L"DateTimeFormat", L"1");
  // The mode is read only from a DWORD, so a string holding "1" gives mode 0.
  EXPECT_EQ(ReadDateTimeFormat(on.platform.registry).mode, 0u);
}

// A field is quoted only when it holds a comma, a quote, CR or LF, and any quote inside is
// doubled. The text is written as UTF-8, so U+00E9 becomes C3 A9.
TEST(LogCsv, FieldsAreQuotedOnlyWhenTheyMustBe) {
  struct Case {
    const wchar_t* text;
    const char* field;
  };
  for (const Case& c :
       {Case{L"plain text", "plain text"}, Case{L"", ""}, Case{L"a,b", "\"a,b\""},
        Case{L"say \"hi\"", "\"say \"\"hi\"\"\""}, Case{L"two\nlines", "\"two\nlines\""},
        Case{L"cr\rhere", "\"cr\rhere\""}, Case{L"caf\u00e9", "caf\xC3\xA9"},
        Case{L"\U0001F600", "\xF0\x9F\x98\x80"}}) {
    EXPECT_EQ(CsvField(c.text), c.field);
  }
}

// A leading '=', '+', '-' or '@' gets an apostrophe in front, so a spreadsheet shows the field as
// text. Quoting is applied after that mark, around the whole field. CsvLine treats the user, image
// and text columns the same way.
TEST(LogCsv, AFieldThatASpreadsheetWouldRunAsAFormulaStaysText) {
  struct Case {
    const wchar_t* text;
    const char* field;
  };
  for (const Case& c :
       {Case{L"=cmd|'/c calc'!A1", "'=cmd|'/c calc'!A1"}, Case{L"+1+1.exe", "'+1+1.exe"},
        Case{L"-2+3.exe", "'-2+3.exe"}, Case{L"@sum(a1)", "'@sum(a1)"},
        // Quoted as a whole when it must be, the mark inside.
        Case{L"=1,2", "\"'=1,2\""}, Case{L"=", "'="},
        // Only the first character counts.
        Case{L"a=b", "a=b"}, Case{L" =x", " =x"}, Case{L"game-1.exe", "game-1.exe"}}) {
    EXPECT_EQ(CsvField(c.text), c.field) << ToUtf8(c.text);
  }
  RecordFields r;
  r.event.user = L"@evil";
  r.event.image = L"=calc.exe";
  r.event.text = L"-restrained";
  const std::string line = CsvLine(r, DateTimeFormatFor(2).pattern);
  EXPECT_NE(line.find(",'@evil,'=calc.exe,"), std::string::npos) << line;
  EXPECT_NE(line.find(",'-restrained,"), std::string::npos) << line;
}

// The numbers are written in decimal, so the value 0x0102030405060708 appears as
// 72623859790382856. The time is laid out in the pattern of the given mode, here with the day
// first, and the text with a comma inside is quoted.
TEST(LogCsv, ALineHasEveryColumnInTheHeadersOrder) {
  EXPECT_EQ(CsvHeader(), "Time (UTC),Code,PID,User,Image,Value,Value2,Text,Logger\r\n");
  RecordFields r;
  r.time = kLeapDay;
  r.logger = 1234;
  r.event = SampleEvent();
  r.event.text = L"trimmed, at last";
  EXPECT_EQ(CsvLine(r, DateTimeFormatFor(1).pattern),
            "29-02-2024 13:05:09.123,81,4242,alice,game.exe,72623859790382856,77,"
            "\"trimmed, at last\",1234\r\n");
}

}  // namespace
}  // namespace zp::log
