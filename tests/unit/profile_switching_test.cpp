// Activity profiles in the governor cycle on the simulated machine: trigger
// processes enter and leave profiles, with their plans and services, the
// state companions read, requests by hand, reloads while the engine runs,
// and what a killed engine leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "config/recovery_journal.h"
#include "config/registry_values.h"
#include "engine/governor.h"
#include "platform/sim/sim_machine.h"
#include "profiles/kinetra.h"
#include "profiles/profile_registry.h"
#include "resources/embedded_resources.h"
#include "sim_engine.h"
#include "trace_hook.h"

namespace zp::engine {
namespace {

using platform::kBalancedPlan;
using platform::kHighPerformancePlan;
using platform::kPowerSaverPlan;
using platform::kServiceRunning;
using platform::kServiceStopped;
using platform::Pid;
using platform::RegistryRoot;

// Two profiles of the user's: "Render" (70) on High performance, which
// stops services, and "Notes" (30) on Power saver, triggered by its own
// program or by anything its launcher starts.
constexpr const char* kUserDocument = R"({"Profiles": {"ProfileInfo": [
  {"Name": "Render", "DisplayName": "Rendering", "Priority": 70,
   "PowerProfile": {"ID": "8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C", "Name": "High performance"},
   "TriggerProcesses": [{"ProcessName": "render.exe"}],
   "AutoStopServices": [{"ServiceName": "Indexer"}, {"ServiceName": "Updater"},
                        {"ServiceName": "RpcSs"}, {"ServiceName": "..\\Indexer"},
                        {"ServiceName": ""}, {"ServiceName": "Idle"}],
   "AutoStopProcesses": []},
  {"Name": "Notes", "Priority": 30,
   "PowerProfile": {"ID": "A1841308-3541-4FAB-BC81-F71556F20B4A", "Name": "Power saver"},
   "TriggerProcesses": [{"ProcessName": "notes.exe"},
                        {"ParentProcess": {"ProcessName": "launcher.exe"}}],
   "AutoStopServices": [], "AutoStopProcesses": []}
]}})";

// The services the change ledger notes as stopped, in the order noted.
std::vector<std::wstring> NotedServices(platform::Platform& platform) {
  std::vector<std::wstring> names;
  for (const ledger::Note& note : test::LedgerNotes(platform)) {
    if (note.target.kind == ledger::Kind::kService) names.push_back(note.target.service);
  }
  return names;
}

struct Host : test::SimEngine {
  Host() {
    machine.SetOwnResource(
        profiles::kStockProfilesResource,
        std::string(resources::EmbeddedResourceBytes(profiles::kStockProfilesResource)));
    machine.AddService({.name = L"Indexer", .running = true});
    machine.AddService({.name = L"Updater", .running = true});
    machine.AddService({.name = L"RpcSs", .running = true});
    machine.AddService({.name = L"Idle"});
    WriteUser(kUserDocument);
  }

  std::wstring UserPath() const {
    return platform.system.RoamingAppDataFolder() + L"\\Corvanta\\user-ktprofiles.json";
  }
  void WriteUser(std::string bytes) { machine.WriteFile(UserPath(), std::move(bytes)); }
  // Saves the document and runs cycles until the watcher has reloaded it.
  void SaveAndReload(std::string bytes) {
    const std::uint64_t generation = governor->kinetra()->generation();
    WriteUser(std::move(bytes));
    for (int i = 0; i < 12 && governor->kinetra()->generation() == generation; ++i) Cycles(1);
    ASSERT_NE(governor->kinetra()->generation(), generation);
  }

  // `view`: the engine's process seen otherwise (null: as it is).
  void Start(platform::Platform* view = nullptr) {
    process.emplace();
    governor.emplace(view != nullptr ? *view : platform, *process);
    ASSERT_EQ(governor->Startup(), Governor::kOk);
  }
  // The engine ends without giving anything back, as a killed process does.
  void Kill() {
    governor.reset();
    process.reset();
  }
  void Cycles(int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(governor->RunCycle());
  }
  Pid Run(const std::wstring& image, Pid parent = 0) {
    return machine.Spawn({.image = image, .path = L"C:\\apps\\" + image, .parent = parent});
  }

  std::wstring Active() const { return registry.ReadProfile().value_or(Published{}).profile; }
  std::wstring InMemory() { return governor->kinetra()->current_profile_name(); }
  bool Running(const wchar_t* service) const {
    return machine.ServiceState(service) == kServiceRunning;
  }
  // Running, or asked to start (start requests do not wait).
  bool Started(const wchar_t* service) const {
    const auto state = machine.ServiceState(service);
    return state == kServiceRunning || state == platform::kServiceStartPending;
  }
  bool Stopped(const wchar_t* service) const {
    return machine.ServiceState(service) == kServiceStopped;
  }
  int StopsOf(const wchar_t* service) const {
    const auto calls = machine.ServiceCalls();
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const auto& call) {
      return call.call == sim::ServiceCall::kControl && call.service == service;
    }));
  }
  std::uint64_t Inducements() {
    return memory::UsageCounters(platform).Read(L"VolturnInducementCount");
  }
  bool Noted(const wchar_t* value) const {
    return machine.RegistryValue(RegistryRoot::kCurrentUser, L"alice", config::kCompanionKey, value)
        .has_value();
  }
  bool Logged(std::wstring_view line) const { return test::Traced(machine, engine, line); }
  // Asks for a profile by hand, as a companion does (empty: disengage).
  void Ask(const std::wstring& profile) {
    machine.SetRegistryString(RegistryRoot::kLocalMachine, L"", config::kDedodezoKey,
                              profiles::kManualEngageProfileValue, profile);
    auto event = platform.sync.OpenEvent(profiles::kManualTriggerEventName, 0x0002);
    ASSERT_NE(event, nullptr);
    event->Set();
  }

  using Published = profiles::ProfileRegistry::Published;
  mutable profiles::ProfileRegistry registry{platform};
  config::RecoveryJournal journal{platform};
  std::optional<EngineProcess> process;
  std::optional<Governor> governor;
};

TEST(ProfileSwitching, ATriggerEntersItsProfileAndItsEndGivesEverythingBack) {
  Host h;
  h.Start();
  const Pid render = h.Run(L"Render.EXE");  // names compare without regard to case
  h.Cycles(1);
  EXPECT_EQ(h.machine.ActivePowerPlan(), kHighPerformancePlan);
  EXPECT_EQ(h.Active(), L"Render");
  EXPECT_EQ(h.registry.ReadProfile()->display_name, L"Rendering");
  EXPECT_EQ(h.registry.ReadTrigger(), L"Render.EXE");
  const std::uint64_t entered = h.registry.ReadLastChange();
  EXPECT_NE(entered, 0u);
  EXPECT_EQ(h.Inducements(), 1u);
  EXPECT_TRUE(h.governor->profile_active());
  // Noted before anything changed, so a successor can give it back.
  EXPECT_EQ(test::NotedUserPlan(h.platform), kBalancedPlan);
  EXPECT_EQ(NotedServices(h.platform), (std::vector<std::wstring>{L"Indexer", L"Updater"}));
  h.Cycles(1);
  EXPECT_TRUE(h.Stopped(L"Indexer"));
  EXPECT_TRUE(h.Stopped(L"Updater"));
  // Refused: a service the session needs, names that are no service names,
  // and a service that does not run (left alone, not started on leave).
  EXPECT_TRUE(h.Running(L"RpcSs"));
  EXPECT_TRUE(h.Logged(L"WARNING: Service RpcSs is needed by the session. No action taken."));
  EXPECT_TRUE(h.Logged(L"WARNING: Not a service name: ..\\Indexer. No action taken."));
  EXPECT_TRUE(h.Logged(L"WARNING: Not a service name: . No action taken."));
  EXPECT_TRUE(h.Logged(L"Service is not started. No action taken."));
  // Staying in the profile changes nothing more.
  h.Cycles(3);
  EXPECT_EQ(h.StopsOf(L"Indexer"), 1);
  EXPECT_EQ(h.Inducements(), 1u);

  // Left in the cycle after the one that finds the trigger ended; the
  // services run by the next.
  h.machine.Exit(render);
  h.Cycles(3);
  EXPECT_EQ(h.machine.ActivePowerPlan(), kBalancedPlan);
  EXPECT_TRUE(h.Running(L"Indexer"));
  EXPECT_TRUE(h.Running(L"Updater"));
  EXPECT_FALSE(h.machine.ServiceState(L"Idle") == kServiceRunning);
  EXPECT_EQ(h.Active(), L"");
  EXPECT_FALSE(h.registry.ReadTrigger().has_value());
  EXPECT_GT(h.registry.ReadLastChange(), entered);
  EXPECT_FALSE(test::NotedUserPlan(h.platform).has_value());
  EXPECT_TRUE(NotedServices(h.platform).empty());
  EXPECT_FALSE(h.governor->profile_active());
  h.governor->Shutdown();
}

// The trace says each switch once: entering and leaving a profile are one
// "SetCurrentProfile" line each.
TEST(ProfileSwitching, EachSwitchIsTracedOnce) {
  Host h;
  h.Start();
  const auto count = [&h](std::wstring_view line) {
    const auto lines = h.machine.DebugLines(h.engine);
    return std::count(lines.begin(), lines.end(), line);
  };
  const auto empty_before = count(L"SetCurrentProfile EMPTY");
  const Pid render = h.Run(L"render.exe");
  h.Cycles(2);
  ASSERT_EQ(h.Active(), L"Render");
  EXPECT_EQ(count(L"SetCurrentProfile to Render"), 1);
  h.machine.Exit(render);
  h.Cycles(3);
  ASSERT_EQ(h.Active(), L"");
  EXPECT_EQ(count(L"SetCurrentProfile EMPTY"), empty_before + 1);
  h.governor->Shutdown();
}

TEST(ProfileSwitching, HigherPriorityWinsAndStaysWhileAnyCandidateIsLeft) {
  Host h;
  h.Start();
  const Pid launcher = h.Run(L"launcher.exe");
  const Pid game = h.Run(L"game.exe", launcher);
  h.Cycles(1);
  EXPECT_EQ(h.Active(), L"Notes");  // through the parent
  EXPECT_EQ(h.registry.ReadTrigger(), L"game.exe");
  EXPECT_EQ(h.machine.ActivePowerPlan(), kPowerSaverPlan);

  const Pid render = h.Run(L"render.exe");
  h.Cycles(1);
  EXPECT_EQ(h.Active(), L"Render");
  EXPECT_EQ(h.machine.ActivePowerPlan(), kHighPerformancePlan);
  // The plan to go back to is the user's, not the one Notes switched to.
  EXPECT_EQ(test::NotedUserPlan(h.platform), kBalancedPlan);

  h.machine.Exit(render);
  h.Cycles(2);
  EXPECT_EQ(h.Active(), L"Render");

  // A trigger still counts in the cycle that finds it ended.
  h.machine.Exit(game);
  h.Cycles(2);
  // The launcher itself triggers nothing: no candidate is left.
  EXPECT_EQ(h.Active(), L"");
  EXPECT_EQ(h.machine.ActivePowerPlan(), kBalancedPlan);
  EXPECT_TRUE(h.Started(L"Indexer"));
  h.machine.Exit(launcher);
  h.governor->Shutdown();
}

TEST(ProfileSwitching, DisabledProfilesAndTheSettingAreHonoured) {
  Host h;
  h.Start();
  h.governor->settings().DisabledKTProfiles.Load(h.platform.debug, L"Render");
  h.Run(L"render.exe");
  h.Run(L"notes.exe");
  h.Cycles(1);
  EXPECT_EQ(h.Active(), L"Notes");
  h.governor->settings().Kinetra = false;
  h.Cycles(1);
  EXPECT_EQ(h.Active(), L"");
  h.governor->settings().Kinetra = true;
  h.governor->settings().DisabledKTProfiles.Load(h.platform.debug, L"");
  h.Cycles(1);
  EXPECT_EQ(h.Active(), L"Render");
  // Shut down while the services are still stopping: each is started once
  // its stop is over.
  h.governor->Shutdown();
  EXPECT_EQ(h.Active(), L"");
  EXPECT_EQ(h.machine.ActivePowerPlan(), kBalancedPlan);
  EXPECT_TRUE(h.Started(L"Indexer"));
}

TEST(ProfileSwitching, ByHandEngagesStaysAndDisengages) {
  Host h;
  h.Start();
  h.Ask(L"Notes");
  h.Cycles(1);
  EXPECT_EQ(h.Active(), L"Notes");
  EXPECT_FALSE(h.registry.ReadTrigger().has_value());
  // Whatever runs, the profile engaged by hand stays.
  const Pid render = h.Run(L"render.exe");
  h.Cycles(2);
  EXPECT_EQ(h.Active(), L"Notes");

  // Disengaged by hand: the automatic choice takes over.
  h.Ask(L"");
  h.Cycles(1);
  EXPECT_EQ(h.Active(), L"Render");
  // An automatic profile disengaged while its trigger runs is not entered
  // again while it stays the candidate.
  h.Ask(L"");
  h.Cycles(3);
  EXPECT_EQ(h.Active(), L"");
  h.machine.Exit(render);
  h.Cycles(2);
  h.Run(L"render.exe");
  h.Cycles(1);
  EXPECT_EQ(h.Active(), L"Render");

  // An unknown name engages nothing and leaves the automatic choice on.
  h.Ask(L"Nope");
  h.Cycles(1);
  EXPECT_EQ(h.Active(), L"Render");
  EXPECT_FALSE(h.governor->kinetra()->IsManualTriggerSignalled());
  h.governor->Shutdown();
}

TEST(ProfileSwitching, DecidesFromMemoryWhenTheRegistryCannotHoldTheState) {
  struct Case {
    const char* what;
    std::string name;
    bool deny_machine_key;
  } cases[] = {
      {"a name too long to read back", std::string(300, 'x'), false},
      {"no right to write the machine's key", "Render", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host h;
    std::string document = kUserDocument;
    document.replace(document.find("\"Render\""), 8, "\"" + c.name + "\"");
    h.WriteUser(document);
    if (c.deny_machine_key) {
      h.machine.DenyRegistryAccess(RegistryRoot::kLocalMachine, L"", config::kDedodezoKey,
                                   platform::kKeySetValue);
    }
    h.Start();
    h.Run(L"render.exe");
    h.Cycles(4);
    EXPECT_EQ(h.InMemory(), std::wstring(c.name.begin(), c.name.end()));
    EXPECT_EQ(h.Inducements(), 1u);
    EXPECT_EQ(h.StopsOf(L"Indexer"), 1);
    EXPECT_EQ(h.machine.ActivePowerPlan(), kHighPerformancePlan);
    h.governor->Shutdown();
    EXPECT_TRUE(h.Started(L"Indexer"));
  }
}

TEST(ProfileSwitching, WithoutTheCurrentPlanThePlanStaysAndServicesStillStop) {
  struct Case {
    const char* what;
    bool plan_exists;
  } cases[] = {{"the plan cannot be read", true}, {"the profile's plan is not installed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host h;
    if (!c.plan_exists) {
      std::string document = kUserDocument;
      const std::string plan = "\"Name\": \"High performance\"";
      document.replace(document.find(plan), plan.size(), "\"Name\": \"Gone\"");
      h.WriteUser(document);
    }
    h.Start();
    if (c.plan_exists) {
      h.machine.FailPowerCalls(sim::PowerCall::kGetActive, 5, 1000);
    }
    h.Run(L"render.exe");
    h.Cycles(2);
    EXPECT_EQ(h.Active(), L"Render");
    EXPECT_EQ(h.machine.ActivePowerPlan(), kBalancedPlan);
    EXPECT_FALSE(test::NotedUserPlan(h.platform).has_value());
    EXPECT_TRUE(h.Stopped(L"Indexer"));
    h.governor->Shutdown();
    EXPECT_EQ(h.machine.ActivePowerPlan(), kBalancedPlan);
    EXPECT_TRUE(h.Started(L"Indexer"));
  }
}

TEST(ProfileSwitching, AKilledEnginesProfileIsGivenBackByTheNextStart) {
  Host h;
  h.Start();
  const Pid render = h.Run(L"render.exe");
  h.Cycles(2);
  ASSERT_EQ(h.machine.ActivePowerPlan(), kHighPerformancePlan);
  ASSERT_TRUE(h.Stopped(L"Indexer"));
  h.Kill();
  EXPECT_TRUE(h.Stopped(L"Indexer"));
  EXPECT_EQ(h.Active(), L"Render");

  // The trigger has gone meanwhile: the new engine gives everything back
  // and publishes no profile.
  h.machine.Exit(render);
  h.Start();
  h.Cycles(1);
  EXPECT_EQ(h.machine.ActivePowerPlan(), kBalancedPlan);
  EXPECT_TRUE(h.Started(L"Indexer"));
  EXPECT_TRUE(h.Started(L"Updater"));
  EXPECT_EQ(h.Active(), L"");
  EXPECT_FALSE(h.registry.ReadTrigger().has_value());
  EXPECT_FALSE(test::NotedUserPlan(h.platform).has_value());
  EXPECT_TRUE(NotedServices(h.platform).empty());
  h.governor->Shutdown();
}

// The list an earlier version kept in the user's key is never acted on:
// any program of the user's could add a service to it.
TEST(ProfileSwitching, AnEarlierVersionsServiceListIsDeletedUnread) {
  Host h;
  h.machine.SetRegistryValue(RegistryRoot::kCurrentUser, L"alice", config::kCompanionKey,
                             L"KTStoppedServices", platform::kRegBinary,
                             config::Utf16Bytes(std::wstring(L"Idle\0", 5), false));
  h.Start();
  h.machine.RunFor(1000);
  EXPECT_FALSE(h.Running(L"Idle"));
  EXPECT_FALSE(h.Noted(L"KTStoppedServices"));
  h.governor->Shutdown();
}

TEST(ProfileSwitching, AnEditedDocumentTakesEffectWhileTheEngineRuns) {
  Host h;
  h.Start();
  h.Run(L"editor.exe");
  h.Cycles(1);
  EXPECT_EQ(h.Active(), L"");
  std::string document = kUserDocument;
  const std::string trigger = "\"render.exe\"";
  document.replace(document.find(trigger), trigger.size(), "\"editor.exe\"");
  h.WriteUser(document);
  // The watcher waits a second for the writer, then reloads; the next
  // cycles match by the new tables.
  for (int i = 0; i < 5 && h.Active().empty(); ++i) h.Cycles(1);
  EXPECT_EQ(h.Active(), L"Render");
  EXPECT_EQ(h.registry.ReadTrigger(), L"editor.exe");

  // A broken edit keeps the profiles in force; the reload leaves the
  // profile and the next cycle enters it again.
  h.WriteUser("{\"Profiles\": [");
  for (int i = 0; i < 12 && !h.Logged(L"ERROR reloading JSON!"); ++i) h.Cycles(1);
  EXPECT_TRUE(h.Logged(L"ERROR reloading JSON!"));
  h.Cycles(1);
  EXPECT_EQ(h.Active(), L"Render");
  h.governor->Shutdown();
}

// Saving the document while a profile is active, unchanged or broken, leaves
// the profile as it is: no plan switched back and forth, no service started
// only to be stopped again.
TEST(ProfileSwitching, AReloadLeavesAProfileThatIsStillLoadedAlone) {
  for (const char* saved : {kUserDocument, "{\"Profiles\": ["}) {
    SCOPED_TRACE(saved);
    Host h;
    h.Start();
    h.Run(L"render.exe");
    h.Cycles(2);
    ASSERT_EQ(h.Active(), L"Render");
    const auto set_active = [&] {
      const auto calls = h.machine.PowerCalls();
      return std::count(calls.begin(), calls.end(), sim::PowerCall::kSetActive);
    };
    const auto switches = set_active();
    h.SaveAndReload(saved);
    h.Cycles(2);
    EXPECT_EQ(h.Active(), L"Render");
    EXPECT_EQ(h.machine.ActivePowerPlan(), kHighPerformancePlan);
    EXPECT_EQ(set_active(), switches);
    EXPECT_TRUE(h.Stopped(L"Indexer"));
    EXPECT_EQ(h.StopsOf(L"Indexer"), 1);
    EXPECT_EQ(h.Inducements(), 1u);
    h.governor->Shutdown();
    EXPECT_EQ(h.machine.ActivePowerPlan(), kBalancedPlan);
  }
}

// A profile engaged by hand stays engaged through a reload that keeps it;
// once a reload takes it away, the running programs choose again.
TEST(ProfileSwitching, HandModeLastsWhileItsProfileIsLoaded) {
  Host h;
  h.Start();
  h.Ask(L"Notes");
  h.Cycles(1);
  ASSERT_EQ(h.Active(), L"Notes");
  h.SaveAndReload(kUserDocument);
  h.Cycles(1);
  EXPECT_EQ(h.Active(), L"Notes");
  EXPECT_EQ(h.machine.ActivePowerPlan(), kPowerSaverPlan);

  std::string without_notes = kUserDocument;
  const std::string notes = "\"Name\": \"Notes\"";
  without_notes.replace(without_notes.find(notes), notes.size(), "\"Name\": \"Other\"");
  h.SaveAndReload(without_notes);
  h.Cycles(1);
  EXPECT_EQ(h.Active(), L"");
  EXPECT_EQ(h.machine.ActivePowerPlan(), kBalancedPlan);
  h.Run(L"render.exe");
  h.Cycles(1);
  EXPECT_EQ(h.Active(), L"Render");
  h.governor->Shutdown();
}

// The user's document with `count` small profiles put before its own, each
// named slow0, slow1, ... and triggered by a program of its own name.
std::string WithSlowProfiles(int count) {
  std::string profiles;
  for (int i = 0; i < count; ++i) {
    const std::string name = "slow" + std::to_string(i);
    profiles += "{\"Name\": \"" + name +
                "\", \"Priority\": 10, \"TriggerProcesses\": " + "[{\"ProcessName\": \"" + name +
                ".exe\"}]},";
  }
  std::string document = kUserDocument;
  const std::string infos = "\"ProfileInfo\": [";
  document.insert(document.find(infos) + infos.size(), profiles);
  return document;
}

// A saved document that takes long to read (each of 200 profiles a tenth of
// a second: twenty seconds) holds neither the governor cycle nor the
// engine's end: the cycle switches profiles by the tables in force
// meanwhile, and "/exit" stops the reload.
TEST(ProfileSwitching, ALongReloadHoldsNeitherTheCycleNorTheEnd) {
  Host h;
  test::TraceHook slow(h.platform, L"KT Profile Name slow", [&] { h.platform.clock.Sleep(100); });
  h.Start(&slow.view);
  h.Cycles(1);  // the watcher is watching
  h.WriteUser(WithSlowProfiles(200));
  for (int i = 0; i < 12 && slow.seen == 0; ++i) h.Cycles(1);
  ASSERT_GT(slow.seen, 0);

  h.Run(L"render.exe");
  const std::uint64_t before = h.machine.Now();
  h.Cycles(1);
  EXPECT_LE(h.machine.Now() - before, 1'000u);
  EXPECT_EQ(h.Active(), L"Render");
  EXPECT_EQ(h.machine.ActivePowerPlan(), kHighPerformancePlan);
  EXPECT_LT(slow.seen, 200);

  ASSERT_TRUE(h.machine.SetNamedEvent(kExitEventLocal));
  EXPECT_FALSE(h.governor->RunCycle());
  const std::uint64_t exiting = h.machine.Now();
  h.governor->Shutdown();
  EXPECT_LT(h.machine.Now() - exiting, 1'000u);
  EXPECT_LT(slow.seen, 200);
  EXPECT_TRUE(h.Logged(L"Stopped reading KT profiles: the engine is ending"));
  EXPECT_FALSE(h.Logged(L"WARNING: Time out waiting for thread to terminate!"));
  EXPECT_FALSE(h.Logged(L"ERROR reloading JSON!"));
  EXPECT_EQ(h.machine.ActivePowerPlan(), kBalancedPlan);
  EXPECT_TRUE(h.Running(L"Indexer"));
}

// "/exit" while the engine reads the documents at its start stops the
// reading: the engine ends without reading the rest.
TEST(ProfileSwitching, ExitDuringTheFirstLoadStopsIt) {
  Host h;
  h.WriteUser(WithSlowProfiles(200));
  test::TraceHook exit(h.platform, L"KT Profile Name slow",
                       [&] { h.machine.SetNamedEvent(kExitEventLocal); });
  h.Start(&exit.view);
  EXPECT_EQ(exit.seen, 1);
  EXPECT_TRUE(h.Logged(L"Stopped reading KT profiles: the engine is ending"));
  EXPECT_FALSE(h.governor->RunCycle());
  h.governor->Shutdown();
}

// A service still starting when the profile is entered is stopped once it
// has started, not left running for the profile's whole life.
TEST(ProfileSwitching, AServiceStillStartingIsStoppedOnceStarted) {
  Host h;
  h.machine.AddService({.name = L"Slow", .start_ms = 3'000});
  std::string document = kUserDocument;
  const std::string idle = "{\"ServiceName\": \"Idle\"}";
  document.replace(document.find(idle), idle.size(), "{\"ServiceName\": \"Slow\"}");
  h.WriteUser(document);
  h.Start();
  {
    std::uint32_t error = 0;
    auto manager = h.platform.services.OpenManager(platform::kScManagerStopStart, &error);
    ASSERT_NE(manager, nullptr);
    auto slow = manager->OpenService(L"Slow", platform::kServiceStart, &error);
    ASSERT_NE(slow, nullptr);
    ASSERT_EQ(slow->Start(), platform::kErrorSuccess);
  }
  ASSERT_EQ(h.machine.ServiceState(L"Slow"), platform::kServiceStartPending);
  h.Run(L"render.exe");
  h.Cycles(2);
  EXPECT_EQ(h.Active(), L"Render");
  h.machine.RunFor(1'000);
  EXPECT_TRUE(h.Stopped(L"Slow"));
  h.governor->Shutdown();
  EXPECT_TRUE(h.Started(L"Slow"));
}

}  // namespace
}  // namespace zp::engine
