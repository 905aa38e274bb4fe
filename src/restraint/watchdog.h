// Watchdog rules: act on a process that stays above or below a processor or
// memory threshold for a set time (end, restart, set affinity, trim, set
// priority class or I/O priority, notify, or run a program).
#pragma once

#include <cstdint>
#include <vector>

#include "config/settings.h"
#include "config/watchdog_rules.h"
#include "platform/platform.h"
#include "process/process_view.h"
#include "restraint/process_ender.h"

namespace zp::restraint {

// One matching rule's run-time state for one process.
struct WatchdogState {
  config::WatchdogRule rule;
  std::uint64_t first_seen = 0;  // FILETIME the condition was first seen; 0: not holding
  std::uint64_t acted_at = 0;    // FILETIME the action succeeded
  std::uint64_t prior_mask = 0;  // affinity before a set-affinity action
  bool performed = false;        // the action was taken; never again for this state
};

// A process's watchdog states, built from the rules of one configuration.
struct WatchdogStates {
  std::vector<WatchdogState> states;
  std::uint64_t generation = 0;  // the configuration they were built from
  bool loaded = false;
};

class Watchdog {
 public:
  Watchdog(platform::Platform& platform, const config::CSettings& settings, ProcessEnder& ender,
           std::uint32_t processor_count);

  // One process in one cycle; `cpu_percent` is its processor use. The
  // states are rebuilt when not loaded yet or built from another
  // `rule_generation`.
  void Evaluate(const process::ProcessView& process, WatchdogStates& states,
                std::uint32_t cpu_percent, std::uint64_t rule_generation);

 private:
  platform::Platform& platform_;
  const config::CSettings& settings_;
  ProcessEnder& ender_;
  std::uint32_t processor_count_;
};

}  // namespace zp::restraint
