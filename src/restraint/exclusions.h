// Which processes the restraint leaves alone: the engine itself, what the
// desktop and security software need to stay responsive, services when the
// user says so, and whatever the configuration lists.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "config/settings.h"
#include "process/process_view.h"
#include "restraint/restraint_state.h"

namespace zp::restraint {

class Exclusions {
 public:
  Exclusions();

  bool BuiltIn(std::wstring_view name) const;
  static bool IsBrowser(std::wstring_view name);
  std::size_t built_in_count() const { return built_in_.size(); }

  // First candidacy: sets the excluded or the quota-bonus flag.
  void Classify(const process::ProcessView& process, RestraintState& state,
                const config::CSettings& settings, std::uint32_t own_pid,
                bool high_performance_running) const;
  // After a configuration reload: the built-in list and the configured
  // exclusions only.
  void Recheck(const process::ProcessView& process, RestraintState& state,
               const config::CSettings& settings) const;

  // The foreground process is neither held over quota nor kept restrained.
  static bool ForegroundExempt(const config::CSettings& settings, bool high_performance_running) {
    return settings.ExcludeForegroundProcesses || settings.HighPerfModeEnabled ||
           high_performance_running;
  }

 private:
  bool BuiltInNotOverridden(const process::ProcessView& process,
                            const config::CSettings& settings) const;
  static bool Configured(const process::ProcessView& process, const config::CSettings& settings);

  std::unordered_set<std::wstring> built_in_;  // lower case
};

}  // namespace zp::restraint
