// The per-process rules as the governor cycle applies them, on the
// simulated machine: what each rule changes, and when it looks again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config_document.h"
#include "engine/governor.h"
#include "platform/sim/sim_machine.h"
#include "power/vista_power.h"
#include "sim_engine.h"

namespace zp::engine {
namespace {

using platform::kBalancedPlan;
using platform::kHighPerformancePlan;
using platform::kPowerSaverPlan;
using platform::Pid;

constexpr const wchar_t* kConfigChange = L"Local\\rareGovernorConfigChange";

// An engine governing a simulated machine under a given document.
struct Rules : test::SimEngine {
  explicit Rules(std::wstring_view document) {
    test::StoreConfigDocument(machine, document);
    governor = std::make_unique<Governor>(platform, process);
    EXPECT_EQ(governor->Startup(), Governor::kOk);
  }
  ~Rules() {
    if (governor) governor->Shutdown();
  }

  Pid Spawn(std::wstring image, std::wstring user = L"alice") {
    return machine.Spawn({.image = image, .path = L"C:\\apps\\" + image, .user = user});
  }
  void Cycle(int count = 1) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(governor->RunCycle());
  }
  // A companion stores a new document and says so.
  void Reload(std::wstring_view document) {
    test::StoreConfigDocument(machine, document);
    machine.SetNamedEvent(kConfigChange);
  }
  std::vector<std::uint32_t> AwakeCalls() const {
    std::vector<std::uint32_t> flags;
    for (const auto& call : machine.ExecutionStateCalls(engine)) flags.push_back(call.flags);
    return flags;
  }

  EngineProcess process;
  std::unique_ptr<Governor> governor;
};

// === what each rule changes ================================================

struct ApplyCase {
  const char* name;
  const wchar_t* document;
  std::function<bool(const sim::SimMachine&, Pid)> applied;
};

class RuleApplies : public testing::TestWithParam<ApplyCase> {};

TEST_P(RuleApplies, ToANewProcessAndOnlyToTheOneItNames) {
  Rules r(GetParam().document);
  const Pid named = r.Spawn(L"game.exe");
  const Pid other = r.Spawn(L"editor.exe");
  r.Cycle();
  EXPECT_TRUE(GetParam().applied(r.machine, named));
  EXPECT_FALSE(GetParam().applied(r.machine, other));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuleApplies,
    testing::Values(
        ApplyCase{"disallowed", L"DisallowedProcesses=game.exe",
                  [](const sim::SimMachine& m, Pid p) { return m.ExitCodeOf(p) == 1u; }},
        ApplyCase{"disallowed_by_path",
                  L"DisallowedProcesses=c:\\apps\\g*\r\n"
                  L"MatchWildcardsToPathnames=true",
                  [](const sim::SimMachine& m, Pid p) { return !m.IsRunning(p); }},
        ApplyCase{"affinity", L"DefaultAffinities=game.exe,1-2",
                  [](const sim::SimMachine& m, Pid p) { return m.AffinityOf(p) == 0b110u; }},
        ApplyCase{"priority_class", L"DefaultPriorities=game.exe,128",
                  [](const sim::SimMachine& m, Pid p) { return m.PriorityClassOf(p) == 128u; }},
        ApplyCase{"thread_boost", L"DisableThreadPriorityBoost=game.exe",
                  [](const sim::SimMachine& m, Pid p) { return m.PriorityBoostDisabledOf(p); }},
        ApplyCase{"io_priority", L"DefaultIOPriorities=game.exe,0",
                  [](const sim::SimMachine& m, Pid p) { return m.IoPriorityOf(p) == 0u; }},
        ApplyCase{"memory_priority", L"DefaultMemoryPriorities=game.exe,1",
                  [](const sim::SimMachine& m, Pid p) { return m.PagePriorityOf(p) == 1u; }}),
    [](const testing::TestParamInfo<ApplyCase>& param) { return std::string(param.param.name); });

// An allowed entry spares a disallowed process; a qualifier names whose
// processes the entry means.
TEST(DisallowedProcesses, AllowedAndQualifiedEntries) {
  struct Case {
    const wchar_t* document;
    const wchar_t* user;
    bool ended;
  } cases[] = {
      {L"DisallowedProcesses=game.exe\r\nAllowedProcesses=game.exe", L"alice", false},
      {L"DisallowedProcesses=*.exe\r\nAllowedProcesses=gam?.exe", L"alice", false},
      {L"DisallowedProcesses=game.exe:bob", L"alice", false},
      {L"DisallowedProcesses=game.exe:bob", L"bob", true},
      {L"DisallowedProcesses=game.exe\r\nAllowedProcesses=game.exe:bob", L"alice", true},
      {L"DisallowedProcesses=game.exe\r\nAllowedProcesses=game.exe:bob", L"bob", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.document, c.document + wcslen(c.document))
                                    << " / " << (c.user[0] == L'a' ? "alice" : "bob"));
    Rules r(std::wstring(c.document) + L"\r\nManageOnlyCurrentUser=false");
    const Pid game = r.Spawn(L"game.exe", c.user);
    r.Cycle(2);
    EXPECT_EQ(!r.machine.IsRunning(game), c.ended);
  }
}

// A process that refuses to be ended still gets the other rules, and the
// next fresh look tries again; a quiet cycle does not.
TEST(DisallowedProcesses, ARefusedTerminationIsRetriedAtTheNextFreshLook) {
  Rules r(L"DisallowedProcesses=game.exe\r\nDefaultAffinities=game.exe,0");
  const Pid game = r.machine.Spawn({.image = L"game.exe",
                                    .path = L"C:\\apps\\game.exe",
                                    .denied_access = platform::kProcessTerminate});
  const auto terminate_opens = [&] {
    int opens = 0;
    for (const auto& call : r.machine.OpenCalls()) {
      if (call.target == game && (call.access & platform::kProcessTerminate) != 0) ++opens;
    }
    return opens;
  };
  r.Cycle();
  EXPECT_TRUE(r.machine.IsRunning(game));
  EXPECT_EQ(r.machine.AffinityOf(game), 0b1u);
  EXPECT_EQ(terminate_opens(), 1);
  r.Cycle(2);
  EXPECT_EQ(terminate_opens(), 1);
  r.Reload(L"DisallowedProcesses=game.exe\r\nUpdateSpeedCore=900");
  r.Cycle();
  EXPECT_EQ(terminate_opens(), 2);
}

// However broad the pattern, the engine does not end itself nor a process
// the session needs.
TEST(DisallowedProcesses, NeverEndTheEngineOrTheSession) {
  Rules r(L"DisallowedProcesses=*\r\nManageOnlyCurrentUser=false");
  const Pid csrss = r.Spawn(L"csrss.exe", L"SYSTEM");
  const Pid winlogon = r.Spawn(L"winlogon.exe", L"SYSTEM");
  const Pid game = r.Spawn(L"game.exe");
  r.Cycle(2);
  EXPECT_TRUE(r.machine.IsRunning(r.engine));
  EXPECT_TRUE(r.machine.IsRunning(csrss));
  EXPECT_TRUE(r.machine.IsRunning(winlogon));
  EXPECT_FALSE(r.machine.IsRunning(game));
}

// Whatever broad pattern a rule names, a second engine (started to send
// "/exit"), the command line and the shell's and session's hosts keep
// running, the engine keeps governing, and each spared process is traced
// once, not at every fresh look.
TEST(BroadRules, NeverEndTheProductsProgramsOrTheShell) {
  struct Case {
    const char* what;
    const wchar_t* rule;
  } cases[] = {
      {"disallow everything", L"DisallowedProcesses=*"},
      {"disallow all but one", L"DisallowedProcesses=!allowed.exe"},
      {"disallow by path", L"DisallowedProcesses=c:\\*\r\nMatchWildcardsToPathnames=true"},
      {"no instance at all", L"InstanceLimitedProcesses=*;0"},
      {"watchdog end", L"[AdvancedRules]\r\nWatchdogRules2=*;0;0;101;0;-;-;2;-;-;-;-"},
      {"watchdog restart", L"[AdvancedRules]\r\nWatchdogRules2=*;1;0;101;0;-;-;2;-;-;-;-"},
  };
  const wchar_t* const kSpared[] = {L"explorer.exe", L"sihost.exe", L"fontdrvhost.exe",
                                    L"WUDFHost.exe", L"ctfmon.exe", L"dwm.exe",
                                    L"taskhostw.exe"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rules r(std::wstring(L"ForcedMode=true\r\nManageOnlyCurrentUser=false\r\n") + c.rule);
    std::vector<std::pair<Pid, std::wstring>> own;
    std::vector<Pid> shell;
    for (const wchar_t* image : kSpared) {
      shell.push_back(r.machine.Spawn(
          {.image = image, .path = std::wstring(L"C:\\Windows\\System32\\") + image}));
    }
    const Pid app = r.Spawn(L"app.exe");
    // "ZPgovernor.exe /exit" three times in a row, and the command line.
    for (int round = 0; round < 3; ++round) {
      own.emplace_back(r.machine.Spawn({.image = L"ZPgovernor.exe",
                                        .path = L"C:\\zp\\ZPgovernor.exe",
                                        .command_line = L"\"C:\\zp\\ZPgovernor.exe\" /exit"}),
                       L"ZPgovernor.exe");
      own.emplace_back(r.machine.Spawn({.image = L"ZPctl.exe",
                                        .path = L"C:\\zp\\ZPctl.exe",
                                        .command_line = L"ZPctl.exe status"}),
                       L"ZPctl.exe");
      r.Cycle(2);
    }
    EXPECT_TRUE(r.machine.IsRunning(r.engine));
    // The rule does act on what it may end.
    EXPECT_FALSE(r.machine.IsRunning(app));
    const auto lines = r.machine.DebugLines(r.engine);
    for (const auto& [pid, image] : own) {
      EXPECT_TRUE(r.machine.IsRunning(pid)) << testing::PrintToString(image) << " " << pid;
      const std::wstring refusal = L"ProcessEnder: not ending " + image + L" (" +
                                   std::to_wstring(pid) + L"): one of ZPGovernor's own programs";
      EXPECT_EQ(std::count(lines.begin(), lines.end(), refusal), 1)
          << testing::PrintToString(refusal);
    }
    for (const Pid pid : shell) EXPECT_TRUE(r.machine.IsRunning(pid)) << pid;
  }
}

// A disallowed service host has its services stopped through the service
// manager instead of being killed (whose recovery actions would start them
// again); a host of a service the session needs is left whole.
TEST(DisallowedProcesses, AServiceHostIsEndedThroughTheServiceManager) {
  Rules r(L"DisallowedProcesses=hoster.exe,netsvc.exe");
  const Pid host = r.Spawn(L"hoster.exe");
  r.machine.AddService({.name = L"Sync",
                        .type = platform::kServiceWin32ShareProcess,
                        .running = true,
                        .host = host});
  const Pid needed = r.Spawn(L"netsvc.exe");
  r.machine.AddService({.name = L"Dhcp",
                        .type = platform::kServiceWin32ShareProcess,
                        .running = true,
                        .host = needed});
  r.machine.AddService({.name = L"Extra",
                        .type = platform::kServiceWin32ShareProcess,
                        .running = true,
                        .host = needed});
  r.Cycle(2);
  EXPECT_EQ(r.machine.ServiceState(L"Sync"), platform::kServiceStopped);
  EXPECT_TRUE(r.machine.IsRunning(host));  // asked, not killed
  EXPECT_TRUE(r.machine.IsRunning(needed));
  EXPECT_EQ(r.machine.ServiceState(L"Dhcp"), platform::kServiceRunning);
  EXPECT_EQ(r.machine.ServiceState(L"Extra"), platform::kServiceRunning);
}

// === when a rule looks again ===============================================

// A default affinity is put back by every fresh look (first cycle, reload,
// every cycle in ForcedMode); in between, a mask the user changed is left
// alone, even when another program starts.
TEST(RuleTiming, DefaultAffinityIsReappliedOnlyOnAFreshLook) {
  struct Case {
    const char* name;
    const wchar_t* document;
    std::function<void(Rules&)> between;
    bool reapplied;
  } cases[] = {
      {"quiet cycle", L"DefaultAffinities=game.exe,0", [](Rules&) {}, false},
      {"reload", L"DefaultAffinities=game.exe,0",
       [](Rules& r) { r.Reload(L"DefaultAffinities=game.exe,0\r\nUpdateSpeedCore=900"); }, true},
      {"admission", L"DefaultAffinities=game.exe,0", [](Rules& r) { r.Spawn(L"new.exe"); }, false},
      {"forced mode", L"DefaultAffinities=game.exe,0\r\nForcedMode=true", [](Rules&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rules r(c.document);
    const Pid game = r.Spawn(L"game.exe");
    r.Cycle();
    ASSERT_EQ(r.machine.AffinityOf(game), 0b1u);
    r.machine.SetAffinityOf(game, 0b1111);  // the user widens it again
    r.Cycle();
    c.between(r);
    r.Cycle();
    EXPECT_EQ(r.machine.AffinityOf(game), c.reapplied ? 0b1u : 0b1111u);
  }
}

// A cycle that admits a process gives the newcomer every rule that names
// it, and leaves what the user set by hand on the others.
TEST(RuleTiming, AnAdmissionAppliesTheRulesToTheNewcomerOnly) {
  Rules r(
      L"DefaultAffinities=game.exe,0\r\nDefaultPriorities=game.exe,16384\r\nPC=game.exe\r\n"
      L"DefaultPowerSchemes=game.exe;power saver");
  const Pid first = r.Spawn(L"game.exe");
  r.Cycle();
  ASSERT_EQ(r.machine.AffinityOf(first), 0b1u);
  ASSERT_EQ(r.machine.PriorityClassOf(first), platform::kBelowNormalPriorityClass);
  r.machine.SetAffinityOf(first, 0b1111);
  r.machine.SetPriorityClassOf(first, platform::kNormalPriorityClass);
  r.Cycle();
  const Pid second = r.Spawn(L"game.exe");
  r.Cycle();
  EXPECT_EQ(r.machine.AffinityOf(second), 0b1u);
  EXPECT_EQ(r.machine.PriorityClassOf(second), platform::kBelowNormalPriorityClass);
  EXPECT_EQ(r.machine.AffinityOf(first), 0b1111u);
  EXPECT_EQ(r.machine.PriorityClassOf(first), platform::kNormalPriorityClass);
  EXPECT_EQ(r.governor->rules().active_plan_rules(), 2u);
  // The newcomer keeps the machine awake on its own once the first is gone.
  r.machine.Exit(first);
  r.Cycle();
  const std::size_t before = r.AwakeCalls().size();
  r.Cycle();
  EXPECT_EQ(r.AwakeCalls().size(), before + 1);
  EXPECT_EQ(r.machine.ActivePowerPlan(), kPowerSaverPlan);
}

TEST(RuleTiming, IoAndMemoryPrioritiesFollowForcedMode) {
  Rules r(
      L"DefaultIOPriorities=game.exe,1\r\nDefaultMemoryPriorities=game.exe,3\r\n"
      L"ForcedMode=true");
  const Pid game = r.Spawn(L"game.exe");
  r.Cycle();
  EXPECT_EQ(r.machine.IoPriorityOf(game), 1u);
  EXPECT_EQ(r.machine.PagePriorityOf(game), 3u);
}

// === instance limits =======================================================

TEST(InstanceLimits, TheInstanceBeyondTheLimitIsEndedPerUserOrForAll) {
  struct Case {
    const char* name;
    const wchar_t* document;
    std::vector<const wchar_t*> users;  // in start order; the last is judged
    bool last_ended;
  } cases[] = {
      {"fourth of three",
       L"InstanceLimitedProcesses=game.exe;3",
       {L"alice", L"alice", L"alice", L"alice"},
       true},
      {"third of three",
       L"InstanceLimitedProcesses=game.exe;3",
       {L"alice", L"alice", L"alice"},
       false},
      {"other users do not count",
       L"InstanceLimitedProcesses=game.exe;3",
       {L"bob", L"bob", L"bob", L"alice"},
       false},
      {"all users count",
       L"InstanceLimitedProcesses=game.exe;3\r\n"
       L"ApplyInstanceCountLimitsToAllUsers=true",
       {L"bob", L"bob", L"bob", L"alice"},
       true},
      {"pattern", L"InstanceLimitedProcesses=gam*;1", {L"alice", L"alice"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rules r(std::wstring(c.document) + L"\r\nManageOnlyCurrentUser=false");
    std::vector<Pid> pids;
    for (const wchar_t* user : c.users) {
      pids.push_back(r.Spawn(L"game.exe", user));
      r.Cycle();
    }
    for (std::size_t i = 0; i + 1 < pids.size(); ++i) EXPECT_TRUE(r.machine.IsRunning(pids[i]));
    EXPECT_EQ(!r.machine.IsRunning(pids.back()), c.last_ended);
    if (c.last_ended) {
      EXPECT_EQ(r.machine.ExitCodeOf(pids.back()), 0u);
      EXPECT_FALSE(r.governor->table().contains(pids.back()));
    }
  }
}

// Instances that appear in the same snapshot count each other.
TEST(InstanceLimits, InstancesSeenTogetherCountEachOther) {
  Rules r(L"InstanceLimitedProcesses=game.exe;2");
  const Pid a = r.Spawn(L"game.exe");
  const Pid b = r.Spawn(L"game.exe");
  const Pid c = r.Spawn(L"game.exe");
  r.Cycle();
  EXPECT_TRUE(r.machine.IsRunning(a));
  EXPECT_TRUE(r.machine.IsRunning(b));
  EXPECT_FALSE(r.machine.IsRunning(c));
}

// === the log file ==========================================================

// A process a rule ended is a record of the log file too, unless logging is
// off, as are the trim thread's events; the records are written out by the
// time the engine has shut down.
TEST(RuleLogging, EndedProcessesAreLoggedUnlessLoggingIsOff) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    Rules r(std::wstring(L"DisallowedProcesses=game.exe\r\nInstanceLimitedProcesses=tool.exe;1") +
            (disabled ? L"\r\nLogDisable=true" : L""));
    const Pid game = r.Spawn(L"game.exe");
    r.Spawn(L"tool.exe");
    r.Cycle();
    const Pid second_tool = r.Spawn(L"tool.exe");
    r.Cycle();
    ASSERT_FALSE(r.machine.IsRunning(game));
    ASSERT_FALSE(r.machine.IsRunning(second_tool));
    const std::wstring path = r.governor->log_writer()->log_path();
    EXPECT_EQ(path, L"C:\\Users\\alice\\AppData\\Roaming\\Corvanta\\logs\\yelbgvr.log");
    r.governor->Shutdown();
    r.governor.reset();

    const auto bytes = r.machine.ReadFileBytes(path);
    if (disabled) {
      EXPECT_FALSE(bytes.has_value());
      continue;
    }
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->size() % log::kRecordSize, 0u);
    // The rules' records, among those of the trim thread.
    std::vector<log::RecordFields> records;
    int trim_records = 0;
    for (std::size_t at = 0; at < bytes->size(); at += log::kRecordSize) {
      const auto* first = reinterpret_cast<const std::byte*>(bytes->data() + at);
      const auto record = log::DecodeRecord(std::span<const std::byte>(first, log::kRecordSize));
      ASSERT_TRUE(record.has_value());
      if (record->event.code == log::kEventDisallowedEnded ||
          record->event.code == log::kEventInstanceLimitEnded) {
        records.push_back(*record);
      }
      trim_records += record->event.code == log::kEventTrimInterval;
    }
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(trim_records, 1) << "the trim thread logs through the same writer";
    EXPECT_EQ(records[0].event.code, log::kEventDisallowedEnded);
    EXPECT_EQ(records[0].event.pid, game);
    EXPECT_EQ(records[0].event.image, L"game.exe");
    EXPECT_EQ(records[0].event.user, L"alice");
    EXPECT_EQ(records[0].event.value, 1u);
    EXPECT_EQ(records[0].event.text, L"ZPGovernor: disallowed process game.exe (" +
                                         std::to_wstring(game) + L") terminated");
    EXPECT_EQ(records[1].event.code, log::kEventInstanceLimitEnded);
    EXPECT_EQ(records[1].event.pid, second_tool);
    EXPECT_EQ(records[1].event.image, L"tool.exe");
    EXPECT_EQ(records[1].event.value, 1u);
  }
}

// Starts and ends of governed processes are records only while their
// switches are on.
TEST(RuleLogging, StartsAndEndsFollowTheirSwitches) {
  struct Case {
    const wchar_t* document;
    bool starts, ends;
  } cases[] = {
      {L"", false, false},
      {L"LogProcessExecutions=true\r\nLogProcessTerminations=true", true, true},
      {L"LogProcessTerminations=true", false, true},
      {L"LogProcessExecutions=true\r\nLogProcessTerminations=true\r\nLogDisable=true", false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.document)));
    Rules r(c.document);
    const Pid editor = r.Spawn(L"editor.exe");
    r.Cycle();
    r.machine.Exit(editor, 0);
    r.Cycle();
    const std::wstring path = r.governor->log_writer()->log_path();
    r.governor->Shutdown();
    r.governor.reset();
    std::vector<log::RecordFields> records;
    if (const auto bytes = r.machine.ReadFileBytes(path)) {
      for (std::size_t at = 0; at + log::kRecordSize <= bytes->size(); at += log::kRecordSize) {
        const auto* first = reinterpret_cast<const std::byte*>(bytes->data() + at);
        const auto record = log::DecodeRecord(std::span<const std::byte>(first, log::kRecordSize));
        ASSERT_TRUE(record.has_value());
        if (record->event.pid == editor) records.push_back(*record);
      }
    }
    std::vector<std::wstring> texts;
    for (const auto& record : records) {
      EXPECT_EQ(record.event.image, L"editor.exe");
      EXPECT_EQ(record.event.user, L"alice");
      texts.push_back(record.event.text);
    }
    std::vector<std::wstring> expected;
    const std::wstring id = std::to_wstring(editor);
    if (c.starts) expected.push_back(L"ZPGovernor: editor.exe (" + id + L") started");
    if (c.ends) expected.push_back(L"ZPGovernor: editor.exe (" + id + L") ended");
    EXPECT_EQ(texts, expected);
  }
}

// === power-plan rules and high-performance mode ============================

// Two processes switch the machine to their plan; the user's plan comes back
// only when the last of them has ended, and its note goes with it.
TEST(PowerPlanRules, TheUsersPlanComesBackWhenTheLastRuleProcessEnds) {
  Rules r(L"DefaultPowerSchemes=game.exe;power saver");
  ASSERT_EQ(r.machine.ActivePowerPlan(), kBalancedPlan);
  const Pid first = r.Spawn(L"game.exe");
  r.Cycle();
  EXPECT_EQ(r.machine.ActivePowerPlan(), kPowerSaverPlan);
  EXPECT_EQ(test::NotedUserPlan(r.platform), kBalancedPlan);
  const Pid second = r.Spawn(L"game.exe");
  r.Cycle();
  EXPECT_EQ(r.governor->rules().active_plan_rules(), 2u);

  r.machine.Exit(first);
  r.Cycle();
  EXPECT_EQ(r.machine.ActivePowerPlan(), kPowerSaverPlan);
  r.machine.Exit(second);
  r.Cycle();
  EXPECT_EQ(r.machine.ActivePowerPlan(), kBalancedPlan);
  EXPECT_FALSE(test::NotedUserPlan(r.platform).has_value());
  EXPECT_EQ(r.governor->rules().active_plan_rules(), 0u);
}

// Shutdown gives the user's plan back while a rule holds the machine, and
// never activates a plan saved for a rule that has long ended.
TEST(PowerPlanRules, ShutdownGivesBackOnlyAPlanARuleHolds) {
  {
    Rules r(L"DefaultPowerSchemes=game.exe;power saver");
    r.Spawn(L"game.exe");
    r.Cycle();
    ASSERT_EQ(r.machine.ActivePowerPlan(), kPowerSaverPlan);
    r.governor->Shutdown();
    r.governor.reset();
    EXPECT_EQ(r.machine.ActivePowerPlan(), kBalancedPlan);
    EXPECT_TRUE(test::LedgerNotes(r.platform).empty());
  }
  {
    Rules r(L"DefaultPowerSchemes=game.exe;power saver");
    const Pid game = r.Spawn(L"game.exe");
    r.Cycle();
    r.machine.Exit(game);
    r.Cycle();
    // The user picks another plan after the rule's process has ended.
    r.machine.SetActivePowerPlan(kHighPerformancePlan);
    r.governor->Shutdown();
    r.governor.reset();
    EXPECT_EQ(r.machine.ActivePowerPlan(), kHighPerformancePlan);
  }
}

// A reload that drops the rule gives the plan back while the process runs.
TEST(PowerPlanRules, ARemovedRuleGivesItsPlanBack) {
  Rules r(L"DefaultPowerSchemes=game.exe;power saver");
  r.Spawn(L"game.exe");
  r.Cycle();
  ASSERT_EQ(r.machine.ActivePowerPlan(), kPowerSaverPlan);
  r.Reload(L"UpdateSpeedCore=1000");
  r.Cycle();
  EXPECT_EQ(r.machine.ActivePowerPlan(), kBalancedPlan);
}

TEST(HighPerformanceMode, EnteredWhileAListedProgramRunsAndLeftWhenTheLastEnds) {
  Rules r(L"AutomaticHighPerfModeProcessPaths=c:\\apps\\game*.exe");
  const Pid a = r.Spawn(L"game.exe");
  const Pid b = r.Spawn(L"game2.exe");
  r.Cycle();
  EXPECT_EQ(r.machine.ActivePowerPlan(), power::kCustomHighPerfPlan);
  EXPECT_EQ(r.governor->rules().high_performance_running(), 2u);
  r.machine.Exit(a);
  r.Cycle();
  EXPECT_EQ(r.machine.ActivePowerPlan(), power::kCustomHighPerfPlan);
  r.machine.Exit(b);
  r.Cycle();
  EXPECT_EQ(r.machine.ActivePowerPlan(), kBalancedPlan);
  EXPECT_EQ(r.governor->rules().high_performance_running(), 0u);
}

// === watchdog rules through the cycle =====================================

// A process above 90 % of the machine for 10 s is ended, measured even with
// the restraint off; a dip below the threshold starts the time again.
TEST(WatchdogInTheCycle, EndsAProcessThatStaysBusyAndADipRestartsTheTime) {
  Rules r(
      L"OocOn=false\r\nUpdateSpeedCore=1000\r\n"
      L"[AdvancedRules]\r\nWatchdogRules2=busy.exe;0;0;90;10000;-;-;1;-;-;-;-");
  const Pid busy = r.Spawn(L"busy.exe");
  r.machine.SetCpuLoad(busy, 4.0);  // every processor of the machine
  r.Cycle(7);
  ASSERT_TRUE(r.machine.IsRunning(busy));
  r.machine.SetCpuLoad(busy, 0.0);
  r.Cycle();
  r.machine.SetCpuLoad(busy, 4.0);
  r.Cycle(9);
  EXPECT_TRUE(r.machine.IsRunning(busy));
  r.Cycle(4);
  EXPECT_FALSE(r.machine.IsRunning(busy));
  EXPECT_EQ(r.machine.ExitCodeOf(busy), 1u);
}

// A reload builds each process's states from the new rules.
TEST(WatchdogInTheCycle, AReloadReplacesTheRules) {
  Rules r(
      L"UpdateSpeedCore=1000\r\n"
      L"[AdvancedRules]\r\nWatchdogRules2=busy.exe;0;0;90;600000;-;-;1;-;-;-;-");
  const Pid busy = r.Spawn(L"busy.exe");
  r.machine.SetCpuLoad(busy, 4.0);
  r.Cycle(5);
  ASSERT_TRUE(r.machine.IsRunning(busy));
  r.Reload(
      L"UpdateSpeedCore=1000\r\nOocOn=false\r\n"
      L"[AdvancedRules]\r\nWatchdogRules2=busy.exe;0;0;90;3000;-;-;1;-;-;-;-");
  r.Cycle(8);
  EXPECT_FALSE(r.machine.IsRunning(busy));
}

// === keep-awake ============================================================

TEST(KeepAwake, EachCycleResetsTheTimersTheListedProcessesNeed) {
  struct Case {
    const char* name;
    const wchar_t* document;
    std::vector<std::uint32_t> per_cycle;  // calls made in one cycle
  } cases[] = {
      {"pc", L"PC=game.exe", {3}},
      {"display", L"Display=game.exe", {2}},
      {"system only", L"AllowDisplaysPreventPC=game.exe", {1}},
      // Keeping the display on does not keep the machine from sleeping: the
      // system call still follows.
      {"display then system", L"Display=game.exe\r\nAllowDisplaysPreventPC=zz.exe", {2, 1}},
      {"none", L"PC=other.exe", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rules r(c.document);
    r.Spawn(L"game.exe");
    r.Spawn(L"zz.exe");
    r.Cycle();
    const std::size_t before = r.AwakeCalls().size();
    r.Cycle();
    const std::vector<std::uint32_t> all = r.AwakeCalls();
    EXPECT_EQ(
        std::vector<std::uint32_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        c.per_cycle);
  }
}

TEST(KeepAwake, StopsWhenTheProcessEnds) {
  Rules r(L"PC=game.exe");
  const Pid game = r.Spawn(L"game.exe");
  r.Cycle(2);
  r.machine.Exit(game);
  r.Cycle();
  const std::size_t calls = r.AwakeCalls().size();
  r.Cycle(3);
  EXPECT_EQ(r.AwakeCalls().size(), calls);
  EXPECT_EQ(r.governor->rules().keeping_awake(), 0u);
}

}  // namespace
}  // namespace zp::engine
