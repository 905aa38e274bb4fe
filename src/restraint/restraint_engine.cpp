/*
 * Decides, once per cycle for each process, whether to restrain it and when to give it back.
 * Govern measures the process against usage thresholds and classifies it once through Exclusions.
 * It starts an over-quota timer, and when the quota is used up, Begin lowers the class, IO
 * priority and/or affinity. Every change is a ledger claim that Restore releases. restrained_
 * counts the processes currently restrained. Core parking is lifted with the first restraint and
 * given back by Unrestrained when that count returns to zero. Count folds per-process totals into
 * the shared usage counters, and ProcessEnded settles a process that has gone.
 */
#include "restraint/restraint_engine.h"

#include <random>

#include "config/text.h"
#include "log/debug_trace.h"
#include "platform/desktop.h"

namespace zp::restraint {

using platform::kBelowNormalPriorityClass;
using platform::kIdlePriorityClass;
using platform::kNormalPriorityClass;

namespace {
bool AlreadyLow(std::uint32_t priority_class) {
  return priority_class == kIdlePriorityClass || priority_class == kBelowNormalPriorityClass;
}
}  // namespace

// When the topology reports zero logical processors, the system's processor count is used instead.
// Reloaded runs here so the sound matches the settings from the start.
RestraintEngine::RestraintEngine(platform::Platform& platform, const config::CSettings& settings,
                                 const process::ProcessorTopology& topology, std::uint32_t own_pid,
                                 memory::UsageCounters& counters, platform::Event* notification,
                                 ledger::ChangeLedger& ledger, config::RecoveryJournal& journal)
    : platform_(platform),
      settings_(settings),
      processors_(topology.logical_processor_count() != 0 ? topology.logical_processor_count()
                                                          : platform.system.ProcessorCount()),
      cores_(topology.core_count()),
      own_pid_(own_pid),
      vista_(platform::IsVistaOrLater(platform.system.Version())),
      counters_(counters),
      notification_(notification),
      ledger_(ledger),
      journal_(journal) {
  Reloaded();
}

void RestraintEngine::Reloaded() {
  // The sound is loaded only while sounds are on and at least one of the two events wants one.
  const bool wanted =
      !settings_.SoundsOff && (settings_.PlaySoundOnRestraint || settings_.PlaySoundOnRestore);
  if (wanted) {
    platform_.desktop.LoadSound();
  } else {
    platform_.desktop.UnloadSound();
  }
}

bool RestraintEngine::Govern(const process::ProcessView& process, RestraintState& state,
                             std::uint32_t own_use, const CycleFacts& facts) {
  // A reload can newly exclude a restrained process, which is then released at once rather than at
  // the next calm cycle.
  if (facts.reloaded && !state.excluded) {
    // The configuration may exclude it now.
    exclusions_.Recheck(process, state, settings_);
    if (state.excluded && state.restrained) Restore(process, state);
  }
  if (!settings_.OocOn || state.excluded || process.high_performance) return false;
  bool began = false;
  // Both thresholds must be reached, machine-wide and per process. A cycle without a total reading
  // never counts as busy.
  const bool busy = facts.total_use.has_value() &&
                    *facts.total_use >=
                        static_cast<std::uint32_t>(settings_.TotalProcessorUsageBeforeRestraint) &&
                    own_use >= settings_.PerProcessUsageBeforeRestraint;
  if (busy) {
    // classified makes Classify run only once for each process, however many busy cycles follow.
    if (!state.over_quota && !state.restrained && !state.excluded && !state.classified) {
      state.classified = true;
      exclusions_.Classify(process, state, settings_, own_pid_, facts.high_performance_running);
    }
    // A process already at idle or below normal never starts the over-quota timer, since Begin
    // would refuse it anyway.
    if (!state.excluded && !state.over_quota && !state.restrained &&
        !AlreadyLow(process.record.PriorityClass())) {
      state.over_quota = true;
      // The start is backdated by one cycle in FILETIME units (100 ns, so ms × 10,000). With
      // UpdateSpeedCore 1000, that is 10,000,000 units, so the busy cycle just measured already
      // counts toward the quota.
      state.over_quota_since = platform_.clock.SystemTimeAsFileTime() -
                               static_cast<std::uint64_t>(settings_.UpdateSpeedCore) * 10'000;
    }
    if (!state.excluded && state.over_quota && !state.restrained &&
        QuotaUsedUp(process, state, facts)) {
      began = Begin(process, state, own_use, facts);
    }
  }
  // over_quota is cleared so that a later release starts a fresh timer.
  if (state.restrained) {
    state.over_quota = false;
    // Unsigned 32-bit subtraction gives the right elapsed time even across one wrap of the
    // millisecond tick.
    const std::uint32_t duration = Now32() - state.restraint_start;
    const bool calm = own_use <= settings_.PerProcessUsageForRestore &&
                      duration >= settings_.MinimumTimeOfRestraint;
    // MaximumTimeOfRestraint 0 means there is no upper limit.
    const bool too_long =
        settings_.MaximumTimeOfRestraint != 0 && duration >= settings_.MaximumTimeOfRestraint;
    const bool exempt_foreground =
        process.pid == facts.foreground_pid &&
        Exclusions::ForegroundExempt(settings_, facts.high_performance_running);
    if (calm || too_long || exempt_foreground) Restore(process, state);
  }
  return began;
}

bool RestraintEngine::QuotaUsedUp(const process::ProcessView& process, const RestraintState& state,
                                  const CycleFacts& facts) {
  const bool foreground = process.pid == facts.foreground_pid;
  if (foreground && Exclusions::ForegroundExempt(settings_, facts.high_performance_running)) {
    return false;
  }
  // Elapsed time is in 100 ns units, so the quota in ms is multiplied by 10,000 to compare.
  const std::uint64_t elapsed = platform_.clock.SystemTimeAsFileTime() - state.over_quota_since;
  return elapsed >= static_cast<std::uint64_t>(QuotaMs(process, state, facts)) * 10'000;
}

std::int64_t RestraintEngine::QuotaMs(const process::ProcessView& process,
                                      const RestraintState& state, const CycleFacts& facts) const {
  const bool foreground = process.pid == facts.foreground_pid;
  const std::int64_t bonus = foreground || state.quota_bonus ? kQuotaBonusMs : 0;
  std::int64_t quota = static_cast<std::int64_t>(settings_.TimeOverQuotaBeforeRestraint) + bonus;
  // Example: UpdateSpeedCore 1000 gives half = 500. A quota of 400 becomes max(400 − 500, 0) = 0,
  // while a quota of 600 stays 600.
  const std::int64_t half = settings_.UpdateSpeedCore / 2;
  // A quota of at most half a cycle cannot be measured; it counts as none.
  if (quota <= half) quota = std::max<std::int64_t>(quota - half, 0);
  return quota;
}

namespace {

ledger::Target ParkingTarget(const platform::Guid& plan, platform::PowerSource source) {
  return ledger::Target::PowerSetting(plan, source, platform::kProcessorSubgroup,
                                      platform::kMinUnparkedCoresSetting);
}

}  // namespace

void RestraintEngine::HoldCoreParking() {
  // The parking claim is made only once, however many processes are restrained together.
  if (parking_held_) return;
  if (!parking_power_) {
    // Without the power interface there is nothing to lift; the governor
    // has said so once already.
    if (!platform_.power.Available()) return;
    parking_power_ = std::make_unique<power::CVistaPower>(platform_);
  }
  // The power object is created lazily and kept. If it failed to load, parking is left as it is on
  // every try.
  if (!parking_power_->IsLoaded()) return;
  // By GUID: two plans may bear the active plan's name.
  platform::Guid plan;
  std::wstring name;
  if (!parking_power_->GetActivePowerScheme(&plan) ||
      !parking_power_->GetPowerSchemeName(plan, &name)) {
    return;
  }
  std::uint32_t ac = 0;
  std::uint32_t dc = 0;
  const bool read = platform_.power.ReadValueIndex(
                        platform::PowerSource::kAc, plan, platform::kProcessorSubgroup,
                        platform::kMinUnparkedCoresSetting, &ac) == platform::kErrorSuccess &&
                    platform_.power.ReadValueIndex(
                        platform::PowerSource::kDc, plan, platform::kProcessorSubgroup,
                        platform::kMinUnparkedCoresSetting, &dc) == platform::kErrorSuccess;
  if (!read) {
    log::Trace(platform_.debug,
               L"WARNING: Could not read the core parking values of %s; parking left as it is",
               name);
    return;
  }
  // Nothing is noted or claimed when both AC and DC are already at 100.
  if (ac == 100 && dc == 100) return;  // every core is unparked already
  // Companion programs look for the plan whose parking is lifted here.
  if (!journal_.SaveCoreParking({name, ac, dc})) {
    log::Trace(platform_.debug,
               L"WARNING: Could not note the core parking values; parking left as it is");
    return;
  }
  const ledger::Value unparked = ledger::Value::Number(100);
  // The batch spans both claims so the AC and DC changes go through the ledger together.
  const ledger::ChangeLedger::Batch together(ledger_);
  const bool ac_held =
      ledger_.Claim(ledger::Owner::kCoreParking, ParkingTarget(plan, platform::PowerSource::kAc),
                    unparked) != ledger::ClaimResult::kFailed;
  const bool dc_held =
      ledger_.Claim(ledger::Owner::kCoreParking, ParkingTarget(plan, platform::PowerSource::kDc),
                    unparked) != ledger::ClaimResult::kFailed;
  // If either claim succeeded, parking counts as held. Only when both failed is the journal note
  // removed again.
  if (!ac_held && !dc_held) {
    journal_.DeleteCoreParking();
    return;
  }
  parking_held_ = true;
  parking_plan_ = plan;
  parking_plan_name_ = name;
  log::Trace(platform_.debug, L"ZPGovernor: core parking lifted on %s (was %u%% / %u%%)", name, ac,
             dc);
}

bool RestraintEngine::GiveBackCoreParking() {
  if (!parking_held_) return true;
  // The flag is cleared before releasing, so a failed release is not retried. The journal note is
  // kept in that case.
  parking_held_ = false;
  const ledger::ChangeLedger::Batch together(ledger_);
  const bool ac = ledger_.Release(ledger::Owner::kCoreParking,
                                  ParkingTarget(parking_plan_, platform::PowerSource::kAc));
  const bool dc = ledger_.Release(ledger::Owner::kCoreParking,
                                  ParkingTarget(parking_plan_, platform::PowerSource::kDc));
  if (ac && dc) {
    journal_.DeleteCoreParking();
    log::Trace(platform_.debug, L"ZPGovernor: core parking given back on %s", parking_plan_name_);
    return true;
  }
  log::Trace(platform_.debug, L"WARNING: Could not give core parking back on %s",
             parking_plan_name_);
  return false;
}

void RestraintEngine::Unrestrained() {
  // The zero guard keeps the count from wrapping. The last process to be released gives parking
  // back.
  if (restrained_ != 0 && --restrained_ == 0) GiveBackCoreParking();
}

// Creation time is part of the key, so a reused pid cannot match an older claim.
ledger::Target RestraintEngine::Attribute(const process::ProcessView& process,
                                          ledger::Attribute attribute) const {
  return ledger::Target::Process(process.pid, process.record.creation_time(), attribute);
}

bool RestraintEngine::SystemIdle() {
  if (!settings_.DisableEvenorWhenSysIdle || settings_.DisableEvenorIfSysIdleThisManyMS == 0) {
    return false;
  }
  std::uint32_t last_input = 0;
  if (!platform_.desktop.LastInputTick(&last_input)) return false;
  // Idle means no input for longer than the threshold. A threshold of 0, or a failed read, never
  // counts as idle.
  return Now32() - last_input > settings_.DisableEvenorIfSysIdleThisManyMS;
}

bool RestraintEngine::Skipped(const process::ProcessView& process, const CycleFacts& facts) {
  bool skipped = false;
  if (!facts.profile_trigger.empty()) {
    skipped = config::EqualsIgnoreCase(process.name, facts.profile_trigger) ||
              config::EqualsIgnoreCase(process.parent_name(), facts.profile_trigger);
  }
  // A child of the foreground program is spared whether or not the engine
  // manages the parent itself (another account's, protected, recognised).
  const platform::Pid parent_pid = process.record.parent_pid();
  if (settings_.Exp3 && parent_pid != 0 && parent_pid == facts.foreground_pid) {
    // Two names stay restrainable so the behaviour can be tried from a
    // foreground test program.
    const bool test_program = config::EqualsIgnoreCase(process.name, L"bg.tst") ||
                              config::EqualsIgnoreCase(process.name, L"testquarl.exe");
    // This replaces any earlier profile-trigger result, so a test program under the foreground
    // process is restrainable even if its name matches the trigger.
    skipped = !test_program;
  }
  return skipped;
}

bool RestraintEngine::Begin(const process::ProcessView& process, RestraintState& state,
                            std::uint32_t own_use, const CycleFacts& facts) {
  process::ProcessRecord& record = process.record;
  const std::uint32_t current_class = record.PriorityClass();
  const std::uint32_t target =
      settings_.LowerToIdleInsteadOfBelowNormal ? kIdlePriorityClass : kBelowNormalPriorityClass;
  // SystemIdle and Skipped are checked only for a process not already low.
  if (AlreadyLow(current_class) || SystemIdle()) return false;
  if (settings_.pmopt0 || Skipped(process, facts)) return false;

  // What would change is decided first: a restraint that would change
  // nothing does not begin at all.
  const bool lower_class = (!settings_.DoNotLowerPriorityClass && !settings_.TameOnlyNormal) ||
                           current_class == kNormalPriorityClass;
  bool lower_io = false;
  if (vista_ && settings_.LowerIOPriorityDuringRestraint) {
    std::uint32_t io = 0;
    lower_io = record.IoPriority(&io) && io != 0;
  }
  std::uint64_t mask = 0;
  if (settings_.RestrainByAffinity) {
    if (settings_.RoundRobinAffinitySelection) {
      mask = NextProcessor();
    } else if (settings_.EvenorDropOneRandomCore) {
      mask = AllButOneRandomProcessor();
    }
    // Affinity is read only when a mask was chosen. A zero reading, or one equal to the mask,
    // drops the affinity change.
    const std::uint64_t current = mask != 0 ? record.Affinity() : 0;
    if (current == 0 || current == mask) mask = 0;
  }
  // Example: with DoNotLowerPriorityClass set, the class above normal, IO already at 0 and no
  // mask, nothing would change, so no restraint begins.
  if (!lower_class && !lower_io && mask == 0) return false;

  // The ledger notes each value to give back before it changes it.
  const auto claim = [&](ledger::Attribute attribute, std::uint64_t value) {
    return ledger_.Claim(ledger::Owner::kRestraint, Attribute(process, attribute),
                         ledger::Value::Number(value)) != ledger::ClaimResult::kFailed;
  };
  // Boost is disabled only after the class claim succeeds, and Restore releases the two in the
  // opposite order.
  if (lower_class && claim(ledger::Attribute::kPriorityClass, target)) {
    state.class_lowered = true;
    claim(ledger::Attribute::kBoostDisabled, 1);
  }
  // An IO or affinity claim that fails leaves its flag false, so Restore never releases it.
  state.io_lowered = lower_io && claim(ledger::Attribute::kIoPriority, 0);
  state.affinity_changed = mask != 0 && claim(ledger::Attribute::kAffinity, mask);
  if (!state.class_lowered && !state.io_lowered && !state.affinity_changed) return false;

  // Parking is lifted only once at least one change has actually been made.
  if (settings_.OocDisableCoreParkingWhileIn && vista_) HoldCoreParking();
  state.restrained = true;
  ++restrained_;
  ++state.uncounted_restraints;
  state.restraint_start = Now32();
  state.cycles_at_start = record.cycle_count();
  state.over_quota = false;
  log::Trace(platform_.debug,
             L"ZPGovernor: restrained %s (%u): using %u%% of the machine with %u%% busy, over "
             L"%u%% for longer than %u ms",
             process.name, process.pid, own_use, facts.total_use.value_or(0),
             settings_.PerProcessUsageBeforeRestraint,
             static_cast<std::uint32_t>(QuotaMs(process, state, facts)));
  if (notification_ != nullptr) notification_->Set();
  if (!settings_.SoundsOff && settings_.PlaySoundOnRestraint &&
      !settings_.PlayOnRestraint.empty() && platform_.desktop.SoundLoaded()) {
    platform_.desktop.PlaySound(settings_.PlayOnRestraint, platform::kSndFileNoWaitNoStop);
  }
  return true;
}

void RestraintEngine::Restore(const process::ProcessView& process, RestraintState& state) {
  // Latest first, so each value beneath is the one the restraint found.
  const auto release = [&](ledger::Attribute attribute) {
    ledger_.Release(ledger::Owner::kRestraint, Attribute(process, attribute));
  };
  if (state.affinity_changed) release(ledger::Attribute::kAffinity);
  if (state.io_lowered) release(ledger::Attribute::kIoPriority);
  if (state.class_lowered) {
    release(ledger::Attribute::kBoostDisabled);
    release(ledger::Attribute::kPriorityClass);
  }
  state.affinity_changed = false;
  state.io_lowered = false;
  state.class_lowered = false;
  state.restrained = false;
  Unrestrained();
  // The duration is added to the uncounted totals that Count later records.
  const std::uint32_t duration = Now32() - state.restraint_start;
  state.uncounted_duration += duration;
  log::Trace(platform_.debug, L"ZPGovernor: gave back %s (%u) after %u ms of restraint",
             process.name, process.pid, duration);
}

void RestraintEngine::Count(const process::ProcessView& process, RestraintState& state) {
  if (state.uncounted_restraints == 0) return;
  std::uint64_t duration = state.uncounted_duration;
  // A restraint still running is counted up to now, while restrained stays true.
  if (state.restrained) duration += Now32() - state.restraint_start;
  counters_.RecordRestraints(state.uncounted_restraints, duration, process.record.thread_count());
  state.uncounted_restraints = 0;
  state.uncounted_duration = 0;
}

void RestraintEngine::GiveBack(const process::ProcessView& process, RestraintState& state) {
  if (state.restrained) Restore(process, state);
  Count(process, state);
}

void RestraintEngine::ProcessEnded(const process::ProcessView& process, RestraintState& state) {
  // Count runs before restrained is cleared, so the running restraint's time is included. Nothing
  // is released, because the claims belonged to a process that has ended.
  Count(process, state);
  if (state.restrained) {
    state.restrained = false;
    state.class_lowered = state.io_lowered = state.affinity_changed = false;
    Unrestrained();
  }
}

std::uint64_t RestraintEngine::NextProcessor() {
  if (settings_.RoundRobinSkipCore0 && round_robin_ == 0) round_robin_ = 1;
  // Indexes of 64 or more fall back to processor 0's bit.
  const std::uint64_t mask = round_robin_ < 64 ? std::uint64_t{1} << round_robin_ : 1;
  // With simultaneous multithreading the next choice falls on another core.
  round_robin_ += cores_ != processors_ ? 2 : 1;
  // Example: 8 logical processors on 4 cores step 0, 2, 4, 6, then wrap to 0. With skip-core-0
  // they go 1, 3, 5, 7, then wrap, and the next call turns 0 into 1.
  if (round_robin_ >= processors_) round_robin_ = 0;
  return mask;
}

std::uint64_t RestraintEngine::AllButOneRandomProcessor() {
  const std::uint32_t n = processors_ == 0 ? 1 : std::min<std::uint32_t>(processors_, 64);
  std::minstd_rand random(Now32());
  const std::uint32_t r = static_cast<std::uint32_t>(random()) % n;
  // Example: n = 4 and r = 2 give 0b1111 & ~0b0100 = 0b1011. With n = 1 the result is 0, which
  // Begin treats as no affinity change.
  const std::uint64_t all = n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
  return all & ~(std::uint64_t{1} << r);
}

}  // namespace zp::restraint
