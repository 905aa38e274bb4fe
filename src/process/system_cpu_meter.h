#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/platform.h"

namespace zp::process {

// Total processor use of the machine from the per-processor idle times of the
// native interface, measured between two calls.
class SystemCpuMeter {
 public:
  // Takes the first sample, so the first TotalLoad measures from here.
  explicit SystemCpuMeter(platform::Platform& platform);

  // Percent (0 to 100) of all active processors busy since the previous
  // call; nullopt while that is not known: before a previous sample exists,
  // and for good once the native interface has answered in an unexpected
  // layout (faulted()), since every later measurement would be wrong.
  std::optional<std::uint32_t> TotalLoad();
  bool faulted() const { return faulted_; }

  std::uint32_t processor_count() const { return processor_count_; }
  std::uint32_t active_processor_count() const { return active_processor_count_; }

 private:
  platform::Platform& platform_;
  std::uint32_t active_processor_count_;
  std::uint32_t processor_count_;
  std::uint64_t last_time_ = 0;
  std::uint64_t last_idle_sum_ = 0;
  bool sampled_ = false;
  bool faulted_ = false;
  std::vector<std::byte> processor_info_;
};

// The machine's processor layout from the logical processor information.
class ProcessorTopology {
 public:
  explicit ProcessorTopology(platform::Platform& platform);

  bool valid() const { return valid_; }
  // 0 unless valid.
  std::uint32_t logical_processor_count() const { return valid_ ? logical_processors_ : 0; }
  // Falls back to the processor count when the layout is unknown.
  std::uint32_t core_count() const;
  std::uint32_t numa_node_count() const { return numa_nodes_; }
  std::uint32_t package_count() const { return packages_; }
  std::uint32_t cache_count(int level) const;

 private:
  platform::Platform& platform_;
  bool valid_ = false;
  std::uint32_t numa_nodes_ = 0;
  std::uint32_t logical_processors_ = 0;
  std::uint32_t cores_ = 0;
  std::uint32_t caches_[3] = {0, 0, 0};
  std::uint32_t packages_ = 0;
  std::uint32_t bytes_examined_ = 0;
};

}  // namespace zp::process
