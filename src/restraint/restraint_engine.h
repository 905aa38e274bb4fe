// The restraint engine: while the machine is busy, a process that stays
// over its share for longer than its quota has its priority class lowered
// (and, by option, its affinity and I/O priority) until it calms down or a
// time limit passes; then it gets back what was changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/recovery_journal.h"
#include "config/settings.h"
#include "ledger/change_ledger.h"
#include "memory/usage_counters.h"
#include "platform/platform.h"
#include "power/vista_power.h"
#include "process/process_view.h"
#include "process/system_cpu_meter.h"
#include "restraint/exclusions.h"
#include "restraint/restraint_state.h"

namespace zp::restraint {

inline constexpr std::uint32_t kQuotaBonusMs = 8'100;

// What the cycle knows about the moment; built once per cycle.
struct CycleFacts {
  // Percent of the machine busy; nullopt while not known (the machine then
  // never counts as busy).
  std::optional<std::uint32_t> total_use;
  std::uint32_t foreground_pid = 0xFFFFFFFFu;
  bool high_performance_running = false;
  // The configuration was reloaded in this cycle.
  bool reloaded = false;
  // Name of the process that triggered the active activity profile; empty
  // when no profile is active.
  std::wstring profile_trigger;
};

class RestraintEngine {
 public:
  // `notification` (may be null) is signalled whenever a restraint begins;
  // restraints are counted in `counters` once they are over. Every change
  // goes through `ledger`, which gives it back (also after a kill); core
  // parking while it is lifted is also noted in `journal`, where companion
  // programs look for it.
  RestraintEngine(platform::Platform& platform, const config::CSettings& settings,
                  const process::ProcessorTopology& topology, std::uint32_t own_pid,
                  memory::UsageCounters& counters, platform::Event* notification,
                  ledger::ChangeLedger& ledger, config::RecoveryJournal& journal);

  // The configuration was reloaded: loads or releases the sound interface
  // as the settings now ask.
  void Reloaded();
  // One process in one cycle; `own_use` is its processor use in percent.
  // True when a restraint began.
  bool Govern(const process::ProcessView& process, RestraintState& state, std::uint32_t own_use,
              const CycleFacts& facts);
  // Counts the restraints of a process that has ended. (Its claims go with
  // the process, in the ledger.)
  void ProcessEnded(const process::ProcessView& process, RestraintState& state);
  // Gives the process back everything a restraint changed and counts its
  // restraints.
  void GiveBack(const process::ProcessView& process, RestraintState& state);

  // Releases the claims on the minimum-unparked-cores values when the engine
  // lifted core parking; the companion note goes once they are back. False
  // only when they could not be written (the ledger then tries again, and
  // the next start after that).
  bool GiveBackCoreParking();
  bool core_parking_held() const { return parking_held_; }

  const Exclusions& exclusions() const { return exclusions_; }

 private:
  bool QuotaUsedUp(const process::ProcessView& process, const RestraintState& state,
                   const CycleFacts& facts);
  std::int64_t QuotaMs(const process::ProcessView& process, const RestraintState& state,
                       const CycleFacts& facts) const;
  bool Begin(const process::ProcessView& process, RestraintState& state, std::uint32_t own_use,
             const CycleFacts& facts);
  void Restore(const process::ProcessView& process, RestraintState& state);
  void Count(const process::ProcessView& process, RestraintState& state);
  bool SystemIdle();
  // Lifts core parking on the active plan (by its GUID); nothing is changed
  // when the plan or its values cannot be read or the note not written.
  void HoldCoreParking();
  // One process fewer is restrained; once none is, core parking is given
  // back.
  void Unrestrained();
  ledger::Target Attribute(const process::ProcessView& process, ledger::Attribute attribute) const;
  bool Skipped(const process::ProcessView& process, const CycleFacts& facts);
  std::uint64_t NextProcessor();
  std::uint64_t AllButOneRandomProcessor();
  std::uint32_t Now32() { return static_cast<std::uint32_t>(platform_.clock.TickCount()); }

  platform::Platform& platform_;
  const config::CSettings& settings_;
  std::uint32_t processors_;
  std::uint32_t cores_;
  std::uint32_t own_pid_;
  bool vista_;
  Exclusions exclusions_;
  memory::UsageCounters& counters_;
  platform::Event* notification_;
  ledger::ChangeLedger& ledger_;
  config::RecoveryJournal& journal_;
  std::uint32_t round_robin_ = 0;
  std::uint32_t restrained_ = 0;  // processes under restraint now
  // Made at the first attempt to lift core parking.
  std::unique_ptr<power::CVistaPower> parking_power_;
  bool parking_held_ = false;
  platform::Guid parking_plan_{};
  std::wstring parking_plan_name_;
};

}  // namespace zp::restraint
