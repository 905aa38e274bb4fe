// The engine's power layer against the real power interface: with the
// stand-in library (the zp_win32_power_contract run) it makes its own plans
// and gives back the user's plan after high-performance mode; under plain
// Wine, whose library lacks most entry points, it says so once and the
// governor governs all the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/governor.h"
#include "fake_power/fake_power_store.h"
#include "ledger/change_ledger.h"
#include "ledger/ledger_journal.h"
#include "ledger/machine_state.h"
#include "platform/win32/win.h"
#include "power/vista_power.h"
#include "test_support.h"

namespace {

using namespace zp::platform;
using zp::test::Machine;

// The machine's platform with the debug output kept for the test.
class RecordingDebug : public DebugOutput {
 public:
  void Write(std::wstring_view text) override { lines.emplace_back(text); }
  int Count(std::wstring_view line) const {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  std::vector<std::wstring> lines;
};

Platform Recorded(RecordingDebug& debug) {
  Platform& m = Machine();
  return Platform{m.clock, m.sync,     m.threads, m.processes, m.native, m.system,
                  m.files, m.registry, m.desktop, debug,       m.power,  m.services};
}

std::wstring PlanName(const Guid& plan) {
  std::uint32_t size = 0;
  if (Machine().power.ReadFriendlyName(plan, nullptr, &size) != kErrorSuccess) return L"";
  std::wstring name;
  if (Machine().power.ReadFriendlyName(plan, &name, &size) != kErrorSuccess) return L"";
  return name;
}

Guid ActivePlan() {
  Guid plan;
  EXPECT_EQ(Machine().power.ActivePlan(&plan), kErrorSuccess);
  return plan;
}

// A fresh plan store: the three stock plans, Balanced active.
void FreshStore() {
  ::RegDeleteTreeW(HKEY_CURRENT_USER, zp::fake_power::kStoreKey);
}

TEST(VistaPowerUnderWine, HighPerformanceModeGivesBackTheUsersPlan) {
  if (!Machine().power.Available()) GTEST_SKIP() << "needs the stand-in power library";
  FreshStore();
  // The user's own plan, named like a stock plan: only its GUID tells it.
  Guid mine;
  ASSERT_EQ(Machine().power.Duplicate(kBalancedPlan, std::nullopt, &mine), kErrorSuccess);
  ASSERT_EQ(Machine().power.SetActivePlan(mine), kErrorSuccess);

  RecordingDebug debug;
  Platform platform = Recorded(debug);
  zp::test::DeleteLedgerJournal();
  zp::ledger::PlatformMachineState state{platform};
  zp::ledger::RegistryLedgerJournal journal{platform};
  zp::ledger::ChangeLedger ledger{platform, state, journal};
  zp::power::CVistaPower power(platform, &ledger);
  ASSERT_TRUE(power.IsLoaded());
  ASSERT_TRUE(power.InstallCustomPowerProfiles(zp::power::BuiltInPlanTexts()));
  EXPECT_EQ(PlanName(zp::power::kCustomHighPerfPlan), zp::power::kCustomHighPerfName);
  EXPECT_EQ(PlanName(zp::power::kCustomPowerSaverPlan), zp::power::kCustomPowerSaverName);

  ASSERT_TRUE(power.EnterHighPerfMode());
  EXPECT_EQ(ActivePlan(), zp::power::kCustomHighPerfPlan);
  // Noted for a crash by GUID: the user's plan to give back, the engine's
  // plan that must still be active for it to be given back.
  const std::optional<zp::ledger::Note> note = zp::test::ActivePlanNote();
  ASSERT_TRUE(note.has_value()) << zp::test::DescribeLedger();
  EXPECT_EQ(note->user.plan, mine);
  EXPECT_EQ(note->applied.plan, zp::power::kCustomHighPerfPlan);

  ASSERT_TRUE(power.LeaveHighPerfMode());
  EXPECT_EQ(ActivePlan(), mine);
  EXPECT_EQ(PlanName(mine), L"Balanced");
  EXPECT_TRUE(zp::test::LedgerJournalEmpty()) << zp::test::DescribeLedger();
}

TEST(GovernorPowerUnderWine, StartupMakesThePlansOrSaysThePowerInterfaceIsMissing) {
  const bool available = Machine().power.Available();
  if (available) FreshStore();
  RecordingDebug debug;
  Platform platform = Recorded(debug);
  zp::engine::EngineProcess process;
  {
    zp::engine::Governor governor(platform, process);
    ASSERT_EQ(governor.Startup(), zp::engine::Governor::kOk);
    ASSERT_TRUE(governor.RunCycle());
    // The prefix's own programs (wineserver's services, this test) are
    // the user's: some are admitted.
    EXPECT_FALSE(governor.table().empty()) << "the governor manages nothing";
    governor.Shutdown();
  }
  if (available) {
    EXPECT_EQ(debug.Count(L"ERROR: Initializing power APIs.."), 0);
    EXPECT_EQ(PlanName(zp::power::kCustomHighPerfPlan), zp::power::kCustomHighPerfName);
    EXPECT_EQ(PlanName(zp::power::kCustomPowerSaverPlan), zp::power::kCustomPowerSaverName);
    EXPECT_EQ(ActivePlan(), kBalancedPlan);
  } else {
    std::printf("note: Wine's own powrprof lacks 9 of the 13 entry points\n");
    // Once, by the governor's power layer.
    EXPECT_EQ(debug.Count(L"ERROR: Initializing power APIs.."), 1);
  }
  EXPECT_EQ(debug.Count(L"ZPGovernor: governor stopped after 1 cycles"), 1);
}

// The engine's plans carry the names of the user's language, which Wine
// takes from LC_ALL. The localised CTest entries set it and name the language
// in ZP_EXPECT_LANGUAGE; elsewhere the test has nothing to check.
TEST(GovernorPowerUnderWine, PlansAreNamedInTheUsersLanguage) {
  struct Expected {
    const char* language;
    const wchar_t* high_performance;
    const wchar_t* power_saver;
  };
  static constexpr Expected kExpected[] = {
      {"fr", L"Zephara Ultra performances", L"Zephara Autonomie"},
      {"pt-BR", L"Zephara Ultra desempenho", L"Zephara Autonomia"},
  };
  const char* language = std::getenv("ZP_EXPECT_LANGUAGE");
  if (language == nullptr) GTEST_SKIP() << "run by the localised entries only";
  if (!Machine().power.Available()) GTEST_SKIP() << "needs the stand-in power library";
  const auto expected = std::find_if(std::begin(kExpected), std::end(kExpected), [&](auto& e) {
    return std::string_view(e.language) == language;
  });
  ASSERT_NE(expected, std::end(kExpected)) << language;
  FreshStore();
  RecordingDebug debug;
  Platform platform = Recorded(debug);
  zp::engine::EngineProcess process;
  {
    zp::engine::Governor governor(platform, process);
    ASSERT_EQ(governor.Startup(), zp::engine::Governor::kOk);
    governor.Shutdown();
  }
  EXPECT_EQ(PlanName(zp::power::kCustomHighPerfPlan), expected->high_performance)
      << "UI language " << std::hex << Machine().system.UserUiLanguage();
  EXPECT_EQ(PlanName(zp::power::kCustomPowerSaverPlan), expected->power_saver);
}

}  // namespace
