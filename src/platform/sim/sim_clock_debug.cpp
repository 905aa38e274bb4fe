// The clock and the debug output as one simulated process sees them: the
// machine's virtual time, and the lines the process writes.
#include "platform/sim/sim_views.h"

namespace zp::sim {

using namespace platform;  // the Windows constants read better unqualified here

namespace {

using Lock = std::unique_lock<std::mutex>;

}  // namespace

// --- Clock -------------------------------------------------------------------

std::uint64_t SimClock::TickCount() {
  std::lock_guard<std::mutex> lk(m.mu);
  return m.now_ms;
}

FileTime SimClock::SystemTimeAsFileTime() {
  std::lock_guard<std::mutex> lk(m.mu);
  return m.FileTimeNow();
}

void SimClock::Sleep(std::uint32_t ms) {
  Lock lk(m.mu);
  m.Sleep(lk, ms);
}

// Local time is taken to be UTC, so the day turns at midnight of the
// virtual clock.
platform::CivilDate SimClock::LocalDate() {
  std::lock_guard<std::mutex> lk(m.mu);
  constexpr std::int64_t k100nsPerDay = 864'000'000'000;
  constexpr std::int64_t kDaysFrom1601To1970 = 134'774;
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  std::int64_t z =
      static_cast<std::int64_t>(m.FileTimeNow()) / k100nsPerDay - kDaysFrom1601To1970 + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {static_cast<std::uint32_t>(year), static_cast<std::uint32_t>(month),
          static_cast<std::uint32_t>(day)};
}

// --- DebugOutput -------------------------------------------------------------

void SimDebugOutput::Write(std::wstring_view text) {
  std::lock_guard<std::mutex> lk(m.mu);
  m.Find(pid)->debug_lines.emplace_back(text);
}

}  // namespace zp::sim
