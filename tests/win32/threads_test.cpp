// Threads of the calling process.
#include <gtest/gtest.h>

#include <atomic>

#include "test_support.h"

namespace {

using namespace zp::platform;
using namespace zp::test;

TEST(Threads, BodyRunsOnAnotherThreadAndItsResultIsTheExitCode) {
  // The body stores the id it sees from inside itself, so comparing it with thread->Id() below
  // proves the body ran on the created thread and not on the caller.
  std::atomic<Tid> body_thread{0};
  auto thread = Machine().threads.Create([&body_thread]() -> std::uint32_t {
    body_thread = Machine().threads.CurrentId();
    return 42;
  });
  ASSERT_NE(thread, nullptr);
  // The thread handle is signalled only once the thread has ended, so the exit code and
  // body_thread are final from here on.
  ASSERT_EQ(Machine().sync.Wait(*thread, 30000), kWaitObject0);
  std::uint32_t code = 0;
  ASSERT_TRUE(thread->ExitCode(&code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(body_thread.load(), thread->Id());
  EXPECT_NE(thread->Id(), Machine().threads.CurrentId());
}

TEST(Threads, ExitCodeIsUnavailableWhileRunningAndTerminateSetsIt) {
  // The event is never set, so the body blocks until it is terminated.
  auto never = Machine().sync.CreateEvent(L"", true, false);
  ASSERT_NE(never, nullptr);
  // The body captures a raw pointer; `never` is declared before `thread`, so it is destroyed after
  // it.
  Event* blocker = never.get();
  auto thread = Machine().threads.Create([blocker]() -> std::uint32_t {
    Machine().sync.Wait(*blocker, kInfinite);
    return 0;
  });
  ASSERT_NE(thread, nullptr);
  std::uint32_t code = 0;
  // While the body is blocked, ExitCode reports failure and a 50 ms wait times out.
  EXPECT_FALSE(thread->ExitCode(&code));
  EXPECT_EQ(Machine().sync.Wait(*thread, 50), kWaitTimeout);

  // The code passed to Terminate becomes the exit code, 7 here.
  ASSERT_TRUE(thread->Terminate(7));
  ASSERT_EQ(Machine().sync.Wait(*thread, 30000), kWaitObject0);
  ASSERT_TRUE(thread->ExitCode(&code));
  EXPECT_EQ(code, 7u);
}

TEST(Threads, ExitCodeOfStillActiveValueIsReportedAsEnded) {
  // A body that returns kStillActive must still read as ended once its handle is signalled, with
  // that value as its code.
  auto thread = Machine().threads.Create([]() -> std::uint32_t { return kStillActive; });
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(Machine().sync.Wait(*thread, 30000), kWaitObject0);
  std::uint32_t code = 0;
  ASSERT_TRUE(thread->ExitCode(&code));
  EXPECT_EQ(code, kStillActive);
}

TEST(Threads, CurrentPriorityRoundTrips) {
  auto thread = Machine().threads.Create([]() -> std::uint32_t {
    // Priority is set and read on the new thread, so the test thread keeps its own; the body
    // returns 1 when setting fails and 2 when the read differs.
    if (!Machine().threads.SetCurrentPriority(kThreadPriorityBelowNormal)) return 1;
    return Machine().threads.CurrentPriority() == kThreadPriorityBelowNormal ? 0 : 2;
  });
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(Machine().sync.Wait(*thread, 30000), kWaitObject0);
  // Starts at 99 so an exit code that is never written fails the check.
  std::uint32_t code = 99;
  ASSERT_TRUE(thread->ExitCode(&code));
  EXPECT_EQ(code, 0u);
}

}  // namespace
