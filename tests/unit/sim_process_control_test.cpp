// What the engine does to other processes on the simulated machine: priority
// class, boost, affinity, memory, termination, integrity, thread priorities,
// and starting programs as the desktop user.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/nt_layout.h"
#include "platform/sim/sim_machine.h"

namespace zp::sim {
namespace {

using namespace platform;

class SimProcessControl : public testing::Test {
 protected:
  SimProcessControl() : me_(machine_.Spawn(Engine())), pf_(machine_.PlatformFor(me_)) {}

  static ProcessSpec Engine() {
    ProcessSpec desired;
    desired.image = L"ZPgovernor.exe";
    desired.path = L"C:\\Program Files\\ZP\\ZPgovernor.exe";
    desired.user = L"Administrator";
    desired.integrity = 12288;
    return desired;
  }

  SimMachine machine_;
  Pid me_;
  Platform& pf_;
};

// Each operation against a handle opened with exactly the listed rights:
// the ones Windows asks for succeed, a handle lacking them is refused with
// access denied, and a refused call changes nothing.
TEST_F(SimProcessControl, EveryOperationNeedsTheRightsWindowsAsksFor) {
  constexpr std::uint32_t kQuery = kProcessQueryInformation;
  constexpr std::uint32_t kLimited = kProcessQueryLimitedInformation;
  constexpr std::uint32_t kSet = kProcessSetInformation;
  struct Case {
    const char* what;
    std::uint32_t access;
    bool allowed;
  };
  const std::vector<std::pair<Case, std::function<bool(ProcessHandle&, Pid)>>> cases = {
      {{"get class, query", kQuery, true},
       [&](ProcessHandle& h, Pid) { return pf_.processes.PriorityClass(h) != 0; }},
      {{"get class, limited", kLimited, true},
       [&](ProcessHandle& h, Pid) { return pf_.processes.PriorityClass(h) != 0; }},
      {{"get class, set only", kSet, false},
       [&](ProcessHandle& h, Pid) { return pf_.processes.PriorityClass(h) != 0; }},
      {{"set class", kSet, true},
       [&](ProcessHandle& h, Pid p) {
         return pf_.processes.SetPriorityClass(h, kIdlePriorityClass) &&
                machine_.PriorityClassOf(p) == kIdlePriorityClass;
       }},
      {{"set class, query", kQuery | kLimited, false},
       [&](ProcessHandle& h, Pid p) {
         return pf_.processes.SetPriorityClass(h, kIdlePriorityClass) ||
                machine_.PriorityClassOf(p) != kNormalPriorityClass;
       }},
      {{"get boost, limited", kLimited, true},
       [&](ProcessHandle& h, Pid) {
         bool disabled = true;
         return pf_.processes.PriorityBoostDisabled(h, &disabled) && !disabled;
       }},
      {{"get boost, set only", kSet, false},
       [&](ProcessHandle& h, Pid) {
         bool disabled = false;
         return pf_.processes.PriorityBoostDisabled(h, &disabled);
       }},
      {{"set boost", kSet, true},
       [&](ProcessHandle& h, Pid p) {
         return pf_.processes.SetPriorityBoost(h, true) && machine_.PriorityBoostDisabledOf(p);
       }},
      {{"set boost, query", kQuery, false},
       [&](ProcessHandle& h, Pid p) {
         return pf_.processes.SetPriorityBoost(h, true) || machine_.PriorityBoostDisabledOf(p);
       }},
      {{"get affinity, limited", kLimited, true},
       [&](ProcessHandle& h, Pid) {
         std::uint64_t mask = 0, system = 0;
         return pf_.processes.AffinityMask(h, &mask, &system) && mask == 0xF && system == 0xF;
       }},
      {{"get affinity, set only", kSet, false},
       [&](ProcessHandle& h, Pid) {
         std::uint64_t mask = 0, system = 0;
         return pf_.processes.AffinityMask(h, &mask, &system);
       }},
      {{"set affinity", kSet, true},
       [&](ProcessHandle& h, Pid p) {
         return pf_.processes.SetAffinityMask(h, 0x3) && machine_.AffinityOf(p) == 0x3;
       }},
      {{"set affinity, query", kQuery, false},
       [&](ProcessHandle& h, Pid p) {
         return pf_.processes.SetAffinityMask(h, 0x3) || machine_.AffinityOf(p) != 0xF;
       }},
      {{"memory, query + read", kQuery | kProcessVmRead, true},
       [&](ProcessHandle& h, Pid) {
         std::uint64_t ws = 0, pf = 0;
         return pf_.processes.MemoryCounters(h, &ws, &pf) && ws == 4u << 20 && pf == 2u << 20;
       }},
      {{"memory, limited + read", kLimited | kProcessVmRead, true},
       [&](ProcessHandle& h, Pid) {
         std::uint64_t ws = 0, pf = 0;
         return pf_.processes.MemoryCounters(h, &ws, &pf);
       }},
      {{"memory, query without read", kQuery | kLimited, false},
       [&](ProcessHandle& h, Pid) {
         std::uint64_t ws = 0, pf = 0;
         return pf_.processes.MemoryCounters(h, &ws, &pf);
       }},
      {{"memory, read without query", kProcessVmRead, false},
       [&](ProcessHandle& h, Pid) {
         std::uint64_t ws = 0, pf = 0;
         return pf_.processes.MemoryCounters(h, &ws, &pf);
       }},
      {{"empty working set", kProcessSetQuota, true},
       [&](ProcessHandle& h, Pid p) {
         return pf_.processes.EmptyWorkingSet(h) && machine_.EmptiedWorkingSets(p) == 1;
       }},
      {{"empty working set, set information", kSet | kQuery, false},
       [&](ProcessHandle& h, Pid p) {
         return pf_.processes.EmptyWorkingSet(h) || machine_.EmptiedWorkingSets(p) != 0;
       }},
      {{"terminate", kProcessTerminate, true},
       [&](ProcessHandle& h, Pid p) {
         return pf_.processes.Terminate(h, 7) && machine_.ExitCodeOf(p) == 7u;
       }},
      {{"terminate, everything else", 0x1FFFFEu, false},
       [&](ProcessHandle& h, Pid p) {
         return pf_.processes.Terminate(h, 7) || !machine_.IsRunning(p);
       }},
  };
  for (const auto& [c, operation] : cases) {
    const Pid target = machine_.Spawn({});
    auto handle = pf_.processes.Open(target, c.access);
    ASSERT_NE(handle, nullptr) << c.what;
    EXPECT_EQ(operation(*handle, target), c.allowed) << c.what;
    if (!c.allowed) {
      EXPECT_EQ(pf_.processes.LastError(), kErrorAccessDenied) << c.what;
    }
  }
}

TEST_F(SimProcessControl, InvalidValuesAreRefusedAsWindowsRefusesThem) {
  const Pid target = machine_.Spawn({});
  auto handle = pf_.processes.Open(target, kProcessSetInformation | kProcessQueryInformation);
  EXPECT_FALSE(pf_.processes.SetPriorityClass(*handle, 0x1234));
  EXPECT_EQ(pf_.processes.LastError(), kErrorInvalidParameter);
  // The machine has four processors: an empty mask, or one naming a fifth,
  // is refused.
  for (std::uint64_t mask : {std::uint64_t{0}, std::uint64_t{0x10}, std::uint64_t{0x1F}}) {
    EXPECT_FALSE(pf_.processes.SetAffinityMask(*handle, mask)) << mask;
    EXPECT_EQ(pf_.processes.LastError(), kErrorInvalidParameter) << mask;
  }
  EXPECT_EQ(pf_.processes.PriorityClass(*handle), kNormalPriorityClass);
  EXPECT_EQ(machine_.AffinityOf(target), 0xFu);
}

TEST_F(SimProcessControl, WhatTheUserChangesIsWhatTheEngineReads) {
  const Pid target = machine_.Spawn({});
  auto handle = pf_.processes.Open(target, kProcessQueryInformation | kProcessVmRead);
  machine_.SetPriorityClassOf(target, kHighPriorityClass);
  machine_.SetAffinityOf(target, 0x5);
  machine_.SetMemoryOf(target, 300u << 20, 120u << 20);
  EXPECT_EQ(pf_.processes.PriorityClass(*handle), kHighPriorityClass);
  std::uint64_t mask = 0, system = 0, ws = 0, pagefile = 0;
  ASSERT_TRUE(pf_.processes.AffinityMask(*handle, &mask, &system));
  EXPECT_EQ(mask, 0x5u);
  EXPECT_EQ(system, 0xFu);
  ASSERT_TRUE(pf_.processes.MemoryCounters(*handle, &ws, &pagefile));
  EXPECT_EQ(ws, 300u << 20);
  EXPECT_EQ(pagefile, 120u << 20);
  EXPECT_EQ(machine_.WorkingSetOf(target), 300u << 20);
  EXPECT_EQ(machine_.PrivateBytesOf(target), 120u << 20);
  EXPECT_THROW(machine_.SetAffinityOf(target, 0), std::invalid_argument);
  EXPECT_THROW(machine_.SetAffinityOf(target, 0x30), std::invalid_argument);
}

TEST_F(SimProcessControl, AffinityDefaultsToEveryProcessorOfTheMachine) {
  for (std::uint32_t processors : {1u, 6u, 64u}) {
    SimMachine machine(MachineOptions{.processors = processors});
    const Pid pid = machine.Spawn({});
    const std::uint64_t all = processors == 64 ? ~0ull : (1ull << processors) - 1;
    EXPECT_EQ(machine.AffinityOf(pid), all) << processors;
    auto& pf = machine.PlatformFor(pid);
    auto self = pf.processes.Open(pid, kProcessQueryLimitedInformation);
    std::uint64_t mask = 0, system = 0;
    ASSERT_TRUE(pf.processes.AffinityMask(*self, &mask, &system));
    EXPECT_EQ(mask, all);
    EXPECT_EQ(system, all);
  }
}

TEST_F(SimProcessControl, EmptyingTheWorkingSetDropsItAndCounts) {
  const Pid big = machine_.Spawn({});
  const Pid tiny = machine_.Spawn({});
  machine_.SetMemoryOf(big, 500u << 20, 400u << 20);
  machine_.SetMemoryOf(tiny, 16u << 10, 8u << 10);
  for (Pid pid : {big, tiny}) {
    auto handle = pf_.processes.Open(pid, kProcessSetQuota);
    ASSERT_TRUE(pf_.processes.EmptyWorkingSet(*handle));
    ASSERT_TRUE(pf_.processes.EmptyWorkingSet(*handle));
    EXPECT_EQ(machine_.EmptiedWorkingSets(pid), 2);
  }
  EXPECT_EQ(machine_.WorkingSetOf(big), SimMachine::kEmptiedWorkingSet);
  EXPECT_EQ(machine_.WorkingSetOf(tiny), 16u << 10);  // never raised
  // Private bytes stay: emptying the working set pages out, it frees nothing.
  EXPECT_EQ(machine_.PrivateBytesOf(big), 400u << 20);
}

TEST_F(SimProcessControl, TerminateEndsTheProcessWithTheCodeLikeExit) {
  const Pid target = machine_.Spawn({});
  auto watcher = pf_.processes.Open(target, kSynchronize | kProcessQueryLimitedInformation);
  auto killer = pf_.processes.Open(target, kProcessTerminate);
  ASSERT_TRUE(pf_.processes.Terminate(*killer, 0xDEAD));
  EXPECT_FALSE(machine_.IsRunning(target));
  EXPECT_EQ(machine_.ExitCodeOf(target), 0xDEADu);
  EXPECT_EQ(pf_.sync.Wait(*watcher, 0), kWaitObject0);
  std::uint32_t code = 0;
  ASSERT_TRUE(pf_.processes.ExitCode(*watcher, &code));
  EXPECT_EQ(code, 0xDEADu);
  // Once ended, a second termination is refused and the code stays.
  EXPECT_FALSE(pf_.processes.Terminate(*killer, 1));
  EXPECT_EQ(pf_.processes.LastError(), kErrorAccessDenied);
  EXPECT_EQ(machine_.ExitCodeOf(target), 0xDEADu);
}

TEST_F(SimProcessControl, TerminateUnwindsALaunchedProgram) {
  bool unwound = false;
  struct Flag {
    bool* flag;
    ~Flag() { *flag = true; }
  };
  const Pid program = machine_.Launch({}, [&](Platform& pf) -> std::uint32_t {
    Flag flag{&unwound};
    pf.clock.Sleep(kInfinite);
    return 0;
  });
  machine_.RunFor(10);
  auto handle = pf_.processes.Open(program, kProcessTerminate | kSynchronize);
  ASSERT_TRUE(pf_.processes.Terminate(*handle, 3));
  EXPECT_EQ(pf_.sync.Wait(*handle, 1000), kWaitObject0);
  EXPECT_TRUE(unwound);
  EXPECT_EQ(machine_.ExitCodeOf(program), 3u);
}

TEST_F(SimProcessControl, IntegrityLevelComesFromTheToken) {
  ProcessSpec elevated;
  elevated.integrity = 12288;
  ProcessSpec guarded;
  guarded.denied_access = kProcessQueryLimitedInformation;
  const Pid medium = machine_.Spawn({});
  const Pid high = machine_.Spawn(elevated);
  const Pid closed = machine_.Spawn(guarded);
  const Pid ended = machine_.Spawn({});
  machine_.Exit(ended);
  struct Case {
    Pid pid;
    std::uint32_t error;
    std::uint32_t level;
  };
  for (const Case& c : {Case{medium, kErrorSuccess, 8192}, Case{high, kErrorSuccess, 12288},
                        Case{me_, kErrorSuccess, 12288}, Case{4, kErrorSuccess, 16384},
                        Case{closed, kErrorAccessDenied, 0}, Case{ended, kErrorInvalidParameter, 0},
                        Case{0, kErrorInvalidParameter, 0}}) {
    std::uint32_t level = 0;
    EXPECT_EQ(pf_.processes.IntegrityLevel(c.pid, &level), c.error) << c.pid;
    EXPECT_EQ(level, c.level) << c.pid;
  }
  machine_.SetIntegrityOf(medium, 4096);
  std::uint32_t level = 0;
  EXPECT_EQ(pf_.processes.IntegrityLevel(medium, &level), kErrorSuccess);
  EXPECT_EQ(level, 4096u);
}

TEST_F(SimProcessControl, CycleTimeIsAvailableUnlessTheMachineSaysNot) {
  EXPECT_TRUE(pf_.processes.CycleTimeAvailable());
  SimMachine old(MachineOptions{.cycle_time_available = false});
  EXPECT_FALSE(old.PlatformFor(old.Spawn({})).processes.CycleTimeAvailable());
}

// --- threads -------------------------------------------------------------------

TEST_F(SimProcessControl, ThreadsOfAnotherProcessOpenAndKeepTheirOwnPriorities) {
  ProcessSpec desired;
  desired.threads = 3;
  const Pid target = machine_.Spawn(desired);
  const std::vector<Tid> tids = machine_.ThreadIdsOf(target);
  ASSERT_EQ(tids.size(), 3u);
  for (Tid tid : tids) EXPECT_EQ(machine_.ThreadPriorityOf(tid), kThreadPriorityNormal);

  auto second = pf_.threads.Open(tids[1], kThreadSetInformation | kThreadQueryInformation);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Id(), tids[1]);
  for (int priority :
       {kThreadPriorityIdle, kThreadPriorityLowest, kThreadPriorityAboveNormal,
        kThreadPriorityTimeCritical, kThreadPriorityNormal, kThreadPriorityHighest}) {
    ASSERT_TRUE(second->SetPriority(priority)) << priority;
    EXPECT_EQ(second->Priority(), priority);
    EXPECT_EQ(machine_.ThreadPriorityOf(tids[1]), priority);
  }
  // The others are untouched.
  EXPECT_EQ(machine_.ThreadPriorityOf(tids[0]), kThreadPriorityNormal);
  EXPECT_EQ(machine_.ThreadPriorityOf(tids[2]), kThreadPriorityNormal);
  // Values SetThreadPriority does not take are refused.
  for (int priority : {3, -3, 7, 16, -16}) EXPECT_FALSE(second->SetPriority(priority)) << priority;
  EXPECT_EQ(second->Priority(), kThreadPriorityHighest);
}

TEST_F(SimProcessControl, ThreadHandlesEnforceTheirAccess) {
  const Pid target = machine_.Spawn({});
  const Tid tid = machine_.ThreadIdsOf(target).front();
  auto query = pf_.threads.Open(tid, kThreadQueryInformation);
  auto set = pf_.threads.Open(tid, kThreadSetInformation);
  ASSERT_NE(query, nullptr);
  ASSERT_NE(set, nullptr);
  EXPECT_FALSE(query->SetPriority(kThreadPriorityLowest));
  EXPECT_EQ(set->Priority(), kThreadPriorityErrorReturn);
  EXPECT_TRUE(set->SetPriority(kThreadPriorityLowest));
  EXPECT_EQ(query->Priority(), kThreadPriorityLowest);
  // A snapshot thread lives as long as its process.
  std::uint32_t code = 0;
  EXPECT_FALSE(query->ExitCode(&code));
  EXPECT_FALSE(query->Terminate(1));
  EXPECT_TRUE(machine_.IsRunning(target));
  machine_.Exit(target, 9);
  EXPECT_TRUE(query->ExitCode(&code));
  EXPECT_EQ(code, 9u);
  EXPECT_EQ(pf_.sync.Wait(*query, 0), kWaitObject0);
  // Threads of ended processes and unknown ids do not open.
  EXPECT_EQ(pf_.threads.Open(tid, kThreadQueryInformation), nullptr);
  EXPECT_EQ(pf_.threads.Open(7, kThreadQueryInformation), nullptr);
}

TEST_F(SimProcessControl, ThreadsOfProtectedProcessesRefuseWhatTheProcessRefuses) {
  const Tid system_thread = machine_.ThreadIdsOf(4).front();
  EXPECT_EQ(pf_.threads.Open(system_thread, kThreadSetInformation), nullptr);
  EXPECT_EQ(pf_.threads.Open(system_thread, kThreadQueryInformation), nullptr);
  ProcessSpec guarded;
  guarded.denied_access = kProcessSetInformation;
  const Tid guarded_thread = machine_.ThreadIdsOf(machine_.Spawn(guarded)).front();
  EXPECT_EQ(pf_.threads.Open(guarded_thread, kThreadSetInformation), nullptr);
  EXPECT_NE(pf_.threads.Open(guarded_thread, kThreadQueryInformation), nullptr);
}

TEST_F(SimProcessControl, SimulatedThreadsOpenByIdToo) {
  Tid worker = 0;
  const Pid program = machine_.Launch({}, [&](Platform& pf) -> std::uint32_t {
    worker = pf.threads.CurrentId();
    pf.clock.Sleep(kInfinite);
    return 0;
  });
  machine_.RunFor(1);
  ASSERT_NE(worker, 0u);
  auto handle = pf_.threads.Open(worker, kThreadSetInformation | kThreadQueryInformation);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(handle->SetPriority(kThreadPriorityBelowNormal));
  EXPECT_EQ(machine_.ThreadPriorityOf(worker), kThreadPriorityBelowNormal);
  EXPECT_EQ(handle->Priority(), kThreadPriorityBelowNormal);
  EXPECT_FALSE(handle->Terminate(0));  // no THREAD_TERMINATE
  machine_.Exit(program);
}

TEST_F(SimProcessControl, SnapshotShowsEachThreadsPriority) {
  namespace pe = nt::process_entry;
  namespace te = nt::thread_entry;
  ProcessSpec desired;
  desired.image = L"worker.exe";
  desired.threads = 2;
  desired.priority_class = kBelowNormalPriorityClass;  // base 6
  const Pid target = machine_.Spawn(desired);
  const auto tids = machine_.ThreadIdsOf(target);
  pf_.threads.Open(tids[1], kThreadSetInformation)->SetPriority(kThreadPriorityLowest);

  std::vector<unsigned char> buffer(1 << 16);
  std::uint32_t returned = 0;
  ASSERT_EQ(pf_.native.QuerySystemInformation(kSystemProcessInformation, buffer.data(),
                                              static_cast<std::uint32_t>(buffer.size()), &returned),
            kStatusSuccess);
  const unsigned char* at = buffer.data();
  for (;;) {
    if (nt::Load<std::uint64_t>(at, pe::kUniqueProcessId) == target) break;
    const auto next = nt::Load<std::uint32_t>(at, pe::kNextEntryOffset);
    ASSERT_NE(next, 0u) << "worker not listed";
    at += next;
  }
  EXPECT_EQ(nt::Load<std::int32_t>(at, pe::kBasePriority), 6);
  EXPECT_EQ(nt::Load<std::int32_t>(at + pe::kThreads, te::kPriority), 6);
  EXPECT_EQ(nt::Load<std::int32_t>(at + pe::kThreads + te::kSize, te::kPriority), 4);
  EXPECT_EQ(nt::Load<std::uint64_t>(at, pe::kWorkingSetSize), 4u << 20);
  machine_.SetMemoryOf(target, 9u << 20, 7u << 20);
  ASSERT_EQ(pf_.native.QuerySystemInformation(kSystemProcessInformation, buffer.data(),
                                              static_cast<std::uint32_t>(buffer.size()), &returned),
            kStatusSuccess);
  EXPECT_EQ(nt::Load<std::uint64_t>(at, pe::kWorkingSetSize), 9u << 20);
  EXPECT_EQ(nt::Load<std::uint64_t>(at, pe::kPagefileUsage), 7u << 20);
}

// --- starting programs as the desktop user -------------------------------------

TEST_F(SimProcessControl, DesktopUserStartFailsWithoutAShell) {
  const LaunchRequest request{L"", L"C:\\Tools\\editor.exe file.txt", L"C:\\Work", 0};
  const auto before = machine_.RunningPids().size();
  EXPECT_EQ(pf_.processes.StartAsDesktopUser(request), nullptr);
  EXPECT_EQ(pf_.processes.LastError(), 1400u);
  EXPECT_EQ(machine_.RunningPids().size(), before);
  // A shell that has gone away is as good as none.
  const Pid shell = machine_.Spawn({.image = L"explorer.exe"});
  machine_.SetDesktopShell(shell);
  machine_.Exit(shell);
  EXPECT_EQ(pf_.processes.StartAsDesktopUser(request), nullptr);
  const auto launches = machine_.Launches();
  ASSERT_EQ(launches.size(), 2u);
  for (const auto& launch : launches) {
    EXPECT_EQ(launch.verb, L"desktop-user");
    EXPECT_EQ(launch.command_line, request.command_line);
    EXPECT_EQ(launch.started, 0u);
  }
}

TEST_F(SimProcessControl, DesktopUserStartRunsAsTheShellsOwner) {
  ProcessSpec explorer;
  explorer.image = L"explorer.exe";
  explorer.user = L"bob";
  explorer.domain = L"OFFICE";
  explorer.session = 2;
  const Pid shell = machine_.Spawn(explorer);
  machine_.SetDesktopShell(shell);
  const LaunchRequest request{L"", L"\"C:\\Tools\\editor.exe\" notes.txt", L"C:\\Work", 0};
  auto handle = pf_.processes.StartAsDesktopUser(request);
  ASSERT_NE(handle, nullptr);
  const Pid started = handle->Id();

  std::wstring user, domain;
  ASSERT_TRUE(pf_.processes.OwnerAccount(started, &user, &domain));
  EXPECT_EQ(user, L"bob");
  EXPECT_EQ(domain, L"OFFICE");
  std::uint32_t session = 0, level = 0;
  ASSERT_TRUE(pf_.processes.SessionOfProcess(started, &session));
  EXPECT_EQ(session, 2u);
  ASSERT_EQ(pf_.processes.IntegrityLevel(started, &level), kErrorSuccess);
  EXPECT_EQ(level, 8192u);  // unelevated, though the engine runs high
  EXPECT_EQ(machine_.PlatformFor(started).system.CurrentDirectory(), L"C:\\Work");
  EXPECT_EQ(machine_.PlatformFor(started).system.CommandLine(), request.command_line);

  const auto launches = machine_.Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].caller, me_);
  EXPECT_EQ(launches[0].verb, L"desktop-user");
  EXPECT_EQ(launches[0].folder, L"C:\\Work");
  EXPECT_EQ(launches[0].started, started);

  // An ordinary start inherits the caller's account and integrity instead.
  auto plain = pf_.processes.Start({L"", L"C:\\Tools\\editor.exe", L"", 0});
  ASSERT_NE(plain, nullptr);
  ASSERT_TRUE(pf_.processes.OwnerAccount(plain->Id(), &user, &domain));
  EXPECT_EQ(user, L"Administrator");
  ASSERT_EQ(pf_.processes.IntegrityLevel(plain->Id(), &level), kErrorSuccess);
  EXPECT_EQ(level, 12288u);
}

TEST_F(SimProcessControl, DesktopUserStartRunsARegisteredProgram) {
  machine_.SetDesktopShell(machine_.Spawn({.image = L"explorer.exe"}));
  std::wstring seen_user;
  machine_.RegisterProgram(L"helper.exe", [&](Platform& pf) -> std::uint32_t {
    pf.system.UserName(&seen_user);
    return 5;
  });
  auto handle = pf_.processes.StartAsDesktopUser({L"C:\\Tools\\helper.exe", L"helper.exe", L"", 0});
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(pf_.sync.Wait(*handle, 1000), kWaitObject0);
  EXPECT_EQ(seen_user, L"alice");
  EXPECT_EQ(machine_.ExitCodeOf(handle->Id()), 5u);
}

}  // namespace
}  // namespace zp::sim
