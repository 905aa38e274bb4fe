#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace zp::process {

// A snapshot buffer: the bytes of the native process list, reused and only
// grown from one snapshot to the next.
struct SnapshotBuffer {
  std::vector<std::byte> bytes;
  // Bytes the last successful query wrote.
  std::uint32_t valid_length = 0;
};

// The native system interface as the process model uses it: whole process
// lists in one call.
class NativeApi {
 public:
  static constexpr std::uint32_t kInitialSnapshotSize = 98'304;
  static constexpr int kMaxAttempts = 1'024;

  explicit NativeApi(platform::Platform& platform);

  // Fills `buffer` with the system process list. An empty buffer starts at
  // the size kept from earlier snapshots. On failure (after kMaxAttempts
  // tries) the buffer is freed and false is returned.
  bool TakeSnapshot(SnapshotBuffer& buffer);

  // The size the next snapshot into an empty buffer starts with.
  std::uint32_t snapshot_size() const { return snapshot_size_; }
  platform::Platform& platform() const { return platform_; }

 private:
  platform::Platform& platform_;
  std::mutex lock_;
  std::uint32_t snapshot_size_ = kInitialSnapshotSize;
};

}  // namespace zp::process
