// Service control for the activity profiles and the governor cycle: stop a
// service, make sure one runs, test a service's state, and list the services
// that run inside a process from a cached table of all services.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace zp::services {

// One service hosted by a process, as the enumeration reports it: its
// names and its status.
struct ServiceEntry : platform::ServiceStatus {
  std::wstring name;  // key name
  std::wstring display_name;
};

// A name the service manager can hold: 1 to 256 characters, without "\"
// or "/".
bool IsValidServiceName(std::wstring_view name);
// Services the user's session cannot do without; an activity profile never
// stops them, whatever its document says. Compared without regard to case.
bool IsSessionService(std::wstring_view name);

class CMyServiceManager {
 public:
  // The buffer the first enumeration offers, and how many enumerations a
  // refresh makes at most before it gives up on a list that keeps growing.
  static constexpr std::uint32_t kInitialEnumerationBytes = 64 * 1024;
  static constexpr int kMaxEnumerationRounds = 8;
  // Polling of the waits: rounds, and the sleep before each.
  static constexpr int kWaitRounds = 20;
  static constexpr std::uint32_t kWaitRoundMs = 500;
  // A start with wait sleeps this long before its polling rounds.
  static constexpr std::uint32_t kStartSettleMs = 1000;

  explicit CMyServiceManager(platform::Platform& platform);
  CMyServiceManager(const CMyServiceManager&) = delete;
  CMyServiceManager& operator=(const CMyServiceManager&) = delete;

  // Asks the service to stop unless it is stopped or stopping; with `wait`,
  // polls until it has stopped. False when it could not be asked, or did not
  // stop within the rounds.
  bool StopService(std::wstring_view name, bool wait);
  // Starts the service unless it runs or is starting; with `wait`, polls
  // until it runs. True once the start was requested, even when the wait
  // gave up.
  bool MakeSureServiceIsStarted(std::wstring_view name, bool wait);
  // MakeSureServiceIsStarted without a wait, for a service this engine
  // asked to stop: a service still stopping cannot be started, so its stop
  // is waited for first (the rounds of StopService's wait).
  bool StartAfterStop(std::wstring_view name);
  // True exactly when the service's state can be read and is "stopped".
  bool IsServiceStopped(std::wstring_view name);
  // The service's current state; nullopt when it cannot be read, with
  // *missing set when there is no such service.
  std::optional<std::uint32_t> ServiceState(std::wstring_view name, bool* missing);
  // Whether the service has the disabled start type; false when that
  // cannot be read.
  bool IsServiceDisabled(std::wstring_view name);
  // StopService without a wait, for a service that may still be starting:
  // a starting service accepts no stop, so its start is waited for first
  // (the rounds of StopService's wait).
  bool StopWhenStarted(std::wstring_view name);
  // True exactly when the service runs. Takes the manager connection it is
  // given and closes it (null: false).
  bool IsServiceStarted(std::wstring_view name, std::unique_ptr<platform::ServiceManager> manager);
  // Whether "TermService" has the disabled start type. Takes the manager
  // connection it is given and closes it (null: false).
  bool IsTermServiceDisabled(std::unique_ptr<platform::ServiceManager> manager);

  // Reads every Win32 service with its process into the tables. False, with
  // the tables kept, when nothing could be read.
  bool RefreshServiceCache();
  // The services running in process `pid`, appended to `*out` in name order;
  // with `out` null it answers at the first one. Refreshes the tables first
  // when they are empty, stale or `force_refresh` asks for it.
  bool GetServicesInProcess(platform::Pid pid, std::vector<ServiceEntry>* out, bool force_refresh);
  // The next GetServicesInProcess refreshes.
  void MarkServiceCacheStale();

 private:
  platform::Platform& platform_;
  std::mutex mutex_;  // guards the tables and the stale flag
  std::map<std::wstring, std::wstring> display_names_;
  std::map<std::wstring, platform::ServiceStatus> services_;
  bool stale_ = true;
};

}  // namespace zp::services
