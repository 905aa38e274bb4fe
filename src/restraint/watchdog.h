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

// Actions (the rule's first number).
enum WatchdogAction : std::int32_t {
  kWatchdogEnd = 0,
  kWatchdogRestart = 1,
  kWatchdogAffinity = 2,
  kWatchdogTrim = 3,
  kWatchdogPriorityClass = 4,
  kWatchdogIoPriority = 5,
  kWatchdogStopHere = 6,  // no later rule applies to the process
  kWatchdogNotify = 7,
  kWatchdogRunProgram = 8,
};
// The affinity parameter that asks for half of the processors, at random.
inline constexpr std::int64_t kWatchdogRandomHalf = -2;

// floor(count / 2) distinct processors of the first `count` (at most 64),
// chosen by a generator seeded with `seed`; 0 for fewer than two.
std::uint64_t RandomHalfOfProcessors(std::uint32_t count, std::uint32_t seed);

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
  // A process's memory counters, read at most once per evaluation.
  struct Memory {
    bool read = false;
    bool readable = false;
    std::uint64_t working_set = 0;
    std::uint64_t private_bytes = 0;
  };

  void Rebuild(const process::ProcessView& process, WatchdogStates& states,
               std::uint64_t rule_generation);
  bool Holds(const config::WatchdogRule& rule, const process::ProcessView& process,
             std::uint32_t cpu_percent, Memory& memory) const;
  // True when the action succeeded.
  bool Perform(WatchdogState& state, const process::ProcessView& process);

  platform::Platform& platform_;
  const config::CSettings& settings_;
  ProcessEnder& ender_;
  std::uint32_t processor_count_;
};

}  // namespace zp::restraint
