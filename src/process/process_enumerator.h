#pragma once

#include <memory>
#include <mutex>

#include "platform/platform.h"
#include "process/native_api.h"
#include "process/process_record.h"
#include "process/tpa_list.h"

namespace zp::process {

// Walks native snapshots of all processes, one ProcessRecord per process.
// Records handed out belong to the caller; the idle process (the first
// entry, id 0) is never handed out.
class ProcessEnumerator {
 public:
  ProcessEnumerator(platform::Platform& platform, const TpaList& tpa);

  // Takes a fresh snapshot and hands out its first process; null when the
  // snapshot fails or lists no process but the idle one.
  std::unique_ptr<ProcessRecord> First();
  std::unique_ptr<ProcessRecord> Refresh();
  // The next process of the current snapshot. `previous` should already have
  // been handed on or destroyed by the caller; a record still passed here is
  // reported on the debug trace and left to the caller.
  std::unique_ptr<ProcessRecord> Next(const ProcessRecord* previous);
  // The next process of the current snapshot, refreshed into `reuse` when one
  // is given; null (and `reuse` destroyed) when the list is exhausted.
  std::unique_ptr<ProcessRecord> Advance(std::unique_ptr<ProcessRecord> reuse);

  const NativeApi& native() const { return native_; }
  // See NativeApi::SetStopObject.
  void SetStopObject(platform::Waitable* stop) { native_.SetStopObject(stop); }
  // Bytes held for snapshots (0 after a snapshot that failed for good).
  std::size_t buffer_size() const { return buffer_.bytes.size(); }
  bool ready() const { return ready_; }

 private:
  platform::Platform& platform_;
  const TpaList& tpa_;
  bool ready_ = false;
  NativeApi native_;
  std::mutex lock_;
  SnapshotBuffer buffer_;
  // Offset of the entry handed out last; npos before the first.
  std::size_t cursor_ = kNoCursor;
  static constexpr std::size_t kNoCursor = static_cast<std::size_t>(-1);
};

}  // namespace zp::process
