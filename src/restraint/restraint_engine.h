// The restraint engine: while the machine is busy, a process that stays
// over its share for longer than its quota has its priority class lowered
// (and, by option, its affinity and I/O priority) until it calms down or a
// time limit passes; then it gets back what was changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/settings.h"
#include "engine/governed_process.h"
#include "memory/usage_counters.h"
#include "platform/platform.h"
#include "process/system_cpu_meter.h"
#include "restraint/exclusions.h"

namespace zp::restraint {

inline constexpr std::uint32_t kQuotaBonusMs = 8'100;
inline constexpr const wchar_t* kRestraintNotificationEvent = L"Local\\pqre99A12";

// What the cycle knows about the moment when it evaluates an entry.
struct CycleFacts {
  // Percent of the machine busy; nullopt while not known (the machine then
  // never counts as busy).
  std::optional<std::uint32_t> total_use;
  std::uint32_t foreground_pid = 0xFFFFFFFFu;
  bool high_performance_running = false;
  // Name of the process that triggered the active activity profile; empty
  // when no profile is active.
  std::wstring profile_trigger;
};

class RestraintEngine {
 public:
  RestraintEngine(platform::Platform& platform, config::CSettings& settings,
                  const process::ProcessorTopology& topology, std::uint32_t own_pid);

  // One entry in one cycle; `own_use` is its processor use in percent.
  // True when a restraint began.
  bool Evaluate(engine::GovernedProcess& entry, const engine::ProcessTable& table,
                std::uint32_t own_use, const CycleFacts& facts);
  // Gives back everything to every restrained entry and counts every
  // restraint not yet counted.
  void RestoreAll(engine::ProcessTable& table);
  // Gives an entry back what its restraint changed at once (it became
  // excluded); the restraint is counted when the process ends.
  void RestoreNow(engine::GovernedProcess& entry) { Restore(entry); }
  // Counts the restraint of a process that ended after one.
  void ProcessEnded(engine::GovernedProcess& entry);
  // Loads or releases the sound interface as the settings ask.
  void ReloadSound();

  const Exclusions& exclusions() const { return exclusions_; }
  memory::UsageCounters& counters() { return counters_; }

 private:
  bool IsOverQuotaCandidate(engine::GovernedProcess& entry, const CycleFacts& facts);
  bool QuotaUsedUp(const engine::GovernedProcess& entry, const CycleFacts& facts);
  std::int64_t QuotaMs(const engine::GovernedProcess& entry, const CycleFacts& facts) const;
  bool Begin(engine::GovernedProcess& entry, const engine::ProcessTable& table,
             std::uint32_t own_use, const CycleFacts& facts);
  void Restore(engine::GovernedProcess& entry);
  void Count(engine::GovernedProcess& entry);
  bool SystemIdle();
  void HoldCoreParking();
  bool Skipped(const engine::GovernedProcess& entry, const engine::ProcessTable& table,
               const CycleFacts& facts);
  std::uint64_t NextProcessor();
  std::uint64_t AllButOneRandomProcessor();
  std::uint32_t Now32() { return static_cast<std::uint32_t>(platform_.clock.TickCount()); }

  platform::Platform& platform_;
  config::CSettings& settings_;
  std::uint32_t processors_;
  std::uint32_t cores_;
  std::uint32_t own_pid_;
  bool vista_;
  Exclusions exclusions_;
  memory::UsageCounters counters_;
  std::unique_ptr<platform::Event> notification_;
  std::uint32_t round_robin_ = 0;
};

}  // namespace zp::restraint
