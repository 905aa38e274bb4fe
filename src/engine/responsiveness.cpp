/*
 * Packs samples, keeps the hour's history as a ring under one mutex, and turns timer ticks into a
 * percentage. Append writes the ring, and the readers index it oldest-first through At while
 * holding the same lock.
 */
#include "engine/responsiveness.h"

#include <algorithm>

namespace zp::engine {

std::uint32_t PackSample(const ResponsivenessSample& sample) {
  return (std::uint32_t{sample.processor_use} << 24) | (std::uint32_t{sample.memory_load} << 16) |
         sample.responsiveness;
}

void ResponsivenessHistory::Append(const ResponsivenessSample& sample) {
  std::lock_guard hold(mutex_);
  if (count_ < kCapacity) {
    // Until the hour is full, start_ stays put and samples fill in behind it.
    samples_[(start_ + count_++) % kCapacity] = sample;
    return;
  }
  // Once full, the oldest place is overwritten and becomes the newest.
  samples_[start_] = sample;
  start_ = (start_ + 1) % kCapacity;
}

int ResponsivenessHistory::Lookup(std::uint64_t time, ResponsivenessSample* found) const {
  std::lock_guard hold(mutex_);
  if (count_ < 2) return kTooFewSamples;
  if (time > At(count_ - 1).time) return kNotYet;
  // Walks back from the newest sample. With times 10, 20, 30, a lookup of 25 finds the sample at
  // 30, and a lookup of 10 gives kTooOld.
  for (std::size_t i = count_ - 1; i >= 1; --i) {
    if (At(i - 1).time < time && time <= At(i).time) {
      *found = At(i);
      return kFound;
    }
  }
  return kTooOld;
}

std::optional<ResponsivenessSample> ResponsivenessHistory::Newest() const {
  std::lock_guard hold(mutex_);
  if (count_ == 0) return std::nullopt;
  return At(count_ - 1);
}

std::uint64_t ResponsivenessHistory::LastSlotTime() const {
  std::lock_guard hold(mutex_);
  return count_ == kCapacity ? At(count_ - 1).time : 0;
}

std::size_t ResponsivenessHistory::size() const {
  std::lock_guard hold(mutex_);
  return count_;
}

std::optional<std::uint32_t> ResponsivenessMeter::Tick(std::uint64_t now_ms) {
  ++ticks_;
  if (now_ms - last_sample_ms_ < kSampleSpanMs) return std::nullopt;
  // Six ticks give 6 × 100 / 13 = 46. More than 13 ticks in a span still gives 100.
  current_ = std::min<std::uint32_t>(ticks_ * 100 / kExpectedTicksPerSecond, 100);
  last_sample_ms_ = now_ms;
  ticks_ = 0;
  return current_;
}

}  // namespace zp::engine
