#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "engine/governed_process.h"
#include "process/process_view.h"

namespace zp::engine {

// Finds a process id's position in the table: open addressing over a flat
// array twice the table's size, rebuilt whenever the table changes. Every
// process of every snapshot is looked up here, so a lookup is one hash and,
// nearly always, one probe, where a search of a sorted array would take a
// dozen unpredictable steps at ten thousand processes.
class PidIndex {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::size_t Find(std::uint32_t pid) const {
    if (slots_.empty()) return kNone;
    for (std::size_t at = Home(pid);; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.pid == pid && slot.index != kEmpty) return slot.index;
      if (slot.index == kEmpty) return kNone;
    }
  }
  // The same, trying position `hint` first: a compact array of the ids in
  // table order answers that without touching the hash slots.
  std::size_t FindFrom(std::uint32_t pid, std::size_t hint) const {
    if (hint < pids_.size() && pids_[hint] == pid) return hint;
    return Find(pid);
  }
  // Indexes the ids of `entries`, whose positions are the values found.
  void Rebuild(const std::vector<GovernedProcess>& entries);

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    std::uint32_t pid = 0;
    std::uint32_t index = kEmpty;
  };
  std::size_t Home(std::uint32_t pid) const {
    // Fibonacci hashing: ids are multiples of four, so their low bits say
    // nothing; the product's high bits do.
    return static_cast<std::size_t>((pid * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> pids_;  // by position
  std::size_t mask_ = 0;
  unsigned shift_ = 63;
};

// Managed processes by process id, walked in id order. Flat: the entries in
// one array in id order, walked front to back every cycle, and an index from
// id to position for the lookups of each snapshot.
class ProcessTable final : public process::ProcessNames {
 public:
  GovernedProcess* Find(std::uint32_t pid) {
    const std::size_t at = IndexOf(pid);
    return at == kNone ? nullptr : &entries_[at];
  }
  const GovernedProcess* Find(std::uint32_t pid) const {
    const std::size_t at = IndexOf(pid);
    return at == kNone ? nullptr : &entries_[at];
  }
  // The same for a walk over a snapshot: `*cursor` (0 at the start of the
  // walk) is the position tried first, and is left just past the entry
  // found. A snapshot lists processes mostly in the order they started, and
  // their ids mostly grow in that order, so such a walk meets the table's
  // entries in a row and seldom needs the hash slots.
  GovernedProcess* FindNext(std::uint32_t pid, std::size_t* cursor) {
    const std::size_t at = index_.FindFrom(pid, *cursor);
    if (at == kNone) return nullptr;
    *cursor = at + 1;
    return &entries_[at];
  }
  bool contains(std::uint32_t pid) const { return IndexOf(pid) != kNone; }
  // The entry of `pid`, which must be managed.
  const GovernedProcess& at(std::uint32_t pid) const {
    const GovernedProcess* entry = Find(pid);
    if (entry == nullptr) throw std::out_of_range("process not managed");
    return *entry;
  }

  std::wstring_view NameOf(platform::Pid pid) const override {
    const GovernedProcess* entry = Find(pid);
    return entry != nullptr ? std::wstring_view(entry->name) : std::wstring_view();
  }

  // Adds an entry for a process id the table does not hold. Entries added
  // during one pass over a snapshot join the table, in id order, at
  // JoinAdded; until then they are not found.
  void Add(GovernedProcess entry) { added_.push_back(std::move(entry)); }
  // The entries added during the pass that have not joined yet.
  const std::vector<GovernedProcess>& pending() const { return added_; }
  void JoinAdded();
  // Drops every entry marked ended, in one pass.
  void RemoveEnded();
  void clear();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  static constexpr std::size_t kNone = PidIndex::kNone;
  std::size_t IndexOf(std::uint32_t pid) const { return index_.Find(pid); }
  void Reindex();

  std::vector<GovernedProcess> entries_;  // in id order
  PidIndex index_;
  std::vector<GovernedProcess> added_;
};

// A set of process ids, collected during one pass over a snapshot in any
// order and sealed at its end.
class PidSet {
 public:
  bool contains(std::uint32_t pid) const {
    return std::binary_search(pids_.begin(), pids_.end(), pid);
  }
  void Collect(std::uint32_t pid) { pids_.push_back(pid); }
  void Seal() { std::sort(pids_.begin(), pids_.end()); }
  void clear() { pids_.clear(); }
  void swap(PidSet& other) noexcept { pids_.swap(other.pids_); }
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<std::uint32_t> pids_;
};

}  // namespace zp::engine
