// The change ledger on a model machine: stacked claims give back what lay
// beneath them, a target somebody else changed is left alone, a give-back
// that failed is tried again, and the notes let a start after a kill give
// back what the killed engine left changed. Then the notes' record layout,
// and random runs that kill the engine between any two of its writes.
#include "ledger/change_ledger.h"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ledger/ledger_journal.h"
#include "ledger/machine_state.h"
#include "ledger/target.h"
#include "platform/power.h"
#include "sim_engine.h"

namespace zp::ledger {

// How a failed expectation shows the ledger's values and notes. A value
// names a plan or holds a number; which, only its target tells.
static std::string Narrow(const std::wstring& text) {
  std::string narrow;
  for (wchar_t c : text) narrow.push_back(static_cast<char>(c));
  return narrow;
}
static void PrintTo(const Value& value, std::ostream* os) {
  if (value.plan == platform::Guid{}) {
    *os << value.number;
  } else {
    *os << Narrow(platform::GuidText(value.plan));
  }
}
static void PrintTo(const Note& note, std::ostream* os) {
  *os << Narrow(Describe(note.target)) << ": user ";
  PrintTo(note.user, os);
  *os << ", engine ";
  PrintTo(note.applied, os);
  if (note.previous) {
    *os << " (before it ";
    PrintTo(*note.previous, os);
    *os << ")";
  }
}

namespace {

using platform::Guid;
using platform::MakeGuid;

constexpr platform::Pid kPid = 4242;
constexpr platform::FileTime kCreated = 0x01D9'0000'1234'5678ull;
constexpr Guid kUltimatePlan =
    MakeGuid(0xE9A42B02, 0xD5DF, 0x448D, {0xAA, 0x00, 0x03, 0xF1, 0x47, 0x49, 0xEB, 0x61});

Target PlanTarget() {
  return Target::ActivePlan();
}
Target ClassTarget() {
  return Target::Process(kPid, kCreated, Attribute::kPriorityClass);
}
Target AffinityTarget() {
  return Target::Process(kPid, kCreated, Attribute::kAffinity);
}
Target SettingTarget() {
  return Target::PowerSetting(platform::kBalancedPlan, platform::PowerSource::kAc,
                              platform::kProcessorSubgroup, platform::kMinProcessorStateSetting);
}

Value Plan(const Guid& guid) {
  return Value::Plan(guid);
}
Value Number(std::uint64_t n) {
  return Value::Number(n);
}

// What the engine changed, in order: a write to the machine, or (with
// notes) a store of the journal. With it a test can stop the engine between
// any two of its writes.
struct Effect {
  Target target;
  Value value;
  std::optional<std::vector<Note>> notes;
};
using Effects = std::vector<Effect>;

// The machine as the ledger sees it: a value per target, and switches that
// make a write fail or a read impossible.
class ModelMachine : public MachineState {
 public:
  ModelMachine() {
    values_[PlanTarget()] = Plan(platform::kBalancedPlan);
    values_[ClassTarget()] = Number(platform::kNormalPriorityClass);
    values_[AffinityTarget()] = Number(0xF);
    values_[SettingTarget()] = Number(5);
  }

  // Somebody other than the engine sets the target.
  void Put(const Target& target, const Value& value) { values_[target] = value; }
  // The process has ended, or the plan was deleted.
  void Remove(const Target& target) { values_.erase(target); }
  Value At(const Target& target) const { return values_.at(target); }
  void FailNextSet(const Target& target) { fail_next_set_.insert(target); }
  // The plan is deleted: the active plan cannot be set to it any more.
  void DeletePlan(const Guid& plan) { deleted_plans_.insert(plan.bytes); }
  void SetUnreadable(const Target& target, bool unreadable) {
    if (unreadable) {
      unreadable_.insert(target);
    } else {
      unreadable_.erase(target);
    }
  }
  void ClearFailures() {
    fail_next_set_.clear();
    unreadable_.clear();
  }
  // Writes that changed the machine.
  int writes() const { return writes_; }
  void RecordInto(Effects* effects) { effects_ = effects; }

  Read Get(const Target& target, Value* value) override {
    if (unreadable_.contains(target)) return Read::kUnknown;
    const auto it = values_.find(target);
    if (it == values_.end()) return Read::kGone;
    *value = it->second;
    return Read::kOk;
  }
  Write Set(const Target& target, const Value& value) override {
    if (fail_next_set_.erase(target) != 0) return Write::kFailed;
    if (target.kind == Kind::kActivePlan && deleted_plans_.contains(value.plan.bytes)) {
      return Write::kGone;
    }
    const auto it = values_.find(target);
    if (it == values_.end()) return Write::kGone;
    it->second = value;
    ++writes_;
    if (effects_ != nullptr) effects_->push_back({target, value, std::nullopt});
    return Write::kOk;
  }
  std::optional<bool> ProcessRuns(platform::Pid pid, platform::FileTime created) override {
    return std::any_of(values_.begin(), values_.end(), [&](const auto& item) {
      return item.first.kind == Kind::kProcess && item.first.pid == pid &&
             item.first.created == created;
    });
  }

 private:
  std::map<Target, Value> values_;
  std::set<Target> fail_next_set_;
  std::set<std::array<std::uint8_t, 16>> deleted_plans_;
  std::set<Target> unreadable_;
  int writes_ = 0;
  Effects* effects_ = nullptr;
};

// The notes in memory; a store can be made to fail.
class ModelJournal : public LedgerJournal {
 public:
  bool Store(std::span<const Note> notes) override {
    if (fail_in_) {
      if (*fail_in_ == 0) {
        fail_in_.reset();
        return false;
      }
      --*fail_in_;
    }
    notes_.assign(notes.begin(), notes.end());
    if (effects_ != nullptr) effects_->push_back({{}, {}, notes_});
    return true;
  }
  std::vector<Note> Load() override { return notes_; }

  // The store after `successes` more that succeed fails, once.
  void FailStoreAfter(int successes) { fail_in_ = successes; }
  void FailNextStore() { FailStoreAfter(0); }
  void ClearFailures() { fail_in_.reset(); }
  const std::vector<Note>& notes() const { return notes_; }
  void RecordInto(Effects* effects) { effects_ = effects; }

 private:
  std::vector<Note> notes_;
  std::optional<int> fail_in_;
  Effects* effects_ = nullptr;
};

class ChangeLedgerTest : public test::SimEngineTest {
 protected:
  ChangeLedgerTest() { ledger_.emplace(platform_, model_, journal_); }

  ChangeLedger& ledger() { return *ledger_; }
  // The engine is killed and started again: nothing is released, and the
  // new one finds the notes.
  void KillAndRestart() {
    ledger_.reset();
    ledger_.emplace(platform_, model_, journal_);
    ledger_->Recover();
  }
  bool TracedLine(const std::wstring& line) const { return test::Traced(machine_, engine_, line); }
  // The journal's notes: each target with the user's value and the
  // engine's. Whether a note also names the value before the engine's
  // write is the concern of the kills in the random runs below.
  std::vector<Note> Noted() const {
    std::vector<Note> notes = journal_.notes();
    for (Note& note : notes) note.previous.reset();
    return notes;
  }

  ModelMachine model_;
  ModelJournal journal_;
  std::optional<ChangeLedger> ledger_;
};

constexpr Owner kA = Owner::kHighPerformance;
constexpr Owner kB = Owner::kPlanRule;

TEST_F(ChangeLedgerTest, TheFirstClaimKeepsTheUsersValueAndNotesItBeforeTheChange) {
  EXPECT_EQ(ledger().Claim(kA, PlanTarget(), Plan(platform::kHighPerformancePlan)),
            ClaimResult::kChanged);
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kHighPerformancePlan));
  EXPECT_TRUE(ledger().Holds(kA, PlanTarget()));
  EXPECT_EQ(ledger().UserValue(PlanTarget()), Plan(platform::kBalancedPlan));
  EXPECT_EQ(Noted(), (std::vector<Note>{{PlanTarget(), Plan(platform::kBalancedPlan),
                                         Plan(platform::kHighPerformancePlan)}}));
  EXPECT_TRUE(TracedLine(L"ZPGovernor: high-performance mode set the active plan to " +
                         platform::GuidText(platform::kHighPerformancePlan)));
}

TEST_F(ChangeLedgerTest, AClaimOfTheValueTheTargetHoldsWritesNothingAndNotesNothing) {
  EXPECT_EQ(ledger().Claim(kA, PlanTarget(), Plan(platform::kBalancedPlan)), ClaimResult::kHeld);
  EXPECT_TRUE(ledger().Holds(kA, PlanTarget()));
  EXPECT_EQ(model_.writes(), 0);
  EXPECT_TRUE(journal_.notes().empty());
  EXPECT_TRUE(ledger().Release(kA, PlanTarget()));
  EXPECT_EQ(ledger().pending(), 0u);
}

TEST_F(ChangeLedgerTest, TheOwnerBeneathLeavingFirstDropsOutAndTheLastGivesBackTheUsersPlan) {
  ASSERT_EQ(ledger().Claim(kA, PlanTarget(), Plan(platform::kHighPerformancePlan)),
            ClaimResult::kChanged);
  ASSERT_EQ(ledger().Claim(kB, PlanTarget(), Plan(platform::kPowerSaverPlan)),
            ClaimResult::kChanged);
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kPowerSaverPlan));

  EXPECT_TRUE(ledger().Release(kA, PlanTarget()));
  EXPECT_FALSE(ledger().Holds(kA, PlanTarget()));
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kPowerSaverPlan));
  EXPECT_EQ(Noted(), (std::vector<Note>{{PlanTarget(), Plan(platform::kBalancedPlan),
                                         Plan(platform::kPowerSaverPlan)}}));

  EXPECT_TRUE(ledger().Release(kB, PlanTarget()));
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kBalancedPlan));
  EXPECT_TRUE(journal_.notes().empty());
  EXPECT_EQ(ledger().pending(), 0u);
  EXPECT_TRUE(TracedLine(L"ZPGovernor: power-plan rule gave back the active plan: " +
                         platform::GuidText(platform::kBalancedPlan)));
}

TEST_F(ChangeLedgerTest, TheOwnerOnTopLeavingFirstBringsBackTheValueBeneathThenTheUsers) {
  ASSERT_EQ(ledger().Claim(kA, PlanTarget(), Plan(platform::kHighPerformancePlan)),
            ClaimResult::kChanged);
  ASSERT_EQ(ledger().Claim(kB, PlanTarget(), Plan(platform::kPowerSaverPlan)),
            ClaimResult::kChanged);

  EXPECT_TRUE(ledger().Release(kB, PlanTarget()));
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kHighPerformancePlan));
  EXPECT_TRUE(ledger().Holds(kA, PlanTarget()));
  EXPECT_EQ(Noted(), (std::vector<Note>{{PlanTarget(), Plan(platform::kBalancedPlan),
                                         Plan(platform::kHighPerformancePlan)}}));

  EXPECT_TRUE(ledger().Release(kA, PlanTarget()));
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kBalancedPlan));
  EXPECT_TRUE(journal_.notes().empty());
  EXPECT_EQ(ledger().pending(), 0u);
}

TEST_F(ChangeLedgerTest, AnOwnerBeneathChangingItsValueWritesItOnlyOnceOnTop) {
  ASSERT_EQ(ledger().Claim(kA, PlanTarget(), Plan(platform::kHighPerformancePlan)),
            ClaimResult::kChanged);
  ASSERT_EQ(ledger().Claim(kB, PlanTarget(), Plan(platform::kPowerSaverPlan)),
            ClaimResult::kChanged);
  EXPECT_EQ(ledger().Claim(kA, PlanTarget(), Plan(kUltimatePlan)), ClaimResult::kHeld);
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kPowerSaverPlan));

  EXPECT_TRUE(ledger().Release(kB, PlanTarget()));
  EXPECT_EQ(model_.At(PlanTarget()), Plan(kUltimatePlan));
  EXPECT_TRUE(ledger().Release(kA, PlanTarget()));
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kBalancedPlan));
}

TEST_F(ChangeLedgerTest, APlanTheUserPicksWhileClaimedStaysAndNothingIsGivenBack) {
  ASSERT_EQ(ledger().Claim(kA, PlanTarget(), Plan(platform::kHighPerformancePlan)),
            ClaimResult::kChanged);
  ASSERT_EQ(ledger().Claim(kB, PlanTarget(), Plan(platform::kPowerSaverPlan)),
            ClaimResult::kChanged);
  model_.Put(PlanTarget(), Plan(kUltimatePlan));
  const int writes = model_.writes();

  // The whole stack goes: the owner beneath has nothing left to give back.
  EXPECT_TRUE(ledger().Release(kB, PlanTarget()));
  EXPECT_FALSE(ledger().Holds(kA, PlanTarget()));
  EXPECT_TRUE(ledger().Release(kA, PlanTarget()));
  EXPECT_EQ(model_.At(PlanTarget()), Plan(kUltimatePlan));
  EXPECT_EQ(model_.writes(), writes);
  EXPECT_TRUE(journal_.notes().empty());
  EXPECT_EQ(ledger().pending(), 0u);
  EXPECT_TRUE(TracedLine(L"ZPGovernor: the active plan was changed meanwhile, to " +
                         platform::GuidText(kUltimatePlan) + L"; nothing given back"));
}

TEST_F(ChangeLedgerTest, AClaimAfterTheUserChangedTheTargetBeginsAfreshOnTheUsersNewValue) {
  ASSERT_EQ(ledger().Claim(kA, ClassTarget(), Number(platform::kIdlePriorityClass)),
            ClaimResult::kChanged);
  model_.Put(ClassTarget(), Number(platform::kHighPriorityClass));
  EXPECT_EQ(ledger().Claim(kB, ClassTarget(), Number(platform::kBelowNormalPriorityClass)),
            ClaimResult::kChanged);
  EXPECT_FALSE(ledger().Holds(kA, ClassTarget()));
  EXPECT_EQ(ledger().UserValue(ClassTarget()), Number(platform::kHighPriorityClass));
  EXPECT_TRUE(ledger().Release(kB, ClassTarget()));
  EXPECT_EQ(model_.At(ClassTarget()), Number(platform::kHighPriorityClass));
  EXPECT_TRUE(journal_.notes().empty());
}

TEST_F(ChangeLedgerTest, AFailedGiveBackStaysNotedAndSettleGivesItBack) {
  ASSERT_EQ(ledger().Claim(kA, PlanTarget(), Plan(platform::kHighPerformancePlan)),
            ClaimResult::kChanged);
  model_.FailNextSet(PlanTarget());

  EXPECT_FALSE(ledger().Release(kA, PlanTarget()));
  EXPECT_FALSE(ledger().Holds(kA, PlanTarget()));
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kHighPerformancePlan));
  EXPECT_EQ(ledger().pending(), 1u);
  EXPECT_EQ(Noted(), (std::vector<Note>{{PlanTarget(), Plan(platform::kBalancedPlan),
                                         Plan(platform::kHighPerformancePlan)}}));

  ledger().Settle();
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kBalancedPlan));
  EXPECT_TRUE(journal_.notes().empty());
  EXPECT_EQ(ledger().pending(), 0u);

  const int writes = model_.writes();
  ledger().Settle();
  EXPECT_EQ(model_.writes(), writes);
}

TEST_F(ChangeLedgerTest, AGiveBackThatCannotReadTheTargetIsTriedAgainAtSettle) {
  ASSERT_EQ(ledger().Claim(kA, SettingTarget(), Number(100)), ClaimResult::kChanged);
  model_.SetUnreadable(SettingTarget(), true);
  EXPECT_FALSE(ledger().Release(kA, SettingTarget()));
  ledger().Settle();
  EXPECT_EQ(model_.At(SettingTarget()), Number(100));
  EXPECT_EQ(ledger().pending(), 1u);

  model_.SetUnreadable(SettingTarget(), false);
  ledger().Settle();
  EXPECT_EQ(model_.At(SettingTarget()), Number(5));
  EXPECT_EQ(ledger().pending(), 0u);
  EXPECT_TRUE(journal_.notes().empty());
}

TEST_F(ChangeLedgerTest, AStartAfterAKillGivesBackWhatTheKilledEngineChanged) {
  ASSERT_EQ(ledger().Claim(kA, PlanTarget(), Plan(platform::kHighPerformancePlan)),
            ClaimResult::kChanged);
  ASSERT_EQ(ledger().Claim(Owner::kRestraint, ClassTarget(), Number(platform::kIdlePriorityClass)),
            ClaimResult::kChanged);
  ASSERT_EQ(journal_.notes().size(), 2u);

  KillAndRestart();
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kBalancedPlan));
  EXPECT_EQ(model_.At(ClassTarget()), Number(platform::kNormalPriorityClass));
  EXPECT_TRUE(journal_.notes().empty());
  EXPECT_EQ(ledger().pending(), 0u);
  EXPECT_TRUE(TracedLine(L"ZPGovernor: gave back the active plan: " +
                         platform::GuidText(platform::kBalancedPlan) +
                         L", left changed by an engine that did not shut down"));
}

TEST_F(ChangeLedgerTest, AStartAfterAKillLeavesATargetTheUserChangedSince) {
  ASSERT_EQ(ledger().Claim(kA, PlanTarget(), Plan(platform::kHighPerformancePlan)),
            ClaimResult::kChanged);
  ledger_.reset();
  model_.Put(PlanTarget(), Plan(platform::kPowerSaverPlan));
  const int writes = model_.writes();

  ledger_.emplace(platform_, model_, journal_);
  ledger().Recover();
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kPowerSaverPlan));
  EXPECT_EQ(model_.writes(), writes);
  EXPECT_TRUE(journal_.notes().empty());
  EXPECT_EQ(ledger().pending(), 0u);
}

TEST_F(ChangeLedgerTest, AGiveBackAfterAKillThatFailsIsTriedAgainAtSettle) {
  ASSERT_EQ(ledger().Claim(kA, PlanTarget(), Plan(platform::kHighPerformancePlan)),
            ClaimResult::kChanged);
  model_.FailNextSet(PlanTarget());
  KillAndRestart();
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kHighPerformancePlan));
  EXPECT_EQ(journal_.notes().size(), 1u);

  ledger().Settle();
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kBalancedPlan));
  EXPECT_TRUE(journal_.notes().empty());
}

// The engine is killed once it has noted a give-back but before it wrote
// the user's value: the start after it must still give that value back.
TEST_F(ChangeLedgerTest, AKillBetweenTheNoteOfAGiveBackAndItsWriteStillGivesBack) {
  ASSERT_EQ(ledger().Claim(kA, PlanTarget(), Plan(platform::kHighPerformancePlan)),
            ClaimResult::kChanged);
  const ModelMachine machine_before = model_;
  const ModelJournal journal_before = journal_;
  Effects effects;
  model_.RecordInto(&effects);
  journal_.RecordInto(&effects);
  EXPECT_TRUE(ledger().Release(kA, PlanTarget()));
  model_.RecordInto(nullptr);
  journal_.RecordInto(nullptr);

  // Everything the journal took before the machine was written.
  ModelJournal journal = journal_before;
  for (const Effect& effect : effects) {
    if (!effect.notes) break;
    journal.Store(*effect.notes);
  }
  ModelMachine machine = machine_before;
  ChangeLedger restarted(platform_, machine, journal);
  restarted.Recover();
  EXPECT_EQ(machine.At(PlanTarget()), Plan(platform::kBalancedPlan));
  EXPECT_TRUE(journal.notes().empty());
  EXPECT_EQ(restarted.pending(), 0u);
}

TEST_F(ChangeLedgerTest, AClaimWhoseNoteCannotBeStoredFailsAndLeavesTheMachineAlone) {
  journal_.FailNextStore();
  EXPECT_EQ(ledger().Claim(kA, PlanTarget(), Plan(platform::kHighPerformancePlan)),
            ClaimResult::kFailed);
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kBalancedPlan));
  EXPECT_EQ(model_.writes(), 0);
  EXPECT_FALSE(ledger().Holds(kA, PlanTarget()));
  EXPECT_EQ(ledger().pending(), 0u);
  EXPECT_TRUE(journal_.notes().empty());

  // Once the journal takes notes again the claim goes through.
  EXPECT_EQ(ledger().Claim(kA, PlanTarget(), Plan(platform::kHighPerformancePlan)),
            ClaimResult::kChanged);
}

TEST_F(ChangeLedgerTest, AClaimOnTopOfAnotherWhoseNoteCannotBeStoredLeavesTheStackAsItWas) {
  ASSERT_EQ(ledger().Claim(kA, PlanTarget(), Plan(platform::kHighPerformancePlan)),
            ClaimResult::kChanged);
  journal_.FailNextStore();
  EXPECT_EQ(ledger().Claim(kB, PlanTarget(), Plan(platform::kPowerSaverPlan)),
            ClaimResult::kFailed);
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kHighPerformancePlan));
  EXPECT_FALSE(ledger().Holds(kB, PlanTarget()));
  EXPECT_TRUE(ledger().Holds(kA, PlanTarget()));
  EXPECT_EQ(Noted(), (std::vector<Note>{{PlanTarget(), Plan(platform::kBalancedPlan),
                                         Plan(platform::kHighPerformancePlan)}}));
}

// A write that fails is followed by a note that undoes the one made before
// it. When that store fails as well, the journal names a value the machine
// never took; the next Settle writes the journal again.
TEST_F(ChangeLedgerTest, ANoteThatCouldNotBeUndoneAfterAFailedWriteIsRewrittenAtSettle) {
  ASSERT_EQ(ledger().Claim(kA, ClassTarget(), Number(platform::kIdlePriorityClass)),
            ClaimResult::kChanged);
  journal_.FailStoreAfter(1);
  model_.FailNextSet(ClassTarget());
  EXPECT_EQ(ledger().Claim(kA, ClassTarget(), Number(platform::kBelowNormalPriorityClass)),
            ClaimResult::kFailed);
  EXPECT_EQ(model_.At(ClassTarget()), Number(platform::kIdlePriorityClass));

  ledger().Settle();
  EXPECT_EQ(Noted(), (std::vector<Note>{{ClassTarget(), Number(platform::kNormalPriorityClass),
                                         Number(platform::kIdlePriorityClass)}}));
}

// The same, with the engine killed before it settles: the class the engine
// left must still come back.
TEST_F(ChangeLedgerTest, AKillRightAfterAFailedWriteWhoseNoteCouldNotBeUndoneStillGivesBack) {
  ASSERT_EQ(ledger().Claim(kA, ClassTarget(), Number(platform::kIdlePriorityClass)),
            ClaimResult::kChanged);
  journal_.FailStoreAfter(1);
  model_.FailNextSet(ClassTarget());
  EXPECT_EQ(ledger().Claim(kA, ClassTarget(), Number(platform::kBelowNormalPriorityClass)),
            ClaimResult::kFailed);

  KillAndRestart();
  EXPECT_EQ(model_.At(ClassTarget()), Number(platform::kNormalPriorityClass));
  EXPECT_TRUE(journal_.notes().empty());
}

// A plan an owner wants that no longer exists is that owner's failure: the
// claims beneath it, and the user's plan beneath them, stay.
TEST_F(ChangeLedgerTest, AClaimOfADeletedPlanFailsAndLeavesTheStackBeneath) {
  ASSERT_EQ(ledger().Claim(kA, PlanTarget(), Plan(platform::kHighPerformancePlan)),
            ClaimResult::kChanged);
  model_.DeletePlan(kUltimatePlan);
  EXPECT_EQ(ledger().Claim(kB, PlanTarget(), Plan(kUltimatePlan)), ClaimResult::kFailed);
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kHighPerformancePlan));
  EXPECT_TRUE(ledger().Holds(kA, PlanTarget()));
  EXPECT_EQ(Noted(), (std::vector<Note>{{PlanTarget(), Plan(platform::kBalancedPlan),
                                         Plan(platform::kHighPerformancePlan)}}));

  EXPECT_TRUE(ledger().Release(kA, PlanTarget()));
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kBalancedPlan));
}

// A plan beneath the owner that leaves was deleted meanwhile: whatever
// becomes of that owner's claim, the user's plan is what the last owner to
// leave gives back.
TEST_F(ChangeLedgerTest, APlanDeletedBeneathTheTopClaimStillEndsOnTheUsersPlan) {
  ASSERT_EQ(ledger().Claim(kA, PlanTarget(), Plan(platform::kHighPerformancePlan)),
            ClaimResult::kChanged);
  ASSERT_EQ(ledger().Claim(kB, PlanTarget(), Plan(platform::kPowerSaverPlan)),
            ClaimResult::kChanged);
  model_.DeletePlan(platform::kHighPerformancePlan);
  ledger().Release(kB, PlanTarget());
  ledger().Release(kA, PlanTarget());
  ledger().Settle();
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kBalancedPlan));
  EXPECT_TRUE(journal_.notes().empty());
  EXPECT_EQ(ledger().pending(), 0u);
}

// The user deleted the plan they had: there is nothing to go back to.
TEST_F(ChangeLedgerTest, AGiveBackOfAPlanTheUserDeletedIsDropped) {
  model_.Put(PlanTarget(), Plan(kUltimatePlan));
  ASSERT_EQ(ledger().Claim(kA, PlanTarget(), Plan(platform::kHighPerformancePlan)),
            ClaimResult::kChanged);
  model_.DeletePlan(kUltimatePlan);
  EXPECT_TRUE(ledger().Release(kA, PlanTarget()));
  EXPECT_EQ(model_.At(PlanTarget()), Plan(platform::kHighPerformancePlan));
  EXPECT_EQ(ledger().pending(), 0u);
  EXPECT_TRUE(journal_.notes().empty());
}

TEST_F(ChangeLedgerTest, AnEndedProcessIsForgottenWithNothingGivenBack) {
  ASSERT_EQ(ledger().Claim(Owner::kRestraint, ClassTarget(), Number(platform::kIdlePriorityClass)),
            ClaimResult::kChanged);
  ASSERT_EQ(ledger().Claim(kA, PlanTarget(), Plan(platform::kHighPerformancePlan)),
            ClaimResult::kChanged);
  model_.Remove(ClassTarget());
  ledger().ForgetProcess(kPid, kCreated);
  EXPECT_FALSE(ledger().Holds(Owner::kRestraint, ClassTarget()));
  EXPECT_EQ(ledger().pending(), 1u);
  EXPECT_EQ(Noted(), (std::vector<Note>{{PlanTarget(), Plan(platform::kBalancedPlan),
                                         Plan(platform::kHighPerformancePlan)}}));
}

TEST_F(ChangeLedgerTest, ANoteOfAProcessThatEndedBeforeTheRestartIsDropped) {
  ASSERT_EQ(ledger().Claim(Owner::kRestraint, ClassTarget(), Number(platform::kIdlePriorityClass)),
            ClaimResult::kChanged);
  ledger_.reset();
  model_.Remove(ClassTarget());
  // The same id, another process.
  const Target reused = Target::Process(kPid, kCreated + 1, Attribute::kPriorityClass);
  model_.Put(reused, Number(platform::kIdlePriorityClass));
  const int writes = model_.writes();

  ledger_.emplace(platform_, model_, journal_);
  ledger().Recover();
  EXPECT_EQ(model_.At(reused), Number(platform::kIdlePriorityClass));
  EXPECT_EQ(model_.writes(), writes);
  EXPECT_TRUE(journal_.notes().empty());
  EXPECT_EQ(ledger().pending(), 0u);
}

// --- The notes' bytes ---------------------------------------------------------

// A value in a record: u64 and GUID.
constexpr std::size_t kValueSize = 8 + 16;

std::size_t RecordSize(const Note& note) {
  return kNoteFixedBytes + 2 * note.target.service.size() + (note.previous ? kValueSize : 0);
}

std::vector<Note> SampleNotes() {
  return {
      {PlanTarget(), Plan(platform::kBalancedPlan), Plan(platform::kHighPerformancePlan)},
      {ClassTarget(), Number(platform::kNormalPriorityClass), Number(platform::kIdlePriorityClass)},
      {Target::PowerSetting(platform::kPowerSaverPlan, platform::PowerSource::kDc,
                            platform::kProcessorSubgroup, platform::kMaxProcessorStateSetting),
       Number(100), Number(0xFFFF'FFFF'0000'0001ull), Number(50)},
      {Target::Service(L"wuauserv"), Number(1), Number(0)},
  };
}

TEST(LedgerNotesTest, NotesRoundTripThroughTheirBytes) {
  const std::vector<Note> notes = SampleNotes();
  const std::vector<std::byte> bytes = EncodeNotes(notes);
  EXPECT_EQ(bytes.size(),
            kNoteFixedBytes * notes.size() + 2 * std::wstring(L"wuauserv").size() + kValueSize);
  const std::optional<std::vector<Note>> decoded = DecodeNotes(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, notes);
  EXPECT_EQ(decoded->back().target.service, L"wuauserv");
  EXPECT_EQ((*decoded)[2].previous, Number(50));
  EXPECT_FALSE((*decoded)[1].previous);
}

TEST(LedgerNotesTest, NoBytesAreNoNotes) {
  const std::optional<std::vector<Note>> decoded = DecodeNotes({});
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->empty());
  EXPECT_TRUE(EncodeNotes({}).empty());
}

TEST(LedgerNotesTest, BytesCutAnywhereButBetweenRecordsAreRejected) {
  const std::vector<Note> notes = SampleNotes();
  const std::vector<std::byte> bytes = EncodeNotes(notes);
  std::set<std::size_t> boundaries;
  std::size_t at = 0;
  for (const Note& note : notes) {
    boundaries.insert(at);
    at += RecordSize(note);
  }
  for (std::size_t size = 1; size < bytes.size(); ++size) {
    const auto decoded = DecodeNotes(std::span(bytes).first(size));
    if (boundaries.contains(size)) {
      ASSERT_TRUE(decoded) << size;
      EXPECT_EQ(decoded->size(),
                static_cast<std::size_t>(std::distance(boundaries.begin(), boundaries.find(size))))
          << size;
    } else {
      EXPECT_FALSE(decoded) << "cut after " << size << " bytes";
    }
  }
}

TEST(LedgerNotesTest, ARecordOfAnUnknownKindIsRejected) {
  const std::vector<Note> notes = SampleNotes();
  for (const std::byte kind : {std::byte{0}, std::byte{5}, std::byte{0xFF}}) {
    std::vector<std::byte> bytes = EncodeNotes(notes);
    bytes[kNoteFixedBytes + 2] = kind;  // the second record's kind
    EXPECT_FALSE(DecodeNotes(bytes)) << std::to_integer<int>(kind);
  }
}

TEST(LedgerNotesTest, ARecordWithAnUnknownFlagIsRejected) {
  std::vector<std::byte> bytes = EncodeNotes(SampleNotes());
  bytes[5] |= std::byte{0x02};  // the first record's flags
  EXPECT_FALSE(DecodeNotes(bytes));
}

TEST(LedgerNotesTest, ARecordWhoseSizeDisagreesWithItsContentIsRejected) {
  std::vector<std::byte> bytes = EncodeNotes(SampleNotes());
  bytes[0] = static_cast<std::byte>(std::to_integer<int>(bytes[0]) + 2);
  EXPECT_FALSE(DecodeNotes(bytes));
}

// --- Random runs ----------------------------------------------------------------
//
// Owners claim and release, the user changes targets behind the ledger's
// back, reads and writes fail, notes cannot be stored, the process ends and
// its id comes back, the engine is killed and started again. After every
// step, and at every point between two of the step's writes, a start after
// a kill would give back the user's values. Once every owner has left and
// nothing fails any more, each target holds the user's value and no note is
// left.
//
// The engine's values and the user's are drawn from separate sets: a user
// who sets the very value the engine wrote cannot be told from the engine,
// and the ledger then gives back the value before (as it must).

constexpr int kTargetCount = 3;
constexpr int kOwnerCountUsed = 4;
constexpr int kValueCount = 3;
constexpr std::array<Owner, kOwnerCountUsed> kOwners = {Owner::kRestraint, Owner::kForegroundBoost,
                                                        Owner::kHighPerformance, Owner::kPlanRule};
constexpr int kProcessIndex = 1;

// The engine's values: plans and numbers the user never picks.
Value EngineValue(int target, int index) {
  if (target == 0) {
    return Plan(MakeGuid(0xE0000000u + static_cast<std::uint32_t>(index), 0, 0, {}));
  }
  return Number(0x1000u + static_cast<std::uint64_t>(index));
}
Value UserPick(int target, int index) {
  if (target == 0) {
    return Plan(MakeGuid(0xA0000000u + static_cast<std::uint32_t>(index), 0, 0, {}));
  }
  return Number(1u + static_cast<std::uint64_t>(index));
}

bool IsEngineValue(int target, const Value& value) {
  for (int i = 0; i < kValueCount; ++i) {
    if (EngineValue(target, i) == value) return true;
  }
  return false;
}

// For the messages of a run that failed.
std::string Text(const Target& target, const Value& value) {
  return Narrow(Describe(target) + L": " + Describe(target, value));
}

enum class Op {
  kClaim,
  kRelease,
  kUserChange,
  kFailNextSet,
  kUnreadable,  // value odd: reads fail from now on; even: they work again
  kFailStore,   // one store fails: the next, or (see Run) the one after `value` more
  kKill,
  kSettle,
  kProcessEnds,  // value odd: the engine is told (ForgetProcess); the id comes back as another
  kPlanDeleted,  // one of the engine's plans, unless it is the active one
};

struct Step {
  Op op = Op::kSettle;
  int owner = 0;
  int target = 0;
  int value = 0;
};

std::ostream& operator<<(std::ostream& os, const Step& step) {
  switch (step.op) {
    case Op::kClaim:
      return os << "Claim(owner " << step.owner << ", target " << step.target << ", engine value "
                << step.value << ")";
    case Op::kRelease:
      return os << "Release(owner " << step.owner << ", target " << step.target << ")";
    case Op::kUserChange:
      return os << "UserChange(target " << step.target << ", user value " << step.value << ")";
    case Op::kFailNextSet:
      return os << "FailNextSet(target " << step.target << ")";
    case Op::kUnreadable:
      return os << "Unreadable(target " << step.target << ", " << (step.value % 2 == 1) << ")";
    case Op::kFailStore:
      return os << "FailStoreAfter(" << step.value << ")";
    case Op::kKill:
      return os << "Kill";
    case Op::kSettle:
      return os << "Settle";
    case Op::kProcessEnds:
      return os << "ProcessEnds(forget " << (step.value % 2 == 1) << ")";
    case Op::kPlanDeleted:
      return os << "PlanDeleted(engine value " << step.value << ")";
  }
  return os << "?";
}

// What may go wrong in a run besides failed reads, writes and single stores.
struct Harshness {
  // A store may fail right after others succeeded within one operation
  // (the note made before a write, then the one undoing it).
  bool back_to_back_stores = false;
  // Plans the engine's owners want are deleted.
  bool deleted_plans = false;
};

rc::Gen<Step> AnyStep(const Harshness& harshness) {
  rc::Gen<Op> op = rc::gen::weightedElement<Op>({{8, Op::kClaim},
                                                 {6, Op::kRelease},
                                                 {2, Op::kUserChange},
                                                 {2, Op::kFailNextSet},
                                                 {1, Op::kUnreadable},
                                                 {1, Op::kFailStore},
                                                 {1, Op::kKill},
                                                 {2, Op::kSettle},
                                                 {1, Op::kProcessEnds},
                                                 {1, Op::kPlanDeleted}});
  if (!harshness.deleted_plans) {
    op = rc::gen::map(op, [](Op o) { return o == Op::kPlanDeleted ? Op::kSettle : o; });
  }
  return rc::gen::build<Step>(rc::gen::set(&Step::op, op),
                              rc::gen::set(&Step::owner, rc::gen::inRange(0, kOwnerCountUsed)),
                              rc::gen::set(&Step::target, rc::gen::inRange(0, kTargetCount)),
                              rc::gen::set(&Step::value, rc::gen::inRange(0, kValueCount)));
}

// One run: the model machine, its journal, the engine's ledger, and what the
// user last chose for each target.
class Run {
 public:
  explicit Run(const Harshness& harshness) : harshness_(harshness) {
    for (int t = 0; t < kTargetCount; ++t) {
      user_[t] = model_.At(At(t));
      used_.insert(At(t));
    }
    ledger_.emplace(on_.platform, model_, journal_);
  }

  Target At(int t) const {
    switch (t) {
      case 0:
        return PlanTarget();
      case kProcessIndex:
        return Target::Process(kPid, created_, Attribute::kPriorityClass);
      default:
        return SettingTarget();
    }
  }

  void Do(const Step& step) {
    ChangeMachine(step);
    // The engine may be killed between any two of the writes the step
    // makes; each such point is restarted from below.
    const ModelMachine machine_before = model_;
    const ModelJournal journal_before = journal_;
    Effects effects;
    model_.RecordInto(&effects);
    journal_.RecordInto(&effects);
    CallLedger(step);
    model_.RecordInto(nullptr);
    journal_.RecordInto(nullptr);

    CheckEveryStep();
    for (std::size_t done = 0; done < effects.size(); ++done) {
      ModelMachine machine = machine_before;
      ModelJournal journal = journal_before;
      journal.ClearFailures();
      for (std::size_t i = 0; i < done; ++i) {
        if (effects[i].notes) {
          journal.Store(*effects[i].notes);
        } else {
          machine.Put(effects[i].target, effects[i].value);
        }
      }
      CheckStartAfterKill(machine, journal);
    }
  }

  // Every owner leaves every target, nothing fails any more, and the engine
  // is killed and started once more: the user's values are back and
  // nothing is noted.
  void Finish() {
    for (const Owner owner : kOwners) {
      for (const Target& target : used_) ledger_->Release(owner, target);
    }
    model_.ClearFailures();
    journal_.ClearFailures();
    for (int i = 0; i < 3; ++i) ledger_->Settle();
    RC_ASSERT(ledger_->pending() == 0u);
    Kill();

    for (int t = 0; t < kTargetCount; ++t) {
      RC_ASSERT(Text(At(t), model_.At(At(t))) == Text(At(t), user_[t]));
    }
    RC_ASSERT(journal_.notes().empty());
    RC_ASSERT(ledger_->pending() == 0u);
  }

 private:
  void Kill() {
    ledger_.reset();
    ledger_.emplace(on_.platform, model_, journal_);
    ledger_->Recover();
  }

  // What happens to the machine and its switches besides the engine.
  void ChangeMachine(const Step& step) {
    const Target target = At(step.target);
    switch (step.op) {
      case Op::kUserChange:
        user_[step.target] = UserPick(step.target, step.value);
        model_.Put(target, user_[step.target]);
        break;
      case Op::kFailNextSet:
        model_.FailNextSet(target);
        break;
      case Op::kUnreadable:
        model_.SetUnreadable(target, step.value % 2 == 1);
        break;
      case Op::kFailStore:
        journal_.FailStoreAfter(harshness_.back_to_back_stores ? step.value : 0);
        break;
      case Op::kPlanDeleted: {
        const Guid plan = EngineValue(0, step.value).plan;
        if (model_.At(PlanTarget()).plan != plan) model_.DeletePlan(plan);
        break;
      }
      case Op::kProcessEnds:
        ended_ = At(kProcessIndex);
        model_.Remove(ended_);
        // The same id, another process, at the class processes start with.
        ++created_;
        user_[kProcessIndex] = Number(platform::kNormalPriorityClass);
        model_.Put(At(kProcessIndex), user_[kProcessIndex]);
        used_.insert(At(kProcessIndex));
        break;
      case Op::kClaim:
      case Op::kRelease:
      case Op::kKill:
      case Op::kSettle:
        break;
    }
  }

  void CallLedger(const Step& step) {
    const Target target = At(step.target);
    const Owner owner = kOwners[step.owner];
    switch (step.op) {
      case Op::kClaim: {
        std::array<Value, kTargetCount> before;
        for (int t = 0; t < kTargetCount; ++t) before[t] = model_.At(At(t));
        const ClaimResult result =
            ledger_->Claim(owner, target, EngineValue(step.target, step.value));
        if (result == ClaimResult::kFailed) {
          for (int t = 0; t < kTargetCount; ++t) {
            RC_ASSERT(Text(At(t), model_.At(At(t))) == Text(At(t), before[t]));
          }
        }
        break;
      }
      case Op::kRelease:
        ledger_->Release(owner, target);
        RC_ASSERT(!ledger_->Holds(owner, target));
        break;
      case Op::kKill:
        Kill();
        break;
      case Op::kSettle:
        ledger_->Settle();
        break;
      case Op::kProcessEnds:
        if (step.value % 2 == 1) ledger_->ForgetProcess(ended_.pid, ended_.created);
        break;
      case Op::kUserChange:
      case Op::kFailNextSet:
      case Op::kUnreadable:
      case Op::kFailStore:
      case Op::kPlanDeleted:
        break;
    }
  }

  // What holds after every step, not only at the end: the machine never
  // holds a user's value other than the latest; whenever it holds one of
  // the engine's values the journal notes the target; and were the engine
  // killed right now, a start on what is left (once nothing fails) would
  // give back every user's value and leave nothing noted.
  void CheckEveryStep() const {
    for (int t = 0; t < kTargetCount; ++t) {
      const Target target = At(t);
      const Value now = model_.At(target);
      if (!IsEngineValue(t, now)) {
        RC_ASSERT(Text(target, now) == Text(target, user_[t]));
        continue;
      }
      const std::vector<Note>& notes = journal_.notes();
      RC_ASSERT(std::any_of(notes.begin(), notes.end(),
                            [&](const Note& n) { return n.target == target; }));
    }
    CheckStartAfterKill(model_, journal_);
  }

  // The engine is killed with the machine and the journal as given, and
  // started again where nothing fails: every user's value comes back and
  // nothing stays noted.
  void CheckStartAfterKill(ModelMachine machine, ModelJournal journal) const {
    machine.ClearFailures();
    journal.ClearFailures();
    ChangeLedger restarted(on_.platform, machine, journal);
    restarted.Recover();
    for (int t = 0; t < kTargetCount; ++t) {
      RC_ASSERT(Text(At(t), machine.At(At(t))) == Text(At(t), user_[t]));
    }
    RC_ASSERT(journal.notes().empty());
    RC_ASSERT(restarted.pending() == 0u);
  }

  const Harshness harshness_;
  test::SimEngine on_;
  ModelMachine model_;
  ModelJournal journal_;
  std::optional<ChangeLedger> ledger_;
  std::array<Value, kTargetCount> user_;
  platform::FileTime created_ = kCreated;  // of the process behind target 1
  Target ended_;                           // the process that ended in this step
  std::set<Target> used_;                  // ended processes' targets too
};

void CheckRandomRun(const Harshness& harshness) {
  const std::vector<Step> steps = *rc::gen::container<std::vector<Step>>(AnyStep(harshness));
  Run run(harshness);
  for (const Step& step : steps) run.Do(step);
  run.Finish();
}

RC_GTEST_PROP(ChangeLedgerProperty, EveryTargetEndsOnTheUsersValueWithNothingNoted, ()) {
  CheckRandomRun({});
}

RC_GTEST_PROP(ChangeLedgerProperty, EveryTargetEndsOnTheUsersValueWhenStoresFailBackToBack, ()) {
  CheckRandomRun({.back_to_back_stores = true});
}

RC_GTEST_PROP(ChangeLedgerProperty, EveryTargetEndsOnTheUsersValueWhenWantedPlansAreDeleted, ()) {
  CheckRandomRun({.deleted_plans = true});
}

}  // namespace
}  // namespace zp::ledger
