// CMyServiceManager on the simulated machine: stops and starts with their
// polling on the virtual clock, the state tests, the start-type test of the
// remote-desktop service, and the per-process lookup from the cached table
// (refreshes, stale marks, enumerations that need a larger buffer, answered
// the Windows way and the Wine way). Every path closes what it opened: the
// machine's count of open service handles is back to zero after each call.
#include "services/service_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/sim_machine.h"

namespace zp::services {
namespace {

using namespace platform;
using sim::ScriptedService;
using sim::ServiceCall;
using sim::ServiceStopping;

// Fixture holding one simulated machine with the engine process spawned on it, and a manager bound
// to that process's platform. The test's own service calls go through the same platform, so they
// appear in the same call log as the manager's.
class ServiceManagerTest : public testing::Test {
 protected:
  ServiceManagerTest()
      : engine_(machine_.Spawn({.image = L"ZPgovernor.exe", .path = L"C:\\zp\\ZPgovernor.exe"})),
        manager_(machine_.PlatformFor(engine_)) {}

  // Any handle left open by the manager, or by a test's own direct calls, fails the test here.
  void TearDown() override { EXPECT_EQ(machine_.OpenServiceHandles(), 0); }

  Platform& platform() { return machine_.PlatformFor(engine_); }
  std::vector<std::wstring> Lines() const { return machine_.DebugLines(engine_); }
  bool Logged(const std::wstring& line) const {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // An empty `service` matches every service. So `Calls(kControl)` counts every stop control sent,
  // while `Calls(kControl, L"Indexer")` counts only those aimed at Indexer.
  int Calls(ServiceCall call, const std::wstring& service = L"") const {
    int count = 0;
    for (const sim::ServiceCallRecord& record : machine_.ServiceCalls())
      if (record.call == call && (service.empty() || record.service == service)) ++count;
    return count;
  }
  // Virtual milliseconds an operation took.
  template <typename F>
  std::uint64_t Timed(F&& operation) {
    // The manager's sleeps move the simulated clock, so the difference measures its waits in
    // virtual milliseconds without any real delay.
    const std::uint64_t start = machine_.Now();
    operation();
    return machine_.Now() - start;
  }
  // The error code is dropped. Callers only need the connection, or a null pointer when opening
  // fails. Ownership of the handle passes to whoever holds or receives the pointer, which keeps
  // the teardown count at zero.
  std::unique_ptr<ServiceManager> Connect(std::uint32_t access = kScManagerQuery) {
    std::uint32_t error = 0;
    return platform().services.OpenManager(access, &error);
  }

  // Declared before `engine_` and `manager_` so it is constructed first, because both initializers
  // use it.
  sim::SimMachine machine_;
  Pid engine_;
  CMyServiceManager manager_;
};

// --- StopService -----------------------------------------------------------------

TEST_F(ServiceManagerTest, StopServiceStopsAndPollsUntilStopped) {
  machine_.AddService({.name = L"Indexer", .running = true, .stop_ms = 1200});
  bool stopped = false;
  const auto took = Timed([&] { stopped = manager_.StopService(L"Indexer", true); });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(machine_.ServiceState(L"Indexer"), kServiceStopped);
  // Exactly one stop control is sent; the polling rounds only query the status.
  EXPECT_EQ(Calls(ServiceCall::kControl, L"Indexer"), 1);
  // Three rounds of 500 ms: the first poll that sees it stopped ends the wait.
  EXPECT_EQ(took, 1500u);
  // The first debug line always names the service and the wait flag.
  EXPECT_EQ(Lines().front(), L"CMyServiceManager::StopService - Indexer , wait true");
  EXPECT_FALSE(Logged(L"CMyServiceManager - gave up waiting!!"));
}

TEST_F(ServiceManagerTest, StopServiceWithoutWaitReturnsWhileStopPending) {
  machine_.AddService({.name = L"Indexer", .running = true, .stop_ms = 1200});
  std::uint64_t took = 0;
  // The lambda runs at once, so the result and the timing come out of a single expression.
  EXPECT_TRUE([&] {
    bool result = false;
    took = Timed([&] { result = manager_.StopService(L"Indexer", false); });
    return result;
  }());
  // Without waiting, no sleep happens, so no virtual time passes and the service is still stop
  // pending.
  EXPECT_EQ(took, 0u);
  EXPECT_EQ(machine_.ServiceState(L"Indexer"), kServiceStopPending);
  // Only the entry line is logged, because without a wait there are no polling lines.
  EXPECT_EQ(Lines(),
            std::vector<std::wstring>{L"CMyServiceManager::StopService - Indexer , wait false"});
}

// Already stopped, so no control is sent. The wait still sleeps one 500 ms round before its first
// query sees the stopped state.
TEST_F(ServiceManagerTest, StopServiceOnAStoppedServiceSendsNoControlAndPollsOnce) {
  machine_.AddService({.name = L"Spooler"});
  bool result = false;
  const auto took = Timed([&] { result = manager_.StopService(L"Spooler", true); });
  EXPECT_TRUE(result);
  EXPECT_EQ(Calls(ServiceCall::kControl), 0);
  EXPECT_EQ(took, 500u);
}

// The test sends the stop itself, inside a scope so its handles close first. The manager then
// finds the service stop pending and only waits.
TEST_F(ServiceManagerTest, StopServiceOnAStoppingServiceSendsNoControl) {
  machine_.AddService({.name = L"Slow", .running = true, .stop_ms = 700});
  ServiceStatus status;
  {
    std::uint32_t error = 0;
    auto scm = Connect(kScManagerStopStart);
    auto service = scm->OpenService(L"Slow", kServiceAllAccess, &error);
    ASSERT_EQ(service->Control(kServiceControlStop, &status), kErrorSuccess);
  }
  EXPECT_TRUE(manager_.StopService(L"Slow", true));
  EXPECT_EQ(Calls(ServiceCall::kControl), 1);  // only the test's own
}

// A service that hangs in stop pending never reaches stopped. The wait ends after 20 rounds of 500
// ms (10000 ms), returns false and logs the give-up line.
TEST_F(ServiceManagerTest, StopServiceThatNeverStopsGivesUpAfterTwentyRounds) {
  machine_.AddService({.name = L"Stuck", .running = true, .stopping = ServiceStopping::kHangs});
  bool result = true;
  const auto took = Timed([&] { result = manager_.StopService(L"Stuck", true); });
  EXPECT_FALSE(result);
  EXPECT_EQ(took, 20u * 500u);
  EXPECT_EQ(Lines().back(), L"CMyServiceManager - gave up waiting!!");
  EXPECT_EQ(machine_.ServiceState(L"Stuck"), kServiceStopPending);
}

// Each case gets a fresh machine, so failures and call logs from one case cannot leak into the
// next. `failing` names one simulated call that answers access denied.
TEST_F(ServiceManagerTest, StopServiceFailsWithoutWaitingWhenAStepFails) {
  struct Case {
    const char* what;
    ScriptedService script;
    std::optional<ServiceCall> failing;
  };
  const std::vector<Case> cases = {
      {"no such service", {.name = L"Other", .running = true}, std::nullopt},
      {"refuses the stop control",
       {.name = L"Target", .running = true, .stopping = ServiceStopping::kRefuses},
       std::nullopt},
      {"not ours to control",
       {.name = L"Target", .running = true, .control_denied = true},
       std::nullopt},
      {"manager", {.name = L"Target", .running = true}, ServiceCall::kOpenManager},
      {"open", {.name = L"Target", .running = true}, ServiceCall::kOpenService},
      {"query", {.name = L"Target", .running = true}, ServiceCall::kQueryStatus},
      {"control", {.name = L"Target", .running = true}, ServiceCall::kControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimMachine machine;
    const Pid engine = machine.Spawn({.image = L"ZPgovernor.exe"});
    CMyServiceManager manager(machine.PlatformFor(engine));
    machine.AddService(c.script);
    // The count is 1, so only the first call of that kind fails.
    if (c.failing) machine.FailServiceCalls(*c.failing, kErrorAccessDenied, 1);
    const std::uint64_t start = machine.Now();
    EXPECT_FALSE(manager.StopService(L"Target", true));
    // A failed step returns at once. No polling round runs, so the virtual clock does not move.
    EXPECT_EQ(machine.Now(), start);
    EXPECT_EQ(machine.OpenServiceHandles(), 0);
    // In the "no such service" case only "Other" exists, so there is no Target whose state could
    // be checked.
    if (c.script.name == L"Target") {
      EXPECT_EQ(machine.ServiceState(L"Target"), kServiceRunning);
    }
  }
}

// --- MakeSureServiceIsStarted ---------------------------------------------------

TEST_F(ServiceManagerTest, StartOfARunningServiceSendsNoStart) {
  // A service that is already running gets no start call. The manager still logs the entry line
  // and "started".
  machine_.AddService({.name = L"Audio", .running = true});
  EXPECT_TRUE(manager_.MakeSureServiceIsStarted(L"Audio", false));
  EXPECT_EQ(Calls(ServiceCall::kStart), 0);
  EXPECT_EQ(Lines(), (std::vector<std::wstring>{
                         L"CMyServiceManager::MakeSureServiceIsStarted - Audio , wait false",
                         L"CMyServiceManager - started"}));
}

TEST_F(ServiceManagerTest, StartWithWaitSettlesThenPollsUntilRunning) {
  machine_.AddService({.name = L"Audio", .start_ms = 1800});
  bool result = false;
  const auto took = Timed([&] { result = manager_.MakeSureServiceIsStarted(L"Audio", true); });
  EXPECT_TRUE(result);
  EXPECT_EQ(machine_.ServiceState(L"Audio"), kServiceRunning);
  EXPECT_EQ(Calls(ServiceCall::kStart, L"Audio"), 1);
  // 1000 ms to settle, then rounds of 500 ms until one sees it running.
  EXPECT_EQ(took, 2000u);
  // With start_ms 1800, the polls at 1500 ms (still pending) and 2000 ms (running) give the two
  // IsServiceStarted lines.
  EXPECT_EQ(Lines(),
            (std::vector<std::wstring>{
                L"CMyServiceManager::MakeSureServiceIsStarted - Audio , wait true",
                L"CMyServiceManager - starting - waiting to complete",
                L"CMyServiceManager::IsServiceStarted - Audio",
                L"CMyServiceManager::IsServiceStarted - Audio", L"CMyServiceManager - started"}));
}

// Without waiting, the call returns while the service is start pending. Its process has already
// been spawned, since ServiceProcess is nonzero.
TEST_F(ServiceManagerTest, StartWithoutWaitReturnsWhileStartPending) {
  machine_.AddService({.name = L"Audio", .start_ms = 1800});
  EXPECT_TRUE(manager_.MakeSureServiceIsStarted(L"Audio", false));
  EXPECT_EQ(machine_.ServiceState(L"Audio"), kServiceStartPending);
  EXPECT_NE(machine_.ServiceProcess(L"Audio"), 0u);
}

// Here a start that never reaches running still counts as success. The time is 1000 ms of settling
// plus 20 rounds of 500 ms (11000 ms), with one IsServiceStarted line per round and no "started"
// line.
TEST_F(ServiceManagerTest, StartThatNeverRunsIsStillASuccessAfterGivingUp) {
  machine_.AddService({.name = L"Lazy", .never_runs = true});
  bool result = false;
  const auto took = Timed([&] { result = manager_.MakeSureServiceIsStarted(L"Lazy", true); });
  EXPECT_TRUE(result);
  EXPECT_EQ(took, 1000u + 20u * 500u);
  EXPECT_EQ(Lines().back(), L"CMyServiceManager - gave up waiting!!");
  EXPECT_FALSE(Logged(L"CMyServiceManager - started"));
  const auto lines = Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), L"CMyServiceManager::IsServiceStarted - Lazy"),
            20);
}

// For each failing step, the last debug line names that step. A disabled start type makes
// StartService fail without any injected failure, and a missing service fails at OpenService.
TEST_F(ServiceManagerTest, StartFailuresAreLoggedPerStep) {
  struct Case {
    const char* what;
    ScriptedService script;
    std::optional<ServiceCall> failing;
    const wchar_t* line;
  };
  const std::vector<Case> cases = {
      {"manager",
       {.name = L"Target"},
       ServiceCall::kOpenManager,
       L"CMyServiceManager - Error OpenSCManager"},
      {"no such service",
       {.name = L"Other"},
       std::nullopt,
       L"CMyServiceManager - Error OpenService"},
      {"open",
       {.name = L"Target"},
       ServiceCall::kOpenService,
       L"CMyServiceManager - Error OpenService"},
      {"query",
       {.name = L"Target"},
       ServiceCall::kQueryStatus,
       L"CMyServiceManager - Error QueryServiceStatus"},
      {"start",
       {.name = L"Target"},
       ServiceCall::kStart,
       L"CMyServiceManager - Error StartService"},
      {"disabled",
       {.name = L"Target", .start_type = kServiceDisabled},
       std::nullopt,
       L"CMyServiceManager - Error StartService"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimMachine machine;
    const Pid engine = machine.Spawn({.image = L"ZPgovernor.exe"});
    CMyServiceManager manager(machine.PlatformFor(engine));
    machine.AddService(c.script);
    if (c.failing) machine.FailServiceCalls(*c.failing, kErrorAccessDenied, 1);
    const std::uint64_t start = machine.Now();
    EXPECT_FALSE(manager.MakeSureServiceIsStarted(L"Target", true));
    // No settle or polling time is spent after any of these failures.
    EXPECT_EQ(machine.Now(), start);
    EXPECT_EQ(machine.DebugLines(engine).back(), c.line);
    EXPECT_EQ(machine.OpenServiceHandles(), 0);
  }
}

// --- state tests ---------------------------------------------------------------

TEST_F(ServiceManagerTest, StateTestsAnswerOnlyForTheirOwnState) {
  // Four services in four states. "Starting" never runs, so starting it leaves it start pending.
  // "Stopping" hangs, so stopping it leaves it stop pending.
  machine_.AddService({.name = L"Running", .running = true});
  machine_.AddService({.name = L"Stopped"});
  machine_.AddService({.name = L"Starting", .never_runs = true});
  machine_.AddService({.name = L"Stopping", .running = true, .stopping = ServiceStopping::kHangs});
  {
    std::uint32_t error = 0;
    auto scm = Connect(kScManagerStopStart);
    // The service handle from OpenService is a temporary, closed at the end of the full
    // expression, before the state tests run.
    ASSERT_EQ(scm->OpenService(L"Starting", kServiceAllAccess, &error)->Start(), kErrorSuccess);
    ServiceStatus status;
    ASSERT_EQ(scm->OpenService(L"Stopping", kServiceAllAccess, &error)
                  ->Control(kServiceControlStop, &status),
              kErrorSuccess);
  }
  struct Case {
    const wchar_t* name;
    bool stopped;
    bool started;
  };
  // The pending states answer false to both tests. "Missing" was never added, so both tests answer
  // false for it too.
  for (const Case& c : {Case{L"Running", false, true}, Case{L"Stopped", true, false},
                        Case{L"Starting", false, false}, Case{L"Stopping", false, false},
                        Case{L"Missing", false, false}}) {
    // Builds a narrow copy of the wide name for the trace by converting each character; the names
    // are plain ASCII.
    SCOPED_TRACE(testing::Message() << std::string(c.name, c.name + std::wcslen(c.name)));
    EXPECT_EQ(manager_.IsServiceStopped(c.name), c.stopped);
    // IsServiceStarted takes the connection it queries through. The handle count is zero right
    // afterwards, so the connection is closed by the end of the call.
    EXPECT_EQ(manager_.IsServiceStarted(c.name, Connect()), c.started);
    EXPECT_EQ(machine_.OpenServiceHandles(), 0);
  }
  // With no connection, the answer is false.
  EXPECT_FALSE(manager_.IsServiceStarted(L"Running", nullptr));
}

// The service refuses control, yet the state test still answers. Every recorded open asks only for
// query rights: query and interrogate on the service, query on the manager.
TEST_F(ServiceManagerTest, StateTestsAskForTheNarrowRights) {
  machine_.AddService({.name = L"Guarded", .running = true, .control_denied = true});
  EXPECT_TRUE(manager_.IsServiceStarted(L"Guarded", Connect()));
  EXPECT_FALSE(manager_.IsServiceStopped(L"Guarded"));
  for (const sim::ServiceCallRecord& record : machine_.ServiceCalls()) {
    if (record.call == ServiceCall::kOpenService) {
      EXPECT_EQ(record.argument, kServiceQueryStatusInterrogate);
    } else if (record.call == ServiceCall::kOpenManager) {
      EXPECT_EQ(record.argument, kScManagerQuery);
    }
  }
}

// The first status query fails once, and a failed query counts as not stopped. The second call has
// no failure left, so it sees the real stopped state.
TEST_F(ServiceManagerTest, StateTestFailureOfTheQueryIsNeitherState) {
  machine_.AddService({.name = L"Stopped"});
  machine_.FailServiceCalls(ServiceCall::kQueryStatus, kErrorAccessDenied, 1);
  EXPECT_FALSE(manager_.IsServiceStopped(L"Stopped"));
  EXPECT_TRUE(manager_.IsServiceStopped(L"Stopped"));
}

// --- IsTermServiceDisabled -------------------------------------------------------

TEST_F(ServiceManagerTest, TermServiceStartTypeIsReadThroughTheSizeQuery) {
  // Each start type runs on a fresh machine, so the recorded QueryConfig calls belong to that case
  // alone.
  for (const auto& [start_type, disabled] :
       {std::pair{kServiceDisabled, true}, std::pair{kServiceDemandStart, false},
        std::pair{kServiceAutoStart, false}}) {
    SCOPED_TRACE(start_type);
    sim::SimMachine machine;
    const Pid engine = machine.Spawn({.image = L"ZPgovernor.exe"});
    Platform& pf = machine.PlatformFor(engine);
    CMyServiceManager manager(pf);
    machine.AddService({.name = L"TermService",
                        .display_name = L"Remote Desktop Services",
                        .type = kServiceWin32ShareProcess,
                        .start_type = start_type});
    // The test makes its own size query with no buffer. It answers insufficient buffer and fills
    // `needed`, which both the expected log line and the offered sizes below use.
    std::uint32_t needed = 0;
    {
      std::uint32_t error = 0;
      auto service = pf.services.OpenManager(kScManagerQuery, &error)
                         ->OpenService(L"TermService", kServiceQueryConfigRead, &error);
      ServiceConfig config;
      ASSERT_EQ(service->QueryConfig(0, &config, &needed), kErrorInsufficientBuffer);
    }
    std::uint32_t error = 0;
    EXPECT_EQ(manager.IsTermServiceDisabled(pf.services.OpenManager(kScManagerQuery, &error)),
              disabled);
    EXPECT_EQ(machine.DebugLines(engine),
              (std::vector<std::wstring>{
                  L"QueryServiceManager - need buffer of " + std::to_wstring(needed) + L" bytes",
                  disabled ? L"CMyServiceManager - Is disabled"
                           : L"CMyServiceManager - Is not disabled"}));
    // The size query offers no buffer; the read offers exactly the size.
    std::vector<std::uint32_t> offered;
    for (const sim::ServiceCallRecord& record : machine.ServiceCalls())
      if (record.call == ServiceCall::kQueryConfig) offered.push_back(record.argument);
    // The first 0 is the test's own query, the second is the manager's size query, and `needed` is
    // the manager's read.
    EXPECT_EQ(offered, (std::vector<std::uint32_t>{0, 0, needed}));
    EXPECT_EQ(machine.OpenServiceHandles(), 0);
  }
}

// With no TermService, both a real connection and a null one log "No service" and answer false.
TEST_F(ServiceManagerTest, TermServiceTestFailures) {
  // No such service.
  EXPECT_FALSE(manager_.IsTermServiceDisabled(Connect()));
  EXPECT_EQ(Lines().back(), L"CMyServiceManager - No service");
  EXPECT_FALSE(manager_.IsTermServiceDisabled(nullptr));
  EXPECT_EQ(Lines().back(), L"CMyServiceManager - No service");

  machine_.AddService({.name = L"TermService", .start_type = kServiceDisabled});
  // The size query answers something else than "insufficient buffer".
  machine_.FailServiceCalls(ServiceCall::kQueryConfig, kErrorAccessDenied, 1);
  EXPECT_FALSE(manager_.IsTermServiceDisabled(Connect()));
  EXPECT_EQ(Lines().back(), L"CMyServiceManager - couldn't get buffer size");
  // The size query answers without a size, so the read fails too.
  machine_.FailServiceCalls(ServiceCall::kQueryConfig, kErrorInsufficientBuffer, 1);
  // The injected insufficient-buffer answer reports no size, so the read that follows fails. The
  // next call has no failures left and sees the disabled start type.
  EXPECT_FALSE(manager_.IsTermServiceDisabled(Connect()));
  EXPECT_EQ(Lines().back(), L"CMyServiceManager - No query");
  EXPECT_TRUE(manager_.IsTermServiceDisabled(Connect()));
}

// --- the cached table -------------------------------------------------------------

class ServiceCacheTest : public ServiceManagerTest {
 protected:
  // `host_` holds three running services plus the stopped "Themes", and `other_` holds the running
  // "Spooler". Spooler has no display name. The three running services get "Display of " plus
  // their name.
  ServiceCacheTest() {
    host_ = machine_.Spawn({.image = L"svchost.exe", .user = L"SYSTEM", .session = 0});
    other_ = machine_.Spawn({.image = L"svchost.exe", .user = L"SYSTEM", .session = 0});
    for (const wchar_t* name : {L"Dhcp", L"EventLog", L"Audiosrv"}) {
      machine_.AddService({.name = name,
                           .display_name = std::wstring(L"Display of ") + name,
                           .type = kServiceWin32ShareProcess,
                           .running = true,
                           .host = host_});
    }
    machine_.AddService({.name = L"Themes", .type = kServiceWin32ShareProcess, .host = host_});
    machine_.AddService(
        {.name = L"Spooler", .type = kServiceWin32ShareProcess, .running = true, .host = other_});
  }
  // Keeps the order of the entries, so tests can check the sort order.
  static std::vector<std::wstring> Names(const std::vector<ServiceEntry>& entries) {
    std::vector<std::wstring> names;
    for (const ServiceEntry& e : entries) names.push_back(e.name);
    return names;
  }
  Pid host_ = 0;
  Pid other_ = 0;
};

TEST_F(ServiceCacheTest, ListsTheServicesOfOneHostInNameOrder) {
  std::vector<ServiceEntry> entries;
  EXPECT_TRUE(manager_.GetServicesInProcess(host_, &entries, false));
  // Sorted by name. "Themes" is absent although its host is `host_`, because it is not running.
  EXPECT_EQ(Names(entries), (std::vector<std::wstring>{L"Audiosrv", L"Dhcp", L"EventLog"}));
  for (const ServiceEntry& e : entries) {
    EXPECT_EQ(e.display_name, L"Display of " + e.name);
    EXPECT_EQ(e.process_id, host_);
    EXPECT_EQ(e.current_state, kServiceRunning);
    EXPECT_EQ(e.service_type, kServiceWin32ShareProcess);
    EXPECT_EQ(e.controls_accepted, kServiceAcceptStop);
  }
  entries.clear();
  EXPECT_TRUE(manager_.GetServicesInProcess(other_, &entries, false));
  EXPECT_EQ(Names(entries), std::vector<std::wstring>{L"Spooler"});
  // A service added without a display name reports its own name as the display name.
  EXPECT_EQ(entries[0].display_name, L"Spooler");
}

// With no list, the call only answers whether the process hosts any service.
TEST_F(ServiceCacheTest, WithoutAListAnswersAtTheFirstHostedService) {
  EXPECT_TRUE(manager_.GetServicesInProcess(host_, nullptr, false));
  EXPECT_FALSE(manager_.GetServicesInProcess(engine_, nullptr, false));
}

TEST_F(ServiceCacheTest, AProcessHostingNoServiceGetsFalseAndAnEmptyList) {
  // The engine hosts nothing, pid 0 and an unknown pid match no entry. All three give false and
  // leave the list empty.
  for (const Pid pid : {engine_, Pid{0}, Pid{123456}}) {
    std::vector<ServiceEntry> entries;
    EXPECT_FALSE(manager_.GetServicesInProcess(pid, &entries, false)) << pid;
    EXPECT_TRUE(entries.empty()) << pid;
  }
}

TEST_F(ServiceCacheTest, RefreshesOnlyWhenEmptyStaleOrForced) {
  std::vector<ServiceEntry> entries;
  // The cache starts out stale, so the first lookup enumerates.
  EXPECT_TRUE(manager_.GetServicesInProcess(host_, &entries, false));  // first: stale
  EXPECT_EQ(Calls(ServiceCall::kEnumerate), 1);
  // Starting a service does not mark the cache stale. The next lookup still sees the old three
  // entries, and the enumeration count stays 1.
  EXPECT_TRUE(manager_.MakeSureServiceIsStarted(L"Themes", true));

  entries.clear();
  manager_.GetServicesInProcess(host_, &entries, false);
  EXPECT_EQ(Calls(ServiceCall::kEnumerate), 1);
  EXPECT_EQ(entries.size(), 3u) << "the cached table is used";

  // Only after the stale mark does a lookup enumerate again and pick up the now running "Themes".
  manager_.MarkServiceCacheStale();
  entries.clear();
  manager_.GetServicesInProcess(host_, &entries, false);
  EXPECT_EQ(Calls(ServiceCall::kEnumerate), 2);
  EXPECT_EQ(Names(entries),
            (std::vector<std::wstring>{L"Audiosrv", L"Dhcp", L"EventLog", L"Themes"}));

  entries.clear();
  manager_.GetServicesInProcess(host_, &entries, false);
  EXPECT_EQ(Calls(ServiceCall::kEnumerate), 2) << "a refresh clears the stale mark";

  // Stopping "Dhcp" does not refresh the table. The forced lookup (`true`) enumerates anyway and
  // drops it.
  EXPECT_TRUE(manager_.StopService(L"Dhcp", true));
  entries.clear();
  manager_.GetServicesInProcess(host_, &entries, true);
  EXPECT_EQ(Calls(ServiceCall::kEnumerate), 3);
  EXPECT_EQ(Names(entries), (std::vector<std::wstring>{L"Audiosrv", L"EventLog", L"Themes"}));
}

TEST_F(ServiceCacheTest, EnumerationAsksForEveryWin32ServiceWithTheRightRights) {
  // One enumeration round is enough here, so every enumerate call offers the initial size. The
  // manager connection asks for enumerate access.
  ASSERT_TRUE(manager_.RefreshServiceCache());
  for (const sim::ServiceCallRecord& record : machine_.ServiceCalls()) {
    if (record.call == ServiceCall::kOpenManager) {
      EXPECT_EQ(record.argument, kScManagerEnumerate);
    } else if (record.call == ServiceCall::kEnumerate) {
      EXPECT_EQ(record.argument, CMyServiceManager::kInitialEnumerationBytes);
    }
  }
}

// After one good refresh, a failure at either step (opening the manager or enumerating) makes the
// refresh return false. The old tables are kept, and lookups still find the three running
// services.
TEST_F(ServiceCacheTest, FailedRefreshKeepsTheTables) {
  ASSERT_TRUE(manager_.RefreshServiceCache());
  for (const ServiceCall call : {ServiceCall::kOpenManager, ServiceCall::kEnumerate}) {
    machine_.FailServiceCalls(call, kErrorAccessDenied, 1);
    EXPECT_FALSE(manager_.RefreshServiceCache());
    EXPECT_EQ(machine_.OpenServiceHandles(), 0);
    std::vector<ServiceEntry> entries;
    EXPECT_TRUE(manager_.GetServicesInProcess(host_, &entries, false));
    EXPECT_EQ(entries.size(), 3u);
  }
  // A stale mark survives a failed refresh: the next lookup tries again.
  manager_.MarkServiceCacheStale();
  machine_.FailServiceCalls(ServiceCall::kEnumerate, kErrorAccessDenied, 1);
  EXPECT_TRUE(manager_.GetServicesInProcess(host_, nullptr, false));
  const int before = Calls(ServiceCall::kEnumerate);
  EXPECT_TRUE(manager_.GetServicesInProcess(host_, nullptr, false));
  EXPECT_EQ(Calls(ServiceCall::kEnumerate), before + 1);
}

// An enumeration that finds no service at all counts as a failed refresh, and lookups then find
// nothing.
TEST(ServiceCacheEmpty, AMachineWithoutServicesRefreshesToNothing) {
  sim::SimMachine machine;
  const Pid engine = machine.Spawn({.image = L"ZPgovernor.exe"});
  CMyServiceManager manager(machine.PlatformFor(engine));
  EXPECT_FALSE(manager.RefreshServiceCache());
  std::vector<ServiceEntry> entries;
  EXPECT_FALSE(manager.GetServicesInProcess(engine, &entries, false));
  EXPECT_TRUE(entries.empty());
}

// A machine with more services than the first 64 KiB buffer holds.
class LargeServiceTableTest : public testing::TestWithParam<sim::ServiceEnumeration> {
 protected:
  // Members are declared in the order machine_, engine_, host_, manager_, so each initializer can
  // use the ones before it.
  LargeServiceTableTest()
      : engine_(machine_.Spawn({.image = L"ZPgovernor.exe"})),
        host_(machine_.Spawn({.image = L"svchost.exe", .user = L"SYSTEM", .session = 0})),
        manager_(machine_.PlatformFor(engine_)) {
    // Selects the enumeration style (Windows or Wine) for answering a buffer that is too small.
    // Every test below runs once per style.
    machine_.SetServiceEnumeration(GetParam());
  }
  // `count` services of about 300 bytes each in the enumeration; every
  // tenth runs in the host.
  void AddServices(int count) {
    // Names run Service0000, Service0001 and so on. The 100-character display name gives each
    // entry its bulk. Only running services land in the host's list, so `count` services give
    // count / 10 entries (440 gives 44).
    for (int i = 0; i < count; ++i) {
      wchar_t name[32];
      std::swprintf(name, 32, L"Service%04d", i);
      machine_.AddService({.name = name,
                           .display_name = std::wstring(100, L'd'),
                           .type = kServiceWin32ShareProcess,
                           .running = i % 10 == 0,
                           .host = host_});
    }
  }
  // Counts every enumerate call from every caller, including the test's own refreshes.
  int Enumerations() const {
    int count = 0;
    for (const sim::ServiceCallRecord& record : machine_.ServiceCalls())
      if (record.call == ServiceCall::kEnumerate) ++count;
    return count;
  }

  sim::SimMachine machine_;
  Pid engine_;
  Pid host_;
  CMyServiceManager manager_;
};

TEST_P(LargeServiceTableTest, GrowsTheBufferUntilEverythingFits) {
  // About twice the first buffer: the size Windows reports (what did not
  // fit) is smaller than the first buffer, let alone the whole list.
  AddServices(440);
  std::vector<ServiceEntry> entries;
  ASSERT_TRUE(manager_.GetServicesInProcess(host_, &entries, true));
  // 440 services with every tenth running gives 44 entries.
  EXPECT_EQ(entries.size(), 44u);
  // Exactly two rounds in both styles: the first buffer is too small, and the second holds the
  // whole list.
  EXPECT_EQ(Enumerations(), 2);
  EXPECT_EQ(machine_.OpenServiceHandles(), 0);
}

TEST_P(LargeServiceTableTest, TenTimesTheFirstBufferStillFitsWithinTheRounds) {
  AddServices(2200);
  std::vector<ServiceEntry> entries;
  ASSERT_TRUE(manager_.GetServicesInProcess(host_, &entries, true));
  // 2200 services give 220 running entries. However the buffer grows, the rounds stay within the
  // limit.
  EXPECT_EQ(entries.size(), 220u);
  EXPECT_LE(Enumerations(), CMyServiceManager::kMaxEnumerationRounds);
}

TEST_P(LargeServiceTableTest, GivesUpWhenTheListNeverFits) {
  // 20 services give two running entries. The first refresh fills the tables that must survive the
  // failures below.
  AddServices(20);
  ASSERT_TRUE(manager_.RefreshServiceCache());
  const int before = Enumerations();
  // 1000 injected more-data answers outlast any number of rounds, so only the round limit ends the
  // loop. The refresh gives up after exactly that many enumerate calls.
  machine_.FailServiceCalls(ServiceCall::kEnumerate, kErrorMoreData, 1000);
  EXPECT_FALSE(manager_.RefreshServiceCache());
  EXPECT_EQ(Enumerations() - before, CMyServiceManager::kMaxEnumerationRounds);
  EXPECT_EQ(machine_.OpenServiceHandles(), 0);
  std::vector<ServiceEntry> entries;
  EXPECT_TRUE(manager_.GetServicesInProcess(host_, &entries, false)) << "the tables were kept";
  EXPECT_EQ(entries.size(), 2u);
}

// Empty prefix. The name generator turns the parameter into a "Windows" or "Wine" suffix for each
// test name.
INSTANTIATE_TEST_SUITE_P(, LargeServiceTableTest,
                         testing::Values(sim::ServiceEnumeration::kWindows,
                                         sim::ServiceEnumeration::kWine),
                         [](const testing::TestParamInfo<sim::ServiceEnumeration>& style) {
                           return style.param == sim::ServiceEnumeration::kWindows ? "Windows"
                                                                                   : "Wine";
                         });

}  // namespace
}  // namespace zp::services
