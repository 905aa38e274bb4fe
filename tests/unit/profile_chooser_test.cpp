// Which activity profile is active, cycle after cycle, as the running
// processes and the requests by hand say.
#include "profiles/profile_chooser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sim_engine.h"

namespace zp::profiles {
namespace {

constexpr const wchar_t* kDocument =
    LR"({"Profiles": {"ProfileInfo": [
  {"Name": "Gaming", "Priority": 70, "PowerProfile": {"Name": "High performance"},
   "TriggerProcesses": [{"ProcessName": "sc2.exe"},
                        {"ParentProcess": {"ProcessName": "steam.exe"}}]},
  {"Name": "Music", "Priority": 70, "PowerProfile": {"Name": "High performance"},
   "TriggerProcesses": [{"ProcessName": "reaper.exe"}]},
  {"Name": "Browsing", "Priority": 30, "PowerProfile": {"Name": "Balanced"},
   "TriggerProcesses": [{"ProcessName": "Firefox.exe"}]}
]}})";

// A process of the walk: its name and its parent's.
using Running = std::vector<std::pair<const wchar_t*, const wchar_t*>>;

struct Chooser : test::SimEngine {
  Chooser() { EXPECT_TRUE(kinetra.ParseProfilesJSON(kDocument, false)); }
  // One cycle with these processes running and, maybe, a request by hand.
  const std::wstring& Cycle(const Running& running,
                            const std::optional<std::wstring>& manual = std::nullopt) {
    chooser.BeginCycle();
    for (const auto& [name, parent] : running) chooser.Consider(name, parent, disabled);
    chooser.Decide(manual);
    return kinetra.current_profile_name();
  }

  CKinetra kinetra{platform};
  config::CDisabledProfiles disabled;
  ProfileChooser chooser{kinetra};
};

TEST(ProfileChooser, TriggersByNameOrParentNeverByALauncherHelper) {
  struct Case {
    Running running;
    const wchar_t* active;
  } cases[] = {
      {{{L"sc2.exe", L""}}, L"Gaming"},
      {{{L"SC2.EXE", L""}}, L"Gaming"},  // names compare without regard to case
      {{{L"game.exe", L"steam.exe"}}, L"Gaming"},
      {{{L"steamwebhelper.exe", L"steam.exe"}}, L""},
      {{{L"SteamWebHelper.exe", L""}}, L""},
      {{{L"firefox.exe", L"explorer.exe"}}, L"Browsing"},
      {{{L"notepad.exe", L""}}, L""},
  };
  for (const Case& c : cases) {
    Chooser m;
    EXPECT_EQ(m.Cycle(c.running), c.active);
    EXPECT_EQ(m.kinetra.current_trigger_name(),
              std::wstring(*c.active ? c.running.front().first : L""));
  }
}

TEST(ProfileChooser, HighestPriorityWinsAndALaterProcessWinsATie) {
  Chooser m;
  EXPECT_EQ(m.Cycle({{L"firefox.exe", L""}, {L"sc2.exe", L""}}), L"Gaming");
  Chooser tie;
  EXPECT_EQ(tie.Cycle({{L"sc2.exe", L""}, {L"reaper.exe", L""}}), L"Music");
  Chooser disabled;
  disabled.disabled.Load(disabled.platform.debug, L"Gaming");
  EXPECT_EQ(disabled.Cycle({{L"firefox.exe", L""}, {L"sc2.exe", L""}}), L"Browsing");
}

// A priority-70 profile whose trigger ends stays while a priority-30
// trigger runs; it is left once nothing triggers at all.
TEST(ProfileChooser, AHigherProfileStaysUntilNoCandidateIsLeft) {
  Chooser m;
  EXPECT_EQ(m.Cycle({{L"sc2.exe", L""}, {L"firefox.exe", L""}}), L"Gaming");
  EXPECT_EQ(m.Cycle({{L"firefox.exe", L""}}), L"Gaming");
  EXPECT_EQ(m.Cycle({}), L"");
  EXPECT_EQ(m.Cycle({{L"firefox.exe", L""}}), L"Browsing");
  EXPECT_EQ(m.Cycle({{L"firefox.exe", L""}, {L"reaper.exe", L""}}), L"Music");
}

TEST(ProfileChooser, AProfileEngagedByHandStaysUntilDisengaged) {
  Chooser m;
  EXPECT_EQ(m.Cycle({{L"sc2.exe", L""}}, L"Browsing"), L"Browsing");
  EXPECT_TRUE(m.chooser.manual_mode());
  EXPECT_EQ(m.kinetra.current_trigger_name(), L"");
  EXPECT_EQ(m.Cycle({{L"sc2.exe", L""}}), L"Browsing");
  EXPECT_EQ(m.Cycle({}), L"Browsing");
  // Disengaged: the automatic choice takes over at once.
  EXPECT_EQ(m.Cycle({{L"sc2.exe", L""}}, L""), L"Gaming");
  EXPECT_FALSE(m.chooser.manual_mode());
}

// Disengaging an automatic profile whose trigger still runs leaves it, and
// it is not entered again until another candidate, or none, was seen.
TEST(ProfileChooser, ADismissedProfileWaitsForAnotherCandidate) {
  Chooser m;
  EXPECT_EQ(m.Cycle({{L"sc2.exe", L""}}), L"Gaming");
  EXPECT_EQ(m.Cycle({{L"sc2.exe", L""}}, L""), L"");
  EXPECT_EQ(m.chooser.dismissed(), L"Gaming");
  EXPECT_EQ(m.Cycle({{L"sc2.exe", L""}}), L"");
  EXPECT_EQ(m.Cycle({}), L"");
  EXPECT_EQ(m.chooser.dismissed(), L"");
  EXPECT_EQ(m.Cycle({{L"sc2.exe", L""}}), L"Gaming");
}

// A name that is not loaded engages nothing and keeps the automatic choice
// working, also after an earlier profile engaged by hand.
TEST(ProfileChooser, AnUnknownNameByHandLeavesManualModeOff) {
  Chooser m;
  EXPECT_EQ(m.Cycle({{L"sc2.exe", L""}}, L"No such profile"), L"Gaming");
  EXPECT_FALSE(m.chooser.manual_mode());
  EXPECT_EQ(m.Cycle({}, L"Browsing"), L"Browsing");
  EXPECT_EQ(m.Cycle({{L"sc2.exe", L""}}, L"Typo"), L"Gaming");
}

}  // namespace
}  // namespace zp::profiles
