// The machine's service control manager: one table of services whose states
// move on the virtual clock, the service interface's calls as every simulated
// process sees them, and the test's view of the table.
#include <algorithm>
#include <stdexcept>

#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_views.h"

namespace zp::sim {

using namespace platform;  // the Windows constants read better unqualified here

namespace {

using Lock = std::lock_guard<std::mutex>;

// The fixed parts the system lays out before the strings (64-bit):
// ENUM_SERVICE_STATUS_PROCESSW and QUERY_SERVICE_CONFIGW.
constexpr std::uint32_t kEnumEntryBytes = 56;
constexpr std::uint32_t kConfigBytes = 64;
// READ_CONTROL: part of every "read" right.
constexpr std::uint32_t kReadControl = 0x20000;
// SERVICE_ENUMERATE_DEPENDENTS.
constexpr std::uint32_t kServiceEnumerateDependents = 0x0008;
// The account name counted in QueryConfig's size.
constexpr wchar_t kServiceAccount[] = L"LocalSystem";
// An empty REG_MULTI_SZ-style list: two terminators.
constexpr std::uint32_t kEmptyListBytes = 4;

// Bytes of a string plus its terminator at two bytes per unit; LocalSystem's 11 units give 24.
std::uint32_t TextBytes(const std::wstring& text) {
  return static_cast<std::uint32_t>((text.size() + 1) * sizeof(char16_t));
}

std::wstring DisplayNameOf(const ScriptedService& script) {
  return script.display_name.empty() ? script.name : script.display_name;
}

// An unscripted binary path defaults to the system32 folder plus the service name and .exe.
std::wstring BinaryPathOf(const ScriptedService& script) {
  return script.binary_path.empty() ? L"C:\\Windows\\system32\\" + script.name + L".exe"
                                    : script.binary_path;
}

// One enumeration entry's bytes: for a service svc with no display name, 56 + 8 + 8 = 72.
std::uint32_t EntryBytes(const ScriptedService& script) {
  return kEnumEntryBytes + TextBytes(script.name) + TextBytes(DisplayNameOf(script));
}

// Stop is accepted only while running and unless the script refuses stops; the two pending states
// report check point 1 and the scripted start or stop time as the wait hint.
ServiceStatus StatusOf(const ServiceData& service) {
  ServiceStatus status;
  status.service_type = service.script.type;
  status.current_state = service.state;
  if (service.state == kServiceRunning && service.script.stopping != ServiceStopping::kRefuses)
    status.controls_accepted = kServiceAcceptStop;
  if (service.state == kServiceStartPending || service.state == kServiceStopPending) {
    status.check_point = 1;
    status.wait_hint =
        service.state == kServiceStartPending ? service.script.start_ms : service.script.stop_ms;
  }
  status.process_id = service.process;
  return status;
}

// Takes the scripted failure of a call, if any, after logging it (lock
// held): the error to return, or 0 to go on.
std::uint32_t Enter(Machine& m, ServiceCall call, std::wstring_view service,
                    std::uint32_t argument) {
  // The failure script is keyed by call kind, across all services, and applies while its count is
  // positive: a count of 2 fails the next two calls of that kind.
  m.service_calls.push_back({call, std::wstring(service), argument});
  const auto failure = m.service_failures.find(call);
  if (failure != m.service_failures.end() && failure->second.count > 0) {
    --failure->second.count;
    return failure->second.error;
  }
  return kErrorSuccess;
}

// What every handle of the service manager shares: it counts as open until
// it goes.
class Counted {
 public:
  // The count goes up while the creator holds the lock, but the destructor takes the non-recursive
  // lock itself, so a handle must not be destroyed while it is held.
  explicit Counted(Machine& machine) : m_(machine) { ++m_.open_service_handles; }  // lock held
  ~Counted() {
    Lock lk(m_.mu);
    --m_.open_service_handles;
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 protected:
  Machine& m_;
};

// A handle to a service by its Lower name; every call looks the service up again through Settled,
// which brings any pending state up to the current virtual time first.
class SimService final : public Service, Counted {
 public:
  SimService(Machine& machine, std::wstring key, std::uint32_t access)
      : Counted(machine), key_(std::move(key)), access_(access) {}

  std::uint32_t QueryStatus(ServiceStatus* status) override {
    Lock lk(m_.mu);
    ServiceData& service = Settled();
    // Scripted failures come before the access check, and the call is logged even when access is
    // then denied.
    if (const std::uint32_t error = Enter(m_, ServiceCall::kQueryStatus, service.script.name, 0))
      return error;
    if ((access_ & kServiceQueryStatus) == 0) return kErrorAccessDenied;
    *status = StatusOf(service);
    return kErrorSuccess;
  }

  std::uint32_t Control(std::uint32_t control, ServiceStatus* status) override {
    Lock lk(m_.mu);
    ServiceData& service = Settled();
    if (const std::uint32_t error = Enter(m_, ServiceCall::kControl, service.script.name, control))
      return error;
    // Only stop is handled; any other control is rejected once the failure script has been
    // checked.
    if (control != kServiceControlStop) return kErrorInvalidServiceControl;
    if ((access_ & kServiceStop) == 0) return kErrorAccessDenied;
    switch (service.state) {
      case kServiceStopped:
        return kErrorServiceNotActive;
      case kServiceStartPending:
      case kServiceStopPending:
        return kErrorServiceCannotAcceptControl;
      default:
        break;
    }
    // A service scripted to refuse returns the invalid-control error even while running.
    if (service.script.stopping == ServiceStopping::kRefuses) return kErrorInvalidServiceControl;
    service.state = kServiceStopPending;
    service.settles_at.reset();
    // Only the kStops style gets a settle time here, so a service with any other style stays
    // stop-pending. Stopping at tick 1000 with stop_ms 300 settles to stopped at 1300.
    if (service.script.stopping == ServiceStopping::kStops)
      service.settles_at = m_.now_ms + service.script.stop_ms;
    *status = StatusOf(service);
    return kErrorSuccess;
  }

  std::uint32_t Start() override {
    Lock lk(m_.mu);
    ServiceData& service = Settled();
    if (const std::uint32_t error = Enter(m_, ServiceCall::kStart, service.script.name, 0))
      return error;
    if ((access_ & kServiceStart) == 0) return kErrorAccessDenied;
    if (service.script.start_type == kServiceDisabled) return kErrorServiceDisabled;
    // Checked in order: failure script, access, disabled, then state; a service that is pending or
    // running reports that it is already running.
    if (service.state != kServiceStopped) return kErrorServiceAlreadyRunning;
    service.state = kServiceStartPending;
    // The host is chosen when the start is accepted, so process is non-zero while the start is
    // pending.
    service.process = HostFor(service);
    service.settles_at.reset();
    // A never_runs service stays start-pending with no settle time.
    if (!service.script.never_runs) service.settles_at = m_.now_ms + service.script.start_ms;
    return kErrorSuccess;
  }

  std::uint32_t QueryConfig(std::uint32_t buffer_bytes, ServiceConfig* config,
                            std::uint32_t* bytes_needed) override {
    Lock lk(m_.mu);
    ServiceData& service = Settled();
    if (const std::uint32_t error =
            Enter(m_, ServiceCall::kQueryConfig, service.script.name, buffer_bytes))
      return error;
    if ((access_ & kServiceQueryConfig) == 0) return kErrorAccessDenied;
    const std::wstring path = BinaryPathOf(service.script);
    const std::wstring display = DisplayNameOf(service.script);
    // Binary path, empty load-order group, empty dependency list (two
    // terminators), account, display name.
    const std::uint32_t needed = kConfigBytes + TextBytes(path) + TextBytes(L"") + kEmptyListBytes +
                                 TextBytes(kServiceAccount) + TextBytes(display);
    // A short buffer reports the full size needed; a large enough one leaves bytes_needed
    // untouched. For a service svc with the default path and display name: 64 + 56 + 2 + 4 + 24 +
    // 8 = 158 bytes.
    if (buffer_bytes < needed) {
      *bytes_needed = needed;
      return kErrorInsufficientBuffer;
    }
    config->service_type = service.script.type;
    config->start_type = service.script.start_type;
    config->binary_path = path;
    config->display_name = display;
    return kErrorSuccess;
  }

 private:
  // Throws if the service left the table while a handle stayed open; FindService also settles its
  // pending state.
  ServiceData& Settled() {
    ServiceData* service = m_.FindService(key_);
    if (service == nullptr) throw std::logic_error("a service handle outlived its service");
    return *service;
  }

  // The process a starting service runs in (lock held).
  Pid HostFor(ServiceData& service) {
    // A scripted host pid is used as it is; otherwise one host process is spawned, reused while it
    // still runs, and spawned again once it has ended.
    if (service.script.host != 0) return service.script.host;
    if (service.spawned_host == 0 || m_.FindRunning(service.spawned_host) == nullptr) {
      service.spawned_host =
          m_.SpawnLocked({.image = service.script.host_image,
                          .path = L"C:\\Windows\\system32\\" + service.script.host_image,
                          .user = L"SYSTEM",
                          .domain = L"NT AUTHORITY",
                          .session = 0,
                          .integrity = 16384});
    }
    return service.spawned_host;
  }

  std::wstring key_;
  std::uint32_t access_;
};

// The manager handle: its access mask gates OpenService and Enumerate, and each service it opens
// is a separately counted handle.
class SimServiceManager final : public ServiceManager, Counted {
 public:
  SimServiceManager(Machine& machine, std::uint32_t access) : Counted(machine), access_(access) {}

  std::unique_ptr<Service> OpenService(std::wstring_view name, std::uint32_t access,
                                       std::uint32_t* error) override {
    Lock lk(m_.mu);
    *error = Enter(m_, ServiceCall::kOpenService, name, access);
    if (*error != kErrorSuccess) return nullptr;
    if ((access_ & kScManagerConnect) == 0) {
      *error = kErrorAccessDenied;
      return nullptr;
    }
    ServiceData* service = m_.FindService(name);
    if (service == nullptr) {
      *error = kErrorServiceDoesNotExist;
      return nullptr;
    }
    constexpr std::uint32_t kQueryRights = kServiceQueryConfig | kServiceQueryStatus |
                                           kServiceEnumerateDependents | kServiceInterrogate |
                                           kReadControl;
    // A control_denied service may be opened only for the query-type rights above: asking for
    // kServiceStart fails the open itself, while kServiceQueryStatus alone succeeds.
    if (service->script.control_denied && (access & ~kQueryRights) != 0) {
      *error = kErrorAccessDenied;
      return nullptr;
    }
    return std::make_unique<SimService>(m_, Lower(name), access);
  }

  std::uint32_t Enumerate(std::uint32_t type, std::uint32_t state, std::uint32_t buffer_bytes,
                          std::vector<ServiceRecord>* services,
                          std::uint32_t* bytes_needed) override {
    Lock lk(m_.mu);
    services->clear();
    *bytes_needed = 0;
    if (const std::uint32_t error = Enter(m_, ServiceCall::kEnumerate, L"", buffer_bytes))
      return error;
    if ((access_ & kScManagerEnumerateService) == 0) return kErrorAccessDenied;
    // The type must include the Win32 bits, and the state must be non-zero with no bits outside
    // kServiceStateAll.
    if ((type & kServiceWin32) == 0 || state == 0 || (state & ~kServiceStateAll) != 0)
      return kErrorInvalidParameter;
    std::uint32_t used = 0, whole = 0, remaining = 0;
    bool full = false;
    for (auto& [key, service] : m_.services) {
      // Every service is settled before filtering, so states reflect the current virtual time.
      m_.Settle(service);
      if ((service.script.type & type) == 0) continue;
      const bool active = service.state != kServiceStopped;
      if (!((state & kServiceActive) && active) && !((state & kServiceInactive) && !active))
        continue;
      const std::uint32_t bytes = EntryBytes(service.script);
      // whole counts every matching entry, remaining only those after the buffer filled. Entries
      // of 72, 80 and 64 bytes with a 100-byte buffer return the first, with remaining 144 and
      // whole 216.
      whole += bytes;
      // Entries are returned in order up to the first that does not fit.
      if (!full && used + bytes <= buffer_bytes) {
        used += bytes;
        services->push_back(
            {service.script.name, DisplayNameOf(service.script), StatusOf(service)});
      } else {
        full = true;
        remaining += bytes;
      }
    }
    // On success bytes_needed stays 0.
    if (!full) return kErrorSuccess;
    // The two styles differ in the size reported too: the Wine style reports the size of every
    // matching entry, the other returns the entries that fit and only the size of the rest.
    if (m_.service_enumeration == ServiceEnumeration::kWine) {
      // Wine hands out nothing from a short buffer.
      services->clear();
      *bytes_needed = whole;
    } else {
      *bytes_needed = remaining;
    }
    return kErrorMoreData;
  }

 private:
  std::uint32_t access_;
};

}  // namespace

// Applies a pending transition once its settle tick has come: start-pending becomes running,
// stop-pending becomes stopped and loses its process. The settle time is cleared either way, and
// the callers shown here settle a service whenever it is looked up.
void Machine::Settle(ServiceData& service) {
  if (!service.settles_at || now_ms < *service.settles_at) return;
  service.settles_at.reset();
  if (service.state == kServiceStartPending) {
    service.state = kServiceRunning;
  } else if (service.state == kServiceStopPending) {
    service.state = kServiceStopped;
    service.process = 0;
  }
}

// Lookup by Lower name; a found service is settled first, so callers never see a state that is
// already due to change.
ServiceData* Machine::FindService(std::wstring_view name) {
  const auto found = services.find(Lower(name));
  if (found == services.end()) return nullptr;
  Settle(found->second);
  return &found->second;
}

// --- Services ------------------------------------------------------------------

std::unique_ptr<ServiceManager> SimServices::OpenManager(std::uint32_t access,
                                                         std::uint32_t* error) {
  Lock lk(m.mu);
  *error = Enter(m, ServiceCall::kOpenManager, L"", access);
  if (*error != kErrorSuccess) return nullptr;
  // No rights are checked here; the manager checks its access mask on each call.
  return std::make_unique<SimServiceManager>(m, access);
}

// --- SimMachine ----------------------------------------------------------------

void SimMachine::AddService(const ScriptedService& script) {
  Lock lk(impl_->mu);
  const std::wstring key = Lower(script.name);
  // Names are unique regardless of case, and a duplicate throws rather than replacing the service.
  if (impl_->services.contains(key)) throw std::invalid_argument("the service exists already");
  ServiceData service;
  service.script = script;
  // A service scripted as running starts out running with nothing pending; without a scripted host
  // it gets a new host, kept as spawned_host so a later Start reuses it while it lives.
  if (script.running) {
    service.state = kServiceRunning;
    if (script.host != 0) {
      service.process = script.host;
    } else {
      service.spawned_host =
          impl_->SpawnLocked({.image = script.host_image,
                              .path = L"C:\\Windows\\system32\\" + script.host_image,
                              .user = L"SYSTEM",
                              .domain = L"NT AUTHORITY",
                              .session = 0,
                              .integrity = 16384});
      service.process = service.spawned_host;
    }
  }
  impl_->services.emplace(key, std::move(service));
}

std::optional<std::uint32_t> SimMachine::ServiceState(std::wstring_view name) const {
  Lock lk(impl_->mu);
  const ServiceData* service = impl_->FindService(name);
  if (service == nullptr) return std::nullopt;
  return service->state;
}

Pid SimMachine::ServiceProcess(std::wstring_view name) const {
  Lock lk(impl_->mu);
  const ServiceData* service = impl_->FindService(name);
  return service == nullptr ? 0 : service->process;
}

void SimMachine::SetHostEndNotice(std::uint32_t ms) {
  Lock lk(impl_->mu);
  impl_->host_end_notice_ms = ms;
}

void SimMachine::SetServiceEnumeration(ServiceEnumeration style) {
  Lock lk(impl_->mu);
  impl_->service_enumeration = style;
}

void SimMachine::FailServiceCalls(ServiceCall call, std::uint32_t error, int count) {
  Lock lk(impl_->mu);
  // Replaces any earlier script for that call kind; count sets how many calls fail.
  impl_->service_failures[call] = {error, count};
}

std::vector<ServiceCallRecord> SimMachine::ServiceCalls() const {
  Lock lk(impl_->mu);
  // Returned by value, so later calls do not change the log the caller holds.
  return impl_->service_calls;
}

int SimMachine::OpenServiceHandles() const {
  Lock lk(impl_->mu);
  // Manager and service handles are counted together, from construction to destruction.
  return impl_->open_service_handles;
}

}  // namespace zp::sim
