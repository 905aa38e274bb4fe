#pragma once

#include <cstdint>

#include "platform/types.h"

namespace zp::platform {

// A date of the local calendar.
struct CivilDate {
  std::uint32_t year = 0;
  std::uint32_t month = 0;  // 1 to 12
  std::uint32_t day = 0;    // 1 to 31
  bool operator==(const CivilDate&) const = default;
};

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
  // The local date (GetLocalTime).
  virtual CivilDate LocalDate() = 0;
  // Day of the month (1 to 31) of the local date.
  std::uint32_t LocalDayOfMonth() { return LocalDate().day; }
};

}  // namespace zp::platform
