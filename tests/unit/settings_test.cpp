// CSettings on the simulated machine: defaults, corrections, the written
// document, round trips and resets.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <random>
#include <string_view>

#include "config/registry_values.h"
#include "config_document.h"
#include "platform/sim/sim_machine.h"
#include "sim_engine.h"

namespace zp::config {
namespace {

using platform::RegistryRoot;

// Fixture built on SimEngineTest, which supplies the simulated machine_, the platform_ that each
// CSettings is built against, and the engine_ whose debug lines the tests read. Every test passes
// its own processor count to CSettings, because several defaults are derived from that count.
class Settings : public test::SimEngineTest {
 protected:
  // Replaces the configuration document stored on the simulated machine. Each iteration of a case
  // loop calls this first, so no case sees the document of the one before it.
  void StoreDocument(std::wstring_view text) { test::StoreConfigDocument(machine_, text); }
  // Returns the document as the last save stored it. Tests compare this text exactly, so a save's
  // line endings and key order matter here.
  std::wstring StoredDocument() { return test::StoredConfigDocument(machine_); }
};

// With no stored document, Load still succeeds. Only three fields then differ from a default-built
// SettingValues: the two derived from the processor count and the power saver target name.
TEST_F(Settings, EmptyDocumentGivesTheCatalogueDefaults) {
  CSettings settings(platform_, 8);
  ASSERT_TRUE(settings.Load());
  SettingValues expected;
  expected.TotalProcessorUsageBeforeRestraint = 11;  // by processor count
  expected.PerProcessUsageForRestore = 4;
  expected.PowerSaver_TargetName = L"Power saver";  // the stock plan's name
  // The cast compares only the SettingValues base, so list members and CSettings-only state take
  // no part in it. That is why the lists are checked on their own below.
  EXPECT_TRUE(static_cast<const SettingValues&>(settings) == expected);
  EXPECT_EQ(settings.TotalProcessorUsageBeforeRestraint, 11);
  EXPECT_EQ(settings.PerProcessUsageForRestore, 4u);
  // A load without the key always gives 20. A reset instead derives this value from the processor
  // count, giving 8 for 8 processors (see ResetDiffersFromMissingKeysWhereItShould).
  EXPECT_EQ(settings.PerProcessUsageBeforeRestraint, 20u);  // a constant when loaded
  EXPECT_EQ(settings.WatchdogRules2.Count(), 0u);
  EXPECT_TRUE(settings.OocExclusions.Entries().empty());
}

// Pins the processor-count curve. Total usage falls as processors are added and stays at 5 from 16
// upward. The restore value drops from 2 to 1 between 17 and 18 processors. Zero processors gives
// 70 and 5, which is neither the 1-processor row nor the 2-processor row.
TEST_F(Settings, ProcessorCountDefaults) {
  struct Case {
    std::uint32_t processors;
    std::int32_t total;
    std::uint32_t restore;
  } cases[] = {{0, 70, 5}, {1, 75, 15}, {2, 45, 7}, {4, 23, 5}, {16, 5, 2},
               {17, 5, 2}, {18, 5, 1},  {32, 5, 1}, {64, 5, 1}};
  // No document is stored in this test, so both values come from the processor count alone.
  for (const Case& c : cases) {
    CSettings settings(platform_, c.processors);
    ASSERT_TRUE(settings.Load());
    // Streaming the count into the failure message names the row that failed.
    EXPECT_EQ(settings.TotalProcessorUsageBeforeRestraint, c.total) << c.processors;
    EXPECT_EQ(settings.PerProcessUsageForRestore, c.restore) << c.processors;
  }
}

// Corrections applied while loading. A core speed below 10 becomes 100, and a missing one is 1000.
// A GUI speed of 300 paired with core 5 reads as 1000, while 250 paired with core 50 stays. A
// negative idle time becomes 1, and a missing one is 5. Forcing the active power profile stays
// true only when an up profile name is also given.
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
    // The document text goes into the trace so that a failure shows which case broke.
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.document)));
    // The document is stored before the CSettings is constructed. Load then reads this text, with
    // 4 processors for every case.
    StoreDocument(c.document);
    CSettings settings(platform_, 4);
    ASSERT_TRUE(settings.Load());
    EXPECT_EQ(settings.UpdateSpeedGUI, c.gui);
    EXPECT_EQ(settings.UpdateSpeedCore, c.core);
    EXPECT_EQ(settings.PowerSaver_IdleTime, c.idle);
    EXPECT_EQ(settings.EnergySaverForceActivePowerProfile, c.force);
  }
}

// Each correction takes the values at its edge as they stand.
TEST_F(Settings, CorrectionsStopAtTheirLimits) {
  // The field read differs per case, so each row carries a non-capturing lambda, which converts to
  // this function pointer. The rows pin both sides of each edge: core 10 is kept while 9 becomes
  // 100, GUI 10000 is kept while 10001 becomes 1000, and idle time 0 is kept while -1 becomes 1.
  struct Case {
    const wchar_t* line;
    std::int32_t (*read)(const CSettings&);
    std::int32_t expected;
  } cases[] = {
      {L"UpdateSpeedCore=10", [](const CSettings& s) { return s.UpdateSpeedCore; }, 10},
      {L"UpdateSpeedCore=9", [](const CSettings& s) { return s.UpdateSpeedCore; }, 100},
      {L"UpdateSpeedGUI=10000", [](const CSettings& s) { return s.UpdateSpeedGUI; }, 10000},
      {L"UpdateSpeedGUI=10001", [](const CSettings& s) { return s.UpdateSpeedGUI; }, 1000},
      {L"UpdateSpeedGUI=-250", [](const CSettings& s) { return s.UpdateSpeedGUI; }, 1000},
      {L"PowerSaver_IdleTime=0", [](const CSettings& s) { return s.PowerSaver_IdleTime; }, 0},
      {L"PowerSaver_IdleTime=-1", [](const CSettings& s) { return s.PowerSaver_IdleTime; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.line)));
    StoreDocument(c.line);
    CSettings settings(platform_, 4);
    ASSERT_TRUE(settings.Load());
    // A value past the edge falls back to the same corrected number the LoadCorrections cases
    // show, not to the nearest allowed value.
    EXPECT_EQ(c.read(settings), c.expected);
  }
}

// Saving defaults after a load with no document pins the written layout: CRLF line endings,
// Administration first, and Version written as 800200. kRewritten shows Version=1 coming back as
// 800200 too.
TEST_F(Settings, SavedDocumentLayout) {
  CSettings settings(platform_, 4);
  ASSERT_TRUE(settings.Load());
  ASSERT_TRUE(settings.Save());
  const std::wstring doc = StoredDocument();
  // Only the first 80 characters go into the failure message, which keeps it readable.
  EXPECT_TRUE(doc.starts_with(L"[Administration]\r\nVersion=800200\r\nConfigPasswordMD5=\r\n"))
      << testing::PrintToString(doc.substr(0, 80));
  // Counts occurrences by restarting the search one character past each hit, so overlapping
  // matches would also be counted.
  const auto count = [&doc](std::wstring_view needle) {
    std::size_t n = 0;
    for (auto at = doc.find(needle); at != std::wstring::npos; at = doc.find(needle, at + 1)) ++n;
    return n;
  };
  // These three sections are each written twice rather than merged into one block, matching the
  // layout of kEveryKey below.
  EXPECT_EQ(count(L"[OutOfControlProcessRestraint]\r\n"), 2u);
  EXPECT_EQ(count(L"[Advanced]\r\n"), 2u);
  EXPECT_EQ(count(L"[ProcessDefaults]\r\n"), 2u);
  // The first OutOfControlProcessRestraint block ends with OocOn then Exp3, and the Advanced block
  // follows directly with pmopt0 as its first key.
  EXPECT_NE(doc.find(L"\r\nOocOn=True\r\nExp3=True\r\n[Advanced]\r\npmopt0=False\r\n"),
            std::wstring::npos);
  // The last line of the save also ends in CRLF, and the empty DisabledKTProfiles key is still
  // written.
  EXPECT_TRUE(doc.ends_with(L"[Kinetra]\r\nKinetra=True\r\nDisabledKTProfiles=\r\n"));
}

// Changes scalar fields and fills each kind of list directly, then checks that a second object
// loading the saved text ends up equal to the first.
TEST_F(Settings, SaveAndLoadRoundTrip) {
  CSettings first(platform_, 4);
  ASSERT_TRUE(first.Load());
  first.UpdateSpeedCore = 250;
  first.OocOn = false;
  first.MaximumTimeOfRestraint = 90000;
  first.EnergySaverUpPowerProfileName = L"Balanced";
  first.ConfigPasswordMD5 = L"d47674ac2c7e54972b55dccb0338e717";
  first.OocExclusions.Load(L"b.exe,a.exe:owner");
  first.DefaultPriorities.Load(L"game.exe,128,*\\tools\\*,16384");
  // The processor count is passed to the affinity list. "0-1;3" selects processors 0, 1 and 3,
  // which is mask 0b1011 as checked below.
  first.DefaultAffinities.Load(L"render.exe,0-1;3", 4);
  first.InstanceLimitedProcesses.Load(L"notepad.exe;3");
  // The rule carries all 12 fields; a rule with fewer is dropped (see
  // DroppedListElementsAreTracedWithTheirList).
  first.WatchdogRules2.Load(L"x.exe;1;2;3;4;5;6;7;a;b;-;-");
  first.DisabledKTProfiles.Load(platform_.debug, L"Gaming,Video Editing");
  ASSERT_TRUE(first.Save());
  const std::wstring saved = StoredDocument();

  CSettings second(platform_, 4);
  ASSERT_TRUE(second.Load());
  EXPECT_TRUE(static_cast<const SettingValues&>(second) ==
              static_cast<const SettingValues&>(first));
  EXPECT_EQ(second.OocExclusions.Entries(), first.OocExclusions.Entries());
  EXPECT_EQ(second.DefaultPriorities.Save(), L"game.exe,128,*\\tools\\*,16384");
  // The lookup matches names regardless of case: GAME.EXE finds the entry stored as game.exe.
  EXPECT_EQ(second.DefaultPriorities.ValueFor(L"GAME.EXE", std::nullopt, false), 128);
  EXPECT_EQ(second.DefaultAffinities.MaskFor(L"render.exe", std::nullopt, false), 0b1011u);
  EXPECT_TRUE(second.DisabledKTProfiles.IsDisabled(L"Video Editing"));
  // Saving what was loaded reproduces the first save exactly, so a load followed by a save changes
  // nothing further.
  ASSERT_TRUE(second.Save());
  EXPECT_EQ(StoredDocument(), saved);
}

// Every key of the catalogue, in the sections and order the save writes
// them, each with a value other than its default; every list holds entries
// that its reading folds, merges or drops.
constexpr std::wstring_view kEveryKey =
    LR"([Administration]
Version=1
ConfigPasswordMD5=abc
[OutOfControlProcessRestraint]
OocOn=False
Exp3=False
[Advanced]
pmopt0=True
pmopt1=True
[OutOfControlProcessRestraint]
DisableEvenorWhenSysIdle=True
EvenorDropOneRandomCore=True
OocDisableCoreParkingWhileIn=True
DisableEvenorIfSysIdleThisManyMS=1
TotalProcessorUsageBeforeRestraint=2
PerProcessUsageBeforeRestraint=3
TimeOverQuotaBeforeRestraint=4
PerProcessUsageForRestore=5
PlayOnRestraint=C:\a.wav
PlayOnRestore=C:\b.wav
MinimumTimeOfRestraint=6
MaximumTimeOfRestraint=7
TameOnlyNormal=False
LowerToIdleInsteadOfBelowNormal=True
ExcludeServices=True
PlaySoundOnRestraint=True
PlaySoundOnRestore=True
RestrainByAffinity=True
ExcludeForegroundProcesses=False
DoNotLowerPriorityClass=True
RoundRobinAffinitySelection=True
LowerIOPriorityDuringRestraint=True
MatchExclusionsByPathnameToo=True
OocExclusions=Zeta.exe,alpha.exe:System,zeta.exe
OocHardCodedExclusionOverrides=B.exe,a.exe,b.exe
[rare]
amm=False
[GUI]
HideProcessIcons=True
ClearLogAtExit=True
ShowMemoryLoadGraph=False
ShowPerCoreUtilGraph=False
ShowPerCoreFreqGraph=False
ShowGraphLegend=False
ShowGraphCPU=False
ShowGraphResponsiveness=False
ShowGraphMemoryLoad=False
ShowGraphEvenorEvents=False
ShowGraphSelectedProcessesCPUHistory=False
ShowThreadsAndModulesView=True
ShowGridLinesInListViews=False
[Advanced]
AutomaticUpdate=True
RoundRobinSkipCore0=True
[Performance]
DelayStartMins=8
DefaultsLevel=9
UpdateSpeedGUI=500
UpdateSpeedCore=250
ManageOnlyCurrentUser=False
ExitOnCloseWindow=True
SoundsOff=False
AggressivelyTrimProcessQuarlWorkingSet=False
CloseApplicationTimeoutSeconds=11
ForcedMode=True
IgnoreProtectedProcesses=False
[ForegroundBoosting]
BoostForegroundThread=True
BoostForegroundProcess=True
ForegroundBoostExclusions=Game.exe:Steam*,game.exe:steam*
[SystemTrayIcon]
UseStaticIcon=True
ShowResponsivnessInTrayInsteadOfProcessorUsage=True
[Logging]
LogDisable=True
LogEmitCSV=True
LogPruning=False
LogEvenorParkingChanges=True
LogProcessExecutions=True
LogProcessTerminations=True
LogProcessesDisallowed=False
LogDefaultPriorityAdjustments=False
LogDefaultAffinityAdjustments=False
LogOutOfControlProcessesRestrained=False
LogOutOfControlProcessesRestored2=False
LogInstanceLimitTerminations=False
LogPowerProfileChanges=False
[MemoryManagement]
TrimAllProcessesAtThisIntervalInMs=12
[Debug]
DebugLogging=True
[SysTrayBalloons]
EnableSystemTrayNotification=True
BalloonTipDuration=13
ShowBalloonsForOocPriorityRestoration=True
[ProcessAllowances]
ApplyInstanceCountLimitsToAllUsers=True
SendTerminationNotificationMessage=True
AllowedProcesses=A.exe,a.exe,c.exe
DisallowedProcesses=X*.exe:Bob,x*.exe:bob
InstanceLimitedProcesses=Chrome.exe;2,chrome.exe;2,noval
ProcessThrottles=A.exe;50,a.exe;50
OneTimeProcessThrottles=A.exe;10;20,a.exe;10;20,c.exe;1
[ProcessDefaults]
DefaultPriorities=Game.exe,128,game.exe,64
DefaultIOPriorities=A.exe,0,a.exe,3,b.exe,2082
DefaultMemoryPriorities=A.exe,1,a.exe,2,b.exe,5
DisableThreadPriorityBoostBoost=Old.exe,old.exe
DisableThreadPriorityBoost=New.exe,new.exe
DefaultAffinities=A.exe,0;2-3,a.exe,all,z.exe,3-1
KeepRunningProcesses=Svc.exe;Restart;3,svc.exe;restart;3
MatchWildcardsToPathnames=True
[AdvancedRules]
DivideCPUPercentThresholdsBySystemCPUCount=True
WatchdogRules2=A.exe;1;2;3;4;5;6;7;T1;-;x;y,a.exe;1;2;3;4;5;6;7;t1;-;-;-
[HighPerfMode]
HighPerfModeEnabled=True
[Classifications]
AutomaticHighPerfModeProcessPaths=C:\Games\*,c:\games\*
[PowerManagement]
Display=Vlc.exe,vlc.exe
PC=Backup.exe,backup.exe
AllowDisplaysPreventPC=X.exe,x.exe
[ProcessDefaults]
DefaultPowerSchemes=Game*.exe;Balanced
DefaultPowerSchemesEx=x.exe;Power saver
[PowerSaver]
PowerSaver_IdleTime=14
EnergySaverEnabled=True
EnergySaverForceActivePowerProfile=True
EnergySaverUpPowerProfileName=Balanced
EnergySaverEvents=False
DisableEnergySaverWhenMultimediaRunning=False
DisableEnergySaverWhenGameRunning=False
PowerSaver_TargetName=Power saver
PowerSaver_Exclusions=P.exe,p.exe
[Kinetra]
Kinetra=False
DisabledKTProfiles=Office,Gaming,Gaming)";

// What the reading makes of kEveryKey, for each key whose value is not
// written back as it stands; nullptr: the key is read, never written.
struct Rewritten {
  // Matched against the text left of the first '=' in a line of kEveryKey, exactly and with case.
  const wchar_t* key;
  // nullptr drops the whole line from the expected save. The reading merges such a key into
  // another list.
  const wchar_t* value;
};
// The reading folds names to lower case in most lists, though not in the watchdog fields or
// DisabledKTProfiles. Some lists drop duplicates after folding (AllowedProcesses, Display), while
// others keep them (ProcessThrottles, AllowDisplaysPreventPC). OocExclusions and
// DisabledKTProfiles also come back sorted. Malformed elements vanish, such as "noval", "c.exe;1"
// and the pair "b.exe,2082". For 4 processors, "all" is written as 0-3.
const Rewritten kRewritten[] = {
    {L"Version", L"800200"},
    {L"OocExclusions", L"alpha.exe:system,zeta.exe"},
    {L"OocHardCodedExclusionOverrides", L"b.exe,a.exe"},
    {L"ForegroundBoostExclusions", L"game.exe:steam*,game.exe:steam*"},
    {L"AllowedProcesses", L"a.exe,c.exe"},
    {L"DisallowedProcesses", L"x*.exe:bob"},
    {L"InstanceLimitedProcesses", L"chrome.exe;2,chrome.exe;2"},
    {L"ProcessThrottles", L"a.exe;50,a.exe;50"},
    {L"OneTimeProcessThrottles", L"a.exe;10;20,a.exe;10;20"},
    {L"DefaultPriorities", L"game.exe,128,game.exe,64"},
    {L"DefaultIOPriorities", L"a.exe,0,a.exe,3"},
    {L"DefaultMemoryPriorities", L"a.exe,1,b.exe,5"},
    {L"DisableThreadPriorityBoostBoost", nullptr},
    {L"DisableThreadPriorityBoost", L"old.exe,old.exe,new.exe,new.exe"},
    {L"DefaultAffinities", L"a.exe,0;2-3,a.exe,0-3,z.exe,3-1"},
    {L"KeepRunningProcesses", L"svc.exe;restart;3,svc.exe;restart;3"},
    {L"WatchdogRules2", L"a.exe;1;2;3;4;5;6;7;T1;-;-;-,a.exe;1;2;3;4;5;6;7;t1;-;-;-"},
    {L"AutomaticHighPerfModeProcessPaths", L"c:\\games\\*"},
    {L"Display", L"vlc.exe"},
    {L"PC", L"backup.exe"},
    {L"AllowDisplaysPreventPC", L"x.exe,x.exe"},
    // No plan name resolves without a power layer: the rules are kept as
    // written.
    {L"DefaultPowerSchemes", L"game*.exe;balanced,x.exe;power saver"},
    {L"DefaultPowerSchemesEx", nullptr},
    {L"PowerSaver_Exclusions", L"p.exe,p.exe"},
    {L"DisabledKTProfiles", L"Gaming,Office"},
};

// kEveryKey as a save after its load writes it.
std::wstring EveryKeyWritten() {
  // Builds the expected save by walking kEveryKey one line at a time. Section headers and lines
  // without '=' pass through unchanged. Keys listed in kRewritten get their listed value or are
  // dropped. Every line, including the last one, which has no newline in the raw string, gets
  // CRLF.
  std::wstring written;
  std::wstring_view rest = kEveryKey;
  while (!rest.empty()) {
    // On the last line find returns npos; clamping it to the size takes the rest of the text as
    // that line.
    const std::size_t end = std::min(rest.find(L'\n'), rest.size());
    std::wstring line(rest.substr(0, end));
    // end + 1 is one past the size on the last line, and the clamp empties rest, which ends the
    // loop.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // The split is at the first '=', so any further '=' stays part of the value.
    const std::size_t equals = line.find(L'=');
    if (equals != std::wstring::npos) {
      const std::wstring key = line.substr(0, equals);
      const auto rewritten = std::find_if(std::begin(kRewritten), std::end(kRewritten),
                                          [&key](const Rewritten& r) { return key == r.key; });
      if (rewritten != std::end(kRewritten)) {
        // Skipping the append removes the key, as for the old DisableThreadPriorityBoostBoost key
        // that the reading merges into DisableThreadPriorityBoost.
        if (rewritten->value == nullptr) continue;
        line = key + L'=' + rewritten->value;
      }
    }
    written += line + L"\r\n";
  }
  return written;
}

// Because every key carries a non-default value, one exact comparison checks that each key is
// read, written in its section and order, and rewritten as kRewritten says.
TEST_F(Settings, EveryKeyIsReadAndWrittenInItsPlace) {
  StoreDocument(kEveryKey);
  CSettings settings(platform_, 4);
  ASSERT_TRUE(settings.Load());
  ASSERT_TRUE(settings.Save());
  EXPECT_EQ(StoredDocument(), EveryKeyWritten());
}

// A reset after loading every key must leave exactly what a never-loaded object holds, lists
// included. The only exception is the password digest, which is copied across first.
TEST_F(Settings, ResetEmptiesEveryList) {
  StoreDocument(kEveryKey);
  CSettings settings(platform_, 4);
  ASSERT_TRUE(settings.Load());
  settings.SetDefaults();
  CSettings fresh(platform_, 4);
  fresh.ConfigPasswordMD5 = settings.ConfigPasswordMD5;  // a reset keeps it
  // Comparing the written entries covers lists and scalars alike, in the order a save would write
  // them.
  const IniEntries reset = settings.ToEntries();
  const IniEntries defaults = fresh.ToEntries();
  EXPECT_EQ(reset.keys, defaults.keys);
  EXPECT_EQ(reset.values, defaults.values);
}

// The old and new thread-boost keys are both read into one list. With 6 processors, "all" becomes
// a mask of six bits.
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
  // The merged list is written only under the new key, with the old key's entries first. The old
  // key is absent, so the lookup returns the "?" fallback.
  EXPECT_EQ(written.GetString(L"DisableThreadPriorityBoost", L"?"), L"old.exe,new.exe");
  EXPECT_EQ(written.GetString(L"DisableThreadPriorityBoostBoost", L"?"), L"?");
}

// A document that cannot be read, for whatever reason, changes nothing: the
// rules in force stay, and the trace says why in one line.
TEST_F(Settings, UnreadableDocumentKeepsEverySettingInForce) {
  // Each case breaks the reading in a different way. Making writes or opens in the temp folder
  // fail makes Load fail, so the load goes through a temporary file there. The error code appears
  // in the trace as "(error N)", where kErrorAccessDenied shows as 5.
  struct Case {
    const char* name;
    std::function<void()> break_it;
    const wchar_t* reason;
  } cases[] = {
      {"big-endian byte-order mark",
       [&] {
         // Raw bytes starting with the big-endian byte-order mark that the case names. Load
         // refuses them instead of decoding.
         machine_.SetRegistryValue(
             RegistryRoot::kCurrentUser, L"alice", kDedodezoKey, L"Config", platform::kRegBinary,
             {std::byte{0xFE}, std::byte{0xFF}, std::byte{0}, std::byte{'k'}});
       },
       L"big-endian byte-order mark"},
      {"temporary file cannot be written (disk full)",
       [&] { machine_.FailWrites(platform_.system.TempFolder(), 112, 1); }, L"(error 112)"},
      {"temporary file cannot be opened",
       [&] { machine_.FailOpens(platform_.system.TempFolder(), platform::kErrorAccessDenied, 1); },
       L"(error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A first good load puts rules in force: a core speed of 300 and one entry in each of two
    // lists.
    StoreDocument(L"UpdateSpeedCore=300\nAllowedProcesses=a.exe\nOocExclusions=keep.exe");
    CSettings settings(platform_, 4);
    ASSERT_TRUE(settings.Load());
    ASSERT_EQ(settings.UpdateSpeedCore, 300);
    // A changed document is stored before the break, so it is the failure, not an unchanged
    // document, that keeps 300 in force.
    StoreDocument(L"UpdateSpeedCore=500");
    c.break_it();
    // Counting lines beforehand lets the assertion below demand exactly one new line.
    const std::size_t lines_before = machine_.DebugLines(engine_).size();
    EXPECT_FALSE(settings.Load());
    EXPECT_EQ(settings.UpdateSpeedCore, 300);
    EXPECT_EQ(settings.AllowedProcesses.Entries(), std::vector<std::wstring>{L"a.exe"});
    EXPECT_EQ(settings.OocExclusions.Entries(), std::vector<std::wstring>{L"keep.exe"});
    const auto lines = machine_.DebugLines(engine_);
    ASSERT_EQ(lines.size(), lines_before + 1);
    EXPECT_TRUE(lines.back().starts_with(L"ERROR: configuration not loaded: "))
        << testing::PrintToString(lines.back());
    EXPECT_NE(lines.back().find(c.reason), std::wstring::npos)
        << testing::PrintToString(lines.back());
    // Once it can be read, it is.
    machine_.FailOpens(platform_.system.TempFolder(), 0, 0);
    StoreDocument(L"UpdateSpeedCore=500");
    ASSERT_TRUE(settings.Load());
    EXPECT_EQ(settings.UpdateSpeedCore, 500);
    // A successful load replaces the lists and does not merge with earlier ones. The new document
    // names no allowed processes, so the list becomes empty.
    EXPECT_TRUE(settings.AllowedProcesses.Entries().empty());
  }
}

// Each case loses part of the document yet still loads. The core speed 250 is read, and exactly
// one WARNING names what was lost.
TEST_F(Settings, WhatADocumentLosesInTheReadingIsTraced) {
  // Prepends the FF FE byte-order mark to the UTF-16 code units of the text.
  const auto utf16 = [](std::wstring_view text) {
    std::vector<std::byte> bytes = {std::byte{0xFF}, std::byte{0xFE}};
    const auto units = Utf16Bytes(text, false);
    bytes.insert(bytes.end(), units.begin(), units.end());
    return bytes;
  };
  // Copies each char as one byte, with no byte-order mark.
  const auto ansi = [](std::string_view text) {
    std::vector<std::byte> bytes;
    for (char c : text) bytes.push_back(static_cast<std::byte>(c));
    return bytes;
  };
  // One extra byte after UTF-16 text leaves the value with an odd length.
  std::vector<std::byte> odd = utf16(L"UpdateSpeedCore=250");
  odd.push_back(std::byte{'x'});
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    const wchar_t* warning;  // nullptr: none
  } cases[] = {
      {"utf-16 text after a NUL", utf16(std::wstring(L"UpdateSpeedCore=250\0OocOn=False", 31)),
       L"after a NUL character"},
      {"ansi text after a NUL", ansi(std::string_view("UpdateSpeedCore=250\0OocOn=False", 31)),
       L"after a NUL character"},
      {"odd last byte", odd, L"odd last byte"},
      {"line without a key", utf16(L"UpdateSpeedCore=250\r\nstray words\r\n"),
       L"a line without a key is ignored: stray words"},
      {"terminated document", utf16(std::wstring(L"UpdateSpeedCore=250\0", 20)), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.SetRegistryValue(RegistryRoot::kCurrentUser, L"alice", kDedodezoKey, L"Config",
                              platform::kRegBinary, c.bytes);
    CSettings settings(platform_, 4);
    const std::size_t lines_before = machine_.DebugLines(engine_).size();
    ASSERT_TRUE(settings.Load());
    EXPECT_EQ(settings.UpdateSpeedCore, 250);
    EXPECT_TRUE(settings.OocOn);
    const auto all = machine_.DebugLines(engine_);
    // Keeps only the lines this load added.
    const std::vector<std::wstring> lines(all.begin() + static_cast<std::ptrdiff_t>(lines_before),
                                          all.end());
    if (c.warning == nullptr) {
      EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with(L"WARNING: ")) << testing::PrintToString(lines[0]);
    EXPECT_NE(lines[0].find(c.warning), std::wstring::npos) << testing::PrintToString(lines[0]);
  }
}

// A save that cannot write its temporary file whole stores nothing: the
// document in the registry, with every rule, stays as it was.
TEST_F(Settings, FailedSaveKeepsTheStoredDocument) {
  // A failed save must leave the stored document, the saved event and the rules all unchanged.
  struct Case {
    const char* name;
    std::function<void()> break_it;
  } cases[] = {
      {"disk full", [&] { machine_.FailWrites(platform_.system.TempFolder(), 112, 1); }},
      {"open refused",
       [&] { machine_.FailOpens(platform_.system.TempFolder(), platform::kErrorAccessDenied, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The document carries a list rule, so the reload below can show the rule survived the failed
    // save.
    StoreDocument(L"[ProcessAllowances]\r\nDisallowedProcesses=bad.exe\r\n");
    const std::wstring before = StoredDocument();
    CSettings settings(platform_, 4);
    ASSERT_TRUE(settings.Load());
    settings.UpdateSpeedCore = 250;
    c.break_it();
    EXPECT_FALSE(settings.Save());
    EXPECT_EQ(StoredDocument(), before);
    // Quarl888_2 is one of the two events a successful save sets (see SaveSignalsBothEvents). It
    // stays unset here.
    EXPECT_FALSE(machine_.IsNamedEventSet(L"Quarl888_2"));  // nothing was saved
    const auto lines = machine_.DebugLines(engine_);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(L"ERROR: configuration not saved: "))
        << testing::PrintToString(lines.back());
    // The settings in force are those of the stored document again after a
    // reload, rules and all.
    ASSERT_TRUE(settings.Load());
    EXPECT_EQ(settings.DisallowedProcesses.Entries(), std::vector<std::wstring>{L"bad.exe"});
  }
}

// Every text field of the catalogue against the reset: the password digest
// stays (the engine cannot set it again), a chosen sound stays while its
// file exists, the rest take their defaults.
TEST_F(Settings, ResetRulesForTextFields) {
  // Sound files beside the executable in C:\zp and one chosen file in C:\sounds. gone.wav is never
  // created.
  machine_.WriteFile(L"C:\\zp\\lower.wav", "RIFF");
  machine_.WriteFile(L"C:\\zp\\raise.wav", "RIFF");
  machine_.WriteFile(L"C:\\sounds\\mine.wav", "RIFF");
  StoreDocument(
      L"CoppaaCqlzhmqzLU6=u38q3ia84s36h713y0767244vnm9605v\n"
      L"PlayOnRestraint=C:\\sounds\\mine.wav\nPlayOnRestore=C:\\sounds\\gone.wav\n"
      L"EnergySaverUpPowerProfileName=Balanced\nPowerSaver_TargetName=Power saver");
  CSettings settings(platform_, 4);
  ASSERT_TRUE(settings.Load());
  // Load keeps a sound path as written even when the file does not exist. Only the reset replaces
  // it.
  ASSERT_EQ(settings.PlayOnRestore, L"C:\\sounds\\gone.wav");
  settings.SetDefaults();
  EXPECT_EQ(settings.ConfigPasswordMD5, L"d47674ac2c7e54972b55dccb0338e717");
  EXPECT_EQ(settings.PlayOnRestraint, L"C:\\sounds\\mine.wav");
  // The reset replaces a missing chosen sound with the one resolved beside the executable, while
  // mine.wav stays because its file exists.
  EXPECT_EQ(settings.PlayOnRestore, L"C:\\zp\\raise.wav");
  EXPECT_EQ(settings.EnergySaverUpPowerProfileName, L"");
  EXPECT_EQ(settings.PowerSaver_TargetName, L"Power saver");
}

// A sound that a later document no longer names is the one found for it,
// not the one the earlier document named.
TEST_F(Settings, MissingSoundsAreTheResolvedOnesAfterAReload) {
  // Only a.wav exists in C:\sounds. The restraint sound can therefore stay on it, and the restore
  // sound is kept as the path the document wrote.
  machine_.WriteFile(L"C:\\zp\\lower.wav", "RIFF");
  machine_.WriteFile(L"C:\\zp\\raise.wav", "RIFF");
  machine_.WriteFile(L"C:\\sounds\\a.wav", "RIFF");
  StoreDocument(L"PlayOnRestraint=C:\\sounds\\a.wav\nPlayOnRestore=C:\\sounds\\b.wav");
  CSettings settings(platform_, 4);
  ASSERT_TRUE(settings.Load());
  ASSERT_EQ(settings.PlayOnRestraint, L"C:\\sounds\\a.wav");
  ASSERT_EQ(settings.PlayOnRestore, L"C:\\sounds\\b.wav");
  StoreDocument(L"UpdateSpeedCore=500");
  // The second document names no sound, so both fields get their resolved defaults. Load starts
  // from defaults instead of from the object's current values.
  ASSERT_TRUE(settings.Load());
  EXPECT_EQ(settings.PlayOnRestraint, L"C:\\zp\\lower.wav");
  EXPECT_EQ(settings.PlayOnRestore, L"C:\\zp\\raise.wav");
}

// Every integer comes back from a save and a load as it was, over the whole
// range of its type.
TEST_F(Settings, NumbersRoundTripOverTheirWholeRange) {
  // Writes the edges of each type: the largest unsigned 32-bit value, the smallest signed one, and
  // negatives in signed fields. The affinity rule "3-1" is a reversed range that is kept as
  // written.
  CSettings first(platform_, 4);
  ASSERT_TRUE(first.Load());
  first.MinimumTimeOfRestraint = 4294967295u;
  first.MaximumTimeOfRestraint = 3000000000u;
  first.DelayStartMins = 2147483648u;
  first.DisableEvenorIfSysIdleThisManyMS = 0;
  first.TotalProcessorUsageBeforeRestraint = -2147483647 - 1;
  first.BalloonTipDuration = 2147483647;
  first.DefaultsLevel = -1;
  first.TrimAllProcessesAtThisIntervalInMs = -5;
  first.DefaultAffinities.Load(L"none.exe,3-1,game.exe,1-2", 4);
  ASSERT_TRUE(first.Save());
  const std::wstring saved = StoredDocument();
  EXPECT_NE(saved.find(L"\r\nMinimumTimeOfRestraint=4294967295\r\n"), std::wstring::npos);
  // The affinity rules come back exactly as given, with the reversed range unchanged.
  EXPECT_NE(saved.find(L"\r\nDefaultAffinities=none.exe,3-1,game.exe,1-2\r\n"), std::wstring::npos);

  const std::size_t lines_before = machine_.DebugLines(engine_).size();
  CSettings second(platform_, 4);
  ASSERT_TRUE(second.Load());
  EXPECT_TRUE(static_cast<const SettingValues&>(second) ==
              static_cast<const SettingValues&>(first));
  EXPECT_EQ(second.MinimumTimeOfRestraint, 4294967295u);
  EXPECT_EQ(second.DefaultAffinities.Entries(), first.DefaultAffinities.Entries());
  // The range 1-2 selects processors 1 and 2, which is mask 0b110.
  EXPECT_EQ(second.DefaultAffinities.MaskFor(L"game.exe", std::nullopt, false), 0b110u);
  // Values at the edges of their types produce no trace line at all.
  EXPECT_EQ(machine_.DebugLines(engine_).size(), lines_before);  // nothing to warn about
  ASSERT_TRUE(second.Save());
  EXPECT_EQ(StoredDocument(), saved);
}

// A value that is no number where the catalogue expects one keeps the key's
// default, and the trace names the key and the text.
TEST_F(Settings, ValuesThatAreNotNumbersKeepTheirDefaults) {
  // Text that is not a number keeps the key's default, and the trace names the key and the text.
  // "12abc" is refused whole rather than read as 12, and an empty value is refused too. With 4
  // processors the defaults are 23 and 5, as in ProcessorCountDefaults.
  struct Case {
    const wchar_t* line;
    std::int64_t (*read)(const CSettings&);
    std::int64_t expected;
    const wchar_t* warning;  // nullptr: the value is taken as it stands
  } cases[] = {
      {L"TotalProcessorUsageBeforeRestraint=abc",
       [](const CSettings& s) -> std::int64_t { return s.TotalProcessorUsageBeforeRestraint; }, 23,
       L"WARNING: configuration value TotalProcessorUsageBeforeRestraint=abc is not a number; the "
       L"default 23 is used"},
      {L"PerProcessUsageForRestore=12abc",
       [](const CSettings& s) -> std::int64_t { return s.PerProcessUsageForRestore; }, 5,
       L"WARNING: configuration value PerProcessUsageForRestore=12abc is not a number; the default "
       L"5 is used"},
      {L"UpdateSpeedCore=", [](const CSettings& s) -> std::int64_t { return s.UpdateSpeedCore; },
       1000,
       L"WARNING: configuration value UpdateSpeedCore= is not a number; the default 1000 is used"},
      {L"MinimumTimeOfRestraint=-1",
       [](const CSettings& s) -> std::int64_t { return s.MinimumTimeOfRestraint; }, 4200,
       L"WARNING: configuration value MinimumTimeOfRestraint=-1 is negative; the default 4200 is "
       L"used"},
      {L"MaximumTimeOfRestraint=4294967296",
       [](const CSettings& s) -> std::int64_t { return s.MaximumTimeOfRestraint; }, 0,
       L"WARNING: configuration value MaximumTimeOfRestraint=4294967296 is out of range; the "
       L"default 0 is used"},
      {L"CloseApplicationTimeoutSeconds=-99999999999999999999",
       [](const CSettings& s) -> std::int64_t { return s.CloseApplicationTimeoutSeconds; }, 10,
       L"WARNING: configuration value CloseApplicationTimeoutSeconds=-99999999999999999999 is out "
       L"of range; the default 10 is used"},
      {L"BalloonTipDuration=+7",
       [](const CSettings& s) -> std::int64_t { return s.BalloonTipDuration; }, 7, nullptr},
      {L"PowerSaver_IdleTime= -3 ",
       [](const CSettings& s) -> std::int64_t { return s.PowerSaver_IdleTime; }, 1,
       nullptr},  // negative is a number here, corrected as ever
  };
  // In each case either exactly one line is traced and matched whole, or no line at all is traced.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.line)));
    StoreDocument(c.line);
    CSettings settings(platform_, 4);
    const std::size_t lines_before = machine_.DebugLines(engine_).size();
    ASSERT_TRUE(settings.Load());
    EXPECT_EQ(c.read(settings), c.expected);
    const auto lines = machine_.DebugLines(engine_);
    if (c.warning == nullptr) {
      EXPECT_EQ(lines.size(), lines_before);
    } else {
      ASSERT_EQ(lines.size(), lines_before + 1);
      EXPECT_EQ(lines.back(), c.warning);
    }
  }
}

// The companion key's GraphVisibility 0 and ThemeLocked 1 come through as graphs_hidden and
// theme_locked. Where kEveryKey shows the load default, the reset differs from it: both logging
// flags read true, idle time is 0, the multimedia flag reads false, and
// PerProcessUsageBeforeRestraint is 8 rather than 20.
TEST_F(Settings, ResetDiffersFromMissingKeysWhereItShould) {
  machine_.SetRegistryDword(RegistryRoot::kCurrentUser, L"alice", kCompanionKey, L"GraphVisibility",
                            0);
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
  // A reset sets DefaultsLevel to this exact value.
  EXPECT_EQ(settings.DefaultsLevel, 327942);
  EXPECT_TRUE(settings.graphs_hidden());
  EXPECT_TRUE(settings.theme_locked());
}

// The constructor resolves sounds before any load. lower.wav is found beside the executable. Since
// no raise.wav exists there, the restore sound is taken from the Windows media folder.
TEST_F(Settings, SoundsResolveBesideTheExecutableThenInWindowsMedia) {
  machine_.WriteFile(L"C:\\zp\\lower.wav", "RIFF");
  machine_.WriteFile(L"C:\\Windows\\media\\Windows Feed Discovered.wav", "RIFF");
  CSettings settings(platform_, 4);
  EXPECT_EQ(settings.PlayOnRestraint, L"C:\\zp\\lower.wav");
  EXPECT_EQ(settings.PlayOnRestore, L"C:\\Windows\\media\\Windows Feed Discovered.wav");
  ASSERT_TRUE(settings.Load());
  EXPECT_EQ(settings.PlayOnRestraint, L"C:\\zp\\lower.wav");  // the default when missing
}

// A companion process creates both named events, so the test can check that Save set each of them.
// A wait with a timeout of 0 succeeds only if the event was already set. Save also works on an
// object that was never loaded.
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

// Other threads read a published copy: it holds the values of one load and
// never changes under its reader; the next load publishes a new one.
TEST_F(Settings, SnapshotIsACopyOfOneLoad) {
  // Each load publishes a new copy. A copy that was already handed out keeps its values, and
  // direct edits to the object do not reach the copy until the next load.
  CSettings settings(platform_, 4);
  StoreDocument(L"UpdateSpeedCore=750\nPlayOnRestraint=C:\\a.wav");
  ASSERT_TRUE(settings.Load());
  const auto first = settings.Snapshot();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->UpdateSpeedCore, 750);
  StoreDocument(L"UpdateSpeedCore=2000");
  ASSERT_TRUE(settings.Load());
  EXPECT_EQ(first->UpdateSpeedCore, 750);
  EXPECT_EQ(settings.Snapshot()->UpdateSpeedCore, 2000);
  settings.UpdateSpeedCore = 5;  // the governor's own object may change
  EXPECT_EQ(settings.Snapshot()->UpdateSpeedCore, 2000);
}

// What the load of a rule list leaves out is traced, one line per element
// naming the list; the rest of the list is in force.
TEST_F(Settings, DroppedListElementsAreTracedWithTheirList) {
  // Each list carries one malformed element beside a valid one. The trace order below is
  // InstanceLimitedProcesses first, then the ProcessDefaults lists and the watchdog rules, which
  // is the order the lists are loaded in, not the order the document lists them.
  StoreDocument(
      L"[ProcessDefaults]\r\n"
      L"DefaultIOPriorities=game.exe,low,other.exe,1\r\n"
      L"DefaultAffinities=game.exe,cpu2,render.exe,0-1\r\n"
      L"DefaultPriorities=miner.exe,256,encoder.exe,16384\r\n"
      L"[ProcessAllowances]\r\n"
      L"InstanceLimitedProcesses=notepad.exe;x,calc.exe;1\r\n"
      L"[AdvancedRules]\r\n"
      L"WatchdogRules2=short;1;2,render.exe;0;0;90;10000;-;-;1;-;-;-;-\r\n");
  CSettings settings(platform_, 4);
  const std::size_t lines_before = machine_.DebugLines(engine_).size();
  ASSERT_TRUE(settings.Load());
  EXPECT_EQ(settings.DefaultIOPriorities.Entries(),
            (std::vector<CPairList::Entry>{{L"other.exe", 1}}));
  // A dropped pair leaves no rule, so the lookup returns the kNoIoPriority sentinel; for
  // priorities it returns kNoPriorityClass. For affinity, a mask of 0 means no rule.
  EXPECT_EQ(settings.DefaultIOPriorities.ValueFor(L"game.exe", std::nullopt, false),
            CPairList::kNoIoPriority);
  EXPECT_EQ(settings.DefaultAffinities.MaskFor(L"game.exe", std::nullopt, false), 0u);
  EXPECT_EQ(settings.DefaultAffinities.MaskFor(L"render.exe", std::nullopt, false), 3u);
  EXPECT_EQ(settings.DefaultPriorities.ValueFor(L"miner.exe", std::nullopt, false),
            CPairList::kNoPriorityClass);
  EXPECT_EQ(settings.DefaultPriorities.ValueFor(L"encoder.exe", std::nullopt, false), 16384);
  EXPECT_EQ(settings.InstanceLimitedProcesses.Entries(),
            (std::vector<CNameNumberList::Entry>{{L"calc.exe", 1}}));
  // Only the 12-field rule survives; "short;1;2" has just 3 fields.
  EXPECT_EQ(settings.WatchdogRules2.Count(), 1u);
  const auto all = machine_.DebugLines(engine_);
  const std::vector<std::wstring> lines(all.begin() + static_cast<std::ptrdiff_t>(lines_before),
                                        all.end());
  EXPECT_EQ(lines,
            (std::vector<std::wstring>{
                L"WARNING: configuration list InstanceLimitedProcesses: element "
                L"\"notepad.exe;x\": the number \"x\" is not a number; the element is ignored",
                L"WARNING: configuration list DefaultPriorities: pair \"miner.exe,256\": \"256\" "
                L"is the realtime class, which a rule never sets; the pair is ignored",
                L"WARNING: configuration list DefaultIOPriorities: pair \"game.exe,low\": \"low\" "
                L"is not a number; the pair is ignored",
                L"WARNING: configuration list DefaultAffinities: pair \"game.exe,cpu2\": \"cpu2\" "
                L"is no processor number (0 to 63) or range of them; the pair is ignored",
                L"WARNING: configuration list WatchdogRules2: rule \"short;1;2\" has 3 fields of "
                L"the 12 a rule needs and is ignored",
            }));
}

// A boolean is true only when it says "true"; anything else but "false"
// reads as false too, and the trace says which key and what text.
TEST_F(Settings, BooleansThatAreNeitherTrueNorFalseReadFalseAndAreTraced) {
  // Matching ignores case and surrounding spaces, so " TRUE " reads true. Text such as "1", "yes"
  // or an empty value reads false with a warning. A missing key takes its default of true with no
  // warning.
  struct Case {
    const wchar_t* line;
    bool value;
    const wchar_t* warning;  // nullptr: none
  } cases[] = {
      {L"OocOn=1", false,
       L"WARNING: configuration value OocOn=1 is not True or False and is read as False"},
      {L"OocOn=yes", false,
       L"WARNING: configuration value OocOn=yes is not True or False and is read as False"},
      {L"OocOn=", false,
       L"WARNING: configuration value OocOn= is not True or False and is read as False"},
      {L"OocOn= TRUE ", true, nullptr},
      {L"OocOn=false", false, nullptr},
      {L"UpdateSpeedCore=500", true, nullptr},  // missing: the default, silently
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.line)));
    StoreDocument(c.line);
    CSettings settings(platform_, 4);
    const std::size_t lines_before = machine_.DebugLines(engine_).size();
    ASSERT_TRUE(settings.Load());
    EXPECT_EQ(settings.OocOn, c.value);
    const auto lines = machine_.DebugLines(engine_);
    if (c.warning == nullptr) {
      EXPECT_EQ(lines.size(), lines_before);
    } else {
      ASSERT_EQ(lines.size(), lines_before + 1);
      EXPECT_EQ(lines.back(), c.warning);
    }
  }
}

// Bytes that are no configuration (another program's data, a broken copy,
// a document far too large) never load as "every setting at its default":
// they are refused, traced, and the settings in force stay. They are not
// read again in every cycle, only at the next change.
TEST_F(Settings, ADocumentThatIsNoConfigurationIsRefusedAndTheSettingsStay) {
  // The fixed seed makes the 64 KB of noise the same on every run. The first byte is set so the
  // data cannot start with a byte-order mark.
  std::mt19937 random(23);
  std::vector<std::byte> noise(64 * 1024);
  for (std::byte& b : noise) b = static_cast<std::byte>(random() & 0xFF);
  noise[0] = std::byte{'x'};  // no byte-order mark by chance
  const auto utf16 = [](std::wstring_view text) {
    std::vector<std::byte> bytes = {std::byte{0xFF}, std::byte{0xFE}};
    const auto units = Utf16Bytes(text, false);
    bytes.insert(bytes.end(), units.begin(), units.end());
    return bytes;
  };
  // The loop grows the text until its UTF-16 size alone exceeds kMaxDocumentBytes, so its only
  // fault is its size.
  std::wstring huge = L"[Performance]\r\nUpdateSpeedCore=500\r\n";
  while (huge.size() * 2 <= kMaxDocumentBytes) huge += L"OocExclusions=a.exe\r\n";
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    const wchar_t* reason;
  } cases[] = {
      {"64 KB of random bytes", noise, L"no section and no key of the configuration"},
      {"text without a section or an entry", utf16(L"Dear diary,\r\ntoday nothing happened.\r\n"),
       L"no section and no key of the configuration"},
      {"keys of another program", utf16(L"Width=640\r\nHeight=480\r\n"),
       L"no section and no key of the configuration"},
      {"only text after a NUL", utf16(std::wstring(L"\0UpdateSpeedCore=500", 20)),
       L"no section and no key of the configuration"},
      {"a configuration larger than 1 MB", utf16(huge), L"more than the 1048576 bytes"},
  };
  // Every case ends the same way: Load fails, the earlier values, lists and snapshot stay, and the
  // last trace line is an ERROR carrying both the reason and "the settings in force are kept".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDocument(L"UpdateSpeedCore=300\nAllowedProcesses=a.exe\nOocOn=False");
    CSettings settings(platform_, 4);
    ASSERT_TRUE(settings.Load());
    machine_.SetRegistryValue(RegistryRoot::kCurrentUser, L"alice", kDedodezoKey, L"Config",
                              platform::kRegBinary, c.bytes);
    const std::size_t lines_before = machine_.DebugLines(engine_).size();
    EXPECT_FALSE(settings.Load());
    EXPECT_EQ(settings.UpdateSpeedCore, 300);
    EXPECT_FALSE(settings.OocOn);
    EXPECT_EQ(settings.AllowedProcesses.Entries(), std::vector<std::wstring>{L"a.exe"});
    EXPECT_EQ(settings.Snapshot()->UpdateSpeedCore, 300);
    const auto lines = machine_.DebugLines(engine_);
    ASSERT_GE(lines.size(), lines_before + 1);
    EXPECT_TRUE(lines.back().starts_with(L"ERROR: configuration not loaded: "))
        << testing::PrintToString(lines.back());
    EXPECT_NE(lines.back().find(c.reason), std::wstring::npos)
        << testing::PrintToString(lines.back());
    EXPECT_NE(lines.back().find(L"the settings in force are kept"), std::wstring::npos);
    // Not read again until the next change.
    EXPECT_FALSE(settings.ShouldReload(0));
  }
  // Some sections or one known key make a configuration, and so does nothing.
  for (const std::wstring_view text :
       {std::wstring_view(L"[Mine]\r\nWidth=640"), std::wstring_view(L"Width=640\r\nOocOn=True"),
        std::wstring_view(L"\r\n  \r\n")}) {
    StoreDocument(text);
    CSettings settings(platform_, 4);
    EXPECT_TRUE(settings.Load()) << testing::PrintToString(std::wstring(text));
  }
}

// A document stored as UTF-8 with its byte-order mark is read as UTF-8.
TEST_F(Settings, Utf8DocumentWithItsMarkLoads) {
  // Starts with the UTF-8 byte-order mark. The é is encoded as two bytes and comes back as one
  // character, folded to lower case with the rest of the name, and the load adds no warning.
  const std::string utf8 =
      "\xEF\xBB\xBF[ProcessAllowances]\r\nDisallowedProcesses=Caf\xC3\xA9.exe\r\n"
      "[Performance]\r\nUpdateSpeedCore=250\r\n";
  std::vector<std::byte> bytes;
  for (char c : utf8) bytes.push_back(static_cast<std::byte>(c));
  machine_.SetRegistryValue(RegistryRoot::kCurrentUser, L"alice", kDedodezoKey, L"Config",
                            platform::kRegBinary, bytes);
  CSettings settings(platform_, 4);
  const std::size_t lines_before = machine_.DebugLines(engine_).size();
  ASSERT_TRUE(settings.Load());
  EXPECT_EQ(settings.DisallowedProcesses.Entries(), std::vector<std::wstring>{L"caf\u00e9.exe"});
  EXPECT_EQ(settings.UpdateSpeedCore, 250);
  EXPECT_EQ(machine_.DebugLines(engine_).size(), lines_before);
}

}  // namespace
}  // namespace zp::config
