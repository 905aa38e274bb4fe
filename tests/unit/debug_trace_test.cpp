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
      {L"%#x", L"0", {0}},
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
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(FormatTrace(c.format, c.args), c.expected) << "format: " << testing::PrintToString(std::wstring(c.format));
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
