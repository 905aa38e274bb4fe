#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "process/process_record.h"
#include "process/process_view.h"
#include "profiles/trigger_match.h"
#include "restraint/restraint_state.h"
#include "restraint/rules.h"
#include "restraint/watchdog.h"

namespace zp::engine {

// The governor cycle's entry for one managed process: who it is, its record,
// and the state each subsystem keeps for it.
struct GovernedProcess {
  GovernedProcess(std::wstring display_name, std::wstring owner_name,
                  process::ProcessRecord process_record)
      : pid(process_record.pid()),
        record(std::move(process_record)),
        name(std::move(display_name)),
        owner(std::move(owner_name)) {}

  // What a subsystem sees of this process.
  process::ProcessView View(const process::ProcessNames* names = nullptr) {
    return {pid, name, record.known_path(), owner, record, names, rules.high_performance};
  }

  // What every cycle reads and writes comes first, together with the
  // record's own: at thousands of processes the cycle is bound by the cache
  // lines it touches.
  std::uint32_t pid;
  std::uint16_t path_retries = 0;  // attempts to learn a missing path
  bool ended = false;              // marked for removal after the walk
  // On PowerSaver_Exclusions: counted among the cycle's power-saver
  // blockers while it runs.
  bool power_saver_blocker = false;
  // The last snapshot that listed this process; one that did not has ended.
  std::uint64_t seen_in_snapshot = 0;
  restraint::RestraintState restraint;
  restraint::RuleState rules;
  // What the loaded activity profiles make of this process's name.
  profiles::TriggerMatch trigger;
  process::ProcessRecord record;

  // The full image path is the record's (ProcessRecord::known_path).
  std::wstring name;   // display name used for rule matching
  std::wstring owner;  // owner account, or the session's user, or empty
  restraint::WatchdogStates watchdog;
};

}  // namespace zp::engine
