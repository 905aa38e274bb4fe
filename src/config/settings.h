#pragma once

#include <cstdint>

namespace zp::config {

// The engine's configuration. Until the configuration document is read
// from the registry every field holds its catalogue default.
class CSettings {
 public:
  // Refresh interval of the governor cycle, milliseconds.
  std::int32_t UpdateSpeedCore = 1000;
  bool OocOn = true;
  bool ManageOnlyCurrentUser = true;
  bool ForcedMode = false;
  bool IgnoreProtectedProcesses = true;
  bool Kinetra = true;
  bool amm = true;
  bool BoostForegroundProcess = false;
  bool BoostForegroundThread = false;
  // Number of WatchdogRules2 entries; CPU use is measured for them too.
  std::size_t WatchdogRuleCount = 0;
};

}  // namespace zp::config
