/*
 * Applies the configured per-process rules to each process in each cycle: ending disallowed
 * processes, entering high-performance mode, switching the power plan through the change ledger,
 * keeping the system or display awake, and setting affinity, priority class, thread boost, memory
 * priority and I/O priority. Each step sets its own flag in the process's RuleState, so it runs
 * once per process and again only when the cycle asks for a re-evaluation. Three counters, for
 * high-performance processes, active plan rules and keep-awake processes, let the shared effect
 * begin with the first process and end with the last. ProcessEnded has to be called for every
 * ended process, or the counters never reach zero again.
 */
#include "restraint/rules.h"

#include "config/text.h"
#include "log/debug_trace.h"

namespace zp::restraint {

using platform::kEsDisplayRequired;
using platform::kEsSystemRequired;

RulePass::RulePass(platform::Platform& platform, const config::CSettings& settings,
                   ProcessEnder& ender, power::CVistaPower* power, ledger::ChangeLedger& ledger,
                   platform::Event* gaming_event, log::EventLog* event_log)
    : platform_(platform),
      settings_(settings),
      ender_(ender),
      power_(power),
      ledger_(ledger),
      gaming_event_(gaming_event),
      event_log_(event_log),
      vista_(platform::IsVistaOrLater(platform.system.Version())) {}

// An empty path or the record's skipped-path marker gives nullopt, so callers do not match path
// patterns against it.
std::optional<std::wstring_view> RulePass::PathIfKnown(const process::ProcessView& process) const {
  if (process.path.empty() || process.path == process::ProcessRecord::kSkippedPath) {
    return std::nullopt;
  }
  return std::wstring_view(process.path);
}

void RulePass::Apply(const process::ProcessView& process, RuleState& state,
                     const RuleCycle& cycle) {
  // A re-evaluation skips processes that were ended, so a terminated process is never checked
  // against the rules again.
  const bool again = cycle.reevaluate && !state.terminated;
  if (!state.disallowed_checked || again) CheckDisallowed(process, state);
  if (!state.high_performance_checked || again) CheckHighPerformance(process, state);
  // A switch that failed is tried again in every cycle while the rule holds.
  if ((cycle.reevaluate || !state.plan_checked || state.plan_rule_failed) && PowerAvailable()) {
    ApplyPowerPlan(process, state);
  }
  if (again || (!state.keep_awake_checked && !state.terminated)) ReadKeepAwake(process, state);
  // Called for every keep-awake process in every cycle; KeepAwake itself drops flags that have
  // already been requested.
  if (keeping_awake_ != 0 && !state.terminated && state.keeps_awake()) KeepAwake(state);
  if (state.terminated) return;
  if (!state.affinity_applied || again) ApplyAffinity(process, state);
  if (!state.priority_applied || again) ApplyPriorityClass(process, state);
  if (!state.boost_applied || again) ApplyThreadBoost(process, state);
  // Memory and I/O priority are set only on Vista or later.
  if (vista_) {
    if (!state.memory_priority_applied || again) ApplyMemoryPriority(process, state);
    if (!state.io_priority_applied || again) ApplyIoPriority(process, state);
  }
}

void RulePass::CheckDisallowed(const process::ProcessView& process, RuleState& state) {
  state.disallowed_checked = true;
  const std::optional<std::wstring_view> path = PathIfKnown(process);
  const bool paths = settings_.MatchWildcardsToPathnames;
  // A process is ended only when a disallowed entry applies and no allowed entry does, so an
  // allowed entry always wins.
  if (!settings_.DisallowedProcesses.AnyAppliesToOwner(process.name, path, process.owner, paths) ||
      settings_.AllowedProcesses.AnyAppliesToOwner(process.name, path, process.owner, paths)) {
    return;
  }
  // A service host has its services stopped through the service manager:
  // killed, its services' recovery actions would start them again.
  const bool ended = ender_.End(process);
  // A process that could not be ended is tried again at the next fresh
  // look; one that was is left alone by every later rule.
  state.terminated = ended;
  // termination_failed and terminated are always opposite after a check, and a failed end is
  // retried only through a re-evaluation.
  state.termination_failed = !ended;
  // One the rules never end has said so once already.
  if (!ended && ender_.WasRefused(process)) return;
  if (settings_.LogProcessesDisallowed && !settings_.LogDisable) {
    const wchar_t* format = ended
                                ? L"ZPGovernor: disallowed process %s (%u) terminated"
                                : L"ZPGovernor: disallowed process %s (%u) could not be terminated";
    const std::wstring line = log::FormatTrace(format, {process.name, process.pid});
    platform_.debug.Write(line);
    if (event_log_ != nullptr) {
      // The event value is 1 when the process was ended and 0 when it could not be.
      event_log_->Log({.code = log::kEventDisallowedEnded,
                       .user = process.owner,
                       .image = process.name,
                       .value = ended ? 1u : 0u,
                       .pid = process.pid,
                       .text = line});
    }
  }
}

void RulePass::CheckHighPerformance(const process::ProcessView& process, RuleState& state) {
  state.high_performance_checked = true;
  const std::optional<std::wstring_view> path = PathIfKnown(process);
  // Each pattern compared is not traced: a fresh look compares every
  // process against every pattern.
  const bool listed =
      !state.terminated && path && settings_.AutomaticHighPerfModeProcessPaths.AnyMatches(*path);
  // Only transitions change the counter, which keeps it equal to the number of states with
  // high_performance set.
  if (listed == state.high_performance) return;
  if (!listed) {
    LeaveHighPerformance(state);
    return;
  }
  state.high_performance = true;
  // Only the first listed process enters the mode and sets the event; for example, a second one
  // moves the counter from 1 to 2 and returns here.
  if (high_performance_running_++ != 0) return;
  log::Trace(platform_.debug, L"ZPGovernor: %s (%u) starts high-performance mode", process.name,
             process.pid);
  if (power_ != nullptr) power_->EnterHighPerfMode();
  if (gaming_event_ != nullptr) gaming_event_->Set();
}

void RulePass::LeaveHighPerformance(RuleState& state) {
  if (!state.high_performance) return;
  state.high_performance = false;
  // The mode is left and the event reset only when the counter falls to zero.
  if (--high_performance_running_ != 0) return;
  // The user's plan comes back with the last such process, not only at
  // shutdown.
  if (power_ != nullptr && power_->in_high_perf()) power_->LeaveHighPerfMode();
  if (gaming_event_ != nullptr) gaming_event_->Reset();
}

void RulePass::ApplyPowerPlan(const process::ProcessView& process, RuleState& state) {
  state.plan_checked = true;
  if (state.terminated) return;
  // An unknown path is passed as an empty string.
  const std::optional<config::Guid> plan =
      settings_.DefaultPowerSchemes.PlanFor(process.name, PathIfKnown(process).value_or(L""));
  if (!plan) {
    // The rule is gone from the configuration: its plan goes with it.
    state.plan_rule_failed = false;
    if (state.plan_rule_active) ReleasePowerPlan(state);
    return;
  }
  // When the same plan is already held without a failure, nothing is claimed; a different plan or
  // an earlier failure claims again.
  if (state.plan_rule_active && state.plan == *plan && !state.plan_rule_failed) return;
  // active_plan_rules_ counts states with plan_rule_active set and grows only on that transition.
  if (!state.plan_rule_active) ++active_plan_rules_;
  state.plan_rule_active = true;
  state.plan = *plan;
  // The ledger notes the plan to give back before it switches, and makes
  // no switch when that plan cannot be read.
  const ledger::ClaimResult result = ledger_.Claim(
      ledger::Owner::kPlanRule, ledger::Target::ActivePlan(), ledger::Value::Plan(*plan));
  const bool failed = result == ledger::ClaimResult::kFailed;
  // A failure is traced only the first time, not on every retry.
  if (failed && !state.plan_rule_failed) {
    log::Trace(platform_.debug, L"ERROR: %s (%u) could not switch the power plan; tried again",
               process.name, process.pid);
  }
  state.plan_rule_failed = failed;
  if (result == ledger::ClaimResult::kChanged) {
    log::Trace(platform_.debug, L"ZPGovernor: %s (%u) switches the power plan", process.name,
               process.pid);
  }
}

bool RulePass::ReleasePowerPlan(RuleState& state) {
  state.plan_rule_active = false;
  state.plan_rule_failed = false;
  // Only the last active rule releases the claim; true only when that release gave the plan back.
  if (--active_plan_rules_ != 0) return false;
  // A give-back that fails stays with the ledger, which tries again.
  if (!ledger_.Release(ledger::Owner::kPlanRule, ledger::Target::ActivePlan())) return false;
  log::Trace(platform_.debug, L"ZPGovernor: the last power-plan rule ended; plan given back");
  return true;
}

void RulePass::ReadKeepAwake(const process::ProcessView& process, RuleState& state) {
  state.keep_awake_checked = true;
  // Comparing before and after changes keeping_awake_ only when the process starts or stops
  // keeping the machine awake.
  const bool before = state.keeps_awake();
  const config::CPowerRequestLists& lists = settings_.PowerRequests;
  state.keep_system_awake = lists.IsSystemSleepBlocker(process.name);
  state.keep_display_on = lists.IsDisplaySleepBlocker(process.name);
  state.keep_system_awake_display_may_sleep = lists.IsAllowedDisplayBlocker(process.name);
  if (before && !state.keeps_awake()) --keeping_awake_;
  if (!before && state.keeps_awake()) ++keeping_awake_;
}

void RulePass::KeepAwake(const RuleState& state) {
  std::uint32_t flags = 0;
  // A system blocker asks for both timers; a display blocker asks only for the display; otherwise
  // the entry is an allowed display blocker, which keeps only the system awake.
  if (state.keep_system_awake) {
    flags = kEsSystemRequired | kEsDisplayRequired;
  } else if (state.keep_display_on) {
    flags = kEsDisplayRequired;
  } else {
    flags = kEsSystemRequired;
  }
  // Each call only resets the idle timers: once per cycle for each timer is
  // all it takes.
  if ((flags & ~awake_requested_) == 0) return;
  awake_requested_ |= flags;
  platform_.system.SetThreadExecutionState(flags);
}

void RulePass::ApplyAffinity(const process::ProcessView& process, RuleState& state) {
  state.affinity_applied = true;
  const std::uint64_t mask = settings_.DefaultAffinities.MaskFor(
      process.name, PathIfKnown(process), settings_.MatchWildcardsToPathnames);
  // A mask of 0 means that no rule applies.
  if (mask == 0) return;
  const std::uint64_t current = process.record.Affinity();
  if (current != mask) process.record.SetAffinity(mask);
}

void RulePass::ApplyPriorityClass(const process::ProcessView& process, RuleState& state) {
  state.priority_applied = true;
  const std::int32_t value = settings_.DefaultPriorities.ValueFor(
      process.name, PathIfKnown(process), settings_.MatchWildcardsToPathnames);
  // Each setting is written only when it differs from what the process holds now.
  if (value == config::CPairList::kNoPriorityClass) return;
  const auto priority_class = static_cast<std::uint32_t>(value);
  if (process.record.PriorityClass() != priority_class) {
    process.record.SetPriorityClass(priority_class);
  }
}

void RulePass::ApplyThreadBoost(const process::ProcessView& process, RuleState& state) {
  state.boost_applied = true;
  if (!settings_.DisableThreadPriorityBoost.ContainsIgnoreCase(process.name)) return;
  if (process.record.BoostEnabled()) process.record.EnableBoost(false);
}

void RulePass::ApplyMemoryPriority(const process::ProcessView& process, RuleState& state) {
  state.memory_priority_applied = true;
  const std::int32_t value = settings_.DefaultMemoryPriorities.ValueFor(
      process.name, PathIfKnown(process), settings_.MatchWildcardsToPathnames);
  // Negative values mean that no memory-priority rule applies.
  if (value < 0) return;
  const auto priority = static_cast<std::uint32_t>(value);
  if (process.record.MemoryPriority() != priority) process.record.SetMemoryPriority(priority);
}

void RulePass::ApplyIoPriority(const process::ProcessView& process, RuleState& state) {
  state.io_priority_applied = true;
  const std::int32_t value = settings_.DefaultIOPriorities.ValueFor(
      process.name, PathIfKnown(process), settings_.MatchWildcardsToPathnames);
  if (value == config::CPairList::kNoIoPriority) return;
  const auto priority = static_cast<std::uint32_t>(value);
  std::uint32_t current = 0;
  // The value is written also when the current one cannot be read.
  if (!process.record.IoPriority(&current) || current != priority) {
    process.record.SetIoPriority(priority);
  }
}

bool RulePass::ProcessEnded(RuleState& state) {
  // The keep-awake flags are cleared before the counter is lowered, so a second call does not
  // lower it again.
  if (state.keeps_awake()) {
    state.keep_system_awake = state.keep_display_on = false;
    state.keep_system_awake_display_may_sleep = false;
    --keeping_awake_;
  }
  LeaveHighPerformance(state);
  // True only when this process held the last plan rule and the plan was given back.
  return state.plan_rule_active && ReleasePowerPlan(state);
}

void RulePass::GiveBackAll() {
  active_plan_rules_ = 0;
  // Every plan-rule claim is released at once, whatever the counter held.
  ledger_.ReleaseAll(ledger::Owner::kPlanRule);
}

}  // namespace zp::restraint
