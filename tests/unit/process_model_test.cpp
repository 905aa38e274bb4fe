// The process model on the simulated machine: snapshot walking, records and
// CPU accounting.
#include <gtest/gtest.h>

#include <set>

#include "platform/sim/sim_machine.h"
#include "process/process_enumerator.h"
#include "process/process_record.h"
#include "process/system_cpu_meter.h"

namespace zp::process {
namespace {

using sim::ProcessSpec;
using sim::SimMachine;

class ProcessModel : public testing::Test {
 protected:
  ProcessModel()
      : engine_(machine_.Spawn({.image = L"ZPgovernor.exe", .path = L"C:\\zp\\ZPgovernor.exe"})),
        platform_(machine_.PlatformFor(engine_)) {}

  std::vector<std::unique_ptr<ProcessRecord>> Enumerate(ProcessEnumerator& e) {
    std::vector<std::unique_ptr<ProcessRecord>> out;
    for (auto r = e.First(); r; r = e.Next(nullptr)) out.push_back(std::move(r));
    return out;
  }

  SimMachine machine_;
  platform::Pid engine_;
  platform::Platform& platform_;
  TpaList tpa_;
};

TEST_F(ProcessModel, WalkerHandsOutEveryProcessButTheIdleOne) {
  const auto child = machine_.Spawn({.image = L"Child.exe", .path = L"C:\\a\\Child.exe",
                                     .parent = engine_, .threads = 3});
  ProcessEnumerator enumerator(platform_, tpa_);
  auto records = Enumerate(enumerator);
  std::set<platform::Pid> pids;
  for (auto& r : records) pids.insert(r->pid());
  EXPECT_FALSE(pids.contains(0));
  EXPECT_TRUE(pids.contains(4));
  EXPECT_TRUE(pids.contains(engine_));
  ASSERT_TRUE(pids.contains(child));
  for (auto& r : records) {
    if (r->pid() != child) continue;
    EXPECT_EQ(r->image_name(), L"Child.exe");
    EXPECT_EQ(r->parent_pid(), engine_);
    EXPECT_EQ(r->thread_count(), 3u);
  }
}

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

TEST_F(ProcessModel, SnapshotThatNeverSucceedsGivesNothingAndFreesTheBuffer) {
  ProcessEnumerator enumerator(platform_, tpa_);
  ASSERT_NE(enumerator.First(), nullptr);
  machine_.FailSnapshots(platform::kStatusUnsuccessful, NativeApi::kMaxAttempts);
  const int queries = machine_.SnapshotQueries();
  EXPECT_EQ(enumerator.First(), nullptr);
  EXPECT_EQ(machine_.SnapshotQueries() - queries, NativeApi::kMaxAttempts);
  EXPECT_EQ(enumerator.buffer_size(), 0u);
  // The next cycle allocates afresh and succeeds.
  EXPECT_NE(enumerator.First(), nullptr);
  EXPECT_GE(enumerator.buffer_size(), NativeApi::kInitialSnapshotSize);
}

TEST_F(ProcessModel, SnapshotSizeIsKeptAfterGrowth) {
  for (int i = 0; i < 400; ++i) machine_.Spawn({.image = L"many.exe", .path = L"C:\\m.exe", .threads = 2});
  NativeApi native(platform_);
  SnapshotBuffer first;
  ASSERT_TRUE(native.TakeSnapshot(first));
  EXPECT_GT(native.snapshot_size(), NativeApi::kInitialSnapshotSize);
  const int queries = machine_.SnapshotQueries();
  SnapshotBuffer second;  // a new buffer starts at the grown size: one query
  ASSERT_TRUE(native.TakeSnapshot(second));
  EXPECT_EQ(machine_.SnapshotQueries() - queries, 1);
}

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

TEST_F(ProcessModel, OneBusyProcessorOfFourReads25Percent) {
  const auto busy = machine_.Spawn({.image = L"busy.exe", .path = L"C:\\b.exe"});
  machine_.SetCpuLoad(busy, 1.0);
  ProcessEnumerator enumerator(platform_, tpa_);
  SystemCpuMeter meter(platform_);
  auto record = Find(enumerator, busy);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->CpuSample(), 0u);  // the refresh only set the baseline
  platform_.clock.Sleep(1000);
  EXPECT_EQ(record->CpuSample(), 25u);
  EXPECT_EQ(meter.TotalLoad(), 25u);
  machine_.SetCpuLoad(busy, 0.5);
  platform_.clock.Sleep(2000);
  EXPECT_EQ(record->CpuSample(), 12u);
}

TEST_F(ProcessModel, FirstSampleOfANewRecordReadsZero) {
  const auto busy = machine_.Spawn({.image = L"busy.exe", .path = L"C:\\b.exe"});
  machine_.SetCpuLoad(busy, 2.0);
  platform_.clock.Sleep(5000);
  ProcessEnumerator enumerator(platform_, tpa_);
  auto record = Find(enumerator, busy);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->CpuSample(), 0u);
}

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
  record->RefreshFrom(*fresh);
  EXPECT_EQ(record->pid(), busy);
  platform_.clock.Sleep(1000);
  EXPECT_EQ(record->CpuSample(), 25u);
}

TEST_F(ProcessModel, TotalLoadBeforeAnyTimePassesIsZero) {
  SystemCpuMeter meter(platform_);
  EXPECT_EQ(meter.TotalLoad(), 0u);
}

TEST_F(ProcessModel, ProcessorQueryInAnUnexpectedLayoutEndsTheEngine) {
  SystemCpuMeter meter(platform_);
  machine_.BreakProcessorQuery(/*wrong_length=*/true);
  try {
    meter.TotalLoad();
    FAIL() << "the engine should have ended";
  } catch (const sim::ProcessExited& exited) {
    EXPECT_EQ(exited.code, 1u);
  }
  const auto boxes = machine_.MessageBoxes(engine_);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].starts_with(L"Windows OS compatibility failure. Exiting for safety."));
}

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

TEST_F(ProcessModel, PathLookupGivesUpAfterFifteenFailures) {
  const auto locked = machine_.Spawn({.image = L"locked.exe", .path = L"C:\\l.exe",
                                      .denied_access = platform::kProcessVmRead});
  ProcessEnumerator enumerator(platform_, tpa_);
  auto record = Find(enumerator, locked);
  ASSERT_NE(record, nullptr);
  machine_.ClearOpenCalls();
  for (int i = 0; i < 15; ++i) EXPECT_EQ(record->FullPath(), nullptr);
  EXPECT_EQ(record->last_status(), kStatusPathOpenFailed);
  EXPECT_EQ(machine_.OpenCalls().size(), 15u);
  EXPECT_EQ(record->FullPath(), nullptr);
  EXPECT_EQ(machine_.OpenCalls().size(), 15u);
}

TEST_F(ProcessModel, MissingModulePathReportsItsStatus) {
  const auto no_path = machine_.Spawn({.image = L"ghost.exe", .path = L""});
  ProcessEnumerator enumerator(platform_, tpa_);
  auto record = Find(enumerator, no_path);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->FullPath(), nullptr);
  EXPECT_EQ(record->last_status(), kStatusModuleEnumFailed);
}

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

TEST(ProcessNames, LongImageNamesAreStoredEmpty) {
  SimMachine machine;
  const auto engine = machine.Spawn({.image = L"ZPgovernor.exe", .path = L"C:\\zp\\ZPgovernor.exe"});
  const std::wstring kept = std::wstring(379, L'k') + L".exe";      // 383 characters
  const std::wstring dropped = std::wstring(380, L'd') + L".exe";   // 384 characters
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

TEST(ProcessNames, TpaListHoldsItsNamesCaseInsensitively) {
  TpaList tpa;
  EXPECT_EQ(tpa.size(), 37u);
  EXPECT_TRUE(tpa.Contains(L"AudioDG.exe"));
  EXPECT_TRUE(tpa.Contains(L"msmpeng.exe"));
  EXPECT_FALSE(tpa.Contains(L"notepad.exe"));
}

TEST(Topology, CountsCoresLogicalProcessorsAndCaches) {
  SimMachine machine({.processors = 8});
  const auto engine = machine.Spawn({.image = L"ZPgovernor.exe", .path = L"C:\\zp\\ZPgovernor.exe"});
  ProcessorTopology topology(machine.PlatformFor(engine));
  ASSERT_TRUE(topology.valid());
  EXPECT_EQ(topology.logical_processor_count(), 8u);
  EXPECT_EQ(topology.core_count(), 4u);
  EXPECT_EQ(topology.numa_node_count(), 1u);
  EXPECT_EQ(topology.package_count(), 1u);
  EXPECT_EQ(topology.cache_count(3), 1u);

  SimMachine old({.processors = 2, .logical_processor_information_available = false});
  const auto e2 = old.Spawn({.image = L"ZPgovernor.exe", .path = L"C:\\zp\\ZPgovernor.exe"});
  ProcessorTopology none(old.PlatformFor(e2));
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.logical_processor_count(), 0u);
  EXPECT_EQ(none.core_count(), 2u);
}

}  // namespace
}  // namespace zp::process
