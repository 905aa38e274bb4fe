// How responsive the desktop has been: a timer that should tick 13 times a
// second on an idle-priority thread ticks less often when the processors
// are busy. Once a second the ticks become a percentage, which goes into an
// hour's history beside the memory load and the processor use, for the
// companion programs' queries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace zp::engine {

struct ResponsivenessSample {
  std::uint8_t responsiveness = 0;  // percent
  std::uint8_t memory_load = 0;     // percent; 255 when it could not be read
  std::uint8_t processor_use = 0;   // percent
  std::uint64_t time = 0;           // FILETIME
};

// The three figures in one answer: processor use × 2^24 + memory load ×
// 2^16 + responsiveness.
std::uint32_t PackSample(const ResponsivenessSample& sample);

// The last hour, one sample a second, oldest first. Safe to use from any
// thread.
class ResponsivenessHistory {
 public:
  static constexpr std::size_t kCapacity = 3600;
  // Lookup results.
  static constexpr int kFound = 0;
  static constexpr int kTooOld = -1;
  static constexpr int kTooFewSamples = -4;
  static constexpr int kNotYet = -5;

  // Drops the oldest sample once the hour is full.
  void Append(const ResponsivenessSample& sample);
  // The sample that covers `time`: the first whose time is at or after it,
  // provided the one before it is earlier. kTooFewSamples with fewer than
  // two samples, kNotYet for a time after the newest sample, kTooOld for one
  // at or before the oldest.
  int Lookup(std::uint64_t time, ResponsivenessSample* found) const;
  std::optional<ResponsivenessSample> Newest() const;
  // The time held in the hour's last place: the newest sample's once the
  // hour is full, 0 until then.
  std::uint64_t LastSlotTime() const;
  std::size_t size() const;

 private:
  const ResponsivenessSample& At(std::size_t index) const {  // 0 = oldest; lock held
    return samples_[(start_ + index) % kCapacity];
  }

  mutable std::mutex mutex_;
  std::array<ResponsivenessSample, kCapacity> samples_{};
  std::size_t start_ = 0;  // the oldest sample's place
  std::size_t count_ = 0;
};

// Counts the timer's ticks and turns them into a percentage once a second.
class ResponsivenessMeter {
 public:
  static constexpr std::uint32_t kExpectedTicksPerSecond = 13;
  // A little more than a second, in milliseconds of the tick count.
  static constexpr std::uint64_t kSampleSpanMs = 1'001;

  // `now_ms` is the tick count (GetTickCount64): a wall clock set back
  // does not hold sampling up.
  explicit ResponsivenessMeter(std::uint64_t now_ms) : last_sample_ms_(now_ms) {}
  // One timer tick at `now_ms`; the responsiveness in percent when a second
  // has passed since the last sample, else nullopt.
  std::optional<std::uint32_t> Tick(std::uint64_t now_ms);
  std::uint32_t current() const { return current_; }

 private:
  std::uint32_t ticks_ = 0;
  std::uint64_t last_sample_ms_;
  std::uint32_t current_ = 100;
};

}  // namespace zp::engine
