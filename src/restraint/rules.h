// The per-process rules of the configuration, applied by the governor cycle:
// disallowed processes, high-performance mode, power plans per process,
// keep-awake requests, default affinities, priority classes, thread boost,
// and I/O and memory priorities.
//
// A rule is applied once to a new process and again to every process
// whenever the cycle asks for a fresh look (first cycle, reload, or every
// cycle in ForcedMode); in every other cycle, one that admits a process
// among them, a process already seen costs a few flag tests and no list
// lookup, and a value the user changed by hand is left alone.
#pragma once

#include <cstdint>
#include <optional>

#include "config/guid.h"
#include "config/settings.h"
#include "ledger/change_ledger.h"
#include "log/event_log.h"
#include "platform/platform.h"
#include "power/vista_power.h"
#include "process/process_view.h"
#include "restraint/process_ender.h"

namespace zp::restraint {

// What the rules have done to one process and what it holds.
struct RuleState {
  // Rules already applied (or checked).
  bool disallowed_checked = false;
  bool high_performance_checked = false;
  bool plan_checked = false;
  bool keep_awake_checked = false;
  bool affinity_applied = false;
  bool priority_applied = false;
  bool boost_applied = false;
  bool io_priority_applied = false;
  bool memory_priority_applied = false;
  // Ended by a rule; the entry stays until the snapshot no longer lists it,
  // and no later rule touches it.
  bool terminated = false;
  bool termination_failed = false;
  // Triggered high-performance mode.
  bool high_performance = false;
  // On PC, Display, AllowDisplaysPreventPC.
  bool keep_system_awake = false;
  bool keep_display_on = false;
  bool keep_system_awake_display_may_sleep = false;
  // A power-plan rule: the plan it activated, counted while active. A
  // switch that failed is tried again in every cycle.
  bool plan_rule_active = false;
  bool plan_rule_failed = false;
  config::Guid plan{};

  bool keeps_awake() const {
    return keep_system_awake || keep_display_on || keep_system_awake_display_may_sleep;
  }
};

// When the cycle applies rules to an entry.
struct RuleCycle {
  // First cycle, reload, or ForcedMode: every process is looked at again.
  // A process not seen before gets its rules whatever this says.
  bool reevaluate = false;
};

class RulePass {
 public:
  // `power` null: no power interface, the power rules are skipped.
  // `gaming_event` (may be null) is set while high-performance mode is on.
  RulePass(platform::Platform& platform, const config::CSettings& settings, ProcessEnder& ender,
           power::CVistaPower* power, ledger::ChangeLedger& ledger, platform::Event* gaming_event,
           log::EventLog* event_log = nullptr);

  // Before the walk of each cycle.
  void BeginCycle() { awake_requested_ = 0; }
  // Applies the rules that are due to one running process.
  void Apply(const process::ProcessView& process, RuleState& state, const RuleCycle& cycle);
  // The process has ended: gives back what its rules hold. True when the
  // last power-plan rule ended and the user's plan came back.
  bool ProcessEnded(RuleState& state);
  // Shutdown: the user's plan back if a power-plan rule holds the machine.
  void GiveBackAll();

  std::uint32_t high_performance_running() const { return high_performance_running_; }
  std::uint32_t active_plan_rules() const { return active_plan_rules_; }
  std::uint32_t keeping_awake() const { return keeping_awake_; }

 private:
  void CheckDisallowed(const process::ProcessView& process, RuleState& state);
  void CheckHighPerformance(const process::ProcessView& process, RuleState& state);
  void ApplyPowerPlan(const process::ProcessView& process, RuleState& state);
  // The entry no longer holds its power-plan rule; true when it was the
  // last and the saved plan is active again.
  bool ReleasePowerPlan(RuleState& state);
  void ReadKeepAwake(const process::ProcessView& process, RuleState& state);
  void KeepAwake(const RuleState& state);
  void ApplyAffinity(const process::ProcessView& process, RuleState& state);
  void ApplyPriorityClass(const process::ProcessView& process, RuleState& state);
  void ApplyThreadBoost(const process::ProcessView& process, RuleState& state);
  void ApplyMemoryPriority(const process::ProcessView& process, RuleState& state);
  void ApplyIoPriority(const process::ProcessView& process, RuleState& state);
  void LeaveHighPerformance(RuleState& state);
  bool PowerAvailable() const { return power_ != nullptr && power_->IsLoaded(); }
  std::optional<std::wstring_view> PathIfKnown(const process::ProcessView& process) const;

  platform::Platform& platform_;
  const config::CSettings& settings_;
  ProcessEnder& ender_;
  power::CVistaPower* power_;
  ledger::ChangeLedger& ledger_;
  platform::Event* gaming_event_;
  // Where ended disallowed processes are logged; null: the trace only.
  log::EventLog* event_log_;
  bool vista_;

  std::uint32_t high_performance_running_ = 0;
  std::uint32_t active_plan_rules_ = 0;
  std::uint32_t keeping_awake_ = 0;
  // Execution-state flags already asked for in this cycle.
  std::uint32_t awake_requested_ = 0;
};

}  // namespace zp::restraint
