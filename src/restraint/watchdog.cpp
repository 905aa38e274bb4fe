#include "restraint/watchdog.h"

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>

#include "log/debug_trace.h"
#include "process/launch.h"

namespace zp::restraint {

namespace {

constexpr std::int32_t kMetricProcessor = 0;
constexpr std::int32_t kCounterPrivateBytes = 0;
constexpr std::int32_t kCounterWorkingSet = 1;
constexpr std::int32_t kCounterBoth = 3;
constexpr std::int32_t kAbove = 1;
constexpr std::int32_t kBelow = 2;
constexpr std::uint64_t kBytesPerMegabyte = 1024 * 1024;
constexpr std::uint64_t kFileTimePerMs = 10000;

// The comparison of the rule between a measured value and its threshold;
// any comparison but above and below never holds.
bool Compare(std::int32_t comparison, std::uint64_t value, std::uint64_t threshold) {
  if (comparison == kAbove) return value > threshold;
  if (comparison == kBelow) return value < threshold;
  return false;
}

// A counter that cannot be read, or reads 0 (Wine's private bytes), was
// not measured: it satisfies no condition, "below" least of all.
bool CounterHolds(std::int32_t comparison, std::uint64_t value, std::uint64_t threshold) {
  return value != 0 && Compare(comparison, value, threshold);
}

// Traces the outcome of an action in the words of its success or its
// failure, and hands the outcome on.
template <typename... Args>
bool Traced(platform::DebugOutput& out, bool done, std::wstring_view success,
            std::wstring_view failure, const Args&... args) {
  log::Trace(out, done ? success : failure, args...);
  return done;
}

std::uint64_t NonNegative(std::int32_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t RandomHalfOfProcessors(std::uint32_t count, std::uint32_t seed) {
  const std::uint32_t n = std::min<std::uint32_t>(count, 64);
  const std::uint32_t wanted = n / 2;
  // One seed for the whole draw: seeding again for every bit from a clock
  // that has not moved would draw the same processor for ever.
  std::minstd_rand random(seed);
  std::uint64_t mask = 0;
  for (std::uint32_t chosen = 0; chosen < wanted;) {
    const std::uint64_t bit = std::uint64_t{1} << (random() % n);
    if ((mask & bit) != 0) continue;
    mask |= bit;
    ++chosen;
  }
  return mask;
}

Watchdog::Watchdog(platform::Platform& platform, const config::CSettings& settings,
                   ProcessEnder& ender, std::uint32_t processor_count)
    : platform_(platform), settings_(settings), ender_(ender), processor_count_(processor_count) {}

void Watchdog::Rebuild(const process::ProcessView& process, WatchdogStates& states,
                       std::uint64_t rule_generation) {
  states.states.clear();
  states.generation = rule_generation;
  states.loaded = true;
  int index = -1;
  config::WatchdogRule rule;
  while (settings_.WatchdogRules2.NextRule(process.name, index,
                                           std::optional<std::wstring_view>(process.owner), rule)) {
    const bool known = std::any_of(states.states.begin(), states.states.end(),
                                   [&](const WatchdogState& state) { return state.rule == rule; });
    if (!known) states.states.push_back({.rule = rule});
  }
}

bool Watchdog::Holds(const config::WatchdogRule& rule, const process::ProcessView& process,
                     std::uint32_t cpu_percent, Memory& memory) const {
  if (rule.number2 == kMetricProcessor) {
    std::uint64_t threshold = NonNegative(rule.number3);
    if (settings_.DivideCPUPercentThresholdsBySystemCPUCount)
      threshold /= std::max<std::uint32_t>(processor_count_, 1);
    return Compare(rule.number6, cpu_percent, threshold);
  }
  if (!memory.read) {
    memory.read = true;
    memory.readable = process.record.MemoryCounters(&memory.working_set, &memory.private_bytes);
  }
  if (!memory.readable) return false;
  const std::uint64_t threshold = NonNegative(rule.number3) * kBytesPerMegabyte;
  const bool private_bytes = CounterHolds(rule.number6, memory.private_bytes, threshold);
  const bool working_set = CounterHolds(rule.number6, memory.working_set, threshold);
  switch (rule.number5) {
    case kCounterPrivateBytes:
      return private_bytes;
    case kCounterWorkingSet:
      return working_set;
    case kCounterBoth:
      return private_bytes || working_set;
    default:
      return false;
  }
}

void Watchdog::Evaluate(const process::ProcessView& process, WatchdogStates& states,
                        std::uint32_t cpu_percent, std::uint64_t rule_generation) {
  if (!states.loaded || states.generation != rule_generation)
    Rebuild(process, states, rule_generation);
  if (states.states.empty()) return;

  // Read once a condition holds: most processes meet none, and a quiet
  // cycle asks the system nothing per process.
  std::uint64_t now = 0;
  Memory memory;
  for (WatchdogState& state : states.states) {
    const config::WatchdogRule& rule = state.rule;
    if (rule.number1 == kWatchdogStopHere) break;
    // Its action is never taken again: nothing left to measure for it.
    if (state.performed) continue;
    if (!Holds(rule, process, cpu_percent, memory)) {
      state.first_seen = 0;
      continue;
    }
    // 0 marks a condition that does not hold, so the clock's own 0 counts as 1.
    if (now == 0) now = std::max<std::uint64_t>(platform_.clock.SystemTimeAsFileTime(), 1);
    if (state.first_seen == 0) state.first_seen = now;
    const std::uint64_t held_ms =
        now >= state.first_seen ? (now - state.first_seen) / kFileTimePerMs : 0;
    if (held_ms < NonNegative(rule.number4)) continue;
    // Once per state, whatever the outcome: a failed action waits for the
    // rules to be loaded again.
    state.performed = true;
    log::Trace(platform_.debug, L"Watchdog: rule for %s met by %s (%u) for %u ms, action %d",
               rule.process, process.name, process.pid, static_cast<std::uint32_t>(held_ms),
               rule.number1);
    if (Perform(state, process)) state.acted_at = now;
  }
}

bool Watchdog::Perform(WatchdogState& state, const process::ProcessView& process) {
  const config::WatchdogRule& rule = state.rule;
  switch (rule.number1) {
    case kWatchdogEnd:
      return ender_.End(process);
    case kWatchdogRestart:
      return ender_.Restart(process);
    case kWatchdogAffinity: {
      const std::uint64_t mask =
          rule.large == kWatchdogRandomHalf
              ? RandomHalfOfProcessors(processor_count_,
                                       static_cast<std::uint32_t>(platform_.clock.TickCount()))
              : static_cast<std::uint64_t>(rule.large);
      if (mask == 0) {
        // No processor at all is no affinity the system could run it on.
        log::Trace(platform_.debug, L"Watchdog: affinity mask 0 for %s (%u) skipped", process.name,
                   process.pid);
        return false;
      }
      state.prior_mask = process.record.Affinity();
      return Traced(platform_.debug, process.record.SetAffinity(mask),
                    L"Watchdog: affinity of %s (%u) set to 0x%I64x",
                    L"ERROR: Watchdog could not set the affinity of %s (%u) to 0x%I64x",
                    process.name, process.pid, mask);
    }
    case kWatchdogTrim:
      return Traced(platform_.debug, process.record.EmptyWorkingSet(),
                    L"Watchdog: working set of %s (%u) emptied",
                    L"ERROR: Watchdog could not empty the working set of %s (%u)", process.name,
                    process.pid);
    case kWatchdogPriorityClass: {
      const auto priority_class = static_cast<std::uint32_t>(rule.large);
      return Traced(platform_.debug, process.record.SetPriorityClass(priority_class),
                    L"Watchdog: priority class of %s (%u) set to 0x%x",
                    L"ERROR: Watchdog could not set the priority class of %s (%u) to 0x%x",
                    process.name, process.pid, priority_class);
    }
    case kWatchdogIoPriority: {
      const auto priority = static_cast<std::uint32_t>(rule.large);
      return Traced(platform_.debug, process.record.SetIoPriority(priority),
                    L"Watchdog: I/O priority of %s (%u) set to %u",
                    L"ERROR: Watchdog could not set the I/O priority of %s (%u) to %u",
                    process.name, process.pid, priority);
    }
    case kWatchdogNotify:
      log::Trace(platform_.debug, L"Watchdog: notify for %s (%u)", process.name, process.pid);
      return true;
    case kWatchdogRunProgram: {
      // Each value is one quoted argument, inserted in a single pass: a
      // name with quotes, blanks or "%2" in it never becomes more arguments.
      const std::array<std::wstring, 4> values = {
          process::QuoteArgument(std::to_wstring(process.pid)),
          process::QuoteArgument(process.name),
          process::QuoteArgument(process.path),
          process::QuoteArgument(process.owner),
      };
      const std::wstring command_line =
          L"\"" + rule.text1 + L"\" " + process::SubstitutePlaceholders(rule.text2, values);
      return ender_.StartProgram(rule.text1, command_line);
    }
    default:
      log::Trace(platform_.debug, L"WARNING: Watchdog: unknown action %d for %s (%u)", rule.number1,
                 process.name, process.pid);
      return false;
  }
}

}  // namespace zp::restraint
