// What the loaded profiles make of one process's image name, worked out
// once per process and load instead of once per cycle: a process keeps its
// name for life, and the tables change only with a load.
#pragma once

#include <cstdint>
#include <string>

namespace zp::profiles {

struct TriggerMatch {
  // The load the answers below come from; 0 before the first.
  std::uint64_t generation = 0;
  // The profile this name triggers; null when none.
  const std::wstring* profile = nullptr;
  // The profile a child of a process with this name triggers; null when
  // none.
  const std::wstring* profile_of_children = nullptr;
  // A launcher's helper: it triggers nothing, not even through its parent.
  bool never = false;
};

}  // namespace zp::profiles
