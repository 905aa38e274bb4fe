#pragma once

#include <cstdint>

#include "platform/types.h"

namespace zp::platform {

// Time as the engine sees it. On the simulated machine this is a virtual clock
// that Sleep and wait time-outs advance.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the machine started (GetTickCount64).
  virtual std::uint64_t TickCount() = 0;
  // Current time (GetSystemTimeAsFileTime).
  virtual FileTime SystemTimeAsFileTime() = 0;
  virtual void Sleep(std::uint32_t ms) = 0;
  // Day of the month (1 to 31) of the local date (GetLocalTime).
  virtual std::uint32_t LocalDayOfMonth() = 0;
};

}  // namespace zp::platform
