#include "profiles/profile_chooser.h"

#include "log/debug_trace.h"

namespace zp::profiles {

void ProfileChooser::BeginCycle() {
  candidate_.clear();
  candidate_trigger_.clear();
  candidate_priority_ = 0;
}

void ProfileChooser::Consider(std::wstring_view name, std::wstring_view parent,
                              const config::CDisabledProfiles& disabled) {
  const std::optional<std::wstring> profile = kinetra_.FindTrigger(name, parent);
  Consider(name, profile ? &*profile : nullptr, disabled);
}

void ProfileChooser::Consider(std::wstring_view name, const std::wstring* profile,
                              const config::CDisabledProfiles& disabled) {
  if (profile == nullptr || disabled.IsDisabled(*profile)) return;
  const std::int32_t priority = kinetra_.GetProfilePriority(*profile);
  // The highest priority wins and a later process wins a tie; a profile
  // keeps the first process that selected it.
  if (*profile == candidate_ || priority < candidate_priority_) return;
  candidate_ = *profile;
  candidate_trigger_ = std::wstring(name);
  candidate_priority_ = priority;
}

void ProfileChooser::Request(const std::wstring& profile) {
  if (kinetra_.FindProfile(profile) == nullptr) {
    // An unknown name engages nothing, so the automatic choice goes on.
    log::Trace(kinetra_.platform().debug,
               L"WARNING: profile %s asked for by hand is not loaded; ignored", profile);
    manual_mode_ = false;
    return;
  }
  if (!kinetra_.current_profile_name().empty()) kinetra_.LeaveCurrentKinetraProfile();
  kinetra_.EnterKinetraProfile(profile, L"");
  manual_mode_ = true;
}

void ProfileChooser::Decide(const std::optional<std::wstring>& manual) {
  // A reload took away the profile engaged by hand: the choice is the
  // running programs' again.
  if (manual_mode_ && !kinetra_.IsProfileActive()) manual_mode_ = false;
  if (manual) {
    if (!manual->empty()) {
      Request(*manual);
    } else {
      const std::wstring& active = kinetra_.current_profile_name();
      if (active.empty() || manual_mode_) {
        dismissed_.clear();
      } else {
        dismissed_ = active;
      }
      kinetra_.LeaveCurrentKinetraProfile();
      manual_mode_ = false;
    }
  }
  if (manual_mode_) return;
  const std::wstring& active = kinetra_.current_profile_name();
  const std::int32_t active_priority = active.empty() ? 0 : kinetra_.GetProfilePriority(active);
  // A higher-priority profile stays while any candidate is left, even when
  // its own trigger has ended.
  if (candidate_priority_ != 0 && candidate_priority_ < active_priority) return;
  if (!dismissed_.empty()) {
    if (dismissed_ == candidate_) return;
    dismissed_.clear();
  }
  if (candidate_.empty()) {
    if (!active.empty()) kinetra_.LeaveCurrentKinetraProfile();
    return;
  }
  if (candidate_ != active) kinetra_.EnterKinetraProfile(candidate_, candidate_trigger_);
}

}  // namespace zp::profiles
