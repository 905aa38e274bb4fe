#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "process/process_record.h"
#include "process/process_view.h"
#include "restraint/restraint_state.h"

namespace zp::engine {

// The governor cycle's entry for one managed process: who it is, its record,
// and the state each subsystem keeps for it.
struct GovernedProcess {
  GovernedProcess(std::wstring display_name, std::wstring full_path, std::wstring owner_name,
                  std::unique_ptr<process::ProcessRecord> process_record)
      : name(std::move(display_name)),
        path(std::move(full_path)),
        owner(std::move(owner_name)),
        record(std::move(process_record)),
        pid(record->pid()) {}

  // What a subsystem sees of this process.
  process::ProcessView View(std::wstring_view parent_name = {}) const {
    return {pid, name, path, owner, *record, parent_name, high_performance};
  }

  std::wstring name;   // display name used for rule matching
  std::wstring path;   // full image path; empty while not known
  std::wstring owner;  // owner account, or the session's user, or empty
  std::unique_ptr<process::ProcessRecord> record;
  std::uint32_t pid;
  std::uint16_t path_retries = 0;  // attempts to learn a missing path
  bool ended = false;              // marked for removal after the walk
  // Triggered high-performance mode; such a process is never restrained.
  bool high_performance = false;

  restraint::RestraintState restraint;
};

// Managed processes by process id, walked in id order.
using ProcessTable = std::map<std::uint32_t, std::unique_ptr<GovernedProcess>>;

}  // namespace zp::engine
