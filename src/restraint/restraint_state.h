// The restraint's own record of one managed process: what it changed (the
// values to give back are the change ledger's) and what it has decided
// about the process.
#pragma once

#include <cstdint>

namespace zp::restraint {

struct RestraintState {
  bool over_quota = false;
  std::uint64_t over_quota_since = 0;  // FILETIME, back-dated by one cycle
  std::uint32_t restraint_start = 0;   // tick count, ms
  bool restrained = false;
  // What the restraint holds claims on.
  bool class_lowered = false;  // the class, and the dynamic priority boost
  bool affinity_changed = false;
  bool io_lowered = false;
  std::uint64_t cycles_at_start = 0;
  // Restraints not yet counted in the usage counters (they are counted
  // when the process ends, or when everything is given back) and how long
  // the ended ones lasted together.
  std::uint32_t uncounted_restraints = 0;
  std::uint64_t uncounted_duration = 0;  // ms
  // Never restrained; once set it stays set while the process lives.
  bool excluded = false;
  bool classified = false;
  bool quota_bonus = false;
};

}  // namespace zp::restraint
