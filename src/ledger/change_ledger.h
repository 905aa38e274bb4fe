// The change ledger: every temporary change the engine makes to the machine
// goes through here, whichever feature makes it.
//
// A target is one piece of machine state (the active plan, one attribute of
// one process, one power setting of one plan, one service's running state).
// A claim is one owner's change of a target. Claims on a target stack in the
// order they were made: the value beneath the first claim is the user's,
// which is what comes back once every owner has left. An owner that leaves
// while on top gives back the value beneath it; one that leaves from below
// only drops out, and the claim above it gives back what it would have.
//
// Somebody else may change a target meanwhile (the user picks a plan, a tool
// sets a class). Whenever the ledger is about to write a target it first
// checks that the target still holds the engine's last value; when it does
// not, the whole stack is dropped, nothing is given back, and one trace line
// says so.
//
// Before a target first leaves the user's value the journal notes the
// target, the user's value and the engine's value; the note goes only once
// the user's value is back or the stack was dropped. A start after a kill
// finds the notes (Recover) and gives back each target that still holds the
// engine's value. A give-back that fails keeps its note and is tried again
// at the next Settle.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ledger/ledger_journal.h"
#include "ledger/machine_state.h"
#include "ledger/target.h"
#include "platform/platform.h"

namespace zp::ledger {

// Who made a change. The order is the journal's and the traces'.
enum class Owner : std::uint8_t {
  kRestraint,
  kForegroundBoost,
  kHighPerformance,
  kPlanRule,
  kIdleSaver,
  kProfile,
  kCoreParking,
};
inline constexpr int kOwnerCount = 7;
const wchar_t* OwnerName(Owner owner);

// What a claim came to.
enum class ClaimResult {
  kChanged,  // the target now holds the value
  kHeld,     // it held the value already; the claim is recorded all the same
  kFailed,   // nothing was changed and no claim recorded
};

class ChangeLedger {
 public:
  ChangeLedger(platform::Platform& platform, MachineState& machine, LedgerJournal& journal);
  ChangeLedger(const ChangeLedger&) = delete;
  ChangeLedger& operator=(const ChangeLedger&) = delete;

  // `owner` sets `value` on `target`, on top of whatever other owners hold.
  // An owner that holds a claim on the target already changes its value:
  // written when it is on top, kept for later when another claim is above.
  // kFailed when the value, or the note that must come before it, could not
  // be written; the target is then as it was.
  ClaimResult Claim(Owner owner, const Target& target, const Value& value);
  // `owner` leaves `target`. True when nothing is left to do: the value
  // beneath was given back, handed on to the claim above, or the stack was
  // dropped because somebody else changed the target. False when the
  // give-back failed; it is tried again at every Settle.
  bool Release(Owner owner, const Target& target);
  // Every claim of `owner`, latest first.
  void ReleaseAll(Owner owner);
  // The process has ended: its targets go, with nothing to give back.
  void ForgetProcess(platform::Pid pid, platform::FileTime created);
  // `owner` holds a claim on `target`.
  bool Holds(Owner owner, const Target& target) const;
  // The value the user had before the first claim on `target`.
  std::optional<Value> UserValue(const Target& target) const;

  // Start-up, once the engine holds the instance mutex: the notes a killed
  // engine left become targets without claims, settled at once; what
  // cannot be acted on yet stays noted and is merged with this engine's
  // claims.
  void Recover();
  // Once a cycle: give-backs that failed, and notes that could not be acted
  // on, are tried again. Cheap when there are none.
  void Settle();
  // Shutdown: every claim is released, latest first.
  void ReleaseEverything();

  // Targets with claims or give-backs still to do.
  std::size_t pending() const;
  // Any target of this kind has claims or a give-back still to do.
  bool Has(Kind kind) const;

  // Changes made while one lives take effect together (the settings of the
  // active plan are applied once).
  class [[nodiscard]] Batch {
   public:
    explicit Batch(ChangeLedger& ledger);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    ChangeLedger& ledger_;
  };

 private:
  struct Claim_ {
    Owner owner;
    Value value;
    std::uint64_t order;  // claims are released latest first at shutdown
  };
  struct Entry {
    Value user;                  // what comes back once every claim has left
    Value applied;               // the engine's last value, as the machine should hold it
    std::vector<Claim_> claims;  // bottom first
    // While a write is under way: the value before it, which the machine
    // still holds should the write fail (or the engine die before it).
    std::optional<Value> previous;
    // Noted by an engine that was killed: a process is known to be the
    // same only once a snapshot lists its id with its creation time.
    bool recovered = false;
    const Value& wanted() const { return claims.empty() ? user : claims.back().value; }
  };
  using Map = std::map<Target, Entry>;

  enum class Outcome {
    kSettled,  // the target holds what the claims want
    kFailed,   // a write (or its note) failed, or the target cannot be read now
    kDropped,  // somebody else changed the target, or it is gone: entry erased
  };
  enum class Still { kYes, kNo, kGone, kUnknown };

  // Every public operation ends with this: what was written together takes
  // effect, unless a batch is open.
  struct Operation {
    explicit Operation(ChangeLedger& ledger) : ledger_(ledger) {}
    ~Operation() {
      if (ledger_.batches_ == 0) ledger_.machine_.Flush();
    }
    ChangeLedger& ledger_;
  };

  bool ReleaseLocked(Owner owner, const Target& target);
  void SettleLocked();
  // Brings the target to what its claims want; erases the entry once no
  // claim is left and the user's value is back.
  // `claiming`: the value written is a new claim's, and one that is gone
  // fails that claim alone; otherwise it is the value beneath, and the
  // stack is dropped.
  Outcome Reconcile(Map::iterator it, bool claiming = false);
  Still StillOurs(const Target& target, const Entry& entry, Value* found);
  // Rewrites the journal when the set of targets away from the user's
  // value changed. False when it could not be written.
  bool WriteNotes();
  void Trace(const wchar_t* format, const Target& target, const Value& value);
  void Trace(const wchar_t* format, Owner owner, const Target& target, const Value& value);

  platform::Platform& platform_;
  MachineState& machine_;
  LedgerJournal& journal_;
  mutable std::recursive_mutex mutex_;
  Map entries_;
  std::vector<Note> stored_;  // what the journal holds
  // Some give-back failed or some note could not be acted on yet.
  bool unsettled_ = false;
  std::uint64_t next_order_ = 1;
  int batches_ = 0;  // open Batch guards
};

}  // namespace zp::ledger
