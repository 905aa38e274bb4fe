// Processes, System, Files and DebugOutput as a simulated process sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/sim_machine.h"

namespace zp::sim {
namespace {

using namespace platform;

class SimProcesses : public testing::Test {
 protected:
  SimProcesses() : me_(machine_.Spawn(Engine())), pf_(machine_.PlatformFor(me_)) {}

  static ProcessSpec Engine() {
    ProcessSpec desired;
    desired.image = L"ZPgovernor.exe";
    desired.path = L"C:\\Program Files\\ZP\\ZPgovernor.exe";
    desired.command_line = L"\"C:\\Program Files\\ZP\\ZPgovernor.exe\" -trace";
    return desired;
  }

  SimMachine machine_;
  Pid me_;
  Platform& pf_;
};

TEST_F(SimProcesses, OpenFailsLikeWindowsForMissingAndProtectedProcesses) {
  ProcessSpec guarded;
  guarded.denied_access = kProcessSetInformation | kProcessTerminate;
  const Pid protected_pid = machine_.Spawn(guarded);
  const Pid ended = machine_.Spawn({});
  machine_.Exit(ended, 0);
  machine_.ClearOpenCalls();
  struct Case {
    Pid pid;
    std::uint32_t access;
    std::uint32_t error;  // 0: opens
  };
  const Case cases[] = {
      {protected_pid, kProcessQueryLimitedInformation, 0},
      {protected_pid, kProcessQueryLimitedInformation | kProcessSetInformation, kErrorAccessDenied},
      {protected_pid, kProcessTerminate, kErrorAccessDenied},
      // Pids that never existed: tests/contract/processes_contract.cpp.
      {ended, kProcessQueryLimitedInformation, kErrorInvalidParameter},
  };
  for (const Case& c : cases) {
    auto handle = pf_.processes.Open(c.pid, c.access);
    EXPECT_EQ(handle != nullptr, c.error == 0) << c.pid << " " << c.access;
    if (c.error) {
      EXPECT_EQ(pf_.processes.LastError(), c.error) << c.pid;
    } else if (handle) {
      EXPECT_EQ(handle->Id(), c.pid);
    }
  }
  const auto calls = machine_.OpenCalls();
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[1].caller, me_);
  EXPECT_EQ(calls[1].target, protected_pid);
  EXPECT_EQ(calls[1].access, kProcessQueryLimitedInformation | kProcessSetInformation);
}

TEST_F(SimProcesses, HandleAccessLimitsWhatCanBeRead) {
  const Pid other = machine_.Spawn(Engine());
  auto limited = pf_.processes.Open(other, kProcessQueryLimitedInformation);
  auto sync_only = pf_.processes.Open(other, kSynchronize);
  std::uint32_t code = 0;
  EXPECT_TRUE(pf_.processes.ExitCode(*limited, &code));
  EXPECT_EQ(code, kStillActive);
  EXPECT_FALSE(pf_.processes.ExitCode(*sync_only, &code));
  EXPECT_EQ(pf_.processes.LastError(), kErrorAccessDenied);
  std::uint64_t module = 0;
  EXPECT_FALSE(pf_.processes.FirstModule(*limited, &module));
  EXPECT_EQ(pf_.processes.LastError(), kErrorAccessDenied);
  // Only a handle with SYNCHRONIZE can be waited on.
  machine_.Exit(other, 0);
  EXPECT_EQ(pf_.sync.Wait(*limited, 0), kWaitFailed);
  EXPECT_EQ(pf_.sync.Wait(*sync_only, 0), kWaitObject0);
}

TEST_F(SimProcesses, ModuleFileNameIsThePathTruncatedToTheBuffer) {
  ProcessSpec no_path;
  no_path.path = L"";
  const Pid pathless = machine_.Spawn(no_path);
  const Pid other = machine_.Spawn(Engine());
  const std::uint32_t access = kProcessQueryInformation | kProcessVmRead;
  auto handle = pf_.processes.Open(other, access);
  std::uint64_t module = 0;
  ASSERT_TRUE(pf_.processes.FirstModule(*handle, &module));
  EXPECT_NE(module, 0u);
  std::wstring path;
  ASSERT_TRUE(pf_.processes.ModuleFileName(*handle, module, 260, &path));
  EXPECT_EQ(path, L"C:\\Program Files\\ZP\\ZPgovernor.exe");
  ASSERT_TRUE(pf_.processes.ModuleFileName(*handle, module, 4, &path));
  EXPECT_EQ(path, L"C:\\");  // room for the terminator
  auto no_path_handle = pf_.processes.Open(pathless, access);
  EXPECT_FALSE(pf_.processes.FirstModule(*no_path_handle, &module));
}

TEST_F(SimProcesses, OwnerAccountNeedsAnOwnerAndQueryAccess) {
  ProcessSpec ownerless;
  ownerless.user = L"";
  ProcessSpec guarded;
  guarded.denied_access = kProcessQueryInformation | kProcessQueryLimitedInformation;
  ProcessSpec service;
  service.user = L"LOCAL SERVICE";
  service.domain = L"NT AUTHORITY";
  struct Case {
    Pid pid;
    bool ok;
    const wchar_t* user;
    const wchar_t* domain;
  };
  const Case cases[] = {
      {machine_.Spawn(ownerless), false, L"", L""},
      {machine_.Spawn(guarded), false, L"", L""},
      {machine_.Spawn(service), true, L"LOCAL SERVICE", L"NT AUTHORITY"},
      {me_, true, L"alice", L"DESKTOP"},
      {99999, false, L"", L""},
  };
  for (const Case& c : cases) {
    std::wstring user = L"stale", domain = L"stale";
    EXPECT_EQ(pf_.processes.OwnerAccount(c.pid, &user, &domain), c.ok) << c.pid;
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(domain, c.domain);
    EXPECT_EQ(machine_.OwnerLookups(c.pid), 1);
  }
}

TEST_F(SimProcesses, SessionsAndTheirUsers) {
  ProcessSpec service;
  service.session = 0;
  const Pid s0 = machine_.Spawn(service);
  std::uint32_t session = 99;
  ASSERT_TRUE(pf_.processes.SessionOfProcess(s0, &session));
  EXPECT_EQ(session, 0u);
  ASSERT_TRUE(pf_.processes.SessionOfProcess(me_, &session));
  EXPECT_EQ(session, 1u);
  EXPECT_FALSE(pf_.processes.SessionOfProcess(77777, &session));
  std::wstring user;
  EXPECT_TRUE(pf_.processes.SessionUserName(1, &user));
  EXPECT_EQ(user, L"alice");
  EXPECT_FALSE(pf_.processes.SessionUserName(0, &user));
  EXPECT_FALSE(pf_.processes.SessionUserName(5, &user));
}

TEST_F(SimProcesses, OwnProcessSettings) {
  EXPECT_EQ(pf_.processes.CurrentId(), me_);
  EXPECT_EQ(pf_.processes.OwnExecutablePath(), L"C:\\Program Files\\ZP\\ZPgovernor.exe");
  EXPECT_TRUE(pf_.processes.SetOwnPriorityClass(kHighPriorityClass));
  EXPECT_EQ(pf_.processes.OwnPriorityClass(), kHighPriorityClass);
  EXPECT_EQ(machine_.PriorityClassOf(me_), kHighPriorityClass);
  EXPECT_FALSE(pf_.processes.SetOwnPriorityClass(0x1234));
  EXPECT_EQ(machine_.PriorityClassOf(me_), kHighPriorityClass);
  EXPECT_TRUE(pf_.processes.SetOwnPriorityBoost(true));
  EXPECT_TRUE(pf_.processes.OwnPriorityBoostDisabled());
  EXPECT_TRUE(machine_.PriorityBoostDisabledOf(me_));
}

TEST_F(SimProcesses, StartRunsARegisteredProgramAsAChildProcess) {
  std::wstring seen_command_line;
  machine_.RegisterProgram(L"Helper.EXE", [&](Platform& p) {
    seen_command_line = p.system.CommandLine();
    p.clock.Sleep(50);
    return 9u;
  });
  struct Case {
    const wchar_t* command_line;
    bool runs_helper;
    const wchar_t* image;
  };
  const Case cases[] = {
      {L"\"C:\\Program Files\\Tools\\helper.exe\" --x \"y z\"", true, L"helper.exe"},
      {L"C:\\Tools\\helper.exe --x", true, L"helper.exe"},
      {L"helper", true, L"helper"},
      {L"notepad.exe C:\\helper.exe", false, L"notepad.exe"},
  };
  for (const Case& c : cases) {
    seen_command_line.clear();
    LaunchRequest request;
    request.command_line = c.command_line;
    auto handle = pf_.processes.Start(request);
    ASSERT_TRUE(handle) << c.command_line;
    const Pid child = handle->Id();
    std::uint32_t session = 0;
    ASSERT_TRUE(pf_.processes.SessionOfProcess(child, &session));
    if (c.runs_helper) {
      EXPECT_EQ(pf_.sync.Wait(*handle, kInfinite), kWaitObject0);
      EXPECT_EQ(machine_.ExitCodeOf(child), 9u);
      EXPECT_EQ(seen_command_line, c.command_line);
    } else {
      EXPECT_EQ(pf_.sync.Wait(*handle, 1000), kWaitTimeout);
      EXPECT_TRUE(machine_.IsRunning(child));
    }
    const auto launches = machine_.Launches();
    ASSERT_FALSE(launches.empty());
    EXPECT_EQ(launches.back().caller, me_);
    EXPECT_EQ(launches.back().command_line, c.command_line);
    EXPECT_EQ(launches.back().started, child);
  }
}

TEST_F(SimProcesses, StartedProcessAppearsWithItsParentAndImage) {
  auto handle = pf_.processes.ShellStart(L"runas", L"C:\\Tools\\tool.exe", L"/quiet", L"C:\\Tools");
  ASSERT_TRUE(handle);
  const Pid child = handle->Id();
  const auto launch = machine_.Launches().back();
  EXPECT_EQ(launch.verb, L"runas");
  EXPECT_EQ(launch.command_line, L"C:\\Tools\\tool.exe /quiet");
  EXPECT_EQ(launch.folder, L"C:\\Tools");
  auto& child_view = machine_.PlatformFor(child);
  EXPECT_EQ(child_view.system.CurrentDirectory(), L"C:\\Tools");
  EXPECT_EQ(child_view.processes.OwnExecutablePath(), L"C:\\Tools\\tool.exe");
  std::wstring user, domain;
  EXPECT_TRUE(pf_.processes.OwnerAccount(child, &user, &domain));
  EXPECT_EQ(user, L"alice");
  machine_.Exit(child, 4);
  std::uint32_t code = 0;
  EXPECT_TRUE(pf_.processes.ExitCode(*handle, &code));
  EXPECT_EQ(code, 4u);
}

TEST_F(SimProcesses, TimesReportCreationAndAccumulatedUserTime) {
  const FileTime created = pf_.clock.SystemTimeAsFileTime();
  const Pid busy = machine_.Spawn({});
  machine_.SetCpuLoad(busy, 1.0);
  machine_.RunFor(300);
  machine_.Exit(busy, 0);
  machine_.RunFor(300);
  // Handles opened before the end still read the times.
  auto before_end = machine_.Spawn({});
  auto handle = pf_.processes.Open(before_end, kProcessQueryLimitedInformation);
  machine_.SetCpuLoad(before_end, 0.1);
  machine_.RunFor(1000);
  machine_.Exit(before_end);
  machine_.RunFor(1000);
  ProcessTimes times;
  ASSERT_TRUE(pf_.processes.Times(*handle, &times));
  EXPECT_EQ(times.creation, created + 600 * 10'000);
  EXPECT_EQ(times.exit, created + 1600 * 10'000);
  EXPECT_EQ(times.user, 100 * 10'000u);
  EXPECT_EQ(machine_.UserTimeOf(busy), 300 * 10'000u);
}

// --- System, Files, DebugOutput -----------------------------------------------

TEST_F(SimProcesses, SystemFactsOfTheProcess) {
  std::wstring text;
  EXPECT_EQ(pf_.system.CommandLine(), L"\"C:\\Program Files\\ZP\\ZPgovernor.exe\" -trace");
  EXPECT_EQ(pf_.system.CurrentDirectory(), L"C:\\Program Files\\ZP");
  EXPECT_EQ(machine_.PlatformFor(4).system.CurrentDirectory(), L"C:\\Windows\\system32");
  EXPECT_TRUE(pf_.system.UserName(&text));
  EXPECT_EQ(text, L"alice");
  EXPECT_TRUE(pf_.system.ComputerName(&text));
  EXPECT_EQ(text, L"DESKTOP");
  EXPECT_EQ(pf_.system.CommonAppDataFolder(), L"C:\\ProgramData");
  EXPECT_EQ(pf_.system.Version().build, 19045u);

  EXPECT_TRUE(pf_.system.LoadSystemLibrary(L"PSAPI.DLL"));
  EXPECT_FALSE(pf_.system.LoadSystemLibrary(L"missing.dll"));
  EXPECT_EQ(machine_.LoadedLibraries(me_), std::vector<std::wstring>{L"psapi.dll"});
  EXPECT_TRUE(pf_.system.EnablePrivilege(L"SeDebugPrivilege"));
  EXPECT_EQ(machine_.EnabledPrivileges(me_), std::vector<std::wstring>{L"SeDebugPrivilege"});
  EXPECT_TRUE(pf_.system.SetShutdownParameters(0x100, kShutdownNoRetry));
  EXPECT_EQ(machine_.ShutdownParametersOf(me_), std::make_pair(0x100u, kShutdownNoRetry));
  pf_.system.MessageBox(L"bad config", L"ZP", kMbIconError);
  EXPECT_EQ(machine_.MessageBoxes(me_), std::vector<std::wstring>{L"bad config"});
  pf_.debug.Write(L"one");
  pf_.debug.Write(L"two");
  EXPECT_EQ(machine_.DebugLines(me_), (std::vector<std::wstring>{L"one", L"two"}));
  EXPECT_TRUE(machine_.DebugLines(4).empty());
}

TEST_F(SimProcesses, FilesAreACaseInsensitiveTree) {
  Files& files = pf_.files;
  EXPECT_TRUE(files.Exists(L"C:\\ProgramData"));
  EXPECT_FALSE(files.CreateFolder(L"C:\\ProgramData\\ZP\\logs"));  // parent missing
  EXPECT_TRUE(files.CreateFolder(L"C:\\ProgramData\\ZP"));
  EXPECT_TRUE(files.CreateFolder(L"c:\\programdata\\zp\\"));  // already there
  EXPECT_TRUE(files.CreateFolder(L"C:\\ProgramData\\ZP\\logs"));
  EXPECT_TRUE(machine_.FolderExists(L"C:/PROGRAMDATA/zp/Logs"));

  machine_.WriteFile(L"C:\\ProgramData\\ZP\\rules.ini", std::string(1234, 'x'));
  EXPECT_EQ(files.FileSize(L"c:\\programdata\\zp\\RULES.INI"), 1234u);
  EXPECT_EQ(files.FileSize(L"C:\\ProgramData\\ZP"), 0xFFFFFFFFu);
  EXPECT_FALSE(files.CreateFolder(L"C:\\ProgramData\\ZP\\rules.ini"));
  EXPECT_FALSE(files.DeleteFile(L"C:\\ProgramData\\ZP\\logs"));
  EXPECT_TRUE(files.DeleteFile(L"C:\\ProgramData\\ZP\\Rules.ini"));
  EXPECT_FALSE(files.Exists(L"C:\\ProgramData\\ZP\\rules.ini"));
  EXPECT_EQ(files.FileSize(L"C:\\ProgramData\\ZP\\rules.ini"), 0xFFFFFFFFu);
  EXPECT_FALSE(files.DeleteFile(L"C:\\ProgramData\\ZP\\rules.ini"));

  machine_.WriteFile(L"D:\\deep\\er\\file.txt", "abc");
  EXPECT_TRUE(machine_.FolderExists(L"D:\\deep\\er"));
  EXPECT_TRUE(machine_.FileExists(L"d:\\deep\\er\\file.txt"));
}

}  // namespace
}  // namespace zp::sim
