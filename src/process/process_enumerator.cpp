#include "process/process_enumerator.h"

#include "log/debug_trace.h"
#include "platform/nt_layout.h"

namespace zp::process {

namespace pe = platform::nt::process_entry;

ProcessEnumerator::ProcessEnumerator(platform::Platform& platform, const TpaList& tpa)
    : platform_(platform), tpa_(tpa), native_(platform) {
  ready_ = true;
}

std::unique_ptr<ProcessRecord> ProcessEnumerator::First() {
  return Refresh();
}

std::unique_ptr<ProcessRecord> ProcessEnumerator::Refresh() {
  if (!ready_) return nullptr;
  {
    std::lock_guard guard(lock_);
    cursor_ = kNoCursor;
    if (!native_.TakeSnapshot(buffer_)) return nullptr;
  }
  return Advance(nullptr);
}

std::unique_ptr<ProcessRecord> ProcessEnumerator::Next(const ProcessRecord* previous) {
  if (previous != nullptr) {
    log::Trace(platform_.debug,
               L"WARNING: Check incoming process object, may not have been deallocated first");
  }
  return Advance(nullptr);
}

std::size_t ProcessEnumerator::NextEntryOffset(std::size_t current) const {
  const std::size_t length = buffer_.valid_length;
  if (buffer_.bytes.empty() || length < pe::kHeaderSize || current > length - pe::kHeaderSize) {
    return kNoCursor;
  }
  const auto next_offset =
      platform::nt::Load<std::uint32_t>(buffer_.bytes.data() + current, pe::kNextEntryOffset);
  // A chain that points backwards or past the data would loop or read
  // outside the buffer: treat it as its end.
  if (next_offset == 0 || next_offset > length - current ||
      length - current - next_offset < pe::kHeaderSize) {
    return kNoCursor;
  }
  return current + next_offset;
}

std::size_t ProcessEnumerator::FirstEntryOffset() const {
  if (buffer_.bytes.empty() || buffer_.valid_length < pe::kHeaderSize) return kNoCursor;
  const auto pid = platform::nt::Load<std::uint64_t>(buffer_.bytes.data(), pe::kUniqueProcessId);
  return pid == 0 ? NextEntryOffset(0) : 0;
}

std::unique_ptr<ProcessRecord> ProcessEnumerator::Advance(std::unique_ptr<ProcessRecord> reuse) {
  std::lock_guard guard(lock_);
  const std::size_t next = cursor_ == kNoCursor ? FirstEntryOffset() : NextEntryOffset(cursor_);
  if (next == kNoCursor) return nullptr;
  cursor_ = next;
  if (!reuse) reuse = std::make_unique<ProcessRecord>(platform_, tpa_);
  // Only the bytes the query returned: what lies beyond is left over from
  // earlier snapshots and must never be read as part of this one.
  const std::span<const std::byte> snapshot(buffer_.bytes.data(), buffer_.valid_length);
  reuse->Refresh(SnapshotEntry(buffer_.bytes.data() + cursor_, snapshot, buffer_.taken_at));
  return reuse;
}

}  // namespace zp::process
