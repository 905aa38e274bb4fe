#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "process/process_record.h"

namespace zp::engine {

// The governor cycle's entry for one managed process.
struct GovernedProcess {
  GovernedProcess(std::wstring display_name, std::wstring full_path, std::wstring owner_name,
                  std::unique_ptr<process::ProcessRecord> process_record)
      : name(std::move(display_name)),
        path(std::move(full_path)),
        owner(std::move(owner_name)),
        record(std::move(process_record)),
        pid(record->pid()) {}

  std::wstring name;   // display name used for rule matching
  std::wstring path;   // full image path; empty while not known
  std::wstring owner;  // owner account, or the session's user, or empty
  std::unique_ptr<process::ProcessRecord> record;
  std::uint32_t pid;
  std::uint16_t path_retries = 0;  // attempts to learn a missing path
  bool ended = false;              // marked for removal after the walk

  // Restraint. What the engine changed is remembered with the value to give
  // back; class and affinity are given back only while they still hold what
  // the engine set.
  bool over_quota = false;
  std::uint64_t over_quota_since = 0;  // FILETIME, back-dated by one cycle
  std::uint32_t prior_class = 0;
  std::uint32_t restraint_class = 0;
  std::uint64_t restraint_affinity = 0;
  std::uint64_t prior_affinity = 0;  // 0: affinity not changed
  std::uint32_t restraint_start = 0;  // tick count, ms
  bool restrained = false;
  bool class_lowered = false;
  bool prior_boost_disabled = false;
  std::int32_t prior_io_priority = -1;  // -1: I/O priority not changed
  std::uint64_t cycles_at_start = 0;
  // Restraints not yet counted in the usage counters (they are counted
  // when the process ends, or at shutdown) and how long the ended ones
  // lasted together.
  std::uint32_t uncounted_restraints = 0;
  std::uint64_t uncounted_duration = 0;  // ms
  // Never restrained; once set it stays set while the process lives.
  bool excluded = false;
  bool classified = false;
  bool quota_bonus = false;
  // Triggered high-performance mode; such a process is never restrained.
  bool high_performance = false;
};

// Managed processes by process id, walked in id order.
using ProcessTable = std::map<std::uint32_t, std::unique_ptr<GovernedProcess>>;

}  // namespace zp::engine
