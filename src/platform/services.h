// The service control manager: connect, open services, ask their state and
// configuration, stop and start them, and list them with the processes they
// run in. Results are the Win32 error codes the calls leave (0 on success),
// so callers can tell a missing service (1060) from a refused request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace zp::platform {

// Service states (SERVICE_STATUS_PROCESS::dwCurrentState).
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

// Service types.
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceWin32ShareProcess = 0x20;
inline constexpr std::uint32_t kServiceWin32 = 0x30;

// Start types.
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;

// Which states an enumeration lists.
inline constexpr std::uint32_t kServiceActive = 1;
inline constexpr std::uint32_t kServiceInactive = 2;
inline constexpr std::uint32_t kServiceStateAll = 3;

// Controls.
inline constexpr std::uint32_t kServiceControlStop = 1;
// SERVICE_ACCEPT_STOP in controls accepted.
inline constexpr std::uint32_t kServiceAcceptStop = 1;

// Manager rights: SC_MANAGER_CONNECT (1), SC_MANAGER_ENUMERATE_SERVICE (4),
// SC_MANAGER_MODIFY_BOOT_CONFIG (0x20), STANDARD_RIGHTS_READ (0x20000).
inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kScManagerEnumerateService = 0x0004;
inline constexpr std::uint32_t kScManagerStopStart = 0x25;     // connect, enumerate, boot config
inline constexpr std::uint32_t kScManagerQuery = 0x20001;      // connect, read
inline constexpr std::uint32_t kScManagerEnumerate = 0x20005;  // connect, enumerate, read

// Service rights.
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServiceInterrogate = 0x0080;
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;
inline constexpr std::uint32_t kServiceQueryStatusInterrogate = 0x84;
inline constexpr std::uint32_t kServiceQueryConfigRead = 0x20001;

// Errors of the service calls.
inline constexpr std::uint32_t kErrorInvalidServiceControl = 1052;       // control not accepted
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;       // start while not stopped
inline constexpr std::uint32_t kErrorServiceDisabled = 1058;             // start of a disabled one
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;         // no such service
inline constexpr std::uint32_t kErrorServiceCannotAcceptControl = 1061;  // e.g. stop while pending
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;            // stop of a stopped one

// SERVICE_STATUS_PROCESS.
struct ServiceStatus {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  std::uint32_t process_id = 0;
  std::uint32_t service_flags = 0;
};

// One entry of an enumeration (ENUM_SERVICE_STATUS_PROCESSW).
struct ServiceRecord {
  std::wstring name;  // the service's key name
  std::wstring display_name;
  ServiceStatus status;
};

// What QueryServiceConfigW tells of a service that the engine reads.
struct ServiceConfig {
  std::uint32_t service_type = 0;
  std::uint32_t start_type = 0;
  std::wstring binary_path;
  std::wstring display_name;
};

// An open service; destroying it closes the handle.
class Service {
 public:
  virtual ~Service() = default;
  // QueryServiceStatusEx (SC_STATUS_PROCESS_INFO). Needs kServiceQueryStatus.
  virtual std::uint32_t QueryStatus(ServiceStatus* status) = 0;
  // ControlService: on success *status is the state after the request.
  virtual std::uint32_t Control(std::uint32_t control, ServiceStatus* status) = 0;
  // StartServiceW without arguments.
  virtual std::uint32_t Start() = 0;
  // QueryServiceConfigW into a buffer of `buffer_bytes`: kErrorInsufficientBuffer
  // with *bytes_needed when it is too small (0 asks for the size), else 0 and
  // the configuration.
  virtual std::uint32_t QueryConfig(std::uint32_t buffer_bytes, ServiceConfig* config,
                                    std::uint32_t* bytes_needed) = 0;
};

// A connection to the service control manager; destroying it closes it.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // OpenServiceW by key name (case-insensitive); null with *error set
  // (kErrorServiceDoesNotExist, kErrorAccessDenied...).
  virtual std::unique_ptr<Service> OpenService(std::wstring_view name, std::uint32_t access,
                                               std::uint32_t* error) = 0;
  // EnumServicesStatusExW (SC_ENUM_PROCESS_INFO) of the services of `type`
  // in `state`, from the first one, into a buffer of `buffer_bytes`. When
  // not all of them fit: kErrorMoreData and *bytes_needed. Windows returns
  // the entries that fit and the size of the rest; Wine returns none and a
  // size that holds them all. Callers must cope with both.
  virtual std::uint32_t Enumerate(std::uint32_t type, std::uint32_t state,
                                  std::uint32_t buffer_bytes, std::vector<ServiceRecord>* services,
                                  std::uint32_t* bytes_needed) = 0;
};

class Services {
 public:
  virtual ~Services() = default;
  // OpenSCManagerW of the local machine's active database; null with *error
  // set on failure.
  virtual std::unique_ptr<ServiceManager> OpenManager(std::uint32_t access,
                                                      std::uint32_t* error) = 0;
};

}  // namespace zp::platform
