// The clock, and threads of the calling process.
#include <atomic>
#include <limits>

#include "contract.h"

namespace zp::contract {
namespace {

using namespace platform;

using ClockContract = Contract;
using ThreadsContract = Contract;

TEST_F(ClockContract, TickCountNeverGoesBackAndSleepAdvancesIt) {
  std::uint64_t last = self().clock.TickCount();
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t now = self().clock.TickCount();
    EXPECT_GE(now, last);
    last = now;
  }
  const FileTime time_before = self().clock.SystemTimeAsFileTime();
  EXPECT_GT(time_before, 0x01D0000000000000ull);  // after 2014
  const std::uint64_t before = self().clock.TickCount();
  self().clock.Sleep(200);
  const std::uint64_t slept = self().clock.TickCount() - before;
  const TimeTolerance tolerance = backend().Tolerance();
  EXPECT_GE(slept + tolerance.early_ms, 200u);
  if (tolerance.late_ms != std::numeric_limits<std::uint64_t>::max()) {
    EXPECT_LE(slept, 200u + tolerance.late_ms);
  }
  EXPECT_GE(self().clock.SystemTimeAsFileTime(), time_before);
}

// The memory load is a percentage of the machine's physical memory.
TEST_F(ClockContract, MemoryLoadIsAPercentage) {
  const std::optional<std::uint32_t> load = self().system.MemoryLoad();
  ASSERT_TRUE(load.has_value());
  EXPECT_LE(*load, 100u);
}

TEST_F(ClockContract, LocalDayOfMonthIsADay) {
  const std::uint32_t day = self().clock.LocalDayOfMonth();
  EXPECT_GE(day, 1u);
  EXPECT_LE(day, 31u);
}

TEST_F(ThreadsContract, BodyRunsOnAnotherThreadAndItsResultIsTheExitCode) {
  Platform* platform = &self();
  std::atomic<Tid> body_thread{0};
  auto thread = self().threads.Create([platform, &body_thread]() -> std::uint32_t {
    body_thread = platform->threads.CurrentId();
    return 42;
  });
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(self().sync.Wait(*thread, 30000), kWaitObject0);
  std::uint32_t code = 0;
  ASSERT_TRUE(thread->ExitCode(&code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(body_thread.load(), thread->Id());
  EXPECT_NE(thread->Id(), self().threads.CurrentId());
}

TEST_F(ThreadsContract, ExitCodeIsUnavailableWhileRunningAndTerminateSetsIt) {
  auto never = self().sync.CreateEvent(L"", true, false);
  ASSERT_NE(never, nullptr);
  Event* blocker = never.get();
  Platform* platform = &self();
  auto thread = self().threads.Create([platform, blocker]() -> std::uint32_t {
    platform->sync.Wait(*blocker, kInfinite);
    return 0;
  });
  ASSERT_NE(thread, nullptr);
  std::uint32_t code = 0;
  EXPECT_FALSE(thread->ExitCode(&code));
  EXPECT_EQ(self().sync.Wait(*thread, 50), kWaitTimeout);

  ASSERT_TRUE(thread->Terminate(7));
  ASSERT_EQ(self().sync.Wait(*thread, 30000), kWaitObject0);
  ASSERT_TRUE(thread->ExitCode(&code));
  EXPECT_EQ(code, 7u);
}

TEST_F(ThreadsContract, ExitCodeOfTheStillActiveValueIsReportedAsEnded) {
  auto thread = self().threads.Create([]() -> std::uint32_t { return kStillActive; });
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(self().sync.Wait(*thread, 30000), kWaitObject0);
  std::uint32_t code = 0;
  ASSERT_TRUE(thread->ExitCode(&code));
  EXPECT_EQ(code, kStillActive);
}

TEST_F(ThreadsContract, CurrentPriorityRoundTrips) {
  Platform* platform = &self();
  auto thread = self().threads.Create([platform]() -> std::uint32_t {
    if (!platform->threads.SetCurrentPriority(kThreadPriorityBelowNormal)) return 1;
    return platform->threads.CurrentPriority() == kThreadPriorityBelowNormal ? 0 : 2;
  });
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(self().sync.Wait(*thread, 30000), kWaitObject0);
  std::uint32_t code = 99;
  ASSERT_TRUE(thread->ExitCode(&code));
  EXPECT_EQ(code, 0u);
}

}  // namespace
}  // namespace zp::contract
