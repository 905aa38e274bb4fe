// Every scalar setting of the engine, named as its configuration key, with
// the value it takes when the document does not name it.
#pragma once

#include <cstdint>
#include <string>

namespace zp::config {

// CSettings derives from this struct, so the governor reads and changes these fields in place,
// while other threads get a whole copy through Snapshot; a field added here is copied and compared
// with no further code.
struct SettingValues {
  // Administration. Version is written, never read.
  std::wstring ConfigPasswordMD5;

  // rare
  bool amm = true;

  // OutOfControlProcessRestraint
  bool OocOn = true;
  bool Exp3 = true;
  bool DisableEvenorWhenSysIdle = false;
  bool EvenorDropOneRandomCore = false;
  bool OocDisableCoreParkingWhileIn = false;
  std::uint32_t DisableEvenorIfSysIdleThisManyMS = 30000;
  // Signed, unlike the per-process thresholds; 70 equals what
  // DefaultTotalProcessorUsageBeforeRestraint returns for an unknown processor count (0).
  std::int32_t TotalProcessorUsageBeforeRestraint = 70;  // by processor count
  // 20 equals DefaultPerProcessUsageBeforeRestraint(0), the unknown-count case; with 4 processors
  // that function gives 15.
  std::uint32_t PerProcessUsageBeforeRestraint = 20;
  std::uint32_t TimeOverQuotaBeforeRestraint = 1100;
  // 5 equals DefaultPerProcessUsageForRestore(0); with 1 processor that function gives 15, and
  // with 33 or more it gives 1.
  std::uint32_t PerProcessUsageForRestore = 5;  // by processor count
  // Empty here; CSettings keeps the sounds it finds for restraint and restore as the defaults of
  // these two fields.
  std::wstring PlayOnRestraint;                 // the resolved restraint sound
  std::wstring PlayOnRestore;                   // the resolved restore sound
  std::uint32_t MinimumTimeOfRestraint = 4200;
  std::uint32_t MaximumTimeOfRestraint = 0;
  bool TameOnlyNormal = true;
  bool LowerToIdleInsteadOfBelowNormal = false;
  bool ExcludeServices = false;
  bool PlaySoundOnRestraint = false;
  bool PlaySoundOnRestore = false;
  bool RestrainByAffinity = false;
  bool ExcludeForegroundProcesses = true;
  bool DoNotLowerPriorityClass = false;
  bool RoundRobinAffinitySelection = false;
  bool LowerIOPriorityDuringRestraint = false;
  bool MatchExclusionsByPathnameToo = false;

  // GUI (the companion interface's)
  bool HideProcessIcons = false;
  bool ClearLogAtExit = false;
  bool ShowMemoryLoadGraph = true;
  bool ShowPerCoreUtilGraph = true;
  bool ShowPerCoreFreqGraph = true;
  bool ShowGraphLegend = true;
  bool ShowGraphCPU = true;
  bool ShowGraphResponsiveness = true;
  bool ShowGraphMemoryLoad = true;
  bool ShowGraphEvenorEvents = true;
  bool ShowGraphSelectedProcessesCPUHistory = true;
  bool ShowThreadsAndModulesView = false;
  bool ShowGridLinesInListViews = true;

  // Advanced
  bool pmopt0 = false;
  bool pmopt1 = false;
  bool AutomaticUpdate = false;
  bool RoundRobinSkipCore0 = false;

  // Performance
  std::uint32_t DelayStartMins = 0;
  std::int32_t DefaultsLevel = 0;
  std::int32_t UpdateSpeedGUI = 1000;
  std::int32_t UpdateSpeedCore = 1000;
  bool ManageOnlyCurrentUser = true;
  bool ExitOnCloseWindow = false;
  bool SoundsOff = true;
  bool AggressivelyTrimProcessQuarlWorkingSet = true;
  std::int32_t CloseApplicationTimeoutSeconds = 10;
  bool ForcedMode = false;
  bool IgnoreProtectedProcesses = true;

  // ForegroundBoosting
  bool BoostForegroundThread = false;
  bool BoostForegroundProcess = false;

  // SystemTrayIcon (the companion interface's)
  bool UseStaticIcon = false;
  bool ShowResponsivnessInTrayInsteadOfProcessorUsage = false;

  // Logging
  bool LogDisable = false;
  bool LogEmitCSV = false;
  bool LogPruning = true;
  bool LogEvenorParkingChanges = false;
  bool LogProcessExecutions = false;
  bool LogProcessTerminations = false;
  bool LogProcessesDisallowed = true;
  bool LogDefaultPriorityAdjustments = true;
  bool LogDefaultAffinityAdjustments = true;
  bool LogOutOfControlProcessesRestrained = true;
  bool LogOutOfControlProcessesRestored2 = true;
  bool LogInstanceLimitTerminations = true;
  bool LogPowerProfileChanges = true;

  // MemoryManagement
  std::int32_t TrimAllProcessesAtThisIntervalInMs = 0;

  // Debug
  bool DebugLogging = false;

  // SysTrayBalloons (the companion interface's)
  bool EnableSystemTrayNotification = false;
  std::int32_t BalloonTipDuration = 10000;
  bool ShowBalloonsForOocPriorityRestoration = false;

  // ProcessAllowances
  bool ApplyInstanceCountLimitsToAllUsers = false;
  bool SendTerminationNotificationMessage = false;

  // ProcessDefaults
  bool MatchWildcardsToPathnames = false;

  // AdvancedRules
  bool DivideCPUPercentThresholdsBySystemCPUCount = false;

  // HighPerfMode
  bool HighPerfModeEnabled = false;

  // PowerSaver
  std::int32_t PowerSaver_IdleTime = 5;
  bool EnergySaverEnabled = false;
  bool EnergySaverForceActivePowerProfile = false;
  std::wstring EnergySaverUpPowerProfileName;
  bool EnergySaverEvents = true;
  bool DisableEnergySaverWhenMultimediaRunning = true;
  bool DisableEnergySaverWhenGameRunning = true;
  // Resolved at each load into CSettings::PowerSaverTargetPlan, which stays nullopt while this is
  // empty or names no current plan.
  std::wstring PowerSaver_TargetName;

  // Kinetra
  bool Kinetra = true;

  // Defaulted, so it compares every member in declaration order and strings by content: two copies
  // are equal only when every setting matches, and each new field must itself support ==.
  bool operator==(const SettingValues&) const = default;
};

// Defaults that depend on the number of logical processors (0: unknown).
std::int32_t DefaultTotalProcessorUsageBeforeRestraint(std::uint32_t processors);
// Returns 20 for 0 processors, the table entry for 1 to 32, and 2 above 32, which is also the
// table's last entry.
std::uint32_t DefaultPerProcessUsageBeforeRestraint(std::uint32_t processors);
// Returns 5 for 0 processors, and 1 from 18 processors on: the table holds 1 from its 18th entry,
// and the function returns 1 above 32.
std::uint32_t DefaultPerProcessUsageForRestore(std::uint32_t processors);

}  // namespace zp::config
