// The active activity profile as companion programs see it, under
// HKLM\Software\Corvanta\Dedodezo (64-bit view): CurrentProfile,
// CurrentProfileDisplayName, CurrentTrigger and KTLastChangeTimestamp, which
// the engine writes, and ManualEngageProfile, which a companion writes to
// ask for a profile by name.
//
// The engine decides from its own memory; these values only publish what it
// decided. Writing machine-wide values can fail without administrator rights,
// and a failure changes nothing but what companions see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zp::profiles {

inline constexpr const wchar_t* kCurrentProfileValue = L"CurrentProfile";
inline constexpr const wchar_t* kCurrentProfileDisplayNameValue = L"CurrentProfileDisplayName";
inline constexpr const wchar_t* kCurrentTriggerValue = L"CurrentTrigger";
inline constexpr const wchar_t* kLastChangeTimestampValue = L"KTLastChangeTimestamp";
inline constexpr const wchar_t* kManualEngageProfileValue = L"ManualEngageProfile";
// Longest name a value may hold, in characters (a 256-character buffer with
// its terminator).
inline constexpr std::size_t kMaxProfileNameChars = 255;

class ProfileRegistry {
 public:
  explicit ProfileRegistry(platform::Platform& platform) : platform_(platform) {}

  // A profile was entered: its name and display name.
  void PublishProfile(std::wstring_view name, std::wstring_view display_name);
  // No profile is active: both names go.
  void ClearProfile();
  // At start: what an earlier run published is not true of this one; the
  // change time stays that of the last real change.
  void ClearStale();
  // The process that selected the profile; empty (a manual engage, or a
  // leave) deletes it. Either way the change time is written.
  void PublishTrigger(std::wstring_view trigger);

  struct Published {
    std::wstring profile;
    std::wstring display_name;  // "ERROR: Display Name" when it cannot be read
  };
  // What companions read; nullopt when no profile is published.
  std::optional<Published> ReadProfile();
  std::optional<std::wstring> ReadTrigger();
  // KTLastChangeTimestamp (FILETIME); 0 when it cannot be read.
  std::uint64_t ReadLastChange();
  // The profile a companion asks for; empty or nullopt (missing, too long,
  // not a string) asks to disengage.
  std::optional<std::wstring> ReadManualEngageProfile();

 private:
  platform::Platform& platform_;
};

}  // namespace zp::profiles
