// The memory trim thread on the simulated machine: which processes a pass
// trims, what it counts and reports, when the thread wakes to trim, and the
// governor starting and stopping it.
#include "memory/trim_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cache/digest.h"
#include "cache/hash_cache.h"
#include "cache/recognition.h"
#include "config_document.h"
#include "engine/governor.h"
#include "platform/sim/sim_machine.h"
#include "sim_engine.h"

namespace zp::memory {
namespace {

using platform::Pid;
using platform::RegistryRoot;

constexpr std::uint64_t kMb = 1024 * 1024;

// Keeps what the thread hands to the log.
class RecordingLog final : public log::EventLog {
 public:
  bool Log(const log::LogEvent& event) override {
    events.push_back(event);
    return true;
  }
  std::vector<std::wstring> TextsOf(std::uint32_t code) const {
    std::vector<std::wstring> texts;
    for (const log::LogEvent& event : events) {
      if (event.code == code) texts.push_back(event.text);
    }
    return texts;
  }
  std::vector<log::LogEvent> events;
};

// The fixture's own object, handed over without ownership: the fixture
// outlives every engine it makes.
template <typename T>
std::shared_ptr<T> Unowned(T& object) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), &object);
}

class TrimTest : public test::SimEngineTest {
 protected:
  TrimTest() {
    // "tracker.exe" is on the image list, "Acme Audio" a listed company.
    const auto list = [&](std::wstring_view name) {
      return test::AsciiUtf16(cache::NameDigest(platform_.system, name) + "\r\n");
    };
    machine_.SetOwnResource(L"GVRMGR1", list(L"Acme Audio"));
    machine_.SetOwnResource(L"GVRMGR2", list(L"Beat Studio"));
    machine_.SetOwnResource(L"GVRMGR3", list(L"tracker.exe"));
    recognition_.LoadLists();
  }

  Pid Spawn(const std::wstring& image, std::uint64_t working_set_mb,
            const std::wstring& user = L"alice") {
    const Pid pid = machine_.Spawn({.image = image, .path = L"C:\\apps\\" + image, .user = user});
    machine_.SetMemoryOf(pid, working_set_mb * kMb, working_set_mb * kMb / 2);
    return pid;
  }
  std::unique_ptr<TrimEngine> Make() {
    return std::make_unique<TrimEngine>(platform_, TrimContext{.own_pid = engine_,
                                                               .own_user = L"alice",
                                                               .tpa = Unowned(tpa_),
                                                               .recognition = Unowned(recognition_),
                                                               .log = Unowned(log_),
                                                               .dry_run = Unowned(dry_run_)});
  }
  std::uint64_t Counter(const wchar_t* name) { return counters_.Read(name); }

  process::TpaList tpa_;
  cache::HashCache recognised_{platform_, true};
  cache::HashCache not_recognised_{platform_, false};
  cache::Recognition recognition_{platform_, recognised_, not_recognised_};
  RecordingLog log_;
  std::atomic<bool> dry_run_{false};
  UsageCounters counters_{platform_};
  std::unique_ptr<platform::Event> stop_ = platform_.sync.CreateEvent(L"", false, false);
};

TEST_F(TrimTest, APassTrimsByTierAndThresholdAndSparesWhatItMust) {
  struct Row {
    const wchar_t* image;
    std::uint64_t mb;
    const wchar_t* user;
    bool trimmed;
    bool forced_trimmed;
  };
  const Row rows[] = {
      {L"svchost.exe", 40, L"SYSTEM", true, true},          // tier 1: from 32 MB
      {L"svchost.exe", 31, L"SYSTEM", false, true},         //
      {L"editor.exe", 64, L"alice", false, true},           // tier 2: from 65 MB
      {L"editor.exe", 65, L"alice", true, true},            //
      {L"agent.exe", 80, L"SYSTEM", true, true},            // the system's: tier 2
      {L"other.exe", 129, L"bob", false, true},             // tier 3: from 130 MB
      {L"other.exe", 130, L"bob", true, true},              //
      {L"trimvane-tier3.exe", 100, L"alice", false, true},  // named into tier 3
      {L"trimvane-tier1.exe", 33, L"bob", true, true},      // named into tier 1
      {L"anon.exe", 33, L"", true, true},                   // owner unknown: tier 1
      {L"TRACKER.EXE", 500, L"alice", false, false},        // on the image list
  };
  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "forced" : "unforced");
    test::SimEngine on;
    // The fixture's machine stays as it is; each pass gets a fresh one.
    std::vector<Pid> pids;
    for (const Row& row : rows) {
      const Pid pid =
          on.machine.Spawn({.image = row.image, .path = L"C:\\apps\\x.exe", .user = row.user});
      on.machine.SetMemoryOf(pid, row.mb * kMb, row.mb * kMb / 2);
      pids.push_back(pid);
    }
    on.machine.SetMemoryOf(on.engine, 900 * kMb, 900 * kMb);
    const std::string lists =
        test::AsciiUtf16(cache::NameDigest(on.platform.system, L"tracker.exe") + "\r\n");
    on.machine.SetOwnResource(L"GVRMGR3", lists);
    cache::HashCache yes(on.platform, true);
    cache::HashCache no(on.platform, false);
    cache::Recognition recognition(on.platform, yes, no);
    recognition.LoadLists();
    process::TpaList tpa;
    RecordingLog log;
    TrimEngine engine(on.platform, {.own_pid = on.engine,
                                    .own_user = L"alice",
                                    .tpa = Unowned(tpa),
                                    .recognition = Unowned(recognition),
                                    .log = Unowned(log)});
    auto stop = on.platform.sync.CreateEvent(L"", false, false);
    const TrimEngine::PassResult result = engine.Pass(forced, *stop, 50);
    std::uint32_t expected = 0;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      const bool want = forced ? rows[i].forced_trimmed : rows[i].trimmed;
      EXPECT_EQ(on.machine.EmptiedWorkingSets(pids[i]), want ? 1 : 0)
          << rows[i].image << " " << rows[i].mb << " MB";
      expected += want ? 1 : 0;
    }
    EXPECT_EQ(on.machine.EmptiedWorkingSets(on.engine), 0);
    EXPECT_EQ(on.machine.EmptiedWorkingSets(4), 0);  // the System process
    // A forced pass also trims the machine's other processes.
    if (forced) {
      EXPECT_GE(result.trimmed, expected);
    } else {
      EXPECT_EQ(result.trimmed, expected);
    }
  }
}

TEST_F(TrimTest, TheForegroundIsTierOneAndAListedCompanyIsSpared) {
  const Pid front = Spawn(L"front.exe", 40);
  const Pid acme = Spawn(L"mixer.exe", 400);
  machine_.SetFileVersion(L"C:\\apps\\mixer.exe", {.company_name = L"Acme Audio"});
  machine_.SetForeground(front);
  auto engine = Make();
  engine->Pass(false, *stop_, 70);
  EXPECT_EQ(machine_.EmptiedWorkingSets(front), 1);
  EXPECT_EQ(machine_.EmptiedWorkingSets(acme), 0);
}

TEST_F(TrimTest, APassCountsAndReportsWhatItFreed) {
  const Pid big = Spawn(L"big.exe", 300);
  const Pid bigger = Spawn(L"bigger.exe", 200);
  auto engine = Make();
  const TrimEngine::PassResult result = engine->Pass(false, *stop_, 71);
  EXPECT_EQ(result.trimmed, 2u);
  // 64 KiB stay of each: 500 MB less 128 KiB.
  EXPECT_EQ(result.freed_mb, 499u);
  EXPECT_EQ(Counter(L"TrimvaneRuns"), 1u);
  EXPECT_EQ(Counter(L"TrimvaneProcesses"), 2u);
  EXPECT_EQ(Counter(L"TrimvaneMegabytes"), 499u);
  EXPECT_EQ(Counter(L"TrimvaneMegabytesToday"), 499u);
  EXPECT_NE(Counter(L"LastTrimTime"), 0u);
  const auto lines = log_.TextsOf(log::kEventProcessTrimmed);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            L"Tier 2. Working set was 300 MB, is 0 MB after trim. 299 MB difference. #trimvane");
  const auto processes = log_.events;
  EXPECT_EQ(processes[0].image, L"big.exe");
  EXPECT_EQ(processes[0].user, L"alice");
  EXPECT_EQ(processes[0].pid, big);
  EXPECT_NE(bigger, 0u);
  machine_.SetMemoryLoad(40);
  engine->Pass(false, *stop_, 71);
  // Nothing left to trim: the time and the summary, no other counter.
  EXPECT_EQ(Counter(L"TrimvaneRuns"), 1u);
  EXPECT_EQ(log_.TextsOf(log::kEventTrimPassDone).back(),
            L"Full trim complete. Memory load was 71%, is now 40%, 0 MB trimmed. #trimvane");
}

// The pass adds up bytes and turns them into megabytes once: three trims
// of 1.5 MB free 4 MB, where each one alone rounds down to 1.
TEST_F(TrimTest, APassTotalAddsBytesThenConvertsOnce) {
  for (int i = 0; i < 3; ++i) {
    const Pid pid = machine_.Spawn(
        {.image = L"small" + std::to_wstring(i) + L".exe", .path = L"C:\\apps\\small.exe"});
    machine_.SetMemoryOf(pid, kMb * 3 / 2 + 64 * 1024, kMb);
  }
  auto engine = Make();
  const TrimEngine::PassResult result = engine->Pass(true, *stop_, 70);
  EXPECT_EQ(result.trimmed, 3u);
  EXPECT_EQ(result.freed_mb, 4u);
  EXPECT_EQ(Counter(L"TrimvaneMegabytes"), 4u);
  EXPECT_EQ(log_.TextsOf(log::kEventTrimPassDone).back(),
            L"Full trim complete. Memory load was 70%, is now 40%, 4 MB trimmed. #trimvane");
}

TEST_F(TrimTest, WithPmopt1NothingIsEmptiedOrCounted) {
  const Pid big = Spawn(L"big.exe", 300);
  dry_run_ = true;
  auto engine = Make();
  EXPECT_EQ(engine->Pass(true, *stop_, 90).trimmed, 0u);
  EXPECT_EQ(machine_.EmptiedWorkingSets(big), 0);
  EXPECT_EQ(Counter(L"LastTrimTime"), 0u);
  EXPECT_TRUE(log_.TextsOf(log::kEventTrimPassDone).empty());
}

TEST_F(TrimTest, StopDuringAPassEndsIt) {
  std::vector<Pid> pids;
  for (int i = 0; i < 5; ++i) pids.push_back(Spawn(L"big" + std::to_wstring(i) + L".exe", 300));
  auto engine = Make();
  stop_->Set();
  const TrimEngine::PassResult result = engine->Pass(false, *stop_, 70);
  EXPECT_TRUE(result.stop_seen);
  // Seen at the first look, after at most one process.
  EXPECT_LE(result.trimmed, 1u);
  int emptied = 0;
  for (const Pid pid : pids) emptied += machine_.EmptiedWorkingSets(pid);
  EXPECT_LE(emptied, 1);
}

// The thread itself, on the virtual clock.
class TrimThread : public TrimTest {
 protected:
  void Start() {
    engine_ptr_ = Make();
    thread_ = platform_.threads.Create([this] { return engine_ptr_->Run(*stop_); });
    ASSERT_NE(thread_, nullptr);
    machine_.RunFor(0);
  }
  void TearDown() override {
    if (!thread_) return;
    stop_->Set();
    EXPECT_EQ(platform_.sync.Wait(*thread_, 1000), platform::kWaitObject0);
  }
  std::uint32_t IntervalMinutes() const { return engine_ptr_->schedule().interval_ms() / 60'000; }

  std::unique_ptr<TrimEngine> engine_ptr_;
  std::unique_ptr<platform::Thread> thread_;
};

TEST_F(TrimThread, HighLoadTrimsAfterTenMinutesAndTheIntervalAdapts) {
  constexpr std::uint64_t kMinute = 60'000;
  constexpr std::uint64_t kSlack = 10'000;  // passes take a little virtual time
  const Pid big = Spawn(L"big.exe", 300);
  machine_.SetMemoryLoad(80);
  Start();
  EXPECT_EQ(log_.TextsOf(log::kEventTrimInterval).front(),
            L"Trimvane measurement interval is now 5 minutes. #trimvane");
  machine_.RunFor(5 * kMinute + kSlack);  // the first wake sees the high load begin
  machine_.RunFor(5 * kMinute);           // five minutes of it: not yet
  EXPECT_EQ(machine_.EmptiedWorkingSets(big), 0);
  machine_.RunFor(5 * kMinute);  // ten minutes: trims
  EXPECT_EQ(machine_.EmptiedWorkingSets(big), 1);
  EXPECT_EQ(IntervalMinutes(), 5u);
  machine_.SetMemoryOf(big, 300 * kMb, 100 * kMb);
  machine_.RunFor(5 * kMinute);  // still high: trims again, and measures less often
  EXPECT_EQ(machine_.EmptiedWorkingSets(big), 2);
  EXPECT_EQ(IntervalMinutes(), 6u);
  EXPECT_EQ(log_.TextsOf(log::kEventTrimInterval).back(),
            L"Trimvane measurement interval is now 6 minutes. #trimvane");
  machine_.SetMemoryLoad(50);
  machine_.RunFor(6 * kMinute + kSlack);  // calm: more often again, never below five
  EXPECT_EQ(IntervalMinutes(), 5u);
  machine_.RunFor(5 * kMinute + kSlack);
  EXPECT_EQ(IntervalMinutes(), 5u);
  EXPECT_EQ(machine_.EmptiedWorkingSets(big), 2);
}

// The ten minutes of high load are measured on the tick count: a wall
// clock set back a day (or forward) neither holds trimming off nor starts
// it early.
TEST_F(TrimThread, AClockSetBackOrForwardDoesNotMoveTheTenMinutes) {
  constexpr std::uint64_t kMinute = 60'000;
  constexpr std::uint64_t kSlack = 10'000;
  for (const std::int64_t shift : {-86'400'000ll, 86'400'000ll}) {
    SCOPED_TRACE(shift);
    test::SimEngine on;
    const Pid big = on.machine.Spawn({.image = L"big.exe", .path = L"C:\\apps\\big.exe"});
    on.machine.SetMemoryOf(big, 300 * kMb, 150 * kMb);
    on.machine.SetMemoryLoad(80);
    process::TpaList tpa;
    RecordingLog log;
    TrimEngine engine(
        on.platform,
        {.own_pid = on.engine, .own_user = L"alice", .tpa = Unowned(tpa), .log = Unowned(log)});
    auto stop = on.platform.sync.CreateEvent(L"", false, false);
    auto thread = on.platform.threads.Create([&] { return engine.Run(*stop); });
    ASSERT_NE(thread, nullptr);
    on.machine.RunFor(5 * kMinute + kSlack);  // the first wake sees the high load begin
    on.machine.ShiftWallClock(shift);
    on.machine.RunFor(5 * kMinute);
    EXPECT_EQ(on.machine.EmptiedWorkingSets(big), 0) << "trimmed before ten minutes";
    on.machine.RunFor(5 * kMinute);
    EXPECT_EQ(on.machine.EmptiedWorkingSets(big), 1);
    stop->Set();
    EXPECT_EQ(on.platform.sync.Wait(*thread, 1000), platform::kWaitObject0);
  }
}

TEST_F(TrimThread, EventsAskForPassesAndTheForcedOneTrimsEverything) {
  const Pid small = Spawn(L"small.exe", 20);
  const Pid big = Spawn(L"big.exe", 300);
  machine_.SetMemoryLoad(20);
  Start();
  auto ask = platform_.sync.OpenEvent(kTrimNowEvent2, 0x0002);
  ASSERT_NE(ask, nullptr);
  ask->Set();
  machine_.RunFor(1000);
  EXPECT_EQ(machine_.EmptiedWorkingSets(big), 1);
  EXPECT_EQ(machine_.EmptiedWorkingSets(small), 0);
  auto forced = platform_.sync.OpenEvent(kTrimForcedEvent, 0x0002);
  ASSERT_NE(forced, nullptr);
  forced->Set();
  machine_.RunFor(1000);
  EXPECT_EQ(machine_.EmptiedWorkingSets(small), 1);
}

// A name taken by an object of another kind cannot be made an event: the
// thread goes on with the others.
TEST_F(TrimThread, AnEventThatCannotBeCreatedLeavesTheOthersWorking) {
  auto squatter = platform_.sync.CreateMutex(kTrimNowEvent, false);
  ASSERT_NE(squatter, nullptr);
  const Pid small = Spawn(L"small.exe", 20);
  Start();
  EXPECT_TRUE(test::Traced(machine_, engine_, L"WARNING: Could not create trim event 1"));
  auto forced = platform_.sync.OpenEvent(kTrimForcedEvent, 0x0002);
  ASSERT_NE(forced, nullptr);
  forced->Set();
  machine_.RunFor(1000);
  EXPECT_EQ(machine_.EmptiedWorkingSets(small), 1);
}

TEST_F(TrimThread, AnIntervalOfZeroIsKeptInRange) {
  machine_.SetRegistryDword(RegistryRoot::kLocalMachine, L"", config::kDedodezoKey,
                            kTrimIntervalValue, 0);
  Start();
  EXPECT_EQ(IntervalMinutes(), 5u);
  machine_.RunFor(60'000);
  EXPECT_EQ(log_.TextsOf(log::kEventTrimInterval).size(), 1u);
}

TEST_F(TrimThread, TheStopEventEndsItAtOnce) {
  Start();
  stop_->Set();
  EXPECT_EQ(platform_.sync.Wait(*thread_, 100), platform::kWaitObject0);
  std::uint32_t code = 1;
  EXPECT_TRUE(thread_->ExitCode(&code));
  EXPECT_EQ(code, 0u);
  thread_.reset();
}

// The governor keeps the thread running while amm is on; a change takes
// effect with the reload that brings it.
TEST(TrimInTheCycle, AmmStartsAndStopsTheThreadAtReloads) {
  test::SimEngine on;
  engine::EngineProcess process;
  engine::Governor governor(on.platform, process);
  ASSERT_EQ(governor.Startup(), engine::Governor::kOk);
  ASSERT_TRUE(governor.RunCycle());
  EXPECT_TRUE(governor.trim_thread_running());
  for (const bool amm : {false, true, false}) {
    test::StoreConfigDocument(
        on.machine, std::wstring(L"[rare]\r\namm=") + (amm ? L"True" : L"False") + L"\r\n");
    governor.settings().events().NotifyChanged();
    ASSERT_TRUE(governor.RunCycle());
    ASSERT_EQ(governor.settings().amm, amm) << "the reload did not happen";
    EXPECT_EQ(governor.trim_thread_running(), amm);
  }
  governor.Shutdown();
  EXPECT_FALSE(governor.trim_thread_running());
}

// A trim thread stuck past the engine's grace is left running when the
// governor goes (never ended by force). What it reads afterwards, the list
// of programs left alone among it, is its own share, not freed memory.
TEST(TrimInTheCycle, AThreadLeftBehindReadsWhatItSharesAfterTheGovernorIsGone) {
  sim::SimMachine machine;
  // The first entry the pass judges is a listed program: no idle process,
  // no System, and it was started before the engine.
  machine.Exit(0);
  machine.Exit(4);
  const Pid tracker = machine.Spawn({.image = L"tracker.exe", .path = L"C:\\apps\\tracker.exe"});
  machine.SetMemoryOf(tracker, 300 * kMb, 100 * kMb);
  const Pid self = machine.Spawn(test::SimEngine::EngineSpec());
  platform::Platform& platform = machine.PlatformFor(self);
  machine.SetOwnResource(
      L"GVRMGR3", test::AsciiUtf16(cache::NameDigest(platform.system, L"tracker.exe") + "\r\n"));
  {
    engine::EngineProcess process;
    engine::Governor governor(platform, process);
    ASSERT_EQ(governor.Startup(), engine::Governor::kOk);
    ASSERT_TRUE(governor.RunCycle());
    ASSERT_TRUE(governor.trim_thread_running());
    machine.RunFor(100);  // the thread makes its events
    // Snapshots that keep failing hold the pass in its retries, 100 ms
    // apart, for 30 s: longer than the governor waits.
    machine.FailSnapshots(platform::kStatusUnsuccessful, 300);
    ASSERT_TRUE(machine.SetNamedEvent(kTrimForcedEvent));
    machine.RunFor(1000);
  }
  EXPECT_TRUE(test::Traced(machine, self, L"WARNING: Time out waiting for thread to terminate!"));
  machine.RunFor(60'000);
  EXPECT_EQ(machine.SnapshotQueries() >= 300, true);
  EXPECT_EQ(machine.EmptiedWorkingSets(tracker), 0) << "a listed program was trimmed";
}

}  // namespace
}  // namespace zp::memory
