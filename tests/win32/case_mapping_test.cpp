// The system's ordinal case mapping and the name fold built from it, checked
// against CompareStringOrdinal, and the simulated machine's table checked
// against the real call for every UTF-16 unit.
#include <gtest/gtest.h>

#include <string>

#include "config/text.h"
#include "platform/sim/sim_case_table.h"
#include "platform/win32/win.h"
#include "test_support.h"

namespace {

using namespace zp::platform;
using namespace zp::test;

bool IsSurrogate(std::size_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

// Every unit but NUL and the surrogates, in order.
std::wstring AllUnits() {
  std::wstring units;
  for (std::size_t c = 1; c < 0x10000; ++c) {
    if (!IsSurrogate(c)) units.push_back(static_cast<wchar_t>(c));
  }
  return units;
}

bool OrdinalEqualIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

TEST(CaseMapping, MapsLettersBeyondAscii) {
  struct Case {
    const wchar_t* text;
    const wchar_t* upper;
    const wchar_t* lower;
  };
  const Case cases[] = {
      {L"aZ", L"AZ", L"az"},
      {L"\u00c4\u00e4", L"\u00c4\u00c4", L"\u00e4\u00e4"},  // Ä ä
      {L"\u0416\u0436", L"\u0416\u0416", L"\u0436\u0436"},  // Ж ж
      {L"x\xd801\xdc28y", L"X\xd801\xdc28Y", L"x\xd801\xdc28y"},
  };
  for (const Case& c : cases) {
    std::wstring upper = c.text;
    Machine().system.UpperCase(upper);
    EXPECT_EQ(upper, c.upper);
    std::wstring lower = c.text;
    Machine().system.LowerCase(lower);
    EXPECT_EQ(lower, c.lower);
  }
}

TEST(CaseMapping, FoldAgreesWithTheOrdinalComparisonOnEveryUnit) {
  zp::config::UseCaseMapping(Machine().system);
  const std::wstring units = AllUnits();
  const std::wstring folded = zp::config::ToLower(units);
  ASSERT_EQ(folded.size(), units.size());
  // Each unit folds to one the ordinal comparison calls equal to it. So two
  // units that fold alike are equal to each other, and the fold never joins
  // names the system keeps apart.
  for (std::size_t i = 0; i < units.size(); ++i) {
    ASSERT_TRUE(OrdinalEqualIgnoringCase(units.substr(i, 1), folded.substr(i, 1)))
        << std::hex << static_cast<unsigned>(units[i]);
  }
  // And units the comparison calls equal fold alike: the fold depends only
  // on the upper case, which a second mapping leaves as it is.
  std::wstring upper = units;
  Machine().system.UpperCase(upper);
  std::wstring upper_again = upper;
  Machine().system.UpperCase(upper_again);
  EXPECT_EQ(upper_again, upper);
  EXPECT_EQ(zp::config::ToLower(upper), folded);

  // Ordinal and invariant: the user's language does not come into it.
  EXPECT_TRUE(zp::config::EqualsIgnoreCase(L"\u00c4rger.exe", L"\u00e4RGER.EXE"));
  EXPECT_TRUE(zp::config::EqualsIgnoreCase(L"\u0416\u0443\u043a.exe", L"\u0436\u0423\u041a.EXE"));
  EXPECT_EQ(zp::config::ToLower(L"I"), L"i");
  for (const wchar_t* pair : {L"\u0130i", L"\u0131I", L"\u0131i", L"\u212ak"}) {
    const std::wstring_view a(pair, 1);
    const std::wstring_view b(pair + 1, 1);
    EXPECT_EQ(zp::config::EqualsIgnoreCase(a, b), OrdinalEqualIgnoringCase(a, b))
        << std::hex << static_cast<unsigned>(pair[0]);
  }
}

TEST(CaseMapping, SimulatedMachineHasTheSameTable) {
  const std::wstring units = AllUnits();
  std::wstring real_upper = units;
  Machine().system.UpperCase(real_upper);
  std::wstring sim_upper = units;
  zp::sim::OrdinalUpperCase(sim_upper);
  std::wstring real_lower = units;
  Machine().system.LowerCase(real_lower);
  std::wstring sim_lower = units;
  zp::sim::OrdinalLowerCase(sim_lower);
  for (std::size_t i = 0; i < units.size(); ++i) {
    ASSERT_EQ(sim_upper[i], real_upper[i]) << std::hex << static_cast<unsigned>(units[i]);
    ASSERT_EQ(sim_lower[i], real_lower[i]) << std::hex << static_cast<unsigned>(units[i]);
  }
}

}  // namespace
