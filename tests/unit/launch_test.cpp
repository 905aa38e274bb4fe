// Command lines of started programs: one quoted argument per value, the
// program split off a process's command line, and placeholders filled in
// one pass.
#include "process/launch.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "process_target.h"

namespace zp::process {
namespace {

// Each value is quoted and set between a program and one more argument, and the line is split back
// with test::ArgvOf. Expecting exactly three arguments shows that the quoting neither spills into
// its neighbours nor loses the backslashes that come before a quote. This holds for the empty
// value, trailing backslashes and embedded quotes, and '%' passes through unescaped.
TEST(QuoteArgument, ReadsBackAsOneArgumentWhateverItHolds) {
  const std::wstring values[] = {
      L"",
      L"plain",
      L"two words",
      L"tab\there",
      L"say \"hi\"",
      L"\"",
      L"ends in backslash\\",
      L"C:\\Program Files\\",
      L"back\\\"quote",
      L"\\\\server\\share",
      L"a\\\\\"b",
      L"100%2 %1",
  };
  for (const std::wstring& value : values) {
    const std::wstring line = L"\"C:\\p.exe\" " + QuoteArgument(value) + L" next";
    const std::vector<std::wstring> expected = {L"C:\\p.exe", value, L"next"};
    EXPECT_EQ(test::ArgvOf(line), expected) << "value: " << testing::PrintToString(value);
  }
  // Backslashes that no quote follows are left single.
  EXPECT_EQ(QuoteArgument(L"C:\\a b\\c"), L"\"C:\\a b\\c\"");
}

// A quoted program ends at its closing quote even when no blank follows, so "-x" still becomes the
// arguments. An unquoted program ends at the first blank or tab. Blanks before the arguments are
// dropped, but those inside them are kept. An unterminated quote makes the rest of the line the
// program.
TEST(SplitCommandLine, ProgramQuotedOrNotAndTheRest) {
  struct Case {
    const wchar_t* line;
    const wchar_t* program;
    const wchar_t* arguments;
  } cases[] = {
      {L"\"C:\\Program Files\\app.exe\" -a \"b c\"", L"C:\\Program Files\\app.exe", L"-a \"b c\""},
      {L"C:\\apps\\tool.exe  --x   y", L"C:\\apps\\tool.exe", L"--x   y"},
      {L"  tool.exe\t-q", L"tool.exe", L"-q"},
      {L"\"C:\\a b\\app.exe\"", L"C:\\a b\\app.exe", L""},
      {L"\"C:\\a b\\app.exe\"-x", L"C:\\a b\\app.exe", L"-x"},
      {L"app.exe", L"app.exe", L""},
      {L"\"unterminated quote -x", L"unterminated quote -x", L""},
      {L"", L"", L""},
      {L"   ", L"", L""},
  };
  for (const Case& c : cases) {
    const SplitCommand split = SplitCommandLine(c.line);
    EXPECT_EQ(split.program, c.program) << testing::PrintToString(std::wstring(c.line));
    EXPECT_EQ(split.arguments, c.arguments) << testing::PrintToString(std::wstring(c.line));
  }
}

// Only %1 to %4 have values here, so %5, %9, %0 and %x stay as they are. Inserted text is never
// scanned again: "%3%4%3" gives "%3" + "%" + "%3". In "%%1" the first '%' stays and the second
// starts the placeholder.
TEST(SubstitutePlaceholders, OnePassNeverExpandsInsertedText) {
  const std::array<std::wstring, 4> values = {L"42", L"name %1 %2", L"%3", L"%"};
  struct Case {
    const wchar_t* text;
    const wchar_t* expected;
  } cases[] = {
      {L"%1", L"42"},
      {L"--pid=%1 --name=%2", L"--pid=42 --name=name %1 %2"},
      {L"%3%4%3", L"%3%%3"},
      {L"%5 %9 %0 %x 100%", L"%5 %9 %0 %x 100%"},
      {L"%%1", L"%42"},
      {L"%", L"%"},
      {L"", L""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SubstitutePlaceholders(c.text, values), c.expected)
        << testing::PrintToString(std::wstring(c.text));
}

// The template may quote a placeholder itself: the quoted value stands in
// for the placeholder and its quotes, so the program reads the value whole,
// quoted once.
TEST(SubstitutePlaceholders, AQuotedPlaceholderIsQuotedOnce) {
  const std::wstring path = L"C:\\Program Files\\My App\\my app.exe";
  // The values are quoted in advance, as a caller would quote them before substituting.
  const std::array<std::wstring, 2> values = {QuoteArgument(L"42"), QuoteArgument(path)};
  struct Case {
    const wchar_t* text;
    std::vector<std::wstring> argv;  // after the program
  } cases[] = {
      {L"\"%2\"", {path}},
      {L"%2", {path}},
      {L"/p \"%2\" /n \"%1\"", {L"/p", path, L"/n", L"42"}},
      {L"--path=\"%2\"", {L"--path=" + path}},
      {L"\"%3\"", {L"%3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
    const std::wstring line = L"\"C:\\t.exe\" " + SubstitutePlaceholders(c.text, values);
    std::vector<std::wstring> expected = {L"C:\\t.exe"};
    expected.insert(expected.end(), c.argv.begin(), c.argv.end());
    EXPECT_EQ(test::ArgvOf(line), expected) << testing::PrintToString(line);
  }
  // The quotes that the template puts around %2 are taken up by the value, so the result is the
  // quoted value alone, not quoted twice.
  EXPECT_EQ(SubstitutePlaceholders(L"\"%2\"", values), values[1]);
}

}  // namespace
}  // namespace zp::process
