// The simulated machine's service control manager, as far as the contract
// (tests/contract) cannot show it: states moving on the virtual clock, the
// processes services run in, the answers Windows gives to requests that do
// not fit the state, the two ways a short enumeration reports its size,
// scripted failures, the call log and the count of open handles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/sim_machine.h"

namespace zp::sim {
namespace {

using namespace platform;

class SimServices : public testing::Test {
 protected:
  SimServices() : me_(machine_.Spawn({})), pf_(machine_.PlatformFor(me_)) {}

  std::unique_ptr<Service> Open(const std::wstring& name,
                                std::uint32_t access = kServiceAllAccess) {
    std::uint32_t error = 0;
    auto manager = pf_.services.OpenManager(kScManagerStopStart, &error);
    if (!manager) return nullptr;
    return manager->OpenService(name, access, &error);
  }
  ServiceStatus Status(Service& service) {
    ServiceStatus status;
    EXPECT_EQ(service.QueryStatus(&status), kErrorSuccess);
    return status;
  }

  SimMachine machine_;
  Pid me_;
  Platform& pf_;
};

TEST_F(SimServices, StartAndStopMoveOnTheVirtualClock) {
  machine_.AddService(
      {.name = L"Worker", .host_image = L"worker.exe", .start_ms = 300, .stop_ms = 700});
  auto service = Open(L"worker");  // key names match without regard to case
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(Status(*service).current_state, kServiceStopped);
  EXPECT_EQ(Status(*service).process_id, 0u);

  ASSERT_EQ(service->Start(), kErrorSuccess);
  const ServiceStatus starting = Status(*service);
  EXPECT_EQ(starting.current_state, kServiceStartPending);
  EXPECT_EQ(starting.wait_hint, 300u);
  const Pid host = starting.process_id;
  ASSERT_NE(host, 0u);
  EXPECT_TRUE(machine_.IsRunning(host));
  pf_.clock.Sleep(299);
  EXPECT_EQ(Status(*service).current_state, kServiceStartPending);
  pf_.clock.Sleep(1);
  EXPECT_EQ(Status(*service).current_state, kServiceRunning);
  EXPECT_EQ(Status(*service).controls_accepted, kServiceAcceptStop);

  ServiceStatus after;
  ASSERT_EQ(service->Control(kServiceControlStop, &after), kErrorSuccess);
  EXPECT_EQ(after.current_state, kServiceStopPending);
  EXPECT_EQ(after.process_id, host);
  pf_.clock.Sleep(700);
  EXPECT_EQ(machine_.ServiceState(L"Worker"), kServiceStopped);
  EXPECT_EQ(machine_.ServiceProcess(L"Worker"), 0u);

  // The host it was given stays; the next start runs in it again.
  ASSERT_EQ(service->Start(), kErrorSuccess);
  EXPECT_EQ(Status(*service).process_id, host);
}

TEST_F(SimServices, RequestsThatDoNotFitTheStateFailAsOnWindows) {
  machine_.AddService({.name = L"Stopped"});
  machine_.AddService({.name = L"Running", .running = true});
  machine_.AddService({.name = L"Refuses", .running = true, .stopping = ServiceStopping::kRefuses});
  machine_.AddService({.name = L"Disabled", .start_type = kServiceDisabled});
  machine_.AddService({.name = L"Stuck", .running = true, .stopping = ServiceStopping::kHangs});
  machine_.AddService({.name = L"Guarded", .running = true, .control_denied = true});
  ServiceStatus status;
  EXPECT_EQ(Open(L"Stopped")->Control(kServiceControlStop, &status), kErrorServiceNotActive);
  EXPECT_EQ(Open(L"Running")->Start(), kErrorServiceAlreadyRunning);
  EXPECT_EQ(Open(L"Refuses")->Control(kServiceControlStop, &status), kErrorInvalidServiceControl);
  EXPECT_EQ(Open(L"Refuses")->Start(), kErrorServiceAlreadyRunning);
  EXPECT_EQ(Open(L"Disabled")->Start(), kErrorServiceDisabled);
  EXPECT_EQ(Open(L"Stuck")->Control(kServiceControlStop, &status), kErrorSuccess);
  EXPECT_EQ(Open(L"Stuck")->Control(kServiceControlStop, &status),
            kErrorServiceCannotAcceptControl);
  EXPECT_EQ(Open(L"Stuck")->Start(), kErrorServiceAlreadyRunning);
  EXPECT_EQ(Open(L"Guarded"), nullptr);
  EXPECT_NE(Open(L"Guarded", kServiceQueryStatusInterrogate), nullptr);
  auto query_only = Open(L"Stopped", kServiceQueryStatus);
  EXPECT_EQ(query_only->Start(), kErrorAccessDenied);
  ServiceConfig config;
  std::uint32_t needed = 0;
  EXPECT_EQ(query_only->QueryConfig(4096, &config, &needed), kErrorAccessDenied);
  machine_.RunFor(60'000);
  EXPECT_EQ(machine_.ServiceState(L"Stuck"), kServiceStopPending);
  EXPECT_EQ(machine_.ServiceState(L"Refuses"), kServiceRunning);
}

TEST_F(SimServices, ServicesShareTheirHostProcess) {
  const Pid host = machine_.Spawn({.image = L"svchost.exe", .user = L"SYSTEM"});
  for (const wchar_t* name : {L"One", L"Two"})
    machine_.AddService({.name = name, .type = kServiceWin32ShareProcess, .host = host});
  machine_.AddService(
      {.name = L"Three", .type = kServiceWin32ShareProcess, .running = true, .host = host});
  EXPECT_EQ(machine_.ServiceProcess(L"Three"), host);
  for (const wchar_t* name : {L"One", L"Two"}) {
    ASSERT_EQ(Open(name)->Start(), kErrorSuccess);
    EXPECT_EQ(machine_.ServiceProcess(name), host);
  }
}

// A host that ends takes its services with it, whatever state they were
// in: running, or stuck stopping; services of other hosts keep running.
TEST_F(SimServices, ServicesOfAnEndedHostAreStopped) {
  machine_.AddService({.name = L"Runs", .running = true, .host_image = L"shared.exe"});
  machine_.AddService({.name = L"Hangs",
                       .running = true,
                       .host_image = L"hang.exe",
                       .stopping = ServiceStopping::kHangs});
  machine_.AddService({.name = L"Elsewhere", .running = true, .host_image = L"other.exe"});
  const Pid host = machine_.ServiceProcess(L"Runs");
  const Pid hang_host = machine_.ServiceProcess(L"Hangs");
  auto hangs = Open(L"Hangs");
  ASSERT_NE(hangs, nullptr);
  ServiceStatus status;
  ASSERT_EQ(hangs->Control(kServiceControlStop, &status), kErrorSuccess);
  pf_.clock.Sleep(5000);
  ASSERT_EQ(machine_.ServiceState(L"Hangs"), kServiceStopPending);

  machine_.Exit(host, 1);
  machine_.Exit(hang_host, 1);
  EXPECT_EQ(machine_.ServiceState(L"Runs"), kServiceStopped);
  EXPECT_EQ(machine_.ServiceProcess(L"Runs"), 0u);
  EXPECT_EQ(machine_.ServiceState(L"Hangs"), kServiceStopped);
  EXPECT_EQ(machine_.ServiceState(L"Elsewhere"), kServiceRunning);
  // And it can be started again, in a new host.
  auto runs = Open(L"Runs");
  ASSERT_NE(runs, nullptr);
  EXPECT_EQ(runs->Start(), kErrorSuccess);
  EXPECT_NE(machine_.ServiceProcess(L"Runs"), host);
}

// Until the manager has noticed the end of a host, its services read
// STOP_PENDING and cannot be started (1056).
TEST_F(SimServices, ServicesOfAnEndedHostStopAfterTheNoticeTime) {
  machine_.SetHostEndNotice(300);
  machine_.AddService({.name = L"Runs", .running = true, .host_image = L"shared.exe"});
  const Pid host = machine_.ServiceProcess(L"Runs");
  machine_.Exit(host, 1);
  EXPECT_EQ(machine_.ServiceState(L"Runs"), kServiceStopPending);
  auto runs = Open(L"Runs");
  ASSERT_NE(runs, nullptr);
  EXPECT_EQ(runs->Start(), kErrorServiceAlreadyRunning);
  pf_.clock.Sleep(300);
  EXPECT_EQ(machine_.ServiceState(L"Runs"), kServiceStopped);
  EXPECT_EQ(runs->Start(), kErrorSuccess);
}

TEST_F(SimServices, ShortEnumerationReportsWhatRemainsOrEverything) {
  machine_.AddService({.name = L"Alpha"});   // 56 + 12 + 12 = 80 bytes
  machine_.AddService({.name = L"Bravo1"});  // 56 + 14 + 14 = 84
  machine_.AddService({.name = L"Charly", .display_name = L"C", .running = true});  // 56+14+4
  std::uint32_t error = 0;
  auto manager = pf_.services.OpenManager(kScManagerEnumerate, &error);
  ASSERT_NE(manager, nullptr);
  struct Case {
    ServiceEnumeration style;
    std::uint32_t buffer;
    std::uint32_t result;
    std::size_t returned;
    std::uint32_t needed;
  };
  for (const Case& c : {
           Case{ServiceEnumeration::kWindows, 0, kErrorMoreData, 0, 238},
           Case{ServiceEnumeration::kWindows, 80, kErrorMoreData, 1, 158},
           Case{ServiceEnumeration::kWindows, 163, kErrorMoreData, 1, 158},
           Case{ServiceEnumeration::kWindows, 237, kErrorMoreData, 2, 74},
           Case{ServiceEnumeration::kWindows, 238, kErrorSuccess, 3, 0},
           Case{ServiceEnumeration::kWine, 80, kErrorMoreData, 0, 238},
           Case{ServiceEnumeration::kWine, 237, kErrorMoreData, 0, 238},
           Case{ServiceEnumeration::kWine, 238, kErrorSuccess, 3, 0},
       }) {
    SCOPED_TRACE(testing::Message() << "buffer " << c.buffer);
    machine_.SetServiceEnumeration(c.style);
    std::vector<ServiceRecord> records;
    std::uint32_t needed = 0;
    EXPECT_EQ(manager->Enumerate(kServiceWin32, kServiceStateAll, c.buffer, &records, &needed),
              c.result);
    EXPECT_EQ(records.size(), c.returned);
    EXPECT_EQ(needed, c.needed);
  }
  // Only what the state filter asks for.
  std::vector<ServiceRecord> records;
  std::uint32_t needed = 0;
  ASSERT_EQ(manager->Enumerate(kServiceWin32, kServiceActive, 4096, &records, &needed),
            kErrorSuccess);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, L"Charly");
  EXPECT_EQ(records[0].display_name, L"C");
  ASSERT_EQ(manager->Enumerate(kServiceWin32, kServiceInactive, 4096, &records, &needed),
            kErrorSuccess);
  EXPECT_EQ(records.size(), 2u);
}

TEST_F(SimServices, ScriptedFailuresCallLogAndOpenHandles) {
  machine_.AddService({.name = L"Svc", .running = true});
  machine_.FailServiceCalls(ServiceCall::kOpenService, kErrorAccessDenied, 2);
  std::uint32_t error = 0;
  auto manager = pf_.services.OpenManager(kScManagerQuery, &error);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(machine_.OpenServiceHandles(), 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(manager->OpenService(L"Svc", kServiceQueryStatus, &error), nullptr);
    EXPECT_EQ(error, kErrorAccessDenied);
  }
  {
    auto service = manager->OpenService(L"Svc", kServiceQueryStatus, &error);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(machine_.OpenServiceHandles(), 2);
  }
  EXPECT_EQ(machine_.OpenServiceHandles(), 1);
  manager.reset();
  EXPECT_EQ(machine_.OpenServiceHandles(), 0);

  const std::vector<ServiceCallRecord> calls = machine_.ServiceCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].call, ServiceCall::kOpenManager);
  EXPECT_EQ(calls[0].argument, kScManagerQuery);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(calls[i].call, ServiceCall::kOpenService);
    EXPECT_EQ(calls[i].service, L"Svc");
    EXPECT_EQ(calls[i].argument, kServiceQueryStatus);
  }
}

TEST_F(SimServices, ConfigurationSizeFollowsItsTexts) {
  machine_.AddService({.name = L"TermService",
                       .display_name = L"Remote Desktop Services",
                       .type = kServiceWin32ShareProcess,
                       .start_type = kServiceDisabled,
                       .binary_path = L"C:\\Windows\\System32\\svchost.exe -k termsvcs"});
  auto service = Open(L"TermService", kServiceQueryConfigRead);
  ASSERT_NE(service, nullptr);
  ServiceConfig config;
  std::uint32_t needed = 0;
  ASSERT_EQ(service->QueryConfig(0, &config, &needed), kErrorInsufficientBuffer);
  // The fixed part, then the path, group, dependencies, account and name.
  EXPECT_EQ(needed, 64u + 2 * (43 + 1) + 2 + 4 + 2 * (11 + 1) + 2 * (23 + 1));
  ASSERT_EQ(service->QueryConfig(needed, &config, &needed), kErrorSuccess);
  EXPECT_EQ(config.start_type, kServiceDisabled);
  EXPECT_EQ(config.service_type, kServiceWin32ShareProcess);
  EXPECT_EQ(config.display_name, L"Remote Desktop Services");
}

}  // namespace
}  // namespace zp::sim
