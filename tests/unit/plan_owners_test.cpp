// Every owner of the active plan together, through the whole engine on the
// simulated machine: the idle saver, high-performance mode, a power-plan rule
// and an activity profile, two at a time in each order of entering and
// leaving, with and without a plan the user picks while both hold, and with
// the engine killed (and started again) at each step. Every row ends on the
// user's plan, or on the plan the user picked, with nothing noted.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config_document.h"
#include "engine_run.h"
#include "platform/sim/sim_machine.h"
#include "power/vista_power.h"
#include "profiles/kinetra.h"
#include "resources/embedded_resources.h"

namespace zp::engine {
namespace {

using platform::Guid;
using platform::kBalancedPlan;
using platform::kHighPerformancePlan;
using platform::kPowerSaverPlan;
using platform::Pid;

// A plan of the user's own, which no owner switches to.
constexpr Guid kUsersChoice = platform::MakeGuid(0x5EC0DE00, 0x1234, 0x4321,
                                                 {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});

constexpr const wchar_t* kDocument =
    L"EnergySaverEnabled=True\r\n"
    L"PowerSaver_IdleTime=60\r\n"
    L"PowerSaver_TargetName=Power saver\r\n"
    L"AutomaticHighPerfModeProcessPaths=c:\\apps\\hp.exe\r\n"
    L"DefaultPowerSchemes=rule.exe;high performance\r\n";

// One profile, on the engine's own power-saving plan, so that each owner
// switches to a plan of its own.
constexpr const char* kProfiles = R"({"Profiles": {"ProfileInfo": [
  {"Name": "Play", "Priority": 50,
   "PowerProfile": {"ID": "22901212-B918-4C66-A01C-F09DA066464D", "Name": "Zephara Endurance"},
   "TriggerProcesses": [{"ProcessName": "game.exe"}],
   "AutoStopServices": [], "AutoStopProcesses": []}
]}})";

struct World : test::EngineRun {
  World() : EngineRun(Options()) {
    machine.SetOwnResource(
        profiles::kStockProfilesResource,
        std::string(resources::EmbeddedResourceBytes(profiles::kStockProfilesResource)));
    machine.WriteFile(platform.system.RoamingAppDataFolder() + L"\\Corvanta\\user-ktprofiles.json",
                      kProfiles);
    test::StoreConfigDocument(machine, kDocument);
    // Far enough from the machine's start for an idle minute.
    machine.RunFor(1'000'000);
    Input();
    Start();
  }
  static sim::MachineOptions Options() {
    sim::MachineOptions options;
    options.power_plans.push_back({kUsersChoice, L"Mine", L"The user's own."});
    return options;
  }

  void Cycles(int count) {
    for (int i = 0; i < count; ++i) {
      // Nobody at the keyboard only while the saver is meant to be away.
      if (!idle) Input();
      ASSERT_TRUE(governor->RunCycle());
    }
  }
  void Input() { machine.SetLastInput(static_cast<std::uint32_t>(machine.Now())); }

  bool idle = false;
  std::map<std::wstring, Pid> running;  // the owners' programs
};

struct Owner {
  const char* name;
  std::function<void(World&)> enter;
  std::function<void(World&)> leave;
};

// Each owner enters and leaves as a user would make it.
std::vector<Owner> Owners() {
  const auto program = [](const wchar_t* image) {
    return Owner{nullptr,
                 [image](World& w) {
                   w.running[image] = w.machine.Spawn(
                       {.image = image, .path = std::wstring(L"C:\\apps\\") + image});
                   w.Cycles(2);
                 },
                 [image](World& w) {
                   w.machine.Exit(w.running[image]);
                   w.Cycles(3);
                 }};
  };
  Owner saver{"idle saver",
              [](World& w) {
                w.idle = true;
                w.machine.SetLastInput(static_cast<std::uint32_t>(w.machine.Now()) - 120'000);
                w.Cycles(2);
              },
              [](World& w) {
                w.idle = false;
                w.Cycles(2);
              }};
  Owner hp = program(L"hp.exe");
  hp.name = "high-performance mode";
  Owner rule = program(L"rule.exe");
  rule.name = "power-plan rule";
  Owner profile = program(L"game.exe");
  profile.name = "activity profile";
  return {saver, hp, rule, profile};
}

TEST(PlanOwners, EveryPairInEveryOrderEndsOnTheUsersPlan) {
  const std::vector<Owner> owners = Owners();
  // Steps: 0 A enters, 1 B enters, 2 the user may pick, 3 one leaves, 4 the
  // other leaves. A kill comes after step `kill_after` (-1: none).
  for (std::size_t a = 0; a < owners.size(); ++a) {
    for (std::size_t b = 0; b < owners.size(); ++b) {
      if (a == b) continue;
      for (const bool first_leaves_first : {true, false}) {
        for (const bool user_picks : {false, true}) {
          for (int kill_after = -1; kill_after <= 4; ++kill_after) {
            const Owner& first = owners[a];
            const Owner& second = owners[b];
            SCOPED_TRACE(std::string(first.name) + " then " + second.name +
                         (first_leaves_first ? ", first leaves first" : ", second leaves first") +
                         (user_picks ? ", user picks a plan" : "") + ", kill after step " +
                         std::to_string(kill_after));
            World w;
            const std::function<void(World&)> steps[] = {
                first.enter, second.enter,
                [&](World& x) {
                  if (user_picks) x.machine.SetActivePowerPlan(kUsersChoice);
                },
                first_leaves_first ? first.leave : second.leave,
                first_leaves_first ? second.leave : first.leave};
            for (int step = 0; step < 5; ++step) {
              steps[step](w);
              if (step == kill_after) {
                w.Restart();
                w.Cycles(1);
              }
            }
            w.Cycles(2);
            const Guid expected = user_picks ? kUsersChoice : kBalancedPlan;
            EXPECT_EQ(w.machine.ActivePowerPlan(), expected);
            EXPECT_TRUE(test::LedgerNotes(w.platform).empty());
            w.Stop();
            EXPECT_EQ(w.machine.ActivePowerPlan(), expected);
            EXPECT_TRUE(test::LedgerNotes(w.platform).empty());
          }
        }
      }
    }
  }
}

// The owners switch the machine to plans of their own while they hold it,
// so the rows above are not passing by doing nothing.
TEST(PlanOwners, EachOwnerHoldsItsOwnPlanWhileItIsOn) {
  const std::vector<Owner> owners = Owners();
  const Guid plans[] = {kPowerSaverPlan, power::kCustomHighPerfPlan, kHighPerformancePlan,
                        power::kCustomPowerSaverPlan};
  for (std::size_t i = 0; i < owners.size(); ++i) {
    SCOPED_TRACE(owners[i].name);
    World w;
    owners[i].enter(w);
    EXPECT_EQ(w.machine.ActivePowerPlan(), plans[i]);
    EXPECT_EQ(test::NotedUserPlan(w.platform), kBalancedPlan);
    owners[i].leave(w);
    EXPECT_EQ(w.machine.ActivePowerPlan(), kBalancedPlan);
    w.Stop();
  }
}

// The idle saver is engaged when a high-performance program starts; input
// comes back while the program runs. Before, the program's mode noted the
// saver's plan as the one to give back and the machine ended on it.
TEST(PlanOwners, SaverThenHighPerformanceHandsTheUsersPlanOn) {
  const std::vector<Owner> owners = Owners();
  World w;
  owners[0].enter(w);
  ASSERT_EQ(w.machine.ActivePowerPlan(), kPowerSaverPlan);
  owners[1].enter(w);
  ASSERT_EQ(w.machine.ActivePowerPlan(), power::kCustomHighPerfPlan);
  owners[0].leave(w);
  EXPECT_EQ(w.machine.ActivePowerPlan(), power::kCustomHighPerfPlan);
  EXPECT_FALSE(w.governor->idle_saver().engaged());
  // The game ends: straight back to the user's plan, never the saver's.
  w.machine.Exit(w.running[L"hp.exe"]);
  for (int cycle = 0; cycle < 3; ++cycle) {
    w.Cycles(1);
    EXPECT_NE(w.machine.ActivePowerPlan(), kPowerSaverPlan);
  }
  EXPECT_EQ(w.machine.ActivePowerPlan(), kBalancedPlan);
  w.Stop();
  EXPECT_EQ(w.machine.ActivePowerPlan(), kBalancedPlan);
}

// A power-plan rule whose switch fails is tried again while it holds.
TEST(PlanOwners, AFailedRuleSwitchIsTriedAgain) {
  World w;
  w.machine.FailPowerCalls(sim::PowerCall::kSetActive, 5, 1);
  w.machine.Spawn({.image = L"rule.exe", .path = L"C:\\apps\\rule.exe"});
  w.Cycles(1);
  EXPECT_EQ(w.machine.ActivePowerPlan(), kBalancedPlan);
  w.Cycles(1);
  EXPECT_EQ(w.machine.ActivePowerPlan(), kHighPerformancePlan);
  w.Stop();
  EXPECT_EQ(w.machine.ActivePowerPlan(), kBalancedPlan);
}

}  // namespace
}  // namespace zp::engine
