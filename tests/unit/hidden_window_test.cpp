// The hidden window on a simulated desktop: its class and thread, the
// responsiveness its timer measures on an idle and a busy machine, the
// companions' queries, rebuilds, the end of the session and the stop.
#include "engine/hidden_window.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/entry.h"
#include "engine/governor.h"
#include "sim_engine.h"

namespace zp::engine {
namespace {

using platform::kThreadPriorityIdle;

constexpr std::uint64_t kSecond = 10'000'000;  // FILETIME units

sim::MachineOptions Desktop() {
  return {.processors = 2, .window_station = true};
}

class HiddenWindowTest : public test::SimEngineTest {
 protected:
  HiddenWindowTest() : SimEngineTest(Desktop()) {}

  void StartWindow() {
    ASSERT_TRUE(supervisor_.Start());
    ASSERT_TRUE(machine_.RunUntil([&] { return supervisor_.window() != 0; }, 1000));
  }

  std::optional<std::int64_t> Send(std::uint32_t message, std::uint64_t wparam = 0,
                                   std::int64_t lparam = 0) {
    return platform_.desktop.SendWithTimeout(supervisor_.window(), message, wparam, lparam, 1000);
  }

  std::optional<std::int64_t> QueryAt(std::uint64_t time) {
    return Send(kQueryHistory, time >> 32,
                static_cast<std::int64_t>(static_cast<std::int32_t>(time & 0xFFFFFFFFu)));
  }

  WindowSupervisor supervisor_{platform_};
};

TEST_F(HiddenWindowTest, IsFoundByItsClassAndRunsOnAnIdleThread) {
  StartWindow();
  const std::uint64_t window = supervisor_.window();
  EXPECT_EQ(platform_.desktop.FindTopWindow(kWindowClassName, kWindowName), window);
  EXPECT_EQ(machine_.WindowsOfClass(kWindowClassName), std::vector<std::uint64_t>{window});
  platform::Pid owner = 0;
  const platform::Tid thread = platform_.desktop.WindowThreadProcessId(window, &owner);
  EXPECT_EQ(owner, engine_);
  EXPECT_EQ(machine_.ThreadPriorityOf(thread), kThreadPriorityIdle);
  EXPECT_TRUE(machine_.NamedObjectExists(kWindowPresentEvent));
  EXPECT_TRUE(machine_.NamedObjectExists(kWindowRebuildEvent));
}

TEST_F(HiddenWindowTest, AnswersTheCompanionsQueries) {
  StartWindow();
  EXPECT_EQ(Send(kQueryNewest), 0) << "no sample yet";
  EXPECT_EQ(QueryAt(platform_.clock.SystemTimeAsFileTime()), ResponsivenessHistory::kTooFewSamples);
  machine_.RunFor(3500);
  ASSERT_GE(supervisor_.history().size(), 3u);

  // An idle machine answers 100, with the memory load the machine reports.
  EXPECT_EQ(Send(kQueryHistory, 0, 0), 100);
  EXPECT_EQ(QueryEngineResponsiveness(platform_, 1000), 100u) << "as a companion asks";
  const std::optional<ResponsivenessSample> newest = supervisor_.history().Newest();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->responsiveness, 100);
  EXPECT_EQ(newest->memory_load, 40);
  EXPECT_EQ(Send(kQueryNewest), static_cast<std::int64_t>(PackSample(*newest)));

  // A time a second back is covered by a sample; one in the future is not.
  const std::uint64_t now = platform_.clock.SystemTimeAsFileTime();
  const std::optional<std::int64_t> past = QueryAt(now - kSecond);
  ASSERT_TRUE(past);
  EXPECT_GT(*past, 0);
  EXPECT_EQ(*past & 0xFF, 100);
  EXPECT_EQ(QueryAt(now + 5 * kSecond), ResponsivenessHistory::kNotYet);
  EXPECT_TRUE(test::Traced(machine_, engine_, L"Resp: No data available yet"));
  EXPECT_EQ(QueryAt(newest->time - 60 * kSecond), ResponsivenessHistory::kTooOld);

  // Until the hour is full the last place holds nothing.
  EXPECT_EQ(Send(kQueryLastSlotHigh), 0);
  EXPECT_EQ(Send(kQueryLastSlotLow), 0);
}

// The second between samples is measured on the tick count: a wall clock
// set back an hour does not stop the sampling, and each sample is stamped
// with the wall clock as it is then.
TEST_F(HiddenWindowTest, AClockSetBackDoesNotStopTheSampling) {
  StartWindow();
  machine_.RunFor(3500);
  const std::size_t before = supervisor_.history().size();
  ASSERT_GE(before, 3u);
  machine_.ShiftWallClock(-3'600'000);
  machine_.RunFor(3500);
  EXPECT_GE(supervisor_.history().size(), before + 3);
  const std::optional<ResponsivenessSample> newest = supervisor_.history().Newest();
  ASSERT_TRUE(newest);
  EXPECT_LE(newest->time, platform_.clock.SystemTimeAsFileTime());
  EXPECT_GT(newest->time, platform_.clock.SystemTimeAsFileTime() - 2 * kSecond);
}

// A sender that sign-extends lParam must not move the time it names.
TEST(HiddenWindowQueryTime, EachParameterCarriesThirtyTwoBits) {
  struct Case {
    std::uint64_t wparam;
    std::int64_t lparam;
    std::uint64_t time;
  } cases[] = {
      {0, 0, 0},
      {0x01D9'0000, 0x1234'5678, 0x01D9'0000'1234'5678ull},
      {0x01D9'0000, static_cast<std::int32_t>(0x9234'5678u), 0x01D9'0000'9234'5678ull},
      {0xFFFF'FFFF'01D9'0000ull, -1, 0x01D9'0000'FFFF'FFFFull},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryTime(c.wparam, c.lparam), c.time) << c.lparam;
}

// The timer reaches an idle-priority thread late, or not at all, while the
// processors are busy.
TEST(HiddenWindowLoad, ResponsivenessFallsWithTheMachinesLoad) {
  struct Case {
    double load;  // processors of the two kept busy
    std::uint32_t lowest, highest;
  } cases[] = {{0.0, 100, 100}, {1.0, 38, 62}, {2.0, 0, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.load);
    test::SimEngine on(Desktop());
    const platform::Pid hog = on.machine.Spawn({.image = L"hog.exe"});
    on.machine.SetCpuLoad(hog, c.load);
    WindowSupervisor supervisor(on.platform);
    ASSERT_TRUE(supervisor.Start());
    on.machine.RunFor(20'000);
    ASSERT_GE(supervisor.history().size(), 1u);
    EXPECT_GE(supervisor.responsiveness(), c.lowest);
    EXPECT_LE(supervisor.responsiveness(), c.highest);
    supervisor.Stop();
  }
}

TEST_F(HiddenWindowTest, ARebuildMakesANewWindowAndKeepsTheHistory) {
  StartWindow();
  machine_.RunFor(3500);
  const std::size_t samples = supervisor_.history().size();
  ASSERT_GE(samples, 3u);

  // However fast the requests come, there is never more than one window.
  std::size_t most_windows = 0;
  std::uint64_t window = supervisor_.window();
  for (int rebuild = 0; rebuild < 3; ++rebuild) {
    ASSERT_TRUE(machine_.SetNamedEvent(kWindowRebuildEvent));
    ASSERT_TRUE(machine_.RunUntil(
        [&] {
          most_windows = std::max(most_windows, machine_.WindowsOfClass(kWindowClassName).size());
          return supervisor_.window() != 0 && supervisor_.window() != window;
        },
        5000));
    window = supervisor_.window();
  }
  EXPECT_EQ(most_windows, 1u);
  EXPECT_EQ(platform_.desktop.FindTopWindow(kWindowClassName, L""), window);
  EXPECT_GE(supervisor_.history().size(), samples);
  machine_.RunFor(2500);
  EXPECT_GT(supervisor_.history().size(), samples);
  EXPECT_TRUE(machine_.NamedObjectExists(kWindowPresentEvent));
}

TEST_F(HiddenWindowTest, AgreesToEndTheSessionAndThenGoes) {
  StartWindow();
  const std::size_t threads = machine_.LiveThreadsOf(engine_);  // supervisor, window, sampler
  EXPECT_EQ(threads, 3u);
  EXPECT_EQ(Send(platform::kWmQueryEndSession), 1);
  EXPECT_EQ(Send(platform::kWmEndSession, 1, 0), 0);
  ASSERT_TRUE(machine_.RunUntil([&] { return supervisor_.window() == 0; }, 1000));
  machine_.RunFor(100);
  EXPECT_TRUE(machine_.WindowsOfClass(kWindowClassName).empty());
  EXPECT_FALSE(machine_.NamedObjectExists(kWindowPresentEvent));
  // The window's thread and its sampler have ended; the supervisor waits.
  EXPECT_EQ(machine_.LiveThreadsOf(engine_), 1u);
  const auto lines = machine_.DebugLines(engine_);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::wstring& line) { return line.starts_with(L"WARNING"); }),
            0);
}

// An end of session that another program called off (wParam FALSE) keeps
// the window, its sampling and its answers.
TEST_F(HiddenWindowTest, AnEndOfSessionCalledOffKeepsTheWindow) {
  StartWindow();
  const std::uint64_t window = supervisor_.window();
  EXPECT_EQ(Send(platform::kWmQueryEndSession), 1);
  EXPECT_EQ(Send(platform::kWmEndSession, 0, 0), 0);
  machine_.RunFor(2500);
  EXPECT_EQ(supervisor_.window(), window);
  EXPECT_EQ(machine_.WindowsOfClass(kWindowClassName), std::vector<std::uint64_t>{window});
  EXPECT_TRUE(machine_.NamedObjectExists(kWindowPresentEvent));
  EXPECT_EQ(machine_.LiveThreadsOf(engine_), 3u);
  EXPECT_EQ(Send(kQueryHistory, 0, 0), 100);
}

TEST_F(HiddenWindowTest, StopEndsEveryThreadAndTheWindow) {
  StartWindow();
  machine_.RunFor(1500);
  supervisor_.Stop();
  EXPECT_EQ(supervisor_.window(), 0u);
  EXPECT_TRUE(machine_.WindowsOfClass(kWindowClassName).empty());
  EXPECT_FALSE(machine_.NamedObjectExists(kWindowPresentEvent));
  EXPECT_EQ(machine_.LiveThreadsOf(engine_), 0u);
}

// Stopped before the supervisor has even run: nothing is left behind.
TEST_F(HiddenWindowTest, StopRightAfterStart) {
  ASSERT_TRUE(supervisor_.Start());
  supervisor_.Stop();
  machine_.RunFor(2000);
  EXPECT_TRUE(machine_.WindowsOfClass(kWindowClassName).empty());
  EXPECT_EQ(machine_.LiveThreadsOf(engine_), 0u);
}

// Stopped while the window thread is still making its window: the window
// it then makes goes at once, with its sampler, and no thread is left
// behind to outlive the engine.
TEST(HiddenWindowSlowDesktop, StopWhileTheWindowIsBeingMade) {
  sim::MachineOptions options = Desktop();
  options.window_creation_ms = 500;
  test::SimEngine on(options);
  WindowSupervisor supervisor(on.platform);
  ASSERT_TRUE(supervisor.Start());
  on.machine.RunFor(100);
  ASSERT_EQ(supervisor.window(), 0u);
  ASSERT_EQ(on.machine.LiveThreadsOf(on.engine), 2u);  // supervisor, window thread
  supervisor.Stop();
  EXPECT_EQ(on.machine.LiveThreadsOf(on.engine), 0u);
  EXPECT_TRUE(on.machine.WindowsOfClass(kWindowClassName).empty());
  EXPECT_FALSE(on.machine.NamedObjectExists(kWindowPresentEvent));
}

// A display that cannot be reached fails the window after its creation
// message has started the sampler: the sampler is stopped all the same.
TEST(HiddenWindowUnreachableDisplay, AFailedCreationLeavesNoThread) {
  sim::MachineOptions options = Desktop();
  options.window_creation_fails = true;
  test::SimEngine on(options);
  WindowSupervisor supervisor(on.platform);
  ASSERT_TRUE(supervisor.Start());
  on.machine.RunFor(2000);
  EXPECT_EQ(supervisor.window(), 0u);
  EXPECT_EQ(on.machine.LiveThreadsOf(on.engine), 1u);  // the supervisor
  EXPECT_FALSE(on.machine.NamedObjectExists(kWindowPresentEvent));
  supervisor.Stop();
  EXPECT_EQ(on.machine.LiveThreadsOf(on.engine), 0u);
}

// Without a desktop there is no window and nothing is measured; the
// supervisor still starts and stops.
TEST(HiddenWindowHeadless, NoWindowStationMeansNoWindow) {
  test::SimEngine on(sim::MachineOptions{.processors = 2});
  WindowSupervisor supervisor(on.platform);
  ASSERT_TRUE(supervisor.Start());
  on.machine.RunFor(3000);
  EXPECT_EQ(supervisor.window(), 0u);
  EXPECT_EQ(supervisor.history().size(), 0u);
  EXPECT_TRUE(test::Traced(on.machine, on.engine,
                           L"WARNING: No hidden window; responsiveness is not measured"));
  EXPECT_EQ(QueryEngineResponsiveness(on.platform, 1000), std::nullopt);
  supervisor.Stop();
  EXPECT_EQ(on.machine.LiveThreadsOf(on.engine), 0u);
}

// A failed memory read is stored as 255.
TEST_F(HiddenWindowTest, AnUnreadableMemoryLoadIsStoredAs255) {
  machine_.SetMemoryLoad(std::nullopt);
  StartWindow();
  machine_.RunFor(2500);
  const std::optional<ResponsivenessSample> newest = supervisor_.history().Newest();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->memory_load, 255);
}

// The governor builds the window at start-up and takes it down at shutdown.
TEST(HiddenWindowGovernor, LivesFromStartUpToShutdown) {
  test::SimEngine on(Desktop());
  EngineProcess process;
  Governor governor(on.platform, process);
  ASSERT_EQ(governor.Startup(), Governor::kOk);
  ASSERT_TRUE(on.machine.RunUntil(
      [&] { return !on.machine.WindowsOfClass(kWindowClassName).empty(); }, 1000));
  ASSERT_TRUE(governor.RunCycle());
  governor.Shutdown();
  EXPECT_TRUE(on.machine.WindowsOfClass(kWindowClassName).empty());
  EXPECT_FALSE(on.machine.NamedObjectExists(kWindowPresentEvent));
}

}  // namespace
}  // namespace zp::engine
