// The process model on the simulated machine: snapshot walking, records and
// CPU accounting.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "platform/nt_layout.h"
#include "platform/sim/sim_machine.h"
#include "process/process_enumerator.h"
#include "process/process_record.h"
#include "process/system_cpu_meter.h"
#include "sim_engine.h"

namespace zp::process {
namespace {

using sim::ProcessSpec;
using sim::SimMachine;

// Fixture for the process-model tests: SimEngineTest supplies the simulated machine_, the engine's
// platform_ and its pid engine_, and tpa_ is the one TpaList handed to every enumerator a test
// builds.
class ProcessModel : public test::SimEngineTest {
 protected:
  // Keeps every record of one walk alive at once, in walk order; the caller owns them all.
  std::vector<std::unique_ptr<ProcessRecord>> Enumerate(ProcessEnumerator& e) {
    std::vector<std::unique_ptr<ProcessRecord>> out;
    // Each record is moved into the vector before Next runs, so Next is passed nullptr to say no
    // record is still held; passing a held record makes it log a warning (see
    // NextWithARecordStillHeldWarnsAndAdvances).
    for (auto r = e.First(); r; r = e.Next(nullptr)) out.push_back(std::move(r));
    return out;
  }

  TpaList tpa_;
};

TEST_F(ProcessModel, WalkerHandsOutEveryProcessButTheIdleOne) {
  const auto child = machine_.Spawn(
      {.image = L"Child.exe", .path = L"C:\\a\\Child.exe", .parent = engine_, .threads = 3});
  ProcessEnumerator enumerator(platform_, tpa_);
  auto records = Enumerate(enumerator);
  std::set<platform::Pid> pids;
  for (auto& r : records) pids.insert(r->pid());
  // Id 0 is the idle entry, which the walker steps over; 4 is the system process, which it keeps.
  EXPECT_FALSE(pids.contains(0));
  EXPECT_TRUE(pids.contains(4));
  EXPECT_TRUE(pids.contains(engine_));
  ASSERT_TRUE(pids.contains(child));
  // The child's fields come from its snapshot entry: the image name, the spawning engine as
  // parent, and the three threads it was given.
  for (auto& r : records) {
    if (r->pid() != child) continue;
    EXPECT_EQ(r->image_name(), L"Child.exe");
    EXPECT_EQ(r->parent_pid(), engine_);
    EXPECT_EQ(r->thread_count(), 3u);
  }
}

// Windows lists the idle process first; Wine lists none, and its first
// entry is a real process. Only an entry with id 0 is stepped over, by the
// walker and by the snapshot walk alike.
TEST_F(ProcessModel, OnlyAFirstEntryWithIdZeroIsSteppedOver) {
  // The same walk runs twice: once with the idle entry first, and once after Exit(0) removes it so
  // that pid 4 comes first; both runs must yield {4, self}.
  for (const bool idle_listed : {true, false}) {
    SCOPED_TRACE(idle_listed ? "idle process listed" : "no idle process (Wine)");
    // A machine of its own rather than the fixture's, so that only the system process and this one
    // process exist and the expected order is exact.
    SimMachine machine;
    if (!idle_listed) machine.Exit(0);
    const auto self = machine.Spawn({.image = L"ZPgovernor.exe", .path = L"C:\\g.exe"});
    platform::Platform& platform = machine.PlatformFor(self);
    ProcessEnumerator enumerator(platform, tpa_);
    std::vector<platform::Pid> walked;
    // Advance takes back ownership of the current record before handing out the next one, unlike
    // Next, which leaves the caller holding it.
    for (auto r = enumerator.First(); r; r = enumerator.Advance(std::move(r))) {
      walked.push_back(r->pid());
    }
    std::vector<platform::Pid> visited;
    // WalkSnapshot hands each raw entry to the callback and reports whether the snapshot was
    // taken; it must skip the same entries as the record walk.
    ASSERT_TRUE(
        enumerator.WalkSnapshot([&](const SnapshotEntry& e) { visited.push_back(e.pid()); }));
    const std::vector<platform::Pid> expected = {4, self};
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(visited, expected);
  }
}

// Three queries see the list grow in the middle of the snapshot, and First retries each at once,
// so the simulated clock does not move; two plain failures each pause 100, so 2 × 100 = 200 passes
// before the third query succeeds.
TEST_F(ProcessModel, GrowingListIsRetriedAtOnceOtherFailuresPause) {
  ProcessEnumerator enumerator(platform_, tpa_);
  machine_.GrowDuringSnapshots(3);
  auto start = machine_.Now();
  EXPECT_NE(enumerator.First(), nullptr);
  EXPECT_EQ(machine_.Now(), start);

  machine_.FailSnapshots(platform::kStatusUnsuccessful, 2);
  start = machine_.Now();
  EXPECT_NE(enumerator.First(), nullptr);
  EXPECT_EQ(machine_.Now() - start, 200u);
}

// After kMaxAttempts failures in a row, First makes exactly kMaxAttempts queries, returns nothing
// and releases the snapshot buffer, so its size reads 0.
TEST_F(ProcessModel, SnapshotThatNeverSucceedsGivesNothingAndFreesTheBuffer) {
  ProcessEnumerator enumerator(platform_, tpa_);
  // A first successful walk makes sure a buffer was allocated, so the 0 read later means it was
  // freed and not merely never allocated.
  ASSERT_NE(enumerator.First(), nullptr);
  machine_.FailSnapshots(platform::kStatusUnsuccessful, NativeApi::kMaxAttempts);
  const int queries = machine_.SnapshotQueries();
  EXPECT_EQ(enumerator.First(), nullptr);
  EXPECT_EQ(machine_.SnapshotQueries() - queries, NativeApi::kMaxAttempts);
  EXPECT_EQ(enumerator.buffer_size(), 0u);
  // The next cycle allocates afresh and succeeds.
  EXPECT_NE(enumerator.First(), nullptr);
  // The call after the release allocates again, at kInitialSnapshotSize or more.
  EXPECT_GE(enumerator.buffer_size(), NativeApi::kInitialSnapshotSize);
}

// 400 extra processes of two threads each make the answer bigger than kInitialSnapshotSize;
// NativeApi keeps the grown size, so a fresh buffer is sized right and needs a single query.
TEST_F(ProcessModel, SnapshotSizeIsKeptAfterGrowth) {
  for (int i = 0; i < 400; ++i)
    machine_.Spawn({.image = L"many.exe", .path = L"C:\\m.exe", .threads = 2});
  NativeApi native(platform_);
  SnapshotBuffer first;
  ASSERT_TRUE(native.TakeSnapshot(first));
  EXPECT_GT(native.snapshot_size(), NativeApi::kInitialSnapshotSize);
  const int queries = machine_.SnapshotQueries();
  SnapshotBuffer second;  // a new buffer starts at the grown size: one query
  ASSERT_TRUE(native.TakeSnapshot(second));
  EXPECT_EQ(machine_.SnapshotQueries() - queries, 1);
}

// Passing a record the caller still holds writes a warning to the engine's debug output, yet Next
// still moves on to a different process.
TEST_F(ProcessModel, NextWithARecordStillHeldWarnsAndAdvances) {
  ProcessEnumerator enumerator(platform_, tpa_);
  auto first = enumerator.First();
  ASSERT_NE(first, nullptr);
  auto second = enumerator.Next(first.get());
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->pid(), first->pid());
  const auto lines = machine_.DebugLines(engine_);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            L"WARNING: Check incoming process object, may not have been deallocated first");
}

// Once the walk has run out, a further Advance with no record still returns nothing instead of
// starting over.
TEST_F(ProcessModel, AdvanceAfterTheLastEntryReturnsNothing) {
  ProcessEnumerator enumerator(platform_, tpa_);
  auto record = enumerator.First();
  while (record) record = enumerator.Advance(std::move(record));
  EXPECT_EQ(enumerator.Advance(nullptr), nullptr);
}

// Finds `pid` in a fresh snapshot.
std::unique_ptr<ProcessRecord> Find(ProcessEnumerator& e, platform::Pid pid) {
  for (auto r = e.First(); r; r = e.Advance(std::move(r))) {
    if (r->pid() == pid) return r;
  }
  return nullptr;
}

// On the default four-processor machine, a process holding one processor fully reads 1000 busy
// over 1000 elapsed × 4 processors = 25 percent.
TEST_F(ProcessModel, OneBusyProcessorOfFourReads25Percent) {
  const auto busy = machine_.Spawn({.image = L"busy.exe", .path = L"C:\\b.exe"});
  machine_.SetCpuLoad(busy, 1.0);
  ProcessEnumerator enumerator(platform_, tpa_);
  SystemCpuMeter meter(platform_);
  auto record = Find(enumerator, busy);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->CpuSample(), 0u);  // the refresh only set the baseline
  platform_.clock.Sleep(1000);
  // Processor times come from the snapshot: a sample sees what the last
  // refresh brought, and nothing before it.
  EXPECT_EQ(record->CpuSample(), 0u);
  // Only a refresh from a new snapshot brings new processor times, so the sample now sees the 1000
  // that passed.
  record->RefreshFrom(*Find(enumerator, busy));
  EXPECT_EQ(record->CpuSample(), 25u);
  // The meter was built before the sleep and the busy process is the only load, so the whole
  // machine also reads 25.
  EXPECT_EQ(meter.TotalLoad(), 25u);
  machine_.SetCpuLoad(busy, 0.5);
  platform_.clock.Sleep(2000);
  record->RefreshFrom(*Find(enumerator, busy));
  // Half a processor over 2000: 1000 busy over 2000 × 4 = 12.5 percent, which reads as 12.
  EXPECT_EQ(record->CpuSample(), 12u);
}

// Two processors' worth of load runs for 5000 before the record exists; the record's first sample
// still reads 0 because it has no earlier reading to measure from.
TEST_F(ProcessModel, FirstSampleOfANewRecordReadsZero) {
  const auto busy = machine_.Spawn({.image = L"busy.exe", .path = L"C:\\b.exe"});
  machine_.SetCpuLoad(busy, 2.0);
  platform_.clock.Sleep(5000);
  ProcessEnumerator enumerator(platform_, tpa_);
  auto record = Find(enumerator, busy);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->CpuSample(), 0u);
}

// A record first taken for an idle process is refreshed from the busy one; the busy process's 2000
// of history before that refresh must not count.
TEST_F(ProcessModel, RecordFollowingAnotherProcessMeasuresFromTheRefresh) {
  const auto idle = machine_.Spawn({.image = L"idle.exe", .path = L"C:\\i.exe"});
  const auto busy = machine_.Spawn({.image = L"busy.exe", .path = L"C:\\b.exe"});
  machine_.SetCpuLoad(busy, 1.0);
  ProcessEnumerator enumerator(platform_, tpa_);
  auto record = Find(enumerator, idle);
  ASSERT_NE(record, nullptr);
  platform_.clock.Sleep(1000);
  record->CpuSample();
  platform_.clock.Sleep(1000);
  // The record now describes the busy process: its history up to here is
  // not charged to it.
  auto fresh = Find(enumerator, busy);
  // RefreshFrom with a different pid makes the record describe the new process and starts its
  // measurement from this snapshot.
  record->RefreshFrom(*fresh);
  EXPECT_EQ(record->pid(), busy);
  platform_.clock.Sleep(1000);
  record->RefreshFrom(*Find(enumerator, busy));
  // Only the last 1000 at full load on one of four processors counts: 25.
  EXPECT_EQ(record->CpuSample(), 25u);
}

// With no time elapsed since the meter was built, TotalLoad reads 0 instead of a value computed
// over zero time.
TEST_F(ProcessModel, TotalLoadBeforeAnyTimePassesIsZero) {
  SystemCpuMeter meter(platform_);
  EXPECT_EQ(meter.TotalLoad(), 0u);
}

// An answer to the processor query whose length does not match the expected layout makes TotalLoad
// return nullopt and sets faulted, which stays set.
TEST_F(ProcessModel, ProcessorQueryInAnUnexpectedLayoutIsAFaultForGood) {
  SystemCpuMeter meter(platform_);
  EXPECT_FALSE(meter.faulted());
  machine_.BreakProcessorQuery(/*wrong_length=*/true);
  platform_.clock.Sleep(1000);
  EXPECT_EQ(meter.TotalLoad(), std::nullopt);
  EXPECT_TRUE(meter.faulted());
  // Measuring is the engine's to end; the meter itself ends nothing.
  EXPECT_TRUE(machine_.IsRunning(engine_));
  EXPECT_TRUE(machine_.MessageBoxes(engine_).empty());
}

// MsMpEng.exe is on the TPA list, so FullPath gives the placeholder "skipped-TPA" without opening
// the process; the open calls are cleared after Find so that only FullPath's would show.
TEST_F(ProcessModel, ProtectedProcessIsNeverOpenedForItsPath) {
  const auto av = machine_.Spawn({.image = L"MsMpEng.exe", .path = L"C:\\d\\MsMpEng.exe"});
  ProcessEnumerator enumerator(platform_, tpa_);
  auto record = Find(enumerator, av);
  ASSERT_NE(record, nullptr);
  machine_.ClearOpenCalls();
  ASSERT_NE(record->FullPath(), nullptr);
  EXPECT_EQ(*record->FullPath(), L"skipped-TPA");
  EXPECT_TRUE(machine_.OpenCalls().empty());
}

// Denying VM read access makes every attempt to open the process for its path fail; each of the
// first 15 FullPath calls costs one open, and after that the record stops trying.
TEST_F(ProcessModel, PathLookupGivesUpAfterFifteenFailures) {
  const auto locked = machine_.Spawn(
      {.image = L"locked.exe", .path = L"C:\\l.exe", .denied_access = platform::kProcessVmRead});
  ProcessEnumerator enumerator(platform_, tpa_);
  auto record = Find(enumerator, locked);
  ASSERT_NE(record, nullptr);
  machine_.ClearOpenCalls();
  for (int i = 0; i < 15; ++i) EXPECT_EQ(record->FullPath(), nullptr);
  EXPECT_EQ(record->last_status(), kStatusPathOpenFailed);
  EXPECT_EQ(machine_.OpenCalls().size(), 15u);
  // The sixteenth call returns nothing at once and adds no open call.
  EXPECT_EQ(record->FullPath(), nullptr);
  EXPECT_EQ(machine_.OpenCalls().size(), 15u);
}

// A process spawned with an empty path fails at the module step instead of the open, and
// last_status says so.
TEST_F(ProcessModel, MissingModulePathReportsItsStatus) {
  const auto no_path = machine_.Spawn({.image = L"ghost.exe", .path = L""});
  ProcessEnumerator enumerator(platform_, tpa_);
  auto record = Find(enumerator, no_path);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->FullPath(), nullptr);
  EXPECT_EQ(record->last_status(), kStatusModuleEnumFailed);
}

// The system process and a live child count as running; a process whose thread count has dropped
// to 0 does not, and neither does a child once it has exited.
TEST_F(ProcessModel, StillRunning) {
  const auto child = machine_.Spawn({.image = L"c.exe", .path = L"C:\\c.exe"});
  const auto dying = machine_.Spawn({.image = L"d.exe", .path = L"C:\\d.exe"});
  ProcessEnumerator enumerator(platform_, tpa_);
  auto system = Find(enumerator, 4);
  auto c = Find(enumerator, child);
  machine_.SetThreadCount(dying, 0);
  auto d = Find(enumerator, dying);
  ASSERT_TRUE(system && c && d);
  EXPECT_TRUE(system->StillRunning());
  EXPECT_TRUE(c->StillRunning());
  EXPECT_FALSE(d->StillRunning());  // STILL_ACTIVE but no threads left
  machine_.Exit(child, 3);
  EXPECT_FALSE(c->StillRunning());
}

// An empty user makes every owner lookup fail; of 20 calls only 14 reach the machine, and each
// returns an empty name. A process owned by bob also reports the simulated domain "DESKTOP".
TEST_F(ProcessModel, OwnerLookupGivesUpAfterFourteenFailures) {
  const auto orphan = machine_.Spawn({.image = L"o.exe", .path = L"C:\\o.exe", .user = L""});
  const auto owned = machine_.Spawn({.image = L"p.exe", .path = L"C:\\p.exe", .user = L"bob"});
  ProcessEnumerator enumerator(platform_, tpa_);
  auto o = Find(enumerator, orphan);
  auto p = Find(enumerator, owned);
  ASSERT_TRUE(o && p);
  EXPECT_EQ(p->OwnerUserName(), L"bob");
  EXPECT_EQ(p->owner_domain(), L"DESKTOP");
  machine_.ClearOpenCalls();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(o->OwnerUserName(), L"");
  EXPECT_EQ(machine_.OwnerLookups(orphan), 14);
}

// An id that comes back with another creation time is another process: the
// record takes its name and forgets what it had learnt about the old one.
TEST_F(ProcessModel, ReusedIdWithANewCreationTimeIsAnotherProcess) {
  // Learning the path first fills known_path, so the test can watch the refresh clear it.
  const auto old_pid = machine_.Spawn({.image = L"old.exe", .path = L"C:\\old.exe"});
  ProcessEnumerator enumerator(platform_, tpa_);
  auto record = Find(enumerator, old_pid);
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->FullPath(), nullptr);
  EXPECT_EQ(record->known_path(), L"C:\\old.exe");
  machine_.Exit(old_pid);
  // The pause gives the new process under the same pid a creation time different from the old
  // one's.
  platform_.clock.Sleep(10);
  machine_.Spawn({.image = L"new.exe", .path = L"C:\\new.exe", .pid = old_pid});
  record->RefreshFrom(*Find(enumerator, old_pid));
  EXPECT_EQ(record->image_name(), L"new.exe");
  // known_path is cleared because the id now names another process, and the next FullPath looks
  // the path up afresh.
  EXPECT_EQ(record->known_path(), L"");
  ASSERT_NE(record->FullPath(), nullptr);
  EXPECT_EQ(*record->FullPath(), L"C:\\new.exe");
}

// Names of up to 383 characters are kept; a 384-character name is stored as an empty string, while
// the process itself is still walked.
TEST(ProcessNames, LongImageNamesAreStoredEmpty) {
  SimMachine machine;
  const auto engine = machine.Spawn(test::SimEngine::EngineSpec());
  const std::wstring kept = std::wstring(379, L'k') + L".exe";     // 383 characters
  const std::wstring dropped = std::wstring(380, L'd') + L".exe";  // 384 characters
  const auto a = machine.Spawn({.image = kept, .path = L"C:\\k.exe"});
  const auto b = machine.Spawn({.image = dropped, .path = L"C:\\d.exe"});
  TpaList tpa;
  ProcessEnumerator enumerator(machine.PlatformFor(engine), tpa);
  auto ra = Find(enumerator, a);
  auto rb = Find(enumerator, b);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->image_name(), kept);
  EXPECT_EQ(rb->image_name(), L"");
}

// The TPA list holds 37 names, matched without regard to case, as the lowercase "msmpeng.exe"
// shows.
TEST(ProcessNames, TpaListHoldsItsNamesCaseInsensitively) {
  TpaList tpa;
  EXPECT_EQ(tpa.size(), 37u);
  EXPECT_TRUE(tpa.Contains(L"AudioDG.exe"));
  EXPECT_TRUE(tpa.Contains(L"msmpeng.exe"));
  EXPECT_FALSE(tpa.Contains(L"notepad.exe"));
}

// Eight logical processors on the simulated machine report as four cores in one NUMA node and one
// package, sharing one level-3 cache.
TEST(Topology, CountsCoresLogicalProcessorsAndCaches) {
  SimMachine machine({.processors = 8});
  const auto engine = machine.Spawn(test::SimEngine::EngineSpec());
  ProcessorTopology topology(machine.PlatformFor(engine));
  ASSERT_TRUE(topology.valid());
  EXPECT_EQ(topology.logical_processor_count(), 8u);
  EXPECT_EQ(topology.core_count(), 4u);
  EXPECT_EQ(topology.numa_node_count(), 1u);
  EXPECT_EQ(topology.package_count(), 1u);
  EXPECT_EQ(topology.cache_count(3), 1u);

  // Without logical processor information the topology is not valid and counts no logical
  // processors, yet core_count still reads 2, the machine's processor count.
  SimMachine old({.processors = 2, .logical_processor_information_available = false});
  const auto e2 = old.Spawn(test::SimEngine::EngineSpec());
  ProcessorTopology none(old.PlatformFor(e2));
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.logical_processor_count(), 0u);
  EXPECT_EQ(none.core_count(), 2u);
}

// The enumerator hands its scratch record on to the next process of the
// walk; what it learnt about one process must never be taken for the next.
TEST_F(ProcessModel, ScratchRecordJudgesEachProcessByItsOwnIdentity) {
  // The owners run bob, alice (the default user), bob, so a record reused along the walk would
  // show a leftover owner or path if it carried any across.
  const auto bob1 = machine_.Spawn({.image = L"b1.exe", .path = L"C:\\b1.exe", .user = L"bob"});
  const auto alice = machine_.Spawn({.image = L"a.exe", .path = L"C:\\a.exe"});
  const auto bob2 = machine_.Spawn({.image = L"b2.exe", .path = L"C:\\b2.exe", .user = L"bob"});
  ProcessEnumerator enumerator(platform_, tpa_);
  std::map<platform::Pid, std::wstring> owners;
  std::map<platform::Pid, std::wstring> paths;
  for (auto r = enumerator.First(); r; r = enumerator.Advance(std::move(r))) {
    owners[r->pid()] = r->OwnerUserName();
    if (const std::wstring* path = r->FullPath()) paths[r->pid()] = *path;
  }
  EXPECT_EQ(owners[bob1], L"bob");
  EXPECT_EQ(owners[alice], L"alice");
  EXPECT_EQ(owners[bob2], L"bob");
  EXPECT_EQ(paths[bob1], L"C:\\b1.exe");
  EXPECT_EQ(paths[alice], L"C:\\a.exe");
  EXPECT_EQ(paths[bob2], L"C:\\b2.exe");
}

// Twenty processes each use up the path and owner attempts (15 and 14); the process walked after
// them must still get its path and its owner and end on kStatusOk.
TEST_F(ProcessModel, FailedLookupsOfOneProcessCostTheNextNothing) {
  std::vector<platform::Pid> locked;
  for (int i = 0; i < 20; ++i) {
    locked.push_back(machine_.Spawn({.image = L"locked.exe",
                                     .path = L"C:\\l.exe",
                                     .user = L"",
                                     .denied_access = platform::kProcessVmRead}));
  }
  const auto last = machine_.Spawn({.image = L"ok.exe", .path = L"C:\\ok.exe"});
  ProcessEnumerator enumerator(platform_, tpa_);
  for (auto r = enumerator.First(); r; r = enumerator.Advance(std::move(r))) {
    const std::wstring* path = r->FullPath();
    const std::wstring owner = r->OwnerUserName();
    if (r->pid() == last) {
      ASSERT_NE(path, nullptr);
      EXPECT_EQ(*path, L"C:\\ok.exe");
      EXPECT_EQ(owner, L"alice");
      EXPECT_EQ(r->last_status(), kStatusOk);
    }
  }
}

// A length-mismatch answer that asks for more than the cap is a failed snapshot: First returns
// nothing and leaves both the buffer size and the remembered snapshot size as they were.
TEST_F(ProcessModel, AnswerLargerThanTheCapIsAFailedSnapshot) {
  ProcessEnumerator enumerator(platform_, tpa_);
  ASSERT_NE(enumerator.First(), nullptr);
  const std::size_t before = enumerator.buffer_size();
  machine_.FailSnapshots(platform::kStatusInfoLengthMismatch, 1, 0xF0000000u);
  EXPECT_EQ(enumerator.First(), nullptr);
  EXPECT_EQ(enumerator.buffer_size(), before);
  EXPECT_EQ(enumerator.native().snapshot_size(), before);
  // The next cycle's snapshot works at the size it had.
  EXPECT_NE(enumerator.First(), nullptr);
}

// A failure that reports a length of 0 costs one more query, one failure plus one success, and
// leaves the snapshot size at kInitialSnapshotSize.
TEST_F(ProcessModel, FailureReportingNoLengthKeepsTheSize) {
  NativeApi native(platform_);
  SnapshotBuffer buffer;
  machine_.FailSnapshots(platform::kStatusUnsuccessful, 1, 0u);
  const int queries = machine_.SnapshotQueries();
  ASSERT_TRUE(native.TakeSnapshot(buffer));
  EXPECT_EQ(machine_.SnapshotQueries() - queries, 2);
  EXPECT_EQ(native.snapshot_size(), NativeApi::kInitialSnapshotSize);
}

// Every query fails, and each failure is followed by a pause of 100; the stop object is signalled
// at 250, inside the third pause, and First returns nothing right then, after 250 and not 300.
TEST_F(ProcessModel, RetriesEndWhenTheStopObjectIsSignalled) {
  auto stop = platform_.sync.CreateEvent(L"Local\\stop-test", true, false);
  ASSERT_NE(stop, nullptr);
  ProcessEnumerator enumerator(platform_, tpa_);
  enumerator.SetStopObject(stop.get());
  machine_.FailSnapshots(platform::kStatusUnsuccessful, NativeApi::kMaxAttempts);
  const auto start = machine_.Now();
  machine_.At(start + 250, [this] { machine_.SetNamedEvent(L"Local\\stop-test"); });
  EXPECT_EQ(enumerator.First(), nullptr);
  EXPECT_EQ(machine_.Now() - start, 250u);
}

// A native layer whose answers end before the last entry's name: what lies
// past the returned length must never be read as a name.
class ShortAnswerNative : public platform::NativeSystem {
 public:
  // Forwards every call to the real native layer; only a successful process-information answer is
  // changed, by shortening its reported length.
  explicit ShortAnswerNative(platform::NativeSystem& real) : real_(real) {}
  bool Available() override { return real_.Available(); }
  platform::NtStatus QuerySystemInformation(std::uint32_t info_class, void* buffer,
                                            std::uint32_t length,
                                            std::uint32_t* returned) override {
    const platform::NtStatus status =
        real_.QuerySystemInformation(info_class, buffer, length, returned);
    if (info_class != platform::kSystemProcessInformation || !platform::NtSuccess(status)) {
      return status;
    }
    namespace pe = platform::nt::process_entry;
    const auto* base = static_cast<const std::byte*>(buffer);
    std::size_t at = 0;
    // Follows the NextEntryOffset chain to the entry whose offset is 0, the last one.
    while (const auto next = platform::nt::Load<std::uint32_t>(base + at, pe::kNextEntryOffset)) {
      at += next;
    }
    const auto name = platform::nt::Load<std::uint64_t>(base + at, pe::kImageNameBuffer);
    *returned = static_cast<std::uint32_t>(name - reinterpret_cast<std::uintptr_t>(base));
    return status;
  }
  platform::NtStatus QueryInformationProcess(platform::ProcessHandle& process,
                                             std::uint32_t info_class, void* buffer,
                                             std::uint32_t length,
                                             std::uint32_t* returned) override {
    return real_.QueryInformationProcess(process, info_class, buffer, length, returned);
  }
  platform::NtStatus SetInformationProcess(platform::ProcessHandle& process,
                                           std::uint32_t info_class, const void* buffer,
                                           std::uint32_t length) override {
    return real_.SetInformationProcess(process, info_class, buffer, length);
  }
  std::unique_ptr<platform::ProcessHandle> OpenProcessByClientId(
      platform::Pid pid, platform::Tid tid, std::uint32_t access,
      platform::NtStatus* status) override {
    return real_.OpenProcessByClientId(pid, tid, access, status);
  }
  platform::NtStatus ReadVirtualMemory(platform::ProcessHandle& process, std::uint64_t address,
                                       void* buffer, std::uint64_t length,
                                       std::uint64_t* read) override {
    return real_.ReadVirtualMemory(process, address, buffer, length, read);
  }

 private:
  platform::NativeSystem& real_;
};

TEST_F(ProcessModel, NameBeyondTheReturnedLengthIsNotRead) {
  const auto first = machine_.Spawn({.image = L"first.exe", .path = L"C:\\f.exe"});
  const auto last = machine_.Spawn({.image = L"last.exe", .path = L"C:\\l.exe"});
  ShortAnswerNative native(platform_.native);
  // A platform that is the fixture's own except for the native layer, which is the shortened one.
  platform::Platform shortened{
      platform_.clock,  platform_.sync,    platform_.threads,  platform_.processes, native,
      platform_.system, platform_.files,   platform_.registry, platform_.desktop,   platform_.debug,
      platform_.power,  platform_.services};
  ProcessEnumerator enumerator(shortened, tpa_);
  std::map<platform::Pid, std::wstring> names;
  for (auto r = enumerator.First(); r; r = enumerator.Advance(std::move(r))) {
    names[r->pid()] = r->image_name();
  }
  EXPECT_EQ(names[first], L"first.exe");
  ASSERT_TRUE(names.contains(last));
  // The last process is still walked, but its name, which lies beyond the reported length, is
  // stored empty.
  EXPECT_EQ(names[last], L"");
}

// The first sample after a change of process measures from the snapshot
// that brought the new process: its times and its moment, however long the
// walk took to reach the record.
TEST(ProcessCpu, FirstSampleAfterAPidChangeMeasuresFromTheSnapshot) {
  {
    SimMachine machine;
    const auto engine = machine.Spawn(test::SimEngine::EngineSpec());
    const auto idle = machine.Spawn({.image = L"idle.exe", .path = L"C:\\i.exe"});
    const auto busy = machine.Spawn({.image = L"busy.exe", .path = L"C:\\b.exe"});
    machine.SetCpuLoad(busy, 1.0);
    platform::Platform& platform = machine.PlatformFor(engine);
    TpaList tpa;
    ProcessEnumerator enumerator(platform, tpa);
    auto record = Find(enumerator, idle);
    ASSERT_NE(record, nullptr);
    // The busy process's snapshot is taken here; the refresh below comes 250 later.
    auto fresh = Find(enumerator, busy);
    platform.clock.Sleep(250);  // the walk takes a while to reach the record
    record->RefreshFrom(*fresh);
    platform.clock.Sleep(750);
    fresh = Find(enumerator, busy);
    // The second snapshot is 1000 after the first; sampling 100 later still uses these two
    // snapshots, so 1000 busy over 1000 × 4 processors reads 25.
    record->RefreshFrom(*fresh);
    platform.clock.Sleep(100);
    EXPECT_EQ(record->CpuSample(), 25u);
  }
}

// Forty processors with ten of them kept busy: 10 / 40 = 25 percent, so every processor has to be
// counted.
TEST(ProcessCpu, TotalLoadCountsEveryActiveProcessor) {
  SimMachine machine({.processors = 40});
  const auto engine = machine.Spawn(test::SimEngine::EngineSpec());
  const auto busy = machine.Spawn({.image = L"busy.exe", .path = L"C:\\b.exe"});
  machine.SetCpuLoad(busy, 10.0);
  platform::Platform& platform = machine.PlatformFor(engine);
  SystemCpuMeter meter(platform);
  platform.clock.Sleep(1000);
  EXPECT_EQ(meter.TotalLoad(), 25u);
}

// Idle counters that run ahead of the clock mean an idle machine.
class IdleAheadNative : public ShortAnswerNative {
 public:
  IdleAheadNative(platform::NativeSystem& real, std::uint32_t processors)
      : ShortAnswerNative(real), real_(real), processors_(processors) {}
  platform::NtStatus QuerySystemInformation(std::uint32_t info_class, void* buffer,
                                            std::uint32_t length,
                                            std::uint32_t* returned) override {
    const platform::NtStatus status =
        real_.QuerySystemInformation(info_class, buffer, length, returned);
    if (info_class == platform::kSystemProcessorPerformanceInformation &&
        platform::NtSuccess(status)) {
      namespace pp = platform::nt::processor_performance;
      // ahead_ grows with each call, so between any two readings each processor's idle time rises
      // 50,000 more than the clock allows.
      ahead_ += 50'000;  // 5 ms more idle than time passed, each call
      // Every processor entry of the answer, at stride kSize, gets the whole running surplus added
      // to its idle time.
      for (std::uint32_t i = 0; i < processors_; ++i) {
        auto* at = static_cast<std::byte*>(buffer) + i * pp::kSize;
        platform::nt::Store<std::uint64_t>(
            at, pp::kIdleTime, platform::nt::Load<std::uint64_t>(at, pp::kIdleTime) + ahead_);
      }
    }
    return status;
  }

 private:
  platform::NativeSystem& real_;
  std::uint32_t processors_;
  std::uint64_t ahead_ = 0;
};

// With idle time running ahead of elapsed time, TotalLoad must read 0 over three rounds; four
// processors matches the default machine.
TEST(ProcessCpu, TotalLoadStaysWithinZeroToHundred) {
  SimMachine machine;
  const auto engine = machine.Spawn(test::SimEngine::EngineSpec());
  platform::Platform& real = machine.PlatformFor(engine);
  IdleAheadNative native(real.native, 4);
  platform::Platform platform{real.clock,   real.sync,   real.threads, real.processes,
                              native,       real.system, real.files,   real.registry,
                              real.desktop, real.debug,  real.power,   real.services};
  SystemCpuMeter meter(platform);
  for (int i = 0; i < 3; ++i) {
    platform.clock.Sleep(1000);
    EXPECT_EQ(meter.TotalLoad(), 0u);
  }
}

// A query that always answers that it needs more room is given up on within 10 rounds; the
// topology is not valid and core_count falls back to the default machine's 4.
TEST(Topology, SystemThatKeepsAskingForMoreIsGivenAFewRounds) {
  SimMachine machine({.logical_processor_information_always_short = true});
  const auto engine = machine.Spawn(test::SimEngine::EngineSpec());
  ProcessorTopology topology(machine.PlatformFor(engine));
  EXPECT_FALSE(topology.valid());
  EXPECT_LE(machine.LogicalProcessorQueries(), 10);
  EXPECT_EQ(topology.core_count(), 4u);
}

}  // namespace
}  // namespace zp::process
