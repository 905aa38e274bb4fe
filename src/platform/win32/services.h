// The service manager's handle type, shared by the backend and its tests.
#pragma once

#include "platform/win32/win.h"

namespace zp::platform::win32 {

// An SC_HANDLE (manager or service), closed when the owner goes.
class UniqueServiceHandle {
 public:
  explicit UniqueServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~UniqueServiceHandle() {
    if (handle_ != nullptr) {
      // Closing must not disturb the error a failing call has just left.
      const DWORD error = ::GetLastError();
      ::CloseServiceHandle(handle_);
      ::SetLastError(error);
    }
  }
  UniqueServiceHandle(const UniqueServiceHandle&) = delete;
  UniqueServiceHandle& operator=(const UniqueServiceHandle&) = delete;

  SC_HANDLE Get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

}  // namespace zp::platform::win32
