// CMyServiceManager against the real service control manager: a test-only
// service (zp_test_service.exe, installed for the test) is started and
// stopped with waits, found in its process through the cached table, and the
// table is refreshed from Wine's answer to a short buffer (the whole size).
#include "services/service_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "contract.h"
#include "test_support.h"

namespace {

using namespace zp::platform;
using zp::services::CMyServiceManager;
using zp::services::ServiceEntry;
using zp::test::Machine;

// Keeps every line that is written so that a test can check which progress messages the manager
// gave; Has matches whole lines exactly.
class RecordingDebug : public DebugOutput {
 public:
  void Write(std::wstring_view text) override { lines.emplace_back(text); }
  bool Has(std::wstring_view line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::wstring> lines;
};

// Copies the shared machine's platform with the recording sink in the debug place, so the manager
// under test logs into it while every other interface stays the real one.
Platform Recorded(RecordingDebug& debug) {
  Platform& m = Machine();
  return Platform{m.clock, m.sync,     m.threads, m.processes, m.native, m.system,
                  m.files, m.registry, m.desktop, debug,       m.power,  m.services};
}

// The service is installed to accept stop, so it starts out stopped and the waiting start must log
// "started" without giving up.
TEST(ServiceManagerUnderWine, StartsFindsAndStopsATestService) {
  const auto backend = zp::contract::MakeBackend();
  const std::wstring name = backend->InstallTestService(false);
  ASSERT_FALSE(name.empty());
  RecordingDebug debug;
  Platform platform = Recorded(debug);
  CMyServiceManager manager(platform);

  EXPECT_TRUE(manager.IsServiceStopped(name));
  ASSERT_TRUE(manager.MakeSureServiceIsStarted(name, true));
  EXPECT_TRUE(debug.Has(L"CMyServiceManager - started"));
  EXPECT_FALSE(debug.Has(L"CMyServiceManager - gave up waiting!!"));
  std::uint32_t error = 0;
  // IsServiceStarted takes an already open manager, so a query-only one is opened for it.
  EXPECT_TRUE(
      manager.IsServiceStarted(name, platform.services.OpenManager(kScManagerQuery, &error)));

  // Its process, as the status tells it.
  Pid host = 0;
  {
    // The host process id is read straight from the service status, apart from the manager, so
    // that its cached lookup is checked against the control manager's own answer.
    auto scm = platform.services.OpenManager(kScManagerQuery, &error);
    ASSERT_NE(scm, nullptr);
    auto service = scm->OpenService(name, kServiceQueryStatus, &error);
    ASSERT_NE(service, nullptr);
    ServiceStatus status;
    ASSERT_EQ(service->QueryStatus(&status), kErrorSuccess);
    host = status.process_id;
  }
  ASSERT_NE(host, 0u);
  std::vector<ServiceEntry> entries;
  ASSERT_TRUE(manager.GetServicesInProcess(host, &entries, true));
  ASSERT_EQ(entries.size(), 1u) << "an own-process service runs alone";
  EXPECT_TRUE(zp::contract::SameAsciiIgnoringCase(entries[0].name, name));
  EXPECT_EQ(entries[0].display_name, L"ZPGovernor test service");
  EXPECT_EQ(entries[0].current_state, kServiceRunning);

  ASSERT_TRUE(manager.StopService(name, true));
  EXPECT_TRUE(manager.IsServiceStopped(name));
  // The cache is marked stale so that the next lookup reads it again; the host process has ended
  // by then, so nothing is found and entries stays empty.
  manager.MarkServiceCacheStale();
  entries.clear();
  EXPECT_FALSE(manager.GetServicesInProcess(host, &entries, false));
  EXPECT_TRUE(entries.empty());
}

// The refusing service accepts no stop control. It is started without waiting, so the test polls
// until it runs before trying the stop, which must then fail.
TEST(ServiceManagerUnderWine, AServiceThatRefusesToStopIsReportedAsNotStopped) {
  const auto backend = zp::contract::MakeBackend();
  const std::wstring name = backend->InstallTestService(true);
  ASSERT_FALSE(name.empty());
  RecordingDebug debug;
  Platform platform = Recorded(debug);
  CMyServiceManager manager(platform);
  ASSERT_TRUE(manager.MakeSureServiceIsStarted(name, false));
  ASSERT_TRUE(zp::test::WaitUntil([&] {
    std::uint32_t error = 0;
    return manager.IsServiceStarted(name, platform.services.OpenManager(kScManagerQuery, &error));
  }));
  EXPECT_FALSE(manager.StopService(name, true));
  EXPECT_FALSE(manager.IsServiceStopped(name));
}

// After one refresh, every running service from a separate enumeration must be found through its
// process id in the manager's table; nullptr asks only whether it is found.
TEST(ServiceManagerUnderWine, RefreshReadsEveryServiceInOneGo) {
  RecordingDebug debug;
  Platform platform = Recorded(debug);
  CMyServiceManager manager(platform);
  ASSERT_TRUE(manager.RefreshServiceCache());
  // The running services of a fresh prefix each name a live process.
  std::uint32_t error = 0;
  auto scm = platform.services.OpenManager(kScManagerEnumerate, &error);
  ASSERT_NE(scm, nullptr);
  std::vector<ServiceRecord> records;
  std::uint32_t needed = 0;
  // 1 << 20 bytes is far above the size of the list, so the enumeration completes in one call.
  ASSERT_EQ(scm->Enumerate(kServiceWin32, kServiceStateAll, 1 << 20, &records, &needed),
            kErrorSuccess);
  int found = 0;
  for (const ServiceRecord& record : records) {
    if (record.status.current_state != kServiceRunning) continue;
    EXPECT_TRUE(manager.GetServicesInProcess(record.status.process_id, nullptr, false))
        << zp::contract::Narrow(record.name);
    ++found;
  }
  EXPECT_GT(found, 0);
}

}  // namespace
