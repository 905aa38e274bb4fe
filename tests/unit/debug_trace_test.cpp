#include "log/debug_trace.h"

#include <gtest/gtest.h>

#include <string>

namespace zp::log {
namespace {

struct FormatCase {
  const wchar_t* format;
  std::wstring expected;
  std::initializer_list<TraceArg> args;
};

TEST(DebugTrace, FormatsLikeWvsprintf) {
  const std::wstring name = L"notepad.exe";
  const FormatCase cases[] = {
      {L"plain text", L"plain text", {}},
      {L"%d%%", L"42%", {42}},
      {L"%d", L"-7", {-7}},
      {L"%u", L"4294967295", {-1}},  // %u reads 32 bits
      {L"%d", L"-1", {0xFFFFFFFFu}},
      {L"%i", L"5", {5}},
      {L"%x %X", L"ff FF", {255, 255}},
      {L"%#x", L"0x1f", {31}},
      {L"%#X", L"0X1F", {31}},
      {L"%#x|%#X", L"0x0|0X0", {0, 0}},  // the prefix comes with zero too
      {L"%#08x|%#5x|%-#5x|", L"0x0000001f|    0x0|0x0    |", {31, 0, 0}},  // width without it
      {L"%08x", L"0000beef", {0xBEEF}},
      {L"%5d|%-5d|", L"   42|42   |", {42, 42}},
      {L"%05d", L"-0042", {-42}},
      {L"%.3d", L"007", {7}},
      {L"%hd", L"65535", {0xFFFF}},  // "h" does not narrow integers
      {L"%hu", L"65537", {0x10001}},
      {L"%ld", L"123", {123L}},
      {L"%s!", L"notepad.exe!", {name}},
      {L"[%10s]", L"[     hello]", {L"hello"}},
      {L"[%-7s]", L"[hello  ]", {L"hello"}},
      {L"%.3s", L"not", {name}},
      {L"%S", L"narrow", {"narrow"}},
      {L"%hs", L"narrow", {"narrow"}},
      {L"%s", L"(null)", {static_cast<const wchar_t*>(nullptr)}},
      {L"%c%c", L"ok", {L'o', L'k'}},
      {L"missing %d and %s.", L"missing  and .", {}},
      {L"%d", L"", {L"text"}},  // a mismatched argument prints nothing
      {L"trailing %", L"trailing ", {}},
      // An unknown type is printed as its character, padded to the width,
      // and takes no argument.
      {L"a%qb|%d", L"aqb|5", {5}},
      {L"%5q|%-5q|%5.2q|%lq|%d", L"     q|q|   q|q|5", {5}},
      {L"%e %f %o %n %+d|%d", L"e f o n +d|5", {5}},
      {L"%5%|%d", L"     |5", {5}},  // "%|" is one more unknown conversion
      {L"end%5", L"end     ", {}},
      // The flags are "-", "#", "0" in this order, each once; anything else
      // ends the conversion as an unknown type.
      {L"%0-5d|%--5d|%#-x|%0#x|", L"-5d|-5d|-x|#x|", {42}},
      {L"%-#5x|%-05d|", L"0x2a   |42   |", {42, 42}},
      // The precision counts the sign; zero padding fills the whole width.
      {L"%.3d|%5.3d|%.10d|%-05.3d|", L"-07|  -07|-000000042|-07  |", {-7, -7, -42, -7}},
      {L"%#.2x|%#5.2x|%#010x", L"0xabcd|   0x0a|0x0000000abc", {0xABCD, 0xA, 0xABC}},
      // "I64" and "I" read 64 bits, "I32" 32; "p" is 16 upper-case digits.
      {L"%I64d|%I64u|%I64X", L"-5|18446744073709551615|ABCDEF0123", {-5LL, -1LL, 0xABCDEF0123ULL}},
      {L"%Ix|%Id|%I32x", L"123456789|-5|23456789", {0x123456789ULL, -5LL, 0x123456789ULL}},
      {L"%p|%-p|%#p",
       L"0000000000001234|1234            |0X0000000000001234",
       {0x1234, 0x1234, 0x1234}},
      {L"%lI64d|%I6d", L"I64d|6d", {5, 6}},  // one size prefix only
      // "w" picks wide strings and characters, except for "C".
      {L"%ws|%wS|%wc|%wC", L"a|b|c|A", {L"a", L"b", L'c', 0x141}},
      {L"%.0s|%.s|", L"abc|abc|", {L"abc", L"abc"}},  // no precision at all
      // A NUL character is written like any other, which ends the line.
      {L"x%3c|after", L"x  ", {0}},
      {L"%hc|after", L"", {0x100}},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(FormatTrace(c.format, c.args), c.expected)
        << "format: " << testing::PrintToString(std::wstring(c.format));
  }
}

TEST(DebugTrace, CutsAtTheTraceBuffer) {
  const std::wstring long_text(5000, L'a');
  EXPECT_EQ(FormatTrace(L"%s", {long_text}).size(), kTraceCapacity - 1);
  EXPECT_EQ(FormatTrace(long_text, {}).size(), kTraceCapacity - 1);
}

class Capture : public platform::DebugOutput {
 public:
  void Write(std::wstring_view text) override { lines.emplace_back(text); }
  std::vector<std::wstring> lines;
};

TEST(DebugTrace, WritesOneLineWithoutNewline) {
  Capture out;
  Trace(out, L"ERROR: %s failed with %d", std::wstring(L"open"), 5);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], L"ERROR: open failed with 5");
}

}  // namespace
}  // namespace zp::log
