#pragma once

#include <algorithm>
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
  // When the last successful query answered (FILETIME).
  platform::FileTime taken_at = 0;
};

// The native system interface as the process model uses it: whole process
// lists in one call.
class NativeApi {
 public:
  static constexpr std::uint32_t kInitialSnapshotSize = 98'304;
  static constexpr int kMaxAttempts = 1'024;
  // No real process list comes near this; a larger answer is a fault, not a
  // reason to allocate it.
  static constexpr std::uint32_t kMaxSnapshotSize = 64u << 20;
  static constexpr std::uint32_t kRetryPauseMs = 100;

  explicit NativeApi(platform::Platform& platform);

  // Fills `buffer` with the system process list. An empty buffer starts at
  // the size kept from earlier snapshots. On failure (after kMaxAttempts
  // tries, at once when the list would need more than kMaxSnapshotSize, or
  // when the stop object is signalled during a pause) false is returned;
  // after kMaxAttempts failures the buffer is freed too.
  bool TakeSnapshot(SnapshotBuffer& buffer);

  // Pauses between failed queries wait on this object instead of sleeping,
  // and give up once it is signalled (the engine is asked to end). Null:
  // plain pauses.
  void SetStopObject(platform::Waitable* stop) { stop_ = stop; }

  // The size the next snapshot into an empty buffer starts with.
  std::uint32_t snapshot_size() const { return snapshot_size_; }
  platform::Platform& platform() const { return platform_; }

 private:
  // One pause between failed queries; false when the stop object ended it.
  bool Pause();

  platform::Platform& platform_;
  std::mutex lock_;
  std::uint32_t snapshot_size_ = kInitialSnapshotSize;
  platform::Waitable* stop_ = nullptr;
};

}  // namespace zp::process
