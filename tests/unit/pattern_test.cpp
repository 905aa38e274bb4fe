#include "config/pattern.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zp::config {
namespace {

struct MatchCase {
  const wchar_t* pattern;
  const wchar_t* text;
  bool matches;
};

TEST(MatchPattern, Table) {
  const MatchCase cases[] = {
      // Plain text, case-insensitive.
      {L"notepad.exe", L"notepad.exe", true},
      {L"notepad.exe", L"NotePad.EXE", true},
      {L"NOTEPAD.EXE", L"notepad.exe", true},
      {L"notepad.exe", L"notepad.ex", false},
      {L"notepad.exe", L"notepad.exe2", false},
      // Star: any run, also none; trailing star takes the rest.
      {L"*.exe", L"a.exe", true},
      {L"*.exe", L"a.ex", false},
      {L"*.exe", L".exe", true},
      {L"*", L"anything", true},
      {L"note*", L"notepad.exe", true},
      {L"*pad*", L"notepad.exe", true},
      {L"*pad*", L"notepa.exe", false},
      {L"a*b*c", L"abc", true},
      {L"a*b*c", L"axxbyyc", true},
      {L"a*b*c", L"axxbyy", false},
      {L"*a*a", L"aaa", true},
      {L"**x", L"x", true},
      {L"*ab", L"aab", true},  // the first "a" must be given back to the star
      // Question mark: exactly one character.
      {L"?.exe", L"a.exe", true},
      {L"?.exe", L"ab.exe", false},
      {L"?.exe", L".exe", false},
      {L"a?c", L"a?c", true},
      {L"*?", L"x", true},
      // Negation with "~" or "!".
      {L"!*.exe", L"a.exe", false},
      {L"!*.exe", L"a.dll", true},
      {L"~*.exe", L"a.exe", false},
      {L"~*.exe", L"a.ex", true},
      {L"!!*.exe", L"a.exe", true},
      {L"!", L"a", true},   // the rest, empty, never matches
      {L"!a", L"", false},  // empty text: no match, negated or not
      // Paths with folders.
      {L"c:\\tools\\*", L"C:\\Tools\\bin\\x.exe", true},
      {L"c:\\tools\\*", L"c:\\other\\x.exe", false},
      {L"*\\steam\\*.exe", L"d:\\games\\steam\\game.exe", true},
      {L"c:\\*\\x.exe", L"c:\\a\\b\\x.exe", true},
      // Length pre-check: more fixed characters than the text has.
      {L"abc*", L"ab", false},
      {L"???", L"ab", false},
      {L"*??*", L"ab", true},
      // Empty pattern or text.
      {L"", L"a", false},
      {L"a", L"", false},
      {L"*", L"", false},
      {L"", L"", false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(MatchPattern(c.pattern, c.text), c.matches)
        << "pattern \"" << testing::PrintToString(std::wstring(c.pattern)) << "\" text "
        << testing::PrintToString(std::wstring(c.text));
  }
}

TEST(MatchPattern, PathologicalPatternsRunInPolynomialTime) {
  const std::wstring text(20000, L'a');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(MatchPattern(L"*a*a*a*a*a*a*a*a*a*a*a*a*b", text));
  EXPECT_TRUE(MatchPattern(L"*a*a*a*a*a*a*a*a*a*a*a*a*a", text));
  // A long run of negations is counted, not recursed into.
  EXPECT_TRUE(MatchPattern(std::wstring(200000, L'!') + L"x", L"x"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(SplitQualified, DriveColonIsNotAQualifier) {
  struct Case {
    const wchar_t* entry;
    const wchar_t* pattern;
    const wchar_t* qualifier;
  };
  const Case cases[] = {
      {L"a.exe:b.exe", L"a.exe", L"b.exe"},
      {L"c:\\x\\*.exe", L"c:\\x\\*.exe", L""},
      {L"c:\\x\\*.exe:system", L"c:\\x\\*.exe", L"system"},
      {L"ab:c", L"ab", L"c"},  // a colon at the third character splits
      {L"a:b", L"a:b", L""},
      {L"x.exe", L"x.exe", L""},
      {L"x.exe:", L"x.exe", L""},
      {L"", L"", L""},
  };
  for (const Case& c : cases) {
    const QualifiedEntry split = SplitQualified(c.entry);
    EXPECT_EQ(split.pattern, c.pattern) << testing::PrintToString(std::wstring(c.entry));
    EXPECT_EQ(split.qualifier, c.qualifier) << testing::PrintToString(std::wstring(c.entry));
  }
}

TEST(TokenizeList, TrimsAndSkipsEmptyElements) {
  EXPECT_EQ(TokenizeList(L" a.exe ,, b.exe,\t,c ,"),
            (std::vector<std::wstring_view>{L"a.exe", L"b.exe", L"c"}));
  EXPECT_TRUE(TokenizeList(L"").empty());
  EXPECT_TRUE(TokenizeList(L" , ,").empty());
  EXPECT_EQ(LowerElements(L"A.EXE,B"), (std::vector<std::wstring>{L"a.exe", L"b"}));
}

TEST(ReadDecimal, ReadsLikeTheRuntimeConversion) {
  struct Case {
    const wchar_t* text;
    std::int32_t value;
  };
  const Case cases[] = {
      {L"42", 42},
      {L"  7", 7},
      {L"12abc", 12},
      {L"abc", 0},
      {L"", 0},
      {L"-5", -5},
      {L"+5", 5},
      {L"- 5", 0},
      {L"2147483647", 2147483647},
      {L"99999999999", 2147483647},
      {L"-2147483648", -2147483647 - 1},
      {L"-99999999999", -2147483647 - 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadDecimal(c.text), c.value) << testing::PrintToString(std::wstring(c.text));
}

TEST(RemoveDuplicates, KeepsFirstOccurrenceInOrder) {
  std::vector<std::wstring> texts{L"b", L"a", L"b", L"c", L"a", L"A"};
  RemoveDuplicates(texts);
  EXPECT_EQ(texts, (std::vector<std::wstring>{L"b", L"a", L"c", L"A"}));
}

TEST(ListTexts, JoinAndFirstMatch) {
  EXPECT_EQ(JoinListTexts(L"a", L"b"), L"a,b");
  EXPECT_EQ(JoinListTexts(L"", L"b"), L"b");
  EXPECT_EQ(JoinListTexts(L"a", L""), L"a");
  EXPECT_EQ(JoinList({L"a", L"b", L"c"}), L"a,b,c");
  EXPECT_EQ(FirstMatchingPatternIndex({L"x*", L"*.exe", L"a*"}, L"a.exe"), 1);
  EXPECT_EQ(FirstMatchingPatternIndex({L"x*"}, L"a.exe"), -1);
}

}  // namespace
}  // namespace zp::config
