// Temporary changes and the recovery journal on the simulated machine: core
// parking lifted around restraints, and what a new engine gives back after
// the previous one was killed at each point of a change. A kill is the
// governor abandoned without its shutdown; the next engine starts on the
// same machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "config/recovery_journal.h"
#include "config_document.h"
#include "engine/governor.h"
#include "platform/sim/sim_machine.h"
#include "power/vista_power.h"
#include "sim_engine.h"

namespace zp::engine {
namespace {

using config::RecoveryJournal;
using platform::Guid;
using platform::kBalancedPlan;
using platform::kBelowNormalPriorityClass;
using platform::kHighPerformancePlan;
using platform::kHighPriorityClass;
using platform::kMinUnparkedCoresSetting;
using platform::kNormalPriorityClass;
using platform::kPowerSaverPlan;
using platform::kProcessorSubgroup;
using platform::Pid;
using platform::PowerSource;
using platform::RegistryRoot;

constexpr std::uint32_t kAcParking = 10;
constexpr std::uint32_t kDcParking = 5;

// A machine whose Balanced plan parks cores, with an engine that can be
// started, shut down or killed, and started again.
struct Host : test::SimEngine {
  explicit Host(sim::MachineOptions options = {}) : SimEngine(std::move(options)) {
    SetParking(kBalancedPlan, kAcParking, kDcParking);
  }

  void SetParking(const Guid& plan, std::uint32_t ac, std::uint32_t dc) {
    machine.SetPowerValue(PowerSource::kAc, plan, kProcessorSubgroup, kMinUnparkedCoresSetting, ac);
    machine.SetPowerValue(PowerSource::kDc, plan, kProcessorSubgroup, kMinUnparkedCoresSetting, dc);
  }
  std::pair<std::uint32_t, std::uint32_t> Parking(const Guid& plan = kBalancedPlan) const {
    return {machine.PowerValue(PowerSource::kAc, plan, kProcessorSubgroup, kMinUnparkedCoresSetting)
                .value_or(0),
            machine.PowerValue(PowerSource::kDc, plan, kProcessorSubgroup, kMinUnparkedCoresSetting)
                .value_or(0)};
  }

  void Start(bool lift_parking = true) {
    process.emplace();
    governor.emplace(platform, *process);
    ASSERT_EQ(governor->Startup(), Governor::kOk);
    governor->settings().OocDisableCoreParkingWhileIn = lift_parking;
  }
  // The engine ends without giving anything back, as a killed process does.
  void Kill() {
    governor.reset();
    process.reset();
  }
  void Stop() {
    governor->Shutdown();
    Kill();
  }

  // A process keeping one processor of four busy.
  Pid Busy(const std::wstring& image, Pid pid = 0,
           std::uint32_t priority_class = kNormalPriorityClass) {
    const Pid spawned = machine.Spawn({.image = image,
                                       .path = L"C:\\apps\\" + image,
                                       .threads = 4,
                                       .priority_class = priority_class,
                                       .pid = pid});
    machine.SetCpuLoad(spawned, 1.0);
    return spawned;
  }
  bool Restrained(Pid pid) const {
    const auto* entry = governor->table().Find(pid);
    return entry != nullptr && entry->restraint.restrained;
  }
  // Runs cycles until `done` holds; false when it has not within `limit`.
  bool CyclesUntil(const std::function<bool()>& done, int limit = 20) {
    for (int i = 0; i < limit; ++i) {
      EXPECT_TRUE(governor->RunCycle());
      if (done()) return true;
    }
    return false;
  }
  void Cycles(int count) {
    for (int i = 0; i < count; ++i) EXPECT_TRUE(governor->RunCycle());
  }
  void Calm(Pid pid) {
    machine.SetCpuLoad(pid, 0.0);
    ASSERT_TRUE(CyclesUntil([&] { return !Restrained(pid); }));
  }

  // How many times powercfg was started to re-apply the active plan.
  int Reapplies() const {
    const auto launches = machine.Launches();
    return static_cast<int>(std::count_if(launches.begin(), launches.end(), [](const auto& l) {
      return l.command_line.ends_with(L"-setactive scheme_current");
    }));
  }
  bool HasValue(const wchar_t* name) const {
    return machine.RegistryValue(RegistryRoot::kCurrentUser, L"alice", config::kCompanionKey, name)
        .has_value();
  }
  bool ParkingNoted() const { return HasValue(config::kCoreParkingSavedValue); }
  bool Logged(std::wstring_view line) const {
    const auto lines = machine.DebugLines(engine);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  RecoveryJournal journal{platform};
  std::optional<EngineProcess> process;
  std::optional<Governor> governor;
};

// --- core parking around restraints ------------------------------------------

TEST(CoreParkingRestraint, LiftedAtTheFirstRestraintAndNotedFirst) {
  Host h;
  h.Start();
  const Pid pid = h.Busy(L"indexer.exe");
  ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(pid); }));
  EXPECT_EQ(h.Parking(), std::make_pair(100u, 100u));
  EXPECT_EQ(h.Reapplies(), 1);
  config::CoreParkingNote note;
  ASSERT_EQ(h.journal.ReadCoreParking(&note), RecoveryJournal::Found::kNote);
  EXPECT_EQ(note.plan, L"Balanced");
  EXPECT_EQ(note.ac, kAcParking);
  EXPECT_EQ(note.dc, kDcParking);
  h.Stop();
}

TEST(CoreParkingRestraint, HeldWhileAnyRestraintLastsGivenBackWithTheLast) {
  Host h;
  h.Start();
  const Pid first = h.Busy(L"indexer.exe");
  const Pid second = h.Busy(L"compiler.exe");
  ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(first) && h.Restrained(second); }));
  EXPECT_EQ(h.Reapplies(), 1);  // lifted once
  h.Calm(first);
  EXPECT_EQ(h.Parking(), std::make_pair(100u, 100u));
  EXPECT_TRUE(h.ParkingNoted());
  h.Calm(second);
  EXPECT_EQ(h.Parking(), std::make_pair(kAcParking, kDcParking));
  EXPECT_FALSE(h.ParkingNoted());
  EXPECT_EQ(h.Reapplies(), 2);
  // A new restraint lifts it again.
  h.machine.SetCpuLoad(first, 1.0);
  ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(first); }));
  EXPECT_EQ(h.Parking(), std::make_pair(100u, 100u));
  h.Stop();
  EXPECT_EQ(h.Parking(), std::make_pair(kAcParking, kDcParking));
}

// However the last restraint ends, parking is given back and the note goes.
TEST(CoreParkingRestraint, GivenBackWhenTheLastRestraintEnds) {
  struct Case {
    const char* what;
    std::function<void(Host&, Pid)> end;
  } cases[] = {
      {"restored when calm", [](Host& h, Pid pid) { h.Calm(pid); }},
      {"process ends",
       [](Host& h, Pid pid) {
         h.machine.Exit(pid);
         h.Cycles(1);
       }},
      {"restraint switched off by a reload",
       [](Host& h, Pid) {
         test::StoreConfigDocument(h.machine, L"OocOn=False");
         h.machine.SetNamedEvent(L"Local\\rareGovernorConfigChange");
         h.Cycles(1);
       }},
      {"shutdown", [](Host& h, Pid) { h.governor->Shutdown(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host h;
    h.Start();
    const Pid pid = h.Busy(L"indexer.exe");
    ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(pid); }));
    ASSERT_EQ(h.Parking(), std::make_pair(100u, 100u));
    c.end(h, pid);
    EXPECT_EQ(h.Parking(), std::make_pair(kAcParking, kDcParking));
    EXPECT_FALSE(h.ParkingNoted());
    EXPECT_EQ(h.Reapplies(), 2);
  }
}

// Parking is lifted only with a note behind it and values read; either
// failing leaves the plan as it is, and the next restraint tries again.
TEST(CoreParkingRestraint, NeverLiftedWithoutANoteOrItsValues) {
  struct Case {
    const char* what;
    std::function<void(Host&)> fail;
    std::function<void(Host&)> heal;
  } cases[] = {
      {"note cannot be written",
       [](Host& h) {
         h.machine.FailRegistryCreates(RegistryRoot::kCurrentUser, L"alice", config::kCompanionKey,
                                       platform::kErrorAccessDenied);
       },
       [](Host& h) {
         h.machine.FailRegistryCreates(RegistryRoot::kCurrentUser, L"alice", config::kCompanionKey,
                                       0);
       }},
      {"last value of the note cannot be written",
       [](Host& h) {
         h.machine.FailRegistryValueWrites(RegistryRoot::kCurrentUser, L"alice",
                                           config::kCompanionKey, config::kCoreParkingSavedValue,
                                           platform::kErrorAccessDenied, 1);
       },
       [](Host&) {}},
      {"AC value cannot be read",
       [](Host& h) { h.machine.FailPowerCalls(sim::PowerCall::kReadAcValue, 5, 1); }, [](Host&) {}},
      {"DC value cannot be read",
       [](Host& h) { h.machine.FailPowerCalls(sim::PowerCall::kReadDcValue, 5, 1); }, [](Host&) {}},
      // Every cycle reads the active plan too, for the companions' event.
      {"active plan cannot be read",
       [](Host& h) { h.machine.FailPowerCalls(sim::PowerCall::kGetActive, 5, 1'000); },
       [](Host& h) { h.machine.FailPowerCalls(sim::PowerCall::kGetActive, 5, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host h;
    h.Start();
    c.fail(h);
    const Pid first = h.Busy(L"indexer.exe");
    ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(first); }));
    EXPECT_EQ(h.Parking(), std::make_pair(kAcParking, kDcParking));
    EXPECT_EQ(h.Reapplies(), 0);
    EXPECT_FALSE(h.ParkingNoted());
    c.heal(h);
    const Pid second = h.Busy(L"compiler.exe");
    ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(second); }));
    EXPECT_EQ(h.Parking(), std::make_pair(100u, 100u));
    EXPECT_TRUE(h.ParkingNoted());
    h.Stop();
    EXPECT_EQ(h.Parking(), std::make_pair(kAcParking, kDcParking));
  }
}

TEST(CoreParkingRestraint, NothingToLiftWhenEveryCoreIsUnparkedOrTheOptionIsOff) {
  for (const bool option : {true, false}) {
    SCOPED_TRACE(option);
    Host h;
    if (option) h.SetParking(kBalancedPlan, 100, 100);
    h.Start(option);
    const Pid pid = h.Busy(L"indexer.exe");
    ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(pid); }));
    EXPECT_EQ(h.Reapplies(), 0);
    EXPECT_FALSE(h.ParkingNoted());
    h.Stop();
  }
}

// --- a kill at each point, then a new engine -----------------------------------

// Each row brings the machine to where a kill at one point leaves it.
struct KillCase {
  const char* what;
  std::function<void(Host&)> before_kill;
  std::function<void(Host&)> after_kill = [](Host&) {};
  std::function<void(Host&)> check;
  // Once the new engine has shut down.
  std::function<void(Host&)> after_stop = [](Host&) {};
};

void RunKillCases(const std::vector<KillCase>& cases, sim::MachineOptions options = {}) {
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.what);
    Host h(options);
    h.Start();
    c.before_kill(h);
    h.Kill();
    c.after_kill(h);
    h.Start();
    c.check(h);
    h.Stop();
    c.after_stop(h);
  }
}

TEST(RecoveryAfterKill, CoreParking) {
  RunKillCases({
      {"after the note",
       [](Host& h) {
         ASSERT_TRUE(h.journal.SaveCoreParking({L"Balanced", kAcParking, kDcParking}));
       },
       [](Host&) {},
       [](Host& h) {
         EXPECT_EQ(h.Parking(), std::make_pair(kAcParking, kDcParking));
         EXPECT_FALSE(h.ParkingNoted());
       }},
      {"after the change",
       [](Host& h) {
         const Pid pid = h.Busy(L"indexer.exe");
         ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(pid); }));
         ASSERT_EQ(h.Parking(), std::make_pair(100u, 100u));
       },
       [](Host&) {},
       [](Host& h) {
         EXPECT_EQ(h.Parking(), std::make_pair(kAcParking, kDcParking));
         EXPECT_FALSE(h.ParkingNoted());
         EXPECT_EQ(h.Reapplies(), 2);  // lifted, then given back at the start
       }},
      {"after the give-back",
       [](Host& h) {
         const Pid pid = h.Busy(L"indexer.exe");
         ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(pid); }));
         h.Calm(pid);
       },
       [](Host& h) { h.SetParking(kBalancedPlan, 30, 20); },  // the user's later choice
       [](Host& h) {
         EXPECT_EQ(h.Parking(), std::make_pair(30u, 20u));
         EXPECT_EQ(h.Reapplies(), 2);
       }},
      {"note without values",
       [](Host& h) {
         h.machine.SetRegistryDword(RegistryRoot::kCurrentUser, L"alice", config::kCompanionKey,
                                    config::kCoreParkingSavedValue, 1);
         h.machine.SetRegistryString(RegistryRoot::kCurrentUser, L"alice", config::kCompanionKey,
                                     config::kCoreParkingPlanValue, L"Balanced");
         h.SetParking(kBalancedPlan, 100, 100);
       },
       [](Host&) {},
       [](Host& h) {
         EXPECT_EQ(h.Parking(), std::make_pair(100u, 100u));
         EXPECT_FALSE(h.ParkingNoted());
         EXPECT_EQ(h.Reapplies(), 0);
       }},
      {"note with an empty plan name",
       [](Host& h) {
         ASSERT_TRUE(h.journal.SaveCoreParking({L"Balanced", 1u, 2u}));
         h.machine.SetRegistryString(RegistryRoot::kCurrentUser, L"alice", config::kCompanionKey,
                                     config::kCoreParkingPlanValue, L"");
       },
       [](Host&) {},
       [](Host& h) {
         EXPECT_EQ(h.Parking(), std::make_pair(kAcParking, kDcParking));
         EXPECT_FALSE(h.HasValue(config::kCoreParkingAcValue));
         EXPECT_EQ(h.Reapplies(), 0);
       }},
  });
}

TEST(RecoveryAfterKill, HighPerformanceMode) {
  sim::MachineOptions options;
  options.active_power_plan = kPowerSaverPlan;
  RunKillCases(
      {
          {"after the note",
           [](Host& h) { ASSERT_TRUE(h.journal.StoreHighPerfPriorPlan(kPowerSaverPlan)); },
           [](Host&) {},
           [](Host& h) {
             EXPECT_EQ(h.machine.ActivePowerPlan(), kPowerSaverPlan);
             EXPECT_FALSE(h.HasValue(config::kHighPerfPriorPlanValue));
           }},
          {"after the change",
           [](Host& h) {
             ASSERT_TRUE(h.governor->power().EnterHighPerfMode());
             ASSERT_EQ(h.machine.ActivePowerPlan(), power::kCustomHighPerfPlan);
           },
           [](Host&) {},
           [](Host& h) {
             EXPECT_EQ(h.machine.ActivePowerPlan(), kPowerSaverPlan);
             EXPECT_FALSE(h.HasValue(config::kHighPerfPriorPlanValue));
             // Given back before the engine's own plans were made afresh,
             // which an active custom plan would have stopped.
             EXPECT_FALSE(h.Logged(L"Could not initialize HP mode!"));
           }},
          {"after the change, prior plan unknown",
           [](Host& h) {
             h.machine.FailPowerCalls(sim::PowerCall::kGetActive, 5, 1);
             ASSERT_TRUE(h.governor->power().EnterHighPerfMode());
           },
           [](Host&) {}, [](Host& h) { EXPECT_EQ(h.machine.ActivePowerPlan(), kBalancedPlan); }},
          {"after the change, the user chose a plan since",
           [](Host& h) { ASSERT_TRUE(h.governor->power().EnterHighPerfMode()); },
           [](Host& h) { h.machine.SetActivePowerPlan(kHighPerformancePlan); },
           [](Host& h) {
             EXPECT_EQ(h.machine.ActivePowerPlan(), kHighPerformancePlan);
             EXPECT_FALSE(h.HasValue(config::kHighPerfPriorPlanValue));
           }},
          {"after the give-back",
           [](Host& h) {
             ASSERT_TRUE(h.governor->power().EnterHighPerfMode());
             ASSERT_TRUE(h.governor->power().LeaveHighPerfMode());
             EXPECT_FALSE(h.HasValue(config::kHighPerfPriorPlanValue));
           },
           [](Host& h) { h.machine.SetActivePowerPlan(kHighPerformancePlan); },
           [](Host& h) { EXPECT_EQ(h.machine.ActivePowerPlan(), kHighPerformancePlan); }},
      },
      options);
}

TEST(RecoveryAfterKill, FailsafePlanIsActivatedAndKeptUntilShutdown) {
  RunKillCases({
      {"after the note", [](Host& h) { ASSERT_TRUE(h.journal.StoreFailsafePlan(kBalancedPlan)); },
       [](Host&) {},
       [](Host& h) {
         EXPECT_EQ(h.machine.ActivePowerPlan(), kBalancedPlan);
         EXPECT_TRUE(h.HasValue(config::kFailsafePlanValue));
       }},
      {"after the change",
       [](Host& h) {
         ASSERT_TRUE(h.journal.StoreFailsafePlan(kBalancedPlan));
         h.machine.SetActivePowerPlan(kPowerSaverPlan);  // as the rule switched
       },
       [](Host&) {},
       [](Host& h) {
         EXPECT_EQ(h.machine.ActivePowerPlan(), kBalancedPlan);
         EXPECT_TRUE(h.HasValue(config::kFailsafePlanValue));
       },
       [](Host& h) { EXPECT_FALSE(h.HasValue(config::kFailsafePlanValue)); }},
      {"after the give-back", [](Host& h) { h.machine.SetActivePowerPlan(kPowerSaverPlan); },
       [](Host&) {}, [](Host& h) { EXPECT_EQ(h.machine.ActivePowerPlan(), kPowerSaverPlan); }},
      {"malformed note",
       [](Host& h) {
         h.machine.SetRegistryValue(RegistryRoot::kCurrentUser, L"alice", config::kCompanionKey,
                                    config::kFailsafePlanValue, platform::kRegBinary,
                                    std::vector<std::byte>(8, std::byte{1}));
         h.machine.SetActivePowerPlan(kPowerSaverPlan);
       },
       [](Host&) {},
       [](Host& h) {
         EXPECT_EQ(h.machine.ActivePowerPlan(), kPowerSaverPlan);
         EXPECT_FALSE(h.HasValue(config::kFailsafePlanValue));
       }},
  });
}

// A restrained process gets back only what it still holds of the engine's,
// and only when it is the same process.
TEST(RecoveryAfterKill, RestrainedProcess) {
  const auto restrain = [](Host& h) {
    auto& s = h.governor->settings();
    s.LowerIOPriorityDuringRestraint = true;
    s.RestrainByAffinity = true;
    s.EvenorDropOneRandomCore = true;
    const Pid pid = h.Busy(L"indexer.exe", 400);
    ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(pid); }));
    ASSERT_EQ(h.machine.PriorityClassOf(pid), kBelowNormalPriorityClass);
    ASSERT_NE(h.machine.AffinityOf(pid), 0xFu);
    ASSERT_EQ(h.machine.IoPriorityOf(pid), 0u);
    EXPECT_TRUE(h.HasValue(config::kRestrainedProcessesValue));
  };
  RunKillCases({
      {"after the note",
       [](Host& h) {
         const Pid pid = h.Busy(L"indexer.exe", 400);
         h.Cycles(1);
         config::RestrainedProcessNote note;
         note.pid = pid;
         note.creation_time = h.governor->table().Find(pid)->record.creation_time();
         note.class_changed = true;
         note.restraint_class = kBelowNormalPriorityClass;
         note.prior_class = kHighPriorityClass;
         ASSERT_TRUE(h.journal.StoreRestrainedProcesses(std::vector{note}));
       },
       [](Host&) {},
       [](Host& h) {
         EXPECT_EQ(h.machine.PriorityClassOf(400), kNormalPriorityClass);
         EXPECT_FALSE(h.HasValue(config::kRestrainedProcessesValue));
       }},
      {"after the change", restrain, [](Host&) {},
       [](Host& h) {
         EXPECT_EQ(h.machine.PriorityClassOf(400), kNormalPriorityClass);
         EXPECT_FALSE(h.machine.PriorityBoostDisabledOf(400));
         EXPECT_EQ(h.machine.AffinityOf(400), 0xFu);
         EXPECT_EQ(h.machine.IoPriorityOf(400), 2u);
         EXPECT_FALSE(h.HasValue(config::kRestrainedProcessesValue));
       }},
      {"after the change, the user set the class since", restrain,
       [](Host& h) { h.machine.SetPriorityClassOf(400, kHighPriorityClass); },
       [](Host& h) {
         EXPECT_EQ(h.machine.PriorityClassOf(400), kHighPriorityClass);
         EXPECT_EQ(h.machine.AffinityOf(400), 0xFu);  // still the engine's: given back
         EXPECT_FALSE(h.HasValue(config::kRestrainedProcessesValue));
       }},
      {"after the change, the id reused by another process", restrain,
       [](Host& h) {
         h.machine.Exit(400);
         h.machine.RunFor(1'000);
         h.Busy(L"other.exe", 400, kBelowNormalPriorityClass);
         h.machine.SetAffinityOf(400, 0x7);
       },
       [](Host& h) {
         EXPECT_EQ(h.machine.PriorityClassOf(400), kBelowNormalPriorityClass);
         EXPECT_EQ(h.machine.AffinityOf(400), 0x7u);
         EXPECT_FALSE(h.HasValue(config::kRestrainedProcessesValue));
       }},
      {"after the give-back",
       [&](Host& h) {
         restrain(h);
         h.Calm(400);
         EXPECT_FALSE(h.HasValue(config::kRestrainedProcessesValue));
       },
       [](Host& h) { h.machine.SetPriorityClassOf(400, kBelowNormalPriorityClass); },
       [](Host& h) { EXPECT_EQ(h.machine.PriorityClassOf(400), kBelowNormalPriorityClass); }},
  });
}

// A start that cannot see the processes cannot tell which still run: the
// note is kept rather than dropped unread.
TEST(RecoveryAfterKill, RestrainedProcessNoteOutlivesAStartWithoutASnapshot) {
  Host h;
  h.Start();
  const Pid pid = h.Busy(L"indexer.exe");
  ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(pid); }));
  h.Kill();
  h.machine.FailSnapshots(platform::kStatusUnsuccessful, 1'000'000);
  h.Start();
  EXPECT_EQ(h.machine.PriorityClassOf(pid), kBelowNormalPriorityClass);
  EXPECT_TRUE(h.HasValue(config::kRestrainedProcessesValue));
}

// The journal follows the set of restrained processes: one entry each,
// gone with the last.
TEST(RecoveryJournalInUse, RestrainedSetIsRewrittenAsItChanges) {
  Host h;
  h.Start(false);
  const Pid first = h.Busy(L"indexer.exe");
  const Pid second = h.Busy(L"compiler.exe");
  ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(first) && h.Restrained(second); }));
  auto notes = h.journal.ReadRestrainedProcesses();
  ASSERT_EQ(notes.size(), 2u);
  h.machine.Exit(first);
  h.Cycles(1);
  notes = h.journal.ReadRestrainedProcesses();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].pid, second);
  EXPECT_EQ(notes[0].restraint_class, kBelowNormalPriorityClass);
  EXPECT_EQ(notes[0].prior_class, kNormalPriorityClass);
  EXPECT_TRUE(notes[0].class_changed);
  h.Stop();
  EXPECT_FALSE(h.HasValue(config::kRestrainedProcessesValue));
  EXPECT_EQ(h.machine.PriorityClassOf(second), kNormalPriorityClass);
}

TEST(RecoveryJournalInUse, HighPerformanceNoteLivesFromEnterToLeave) {
  sim::MachineOptions options;
  options.active_power_plan = kPowerSaverPlan;
  Host h(options);
  h.Start();
  ASSERT_TRUE(h.governor->power().EnterHighPerfMode());
  EXPECT_EQ(h.journal.ReadHighPerfPriorPlan(), kPowerSaverPlan);
  // Leaving fails: the note stays for the next start.
  h.machine.FailPowerCalls(sim::PowerCall::kSetActive, 5, 1);
  EXPECT_FALSE(h.governor->power().LeaveHighPerfMode());
  EXPECT_EQ(h.journal.ReadHighPerfPriorPlan(), kPowerSaverPlan);
  h.Stop();
  h.Start();
  EXPECT_EQ(h.machine.ActivePowerPlan(), kPowerSaverPlan);
  EXPECT_FALSE(h.journal.ReadHighPerfPriorPlan().has_value());
  h.Stop();
}

// Without the power interface nothing can be given back: sound power notes
// wait for a start that can, malformed ones are deleted. Restrained
// processes are given back all the same.
TEST(RecoveryAfterKill, WithoutThePowerInterfacePowerNotesWait) {
  sim::MachineOptions options;
  options.power_available = false;
  Host h(options);
  ASSERT_TRUE(h.journal.SaveCoreParking({L"Balanced", kAcParking, kDcParking}));
  ASSERT_TRUE(h.journal.StoreFailsafePlan(kPowerSaverPlan));
  ASSERT_TRUE(h.journal.StoreHighPerfPriorPlan(kPowerSaverPlan));
  h.Start();
  EXPECT_TRUE(h.ParkingNoted());
  EXPECT_TRUE(h.HasValue(config::kFailsafePlanValue));
  EXPECT_TRUE(h.HasValue(config::kHighPerfPriorPlanValue));
  h.Stop();
  EXPECT_TRUE(h.ParkingNoted());
  EXPECT_TRUE(h.HasValue(config::kFailsafePlanValue));
  EXPECT_TRUE(h.HasValue(config::kHighPerfPriorPlanValue));

  h.machine.SetRegistryValue(RegistryRoot::kCurrentUser, L"alice", config::kCompanionKey,
                             config::kHighPerfPriorPlanValue, platform::kRegBinary,
                             std::vector<std::byte>(3, std::byte{1}));
  h.machine.SetRegistryString(RegistryRoot::kCurrentUser, L"alice", config::kCompanionKey,
                              config::kCoreParkingPlanValue, L"");
  h.Start();
  EXPECT_FALSE(h.HasValue(config::kHighPerfPriorPlanValue));
  EXPECT_FALSE(h.ParkingNoted());
  EXPECT_TRUE(h.HasValue(config::kFailsafePlanValue));
  h.Stop();
  EXPECT_TRUE(h.machine.PowerCalls().empty());
}

// Only the engine that governs acts on the journal: a second start that
// finds one running gives nothing back.
TEST(RecoveryAfterKill, ASecondEngineLeavesTheRunningOnesChangesAlone) {
  Host h;
  h.Start();
  const Pid pid = h.Busy(L"indexer.exe");
  ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(pid); }));
  EngineProcess second_process;
  Governor second(h.platform, second_process);
  EXPECT_EQ(second.Startup(), Governor::kAlreadyRunning);
  EXPECT_EQ(h.machine.PriorityClassOf(pid), kBelowNormalPriorityClass);
  EXPECT_EQ(h.Parking(), std::make_pair(100u, 100u));
  EXPECT_TRUE(h.ParkingNoted());
  EXPECT_TRUE(h.HasValue(config::kRestrainedProcessesValue));
  h.Stop();
}

}  // namespace
}  // namespace zp::engine
