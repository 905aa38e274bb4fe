// Names fold through the machine's ordinal case mapping beyond ASCII: the
// simulated machine's mapping, the fold built from it, and the rule lists of
// the settings read from a stored document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/pattern.h"
#include "config/settings.h"
#include "config/text.h"
#include "config_document.h"
#include "platform/sim/sim_machine.h"
#include "sim_engine.h"

namespace zp::config {
namespace {

class CaseFold : public test::SimEngineTest {
 protected:
  CaseFold() { UseCaseMapping(platform_.system); }

  std::wstring Upper(std::wstring text) {
    platform_.system.UpperCase(text);
    return text;
  }
  std::wstring Lower(std::wstring text) {
    platform_.system.LowerCase(text);
    return text;
  }
};

TEST_F(CaseFold, SimulatedMachineMapsOneUnitAtATimeWithoutLocale) {
  struct Case {
    const wchar_t* text;
    const wchar_t* upper;
    const wchar_t* lower;
  };
  const Case cases[] = {
      {L"aZ", L"AZ", L"az"},
      {L"\u00c4\u00e4", L"\u00c4\u00c4", L"\u00e4\u00e4"},  // Ä ä
      {L"\u0416\u0436", L"\u0416\u0416", L"\u0436\u0436"},  // Ж ж
      {L"\u03a3\u03c3", L"\u03a3\u03a3", L"\u03c3\u03c3"},  // Σ σ
      {L"\u00ff\u0178", L"\u0178\u0178", L"\u00ff\u00ff"},  // ÿ Ÿ
      {L"\u00df", L"\u00df", L"\u00df"},                    // ß has no one-unit upper case
      // The file system's table, not a language's: no Turkish dotted or
      // dotless i, no Kelvin sign folding into "k".
      {L"\u0130\u0131", L"\u0130\u0131", L"\u0130\u0131"},
      {L"\u212a", L"\u212a", L"\u212a"},
      // Surrogates stay; a pair is not mapped as one character.
      {L"\xd801\xdc28", L"\xd801\xdc28", L"\xd801\xdc28"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Upper(c.text), c.upper) << static_cast<unsigned>(c.text[0]);
    EXPECT_EQ(Lower(c.text), c.lower) << static_cast<unsigned>(c.text[0]);
  }
}

TEST_F(CaseFold, NamesFoldBeyondAscii) {
  EXPECT_EQ(ToLower(L"\u00c4RGER.EXE"), L"\u00e4rger.exe");
  EXPECT_EQ(ToLower(L"\u0416\u0423\u041a.EXE"), L"\u0436\u0443\u043a.exe");

  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    bool equal;
  };
  const Case cases[] = {
      {L"\u00c4rger.exe", L"\u00e4RGER.EXE", true},
      {L"\u0416\u0443\u043a.exe", L"\u0436\u0423\u041a.EXE", true},
      {L"\u00ff", L"\u0178", true},
      {L"\u03c3", L"\u03a3", true},
      {L"\u212a", L"k", false},
      {L"\u0130", L"i", false},
      {L"\u0131", L"I", false},
      {L"\u00e4", L"a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << static_cast<unsigned>(c.a[0]);
    EXPECT_EQ(ToLower(c.a) == ToLower(c.b), c.equal) << static_cast<unsigned>(c.a[0]);
    EXPECT_EQ(MatchPattern(c.a, c.b), c.equal) << static_cast<unsigned>(c.a[0]);
  }
  EXPECT_TRUE(MatchPattern(L"*\u0436.exe", L"\u041f\u0420\u041e\u0416.EXE"));
  EXPECT_TRUE(MatchPattern(L"c:\\\u00fcbung\\*", L"C:\\\u00dcBUNG\\Tool.exe"));
}

TEST_F(CaseFold, RuleListsFromTheStoredDocumentMatchNamesBeyondAscii) {
  test::StoreConfigDocument(
      machine_,
      L"[Advanced]\r\n"
      L"OocExclusions=\u00c4RGER.EXE,\u0416\u0423\u041a*:\u00d6LAF\r\n"
      L"DisableThreadPriorityBoost=\u00c9DIT.EXE\r\n"
      L"[AdvancedRules]\r\n"
      L"WatchdogRules2=\u0416\u0423\u041a.EXE:\u00d6LAF;1;2;3;4;5;6;7;-;-;-;-\r\n"
      L"[ProcessDefaults]\r\n"
      L"DefaultPriorities=\u00dcBUNG.EXE,64\r\n");
  CSettings settings(platform_, 4);
  ASSERT_TRUE(settings.Load());

  EXPECT_TRUE(
      settings.OocExclusions.IsExcluded(L"\u00e4rger.exe", std::nullopt, std::nullopt, false));
  EXPECT_TRUE(settings.OocExclusions.IsExcluded(L"\u0436\u0443\u043a\u043e\u0432.exe", L"\u00f6laf",
                                                std::nullopt, false));
  EXPECT_FALSE(settings.OocExclusions.IsExcluded(L"\u0436\u0443\u043a\u043e\u0432.exe", L"olaf",
                                                 std::nullopt, false));
  EXPECT_FALSE(settings.OocExclusions.IsExcluded(L"arger.exe", std::nullopt, std::nullopt, false));
  EXPECT_TRUE(settings.DisableThreadPriorityBoost.ContainsIgnoreCase(L"\u00e9dit.exe"));
  EXPECT_EQ(settings.DefaultPriorities.ValueFor(L"\u00fcbung.exe", std::nullopt, false), 64);

  WatchdogRule rule;
  int index = -1;
  EXPECT_TRUE(
      settings.WatchdogRules2.NextRule(L"\u0436\u0443\u043a.exe", index, L"\u00f6laf", rule));

  // The lists are written in the folded form.
  ASSERT_TRUE(settings.Save());
  const std::wstring saved = test::StoredConfigDocument(machine_);
  EXPECT_NE(saved.find(L"OocExclusions=\u00e4rger.exe,\u0436\u0443\u043a*:\u00f6laf\r\n"),
            std::wstring::npos);
  EXPECT_NE(saved.find(L"DefaultPriorities=\u00fcbung.exe,64\r\n"), std::wstring::npos);
}

}  // namespace
}  // namespace zp::config
