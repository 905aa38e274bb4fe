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
};

}  // namespace zp::platform
