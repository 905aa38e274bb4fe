#include "engine/process_table.h"

#include <iterator>

namespace zp::engine {

void ProcessTable::JoinAdded() {
  if (added_.empty()) return;
  const auto by_pid = [](const GovernedProcess& a, const GovernedProcess& b) {
    return a.pid < b.pid;
  };
  std::sort(added_.begin(), added_.end(), by_pid);
  // A new array of the exact size: admissions are rare, and the old one is
  // freed rather than kept beside it.
  std::vector<GovernedProcess> merged;
  merged.reserve(entries_.size() + added_.size());
  std::merge(std::make_move_iterator(entries_.begin()), std::make_move_iterator(entries_.end()),
             std::make_move_iterator(added_.begin()), std::make_move_iterator(added_.end()),
             std::back_inserter(merged), by_pid);
  entries_.swap(merged);
  // Admissions come a few at a time after the first cycle: keep no room
  // for the thousands of the first.
  std::vector<GovernedProcess>().swap(added_);
  Reindex();
}

void ProcessTable::Reindex() {
  index_.Rebuild(entries_);
}

void PidIndex::Rebuild(const std::vector<GovernedProcess>& entries) {
  // At most half full, so probe runs stay short.
  std::size_t capacity = 16;
  unsigned bits = 4;
  while (capacity < 2 * entries.size()) {
    capacity *= 2;
    ++bits;
  }
  if (slots_.size() != capacity)
    slots_.assign(capacity, Slot{});
  else
    std::fill(slots_.begin(), slots_.end(), Slot{});
  mask_ = capacity - 1;
  shift_ = 64 - bits;
  pids_.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint32_t pid = entries[i].pid;
    pids_[i] = pid;
    std::size_t at = Home(pid);
    while (slots_[at].index != kEmpty) at = (at + 1) & mask_;
    slots_[at] = {pid, static_cast<std::uint32_t>(i)};
  }
}

void ProcessTable::RemoveEnded() {
  const auto removed =
      std::erase_if(entries_, [](const GovernedProcess& entry) { return entry.ended; });
  if (removed != 0) Reindex();
}

void ProcessTable::clear() {
  entries_.clear();
  added_.clear();
  Reindex();
}

}  // namespace zp::engine
