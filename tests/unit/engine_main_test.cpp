// The whole engine program on the simulated machine: start-up, single
// instance, "/exit", restarts after a crash.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "config_document.h"
#include "engine/entry.h"
#include "platform/sim/sim_machine.h"

namespace zp::engine {
namespace {

using platform::Pid;
using sim::ProcessSpec;
using sim::SimMachine;

constexpr const wchar_t* kExe = L"C:\\Program Files\\ZPGovernor\\ZPgovernor.exe";

class EngineProgram : public testing::Test {
 protected:
  EngineProgram() { machine_.RegisterProgram(L"ZPgovernor.exe", EngineMain); }

  Pid Start(const std::wstring& arguments = L"") {
    ProcessSpec desired{.image = L"ZPgovernor.exe", .path = kExe};
    desired.command_line =
        L"\"" + std::wstring(kExe) + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    return machine_.Launch(desired, EngineMain);
  }

  bool Running(Pid pid) const { return machine_.IsRunning(pid); }

  SimMachine machine_;
};

TEST_F(EngineProgram, RunsUntilExitIsRequested) {
  const Pid engine = Start();
  machine_.RunFor(3'500);
  ASSERT_TRUE(Running(engine));
  EXPECT_TRUE(machine_.NamedObjectExists(L"Local\\rareGovernorMuteEx"));
  EXPECT_EQ(machine_.PriorityClassOf(engine), platform::kHighPriorityClass);
  EXPECT_EQ(machine_.PagePriorityOf(engine), 5u);
  EXPECT_EQ(machine_.IoPriorityOf(engine), 2u);

  const auto asked = machine_.Now();
  const Pid stopper = Start(L"/EXIT");
  ASSERT_TRUE(machine_.RunUntil([&] { return !Running(engine); }, 2'000));
  EXPECT_LE(machine_.Now() - asked, 1'000u);  // within one interval
  EXPECT_EQ(machine_.ExitCodeOf(stopper), 0u);
  EXPECT_EQ(machine_.ExitCodeOf(engine), 0u);
  EXPECT_FALSE(machine_.NamedObjectExists(L"Local\\rareGovernorMuteEx"));
  EXPECT_FALSE(machine_.NamedObjectExists(L"Local\\rareGovernorExitEvent"));
}

TEST_F(EngineProgram, SecondInstanceEndsAtOnceAndChangesNothing) {
  const Pid first = Start();
  machine_.RunFor(2'500);
  const Pid second = Start();
  ASSERT_TRUE(machine_.RunUntil([&] { return !Running(second); }, 1));
  EXPECT_EQ(machine_.ExitCodeOf(second), 0u);
  EXPECT_EQ(machine_.PriorityClassOf(second), platform::kNormalPriorityClass);
  EXPECT_TRUE(machine_.DebugLines(second).empty());
  machine_.RunFor(2'000);
  EXPECT_TRUE(Running(first));
  EXPECT_TRUE(machine_.NamedObjectExists(L"Local\\rareGovernorMuteEx"));
}

TEST_F(EngineProgram, TrimNowSignalsTheTrimEvent) {
  // A running trimmer holds the event; the request sets it.
  const Pid trimmer = machine_.Spawn({.image = L"trim.exe", .path = L"C:\\t.exe"});
  auto event = machine_.PlatformFor(trimmer).sync.CreateEvent(
      L"Local\\{9dde4822-2eba-450a-a52d-52d77747715f}", false, false);
  const Pid request = Start(L"/trimnow");
  ASSERT_TRUE(machine_.RunUntil([&] { return !Running(request); }, 100));
  EXPECT_EQ(machine_.ExitCodeOf(request), 0u);
  EXPECT_TRUE(machine_.IsNamedEventSet(L"Local\\{9dde4822-2eba-450a-a52d-52d77747715f}"));
  EXPECT_FALSE(machine_.NamedObjectExists(L"Local\\rareGovernorMuteEx"));
}

// The governor decides on Vista and later that a crash restarts the engine
// as the desktop user; without a desktop shell to take the user's token
// from, it starts as a plain child instead.
TEST_F(EngineProgram, CrashDuringTheCycleRestartsTheEngine) {
  const Pid engine = Start(L"/nocompat");
  machine_.RunFor(2'500);
  ASSERT_TRUE(machine_.Crash(engine));
  machine_.RunFor(4'900);
  EXPECT_TRUE(machine_.Launches().empty());  // waits 5 seconds first
  ASSERT_TRUE(machine_.RunUntil([&] { return machine_.Launches().size() >= 2; }, 1'000));
  const auto attempt = machine_.Launches()[0];
  EXPECT_EQ(attempt.verb, L"desktop-user");
  EXPECT_EQ(attempt.started, 0u);
  const auto launch = machine_.Launches()[1];
  EXPECT_EQ(launch.verb, L"");
  EXPECT_EQ(launch.command_line,
            L"\"" + std::wstring(kExe) + L"\" /restart=" + std::to_wstring(engine));
  ASSERT_TRUE(machine_.RunUntil([&] { return !Running(engine); }, 100));
  EXPECT_EQ(machine_.ExitCodeOf(engine), 0u);
  // The new instance waited for the old one and now governs.
  const Pid restarted = launch.started;
  ASSERT_NE(restarted, 0u);
  machine_.RunFor(3'000);
  EXPECT_TRUE(Running(restarted));
  EXPECT_TRUE(machine_.NamedObjectExists(L"Local\\rareGovernorMuteEx"));
}

// A crash on one thread while the engine is on its way out: the way out
// does not take the handler (and what it refers to) away under it, but
// waits until the handler has restarted the engine and ended the process.
TEST_F(EngineProgram, AnEngineEndingWhileItsCrashHandlerRunsWaitsForIt) {
  const Pid engine = Start(L"/nocompat");
  machine_.RunFor(2'500);
  ASSERT_TRUE(machine_.Crash(engine));
  machine_.RunFor(100);
  const Pid exit = Start(L"/exit");
  // The engine's cycle ends long before the handler's five seconds do.
  machine_.RunFor(3'000);
  EXPECT_TRUE(Running(engine)) << "the way out did not wait for the handler";
  ASSERT_TRUE(machine_.RunUntil([&] { return !machine_.Launches().empty(); }, 3'000));
  EXPECT_EQ(machine_.Launches().back().command_line,
            L"\"" + std::wstring(kExe) + L"\" /restart=" + std::to_wstring(engine));
  ASSERT_TRUE(machine_.RunUntil([&] { return !Running(engine); }, 1'000));
  EXPECT_EQ(machine_.ExitCodeOf(engine), 0u);
  EXPECT_FALSE(Running(exit));
}

TEST_F(EngineProgram, CrashRestartsAsTheDesktopUser) {
  const Pid shell =
      machine_.Spawn({.image = L"explorer.exe", .path = L"C:\\Windows\\explorer.exe"});
  machine_.SetDesktopShell(shell);
  const Pid engine = Start();
  machine_.RunFor(1'500);
  ASSERT_TRUE(machine_.Crash(engine));
  ASSERT_TRUE(machine_.RunUntil([&] { return !machine_.Launches().empty(); }, 6'000));
  const auto launch = machine_.Launches().front();
  EXPECT_EQ(launch.verb, L"desktop-user");
  EXPECT_NE(launch.started, 0u);
  EXPECT_EQ(machine_.Launches().size(), 1u);
}

TEST_F(EngineProgram, CrashAfterTheCycleEndedDoesNotRestart) {
  const Pid engine = machine_.Spawn({.image = L"ZPgovernor.exe", .path = kExe});
  EngineProcess process;
  process.exiting = true;
  const auto start = machine_.Now();
  try {
    HandleCrash(machine_.PlatformFor(engine), process);
    FAIL() << "the crash handler should end the process";
  } catch (const sim::ProcessExited& exited) {
    EXPECT_EQ(exited.code, 0u);
  }
  EXPECT_EQ(machine_.Now(), start);
  EXPECT_TRUE(machine_.Launches().empty());
  EXPECT_TRUE(machine_.FolderExists(L"C:\\ProgramData\\Corvanta\\dumps"));
  // A second crash while the first is handled is passed on.
  EXPECT_FALSE(HandleCrash(machine_.PlatformFor(engine), process));
}

TEST_F(EngineProgram, ElevatedBuildRestartsThroughTheShell) {
  const Pid engine = machine_.Spawn({.image = L"ZPgovernor.exe", .path = kExe});
  const std::wstring folder = L"C:\\Program Files\\ZPGovernor";
  machine_.WriteFile(folder + L"\\Warderix.exe.manifest", std::string(120, 'm'));
  machine_.WriteFile(folder + L"\\Warderix.exe.manifest.HighestAvailablerights",
                     std::string(120, 'h'));
  EngineProcess process;
  process.compat_restart = true;
  EXPECT_THROW(HandleCrash(machine_.PlatformFor(engine), process), sim::ProcessExited);
  const auto launches = machine_.Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].verb, L"runas");
}

TEST_F(EngineProgram, RestartWaitsForThePreviousInstance) {
  const Pid old_engine = Start();
  machine_.RunFor(1'500);
  const Pid fresh = Start(L"/restart=" + std::to_wstring(old_engine));
  machine_.RunFor(3'000);
  // Still waiting: it has not yet reached its single-instance test.
  EXPECT_TRUE(Running(fresh));
  machine_.SetNamedEvent(L"Local\\rareGovernorExitEvent");
  ASSERT_TRUE(machine_.RunUntil([&] { return !Running(old_engine); }, 2'000));
  machine_.RunFor(3'000);
  EXPECT_TRUE(Running(fresh));
  EXPECT_TRUE(machine_.NamedObjectExists(L"Local\\rareGovernorMuteEx"));
}

TEST_F(EngineProgram, RestartOfAnUnknownProcessPausesBriefly) {
  const auto start = machine_.Now();
  const Pid fresh = Start(L"/restart=999999 /exit");
  ASSERT_TRUE(machine_.RunUntil([&] { return !Running(fresh); }, 5'000));
  // 1.5 s pause, then "/exit" ends it.
  EXPECT_EQ(machine_.Now() - start, 1'500u);
}

TEST_F(EngineProgram, TwoEnginesStartedTogetherLeaveExactlyOne) {
  const Pid a = Start();
  const Pid b = Start();
  machine_.RunFor(3'000);
  EXPECT_NE(Running(a), Running(b));
  const Pid loser = Running(a) ? b : a;
  EXPECT_EQ(machine_.ExitCodeOf(loser), 0u);
  EXPECT_TRUE(machine_.NamedObjectExists(L"Local\\rareGovernorMuteEx"));
  // The survivor still answers "/exit".
  Start(L"/exit");
  ASSERT_TRUE(machine_.RunUntil([&] { return !Running(a) && !Running(b); }, 2'000));
}

// "/exit" is seen at once, whatever the interval and whatever the cycle is
// doing: a snapshot that keeps failing waits on the exit event too.
TEST_F(EngineProgram, ExitEndsTheEngineWithinASecond) {
  struct Case {
    const char* what;
    std::function<void(SimMachine&)> arrange;
  } cases[] = {
      {"ten-minute interval",
       [](SimMachine& m) { test::StoreConfigDocument(m, L"UpdateSpeedCore=600000"); }},
      {"snapshots that keep failing",
       [](SimMachine& m) { m.FailSnapshots(platform::kStatusUnsuccessful, 1'000'000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimMachine machine;
    machine.RegisterProgram(L"ZPgovernor.exe", EngineMain);
    auto start = [&machine](const std::wstring& arguments) {
      ProcessSpec desired{.image = L"ZPgovernor.exe", .path = kExe};
      desired.command_line = L"\"" + std::wstring(kExe) + L"\" " + arguments;
      return machine.Launch(desired, EngineMain);
    };
    const Pid engine = start(L"");
    machine.RunFor(2'500);
    c.arrange(machine);
    machine.RunFor(2'500);
    ASSERT_TRUE(machine.IsRunning(engine));
    const auto asked = machine.Now();
    start(L"/exit");
    ASSERT_TRUE(machine.RunUntil([&] { return !machine.IsRunning(engine); }, 5'000));
    EXPECT_LE(machine.Now() - asked, 1'000u);
    EXPECT_EQ(machine.ExitCodeOf(engine), 0u);
  }
}

// Once the engine's main function returns, nothing it installed may refer to
// its state: a fault while the process tears down restarts nothing.
TEST_F(EngineProgram, CrashHandlerIsGoneWhenTheEngineReturns) {
  std::optional<bool> handler_left;
  ProcessSpec desired{.image = L"ZPgovernor.exe", .path = kExe};
  desired.command_line = L"\"" + std::wstring(kExe) + L"\"";
  const Pid engine = machine_.Launch(desired, [&](platform::Platform& platform) {
    const std::uint32_t code = EngineMain(platform);
    handler_left = machine_.HasCrashHandler(platform.processes.CurrentId());
    return code;
  });
  machine_.RunFor(2'500);
  EXPECT_TRUE(machine_.HasCrashHandler(engine));
  Start(L"/exit");
  ASSERT_TRUE(machine_.RunUntil([&] { return !Running(engine); }, 2'000));
  ASSERT_TRUE(handler_left.has_value());
  EXPECT_FALSE(*handler_left);
  EXPECT_TRUE(machine_.Launches().empty());
}

// A processor measurement the engine cannot read ends it, but through the
// normal shutdown: the restrained process gets its class back first.
TEST_F(EngineProgram, UnreadableMeasurementEndsTheEngineAfterGivingBack) {
  const Pid busy =
      machine_.Spawn({.image = L"indexer.exe", .path = L"C:\\apps\\indexer.exe", .threads = 4});
  machine_.SetCpuLoad(busy, 1.0);
  const Pid engine = Start();
  ASSERT_TRUE(machine_.RunUntil(
      [&] { return machine_.PriorityClassOf(busy) == platform::kBelowNormalPriorityClass; },
      10'000));
  machine_.BreakProcessorQuery(/*wrong_length=*/true);
  ASSERT_TRUE(machine_.RunUntil([&] { return !Running(engine); }, 2'000));
  EXPECT_EQ(machine_.ExitCodeOf(engine), 1u);
  EXPECT_EQ(machine_.PriorityClassOf(busy), platform::kNormalPriorityClass);
  const auto boxes = machine_.MessageBoxes(engine);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].starts_with(L"Windows OS compatibility failure. Exiting for safety."));
  EXPECT_FALSE(machine_.NamedObjectExists(L"Local\\rareGovernorMuteEx"));
}

}  // namespace
}  // namespace zp::engine
