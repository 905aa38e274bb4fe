// Which activity profile the machine should be in: every cycle the running
// processes name candidates, the highest priority wins, and a companion
// program can engage or disengage a profile by hand. The decision is made
// from the profile manager's own memory of what is active, never from what
// the registry publishes: a value that cannot be written or read back must
// not make the engine enter the same profile again every cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/rule_lists.h"
#include "profiles/kinetra.h"

namespace zp::profiles {

class ProfileChooser {
 public:
  explicit ProfileChooser(CKinetra& kinetra) : kinetra_(kinetra) {}

  // Before the walk of each cycle.
  void BeginCycle();
  // One running process of the walk, with its parent's name (empty when
  // the parent is not known). A profile in `disabled` is never chosen.
  void Consider(std::wstring_view name, std::wstring_view parent,
                const config::CDisabledProfiles& disabled);
  // The same for a process whose trigger match is known: `profile` is what
  // it triggers (null: nothing).
  void Consider(std::wstring_view name, const std::wstring* profile,
                const config::CDisabledProfiles& disabled);
  // After the walk: enters or leaves as the candidates and a request by
  // hand say. `manual` is nullopt when no request came; otherwise the
  // profile asked for, empty to disengage.
  void Decide(const std::optional<std::wstring>& manual);

  const std::wstring& candidate() const { return candidate_; }
  bool manual_mode() const { return manual_mode_; }
  const std::wstring& dismissed() const { return dismissed_; }

 private:
  void Request(const std::wstring& profile);

  CKinetra& kinetra_;
  std::wstring candidate_;
  std::wstring candidate_trigger_;
  std::int32_t candidate_priority_ = 0;
  // A profile engaged by hand stays, whatever runs, until disengaged.
  bool manual_mode_ = false;
  // A profile the user disengaged while its trigger ran: not entered again
  // while it stays the candidate.
  std::wstring dismissed_;
};

}  // namespace zp::profiles
