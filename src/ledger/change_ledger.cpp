#include "ledger/change_ledger.h"

#include <algorithm>
#include <tuple>

#include "log/debug_trace.h"

namespace zp::ledger {

const wchar_t* OwnerName(Owner owner) {
  switch (owner) {
    case Owner::kRestraint:
      return L"restraint";
    case Owner::kForegroundBoost:
      return L"foreground boost";
    case Owner::kHighPerformance:
      return L"high-performance mode";
    case Owner::kPlanRule:
      return L"power-plan rule";
    case Owner::kIdleSaver:
      return L"idle power saver";
    case Owner::kProfile:
      return L"activity profile";
    case Owner::kCoreParking:
      return L"core parking";
  }
  return L"?";
}

ChangeLedger::ChangeLedger(platform::Platform& platform, MachineState& machine,
                           LedgerJournal& journal)
    : platform_(platform), machine_(machine), journal_(journal) {}

ClaimResult ChangeLedger::Claim(Owner owner, const Target& target, const Value& value) {
  std::lock_guard guard(mutex_);
  const Operation operation(*this);
  auto it = entries_.find(target);
  if (it != entries_.end()) {
    // The running engine names the process by the id and creation time its
    // own snapshot gave: a noted target it claims is that process.
    it->second.recovered = false;
    // A claim stacks only on what the machine still holds of the engine's;
    // whatever somebody changed meanwhile is the new value to give back.
    Value found;
    switch (StillOurs(target, it->second, &found)) {
      case Still::kYes:
        break;
      case Still::kNo:
        Trace(L"ZPGovernor: %s was changed meanwhile, to %s; nothing given back", target, found);
        entries_.erase(it);
        WriteNotes();
        it = entries_.end();
        break;
      case Still::kGone:
        entries_.erase(it);
        WriteNotes();
        it = entries_.end();
        break;
      case Still::kUnknown:
        return ClaimResult::kFailed;
    }
  }
  if (it != entries_.end()) {
    Entry& entry = it->second;
    auto mine = std::find_if(entry.claims.begin(), entry.claims.end(),
                             [&](const Claim_& c) { return c.owner == owner; });
    if (mine != entry.claims.end()) {
      if (mine->value == value) return ClaimResult::kHeld;
      const bool on_top = mine + 1 == entry.claims.end();
      const Value before = mine->value;
      mine->value = value;
      // Another claim above decides what the target holds; this value
      // counts once that claim has left.
      if (!on_top) return ClaimResult::kHeld;
      switch (Reconcile(it, true)) {
        case Outcome::kSettled:
          Trace(L"ZPGovernor: %s set %s to %s", owner, target, value);
          return ClaimResult::kChanged;
        case Outcome::kFailed:
          mine->value = before;
          return ClaimResult::kFailed;
        case Outcome::kDropped:
          break;  // begun afresh below, on what the target holds now
      }
    } else {
      const bool held = entry.applied == value;
      entry.claims.push_back({owner, value, next_order_++});
      switch (Reconcile(it, true)) {
        case Outcome::kSettled:
          if (held) return ClaimResult::kHeld;
          Trace(L"ZPGovernor: %s set %s to %s", owner, target, value);
          return ClaimResult::kChanged;
        case Outcome::kFailed:
          it->second.claims.pop_back();
          if (it->second.claims.empty() && it->second.applied == it->second.user) {
            entries_.erase(it);
          }
          return ClaimResult::kFailed;
        case Outcome::kDropped:
          break;
      }
    }
  }
  // The first claim: what the target holds now is the user's.
  Value current;
  if (machine_.Get(target, &current) != MachineState::Read::kOk) return ClaimResult::kFailed;
  Entry fresh;
  fresh.user = current;
  fresh.applied = current;
  fresh.claims.push_back({owner, value, next_order_++});
  it = entries_.insert_or_assign(target, std::move(fresh)).first;
  const bool held = current == value;
  switch (Reconcile(it, true)) {
    case Outcome::kSettled:
      break;
    case Outcome::kFailed:
      entries_.erase(it);
      return ClaimResult::kFailed;
    case Outcome::kDropped:  // erased already
      return ClaimResult::kFailed;
  }
  if (!held) Trace(L"ZPGovernor: %s set %s to %s", owner, target, value);
  return held ? ClaimResult::kHeld : ClaimResult::kChanged;
}

bool ChangeLedger::Release(Owner owner, const Target& target) {
  std::lock_guard guard(mutex_);
  const Operation operation(*this);
  return ReleaseLocked(owner, target);
}

bool ChangeLedger::ReleaseLocked(Owner owner, const Target& target) {
  const auto it = entries_.find(target);
  if (it == entries_.end()) return true;
  std::vector<Claim_>& claims = it->second.claims;
  const auto mine =
      std::find_if(claims.begin(), claims.end(), [&](const Claim_& c) { return c.owner == owner; });
  if (mine == claims.end()) return true;
  const bool on_top = mine + 1 == claims.end();
  claims.erase(mine);
  const Value wanted = it->second.wanted();
  const bool gives_back = on_top && wanted != it->second.applied;
  switch (Reconcile(it)) {
    case Outcome::kSettled:
      if (gives_back) Trace(L"ZPGovernor: %s gave back %s: %s", owner, target, wanted);
      return true;
    case Outcome::kDropped:
      return true;
    case Outcome::kFailed:
      unsettled_ = true;
      log::Trace(platform_.debug, L"WARNING: %s could not give back %s; tried again later",
                 OwnerName(owner), Describe(target));
      return false;
  }
  return false;
}

void ChangeLedger::ReleaseAll(Owner owner) {
  std::lock_guard guard(mutex_);
  const Operation operation(*this);
  std::vector<std::pair<std::uint64_t, Target>> mine;
  for (const auto& [target, entry] : entries_) {
    for (const Claim_& claim : entry.claims) {
      if (claim.owner == owner) mine.emplace_back(claim.order, target);
    }
  }
  std::sort(mine.begin(), mine.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [order, target] : mine) ReleaseLocked(owner, target);
}

void ChangeLedger::ReleaseEverything() {
  std::lock_guard guard(mutex_);
  const Operation operation(*this);
  std::vector<std::tuple<std::uint64_t, Owner, Target>> all;
  for (const auto& [target, entry] : entries_) {
    for (const Claim_& claim : entry.claims) all.emplace_back(claim.order, claim.owner, target);
  }
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
  for (const auto& [order, owner, target] : all) ReleaseLocked(owner, target);
  // One more try at what failed before; what still fails stays noted.
  unsettled_ = true;
  SettleLocked();
}

void ChangeLedger::ForgetProcess(platform::Pid pid, platform::FileTime created) {
  std::lock_guard guard(mutex_);
  const std::size_t erased = std::erase_if(entries_, [&](const auto& item) {
    const Target& t = item.first;
    return t.kind == Kind::kProcess && t.pid == pid && t.created == created;
  });
  if (erased != 0) WriteNotes();
}

bool ChangeLedger::Holds(Owner owner, const Target& target) const {
  std::lock_guard guard(mutex_);
  const auto it = entries_.find(target);
  if (it == entries_.end()) return false;
  return std::any_of(it->second.claims.begin(), it->second.claims.end(),
                     [&](const Claim_& c) { return c.owner == owner; });
}

std::optional<Value> ChangeLedger::UserValue(const Target& target) const {
  std::lock_guard guard(mutex_);
  const auto it = entries_.find(target);
  if (it == entries_.end()) return std::nullopt;
  return it->second.user;
}

bool ChangeLedger::Has(Kind kind) const {
  std::lock_guard guard(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& item) { return item.first.kind == kind; });
}

ChangeLedger::Batch::Batch(ChangeLedger& ledger) : ledger_(ledger) {
  std::lock_guard guard(ledger_.mutex_);
  ++ledger_.batches_;
}

ChangeLedger::Batch::~Batch() {
  std::lock_guard guard(ledger_.mutex_);
  if (--ledger_.batches_ == 0) ledger_.machine_.Flush();
}

std::size_t ChangeLedger::pending() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

void ChangeLedger::Recover() {
  std::lock_guard guard(mutex_);
  const Operation operation(*this);
  for (const Note& note : journal_.Load()) {
    // A target this engine has claimed already keeps the user's value the
    // killed engine noted: that is what the user had.
    auto [it, inserted] = entries_.try_emplace(note.target);
    Entry& entry = it->second;
    if (inserted) {
      entry.applied = note.applied;
      entry.previous = note.previous;
      entry.recovered = true;
    }
    entry.user = note.user;
  }
  stored_.clear();
  for (const auto& [target, entry] : entries_) {
    if (entry.applied != entry.user || entry.previous) {
      stored_.push_back(Note{target, entry.user, entry.applied, entry.previous});
    }
  }
  unsettled_ = true;
  SettleLocked();
}

void ChangeLedger::Settle() {
  std::lock_guard guard(mutex_);
  const Operation operation(*this);
  SettleLocked();
}

void ChangeLedger::SettleLocked() {
  if (!unsettled_) return;
  unsettled_ = false;
  // A journal that could not be rewritten is rewritten now.
  WriteNotes();
  machine_.BeginRecoveryPass();
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto next = std::next(it);
    Entry& entry = it->second;
    // A noted write under way may not have happened: settled only once
    // looked at.
    if (entry.wanted() != entry.applied || entry.previous) {
      const Target target = it->first;
      const Value wanted = entry.wanted();
      const bool recovered = entry.recovered;
      switch (Reconcile(it)) {
        case Outcome::kSettled:
          if (recovered) {
            Trace(L"ZPGovernor: gave back %s: %s, left changed by an engine that did not shut down",
                  target, wanted);
          } else {
            Trace(L"ZPGovernor: gave back %s: %s", target, wanted);
          }
          break;
        case Outcome::kDropped:
          break;
        case Outcome::kFailed:
          unsettled_ = true;
          break;
      }
    }
    it = next;
  }
}

ChangeLedger::Still ChangeLedger::StillOurs(const Target& target, const Entry& entry,
                                            Value* found) {
  if (entry.recovered && target.kind == Kind::kProcess) {
    const std::optional<bool> runs = machine_.ProcessRuns(target.pid, target.created);
    if (!runs) return Still::kUnknown;
    if (!*runs) return Still::kGone;
  }
  switch (machine_.Get(target, found)) {
    case MachineState::Read::kOk:
      // A killed engine may have died (or failed) just before its last
      // write: the value before it is still its own.
      return *found == entry.applied || (entry.previous && *found == *entry.previous) ? Still::kYes
                                                                                      : Still::kNo;
    case MachineState::Read::kGone:
      return Still::kGone;
    case MachineState::Read::kUnknown:
      break;
  }
  return Still::kUnknown;
}

ChangeLedger::Outcome ChangeLedger::Reconcile(Map::iterator it, bool claiming) {
  Entry& entry = it->second;
  const Value wanted = entry.wanted();
  if (wanted != entry.applied || entry.previous) {
    Value found;
    switch (StillOurs(it->first, entry, &found)) {
      case Still::kYes:
        break;
      case Still::kNo:
        Trace(L"ZPGovernor: %s was changed meanwhile, to %s; nothing given back", it->first, found);
        entries_.erase(it);
        WriteNotes();
        return Outcome::kDropped;
      case Still::kGone:
        entries_.erase(it);
        WriteNotes();
        return Outcome::kDropped;
      case Still::kUnknown:
        return Outcome::kFailed;
    }
    // What the machine holds is the engine's: the value it last wrote, or
    // (after a kill) the one before a write that may not have happened.
    entry.applied = found;
    entry.previous.reset();
    if (wanted != found) {
      // Noted before the machine changes: a kill right after the change
      // must find the value to give back, and one right before it the
      // value the machine still holds.
      entry.applied = wanted;
      entry.previous = found;
      if (!WriteNotes() && wanted != entry.user) {
        entry.applied = found;
        entry.previous.reset();
        WriteNotes();
        log::Trace(platform_.debug, L"WARNING: could not note the change of %s; left as it is",
                   Describe(it->first));
        return Outcome::kFailed;
      }
      const MachineState::Write written = machine_.Set(it->first, wanted);
      switch (written) {
        case MachineState::Write::kOk:
          entry.previous.reset();
          break;
        case MachineState::Write::kFailed:
          entry.applied = found;
          entry.previous.reset();
          WriteNotes();
          return Outcome::kFailed;
        case MachineState::Write::kGone:
          entry.applied = found;
          entry.previous.reset();
          if (claiming) {
            // The value the claim wants is no more: that claim fails, and
            // what is beneath it stays.
            WriteNotes();
            return Outcome::kFailed;
          }
          if (!entry.claims.empty()) {
            // The claim beneath names a plan that is gone: it is passed
            // over, and what is beneath it comes back instead.
            entry.claims.pop_back();
            return Reconcile(it, false);
          }
          // The user's own value is no more (the user deleted the plan):
          // there is nothing to go back to.
          log::Trace(platform_.debug, L"ZPGovernor: %s cannot be set to %s, which is gone",
                     Describe(it->first), Describe(it->first, wanted));
          entries_.erase(it);
          WriteNotes();
          return Outcome::kDropped;
      }
    }
  }
  if (entry.claims.empty()) entries_.erase(it);
  // Also drops the value before a write that is done now: it is no longer
  // the engine's.
  WriteNotes();
  return Outcome::kSettled;
}

bool ChangeLedger::WriteNotes() {
  std::vector<Note> notes;
  for (const auto& [target, entry] : entries_) {
    if (entry.applied != entry.user || entry.previous) {
      notes.push_back(Note{target, entry.user, entry.applied, entry.previous});
    }
  }
  if (notes == stored_) return true;
  if (!journal_.Store(notes)) {
    unsettled_ = true;
    return false;
  }
  stored_ = std::move(notes);
  return true;
}

void ChangeLedger::Trace(const wchar_t* format, const Target& target, const Value& value) {
  log::Trace(platform_.debug, format, Describe(target), Describe(target, value));
}

void ChangeLedger::Trace(const wchar_t* format, Owner owner, const Target& target,
                         const Value& value) {
  log::Trace(platform_.debug, format, OwnerName(owner), Describe(target), Describe(target, value));
}

}  // namespace zp::ledger
