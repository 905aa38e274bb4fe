/*
 * Decides, without touching the machine, whether each wake of the trim thread trims, how the
 * measuring interval drifts, and what size a process must pass. TrimSchedule keeps state across
 * wakes (when the load turned high, whether the last wake trimmed), so OnWake must see every wake
 * in tick order; TierOf's result feeds ThresholdMb.
 */
#include "memory/trim_policy.h"

#include <algorithm>

#include "config/text.h"

namespace zp::memory {
TrimSchedule::TrimSchedule(std::uint32_t interval_ms)
    : interval_ms_(std::clamp(interval_ms, kTrimIntervalMinMs, kTrimIntervalMaxMs)) {}

TrimSchedule::Decision TrimSchedule::OnWake(TrimWake wake, std::optional<std::uint32_t> load,
                                            std::uint64_t now_ms) {
  Decision decision;
  // Requested and forced wakes trim whatever the load; a timeout trims only through the high-load
  // rule below.
  decision.trim = wake != TrimWake::kTimeout;
  decision.forced = wake == TrimWake::kForced;
  if (load) {
    // A forced wake skips the reset, so it starts or keeps the high-load timer. Example: load 70
    // at tick 0 records 0; a wake at tick 600000 gives 600 seconds and trims.
    if (!decision.forced && *load < kHighMemoryLoad) {
      high_load_since_ms_.reset();
    } else if (!high_load_since_ms_) {
      high_load_since_ms_ = now_ms;
    } else if ((now_ms - *high_load_since_ms_) / 1000 >= kHighLoadSeconds) {
      // Not cleared by the trim: while the load stays high, every wake
      // after the first ten minutes trims.
      decision.trim = true;
    }
  }
  if (!decision.trim) {
    trimmed_last_time_ = false;
    if (interval_ms_ > kTrimIntervalMinMs) {
      // A configured interval off the minute grid stops at the bound.
      interval_ms_ = std::max(interval_ms_ - kTrimIntervalStepMs, kTrimIntervalMinMs);
      decision.interval_changed = true;
    }
    return decision;
  }
  // Wake after wake of trimming: measure less often.
  if (trimmed_last_time_ && interval_ms_ < kTrimIntervalMaxMs) {
    // Only a second trimming wake in a row lengthens the interval; the first merely sets
    // trimmed_last_time_.
    interval_ms_ = std::min(interval_ms_ + kTrimIntervalStepMs, kTrimIntervalMaxMs);
    decision.interval_changed = true;
  }
  trimmed_last_time_ = true;
  return decision;
}

TrimTier TierOf(std::wstring_view image_name, std::optional<std::wstring_view> owner,
                std::wstring_view own_user) {
  if (config::EqualsIgnoreCase(image_name, L"svchost.exe") ||
      config::EqualsIgnoreCase(image_name, L"trimvane-tier1.exe")) {
    return TrimTier::kOne;
  }
  if (config::EqualsIgnoreCase(image_name, L"trimvane-tier2.exe")) return TrimTier::kTwo;
  if (config::EqualsIgnoreCase(image_name, L"trimvane-tier3.exe")) return TrimTier::kThree;
  // Without the engine's own user, owners cannot be compared, so every other image gets tier two,
  // even one whose owner is unreadable.
  if (own_user.empty()) return TrimTier::kTwo;
  if (!owner) return TrimTier::kOne;
  if (config::EqualsIgnoreCase(*owner, own_user) || config::EqualsIgnoreCase(*owner, L"SYSTEM")) {
    return TrimTier::kTwo;
  }
  return TrimTier::kThree;
}

// Integer arithmetic: with the default 65, tier one gives 32 and tier three 130.
std::uint64_t ThresholdMb(TrimTier tier, std::uint64_t threshold_mb) {
  switch (tier) {
    case TrimTier::kOne:
      return threshold_mb / 2;
    case TrimTier::kThree:
      return threshold_mb * 2;
    case TrimTier::kTwo:
      break;
  }
  return threshold_mb;
}

}  // namespace zp::memory
