#pragma once

#include <memory>
#include <mutex>
#include <span>

#include "platform/platform.h"
#include "process/native_api.h"
#include "process/process_record.h"
#include "process/snapshot_entry.h"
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

  // Takes a fresh snapshot and shows `visit` each of its entries but the
  // idle process's (where it is listed), in the snapshot's order, without copying them; the
  // entries are valid only during the call. False when the snapshot failed.
  template <typename Visit>
  bool WalkSnapshot(Visit&& visit) {
    std::lock_guard guard(lock_);
    cursor_ = kNoCursor;
    if (!ready_ || !native_.TakeSnapshot(buffer_)) return false;
    const std::span<const std::byte> snapshot(buffer_.bytes.data(), buffer_.valid_length);
    std::size_t at = FirstEntryOffset();
    while (at != kNoCursor) {
      const std::size_t next = NextEntryOffset(at);
      // The chain is a list: without a hint every entry would wait for
      // memory in turn once the snapshot outgrows the cache.
      if (next != kNoCursor) {
        // The lines the engine reads: the header and the first thread.
        __builtin_prefetch(snapshot.data() + next);
        __builtin_prefetch(snapshot.data() + next + 64);
        __builtin_prefetch(snapshot.data() + next + 0x100);
      }
      visit(SnapshotEntry(snapshot.data() + at, snapshot, buffer_.taken_at));
      at = next;
    }
    return true;
  }

  const NativeApi& native() const { return native_; }
  // See NativeApi::SetStopObject.
  void SetStopObject(platform::Waitable* stop) { native_.SetStopObject(stop); }
  // Bytes held for snapshots (0 after a snapshot that failed for good).
  std::size_t buffer_size() const { return buffer_.bytes.size(); }
  bool ready() const { return ready_; }

 private:
  // Offset of the entry after the one at `current` in the current snapshot;
  // kNoCursor at the end of the chain, or where it points backwards or past
  // the data.
  std::size_t NextEntryOffset(std::size_t current) const;
  // Offset of the first entry that is a process: Windows lists the idle
  // process (id 0) first, Wine lists none, so the first entry is stepped
  // over only when its id is 0. kNoCursor when there is none.
  std::size_t FirstEntryOffset() const;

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
