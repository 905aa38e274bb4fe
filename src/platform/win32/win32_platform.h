#pragma once

#include <memory>

#include "platform/platform.h"

namespace zp::platform::win32 {

// The real Windows API behind the platform interfaces. One per process.
class Win32Platform {
 public:
  Win32Platform();
  ~Win32Platform();
  Win32Platform(const Win32Platform&) = delete;
  Win32Platform& operator=(const Win32Platform&) = delete;

  Platform& Get();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zp::platform::win32
