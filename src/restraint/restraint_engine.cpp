#include "restraint/restraint_engine.h"

#include <random>

#include "config/text.h"
#include "log/debug_trace.h"
#include "platform/desktop.h"

namespace zp::restraint {

using engine::GovernedProcess;
using platform::kBelowNormalPriorityClass;
using platform::kIdlePriorityClass;
using platform::kNormalPriorityClass;

namespace {
bool AlreadyLow(std::uint32_t priority_class) {
  return priority_class == kIdlePriorityClass || priority_class == kBelowNormalPriorityClass;
}
}  // namespace

RestraintEngine::RestraintEngine(platform::Platform& platform, config::CSettings& settings,
                                 const process::ProcessorTopology& topology, std::uint32_t own_pid)
    : platform_(platform),
      settings_(settings),
      processors_(topology.logical_processor_count() != 0 ? topology.logical_processor_count()
                                                          : platform.system.ProcessorCount()),
      cores_(topology.core_count()),
      own_pid_(own_pid),
      vista_(platform.system.Version().major >= 6),
      counters_(platform),
      notification_(platform.sync.CreateEvent(kRestraintNotificationEvent, false, false)) {
  ReloadSound();
}

void RestraintEngine::ReloadSound() {
  const bool wanted =
      !settings_.SoundsOff && (settings_.PlaySoundOnRestraint || settings_.PlaySoundOnRestore);
  if (wanted) {
    platform_.desktop.LoadSound();
  } else {
    platform_.desktop.UnloadSound();
  }
}

bool RestraintEngine::Evaluate(GovernedProcess& entry, const engine::ProcessTable& table,
                               std::uint32_t own_use, const CycleFacts& facts) {
  if (entry.excluded || entry.high_performance) return false;
  bool began = false;
  const bool busy =
      facts.total_use.has_value() &&
      *facts.total_use >= static_cast<std::uint32_t>(settings_.TotalProcessorUsageBeforeRestraint) &&
      own_use >= settings_.PerProcessUsageBeforeRestraint;
  if (busy) {
    if (!entry.over_quota && !entry.restrained && !entry.excluded && !entry.classified) {
      entry.classified = true;
      exclusions_.Classify(entry, settings_, own_pid_, facts.high_performance_running);
    }
    if (!entry.excluded && !entry.over_quota && !entry.restrained &&
        !AlreadyLow(entry.record->PriorityClass())) {
      entry.over_quota = true;
      entry.over_quota_since = platform_.clock.SystemTimeAsFileTime() -
                               static_cast<std::uint64_t>(settings_.UpdateSpeedCore) * 10'000;
    }
    if (!entry.excluded && entry.over_quota && !entry.restrained && QuotaUsedUp(entry, facts)) {
      began = Begin(entry, table, own_use, facts);
    }
  }
  if (entry.restrained) {
    entry.over_quota = false;
    const std::uint32_t duration = Now32() - entry.restraint_start;
    const bool calm =
        own_use <= settings_.PerProcessUsageForRestore && duration >= settings_.MinimumTimeOfRestraint;
    const bool too_long =
        settings_.MaximumTimeOfRestraint != 0 && duration >= settings_.MaximumTimeOfRestraint;
    const bool exempt_foreground =
        entry.pid == facts.foreground_pid &&
        Exclusions::ForegroundExempt(settings_, facts.high_performance_running);
    if (calm || too_long || exempt_foreground) Restore(entry);
  }
  return began;
}

bool RestraintEngine::QuotaUsedUp(const GovernedProcess& entry, const CycleFacts& facts) {
  const bool foreground = entry.pid == facts.foreground_pid;
  if (foreground && Exclusions::ForegroundExempt(settings_, facts.high_performance_running)) {
    return false;
  }
  const std::uint64_t elapsed = platform_.clock.SystemTimeAsFileTime() - entry.over_quota_since;
  return elapsed >= static_cast<std::uint64_t>(QuotaMs(entry, facts)) * 10'000;
}

std::int64_t RestraintEngine::QuotaMs(const GovernedProcess& entry, const CycleFacts& facts) const {
  const bool foreground = entry.pid == facts.foreground_pid;
  const std::int64_t bonus = foreground || entry.quota_bonus ? kQuotaBonusMs : 0;
  std::int64_t quota = static_cast<std::int64_t>(settings_.TimeOverQuotaBeforeRestraint) + bonus;
  const std::int64_t half = settings_.UpdateSpeedCore / 2;
  // A quota of at most half a cycle cannot be measured; it counts as none.
  if (quota <= half) quota = std::max<std::int64_t>(quota - half, 0);
  return quota;
}

void RestraintEngine::HoldCoreParking() {
  // Unparking every core while a restraint is in force is the power layer's
  // work (read the active plan's minimum-unparked values, remember them, set
  // 100); until that layer exists nothing is changed here.
}

bool RestraintEngine::SystemIdle() {
  if (!settings_.DisableEvenorWhenSysIdle || settings_.DisableEvenorIfSysIdleThisManyMS == 0) {
    return false;
  }
  std::uint32_t last_input = 0;
  if (!platform_.desktop.LastInputTick(&last_input)) return false;
  return Now32() - last_input > settings_.DisableEvenorIfSysIdleThisManyMS;
}

bool RestraintEngine::Skipped(const GovernedProcess& entry, const engine::ProcessTable& table,
                              const CycleFacts& facts) {
  const auto parent = table.find(entry.record->parent_pid());
  const std::wstring parent_name =
      parent != table.end() ? parent->second->name : std::wstring();
  bool skipped = false;
  if (!facts.profile_trigger.empty()) {
    skipped = config::EqualsIgnoreCase(entry.name, facts.profile_trigger) ||
              config::EqualsIgnoreCase(parent_name, facts.profile_trigger);
  }
  // A child of the foreground program is spared whether or not the engine
  // manages the parent itself (another account's, protected, recognised).
  const platform::Pid parent_pid = entry.record->parent_pid();
  if (settings_.Exp3 && parent_pid != 0 && parent_pid == facts.foreground_pid) {
    // Two names stay restrainable so the behaviour can be tried from a
    // foreground test program.
    const bool test_program = config::EqualsIgnoreCase(entry.name, L"bg.tst") ||
                              config::EqualsIgnoreCase(entry.name, L"testquarl.exe");
    skipped = !test_program;
  }
  return skipped;
}

bool RestraintEngine::Begin(GovernedProcess& entry, const engine::ProcessTable& table,
                            std::uint32_t own_use, const CycleFacts& facts) {
  process::ProcessRecord& record = *entry.record;
  entry.prior_class = record.PriorityClass();
  entry.prior_boost_disabled = !record.BoostEnabled();
  entry.prior_affinity = settings_.RestrainByAffinity ? record.Affinity() : 0;
  const std::uint32_t target =
      settings_.LowerToIdleInsteadOfBelowNormal ? kIdlePriorityClass : kBelowNormalPriorityClass;
  if (AlreadyLow(entry.prior_class) || SystemIdle()) return false;
  if (settings_.pmopt0 || Skipped(entry, table, facts)) return false;

  if ((!settings_.DoNotLowerPriorityClass && !settings_.TameOnlyNormal) ||
      entry.prior_class == kNormalPriorityClass) {
    record.SetPriorityClass(target);
    record.EnableBoost(false);
    entry.restraint_class = target;
    entry.class_lowered = true;
  }
  if (vista_ && settings_.LowerIOPriorityDuringRestraint) {
    std::uint32_t io = 0;
    entry.prior_io_priority = record.IoPriority(&io) ? static_cast<std::int32_t>(io) : -1;
    record.SetIoPriority(0);
  }
  if (settings_.RestrainByAffinity) {
    std::uint64_t mask = 0;
    if (settings_.RoundRobinAffinitySelection) {
      mask = NextProcessor();
    } else if (settings_.EvenorDropOneRandomCore) {
      mask = AllButOneRandomProcessor();
    }
    if (mask != 0) {
      entry.prior_affinity = record.Affinity();
      if (record.SetAffinity(mask)) {
        entry.restraint_affinity = mask;
      } else {
        entry.prior_affinity = 0;
      }
    }
  }
  if (settings_.OocDisableCoreParkingWhileIn && vista_) HoldCoreParking();
  entry.restrained = true;
  ++entry.uncounted_restraints;
  entry.restraint_start = Now32();
  log::Trace(platform_.debug,
             L"ZPGovernor: restrained %s (%u): using %u%% of the machine with %u%% busy, over "
             L"%u%% for longer than %u ms",
             entry.name, entry.pid, own_use, facts.total_use.value_or(0),
             settings_.PerProcessUsageBeforeRestraint,
             static_cast<std::uint32_t>(QuotaMs(entry, facts)));
  entry.cycles_at_start = record.cycle_count();
  entry.over_quota = false;
  if (notification_) notification_->Set();
  if (!settings_.SoundsOff && settings_.PlaySoundOnRestraint && !settings_.PlayOnRestraint.empty() &&
      platform_.desktop.SoundLoaded()) {
    platform_.desktop.PlaySound(settings_.PlayOnRestraint, platform::kSndFileNoWaitNoStop);
  }
  return true;
}

void RestraintEngine::Restore(GovernedProcess& entry) {
  process::ProcessRecord& record = *entry.record;
  // Whatever someone else set during the restraint stays as they set it.
  if (entry.class_lowered && record.PriorityClass() == entry.restraint_class) {
    record.SetPriorityClass(entry.prior_class);
  }
  record.EnableBoost(!entry.prior_boost_disabled);
  if (entry.prior_io_priority != -1) {
    record.SetIoPriority(static_cast<std::uint32_t>(entry.prior_io_priority));
    entry.prior_io_priority = -1;
  }
  if (entry.prior_affinity != 0) {
    if (entry.restraint_affinity != 0 && record.Affinity() == entry.restraint_affinity) {
      record.SetAffinity(entry.prior_affinity);
    }
    entry.prior_affinity = 0;
  }
  entry.restraint_affinity = 0;
  entry.class_lowered = false;
  entry.restrained = false;
  const std::uint32_t duration = Now32() - entry.restraint_start;
  entry.uncounted_duration += duration;
  log::Trace(platform_.debug, L"ZPGovernor: gave back %s (%u) after %u ms of restraint",
             entry.name, entry.pid, duration);
}

void RestraintEngine::Count(GovernedProcess& entry) {
  if (entry.uncounted_restraints == 0) return;
  std::uint64_t duration = entry.uncounted_duration;
  if (entry.restrained) duration += Now32() - entry.restraint_start;
  counters_.RecordRestraints(entry.uncounted_restraints, duration, entry.record->thread_count());
  entry.uncounted_restraints = 0;
  entry.uncounted_duration = 0;
}

void RestraintEngine::RestoreAll(engine::ProcessTable& table) {
  for (auto& [pid, entry] : table) {
    if (entry->restrained) Restore(*entry);
    Count(*entry);
  }
}

void RestraintEngine::ProcessEnded(GovernedProcess& entry) {
  Count(entry);
  entry.restrained = false;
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
