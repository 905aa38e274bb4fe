// The simulated machine's scheduler, clock and synchronisation objects.
#include "platform/sim/sim_machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zp::sim {
namespace {

using namespace platform;

// One spawned process on a fresh machine; the test body calls pf_ as that process's driver thread,
// so its waits and sleeps move the machine's clock.
class SimScheduler : public testing::Test {
 protected:
  SimScheduler() : app_(machine_.Spawn({})), pf_(machine_.PlatformFor(app_)) {}

  SimMachine machine_;
  Pid app_;
  Platform& pf_;
};

TEST_F(SimScheduler, DriverSleepAdvancesOnlyTheVirtualClock) {
  const std::uint64_t start = pf_.clock.TickCount();
  const FileTime start_time = pf_.clock.SystemTimeAsFileTime();
  EXPECT_GT(start, 0u);
  // A sleep on the driver moves the virtual clock by exactly its length and system time by 10,000
  // units per ms; Sleep(0) moves neither.
  pf_.clock.Sleep(1000);
  EXPECT_EQ(pf_.clock.TickCount(), start + 1000);
  EXPECT_EQ(machine_.Now(), start + 1000);
  EXPECT_EQ(pf_.clock.SystemTimeAsFileTime(), start_time + 1000 * 10'000);
  pf_.clock.Sleep(0);
  EXPECT_EQ(pf_.clock.TickCount(), start + 1000);
}

TEST_F(SimScheduler, SleepersWakeInDeadlineOrderAtTheirTicks) {
  const std::uint64_t start = machine_.Now();
  std::vector<std::pair<int, std::uint64_t>> woke;
  std::vector<std::unique_ptr<Thread>> threads;
  // Two sleepers share 100 ms; they wake at the same tick in the order they were created.
  for (int ms : {300, 100, 200, 100}) {
    threads.push_back(pf_.threads.Create([&, ms] {
      pf_.clock.Sleep(static_cast<std::uint32_t>(ms));
      woke.emplace_back(ms, pf_.clock.TickCount());
      return 0u;
    }));
  }
  // By tick 250 the 100, 100 and 200 sleepers have woken; the 300 one has not.
  machine_.RunFor(250);
  ASSERT_EQ(woke.size(), 3u);
  machine_.RunFor(1000);
  const std::vector<std::pair<int, std::uint64_t>> expected = {
      {100, start + 100}, {100, start + 100}, {200, start + 200}, {300, start + 300}};
  EXPECT_EQ(woke, expected);
  // RunFor runs its whole span even after every thread has ended: 250 + 1000 = 1250.
  EXPECT_EQ(machine_.Now(), start + 1250);
}

TEST_F(SimScheduler, ZeroTimeOutNeverYieldsButSleepZeroDoes) {
  bool ran = false;
  auto event = pf_.sync.CreateEvent(L"", true, false);
  auto thread = pf_.threads.Create([&] {
    ran = true;
    return 0u;
  });
  // A zero time-out only polls, so the new thread gets no turn; Sleep(0) yields to it while the
  // clock stays put.
  EXPECT_EQ(pf_.sync.Wait(*event, 0), kWaitTimeout);
  EXPECT_FALSE(ran);
  const std::uint64_t start = machine_.Now();
  pf_.clock.Sleep(0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(machine_.Now(), start);
}

TEST_F(SimScheduler, EventSetByAnotherThreadWakesTheWaiterAtThatTick) {
  // With 0 the setter runs during the driver's wait at the same tick; with 40 the wait returns 40
  // ticks later.
  for (std::uint32_t delay : {0u, 40u}) {
    auto event = pf_.sync.CreateEvent(L"", false, false);
    const std::uint64_t start = machine_.Now();
    auto setter = pf_.threads.Create([&, delay] {
      if (delay) pf_.clock.Sleep(delay);
      event->Set();
      return 0u;
    });
    EXPECT_EQ(pf_.sync.Wait(*event, kInfinite), kWaitObject0) << delay;
    EXPECT_EQ(machine_.Now(), start + delay);
    // The setter captures event by reference, so it must end before the next iteration makes a new
    // event.
    EXPECT_EQ(pf_.sync.Wait(*setter, kInfinite), kWaitObject0);
  }
}

TEST_F(SimScheduler, AutoResetReleasesOneWaiterManualResetAll) {
  struct Case {
    bool manual;
    int woken;
    bool still_set;
  };
  // Auto-reset wakes one waiter and clears itself; manual-reset wakes both and stays set.
  for (const Case c : {Case{false, 1, false}, Case{true, 2, true}}) {
    auto event = pf_.sync.CreateEvent(L"", c.manual, false);
    int woken = 0;
    std::vector<std::unique_ptr<Thread>> waiters;
    for (int i = 0; i < 2; ++i) {
      waiters.push_back(pf_.threads.Create([&] {
        if (pf_.sync.Wait(*event, 1000) == kWaitObject0) ++woken;
        return 0u;
      }));
    }
    machine_.RunFor(10);  // both are waiting now
    event->Set();
    machine_.RunFor(10);
    EXPECT_EQ(woken, c.woken) << "manual " << c.manual;
    EXPECT_EQ(pf_.sync.Wait(*event, 0) == kWaitObject0, c.still_set) << "manual " << c.manual;
    // Lets the unreleased auto-reset waiter time out at 1000 ms before the waiters and the event
    // go out of scope.
    machine_.RunFor(2000);
  }
}

TEST_F(SimScheduler, MutexIsRecursiveOwnedAndAbandonedWhenItsOwnerEnds) {
  auto mutex = pf_.sync.CreateMutex(L"", false);
  bool released_by_other = true;
  // The owner takes the mutex twice and releases once, so it ends still holding one count.
  auto owner = pf_.threads.Create([&] {
    EXPECT_EQ(pf_.sync.Wait(*mutex, 0), kWaitObject0);
    EXPECT_EQ(pf_.sync.Wait(*mutex, 0), kWaitObject0);
    EXPECT_TRUE(mutex->Release());
    pf_.clock.Sleep(100);
    return 0u;  // ends still owning it once
  });
  machine_.RunFor(10);
  EXPECT_EQ(pf_.sync.Wait(*mutex, 0), kWaitTimeout);
  // Releasing a mutex the driver does not own fails.
  released_by_other = mutex->Release();
  EXPECT_FALSE(released_by_other);
  const std::uint64_t start = machine_.Now();
  EXPECT_EQ(pf_.sync.Wait(*mutex, kInfinite), kWaitAbandoned0);
  // The owner started with the 10 ms run and sleeps 100 ms, so 90 ms remain until it ends and the
  // mutex is abandoned to the driver.
  EXPECT_EQ(machine_.Now(), start + 90);
  // Now the driver owns it, normally.
  EXPECT_EQ(pf_.sync.Wait(*mutex, 0), kWaitObject0);
  EXPECT_TRUE(mutex->Release());
  EXPECT_TRUE(mutex->Release());
  EXPECT_FALSE(mutex->Release());
}

// Sets a flag when destroyed, to show a thread's stack was unwound.
struct Guard {
  explicit Guard(bool* flag) : destroyed(flag) {}
  ~Guard() { *destroyed = true; }
  bool* destroyed;
};

TEST_F(SimScheduler, TerminateUnwindsTheTargetThread) {
  bool destroyed = false;
  bool after_wait = false;
  auto event = pf_.sync.CreateEvent(L"", true, false);
  auto thread = pf_.threads.Create([&] {
    Guard guard(&destroyed);
    pf_.sync.Wait(*event, kInfinite);
    after_wait = true;
    return 0u;
  });
  machine_.RunFor(10);
  // Terminate ends the thread blocked in its wait: its stack unwinds so the guard runs, code after
  // the wait never runs, and its exit code is 5.
  EXPECT_TRUE(thread->Terminate(5));
  EXPECT_EQ(pf_.sync.Wait(*thread, kInfinite), kWaitObject0);
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(after_wait);
  std::uint32_t code = 0;
  ASSERT_TRUE(thread->ExitCode(&code));
  EXPECT_EQ(code, 5u);
}

// The helper waits on an event nobody sets and the driver waits on the helper, so no thread can
// run; the machine throws Deadlock naming the event and the driver.
TEST_F(SimScheduler, DeadlockIsReportedToTheDriver) {
  auto never = pf_.sync.CreateEvent(L"Local\\never", true, false);
  auto helper = pf_.threads.Create([&] {
    pf_.sync.Wait(*never, kInfinite);
    return 0u;
  });
  try {
    pf_.sync.Wait(*helper, kInfinite);
    FAIL() << "no deadlock reported";
  } catch (const Deadlock& d) {
    const std::string what = d.what();
    EXPECT_NE(what.find("never"), std::string::npos) << what;
    EXPECT_NE(what.find("the driver"), std::string::npos) << what;
  }
  // Time still works afterwards, and the machine tears down the stuck thread.
  machine_.RunFor(5);
}

TEST_F(SimScheduler, ActionsRunAtTheirTickAndWakeWaiters) {
  auto event = pf_.sync.CreateEvent(L"wake", false, false);
  std::uint64_t woke_at = 0;
  auto thread = pf_.threads.Create([&] {
    pf_.sync.Wait(*event, kInfinite);
    woke_at = pf_.clock.TickCount();
    return 0u;
  });
  const std::uint64_t start = machine_.Now();
  // At runs a callback at an absolute tick; setting the named event there wakes the thread at
  // exactly start + 123.
  machine_.At(start + 123, [&] { EXPECT_TRUE(machine_.SetNamedEvent(L"wake")); });
  machine_.RunFor(1000);
  EXPECT_EQ(woke_at, start + 123);
}

TEST_F(SimScheduler, RunUntilStopsAsSoonAsTheConditionHolds) {
  bool flag = false;
  auto thread = pf_.threads.Create([&] {
    pf_.clock.Sleep(300);
    flag = true;
    pf_.clock.Sleep(100000);
    return 0u;
  });
  const std::uint64_t start = machine_.Now();
  // RunUntil stops at tick 300, as soon as the flag is true, and returns true; a condition that
  // never holds runs the full 500 and returns false: 300 + 500 = 800.
  EXPECT_TRUE(machine_.RunUntil([&] { return flag; }, 10000));
  EXPECT_EQ(machine_.Now(), start + 300);
  EXPECT_FALSE(machine_.RunUntil([] { return false; }, 500));
  EXPECT_EQ(machine_.Now(), start + 800);
}

// The same program gives the same interleaving, run after run: readiness
// order decides, never the host's thread scheduling.
std::vector<std::string> Interleaving() {
  SimMachine machine;
  auto& pf = machine.PlatformFor(machine.Spawn({}));
  std::vector<std::string> trace;
  auto ping = pf.sync.CreateEvent(L"", false, false);
  auto mutex = pf.sync.CreateMutex(L"", false);
  std::vector<std::unique_ptr<Thread>> threads;
  for (std::uint32_t i = 0; i < 6; ++i) {
    threads.push_back(pf.threads.Create([&, i] {
      for (std::uint32_t round = 0; round < 20; ++round) {
        // (i + round) % 4 rotates each thread through the four kinds, each thread starting at a
        // different one.
        switch ((i + round) % 4) {
          case 0:
            pf.clock.Sleep(i * 3 + 1);
            break;
          case 1:
            pf.sync.Wait(*ping, i * 7 + 2);
            break;
          case 2:
            ping->Set();
            pf.clock.Sleep(0);
            break;
          default:
            pf.sync.Wait(*mutex, kInfinite);
            pf.clock.Sleep(2);
            mutex->Release();
        }
        trace.push_back(std::to_string(i) + "@" + std::to_string(pf.clock.TickCount()));
      }
      return 0u;
    }));
  }
  for (auto& t : threads) pf.sync.Wait(*t, kInfinite);
  return trace;
}

TEST(SimDeterminism, SameProgramSameInterleaving) {
  const auto first = Interleaving();
  ASSERT_EQ(first.size(), 120u);
  // Five more runs on fresh machines must give the same trace entry for entry.
  for (int run = 0; run < 5; ++run) EXPECT_EQ(Interleaving(), first);
}

// --- processes and their threads ----------------------------------------------

TEST(SimProcessLife, LaunchedProgramSleepsAndReturnsItsExitCode) {
  SimMachine machine;
  const std::uint64_t start = machine.Now();
  std::uint64_t woke = 0;
  // Launch runs the lambda as the process's main; its return value becomes the exit code.
  const Pid pid = machine.Launch({}, [&](Platform& p) {
    p.clock.Sleep(500);
    woke = p.clock.TickCount();
    return 3u;
  });
  // A second process opens a handle to the first; the handle is signalled and gives the exit code
  // once that process has ended.
  auto& observer = machine.PlatformFor(machine.Spawn({}));
  auto handle = observer.processes.Open(pid, kSynchronize | kProcessQueryLimitedInformation);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(machine.RunUntil([&] { return !machine.IsRunning(pid); }, 10000));
  EXPECT_EQ(woke, start + 500);
  EXPECT_EQ(machine.Now(), start + 500);
  EXPECT_EQ(machine.ExitCodeOf(pid), 3u);
  EXPECT_EQ(observer.sync.Wait(*handle, 0), kWaitObject0);
  std::uint32_t code = 0;
  ASSERT_TRUE(observer.processes.ExitCode(*handle, &code));
  EXPECT_EQ(code, 3u);
}

TEST(SimProcessLife, ExitProcessUnwindsTheOtherThreads) {
  SimMachine machine;
  bool helper_unwound = false;
  bool main_unwound = false;
  bool helper_went_on = false;
  const Pid pid = machine.Launch({}, [&](Platform& p) -> std::uint32_t {
    Guard guard(&main_unwound);
    auto never = p.sync.CreateEvent(L"", true, false);
    auto helper = p.threads.Create([&] {
      Guard inner(&helper_unwound);
      p.sync.Wait(*never, kInfinite);
      helper_went_on = true;
      return 0u;
    });
    p.clock.Sleep(10);
    // ExitProcess does not return: it unwinds main, so its guard runs, and the helper blocked in
    // its wait, which never goes on.
    p.system.ExitProcess(7);
    return 0u;  // not reached
  });
  EXPECT_TRUE(machine.RunUntil([&] { return !machine.IsRunning(pid); }, 1000));
  machine.RunFor(0);
  EXPECT_EQ(machine.ExitCodeOf(pid), 7u);
  EXPECT_TRUE(main_unwound);
  EXPECT_TRUE(helper_unwound);
  EXPECT_FALSE(helper_went_on);
}

// Records what blocking calls give while the thread unwinds.
struct BlockingInDestructor {
  Platform* p;
  Event* never;
  std::uint32_t* wait_result;
  std::uint64_t* ticks_passed;
  // Runs while the worker unwinds at process end: Sleep and Wait return at once, so ticks_passed
  // is 0 and the wait gives kWaitFailed.
  ~BlockingInDestructor() {
    const std::uint64_t start = p->clock.TickCount();
    p->clock.Sleep(1000);
    *wait_result = p->sync.Wait(*never, kInfinite);
    *ticks_passed = p->clock.TickCount() - start;
  }
};

TEST(SimProcessLife, BlockingCallsDuringTheUnwindingReturnAtOnce) {
  SimMachine machine;
  std::uint32_t wait_result = 0;
  std::uint64_t ticks_passed = 99;
  const Pid pid = machine.Launch({}, [&](Platform& p) {
    // Shared with the worker, which still uses it after main has returned.
    std::shared_ptr<Event> never = p.sync.CreateEvent(L"", true, false);
    // never is captured by value so the event outlives main's locals while the worker unwinds.
    auto worker = p.threads.Create([&p, never, &wait_result, &ticks_passed] {
      BlockingInDestructor b{&p, never.get(), &wait_result, &ticks_passed};
      p.sync.Wait(*never, kInfinite);
      return 0u;
    });
    p.clock.Sleep(10);
    return 5u;  // returning from main ends the process and its other threads
  });
  machine.RunFor(100);
  EXPECT_FALSE(machine.IsRunning(pid));
  EXPECT_EQ(machine.ExitCodeOf(pid), 5u);
  EXPECT_EQ(wait_result, kWaitFailed);
  EXPECT_EQ(ticks_passed, 0u);
}

TEST(SimProcessLife, ExitFromTheTestUnwindsAndFreesNames) {
  SimMachine machine;
  bool unwound = false;
  const Pid first = machine.Launch({}, [&](Platform& p) {
    Guard guard(&unwound);
    auto mutex = p.sync.CreateMutex(L"Local\\ZP.single", true);
    p.clock.Sleep(kInfinite - 1);
    return 0u;
  });
  machine.RunFor(1);
  auto& second = machine.PlatformFor(machine.Spawn({}));
  bool existed = false;
  auto mine = second.sync.CreateMutex(L"ZP.single", false, &existed);
  EXPECT_TRUE(existed);
  mine.reset();
  // The first process still holds its handle, so the name stays taken.
  EXPECT_TRUE(machine.NamedObjectExists(L"Local\\ZP.single"));
  // Exit from the test ends the process at once: its stack unwinds, its handles close and the name
  // is freed.
  machine.Exit(first, 1);
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(machine.NamedObjectExists(L"Local\\ZP.single"));
  EXPECT_EQ(machine.ExitCodeOf(first), 1u);
}

TEST(SimProcessLife, ExitProcessOnTheDriverThrowsProcessExited) {
  SimMachine machine;
  const Pid pid = machine.Spawn({});
  std::optional<std::uint32_t> thrown;
  try {
    // On the driver thread ExitProcess throws ProcessExited with the code and marks the process
    // ended.
    machine.PlatformFor(pid).system.ExitProcess(12);
  } catch (const ProcessExited& e) {
    thrown = e.code;
  }
  EXPECT_EQ(thrown, 12u);
  EXPECT_FALSE(machine.IsRunning(pid));
  EXPECT_EQ(machine.ExitCodeOf(pid), 12u);
}

TEST(SimProcessLife, ExceptionEscapingAProgramFailsTheDriver) {
  SimMachine machine;
  const Pid pid = machine.Launch({}, [](Platform& p) -> std::uint32_t {
    p.clock.Sleep(5);
    throw std::runtime_error("engine fault");
  });
  // The exception escapes the program's main and comes out of RunFor on the driver.
  EXPECT_THROW(machine.RunFor(100), std::runtime_error);
  EXPECT_FALSE(machine.IsRunning(pid));
}

TEST(SimProcessLife, CrashRunsTheHandlerOnAThreadOfTheProcess) {
  SimMachine machine;
  const Pid pid = machine.Spawn({});
  auto& p = machine.PlatformFor(pid);
  // Crash returns false while no handler is set.
  EXPECT_FALSE(machine.Crash(pid));
  Tid handler_thread = 0;
  // The handler runs on a new thread of the process, not the driver, and ends the process with 99.
  p.system.SetCrashHandler([&]() -> bool {
    handler_thread = p.threads.CurrentId();
    p.system.ExitProcess(99);
    return true;  // not reached
  });
  ASSERT_TRUE(machine.Crash(pid));
  machine.RunFor(1);
  EXPECT_NE(handler_thread, 0u);
  EXPECT_NE(handler_thread, p.threads.CurrentId());
  EXPECT_EQ(machine.ExitCodeOf(pid), 99u);
}

}  // namespace
}  // namespace zp::sim
