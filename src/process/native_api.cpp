#include "process/native_api.h"

#include "log/debug_trace.h"

namespace zp::process {

NativeApi::NativeApi(platform::Platform& platform) : platform_(platform) {}

bool NativeApi::TakeSnapshot(SnapshotBuffer& buffer) {
  std::lock_guard guard(lock_);
  std::uint32_t size =
      buffer.bytes.empty() ? snapshot_size_ : static_cast<std::uint32_t>(buffer.bytes.size());
  buffer.valid_length = 0;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (size > kMaxSnapshotSize) {
      log::Trace(platform_.debug, L"ERROR: Process list would need %u bytes; snapshot skipped",
                 size);
      return false;
    }
    snapshot_size_ = size;
    if (buffer.bytes.size() != size) buffer.bytes.resize(size);
    // A query that fails without reporting a length leaves the size just
    // used here, so the next size still grows.
    std::uint32_t returned = size;
    const platform::NtStatus status = platform_.native.QuerySystemInformation(
        platform::kSystemProcessInformation, buffer.bytes.data(), size, &returned);
    if (status == platform::kStatusInfoLengthMismatch) {
      // The list grew between sizing and filling: retry at once, a little
      // larger than asked for.
      std::uint64_t next = std::uint64_t{returned} + 4'096;
      if (next < size) next = std::uint64_t{size} + 16'384;
      size = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, kMaxSnapshotSize + 1ull));
    } else if (platform::NtSuccess(status)) {
      buffer.valid_length = returned <= size ? returned : size;
      buffer.taken_at = platform_.clock.SystemTimeAsFileTime();
      return true;
    } else {
      // A failure that reports no length keeps the size as it is.
      if (returned != 0) {
        size = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{returned} + 4'096, kMaxSnapshotSize + 1ull));
      }
      if (!Pause()) return false;
    }
  }
  buffer.bytes.clear();
  buffer.bytes.shrink_to_fit();
  return false;
}

bool NativeApi::Pause() {
  if (stop_ == nullptr) {
    platform_.clock.Sleep(kRetryPauseMs);
    return true;
  }
  const std::uint32_t result = platform_.sync.Wait(*stop_, kRetryPauseMs);
  if (result == platform::kWaitFailed) platform_.clock.Sleep(kRetryPauseMs);
  return result == platform::kWaitTimeout || result == platform::kWaitFailed;
}

}  // namespace zp::process
