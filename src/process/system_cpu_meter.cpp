#include "process/system_cpu_meter.h"

#include <algorithm>
#include <bit>

#include "platform/nt_layout.h"

namespace zp::process {

namespace nt = platform::nt;

SystemCpuMeter::SystemCpuMeter(platform::Platform& platform)
    : platform_(platform),
      active_processor_count_(
          static_cast<std::uint32_t>(std::popcount(platform.system.ActiveProcessorMask()))),
      processor_count_(platform.system.ProcessorCount()) {
  TotalLoad();
}

std::optional<std::uint32_t> SystemCpuMeter::TotalLoad() {
  if (faulted_) return std::nullopt;
  const std::uint64_t now = platform_.clock.SystemTimeAsFileTime();
  std::uint64_t idle_sum = 0;
  if (processor_count_ != 0) {
    const std::uint32_t expected =
        processor_count_ * static_cast<std::uint32_t>(nt::processor_performance::kSize);
    if (processor_info_.empty()) processor_info_.resize(expected);
    std::uint32_t returned = 0;
    const platform::NtStatus status =
        platform_.native.QuerySystemInformation(platform::kSystemProcessorPerformanceInformation,
                                                processor_info_.data(), expected, &returned);
    if (!platform::NtSuccess(status) || returned != expected) {
      faulted_ = true;
      return std::nullopt;
    }
    for (std::uint32_t i = 0; i < processor_count_; ++i) {
      idle_sum +=
          nt::Load<std::uint64_t>(processor_info_.data(), i * nt::processor_performance::kSize +
                                                              nt::processor_performance::kIdleTime);
    }
  }
  std::optional<std::uint32_t> load;
  if (sampled_) {
    const std::uint64_t elapsed = now > last_time_ ? now - last_time_ : 0;
    const std::uint64_t denominator = elapsed * active_processor_count_;
    const std::uint64_t idle = idle_sum > last_idle_sum_ ? idle_sum - last_idle_sum_ : 0;
    // Idle counters that run slightly ahead of the clock read as an idle
    // machine, never as more than idle.
    const std::uint64_t idle_share =
        denominator == 0 ? 100 : std::min<std::uint64_t>(idle * 100 / denominator, 100);
    load = static_cast<std::uint32_t>(100 - idle_share);
  }
  last_time_ = now;
  last_idle_sum_ = idle_sum;
  sampled_ = true;
  return load;
}

ProcessorTopology::ProcessorTopology(platform::Platform& platform) : platform_(platform) {
  std::uint32_t length = 0;
  std::uint32_t error = platform.system.LogicalProcessorInformation(nullptr, &length);
  std::vector<std::byte> buffer;
  bool ok = false;
  // A system that keeps asking for more without ever taking what it asked
  // for is given a few rounds, not a loop without end.
  constexpr int kMaxRounds = 8;
  for (int round = 0;
       round < kMaxRounds && error == platform::kErrorInsufficientBuffer && length < 131'073;
       ++round) {
    buffer.assign(length + 1'024, std::byte{0});
    std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
    error = platform.system.LogicalProcessorInformation(buffer.data(), &size);
    if (error == platform::kErrorSuccess) {
      length = size;
      ok = true;
    } else if (error == platform::kErrorInsufficientBuffer) {
      length = size;
    }
  }
  if (!ok) return;
  const std::size_t records = length / nt::logical_processor::kSize;
  for (std::size_t i = 0; i < records; ++i) {
    const std::byte* record = buffer.data() + i * nt::logical_processor::kSize;
    switch (nt::Load<std::uint32_t>(record, nt::logical_processor::kRelationship)) {
      case nt::logical_processor::kRelationProcessorCore:
        ++cores_;
        logical_processors_ += static_cast<std::uint32_t>(
            std::popcount(nt::Load<std::uint64_t>(record, nt::logical_processor::kProcessorMask)));
        break;
      case nt::logical_processor::kRelationNumaNode:
        ++numa_nodes_;
        break;
      case nt::logical_processor::kRelationCache: {
        const auto level = nt::Load<std::uint8_t>(record, nt::logical_processor::kCacheLevel);
        if (level >= 1 && level <= 3) ++caches_[level - 1];
        break;
      }
      case nt::logical_processor::kRelationProcessorPackage:
        ++packages_;
        break;
      default:
        break;
    }
    bytes_examined_ += static_cast<std::uint32_t>(nt::logical_processor::kSize);
  }
  valid_ = cores_ != 0 || numa_nodes_ != 0;
}

std::uint32_t ProcessorTopology::core_count() const {
  return valid_ ? cores_ : platform_.system.ProcessorCount();
}

std::uint32_t ProcessorTopology::cache_count(int level) const {
  return level >= 1 && level <= 3 ? caches_[level - 1] : 0;
}

}  // namespace zp::process
