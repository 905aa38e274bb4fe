// What the memory trim thread decides, apart from the machine it runs on:
// when a wake trims, how the measuring interval adapts, and which processes
// are worth trimming.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zp::memory {

// The measuring interval moves between five and twenty minutes, a minute at
// a time.
inline constexpr std::uint32_t kTrimIntervalMinMs = 300'000;
inline constexpr std::uint32_t kTrimIntervalMaxMs = 1'200'000;
inline constexpr std::uint32_t kTrimIntervalStepMs = 60'000;
// Physical memory at this load (percent) or more for this long trims.
inline constexpr std::uint32_t kHighMemoryLoad = 65;
inline constexpr std::uint64_t kHighLoadSeconds = 600;
inline constexpr std::uint64_t kDefaultThresholdMb = 65;

// Why the trim thread woke.
enum class TrimWake { kTimeout, kRequested, kForced };

class TrimSchedule {
 public:
  // `interval_ms` as configured (Trimvane1); kept within the interval's
  // range, so that a value of 0 cannot make the thread spin.
  explicit TrimSchedule(std::uint32_t interval_ms);

  struct Decision {
    bool trim = false;
    bool forced = false;
    bool interval_changed = false;  // to be reported
  };
  // One wake. `load` is the memory load in percent, nullopt when it could
  // not be read (then only a requested pass trims); `now_ms` the tick count
  // (GetTickCount64), which a clock set back does not move.
  Decision OnWake(TrimWake wake, std::optional<std::uint32_t> load, std::uint64_t now_ms);

  std::uint32_t interval_ms() const { return interval_ms_; }

 private:
  std::uint32_t interval_ms_;
  bool trimmed_last_time_ = false;
  // The tick count when the load became high; nullopt while it is not.
  std::optional<std::uint64_t> high_load_since_ms_;
};

// Trim tiers: 1 trims from half the threshold (service hosts, the
// foreground, processes whose owner cannot be read), 2 at the threshold (the
// user's own and the system's), 3 from twice it (other accounts).
enum class TrimTier : std::uint32_t { kOne = 1, kTwo = 2, kThree = 3 };

// The tier of a process that is not in the foreground. `owner` is its
// owner account, nullopt when it cannot be read; `own_user` the engine's
// user, empty when unknown.
TrimTier TierOf(std::wstring_view image_name, std::optional<std::wstring_view> owner,
                std::wstring_view own_user);
std::uint64_t ThresholdMb(TrimTier tier, std::uint64_t threshold_mb);
// Bytes in whole megabytes.
inline std::uint64_t Megabytes(std::uint64_t bytes) {
  return bytes / 1024 / 1024;
}
// What a trim freed, in megabytes: 0 when the working set grew meanwhile.
inline std::uint64_t FreedMegabytes(std::uint64_t before, std::uint64_t after) {
  return after >= before ? 0 : Megabytes(before - after);
}

}  // namespace zp::memory
