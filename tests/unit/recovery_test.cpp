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

// Tests drive a simulated machine through a Host built on test::SimEngine. Each test starts a
// Governor, loads processes so they get restrained, and runs cycles. It then reads power settings,
// registry values, launches and the change ledger straight from the machine to see what was
// changed and what was given back. Kill drops the Governor and its EngineProcess without Shutdown,
// so the next Start has to find the RecoveryJournal and ledger notes and act on them. RunKillCases
// runs the start, kill, start, stop order once per row, and injected failures are armed by count,
// with heal steps passing zero.
constexpr std::uint32_t kAcParking = 10;
// The DC value differs from the AC one, so a write-back that swapped sources would show as a wrong
// pair, e.g. (5, 10) instead of (10, 5).
constexpr std::uint32_t kDcParking = 5;

// A machine whose Balanced plan parks cores, with an engine that can be
// started, shut down or killed, and started again.
struct Host : test::SimEngine {
  // Every Host starts with Balanced parking at 10/5 before any engine runs. So the values an
  // engine notes are these unless a test calls SetParking before Start.
  explicit Host(sim::MachineOptions options = {}) : SimEngine(std::move(options)) {
    SetParking(kBalancedPlan, kAcParking, kDcParking);
  }

  // Writes both sources directly on the machine, bypassing the engine. Tests use it to stand for
  // the user's own choice, before a start or while no engine runs.
  void SetParking(const Guid& plan, std::uint32_t ac, std::uint32_t dc) {
    machine.SetPowerValue(PowerSource::kAc, plan, kProcessorSubgroup, kMinUnparkedCoresSetting, ac);
    machine.SetPowerValue(PowerSource::kDc, plan, kProcessorSubgroup, kMinUnparkedCoresSetting, dc);
  }
  // Returns (AC, DC). A setting missing on the machine reads as 0, so a plan without it shows (0,
  // 0) instead of failing the call.
  std::pair<std::uint32_t, std::uint32_t> Parking(const Guid& plan = kBalancedPlan) const {
    return {machine.PowerValue(PowerSource::kAc, plan, kProcessorSubgroup, kMinUnparkedCoresSetting)
                .value_or(0),
            machine.PowerValue(PowerSource::kDc, plan, kProcessorSubgroup, kMinUnparkedCoresSetting)
                .value_or(0)};
  }

  // The process is emplaced first because the Governor is built on *process. The option is set
  // only after Startup returns, so whatever Startup gives back from a killed engine's notes
  // happens before it applies. A failed ASSERT here ends Start only, leaving the option unset.
  void Start(bool lift_parking = true) {
    process.emplace();
    governor.emplace(platform, *process);
    ASSERT_EQ(governor->Startup(), Governor::kOk);
    governor->settings().OocDisableCoreParkingWhileIn = lift_parking;
  }
  // The engine ends without giving anything back, as a killed process does.
  void Kill() {
    // The governor goes before the process it was built on. No Shutdown runs, so parking,
    // priorities, plans and notes stay on the machine exactly as the engine left them.
    governor.reset();
    process.reset();
  }
  void Stop() {
    // Shutdown gives the engine's changes back before both objects are dropped. Stop needs a prior
    // Start, since it dereferences governor.
    governor->Shutdown();
    Kill();
  }

  // A process keeping one processor of four busy.
  Pid Busy(const std::wstring& image, Pid pid = 0,
           std::uint32_t priority_class = kNormalPriorityClass) {
    // A pid of 0 lets the machine pick the id. Kill cases pass 400 so the new engine, or a later
    // process reusing the id, meets the same number.
    const Pid spawned = machine.Spawn({.image = image,
                                       .path = L"C:\\apps\\" + image,
                                       .threads = 4,
                                       .priority_class = priority_class,
                                       .pid = pid});
    // Full load makes the process a candidate for restraint on later cycles. Calm sets it back to
    // 0.
    machine.SetCpuLoad(spawned, 1.0);
    return spawned;
  }
  // Reads the governor's own table, not the machine, so a pid the table does not hold reports
  // false.
  bool Restrained(Pid pid) const {
    const auto* entry = governor->table().Find(pid);
    return entry != nullptr && entry->restraint.restrained;
  }
  // Runs cycles until `done` holds; false when it has not within `limit`.
  bool CyclesUntil(const std::function<bool()>& done, int limit = 20) {
    // done is checked only after a cycle, so even a condition already true costs one cycle. A
    // failing RunCycle is reported but does not stop the loop.
    for (int i = 0; i < limit; ++i) {
      EXPECT_TRUE(governor->RunCycle());
      if (done()) return true;
    }
    return false;
  }
  // Runs exactly count cycles with no stop condition, for checks that depend on one or two cycles
  // having passed.
  void Cycles(int count) {
    for (int i = 0; i < count; ++i) EXPECT_TRUE(governor->RunCycle());
  }
  // The ASSERT inside only ends Calm itself, so the calling test goes on after a restraint that
  // never lifts. That failure is still recorded.
  void Calm(Pid pid) {
    machine.SetCpuLoad(pid, 0.0);
    ASSERT_TRUE(CyclesUntil([&] { return !Restrained(pid); }));
  }

  // How many times powercfg was started to re-apply the active plan.
  int Reapplies() const {
    // Counts launches over the machine's whole life, so the count carries across Kill and Start.
    // For example, a lift by one engine and a give-back by the next still total 2.
    const auto launches = machine.Launches();
    return static_cast<int>(std::count_if(launches.begin(), launches.end(), [](const auto& l) {
      return l.command_line.ends_with(L"-setactive scheme_current");
    }));
  }
  // Looks only for the named value under the companion key of the current user, whatever its type
  // or contents.
  bool HasValue(const wchar_t* name) const {
    return machine.RegistryValue(RegistryRoot::kCurrentUser, L"alice", config::kCompanionKey, name)
        .has_value();
  }
  // Checks the saved flag alone. The plan name and the AC and DC values are read through journal
  // where they matter.
  bool ParkingNoted() const { return HasValue(config::kCoreParkingSavedValue); }
  // The change ledger notes a target of this kind.
  bool Noted(ledger::Kind kind) {
    // True as soon as any one stored note has a target of this kind, whatever its values.
    const auto notes = test::LedgerNotes(platform);
    return std::any_of(notes.begin(), notes.end(),
                       [&](const ledger::Note& n) { return n.target.kind == kind; });
  }
  // Leaves the notes a killed engine would have written.
  void Note(std::vector<ledger::Note> notes) {
    // Uses the same RegistryLedgerJournal on the same platform as the engine, so the next Start
    // reads these notes as if it had written them.
    ASSERT_TRUE(ledger::RegistryLedgerJournal(platform).Store(notes));
  }
  static ledger::Note PlanNote(const Guid& user, const Guid& engine) {
    // Fields are target, user value, applied value. For a plan, user is what to give back and
    // engine is the plan the note says the engine made active.
    return {ledger::Target::ActivePlan(), ledger::Value::Plan(user), ledger::Value::Plan(engine)};
  }
  static std::vector<ledger::Note> ParkingNotes(std::uint32_t ac, std::uint32_t dc) {
    // Each note records the user's value and 100 as applied. For example, ParkingNotes(10, 5)
    // gives AC 10 to 100 and DC 5 to 100 on Balanced.
    const auto note = [](PowerSource source, std::uint32_t user) {
      return ledger::Note{ledger::Target::PowerSetting(kBalancedPlan, source, kProcessorSubgroup,
                                                       kMinUnparkedCoresSetting),
                          ledger::Value::Number(user), ledger::Value::Number(100)};
    };
    return {note(PowerSource::kAc, ac), note(PowerSource::kDc, dc)};
  }
  bool Logged(std::wstring_view line) const {
    // Matches a whole line of the engine's debug output, not a part of one.
    const auto lines = machine.DebugLines(engine);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Built on platform, not process, so it outlives Kill and reads what a killed engine left.
  RecoveryJournal journal{platform};
  // Held in optionals so Kill can destroy them and Start build new ones, while machine, platform
  // and journal stay.
  std::optional<EngineProcess> process;
  std::optional<Governor> governor;
};

// --- core parking around restraints ------------------------------------------

TEST(CoreParkingRestraint, LiftedAtTheFirstRestraintAndNotedFirst) {
  Host h;
  h.Start();
  const Pid pid = h.Busy(L"indexer.exe");
  ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(pid); }));
  // Both sources go from 10/5 to 100/100, and powercfg is launched once to re-apply the active
  // plan.
  EXPECT_EQ(h.Parking(), std::make_pair(100u, 100u));
  EXPECT_EQ(h.Reapplies(), 1);
  config::CoreParkingNote note;
  // The note holds the plan's name and the values from before the lift, not the lifted 100s.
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
  // With one of two restrained processes calmed, parking stays lifted and its note stays.
  h.Calm(first);
  EXPECT_EQ(h.Parking(), std::make_pair(100u, 100u));
  EXPECT_TRUE(h.ParkingNoted());
  // The last restraint ending gives back 10/5 and deletes the note, which is the second re-apply.
  h.Calm(second);
  EXPECT_EQ(h.Parking(), std::make_pair(kAcParking, kDcParking));
  EXPECT_FALSE(h.ParkingNoted());
  EXPECT_EQ(h.Reapplies(), 2);
  // A new restraint lifts it again.
  h.machine.SetCpuLoad(first, 1.0);
  ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(first); }));
  EXPECT_EQ(h.Parking(), std::make_pair(100u, 100u));
  // Stop gives back the lift made for the new restraint, with the values noted at that lift.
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
         // One cycle after the exit is enough for the vanished process to end its restraint.
         h.machine.Exit(pid);
         h.Cycles(1);
       }},
      {"restraint switched off by a reload",
       [](Host& h, Pid) {
         // Switches restraint off in the stored config and signals the change event, so the next
         // cycle reloads and ends the restraint.
         test::StoreConfigDocument(h.machine, L"OocOn=False");
         h.machine.SetNamedEvent(L"Local\\rareGovernorConfigChange");
         h.Cycles(1);
       }},
      {"shutdown", [](Host& h, Pid) { h.governor->Shutdown(); }},
  };
  // A fresh Host per case keeps Reapplies from carrying over, so 2 means exactly one lift and one
  // give-back.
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
      {"last value of the note cannot be written",
       [](Host& h) {
         // One failed write of the saved flag, with access denied, stops the note from being
         // completed.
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
    // Armed after Start, so the failure meets the first lift and not anything Startup reads.
    c.fail(h);
    const Pid first = h.Busy(L"indexer.exe");
    ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(first); }));
    // The restraint itself still happens, but parking stays 10/5 with no re-apply and no note.
    EXPECT_EQ(h.Parking(), std::make_pair(kAcParking, kDcParking));
    EXPECT_EQ(h.Reapplies(), 0);
    EXPECT_FALSE(h.ParkingNoted());
    // Only the active-plan case needs clearing. The other failures were armed for one call and are
    // already spent.
    c.heal(h);
    const Pid second = h.Busy(L"compiler.exe");
    // A second restraint tries the lift again, now with note and values in hand.
    ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(second); }));
    EXPECT_EQ(h.Parking(), std::make_pair(100u, 100u));
    EXPECT_TRUE(h.ParkingNoted());
    h.Stop();
    EXPECT_EQ(h.Parking(), std::make_pair(kAcParking, kDcParking));
  }
}

// Without a note nothing changes at all: the restraint itself waits too.
TEST(CoreParkingRestraint, NothingChangesWhileNotesCannotBeWritten) {
  Host h;
  h.Start();
  // The companion key cannot be created, so no note of any kind can be written.
  h.machine.FailRegistryCreates(RegistryRoot::kCurrentUser, L"alice", config::kCompanionKey,
                                platform::kErrorAccessDenied);
  const Pid pid = h.Busy(L"indexer.exe");
  // After eight cycles there is still no restraint, and the process keeps its Normal class, not
  // just the plan its parking.
  EXPECT_FALSE(h.CyclesUntil([&] { return h.Restrained(pid); }, 8));
  EXPECT_EQ(h.machine.PriorityClassOf(pid), kNormalPriorityClass);
  EXPECT_EQ(h.Parking(), std::make_pair(kAcParking, kDcParking));
  EXPECT_EQ(h.Reapplies(), 0);
  // Passing 0 as the error ends the injected create failure.
  h.machine.FailRegistryCreates(RegistryRoot::kCurrentUser, L"alice", config::kCompanionKey, 0);
  ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(pid); }));
  EXPECT_EQ(h.Parking(), std::make_pair(100u, 100u));
  EXPECT_TRUE(h.ParkingNoted());
  h.Stop();
  EXPECT_EQ(h.Parking(), std::make_pair(kAcParking, kDcParking));
  // After Stop the process is back at Normal, the class it was spawned with.
  EXPECT_EQ(h.machine.PriorityClassOf(pid), kNormalPriorityClass);
}

// Two plans bear the name "Balanced": parking is lifted on the active one,
// found by its GUID, and the other is never touched.
TEST(CoreParkingRestraint, LiftedOnTheActivePlanNotTheFirstOfItsName) {
  // A second plan GUID, distinct from kBalancedPlan, for a plan that bears the same name.
  constexpr Guid kSecond = platform::MakeGuid(0x0BA1A0CE, 0x2222, 0x3333,
                                              {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55});
  sim::MachineOptions options;
  options.power_plans.push_back({kSecond, L"Balanced", L"The user's copy."});
  options.active_power_plan = kSecond;
  Host h(options);
  // 30/20 tells this plan's values apart from Balanced's 10/5.
  h.SetParking(kSecond, 30, 20);
  h.Start();
  const Pid pid = h.Busy(L"indexer.exe");
  ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(pid); }));
  EXPECT_EQ(h.Parking(kSecond), std::make_pair(100u, 100u));
  // The built-in Balanced plan keeps 10/5 throughout.
  EXPECT_EQ(h.Parking(), std::make_pair(kAcParking, kDcParking));
  h.Calm(pid);
  // The give-back restores 30/20 to the plan they were read from.
  EXPECT_EQ(h.Parking(kSecond), std::make_pair(30u, 20u));
  h.Stop();
}

// A write-back that fails at the next start keeps its note, and a later
// cycle gives the values back.
TEST(RecoveryAfterKill, AFailedCoreParkingWriteBackIsKeptAndTriedAgain) {
  Host h;
  h.Start();
  const Pid pid = h.Busy(L"indexer.exe");
  ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(pid); }));
  h.Kill();
  // One failed AC write meets the new start's give-back.
  h.machine.FailPowerCalls(sim::PowerCall::kWriteAcValue, 5, 1);
  h.Start();
  // AC is still 100 after Startup, and the power-setting note survives in the ledger.
  EXPECT_EQ(h.Parking().first, 100u);
  EXPECT_TRUE(h.Noted(ledger::Kind::kPowerSetting));
  // With the load gone no new restraint forms, so the next cycle retries the write-back, restores
  // both values and drops the note.
  h.machine.SetCpuLoad(pid, 0.0);
  h.Cycles(1);
  EXPECT_EQ(h.Parking(), std::make_pair(kAcParking, kDcParking));
  EXPECT_FALSE(h.Noted(ledger::Kind::kPowerSetting));
  h.Stop();
}

TEST(CoreParkingRestraint, NothingToLiftWhenEveryCoreIsUnparkedOrTheOptionIsOff) {
  for (const bool option : {true, false}) {
    SCOPED_TRACE(option);
    Host h;
    // With the option on, parking is preset at 100/100, so there is nothing to lift. With it off,
    // 10/5 stay and the option alone prevents the lift.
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
  // Runs on the first engine before it is killed.
  std::function<void(Host&)> before_kill;
  // Runs with no engine alive, standing for changes made between the kill and the next start.
  std::function<void(Host&)> after_kill = [](Host&) {};
  // Runs right after the new engine's Startup, before any cycle.
  std::function<void(Host&)> check;
  // Once the new engine has shut down.
  std::function<void(Host&)> after_stop = [](Host&) {};
};

void RunKillCases(const std::vector<KillCase>& cases, sim::MachineOptions options = {}) {
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a fresh Host from the same options, so no note or launch crosses rows.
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
         // Journal and ledger notes written, but the values never changed. The new start drops
         // both notes without a re-apply, since 10/5 are still in place.
         ASSERT_TRUE(h.journal.SaveCoreParking({L"Balanced", kAcParking, kDcParking}));
         h.Note(Host::ParkingNotes(kAcParking, kDcParking));
       },
       [](Host&) {},
       [](Host& h) {
         EXPECT_EQ(h.Parking(), std::make_pair(kAcParking, kDcParking));
         EXPECT_FALSE(h.ParkingNoted());
         EXPECT_FALSE(h.Noted(ledger::Kind::kPowerSetting));
         EXPECT_EQ(h.Reapplies(), 0);
       }},
      {"after the change",
       [](Host& h) {
         const Pid pid = h.Busy(L"indexer.exe");
         ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(pid); }));
         // Killed while lifted. The new engine's Startup restores 10/5 and clears the note.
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
         // The flag and plan name are present but no AC or DC values. The note is dropped and the
         // 100/100 found on the machine stay.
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
         // Overwrites the saved plan name with an empty string. The whole note, its AC value
         // included, is deleted and parking is left at 10/5.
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
  // Power Saver is the user's plan here, so a give-back is told apart from the machine's default
  // Balanced.
  options.active_power_plan = kPowerSaverPlan;
  RunKillCases(
      {
          {"after the note",
           [](Host& h) { h.Note({Host::PlanNote(kPowerSaverPlan, power::kCustomHighPerfPlan)}); },
           [](Host&) {},
           [](Host& h) {
             EXPECT_EQ(h.machine.ActivePowerPlan(), kPowerSaverPlan);
             EXPECT_FALSE(h.Noted(ledger::Kind::kActivePlan));
           }},
          {"after the change",
           [](Host& h) {
             ASSERT_TRUE(h.governor->power().EnterHighPerfMode());
             // Killed while the engine's custom high-performance plan is active.
             ASSERT_EQ(h.machine.ActivePowerPlan(), power::kCustomHighPerfPlan);
           },
           [](Host&) {},
           [](Host& h) {
             EXPECT_EQ(h.machine.ActivePowerPlan(), kPowerSaverPlan);
             EXPECT_FALSE(h.Noted(ledger::Kind::kActivePlan));
             // Given back before the engine's own plans were made afresh,
             // which an active custom plan would have stopped.
             EXPECT_FALSE(h.Logged(L"Could not initialize HP mode!"));
           }},
          {"no change while the prior plan is unknown",
           [](Host& h) {
             // One failed read of the active plan makes EnterHighPerfMode refuse, so nothing is
             // noted or switched.
             h.machine.FailPowerCalls(sim::PowerCall::kGetActive, 5, 1);
             ASSERT_FALSE(h.governor->power().EnterHighPerfMode());
           },
           [](Host&) {}, [](Host& h) { EXPECT_EQ(h.machine.ActivePowerPlan(), kPowerSaverPlan); }},
          {"after the change, the user chose a plan since",
           [](Host& h) { ASSERT_TRUE(h.governor->power().EnterHighPerfMode()); },
           [](Host& h) { h.machine.SetActivePowerPlan(kHighPerformancePlan); },
           [](Host& h) {
             EXPECT_EQ(h.machine.ActivePowerPlan(), kHighPerformancePlan);
             EXPECT_FALSE(h.Noted(ledger::Kind::kActivePlan));
           }},
          {"after the give-back",
           [](Host& h) {
             ASSERT_TRUE(h.governor->power().EnterHighPerfMode());
             ASSERT_TRUE(h.governor->power().LeaveHighPerfMode());
             // A successful leave removes the note at once, so a later start has nothing to act
             // on.
             EXPECT_FALSE(h.Noted(ledger::Kind::kActivePlan));
           },
           [](Host& h) { h.machine.SetActivePowerPlan(kHighPerformancePlan); },
           [](Host& h) { EXPECT_EQ(h.machine.ActivePowerPlan(), kHighPerformancePlan); }},
      },
      options);
}

// A plan a killed engine left (a power-plan rule's here) is given back once,
// only while it is still the engine's, and its note goes: a later start
// never forces it again.
TEST(RecoveryAfterKill, APlanIsGivenBackOnceOnlyWhileItIsStillTheEngines) {
  RunKillCases({
      {"after the note", [](Host& h) { h.Note({Host::PlanNote(kBalancedPlan, kPowerSaverPlan)}); },
       [](Host&) {},
       [](Host& h) {
         EXPECT_EQ(h.machine.ActivePowerPlan(), kBalancedPlan);
         EXPECT_FALSE(h.Noted(ledger::Kind::kActivePlan));
       }},
      {"after the change",
       [](Host& h) {
         // Note plus switch stand for a power-plan rule that switched to Power Saver before the
         // kill.
         h.Note({Host::PlanNote(kBalancedPlan, kPowerSaverPlan)});
         h.machine.SetActivePowerPlan(kPowerSaverPlan);  // as the rule switched
       },
       [](Host&) {},
       [](Host& h) {
         EXPECT_EQ(h.machine.ActivePowerPlan(), kBalancedPlan);
         EXPECT_FALSE(h.Noted(ledger::Kind::kActivePlan));
       }},
      {"after the change, the user chose a plan since",
       [](Host& h) {
         h.Note({Host::PlanNote(kBalancedPlan, kPowerSaverPlan)});
         h.machine.SetActivePowerPlan(kPowerSaverPlan);
       },
       [](Host& h) { h.machine.SetActivePowerPlan(kHighPerformancePlan); },
       [](Host& h) {
         EXPECT_EQ(h.machine.ActivePowerPlan(), kHighPerformancePlan);
         EXPECT_FALSE(h.Noted(ledger::Kind::kActivePlan));
       },
       [](Host& h) { EXPECT_EQ(h.machine.ActivePowerPlan(), kHighPerformancePlan); }},
      {"an earlier version's note",
       [](Host& h) {
         // A binary FailsafeApp value under the companion key is deleted at start without
         // switching the plan.
         h.machine.SetRegistryValue(RegistryRoot::kCurrentUser, L"alice", config::kCompanionKey,
                                    L"FailsafeApp", platform::kRegBinary,
                                    std::vector<std::byte>(16, std::byte{1}));
         h.machine.SetActivePowerPlan(kPowerSaverPlan);
       },
       [](Host&) {},
       [](Host& h) {
         EXPECT_EQ(h.machine.ActivePowerPlan(), kPowerSaverPlan);
         EXPECT_FALSE(h.HasValue(L"FailsafeApp"));
       }},
  });
}

// A restrained process gets back only what it still holds of the engine's,
// and only when it is the same process.
TEST(RecoveryAfterKill, RestrainedProcess) {
  const auto restrain = [](Host& h) {
    auto& s = h.governor->settings();
    // Lower I/O priority and restraint by affinity are switched on so each attribute the engine
    // changes gets a note and a give-back.
    s.LowerIOPriorityDuringRestraint = true;
    s.RestrainByAffinity = true;
    s.EvenorDropOneRandomCore = true;
    const Pid pid = h.Busy(L"indexer.exe", 400);
    ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(pid); }));
    ASSERT_EQ(h.machine.PriorityClassOf(pid), kBelowNormalPriorityClass);
    // Affinity is no longer 0xF, the mask of all four processors.
    ASSERT_NE(h.machine.AffinityOf(pid), 0xFu);
    // I/O priority is lowered to 0, from the 2 the checks expect back.
    ASSERT_EQ(h.machine.IoPriorityOf(pid), 0u);
    EXPECT_TRUE(h.Noted(ledger::Kind::kProcess));
  };
  RunKillCases({
      {"after the note",
       [](Host& h) {
         const Pid pid = h.Busy(L"indexer.exe", 400);
         // One cycle puts the process in the table, so its creation time can key the note. The
         // process itself is never changed.
         h.Cycles(1);
         h.Note(
             {{ledger::Target::Process(pid, h.governor->table().Find(pid)->record.creation_time(),
                                       ledger::Attribute::kPriorityClass),
               ledger::Value::Number(kHighPriorityClass),
               ledger::Value::Number(kBelowNormalPriorityClass)}});
       },
       [](Host&) {},
       [](Host& h) {
         // The note claims High as the user's class, but the process never held the engine's Below
         // Normal, so it stays Normal and the note goes.
         EXPECT_EQ(h.machine.PriorityClassOf(400), kNormalPriorityClass);
         EXPECT_FALSE(h.Noted(ledger::Kind::kProcess));
       }},
      {"after the change", restrain, [](Host&) {},
       [](Host& h) {
         EXPECT_EQ(h.machine.PriorityClassOf(400), kNormalPriorityClass);
         EXPECT_FALSE(h.machine.PriorityBoostDisabledOf(400));
         EXPECT_EQ(h.machine.AffinityOf(400), 0xFu);
         // Each changed attribute is back: class Normal, boost on, full affinity and I/O priority
         // 2.
         EXPECT_EQ(h.machine.IoPriorityOf(400), 2u);
         EXPECT_FALSE(h.Noted(ledger::Kind::kProcess));
       }},
      {"after the change, the user set the class since", restrain,
       [](Host& h) { h.machine.SetPriorityClassOf(400, kHighPriorityClass); },
       [](Host& h) {
         // The class the user set after the kill is kept, because the note only gives back what
         // still equals the engine's value.
         EXPECT_EQ(h.machine.PriorityClassOf(400), kHighPriorityClass);
         EXPECT_EQ(h.machine.AffinityOf(400), 0xFu);  // still the engine's: given back
         EXPECT_FALSE(h.Noted(ledger::Kind::kProcess));
       }},
      {"after the change, the id reused by another process", restrain,
       [](Host& h) {
         h.machine.Exit(400);
         // Time passes before the id is reused, so the new process's creation time differs from
         // the one in the note and nothing of it is touched.
         h.machine.RunFor(1'000);
         h.Busy(L"other.exe", 400, kBelowNormalPriorityClass);
         h.machine.SetAffinityOf(400, 0x7);
       },
       [](Host& h) {
         EXPECT_EQ(h.machine.PriorityClassOf(400), kBelowNormalPriorityClass);
         EXPECT_EQ(h.machine.AffinityOf(400), 0x7u);
         EXPECT_FALSE(h.Noted(ledger::Kind::kProcess));
       }},
      {"after the give-back",
       [&](Host& h) {
         restrain(h);
         h.Calm(400);
         EXPECT_FALSE(h.Noted(ledger::Kind::kProcess));
       },
       [](Host& h) { h.machine.SetPriorityClassOf(400, kBelowNormalPriorityClass); },
       [](Host& h) { EXPECT_EQ(h.machine.PriorityClassOf(400), kBelowNormalPriorityClass); }},
  });
}

// A start that cannot see the processes cannot tell which still run: the
// note is kept rather than dropped unread, survives this engine's own
// notes, and is acted on once a snapshot can be taken.
TEST(RecoveryAfterKill, RestrainedProcessNoteOutlivesAStartWithoutASnapshot) {
  Host h;
  // Parking stays out of play, so only the process note and, later, the plan note are in the
  // ledger.
  h.Start(false);
  const Pid pid = h.Busy(L"indexer.exe");
  ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(pid); }));
  h.Kill();
  h.machine.SetCpuLoad(pid, 0.0);
  // Snapshots fail for as long as the test runs, until cleared below.
  h.machine.FailSnapshots(platform::kStatusUnsuccessful, 1'000'000);
  h.Start(false);
  // Without a snapshot the process is neither given back nor forgotten.
  EXPECT_EQ(h.machine.PriorityClassOf(pid), kBelowNormalPriorityClass);
  EXPECT_TRUE(h.Noted(ledger::Kind::kProcess));
  // This engine's own change is noted beside it, not over it.
  ASSERT_TRUE(h.governor->power().EnterHighPerfMode());
  EXPECT_TRUE(h.Noted(ledger::Kind::kProcess));
  EXPECT_TRUE(h.Noted(ledger::Kind::kActivePlan));
  // Snapshots work again, so one cycle finds the same process, gives back Normal and drops its
  // note.
  h.machine.FailSnapshots(platform::kStatusUnsuccessful, 0);
  h.Cycles(1);
  EXPECT_EQ(h.machine.PriorityClassOf(pid), kNormalPriorityClass);
  EXPECT_FALSE(h.Noted(ledger::Kind::kProcess));
  h.Stop();
  // Stop leaves high-performance mode back to Balanced and leaves no notes of any kind.
  EXPECT_EQ(h.machine.ActivePowerPlan(), kBalancedPlan);
  EXPECT_TRUE(test::LedgerNotes(h.platform).empty());
}

// The journal follows the set of restrained processes, gone with the last.
TEST(RecoveryJournalInUse, RestrainedSetIsRewrittenAsItChanges) {
  Host h;
  h.Start(false);
  const Pid first = h.Busy(L"indexer.exe");
  const Pid second = h.Busy(L"compiler.exe");
  ASSERT_TRUE(h.CyclesUntil([&] { return h.Restrained(first) && h.Restrained(second); }));
  // Keeps only priority-class notes, leaving out any other attribute of the same processes.
  const auto classes = [&] {
    std::vector<ledger::Note> found;
    for (const ledger::Note& n : test::LedgerNotes(h.platform)) {
      if (n.target.attribute == ledger::Attribute::kPriorityClass) found.push_back(n);
    }
    return found;
  };
  ASSERT_EQ(classes().size(), 2u);
  h.machine.Exit(first);
  // One cycle after the exit rewrites the set to the one process left.
  h.Cycles(1);
  const auto notes = classes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].target.pid, second);
  // The remaining note pairs the engine's Below Normal with the user's Normal, which is the value
  // Stop gives back.
  EXPECT_EQ(notes[0].applied.number, kBelowNormalPriorityClass);
  EXPECT_EQ(notes[0].user.number, kNormalPriorityClass);
  h.Stop();
  EXPECT_FALSE(h.Noted(ledger::Kind::kProcess));
  EXPECT_EQ(h.machine.PriorityClassOf(second), kNormalPriorityClass);
}

TEST(RecoveryJournalInUse, HighPerformanceNoteLivesFromEnterToLeave) {
  sim::MachineOptions options;
  options.active_power_plan = kPowerSaverPlan;
  Host h(options);
  h.Start();
  ASSERT_TRUE(h.governor->power().EnterHighPerfMode());
  // Entering notes Power Saver as the plan to give back.
  EXPECT_EQ(test::NotedUserPlan(h.platform), kPowerSaverPlan);
  // Leaving fails: the note stays, and the next cycle tries again.
  h.machine.FailPowerCalls(sim::PowerCall::kSetActive, 5, 1);
  EXPECT_FALSE(h.governor->power().LeaveHighPerfMode());
  EXPECT_EQ(test::NotedUserPlan(h.platform), kPowerSaverPlan);
  // The next cycle retries the leave, restores Power Saver and removes the note.
  h.Cycles(1);
  EXPECT_EQ(h.machine.ActivePowerPlan(), kPowerSaverPlan);
  EXPECT_FALSE(test::NotedUserPlan(h.platform).has_value());
  h.Stop();
}

// Without the power interface nothing can be given back: sound power notes
// wait for a start that can, malformed ones are deleted. Restrained
// processes are given back all the same.
TEST(RecoveryAfterKill, WithoutThePowerInterfacePowerNotesWait) {
  sim::MachineOptions options;
  // The machine has no power interface.
  options.power_available = false;
  Host h(options);
  // A complete parking note plus a plan note, as a killed engine would have left them.
  ASSERT_TRUE(h.journal.SaveCoreParking({L"Balanced", kAcParking, kDcParking}));
  std::vector<ledger::Note> notes = Host::ParkingNotes(kAcParking, kDcParking);
  notes.push_back(Host::PlanNote(kPowerSaverPlan, kBalancedPlan));
  h.Note(notes);
  h.Start();
  EXPECT_TRUE(h.ParkingNoted());
  // Startup leaves the stored notes exactly as they were, not rewritten or trimmed.
  EXPECT_EQ(test::LedgerNotes(h.platform), notes);
  h.Cycles(2);
  h.Stop();
  EXPECT_TRUE(h.ParkingNoted());
  EXPECT_EQ(test::LedgerNotes(h.platform), notes);
  // No power call is made at all, whether by Startup, the cycles or Shutdown.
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
  // A second Governor on the same platform, with its own EngineProcess, while the first still
  // runs.
  Governor second(h.platform, second_process);
  EXPECT_EQ(second.Startup(), Governor::kAlreadyRunning);
  // The running engine's restraint, lifted parking and notes all stay as they were.
  EXPECT_EQ(h.machine.PriorityClassOf(pid), kBelowNormalPriorityClass);
  EXPECT_EQ(h.Parking(), std::make_pair(100u, 100u));
  EXPECT_TRUE(h.ParkingNoted());
  EXPECT_TRUE(h.Noted(ledger::Kind::kProcess));
  h.Stop();
}

}  // namespace
}  // namespace zp::engine
