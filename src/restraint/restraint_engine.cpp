#include "restraint/restraint_engine.h"

#include <random>

#include "config/text.h"
#include "log/debug_trace.h"
#include "platform/desktop.h"
#include "process/give_back.h"

namespace zp::restraint {

using platform::kBelowNormalPriorityClass;
using platform::kIdlePriorityClass;
using platform::kNormalPriorityClass;

namespace {
bool AlreadyLow(std::uint32_t priority_class) {
  return priority_class == kIdlePriorityClass || priority_class == kBelowNormalPriorityClass;
}
}  // namespace

RestraintEngine::RestraintEngine(platform::Platform& platform, const config::CSettings& settings,
                                 const process::ProcessorTopology& topology, std::uint32_t own_pid,
                                 memory::UsageCounters& counters, platform::Event* notification,
                                 config::RecoveryJournal& journal)
    : platform_(platform),
      settings_(settings),
      processors_(topology.logical_processor_count() != 0 ? topology.logical_processor_count()
                                                          : platform.system.ProcessorCount()),
      cores_(topology.core_count()),
      own_pid_(own_pid),
      vista_(platform::IsVistaOrLater(platform.system.Version())),
      counters_(counters),
      notification_(notification),
      journal_(journal) {
  Reloaded();
}

void RestraintEngine::Reloaded() {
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
  if (facts.reloaded && !state.excluded) {
    // The configuration may exclude it now.
    exclusions_.Recheck(process, state, settings_);
    if (state.excluded && state.restrained) Restore(process, state);
  }
  if (!settings_.OocOn || state.excluded || process.high_performance) return false;
  bool began = false;
  const bool busy = facts.total_use.has_value() &&
                    *facts.total_use >=
                        static_cast<std::uint32_t>(settings_.TotalProcessorUsageBeforeRestraint) &&
                    own_use >= settings_.PerProcessUsageBeforeRestraint;
  if (busy) {
    if (!state.over_quota && !state.restrained && !state.excluded && !state.classified) {
      state.classified = true;
      exclusions_.Classify(process, state, settings_, own_pid_, facts.high_performance_running);
    }
    if (!state.excluded && !state.over_quota && !state.restrained &&
        !AlreadyLow(process.record.PriorityClass())) {
      state.over_quota = true;
      state.over_quota_since = platform_.clock.SystemTimeAsFileTime() -
                               static_cast<std::uint64_t>(settings_.UpdateSpeedCore) * 10'000;
    }
    if (!state.excluded && state.over_quota && !state.restrained &&
        QuotaUsedUp(process, state, facts)) {
      began = Begin(process, state, own_use, facts);
    }
  }
  if (state.restrained) {
    state.over_quota = false;
    const std::uint32_t duration = Now32() - state.restraint_start;
    const bool calm = own_use <= settings_.PerProcessUsageForRestore &&
                      duration >= settings_.MinimumTimeOfRestraint;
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
  const std::uint64_t elapsed = platform_.clock.SystemTimeAsFileTime() - state.over_quota_since;
  return elapsed >= static_cast<std::uint64_t>(QuotaMs(process, state, facts)) * 10'000;
}

std::int64_t RestraintEngine::QuotaMs(const process::ProcessView& process,
                                      const RestraintState& state, const CycleFacts& facts) const {
  const bool foreground = process.pid == facts.foreground_pid;
  const std::int64_t bonus = foreground || state.quota_bonus ? kQuotaBonusMs : 0;
  std::int64_t quota = static_cast<std::int64_t>(settings_.TimeOverQuotaBeforeRestraint) + bonus;
  const std::int64_t half = settings_.UpdateSpeedCore / 2;
  // A quota of at most half a cycle cannot be measured; it counts as none.
  if (quota <= half) quota = std::max<std::int64_t>(quota - half, 0);
  return quota;
}

void RestraintEngine::HoldCoreParking() {
  if (parking_held_) return;
  if (!parking_power_) {
    // Without the power interface there is nothing to lift; the governor
    // has said so once already.
    if (!platform_.power.Available()) return;
    parking_power_ = std::make_unique<power::CVistaPower>(platform_);
  }
  if (!parking_power_->IsLoaded()) return;
  std::wstring plan;
  if (!parking_power_->GetActivePowerSchemeName(&plan)) return;
  std::uint32_t ac = 0;
  std::uint32_t dc = 0;
  // A value of 100 reads as "not parking"; a failed read leaves 0.
  const bool ac_parks = parking_power_->GetMinUnparkedCoresAC(plan, &ac);
  const bool dc_parks = parking_power_->GetMinUnparkedCoresDC(plan, &dc);
  if ((!ac_parks && ac != 100) || (!dc_parks && dc != 100)) {
    log::Trace(platform_.debug,
               L"WARNING: Could not read the core parking values of %s; parking left as it is",
               plan);
    return;
  }
  if (!ac_parks && !dc_parks) return;  // every core is unparked already
  config::CoreParkingNote note{plan, ac, dc};
  // Without the note a kill would leave parking lifted for good.
  if (!journal_.SaveCoreParking(note)) {
    log::Trace(platform_.debug,
               L"WARNING: Could not note the core parking values; parking left as it is");
    return;
  }
  parking_ = std::move(note);
  parking_held_ = true;
  parking_power_->SetMinUnparkedCoresAC(parking_.plan, 100);
  parking_power_->SetMinUnparkedCoresDC(parking_.plan, 100);
  parking_power_->ReapplyActiveScheme();
  log::Trace(platform_.debug, L"ZPGovernor: core parking lifted on %s (was %u%% / %u%%)",
             parking_.plan, ac, dc);
}

bool RestraintEngine::GiveBackCoreParking() {
  if (!parking_held_) return true;
  parking_held_ = false;
  const bool ac = parking_power_->SetMinUnparkedCoresAC(parking_.plan, *parking_.ac);
  const bool dc = parking_power_->SetMinUnparkedCoresDC(parking_.plan, *parking_.dc);
  parking_power_->ReapplyActiveScheme();
  if (ac && dc) {
    journal_.DeleteCoreParking();
    log::Trace(platform_.debug, L"ZPGovernor: core parking given back on %s", parking_.plan);
    return true;
  }
  // The note stays: the next start writes the values back.
  log::Trace(platform_.debug, L"WARNING: Could not give core parking back on %s", parking_.plan);
  return false;
}

void RestraintEngine::NoteRestrained(const config::RestrainedProcessNote& note) {
  std::erase_if(notes_, [&](const config::RestrainedProcessNote& n) { return n.pid == note.pid; });
  notes_.push_back(note);
  if (!journal_.StoreRestrainedProcesses(notes_)) {
    log::Trace(platform_.debug, L"WARNING: Could not note the restraint of process %u", note.pid);
  }
}

void RestraintEngine::ForgetRestrained(const process::ProcessView& process) {
  const auto erased = std::erase_if(notes_, [&](const config::RestrainedProcessNote& n) {
    return n.pid == process.pid && n.creation_time == process.record.creation_time();
  });
  if (erased != 0) journal_.StoreRestrainedProcesses(notes_);
  if (notes_.empty()) GiveBackCoreParking();
}

bool RestraintEngine::SystemIdle() {
  if (!settings_.DisableEvenorWhenSysIdle || settings_.DisableEvenorIfSysIdleThisManyMS == 0) {
    return false;
  }
  std::uint32_t last_input = 0;
  if (!platform_.desktop.LastInputTick(&last_input)) return false;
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
    skipped = !test_program;
  }
  return skipped;
}

bool RestraintEngine::Begin(const process::ProcessView& process, RestraintState& state,
                            std::uint32_t own_use, const CycleFacts& facts) {
  process::ProcessRecord& record = process.record;
  state.prior_class = record.PriorityClass();
  state.prior_boost_disabled = !record.BoostEnabled();
  state.prior_affinity = settings_.RestrainByAffinity ? record.Affinity() : 0;
  const std::uint32_t target =
      settings_.LowerToIdleInsteadOfBelowNormal ? kIdlePriorityClass : kBelowNormalPriorityClass;
  if (AlreadyLow(state.prior_class) || SystemIdle()) return false;
  if (settings_.pmopt0 || Skipped(process, facts)) return false;

  // Everything to be changed is decided, and its prior value read, before
  // the first change, so the journal holds the whole restraint first.
  const bool lower_class = (!settings_.DoNotLowerPriorityClass && !settings_.TameOnlyNormal) ||
                           state.prior_class == kNormalPriorityClass;
  const bool lower_io = vista_ && settings_.LowerIOPriorityDuringRestraint;
  if (lower_io) {
    std::uint32_t io = 0;
    state.prior_io_priority = record.IoPriority(&io) ? static_cast<std::int32_t>(io) : -1;
  }
  std::uint64_t mask = 0;
  if (settings_.RestrainByAffinity) {
    if (settings_.RoundRobinAffinitySelection) {
      mask = NextProcessor();
    } else if (settings_.EvenorDropOneRandomCore) {
      mask = AllButOneRandomProcessor();
    }
    if (mask != 0) state.prior_affinity = record.Affinity();
  }
  config::RestrainedProcessNote note;
  note.pid = process.pid;
  note.creation_time = record.creation_time();
  note.class_changed = lower_class;
  note.restraint_class = target;
  note.prior_class = state.prior_class;
  note.prior_boost_disabled = state.prior_boost_disabled;
  note.affinity_changed = mask != 0 && state.prior_affinity != 0;
  note.restraint_affinity = mask;
  note.prior_affinity = state.prior_affinity;
  note.io_changed = lower_io && state.prior_io_priority != -1;
  note.restraint_io = 0;
  note.prior_io = static_cast<std::uint32_t>(state.prior_io_priority);
  NoteRestrained(note);

  if (lower_class) {
    record.SetPriorityClass(target);
    record.EnableBoost(false);
    state.restraint_class = target;
    state.class_lowered = true;
  }
  if (lower_io) record.SetIoPriority(0);
  if (mask != 0) {
    if (record.SetAffinity(mask)) {
      state.restraint_affinity = mask;
    } else {
      state.prior_affinity = 0;
    }
  }
  if (settings_.OocDisableCoreParkingWhileIn && vista_) HoldCoreParking();
  state.restrained = true;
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
  process::ProcessRecord& record = process.record;
  if (state.class_lowered) {
    process::GiveBackIfStillOurs(
        state.restraint_class, state.prior_class, [&] { return record.PriorityClass(); },
        [&](std::uint32_t prior) { return record.SetPriorityClass(prior); });
  }
  record.EnableBoost(!state.prior_boost_disabled);
  if (state.prior_io_priority != -1) {
    record.SetIoPriority(static_cast<std::uint32_t>(state.prior_io_priority));
    state.prior_io_priority = -1;
  }
  if (state.prior_affinity != 0 && state.restraint_affinity != 0) {
    process::GiveBackIfStillOurs(
        state.restraint_affinity, state.prior_affinity, [&] { return record.Affinity(); },
        [&](std::uint64_t prior) { return record.SetAffinity(prior); });
  }
  state.prior_affinity = 0;
  state.restraint_affinity = 0;
  state.class_lowered = false;
  state.restrained = false;
  ForgetRestrained(process);
  const std::uint32_t duration = Now32() - state.restraint_start;
  state.uncounted_duration += duration;
  log::Trace(platform_.debug, L"ZPGovernor: gave back %s (%u) after %u ms of restraint",
             process.name, process.pid, duration);
}

void RestraintEngine::Count(const process::ProcessView& process, RestraintState& state) {
  if (state.uncounted_restraints == 0) return;
  std::uint64_t duration = state.uncounted_duration;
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
  Count(process, state);
  if (state.restrained) {
    state.restrained = false;
    ForgetRestrained(process);
  }
}

std::uint64_t RestraintEngine::NextProcessor() {
  if (settings_.RoundRobinSkipCore0 && round_robin_ == 0) round_robin_ = 1;
  const std::uint64_t mask = round_robin_ < 64 ? std::uint64_t{1} << round_robin_ : 1;
  // With simultaneous multithreading the next choice falls on another core.
  round_robin_ += cores_ != processors_ ? 2 : 1;
  if (round_robin_ >= processors_) round_robin_ = 0;
  return mask;
}

std::uint64_t RestraintEngine::AllButOneRandomProcessor() {
  const std::uint32_t n = processors_ == 0 ? 1 : std::min<std::uint32_t>(processors_, 64);
  std::minstd_rand random(Now32());
  const std::uint32_t r = static_cast<std::uint32_t>(random()) % n;
  const std::uint64_t all = n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
  return all & ~(std::uint64_t{1} << r);
}

}  // namespace zp::restraint
