// The governor cycle on the simulated machine, a cycle at a time.
#include "engine/governor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "config/registry_values.h"
#include "config_document.h"
#include "platform/sim/sim_machine.h"
#include "process/native_api.h"
#include "sim_engine.h"

namespace zp::engine {
namespace {

using platform::Pid;
using sim::SimMachine;

class GovernorCycle : public test::SimEngineTest {
 protected:
  // The governor is built on the fixture's platform and process before SetUp runs, so every test
  // sees a governor that is constructed but not yet started until SetUp calls Startup.
  GovernorCycle() : governor_(platform_, process_) {}

  // Every GovernorCycle test begins with a started governor; a failed start-up aborts the test
  // before its body runs.
  void SetUp() override { ASSERT_EQ(governor_.Startup(), Governor::kOk); }

  bool Managed(Pid pid) const { return governor_.table().contains(pid); }
  // Counts the simulated machine's recorded opens whose target is pid. The record accumulates
  // across cycles, so tests call ClearOpenCalls first when they want to count only what later
  // cycles do.
  std::size_t OpensOf(Pid pid) const {
    const auto calls = machine_.OpenCalls();
    return static_cast<std::size_t>(std::count_if(
        calls.begin(), calls.end(), [pid](const auto& c) { return c.target == pid; }));
  }

  // Declared before governor_ so it is constructed first and destroyed last: the governor's
  // constructor takes a reference to it.
  EngineProcess process_;
  Governor governor_;
};

// One cycle sorts every listed process into the table or into the unmanaged set. Another user's
// process, the protected one, the one that denies query access, and id 4 (never spawned here) all
// go to unmanaged. The engine's own process is admitted like any other process of the session
// user.
TEST_F(GovernorCycle, AdmitsTheUsersProcessesOnly) {
  const Pid editor = machine_.Spawn({.image = L"Editor.exe", .path = L"C:\\apps\\Editor.exe"});
  const Pid other_user = machine_.Spawn({.image = L"b.exe", .path = L"C:\\b.exe", .user = L"bob"});
  const Pid protected_av = machine_.Spawn({.image = L"MsMpEng.exe", .path = L"C:\\d\\MsMpEng.exe"});
  const Pid refuses = machine_.Spawn({.image = L"r.exe",
                                      .path = L"C:\\r.exe",
                                      .denied_access = platform::kProcessQueryInformation});
  ASSERT_TRUE(governor_.RunCycle());

  ASSERT_TRUE(Managed(editor));
  const GovernedProcess& entry = governor_.table().at(editor);
  EXPECT_EQ(entry.name, L"Editor.exe");
  EXPECT_EQ(entry.record.known_path(), L"C:\\apps\\Editor.exe");
  EXPECT_EQ(entry.owner, L"alice");
  EXPECT_TRUE(Managed(engine_));
  // A process without a path is judged again while it starts (below).
  for (Pid pid : {Pid{4}, other_user, protected_av, refuses}) {
    EXPECT_FALSE(Managed(pid)) << pid;
    EXPECT_TRUE(governor_.unmanaged().contains(pid)) << pid;
  }
}

// A process whose owner lookup gives an empty user is credited to the session user rather than
// refused as someone else's.
TEST_F(GovernorCycle, OwnerFallsBackToTheSessionUser) {
  const Pid anonymous = machine_.Spawn({.image = L"a.exe", .path = L"C:\\a.exe", .user = L""});
  ASSERT_TRUE(governor_.RunCycle());
  ASSERT_TRUE(Managed(anonymous));
  EXPECT_EQ(governor_.table().at(anonymous).owner, L"alice");
}

TEST_F(GovernorCycle, OtherUsersAreManagedWhenAllUsersAreGoverned) {
  // The setting is changed after Startup and still takes effect on the very next cycle, so
  // admission reads it each time it judges a process.
  governor_.settings().ManageOnlyCurrentUser = false;
  const Pid other_user = machine_.Spawn({.image = L"b.exe", .path = L"C:\\b.exe", .user = L"bob"});
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_TRUE(Managed(other_user));
}

// A process listed while it starts has no name or path yet; it is judged
// again while it is young, and refused for good only once it has had time.
TEST_F(GovernorCycle, AProcessSeenWhileItStartsIsJudgedAgain) {
  // Neither process is managed or refused after the first cycle; both wait. Once the starting one
  // reports a name and path, the next cycle admits it. The pathless one is refused within the next
  // five cycles, and from then on it is never opened again.
  const Pid starting = machine_.Spawn({.image = L"", .path = L""});
  const Pid pathless = machine_.Spawn({.image = L"ghost.exe", .path = L""});
  ASSERT_TRUE(governor_.RunCycle());
  for (const Pid pid : {starting, pathless}) {
    EXPECT_FALSE(Managed(pid));
    EXPECT_FALSE(governor_.unmanaged().contains(pid));
  }
  machine_.FinishStarting(starting, L"late.exe", L"C:\\apps\\late.exe");
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_TRUE(Managed(starting));
  EXPECT_EQ(governor_.table().at(starting).name, L"late.exe");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(governor_.RunCycle());
  EXPECT_TRUE(governor_.unmanaged().contains(pathless));
  machine_.ClearOpenCalls();
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_EQ(OpensOf(pathless), 0u);
}

// Refusal is remembered. The first cycle opens the process to judge it, the next three open it
// zero times, and its id leaves the unmanaged set only after a snapshot no longer lists it.
TEST_F(GovernorCycle, UnmanageableProcessIsNotExaminedAgain) {
  const Pid other_user = machine_.Spawn({.image = L"b.exe", .path = L"C:\\b.exe", .user = L"bob"});
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_GT(OpensOf(other_user), 0u);
  machine_.ClearOpenCalls();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(governor_.RunCycle());
  EXPECT_EQ(OpensOf(other_user), 0u);
  EXPECT_TRUE(governor_.unmanaged().contains(other_user));
  // Once it has ended its id is forgotten.
  machine_.Exit(other_user);
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_FALSE(governor_.unmanaged().contains(other_user));
}

// Only the process that exited leaves the table; its neighbour's entry is kept.
TEST_F(GovernorCycle, EndedProcessesLeaveTheTable) {
  const Pid a = machine_.Spawn({.image = L"a.exe", .path = L"C:\\a.exe"});
  const Pid b = machine_.Spawn({.image = L"b.exe", .path = L"C:\\b.exe"});
  ASSERT_TRUE(governor_.RunCycle());
  ASSERT_TRUE(Managed(a) && Managed(b));
  machine_.Exit(a);
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_FALSE(Managed(a));
  EXPECT_TRUE(Managed(b));
}

// A process the snapshot still lists, but without a thread, has ended.
TEST_F(GovernorCycle, ProcessListedWithoutThreadsHasEnded) {
  const Pid dying = machine_.Spawn({.image = L"d.exe", .path = L"C:\\d.exe"});
  ASSERT_TRUE(governor_.RunCycle());
  ASSERT_TRUE(Managed(dying));
  // The snapshot still lists the process, but with zero threads, and the governor treats that as
  // an exit.
  machine_.SetThreadCount(dying, 0);
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_FALSE(Managed(dying));
}

// A cycle whose snapshot failed knows nothing new: it ends no process and
// forgets no refusal.
TEST_F(GovernorCycle, FailedSnapshotEndsNothing) {
  const Pid managed = machine_.Spawn({.image = L"a.exe", .path = L"C:\\a.exe"});
  const Pid refused = machine_.Spawn({.image = L"b.exe", .path = L"C:\\b.exe", .user = L"bob"});
  ASSERT_TRUE(governor_.RunCycle());
  ASSERT_TRUE(Managed(managed));
  ASSERT_TRUE(governor_.unmanaged().contains(refused));
  // Queues kMaxAttempts failures so that the next cycle gets no snapshot at all. RunCycle still
  // returns true, and both the table and the unmanaged set come through unchanged. The cycle after
  // that has a snapshot again and still leaves the refused process unopened.
  machine_.FailSnapshots(platform::kStatusUnsuccessful, process::NativeApi::kMaxAttempts);
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_TRUE(Managed(managed));
  EXPECT_TRUE(governor_.unmanaged().contains(refused));
  machine_.ClearOpenCalls();
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_TRUE(Managed(managed));
  EXPECT_EQ(OpensOf(refused), 0u);
}

// A quiet cycle asks nothing of the processes it governs: the snapshot
// tells which still run and how much processor time each has used.
TEST_F(GovernorCycle, QuietCycleOpensNoProcess) {
  std::vector<Pid> pids;
  for (int i = 0; i < 5; ++i) {
    const std::wstring image = L"app" + std::to_wstring(i) + L".exe";
    pids.push_back(machine_.Spawn({.image = image, .path = L"C:\\apps\\" + image}));
  }
  // Two warm-up cycles admit the processes and take a first processor-time sample. The next three
  // cycles must open nothing and look up no owner. The expectations scale load by 25 and drop
  // fractions, so a load of 0.5 gives 12.
  machine_.SetCpuLoad(pids[0], 0.5);
  ASSERT_TRUE(governor_.RunCycle());
  ASSERT_TRUE(governor_.RunCycle());
  machine_.ClearOpenCalls();
  const int owner_lookups = machine_.OwnerLookups(pids[0]);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(governor_.RunCycle());
  EXPECT_TRUE(machine_.OpenCalls().empty()) << machine_.OpenCalls().size() << " opens";
  EXPECT_EQ(machine_.OwnerLookups(pids[0]), owner_lookups);
  EXPECT_EQ(governor_.table().at(pids[0]).record.cpu_percent(), 12u);
}

// An id that comes back between two snapshots belongs to another process:
// the old entry ends, and the newcomer is admitted with its own identity.
TEST_F(GovernorCycle, ReusedProcessIdEndsTheOldEntryAndAdmitsTheNewProcess) {
  const Pid old_pid = machine_.Spawn({.image = L"old.exe", .path = L"C:\\old.exe"});
  ASSERT_TRUE(governor_.RunCycle());
  ASSERT_TRUE(Managed(old_pid));
  machine_.Exit(old_pid);
  // The new process reuses the old id. The first cycle only ends the old entry, so the id is
  // unmanaged in between. The newcomer is admitted one cycle later with its own name and path.
  machine_.Spawn({.image = L"new.exe", .path = L"C:\\new.exe", .pid = old_pid});
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_FALSE(Managed(old_pid));
  ASSERT_TRUE(governor_.RunCycle());
  ASSERT_TRUE(Managed(old_pid));
  const GovernedProcess& entry = governor_.table().at(old_pid);
  EXPECT_EQ(entry.name, L"new.exe");
  EXPECT_EQ(entry.record.known_path(), L"C:\\new.exe");
}

// A snapshot lists processes in the order they started, which is not the
// order of their ids once ids are reused: each process is still refreshed
// from its own entry, and one that ends takes only its own entry along.
TEST_F(GovernorCycle, ProcessesListedOutOfIdOrderAreEachRefreshedFromTheirOwnEntry) {
  // Ids are spawned out of numeric order and then 30000 is removed. Each survivor must keep its
  // own name and load: 0.2, 0.4, 0.8 and 1.0 give 5, 10, 20 and 25, and 10004 idles at 0. The zero
  // in expected for 30000 is skipped.
  const Pid pids[] = {40000, 10000, 30000, 20000, 50000, 10004};
  const double loads[] = {0.2, 0.4, 0.6, 0.8, 1.0, 0.0};
  for (std::size_t i = 0; i < std::size(pids); ++i) {
    machine_.Spawn({.image = L"app" + std::to_wstring(i) + L".exe",
                    .path = L"C:\\app" + std::to_wstring(i) + L".exe",
                    .pid = pids[i]});
    machine_.SetCpuLoad(pids[i], loads[i]);
  }
  ASSERT_TRUE(governor_.RunCycle());
  machine_.Exit(30000);
  ASSERT_TRUE(governor_.RunCycle());
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_FALSE(Managed(30000));
  const std::uint32_t expected[] = {5, 10, 0, 20, 25, 0};
  for (std::size_t i = 0; i < std::size(pids); ++i) {
    if (pids[i] == 30000) continue;
    SCOPED_TRACE(pids[i]);
    ASSERT_TRUE(Managed(pids[i]));
    EXPECT_EQ(governor_.table().at(pids[i]).name, L"app" + std::to_wstring(i) + L".exe");
    EXPECT_EQ(governor_.table().at(pids[i]).record.cpu_percent(), expected[i]);
  }
}

// Two cycles move the simulated clock by exactly 2000 ms, so each cycle sleeps its 1000 ms
// interval and does no other waiting. cycles() counts both.
TEST_F(GovernorCycle, SleepsTheIntervalFirst) {
  const auto start = machine_.Now();
  ASSERT_TRUE(governor_.RunCycle());
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_EQ(machine_.Now() - start, 2000u);
  EXPECT_EQ(governor_.cycles(), 2u);
}

// The first cycle only records a baseline. The second measures a full load as 25, and because
// every other process is idle the total equals it.
TEST_F(GovernorCycle, MeasuresProcessorUse) {
  const Pid busy = machine_.Spawn({.image = L"busy.exe", .path = L"C:\\busy.exe"});
  machine_.SetCpuLoad(busy, 1.0);
  ASSERT_TRUE(governor_.RunCycle());
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_EQ(governor_.table().at(busy).record.cpu_percent(), 25u);
  EXPECT_EQ(governor_.total_cpu_load(), 25u);
}

TEST_F(GovernorCycle, ExitEventEndsTheLoopAfterTheSleep) {
  ASSERT_TRUE(governor_.RunCycle());
  // The exit event is set 300 ms into the next cycle's sleep. That cycle returns false, ending the
  // loop within 1000 ms of the signal rather than after further work. Shutdown then marks the
  // process as exiting and removes the instance mutex.
  const auto signalled = machine_.Now() + 300;
  machine_.At(signalled, [this] { machine_.SetNamedEvent(L"Local\\rareGovernorExitEvent"); });
  EXPECT_FALSE(governor_.RunCycle());
  EXPECT_LE(machine_.Now() - signalled, 1000u);
  governor_.Shutdown();
  EXPECT_TRUE(process_.exiting);
  EXPECT_FALSE(machine_.NamedObjectExists(L"Local\\rareGovernorMuteEx"));
}

// Startup alone reads the engine's account and creates each of the named objects checked here,
// without running a cycle.
TEST_F(GovernorCycle, ReadsTheEnginesOwnAccount) {
  EXPECT_EQ(governor_.own_user(), L"alice");
  EXPECT_FALSE(governor_.runs_as_system_account());
  EXPECT_TRUE(machine_.NamedObjectExists(L"Local\\rareGovernorMuteEx"));
  EXPECT_TRUE(machine_.NamedObjectExists(L"Local\\rareGovernorExitEvent"));
  EXPECT_TRUE(machine_.NamedObjectExists(L"Global\\ProcessQuarl_EvenorEvent"));
  EXPECT_TRUE(machine_.NamedObjectExists(L"Local\\pqre99A12"));
}

// A process running as SYSTEM in session 0 is recognised as the system account, and Startup still
// succeeds.
TEST(GovernorStartup, ServiceAccountIsRecognised) {
  SimMachine machine;
  const Pid engine = machine.Spawn({.image = L"ZPgovernor.exe",
                                    .path = L"C:\\zp\\ZPgovernor.exe",
                                    .user = L"SYSTEM",
                                    .domain = L"NT AUTHORITY",
                                    .session = 0});
  EngineProcess process;
  Governor governor(machine.PlatformFor(engine), process);
  ASSERT_EQ(governor.Startup(), Governor::kOk);
  EXPECT_TRUE(governor.runs_as_system_account());
}

TEST(GovernorStartup, RefusesSystemsOlderThanWindows2000) {
  // Version major 4 is below what Startup accepts, so it reports kUnsupportedSystem.
  SimMachine machine({.version = {4, 0, 1381, 2}});
  const Pid engine = machine.Spawn(test::SimEngine::EngineSpec());
  EngineProcess process;
  Governor governor(machine.PlatformFor(engine), process);
  EXPECT_EQ(governor.Startup(), Governor::kUnsupportedSystem);
}

// An elevated engine can open other accounts' processes: each new process is
// still judged by its own owner, in whatever order the snapshot lists them.
TEST_F(GovernorCycle, AdmissionJudgesEachProcessByItsOwnOwner) {
  // The snapshot lists the owners alternately, so each admission decision has to use that
  // process's own owner rather than the previous one's.
  const Pid bob1 = machine_.Spawn({.image = L"b1.exe", .path = L"C:\\b1.exe", .user = L"bob"});
  const Pid alice1 = machine_.Spawn({.image = L"a1.exe", .path = L"C:\\a1.exe"});
  const Pid bob2 = machine_.Spawn({.image = L"b2.exe", .path = L"C:\\b2.exe", .user = L"bob"});
  const Pid alice2 = machine_.Spawn({.image = L"a2.exe", .path = L"C:\\a2.exe"});
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_FALSE(Managed(bob1));
  EXPECT_TRUE(Managed(alice1));
  EXPECT_FALSE(Managed(bob2));
  EXPECT_TRUE(Managed(alice2));
  ASSERT_TRUE(Managed(alice1) && Managed(alice2));
  EXPECT_EQ(governor_.table().at(alice1).owner, L"alice");
  EXPECT_EQ(governor_.table().at(alice2).record.known_path(), L"C:\\a2.exe");
}

TEST_F(GovernorCycle, TracesAReload) {
  ASSERT_TRUE(governor_.RunCycle());
  // Setting the change event makes the next cycle reload the configuration and trace the cycle
  // length it now uses.
  machine_.SetNamedEvent(L"Local\\rareGovernorConfigChange");
  ASSERT_TRUE(governor_.RunCycle());
  const auto lines = machine_.DebugLines(engine_);
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), L"ZPGovernor: configuration reloaded, cycle 1000 ms"),
      lines.end());
}

// A good document, then one that is no configuration: the reload is
// refused with one ERROR line, and the settings and rules of the good one
// stay in force (a program started afterwards still gets its rule).
TEST_F(GovernorCycle, AReloadOfADocumentThatIsNoConfigurationKeepsTheSettingsInForce) {
  // The first good document sets a 500 ms cycle and a priority rule for encoder.exe, and it is
  // loaded on the next cycle.
  ASSERT_TRUE(governor_.RunCycle());
  test::StoreConfigDocument(machine_,
                            L"[Performance]\r\nUpdateSpeedCore=500\r\n"
                            L"[ProcessDefaults]\r\nDefaultPriorities=encoder.exe,16384\r\n");
  machine_.SetNamedEvent(L"Local\\rareGovernorConfigChange");
  ASSERT_TRUE(governor_.RunCycle());
  ASSERT_EQ(governor_.settings().UpdateSpeedCore, 500);

  // The fixed seed makes the 64 KiB of noise the same on every run. It is stored as the session
  // user's binary Config value, where the reload reads the document.
  std::mt19937 random(7);
  std::vector<std::byte> noise(64 * 1024);
  for (std::byte& b : noise) b = static_cast<std::byte>(random() & 0xFF);
  noise[0] = std::byte{'x'};
  machine_.SetRegistryValue(platform::RegistryRoot::kCurrentUser, L"alice", config::kDedodezoKey,
                            L"Config", platform::kRegBinary, noise);
  machine_.SetNamedEvent(L"Local\\rareGovernorConfigChange");
  ASSERT_TRUE(governor_.RunCycle());
  // Spawned only after the refused reload, encoder.exe still gets priority 16384 within three
  // cycles, so the good document's rules stayed in force.
  const Pid encoder = machine_.Spawn({.image = L"encoder.exe", .path = L"C:\\encoder.exe"});
  for (int cycle = 0; cycle < 3; ++cycle) ASSERT_TRUE(governor_.RunCycle());

  EXPECT_EQ(governor_.settings().UpdateSpeedCore, 500);
  EXPECT_EQ(machine_.PriorityClassOf(encoder), 16384u);
  const auto lines = machine_.DebugLines(engine_);
  const auto refusals = std::count_if(lines.begin(), lines.end(), [](const std::wstring& line) {
    return line.starts_with(L"ERROR: configuration not loaded: the document has no section");
  });
  // Exactly one refusal line and exactly one 500 ms reload trace: the bad document is rejected
  // once, and it does not count as a reload.
  EXPECT_EQ(refusals, 1);
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), L"ZPGovernor: configuration reloaded, cycle 500 ms"),
      1);
}

// A second governor on the same machine sees the first one's instance mutex. Its Startup reports
// kAlreadyRunning and leaves its process's mutex and exit-event handles null.
TEST(GovernorStartup, SecondGovernorThatFindsTheMutexEndsQuietly) {
  SimMachine machine;
  const Pid first = machine.Spawn(test::SimEngine::EngineSpec());
  const Pid second = machine.Spawn(test::SimEngine::EngineSpec());
  EngineProcess first_process;
  EngineProcess second_process;
  Governor governing(machine.PlatformFor(first), first_process);
  Governor late(machine.PlatformFor(second), second_process);
  ASSERT_EQ(governing.Startup(), Governor::kOk);
  EXPECT_EQ(late.Startup(), Governor::kAlreadyRunning);
  EXPECT_EQ(second_process.instance_mutex, nullptr);
  EXPECT_EQ(second_process.exit_event, nullptr);
}

}  // namespace
}  // namespace zp::engine
