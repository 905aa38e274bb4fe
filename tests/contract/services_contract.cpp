// The service control manager: connecting, listing every Win32 service with
// its process (a short buffer answers 234 and a size), the state of a
// running service, a missing service, and a start/stop round trip of a
// service of the test's own.
//
// The size a short enumeration reports differs: Windows documents the size
// of the entries that did not fit, Wine answers the size of all of them. The
// cases here hold for both.
#include <algorithm>
#include <string>
#include <vector>

#include "contract.h"

namespace zp::contract {
namespace {

using namespace platform;

// Tests the service control manager interface. The fixture opens a manager with chosen access,
// lists services, finds one by name and polls a service's state, while the backend installs a test
// service: true gives one whose stop is refused. PrepareServices runs before each test. Enumerate
// fills a record vector within a byte budget and reports the bytes needed; kLargeBuffer, one
// mebibyte, is the budget when the whole list is wanted. Starts and stops are observed through
// QueryStatus polling, since a call can return before the state changes.
constexpr std::uint32_t kLargeBuffer = 1024 * 1024;

class ServicesContract : public Contract {
 protected:
  // A fatal failure in SetUp stops each test of the fixture before its body runs.
  void SetUp() override { ASSERT_TRUE(backend().PrepareServices()); }

  std::unique_ptr<ServiceManager> Manager(std::uint32_t access) {
    // error starts as all ones, so a manager returned without error being written fails the
    // success check.
    std::uint32_t error = 0xFFFFFFFFu;
    auto manager = self().services.OpenManager(access, &error);
    EXPECT_NE(manager, nullptr) << "error " << error;
    // Success is only required when a manager came back; on failure the error was already printed.
    if (manager) {
      EXPECT_EQ(error, kErrorSuccess);
    }
    return manager;
  }

  std::vector<ServiceRecord> All() {
    std::vector<ServiceRecord> records;
    auto manager = Manager(kScManagerEnumerate);
    if (!manager) return records;
    std::uint32_t needed = 0;
    // Asks for Win32 services in every state; needed is not read because the large budget is
    // expected to hold everything.
    EXPECT_EQ(manager->Enumerate(kServiceWin32, kServiceStateAll, kLargeBuffer, &records, &needed),
              kErrorSuccess);
    return records;
  }

  static const ServiceRecord* Find(const std::vector<ServiceRecord>& records,
                                   const std::wstring& name) {
    // Names match ignoring ASCII case; the pointer returned points into records and is only valid
    // while that vector lives.
    for (const ServiceRecord& record : records)
      if (SameAsciiIgnoringCase(record.name, name)) return &record;
    return nullptr;
  }

  ServiceStatus StatusOf(Service& service) {
    ServiceStatus status;
    // A failed query is recorded as a test failure, but status is still returned to the caller.
    EXPECT_EQ(service.QueryStatus(&status), kErrorSuccess);
    return status;
  }

  bool Reaches(Service& service, std::uint32_t state) {
    // WaitUntil reruns the lambda; a failing query counts as not yet reached.
    return backend().WaitUntil([&] {
      ServiceStatus status;
      return service.QueryStatus(&status) == kErrorSuccess && status.current_state == state;
    });
  }
};

TEST_F(ServicesContract, ListsEveryServiceWithItsProcess) {
  const std::wstring mine = backend().InstallTestService(false);
  ASSERT_FALSE(mine.empty());
  const std::vector<ServiceRecord> records = All();
  ASSERT_FALSE(records.empty());

  const ServiceRecord* own = Find(records, mine);
  ASSERT_NE(own, nullptr) << "the installed service is not listed";
  EXPECT_EQ(own->display_name, L"ZPGovernor test service");
  // Installed but not started: stopped, with no process id.
  EXPECT_EQ(own->status.current_state, kServiceStopped);
  EXPECT_EQ(own->status.process_id, 0u);
  // A bit test, not equality, so other type bits next to own-process still pass.
  EXPECT_EQ(own->status.service_type & kServiceWin32OwnProcess, kServiceWin32OwnProcess);

  const auto running = std::count_if(records.begin(), records.end(), [](const ServiceRecord& r) {
    return r.status.current_state == kServiceRunning;
  });
  EXPECT_GT(running, 0);
  for (const ServiceRecord& record : records) {
    EXPECT_FALSE(record.name.empty());
    EXPECT_EQ(record.status.service_type & kServiceWin32, record.status.service_type & 0x3F)
        << Narrow(record.name) << ": only Win32 services were asked for";
    if (record.status.current_state == kServiceRunning) {
      // Every running service must name its process.
      EXPECT_NE(record.status.process_id, 0u) << Narrow(record.name);
    }
  }
}

TEST_F(ServicesContract, ShortBufferAnswersMoreDataAndABufferOfThatMoreFits) {
  auto manager = Manager(kScManagerEnumerate);
  ASSERT_NE(manager, nullptr);
  const std::vector<ServiceRecord> everything = All();
  ASSERT_GT(everything.size(), 1u);

  constexpr std::uint32_t kShort = 200;  // room for one entry at most
  std::vector<ServiceRecord> records;
  std::uint32_t needed = 0;
  // The short budget cannot hold the whole list, so the call answers kErrorMoreData with a partial
  // list and a nonzero needed.
  ASSERT_EQ(manager->Enumerate(kServiceWin32, kServiceStateAll, kShort, &records, &needed),
            kErrorMoreData);
  EXPECT_GT(needed, 0u);
  EXPECT_LT(records.size(), everything.size());

  // What was offered plus what was asked for holds everything, whichever
  // size the system reported.
  ASSERT_EQ(manager->Enumerate(kServiceWin32, kServiceStateAll, kShort + needed, &records, &needed),
            kErrorSuccess);
  // The retry's list must match the full count from All(), so records is refilled, not appended
  // to.
  EXPECT_EQ(records.size(), everything.size());
}

TEST_F(ServicesContract, RunningServiceStatusCarriesItsProcess) {
  const std::vector<ServiceRecord> records = All();
  // Takes the first running service in the list.
  const auto running = std::find_if(records.begin(), records.end(), [](const ServiceRecord& r) {
    return r.status.current_state == kServiceRunning;
  });
  ASSERT_NE(running, records.end());

  auto manager = Manager(kScManagerQuery);
  ASSERT_NE(manager, nullptr);
  std::uint32_t error = 0xFFFFFFFFu;
  auto service = manager->OpenService(running->name, kServiceQueryStatusInterrogate, &error);
  ASSERT_NE(service, nullptr) << Narrow(running->name) << ": error " << error;
  EXPECT_EQ(error, kErrorSuccess);
  const ServiceStatus status = StatusOf(*service);
  EXPECT_EQ(status.current_state, kServiceRunning);
  // The status read now must carry the process id that the listing showed.
  EXPECT_EQ(status.process_id, running->status.process_id);
  EXPECT_NE(status.process_id, 0u);
}

TEST_F(ServicesContract, MissingServiceDoesNotOpen) {
  auto manager = Manager(kScManagerQuery);
  ASSERT_NE(manager, nullptr);
  std::uint32_t error = 0;
  EXPECT_EQ(manager->OpenService(L"ZPNoSuchService", kServiceQueryStatus, &error), nullptr);
  // Opening fails by returning null and putting kErrorServiceDoesNotExist in error.
  EXPECT_EQ(error, kErrorServiceDoesNotExist);
}

TEST_F(ServicesContract, StartAndStopRoundTrip) {
  const std::wstring name = backend().InstallTestService(false);
  ASSERT_FALSE(name.empty());
  auto manager = Manager(kScManagerStopStart);
  ASSERT_NE(manager, nullptr);
  std::uint32_t error = 0xFFFFFFFFu;
  auto service = manager->OpenService(name, kServiceAllAccess, &error);
  ASSERT_NE(service, nullptr) << "error " << error;

  EXPECT_EQ(StatusOf(*service).current_state, kServiceStopped);
  ASSERT_EQ(service->Start(), kErrorSuccess);
  // Start may return before the service runs, so the state is polled.
  ASSERT_TRUE(Reaches(*service, kServiceRunning));
  const ServiceStatus running = StatusOf(*service);
  EXPECT_NE(running.process_id, 0u);
  // A running service must list stop among its accepted controls, or the stop below would be
  // refused.
  EXPECT_EQ(running.controls_accepted & kServiceAcceptStop, kServiceAcceptStop);
  // A second Start on a running service returns kErrorServiceAlreadyRunning.
  EXPECT_EQ(service->Start(), kErrorServiceAlreadyRunning);

  ServiceStatus after{};
  ASSERT_EQ(service->Control(kServiceControlStop, &after), kErrorSuccess);
  // Control fills in the status right after the request, which may still be pending.
  EXPECT_TRUE(after.current_state == kServiceStopPending || after.current_state == kServiceStopped)
      << after.current_state;
  ASSERT_TRUE(Reaches(*service, kServiceStopped));
  // Once stopped, the process id reads 0.
  EXPECT_EQ(StatusOf(*service).process_id, 0u);
}

TEST_F(ServicesContract, ServiceThatRefusesStopKeepsRunning) {
  const std::wstring name = backend().InstallTestService(true);
  ASSERT_FALSE(name.empty());
  auto manager = Manager(kScManagerStopStart);
  ASSERT_NE(manager, nullptr);
  std::uint32_t error = 0;
  auto service = manager->OpenService(name, kServiceAllAccess, &error);
  ASSERT_NE(service, nullptr) << "error " << error;
  ASSERT_EQ(service->Start(), kErrorSuccess);
  ASSERT_TRUE(Reaches(*service, kServiceRunning));

  ServiceStatus after{};
  // The refused stop gives kErrorInvalidServiceControl, and the service stays running.
  EXPECT_EQ(service->Control(kServiceControlStop, &after), kErrorInvalidServiceControl);
  EXPECT_EQ(StatusOf(*service).current_state, kServiceRunning);
}

TEST_F(ServicesContract, RightsOfTheHandleAreEnforced) {
  const std::wstring name = backend().InstallTestService(false);
  ASSERT_FALSE(name.empty());
  auto manager = Manager(kScManagerQuery);
  ASSERT_NE(manager, nullptr);
  std::uint32_t error = 0;
  auto service = manager->OpenService(name, kServiceQueryStatus, &error);
  ASSERT_NE(service, nullptr) << "error " << error;
  // A handle with query-status rights only is refused Start, and the service stays stopped.
  EXPECT_EQ(service->Start(), kErrorAccessDenied);
  EXPECT_EQ(StatusOf(*service).current_state, kServiceStopped);
}

TEST_F(ServicesContract, ConfigurationSizeQueryThenRead) {
  const std::wstring name = backend().InstallTestService(false);
  ASSERT_FALSE(name.empty());
  auto manager = Manager(kScManagerQuery);
  ASSERT_NE(manager, nullptr);
  std::uint32_t error = 0;
  auto service = manager->OpenService(name, kServiceQueryConfigRead, &error);
  ASSERT_NE(service, nullptr) << "error " << error;

  ServiceConfig config;
  std::uint32_t needed = 0;
  // A zero-byte query fails with kErrorInsufficientBuffer and reports the size it needs.
  ASSERT_EQ(service->QueryConfig(0, &config, &needed), kErrorInsufficientBuffer);
  EXPECT_GT(needed, 0u);
  std::uint32_t again = 0;
  // One byte short still fails with the same size reported, so needed is the exact minimum and not
  // just an upper bound.
  EXPECT_EQ(service->QueryConfig(needed - 1, &config, &again), kErrorInsufficientBuffer);
  EXPECT_EQ(again, needed);
  ASSERT_EQ(service->QueryConfig(needed, &config, &needed), kErrorSuccess);
  // The test service is installed to start on demand.
  EXPECT_EQ(config.start_type, kServiceDemandStart);
  EXPECT_EQ(config.service_type & kServiceWin32OwnProcess, kServiceWin32OwnProcess);
  EXPECT_FALSE(config.binary_path.empty());
}

}  // namespace
}  // namespace zp::contract
