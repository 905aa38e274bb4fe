#include "process/native_api.h"

namespace zp::process {

NativeApi::NativeApi(platform::Platform& platform) : platform_(platform) {}

bool NativeApi::TakeSnapshot(SnapshotBuffer& buffer) {
  std::lock_guard guard(lock_);
  std::uint32_t size =
      buffer.bytes.empty() ? snapshot_size_ : static_cast<std::uint32_t>(buffer.bytes.size());
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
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
      std::uint32_t next = returned + 4'096;
      if (next < size) next = size + 16'384;
      size = next;
    } else if (platform::NtSuccess(status)) {
      buffer.valid_length = returned <= size ? returned : size;
      return true;
    } else {
      size = returned + 4'096;
      buffer.bytes.resize(size);
      platform_.clock.Sleep(100);
    }
  }
  buffer.bytes.clear();
  buffer.bytes.shrink_to_fit();
  buffer.valid_length = 0;
  return false;
}

}  // namespace zp::process
