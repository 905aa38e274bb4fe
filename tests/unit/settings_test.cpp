// CSettings on the simulated machine: defaults, corrections, the written
// document, round trips and resets.
#include "config/settings.h"

#include <gtest/gtest.h>

#include "config/registry_values.h"
#include "config_document.h"
#include "platform/sim/sim_machine.h"

namespace zp::config {
namespace {

using platform::RegistryRoot;

class Settings : public testing::Test {
 protected:
  Settings()
      : engine_(machine_.Spawn({.image = L"ZPgovernor.exe", .path = L"C:\\zp\\ZPgovernor.exe"})),
        platform_(machine_.PlatformFor(engine_)) {}

  void StoreDocument(std::wstring_view text) { test::StoreConfigDocument(machine_, text); }
  std::wstring StoredDocument() { return test::StoredConfigDocument(machine_); }

  sim::SimMachine machine_;
  platform::Pid engine_;
  platform::Platform& platform_;
};

TEST_F(Settings, EmptyDocumentGivesTheCatalogueDefaults) {
  CSettings settings(platform_, 8);
  ASSERT_TRUE(settings.Load());
  SettingValues expected;
  expected.TotalProcessorUsageBeforeRestraint = 11;  // by processor count
  expected.PerProcessUsageForRestore = 4;
  EXPECT_TRUE(static_cast<const SettingValues&>(settings) == expected);
  EXPECT_EQ(settings.TotalProcessorUsageBeforeRestraint, 11);
  EXPECT_EQ(settings.PerProcessUsageForRestore, 4u);
  EXPECT_EQ(settings.PerProcessUsageBeforeRestraint, 20u);  // a constant when loaded
  EXPECT_EQ(settings.WatchdogRules2.Count(), 0u);
  EXPECT_TRUE(settings.OocExclusions.Entries().empty());
}

TEST_F(Settings, ProcessorCountDefaults) {
  struct Case {
    std::uint32_t processors;
    std::int32_t total;
    std::uint32_t restore;
  } cases[] = {{0, 70, 5}, {1, 75, 15}, {2, 45, 7}, {4, 23, 5}, {16, 5, 2},
               {17, 5, 2}, {18, 5, 1},  {32, 5, 1}, {64, 5, 1}};
  for (const Case& c : cases) {
    CSettings settings(platform_, c.processors);
    ASSERT_TRUE(settings.Load());
    EXPECT_EQ(settings.TotalProcessorUsageBeforeRestraint, c.total) << c.processors;
    EXPECT_EQ(settings.PerProcessUsageForRestore, c.restore) << c.processors;
  }
}

TEST_F(Settings, LoadCorrections) {
  struct Case {
    const wchar_t* document;
    std::int32_t gui, core, idle;
    bool force;
  } cases[] = {
      {L"UpdateSpeedGUI=300\nUpdateSpeedCore=5", 1000, 100, 5, false},
      {L"UpdateSpeedGUI=250\nUpdateSpeedCore=50", 250, 50, 5, false},
      {L"UpdateSpeedGUI=0\nUpdateSpeedCore=-3", 0, 100, 5, false},
      {L"UpdateSpeedCore=0", 1000, 100, 5, false},  // 0 would spin
      {L"PowerSaver_IdleTime=-3", 1000, 1000, 1, false},
      {L"EnergySaverForceActivePowerProfile=True", 1000, 1000, 5, false},
      {L"EnergySaverForceActivePowerProfile=True\nEnergySaverUpPowerProfileName=Balanced", 1000,
       1000, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.document)));
    StoreDocument(c.document);
    CSettings settings(platform_, 4);
    ASSERT_TRUE(settings.Load());
    EXPECT_EQ(settings.UpdateSpeedGUI, c.gui);
    EXPECT_EQ(settings.UpdateSpeedCore, c.core);
    EXPECT_EQ(settings.PowerSaver_IdleTime, c.idle);
    EXPECT_EQ(settings.EnergySaverForceActivePowerProfile, c.force);
  }
}

TEST_F(Settings, SavedDocumentLayout) {
  CSettings settings(platform_, 4);
  ASSERT_TRUE(settings.Load());
  ASSERT_TRUE(settings.Save());
  const std::wstring doc = StoredDocument();
  EXPECT_TRUE(doc.starts_with(L"[Administration]\r\nVersion=800200\r\nConfigPasswordMD5=\r\n"))
      << testing::PrintToString(doc.substr(0, 80));
  const auto count = [&doc](std::wstring_view needle) {
    std::size_t n = 0;
    for (auto at = doc.find(needle); at != std::wstring::npos; at = doc.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(L"[OutOfControlProcessRestraint]\r\n"), 2u);
  EXPECT_EQ(count(L"[Advanced]\r\n"), 2u);
  EXPECT_EQ(count(L"[ProcessDefaults]\r\n"), 2u);
  EXPECT_NE(doc.find(L"\r\nOocOn=True\r\nExp3=True\r\n[Advanced]\r\npmopt0=False\r\n"),
            std::wstring::npos);
  EXPECT_TRUE(doc.ends_with(L"[Kinetra]\r\nKinetra=True\r\nDisabledKTProfiles=\r\n"));
}

TEST_F(Settings, SaveAndLoadRoundTrip) {
  CSettings first(platform_, 4);
  ASSERT_TRUE(first.Load());
  first.UpdateSpeedCore = 250;
  first.OocOn = false;
  first.MaximumTimeOfRestraint = 90000;
  first.EnergySaverUpPowerProfileName = L"Balanced";
  first.ConfigPasswordMD5 = L"d41d8cd98f00b204e9800998ecf8427e";
  first.OocExclusions.Load(L"b.exe,a.exe:owner");
  first.DefaultPriorities.Load(L"game.exe,128,*\\tools\\*,16384");
  first.DefaultAffinities.Load(L"render.exe,0-1;3", 4);
  first.InstanceLimitedProcesses.Load(L"notepad.exe;3");
  first.WatchdogRules2.Load(L"x.exe;1;2;3;4;5;6;7;a;b;-;-");
  first.DisabledKTProfiles.Load(platform_.debug, L"Gaming,Video Editing");
  ASSERT_TRUE(first.Save());
  const std::wstring saved = StoredDocument();

  CSettings second(platform_, 4);
  ASSERT_TRUE(second.Load());
  EXPECT_TRUE(static_cast<const SettingValues&>(second) == static_cast<const SettingValues&>(first));
  EXPECT_EQ(second.OocExclusions.Entries(), first.OocExclusions.Entries());
  EXPECT_EQ(second.DefaultPriorities.Save(), L"game.exe,128,*\\tools\\*,16384");
  EXPECT_EQ(second.DefaultPriorities.ValueFor(L"GAME.EXE", std::nullopt, false), 128);
  EXPECT_EQ(second.DefaultAffinities.MaskFor(L"render.exe", std::nullopt, false), 0b1011u);
  EXPECT_TRUE(second.DisabledKTProfiles.IsDisabled(L"Video Editing"));
  ASSERT_TRUE(second.Save());
  EXPECT_EQ(StoredDocument(), saved);
}

TEST_F(Settings, OldAndNewListKeysAreReadTogether) {
  StoreDocument(
      L"DisableThreadPriorityBoostBoost=old.exe\nDisableThreadPriorityBoost=new.exe\n"
      L"DefaultAffinities=all.exe,all");
  CSettings settings(platform_, 6);
  ASSERT_TRUE(settings.Load());
  EXPECT_TRUE(settings.DisableThreadPriorityBoost.ContainsIgnoreCase(L"OLD.exe"));
  EXPECT_TRUE(settings.DisableThreadPriorityBoost.ContainsIgnoreCase(L"new.exe"));
  // "all" is every logical processor of the machine.
  EXPECT_EQ(settings.DefaultAffinities.MaskFor(L"all.exe", std::nullopt, false), 0b111111u);
  const IniEntries written = settings.ToEntries();
  EXPECT_EQ(written.GetString(L"DisableThreadPriorityBoost", L"?"), L"old.exe,new.exe");
  EXPECT_EQ(written.GetString(L"DisableThreadPriorityBoostBoost", L"?"), L"?");
}

TEST_F(Settings, UnreadableDocumentKeepsScalarsAndEmptiesLists) {
  StoreDocument(L"UpdateSpeedCore=300\nAllowedProcesses=a.exe");
  CSettings settings(platform_, 4);
  ASSERT_TRUE(settings.Load());
  ASSERT_EQ(settings.UpdateSpeedCore, 300);
  // A big-endian document cannot be read.
  machine_.SetRegistryValue(RegistryRoot::kCurrentUser, L"alice", kDedodezoKey, L"Config",
                            platform::kRegBinary,
                            {std::byte{0xFE}, std::byte{0xFF}, std::byte{0}, std::byte{'k'}});
  EXPECT_FALSE(settings.Load());
  EXPECT_EQ(settings.UpdateSpeedCore, 300);
  EXPECT_TRUE(settings.AllowedProcesses.Entries().empty());
}

TEST_F(Settings, ResetDiffersFromMissingKeysWhereItShould) {
  machine_.SetRegistryDword(RegistryRoot::kCurrentUser, L"alice", kCompanionKey,
                            L"GraphVisibility", 0);
  machine_.SetRegistryDword(RegistryRoot::kCurrentUser, L"alice", kCompanionKey, L"ThemeLocked", 1);
  StoreDocument(L"UpdateSpeedCore=300\nAllowedProcesses=a.exe");
  CSettings settings(platform_, 8);
  ASSERT_TRUE(settings.Load());
  settings.SetDefaults();
  EXPECT_EQ(settings.UpdateSpeedCore, 1000);
  EXPECT_TRUE(settings.AllowedProcesses.Entries().empty());
  EXPECT_TRUE(settings.LogEvenorParkingChanges);
  EXPECT_TRUE(settings.LogProcessTerminations);
  EXPECT_EQ(settings.PowerSaver_IdleTime, 0);
  EXPECT_FALSE(settings.DisableEnergySaverWhenMultimediaRunning);
  EXPECT_EQ(settings.PerProcessUsageBeforeRestraint, 8u);  // by processor count on reset
  EXPECT_EQ(settings.DefaultsLevel, 327942);
  EXPECT_TRUE(settings.graphs_hidden());
  EXPECT_TRUE(settings.theme_locked());
}

TEST_F(Settings, SoundsResolveBesideTheExecutableThenInWindowsMedia) {
  machine_.WriteFile(L"C:\\zp\\lower.wav", "RIFF");
  machine_.WriteFile(L"C:\\Windows\\media\\Windows Feed Discovered.wav", "RIFF");
  CSettings settings(platform_, 4);
  EXPECT_EQ(settings.PlayOnRestraint, L"C:\\zp\\lower.wav");
  EXPECT_EQ(settings.PlayOnRestore, L"C:\\Windows\\media\\Windows Feed Discovered.wav");
  ASSERT_TRUE(settings.Load());
  EXPECT_EQ(settings.PlayOnRestraint, L"C:\\zp\\lower.wav");  // the default when missing
}

TEST_F(Settings, SaveSignalsBothEvents) {
  auto observer = machine_.Spawn({.image = L"companion.exe", .path = L"C:\\c.exe"});
  auto& companion = machine_.PlatformFor(observer);
  auto change = companion.sync.CreateEvent(L"Local\\rareGovernorConfigChange", false, false);
  auto saved = companion.sync.CreateEvent(L"Quarl888_2", false, false);
  CSettings settings(platform_, 4);
  ASSERT_TRUE(settings.Save());
  EXPECT_EQ(companion.sync.Wait(*change, 0), platform::kWaitObject0);
  EXPECT_EQ(companion.sync.Wait(*saved, 0), platform::kWaitObject0);
}

}  // namespace
}  // namespace zp::config
