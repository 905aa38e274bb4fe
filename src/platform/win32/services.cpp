// The service control manager through advapi32 (always present, so linked
// directly). Handles live in UniqueServiceHandle (services.h); results are
// the last error of the failing call unchanged.
#include "platform/win32/services.h"

#include <type_traits>
#include <vector>

#include "platform/win32/backend.h"

namespace zp::platform::win32 {
namespace {

std::uint32_t LastError() {
  return static_cast<std::uint32_t>(::GetLastError());
}

// SERVICE_STATUS, or the same fields at the head of SERVICE_STATUS_PROCESS.
template <typename Raw>
ServiceStatus FromStatus(const Raw& s) {
  ServiceStatus status;
  status.service_type = s.dwServiceType;
  status.current_state = s.dwCurrentState;
  status.controls_accepted = s.dwControlsAccepted;
  status.win32_exit_code = s.dwWin32ExitCode;
  status.service_specific_exit_code = s.dwServiceSpecificExitCode;
  status.check_point = s.dwCheckPoint;
  status.wait_hint = s.dwWaitHint;
  if constexpr (std::is_same_v<Raw, SERVICE_STATUS_PROCESS>) {
    status.process_id = s.dwProcessId;
    status.service_flags = s.dwServiceFlags;
  }
  return status;
}

std::wstring TextOf(const wchar_t* text) {
  return text == nullptr ? std::wstring() : std::wstring(text);
}

class Win32Service final : public Service {
 public:
  explicit Win32Service(SC_HANDLE handle) : handle_(handle) {}

  std::uint32_t QueryStatus(ServiceStatus* status) override {
    SERVICE_STATUS_PROCESS raw{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(handle_.Get(), SC_STATUS_PROCESS_INFO,
                                reinterpret_cast<BYTE*>(&raw), sizeof raw, &needed))
      return LastError();
    *status = FromStatus(raw);
    return ERROR_SUCCESS;
  }

  std::uint32_t Control(std::uint32_t control, ServiceStatus* status) override {
    SERVICE_STATUS raw{};
    if (!::ControlService(handle_.Get(), control, &raw)) return LastError();
    *status = FromStatus(raw);
    return ERROR_SUCCESS;
  }

  std::uint32_t Start() override {
    if (!::StartServiceW(handle_.Get(), 0, nullptr)) return LastError();
    return ERROR_SUCCESS;
  }

  std::uint32_t QueryConfig(std::uint32_t buffer_bytes, ServiceConfig* config,
                            std::uint32_t* bytes_needed) override {
    // QUERY_SERVICE_CONFIGW holds pointers: the buffer is kept aligned.
    std::vector<std::uint64_t> buffer((buffer_bytes + 7) / 8);
    auto* raw = buffer.empty() ? nullptr : reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    DWORD needed = 0;
    if (!::QueryServiceConfigW(handle_.Get(), raw, buffer_bytes, &needed)) {
      const std::uint32_t error = LastError();
      if (error == ERROR_INSUFFICIENT_BUFFER) *bytes_needed = needed;
      return error;
    }
    config->service_type = raw->dwServiceType;
    config->start_type = raw->dwStartType;
    config->binary_path = TextOf(raw->lpBinaryPathName);
    config->display_name = TextOf(raw->lpDisplayName);
    return ERROR_SUCCESS;
  }

 private:
  UniqueServiceHandle handle_;
};

class Win32ServiceManager final : public ServiceManager {
 public:
  explicit Win32ServiceManager(SC_HANDLE handle) : handle_(handle) {}

  std::unique_ptr<Service> OpenService(std::wstring_view name, std::uint32_t access,
                                       std::uint32_t* error) override {
    SC_HANDLE raw = ::OpenServiceW(handle_.Get(), std::wstring(name).c_str(), access);
    if (raw == nullptr) {
      *error = LastError();
      return nullptr;
    }
    *error = ERROR_SUCCESS;
    return std::make_unique<Win32Service>(raw);
  }

  std::uint32_t Enumerate(std::uint32_t type, std::uint32_t state, std::uint32_t buffer_bytes,
                          std::vector<ServiceRecord>* services,
                          std::uint32_t* bytes_needed) override {
    services->clear();
    *bytes_needed = 0;
    std::vector<std::uint64_t> buffer((buffer_bytes + 7) / 8);
    auto* raw = buffer.empty() ? nullptr : reinterpret_cast<BYTE*>(buffer.data());
    DWORD needed = 0, returned = 0;
    // No resume handle: Wine does not support one, and the caller sizes the
    // buffer to take every entry at once.
    const BOOL ok = ::EnumServicesStatusExW(handle_.Get(), SC_ENUM_PROCESS_INFO, type, state, raw,
                                            buffer_bytes, &needed, &returned, nullptr, nullptr);
    const std::uint32_t error = ok ? ERROR_SUCCESS : LastError();
    if (!ok && error != ERROR_MORE_DATA) return error;
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(raw);
    for (DWORD i = 0; i < returned; ++i) {
      services->push_back({TextOf(entries[i].lpServiceName), TextOf(entries[i].lpDisplayName),
                           FromStatus(entries[i].ServiceStatusProcess)});
    }
    if (error == ERROR_MORE_DATA) *bytes_needed = needed;
    return error;
  }

 private:
  UniqueServiceHandle handle_;
};

class Win32Services final : public Services {
 public:
  std::unique_ptr<ServiceManager> OpenManager(std::uint32_t access, std::uint32_t* error) override {
    SC_HANDLE raw = ::OpenSCManagerW(nullptr, nullptr, access);
    if (raw == nullptr) {
      *error = LastError();
      return nullptr;
    }
    *error = ERROR_SUCCESS;
    return std::make_unique<Win32ServiceManager>(raw);
  }
};

}  // namespace

std::unique_ptr<Services> MakeServices() {
  return std::make_unique<Win32Services>();
}

}  // namespace zp::platform::win32
