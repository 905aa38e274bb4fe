// Where the configuration lives, its move from the old location, the file
// named at start-up, and reloads in the governor cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "config/location.h"
#include "config/registry_values.h"
#include "config/settings.h"
#include "config_document.h"
#include "engine/governor.h"
#include "platform/sim/sim_machine.h"
#include "sim_engine.h"

namespace zp::config {
namespace {

using platform::RegistryRoot;

// The roaming application-data folder the simulated machine resolves for alice; the default
// configuration and log folders are built under it.
constexpr const wchar_t* kAppData = L"C:\\Users\\alice\\AppData\\Roaming";

// UserValue reads the per-user ConfigFile value, where ConfigLocation records the configuration
// path it settled on.
class Location : public test::SimEngineTest {
 protected:
  std::optional<std::wstring> UserValue() {
    return machine_.RegistryString(RegistryRoot::kCurrentUser, L"alice", kCompanionKey,
                                   L"ConfigFile");
  }
};

// With no registry values, ResolveConfigPath both returns the default and writes it back to the
// user value. It also creates the config folder, and ResolveLogFolder creates the logs folder.
TEST_F(Location, WithoutRegistryValuesTheDefaultsAreUsedAndRecorded) {
  ConfigLocation location(platform_);
  const std::wstring expected = std::wstring(kAppData) + L"\\Corvanta\\config\\proquarl.ini";
  EXPECT_EQ(location.ResolveConfigPath(), expected);
  EXPECT_EQ(UserValue(), expected);
  EXPECT_TRUE(machine_.FolderExists(std::wstring(kAppData) + L"\\Corvanta\\config"));
  EXPECT_EQ(location.ResolveLogFolder(), std::wstring(kAppData) + L"\\Corvanta\\logs");
  EXPECT_TRUE(machine_.FolderExists(std::wstring(kAppData) + L"\\Corvanta\\logs"));
}

TEST_F(Location, RegistryValuesTakePrecedence) {
  machine_.SetRegistryString(RegistryRoot::kCurrentUser, L"alice", kCompanionKey, L"ConfigFile",
                             L"\\D:\\mine\\p.ini");
  machine_.SetRegistryString(RegistryRoot::kCurrentUser, L"alice", kDedodezoKey, L"Log",
                             L"E:\\logs");
  ConfigLocation location(platform_);
  EXPECT_EQ(location.ResolveConfigPath(), L"D:\\mine\\p.ini");  // leading backslash dropped
  EXPECT_EQ(location.ResolveLogFolder(), L"E:\\logs");
  // A machine-wide value set after the first resolve takes over on the next call. The path is
  // therefore read on each call rather than kept, and the machine-wide value wins over the user's.
  machine_.SetRegistryString(RegistryRoot::kLocalMachine, L"", kCompanionKey, L"ConfigFile",
                             L"C:\\ProgramData\\ZP\\all\\proquarl.ini");
  EXPECT_EQ(location.ResolveConfigPath(), L"C:\\ProgramData\\ZP\\all\\proquarl.ini");
  // The folders of a machine-wide file that does not exist yet are made,
  // never the file name itself.
  EXPECT_TRUE(machine_.FolderExists(L"C:\\ProgramData\\ZP\\all"));
  EXPECT_FALSE(machine_.FolderExists(L"C:\\ProgramData\\ZP\\all\\proquarl.ini"));
}

// A fresh machine whose roaming folder does not resolve, so the defaults fall back to the
// executable's folder for both the file and the logs.
TEST_F(Location, WithoutAnApplicationDataFolderTheExecutablesFolderIsUsed) {
  sim::SimMachine machine({.roaming_app_data_resolves = false});
  const auto pid = machine.Spawn(test::SimEngine::EngineSpec());
  ConfigLocation location(machine.PlatformFor(pid));
  EXPECT_EQ(location.DefaultConfigFile(), L"C:\\zp\\proquarl.ini");
  EXPECT_EQ(location.ResolveLogFolder(), L"C:\\zp");
}

TEST_F(Location, OldDefaultLocationIsMigrated) {
  const std::wstring old_path = std::wstring(kAppData) + L"\\Corvanta\\proquarl.ini";
  machine_.WriteFile(old_path, "old settings");
  // The stored path differs from the real old path only in case, yet migration still recognises
  // it.
  machine_.SetRegistryString(RegistryRoot::kCurrentUser, L"alice", kCompanionKey, L"ConfigFile",
                             L"C:\\USERS\\alice\\AppData\\Roaming\\Corvanta\\PROQUARL.INI");
  // Migration copies the file to the config subfolder, renames the old file to .bak, and points
  // the user value at the new path.
  ConfigLocation(platform_).MigrateOldLocation();
  const std::wstring new_path = std::wstring(kAppData) + L"\\Corvanta\\config\\proquarl.ini";
  EXPECT_EQ(machine_.ReadFileBytes(new_path), "old settings");
  EXPECT_FALSE(machine_.FileExists(old_path));
  EXPECT_EQ(machine_.ReadFileBytes(old_path + L".bak"), "old settings");
  EXPECT_EQ(UserValue(), new_path);
}

// Without a copy at the new location the old file stays the one in use.
TEST_F(Location, FailedMigrationCopyLeavesTheOldFileInUse) {
  const std::wstring old_path = std::wstring(kAppData) + L"\\Corvanta\\proquarl.ini";
  const std::wstring new_path = std::wstring(kAppData) + L"\\Corvanta\\config\\proquarl.ini";
  // Two ways to make the copy fail. Each pass builds its own machine so one failure cannot leak
  // into the other.
  for (const bool held_open : {false, true}) {
    SCOPED_TRACE(held_open ? "the old file held open without sharing"
                           : "a folder where the new file belongs");
    sim::SimMachine machine;
    const auto pid = machine.Spawn(test::SimEngine::EngineSpec());
    platform::Platform& platform = machine.PlatformFor(pid);
    machine.WriteFile(old_path, "old settings");
    machine.SetRegistryString(RegistryRoot::kCurrentUser, L"alice", kCompanionKey, L"ConfigFile",
                              old_path);
    // The holder lives until the end of the pass, so the file is still open, with share mode 0,
    // while MigrateOldLocation runs.
    std::unique_ptr<platform::File> holder;
    if (held_open) {
      holder = platform.files.Open(old_path, platform::kGenericRead, 0, platform::kOpenExisting,
                                   platform::kFileAttributeNormal);
      ASSERT_NE(holder, nullptr);
    } else {
      // A folder with a file inside occupies the new file's path.
      machine.WriteFile(new_path + L"\\keep.txt", "x");
    }
    ConfigLocation(platform).MigrateOldLocation();
    EXPECT_EQ(machine.ReadFileBytes(old_path), "old settings");
    EXPECT_FALSE(machine.FileExists(old_path + L".bak"));
    EXPECT_EQ(
        machine.RegistryString(RegistryRoot::kCurrentUser, L"alice", kCompanionKey, L"ConfigFile"),
        old_path);
    const auto lines = machine.DebugLines(pid);
    ASSERT_FALSE(lines.empty());
    // The failure is logged as the latest debug line, and nothing else changed.
    EXPECT_TRUE(lines.back().starts_with(L"ERROR: configuration file "))
        << testing::PrintToString(lines.back());
  }
}

TEST_F(Location, MachineWideValuePreventsMigration) {
  const std::wstring old_path = std::wstring(kAppData) + L"\\Corvanta\\proquarl.ini";
  machine_.WriteFile(old_path, "old settings");
  machine_.SetRegistryString(RegistryRoot::kCurrentUser, L"alice", kCompanionKey, L"ConfigFile",
                             old_path);
  machine_.SetRegistryString(RegistryRoot::kLocalMachine, L"", kCompanionKey, L"ConfigFile",
                             L"C:\\ProgramData\\zp.ini");
  // A machine-wide ConfigFile value makes migration skip everything: no copy, no .bak and no
  // change to the user value.
  ConfigLocation(platform_).MigrateOldLocation();
  EXPECT_TRUE(machine_.FileExists(old_path));
  EXPECT_FALSE(machine_.FileExists(old_path + L".bak"));
  EXPECT_EQ(UserValue(), old_path);
}

TEST_F(Location, FolderWhereTheMachineWideFileBelongsIsRepaired) {
  const std::wstring path = L"C:\\ProgramData\\ZP\\proquarl.ini";
  // A folder sits where the machine-wide file belongs, with the real file inside it under the same
  // name.
  machine_.WriteFile(path + L"\\proquarl.ini", "kept");
  machine_.SetRegistryString(RegistryRoot::kLocalMachine, L"", kCompanionKey, L"ConfigFile", path);
  ConfigLocation location(platform_);
  // Asking for the path repairs it silently: the inner file moves up to the path, the folder goes
  // away, and no message box is shown.
  EXPECT_EQ(location.MachineConfigFile(), path);
  EXPECT_EQ(machine_.ReadFileBytes(path), "kept");
  EXPECT_FALSE(machine_.FolderExists(path));
  EXPECT_TRUE(machine_.MessageBoxes(engine_).empty());
}

TEST_F(Location, UnrepairableFolderIsReportedOnce) {
  const std::wstring path = L"C:\\ProgramData\\ZP\\proquarl.ini";
  machine_.WriteFile(path + L"\\proquarl.ini", "kept");
  // A second file in the folder stops the folder from being removed.
  machine_.WriteFile(path + L"\\other.txt", "blocks removal");
  machine_.SetRegistryString(RegistryRoot::kLocalMachine, L"", kCompanionKey, L"ConfigFile", path);
  ConfigLocation location(platform_);
  location.MachineConfigFile();
  // Called twice on the same object, yet the message-box count below proves the failure is
  // reported only once.
  location.MachineConfigFile();
  EXPECT_EQ(machine_.ReadFileBytes(path + L"\\proquarl.ini"), "kept");
  const auto boxes = machine_.MessageBoxes(engine_);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].starts_with(L"ERROR: There was an error cleaning up the global path"));
}

TEST_F(Location, NamedConfigurationFileThatDoesNotExistStoresDefaults) {
  test::StoreConfigDocument(machine_, L"UpdateSpeedCore=300");
  {
    CSettings settings(platform_, 4);
    // The named file does not exist, so the stored 300 is replaced by the default 1000 and the
    // file is created.
    settings.UseNamedConfigFile(L"D:\\cfg\\fresh.ini", false);
    ASSERT_TRUE(settings.Load());
    EXPECT_EQ(settings.UpdateSpeedCore, 1000);
    EXPECT_TRUE(machine_.FileExists(L"D:\\cfg\\fresh.ini"));
    settings.UpdateSpeedCore = 400;
    ASSERT_TRUE(settings.Save());
  }
  // The next start with the same file keeps what was saved since.
  CSettings again(platform_, 4);
  again.UseNamedConfigFile(L"D:\\cfg\\fresh.ini", false);
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.UpdateSpeedCore, 400);
}

// The reset keeps the password digest, and the document it replaces is
// kept beside Config: one mistyped path must not wipe a configuration.
TEST_F(Location, ResetForANamedFileKeepsThePreviousDocument) {
  test::StoreConfigDocument(machine_, L"ConfigPasswordMD5=0123abcd\r\nUpdateSpeedCore=300\r\n");
  // The bytes of Config are taken before the reset, so the backup can be compared with them byte
  // for byte.
  const auto previous =
      machine_.RegistryValue(RegistryRoot::kCurrentUser, L"alice", kDedodezoKey, L"Config");
  ASSERT_TRUE(previous);
  CSettings settings(platform_, 4);
  // The reset happens in UseNamedConfigFile itself, before any Load.
  settings.UseNamedConfigFile(L"D:\\cfg\\mistyped.ini", false);
  const std::wstring stored = test::StoredConfigDocument(machine_);
  // Searching with CRLF on both sides checks that whole lines are matched: the digest line
  // survives, and the speed is back at its default.
  EXPECT_NE(stored.find(L"\r\nConfigPasswordMD5=0123abcd\r\n"), std::wstring::npos);
  EXPECT_NE(stored.find(L"\r\nUpdateSpeedCore=1000\r\n"), std::wstring::npos);
  const auto backup =
      machine_.RegistryValue(RegistryRoot::kCurrentUser, L"alice", kDedodezoKey, L"ConfigBackup");
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->type, platform::kRegBinary);
  EXPECT_EQ(backup->bytes, previous->bytes);
  // The warning names both the path that caused the reset and the value holding the backup.
  const auto lines = machine_.DebugLines(engine_);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::wstring& line) {
    return line.starts_with(
               L"WARNING: configuration reset to defaults because D:\\cfg\\mistyped.ini") &&
           line.ends_with(L"kept in the registry value ConfigBackup");
  })) << testing::PrintToString(lines);
}

TEST_F(Location, ResetWithNothingStoredMakesNoBackup) {
  CSettings settings(platform_, 4);
  settings.UseNamedConfigFile(L"D:\\cfg\\fresh.ini", false);
  // A document is still written, but with nothing to replace there is no ConfigBackup.
  EXPECT_FALSE(test::StoredConfigDocument(machine_).empty());
  EXPECT_FALSE(
      machine_.RegistryValue(RegistryRoot::kCurrentUser, L"alice", kDedodezoKey, L"ConfigBackup"));
}

// A named file that cannot be created resets the configuration once; later
// starts naming it keep what was configured since, and create the file once
// they can.
TEST_F(Location, NamedFileThatCannotBeCreatedResetsOnlyOnce) {
  struct Case {
    const char* name;
    const wchar_t* path;
    std::function<void(sim::SimMachine&)> block, unblock;
  } cases[] = {
      {"missing drive", L"E:\\cfg\\zp.ini", [](sim::SimMachine&) {},
       [](sim::SimMachine& m) { m.WriteFile(L"E:\\cfg\\other.txt", ""); }},
      {"read-only folder", L"D:\\locked\\zp.ini",
       [](sim::SimMachine& m) { m.FailOpens(L"D:\\locked", platform::kErrorAccessDenied, 1000); },
       [](sim::SimMachine& m) { m.FailOpens(L"D:\\locked", 0, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimMachine machine;
    const auto pid = machine.Spawn(test::SimEngine::EngineSpec());
    platform::Platform& platform = machine.PlatformFor(pid);
    // The block is set before the first UseNamedConfigFile, so creating the file fails from the
    // start.
    c.block(machine);
    test::StoreConfigDocument(machine, L"UpdateSpeedCore=300");
    {
      CSettings settings(platform, 4);
      settings.UseNamedConfigFile(c.path, false);
      ASSERT_TRUE(settings.Load());
      EXPECT_EQ(settings.UpdateSpeedCore, 1000);  // reset once
      EXPECT_FALSE(machine.FileExists(c.path));
      const auto lines = machine.DebugLines(pid);
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::wstring& line) {
        return line.starts_with(L"ERROR: configuration file cannot be created: ");
      })) << testing::PrintToString(lines);
      settings.UpdateSpeedCore = 400;
      ASSERT_TRUE(settings.Save());
    }
    // Two later starts each keep 400 and end with a WARNING rather than the first start's ERROR,
    // so the reset is not repeated.
    for (int start = 0; start < 2; ++start) {
      CSettings again(platform, 4);
      again.UseNamedConfigFile(c.path, false);
      ASSERT_TRUE(again.Load());
      EXPECT_EQ(again.UpdateSpeedCore, 400) << "start " << start;
      const auto lines = machine.DebugLines(pid);
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().starts_with(L"WARNING: configuration file "))
          << testing::PrintToString(lines.back());
    }
    // Once the file can be made, it is, with the configuration kept.
    c.unblock(machine);
    {
      CSettings again(platform, 4);
      again.UseNamedConfigFile(c.path, false);
      // The file is created by UseNamedConfigFile, before Load runs.
      EXPECT_TRUE(machine.FileExists(c.path));
      ASSERT_TRUE(again.Load());
      EXPECT_EQ(again.UpdateSpeedCore, 400);
    }
    // Once the file exists, no ConfigResetFile value is left behind.
    EXPECT_FALSE(machine.RegistryValue(RegistryRoot::kCurrentUser, L"alice", kDedodezoKey,
                                       L"ConfigResetFile"));
  }
}

class Reload : public test::SimEngineTest {
 protected:
  // governor_ takes process_ by reference, so process_ must stay declared before governor_ for it
  // to be built first. The companion is spawned before either of them.
  Reload()
      : companion_(machine_.Spawn({.image = L"companion.exe", .path = L"C:\\c.exe"})),
        governor_(platform_, process_) {}

  // Every Reload test begins with a governor that has already started.
  void SetUp() override { ASSERT_EQ(governor_.Startup(), engine::Governor::kOk); }

  void WriteDocument(std::wstring_view text) { test::StoreConfigDocument(machine_, text); }

  platform::Pid companion_;
  engine::EngineProcess process_;
  engine::Governor governor_;
};

TEST_F(Reload, ChangeEventCausesExactlyOneReload) {
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_EQ(governor_.reloads(), 0u);
  WriteDocument(L"[Performance]\r\nUpdateSpeedCore=250\r\n");
  // Two signals before the cycle sees them make one reload.
  ASSERT_TRUE(machine_.SetNamedEvent(L"Local\\rareGovernorConfigChange"));
  ASSERT_TRUE(machine_.SetNamedEvent(L"Local\\rareGovernorConfigChange"));
  const auto before = machine_.Now();
  ASSERT_TRUE(governor_.RunCycle());
  // The cycle sleeps before it reloads, so it waits the old 1000 ms; only the next cycle uses 250
  // ms.
  EXPECT_EQ(machine_.Now() - before, 1000u);  // this cycle still slept the old interval
  EXPECT_EQ(governor_.reloads(), 1u);
  EXPECT_EQ(governor_.interval_ms(), 250u);
  const auto after = machine_.Now();
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_EQ(machine_.Now() - after, 250u);
  EXPECT_EQ(governor_.reloads(), 1u);
}

TEST_F(Reload, SaveByTheEngineIsReloadedInTheNextCycle) {
  ASSERT_TRUE(governor_.RunCycle());
  governor_.settings().UpdateSpeedCore = 500;
  ASSERT_TRUE(governor_.settings().Save());
  // The engine's own Save sets this event, and the next cycle turns it into a reload.
  EXPECT_TRUE(machine_.IsNamedEventSet(L"Quarl888_2"));
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_EQ(governor_.reloads(), 1u);
  EXPECT_EQ(governor_.interval_ms(), 500u);
}

// A document that cannot be read for a moment keeps the settings and rules
// in force, and is read in the next cycle that can.
TEST_F(Reload, UnreadableDocumentKeepsTheSettingsInForceAndIsTriedAgain) {
  // The first reload sets 500 ms and keep.exe. These are the values the failed reload below must
  // preserve.
  WriteDocument(L"UpdateSpeedCore=500\r\nOocExclusions=keep.exe\r\n");
  machine_.SetNamedEvent(L"Local\\rareGovernorConfigChange");
  ASSERT_TRUE(governor_.RunCycle());
  ASSERT_EQ(governor_.reloads(), 1u);
  ASSERT_EQ(governor_.interval_ms(), 500u);

  WriteDocument(L"UpdateSpeedCore=250\r\nOocExclusions=new.exe\r\n");
  const std::wstring temp = machine_.PlatformFor(engine_).system.TempFolder();
  // A write failure set on the temp folder is enough to make the next reload fail, as the
  // expectations below show.
  machine_.FailWrites(temp, 112, 1);
  machine_.SetNamedEvent(L"Local\\rareGovernorConfigChange");
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_EQ(governor_.reloads(), 1u);
  // The interval and the exclusion list both stay at the values from the last good load.
  EXPECT_EQ(governor_.interval_ms(), 500u);
  EXPECT_EQ(governor_.settings().OocExclusions.Entries(), std::vector<std::wstring>{L"keep.exe"});
  const auto lines = machine_.DebugLines(engine_);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with(L"ERROR: configuration not loaded: "))
      << testing::PrintToString(lines.back());

  // No new signal: the failed reload is tried again.
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_EQ(governor_.reloads(), 2u);
  EXPECT_EQ(governor_.interval_ms(), 250u);
  EXPECT_EQ(governor_.settings().OocExclusions.Entries(), std::vector<std::wstring>{L"new.exe"});
  ASSERT_TRUE(governor_.RunCycle());
  // After a successful retry, a cycle with no signal does not reload again.
  EXPECT_EQ(governor_.reloads(), 2u);  // and then left alone
}

TEST(StartWithoutDocument, StartsWithTheDefaultsAndReadsTheDocumentWhenItCan) {
  sim::SimMachine machine;
  const auto engine = machine.Spawn(test::SimEngine::EngineSpec());
  engine::EngineProcess process;
  engine::Governor governor(machine.PlatformFor(engine), process);
  test::StoreConfigDocument(machine, L"UpdateSpeedCore=250\r\nAllowedProcesses=a.exe\r\n");
  // The same temp-folder failure during Startup still gives kOk, with the defaults in force.
  machine.FailWrites(machine.PlatformFor(engine).system.TempFolder(), 112, 1);
  ASSERT_EQ(governor.Startup(), engine::Governor::kOk);
  EXPECT_EQ(governor.interval_ms(), 1000u);
  EXPECT_TRUE(governor.settings().AllowedProcesses.Entries().empty());
  // The first cycle reads the document that Startup could not read.
  ASSERT_TRUE(governor.RunCycle());
  EXPECT_EQ(governor.interval_ms(), 250u);
  EXPECT_EQ(governor.settings().AllowedProcesses.Entries(), std::vector<std::wstring>{L"a.exe"});
}

TEST_F(Reload, ReloadExaminesRefusedProcessesAgain) {
  // A process of another user, which the default settings leave out of the table.
  const auto other = machine_.Spawn({.image = L"b.exe", .path = L"C:\\b.exe", .user = L"bob"});
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_FALSE(governor_.table().contains(other));
  // Switching off ManageOnlyCurrentUser and signalling makes the reload look at the refused
  // process again, so it joins the table.
  WriteDocument(L"ManageOnlyCurrentUser=False");
  machine_.SetNamedEvent(L"Local\\rareGovernorConfigChange");
  ASSERT_TRUE(governor_.RunCycle());
  EXPECT_TRUE(governor_.table().contains(other));
}

}  // namespace
}  // namespace zp::config
