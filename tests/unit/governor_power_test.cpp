// The governor's start-up and shutdown with the power layer, on the
// simulated machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/power_profile_map.h"
#include "config_document.h"
#include "engine/governor.h"
#include "platform/sim/sim_machine.h"
#include "power/vista_power.h"
#include "resources/embedded_resources.h"
#include "sim_engine.h"

namespace zp::engine {
namespace {

using platform::kBalancedPlan;
using platform::kPowerSaverPlan;

TEST(GovernorPower, StartupInstallsTheEnginesPlansAndShutdownLeavesHighPerformance) {
  sim::MachineOptions options;
  options.active_power_plan = kPowerSaverPlan;
  test::SimEngine on(options);
  EngineProcess process;
  Governor governor(on.platform, process);
  ASSERT_EQ(governor.Startup(), Governor::kOk);
  EXPECT_EQ(on.machine.PowerPlanName(power::kCustomHighPerfPlan), power::kCustomHighPerfName);
  EXPECT_EQ(on.machine.PowerPlanName(power::kCustomPowerSaverPlan), power::kCustomPowerSaverName);
  EXPECT_EQ(on.machine.ActivePowerPlan(), kPowerSaverPlan);

  ASSERT_TRUE(governor.power().EnterHighPerfMode());
  EXPECT_EQ(on.machine.ActivePowerPlan(), power::kCustomHighPerfPlan);
  ASSERT_TRUE(governor.RunCycle());
  governor.Shutdown();
  EXPECT_EQ(on.machine.ActivePowerPlan(), kPowerSaverPlan);
}

// The engine's plans carry the names of the user's language from the
// document compiled into the engine.
TEST(GovernorPower, StartupNamesThePlansInTheUsersLanguage) {
  sim::MachineOptions options;
  options.ui_language = 0x0407;  // German (Germany)
  test::SimEngine on(options);
  on.machine.SetOwnResource(
      config::kPowerProfileResource,
      std::string(resources::EmbeddedResourceBytes(config::kPowerProfileResource)));
  const config::CPowerProfileMap map(on.platform);
  const config::PlanEntry expected =
      map.GetPlanEntry(platform::GuidText(power::kCustomHighPerfPlan));
  ASSERT_EQ(map.language_key(), L"de");
  ASSERT_FALSE(expected.description.empty());
  EngineProcess process;
  Governor governor(on.platform, process);
  ASSERT_EQ(governor.Startup(), Governor::kOk);
  EXPECT_EQ(on.machine.PowerPlanName(power::kCustomHighPerfPlan), expected.name);
  EXPECT_EQ(on.machine.PowerPlanDescription(power::kCustomHighPerfPlan), expected.description);
  EXPECT_NE(
      expected.description,
      power::BuiltInPlanTexts().Entry(platform::GuidText(power::kCustomHighPerfPlan)).description);
  governor.Shutdown();
}

// On a German machine the configuration's plan names are German: power-plan
// rules resolve through the plan store, the idle saver's target defaults to
// the stock plan's German name, and a rule naming a plan that does not
// exist here survives the save that follows.
TEST(GovernorPower, ConfigurationResolvesPlanNamesInTheUsersLanguage) {
  sim::MachineOptions options;
  options.ui_language = 0x0407;  // German (Germany)
  options.power_plans = {{platform::kBalancedPlan, L"Ausbalanciert", L""},
                         {platform::kHighPerformancePlan, L"H\u00f6chstleistung", L""},
                         {kPowerSaverPlan, L"Energiesparmodus", L""}};
  test::SimEngine on(options);
  on.machine.SetOwnResource(
      config::kPowerProfileResource,
      std::string(resources::EmbeddedResourceBytes(config::kPowerProfileResource)));
  test::StoreConfigDocument(on.machine,
                            L"[ProcessDefaults]\nDefaultPowerSchemes=game.exe;H\u00f6chstleistung,"
                            L"old.exe;High performance\n");
  EngineProcess process;
  Governor governor(on.platform, process);
  ASSERT_EQ(governor.Startup(), Governor::kOk);
  config::CSettings& settings = governor.settings();
  EXPECT_EQ(settings.DefaultPowerSchemes.PlanFor(L"game.exe", L""), platform::kHighPerformancePlan);
  EXPECT_EQ(settings.DefaultPowerSchemes.PlanFor(L"old.exe", L""), std::nullopt);
  EXPECT_EQ(settings.PowerSaver_TargetName, L"Energiesparmodus");
  EXPECT_EQ(settings.PowerSaverTargetPlan, kPowerSaverPlan);

  ASSERT_TRUE(settings.Save());
  const std::wstring stored = test::StoredConfigDocument(on.machine);
  EXPECT_NE(stored.find(L"DefaultPowerSchemes=game.exe;h\u00f6chstleistung,"
                        L"old.exe;high performance\r\n"),
            std::wstring::npos)
      << stored;
  EXPECT_NE(stored.find(L"PowerSaver_TargetName=Energiesparmodus\r\n"), std::wstring::npos);
  governor.Shutdown();
}

TEST(GovernorPower, WithoutThePowerInterfaceItSaysSoOnceAndGoverns) {
  sim::MachineOptions options;
  options.power_available = false;
  test::SimEngine on(options);
  const platform::Pid busy =
      on.machine.Spawn({.image = L"busy.exe", .path = L"C:\\apps\\busy.exe"});
  EngineProcess process;
  Governor governor(on.platform, process);
  ASSERT_EQ(governor.Startup(), Governor::kOk);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(governor.RunCycle());
  EXPECT_TRUE(governor.table().contains(busy));
  governor.Shutdown();
  const auto lines = on.machine.DebugLines(on.engine);
  // Once, at start-up: the activity profiles' power layer leaves it to the
  // governor's; never again in a cycle.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), L"ERROR: Initializing power APIs.."), 1);
  EXPECT_TRUE(test::Traced(on.machine, on.engine, L"ZPGovernor: governor stopped after 3 cycles"));
  EXPECT_TRUE(on.machine.PowerCalls().empty());
}

}  // namespace
}  // namespace zp::engine

namespace zp::engine {
namespace {

// Companions hear of a change of the active plan, whoever made it, at the
// end of the cycle that saw it; a cycle without a change says nothing.
TEST(GovernorPower, APlanChangeSignalsTheCompanionsEvent) {
  test::SimEngine on;
  EngineProcess process;
  Governor governor(on.platform, process);
  ASSERT_EQ(governor.Startup(), Governor::kOk);
  auto changed = on.platform.sync.OpenEvent(kPlanChangeEvent, platform::kSynchronize);
  ASSERT_NE(changed, nullptr);
  const auto signalled = [&] {
    return on.platform.sync.Wait(*changed, 0) == platform::kWaitObject0;
  };

  ASSERT_TRUE(governor.RunCycle());
  EXPECT_TRUE(signalled()) << "the first cycle learns the plan";
  ASSERT_TRUE(governor.RunCycle());
  EXPECT_FALSE(signalled());
  on.machine.SetActivePowerPlan(platform::kPowerSaverPlan);
  ASSERT_TRUE(governor.RunCycle());
  EXPECT_TRUE(signalled());
  ASSERT_TRUE(governor.RunCycle());
  EXPECT_FALSE(signalled());
  governor.Shutdown();
}

}  // namespace
}  // namespace zp::engine
