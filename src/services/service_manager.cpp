/*
 * Wraps the platform's service control calls for stopping, starting and querying services by key
 * name, and keeps a cached name-keyed table of every Win32 service and the process hosting it.
 * Each control or query opens its own manager connection and service handle, which close when they
 * go out of scope; waits poll the service state with fixed sleeps rather than waiting on events.
 * RefreshServiceCache fills the two tables under the mutex, GetServicesInProcess reads them, and
 * MarkServiceCacheStale makes the next read refresh first. The tables start empty and stale, so
 * the first lookup always enumerates.
 */
#include "services/service_manager.h"

#include <algorithm>

#include "config/text.h"
#include "log/debug_trace.h"

namespace zp::services {

using namespace platform;

namespace {

const wchar_t* YesNo(bool value) {
  return value ? L"true" : L"false";
}

// The manager connection and the open service of a stop or start; both
// close when it goes.
struct OpenedService {
  // Members are destroyed in reverse order of declaration, so the service handle closes before the
  // manager connection it was opened from.
  std::unique_ptr<ServiceManager> manager;
  std::unique_ptr<Service> service;
};

}  // namespace

// Length is counted in wchar_t units: 256 characters pass and 257 fail, as does any name
// containing a backslash or a slash, such as "a\b".
bool IsValidServiceName(std::wstring_view name) {
  return !name.empty() && name.size() <= 256 &&
         name.find_first_of(L"\\/") == std::wstring_view::npos;
}

bool IsSessionService(std::wstring_view name) {
  // The remote procedure call, process launch, security, logon, event,
  // device, power, management and network-name services, without which
  // the desktop, the service manager itself or the way back out of a
  // profile stop working.
  static constexpr std::wstring_view kSessionServices[] = {
      L"BrokerInfrastructure",
      L"CoreMessagingRegistrar",
      L"CryptSvc",
      L"DcomLaunch",
      L"Dhcp",
      L"Dnscache",
      L"EventLog",
      L"gpsvc",
      L"LSM",
      L"nsi",
      L"PlugPlay",
      L"Power",
      L"ProfSvc",
      L"RpcEptMapper",
      L"RpcSs",
      L"SamSs",
      L"Schedule",
      L"SENS",
      L"SystemEventsBroker",
      L"UserManager",
      L"Winmgmt",
      L"AudioSrv",
      L"AudioEndpointBuilder",
      L"MpsSvc",
      L"BFE",
      L"WinDefend",
  };
  // A linear scan of the fixed list, so "rpcss" or "RPCSS" both match "RpcSs".
  for (const std::wstring_view service : kSessionServices) {
    if (config::EqualsIgnoreCase(name, service)) return true;
  }
  return false;
}

CMyServiceManager::CMyServiceManager(Platform& platform) : platform_(platform) {}

bool CMyServiceManager::StopService(std::wstring_view name, bool wait) {
  const std::wstring service_name(name);
  log::Trace(platform_.debug, L"CMyServiceManager::StopService - %s , wait %s", service_name,
             YesNo(wait));
  std::uint32_t error = 0;
  OpenedService opened;
  opened.manager = platform_.services.OpenManager(kScManagerStopStart, &error);
  if (!opened.manager) return false;
  opened.service = opened.manager->OpenService(service_name, kServiceAllAccess, &error);
  if (!opened.service) return false;
  ServiceStatus status;
  if (opened.service->QueryStatus(&status) != kErrorSuccess) return false;
  // A service already stopped or stop-pending gets no control request; with `wait` it goes
  // straight to polling.
  if (status.current_state != kServiceStopped && status.current_state != kServiceStopPending) {
    if (opened.service->Control(kServiceControlStop, &status) != kErrorSuccess) return false;
  }
  // At most 20 rounds of 500 ms, about 10 s. Each round sleeps before it checks, so even a service
  // that is already stopped costs one 500 ms sleep.
  if (wait) {
    bool stopped = false;
    for (int round = 0; round < kWaitRounds && !stopped; ++round) {
      platform_.clock.Sleep(kWaitRoundMs);
      // IsServiceStopped opens a new manager connection every round, and an unreadable state
      // counts as not stopped.
      stopped = IsServiceStopped(service_name);
    }
    if (!stopped) {
      log::Trace(platform_.debug, L"CMyServiceManager - gave up waiting!!");
      return false;
    }
  }
  return true;
}

bool CMyServiceManager::MakeSureServiceIsStarted(std::wstring_view name, bool wait) {
  const std::wstring service_name(name);
  log::Trace(platform_.debug, L"CMyServiceManager::MakeSureServiceIsStarted - %s , wait %s",
             service_name, YesNo(wait));
  std::uint32_t error = 0;
  OpenedService opened;
  opened.manager = platform_.services.OpenManager(kScManagerStopStart, &error);
  if (!opened.manager) {
    log::Trace(platform_.debug, L"CMyServiceManager - Error OpenSCManager");
    return false;
  }
  opened.service = opened.manager->OpenService(service_name, kServiceAllAccess, &error);
  if (!opened.service) {
    log::Trace(platform_.debug, L"CMyServiceManager - Error OpenService");
    return false;
  }
  ServiceStatus status;
  if (opened.service->QueryStatus(&status) != kErrorSuccess) {
    log::Trace(platform_.debug, L"CMyServiceManager - Error QueryServiceStatus");
    return false;
  }
  // A service already running or start-pending is not started again, so a second call is harmless.
  if (status.current_state != kServiceStartPending && status.current_state != kServiceRunning) {
    if (opened.service->Start() != kErrorSuccess) {
      log::Trace(platform_.debug, L"CMyServiceManager - Error StartService");
      return false;
    }
  }
  if (wait) {
    log::Trace(platform_.debug, L"CMyServiceManager - starting - waiting to complete");
    // Up to 1000 ms plus 20 rounds of 500 ms, about 11 s, before the wait gives up.
    platform_.clock.Sleep(kStartSettleMs);
    bool started = false;
    for (int round = 0; round < kWaitRounds && !started; ++round) {
      platform_.clock.Sleep(kWaitRoundMs);
      log::Trace(platform_.debug, L"CMyServiceManager::IsServiceStarted - %s", service_name);
      started =
          IsServiceStarted(service_name, platform_.services.OpenManager(kScManagerQuery, &error));
    }
    if (!started) {
      // The start was requested; only the wait gave up.
      log::Trace(platform_.debug, L"CMyServiceManager - gave up waiting!!");
      // The caller cannot tell a service that never came up from one that did; only the trace
      // shows it.
      return true;
    }
  }
  log::Trace(platform_.debug, L"CMyServiceManager - started");
  return true;
}

bool CMyServiceManager::StartAfterStop(std::wstring_view name) {
  std::uint32_t error = 0;
  const auto manager = platform_.services.OpenManager(kScManagerQuery, &error);
  std::unique_ptr<Service> service;
  if (manager) service = manager->OpenService(name, kServiceQueryStatusInterrogate, &error);
  ServiceStatus status;
  // Only a stop-pending state is waited for. An unreadable state, or a manager or service that
  // cannot be opened, goes straight to the start attempt.
  if (service && service->QueryStatus(&status) == kErrorSuccess &&
      status.current_state == platform::kServiceStopPending) {
    // Unlike StopService's wait, this checks before sleeping, so a service that has already
    // stopped costs no sleep.
    for (int round = 0; round < kWaitRounds && !IsServiceStopped(name); ++round) {
      platform_.clock.Sleep(kWaitRoundMs);
    }
  }
  return MakeSureServiceIsStarted(name, false);
}

bool CMyServiceManager::IsServiceStopped(std::wstring_view name) {
  std::uint32_t error = 0;
  const auto manager = platform_.services.OpenManager(kScManagerQuery, &error);
  if (!manager) return false;
  const auto service = manager->OpenService(name, kServiceQueryStatusInterrogate, &error);
  if (!service) return false;
  ServiceStatus status;
  // False covers both "not stopped" and "state unknown".
  return service->QueryStatus(&status) == kErrorSuccess && status.current_state == kServiceStopped;
}

bool CMyServiceManager::IsServiceStarted(std::wstring_view name,
                                         std::unique_ptr<ServiceManager> manager) {
  if (!manager) return false;
  std::uint32_t error = 0;
  const auto service = manager->OpenService(name, kServiceQueryStatusInterrogate, &error);
  if (!service) return false;
  ServiceStatus status;
  return service->QueryStatus(&status) == kErrorSuccess && status.current_state == kServiceRunning;
}

std::optional<std::uint32_t> CMyServiceManager::ServiceState(std::wstring_view name,
                                                             bool* missing) {
  *missing = false;
  std::uint32_t error = 0;
  const auto manager = platform_.services.OpenManager(kScManagerQuery, &error);
  if (!manager) return std::nullopt;
  const auto service = manager->OpenService(std::wstring(name), kServiceQueryStatus, &error);
  if (!service) {
    *missing = error == kErrorServiceDoesNotExist;
    return std::nullopt;
  }
  ServiceStatus status;
  if (service->QueryStatus(&status) != kErrorSuccess) return std::nullopt;
  return status.current_state;
}

bool CMyServiceManager::IsServiceDisabled(std::wstring_view name) {
  std::uint32_t error = 0;
  const auto manager = platform_.services.OpenManager(kScManagerQuery, &error);
  std::unique_ptr<Service> service;
  if (manager) service = manager->OpenService(std::wstring(name), kServiceQueryConfigRead, &error);
  if (!service) return false;
  ServiceConfig config;
  std::uint32_t needed = 0;
  // A two-call size query. The call with 0 bytes must answer "insufficient buffer" with the size
  // needed, and any other answer, success included, yields false before the second call fills the
  // buffer.
  if (service->QueryConfig(0, &config, &needed) != kErrorInsufficientBuffer ||
      service->QueryConfig(needed, &config, &needed) != kErrorSuccess) {
    return false;
  }
  return config.start_type == kServiceDisabled;
}

bool CMyServiceManager::StopWhenStarted(std::wstring_view name) {
  bool missing = false;
  for (int round = 0; round < kWaitRounds; ++round) {
    // Keeps waiting only while the state reads start-pending. An unreadable state or any other
    // state ends the wait at once, and after 20 rounds, about 10 s, the stop is tried anyway.
    if (ServiceState(name, &missing) != kServiceStartPending) break;
    platform_.clock.Sleep(kWaitRoundMs);
  }
  return StopService(name, false);
}

bool CMyServiceManager::IsTermServiceDisabled(std::unique_ptr<ServiceManager> manager) {
  std::uint32_t error = 0;
  std::unique_ptr<Service> service;
  if (manager) service = manager->OpenService(L"TermService", kServiceQueryConfigRead, &error);
  if (!service) {
    log::Trace(platform_.debug, L"CMyServiceManager - No service");
    return false;
  }
  ServiceConfig config;
  std::uint32_t needed = 0;
  // Same two-call size query as IsServiceDisabled, with a trace at each step.
  if (service->QueryConfig(0, &config, &needed) != kErrorInsufficientBuffer) {
    log::Trace(platform_.debug, L"CMyServiceManager - couldn't get buffer size");
    return false;
  }
  log::Trace(platform_.debug, L"QueryServiceManager - need buffer of %u bytes", needed);
  if (service->QueryConfig(needed, &config, &needed) != kErrorSuccess) {
    log::Trace(platform_.debug, L"CMyServiceManager - No query");
    return false;
  }
  if (config.start_type == kServiceDisabled) {
    log::Trace(platform_.debug, L"CMyServiceManager - Is disabled");
    return true;
  }
  log::Trace(platform_.debug, L"CMyServiceManager - Is not disabled");
  return false;
}

bool CMyServiceManager::RefreshServiceCache() {
  std::uint32_t error = 0;
  const auto manager = platform_.services.OpenManager(kScManagerEnumerate, &error);
  if (!manager) return false;
  // Windows answers a short buffer with the size of the entries that did not
  // fit, Wine with the size of all of them, and the list may grow between
  // two calls. Growing to at least twice the buffer, and to the buffer plus
  // the reported size, fits either answer at the next call; the rounds are
  // bounded all the same.
  std::uint32_t buffer_bytes = kInitialEnumerationBytes;
  std::vector<ServiceRecord> records;
  bool complete = false;
  for (int round = 0; round < kMaxEnumerationRounds; ++round) {
    std::uint32_t needed = 0;
    const std::uint32_t result =
        manager->Enumerate(kServiceWin32, kServiceStateAll, buffer_bytes, &records, &needed);
    if (result == kErrorSuccess) {
      complete = true;
      break;
    }
    if (result != kErrorMoreData) break;
    // For example, a 65536-byte buffer with 10000 bytes reported grows to max(131072, 75536) =
    // 131072. With 200000 bytes reported it grows to 265536.
    const std::uint64_t grown = std::max<std::uint64_t>(
        2ull * buffer_bytes, static_cast<std::uint64_t>(buffer_bytes) + needed);
    // Computed in 64 bits and clamped, so doubling a large buffer cannot wrap to a small one.
    buffer_bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, 0xFFFFFFFFu));
  }
  // An incomplete or empty enumeration leaves the old tables and the stale flag unchanged, so the
  // next GetServicesInProcess tries again.
  if (!complete || records.empty()) return false;

  // Both tables are replaced as a whole under the lock. If a name appears twice in the records,
  // the later record wins.
  std::lock_guard<std::mutex> lock(mutex_);
  display_names_.clear();
  services_.clear();
  for (const ServiceRecord& record : records) {
    display_names_[record.name] = record.display_name;
    services_[record.name] = record.status;
  }
  stale_ = false;
  return true;
}

bool CMyServiceManager::GetServicesInProcess(Pid pid, std::vector<ServiceEntry>* out,
                                             bool force_refresh) {
  bool refresh = force_refresh;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock is released before refreshing because RefreshServiceCache takes the same
    // non-recursive mutex and would block forever if it were still held.
    refresh = refresh || services_.empty() || stale_;
  }
  // The result is not checked. After a failure the lookup runs on whatever tables remain, which
  // may be empty.
  if (refresh) RefreshServiceCache();

  std::lock_guard<std::mutex> lock(mutex_);
  int matched = 0;
  for (const auto& [name, status] : services_) {
    // Stopped services report process 0; no process of that id hosts them.
    if (pid == 0 || status.process_id != pid) continue;
    // Pure existence test: true at the first hosted service, with nothing appended.
    if (out == nullptr) return true;
    ServiceEntry entry{status, name, {}};
    const auto display = display_names_.find(name);
    if (display != display_names_.end()) entry.display_name = display->second;
    // Entries are appended to what `out` already holds, in the map's ascending key order. The
    // result counts only this call's matches.
    out->push_back(std::move(entry));
    ++matched;
  }
  return matched > 0;
}

void CMyServiceManager::MarkServiceCacheStale() {
  std::lock_guard<std::mutex> lock(mutex_);
  stale_ = true;
}

}  // namespace zp::services
