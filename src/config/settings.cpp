#include "config/settings.h"

#include <variant>

#include "config/pattern.h"
#include "config/registry_values.h"
#include "config/text.h"
#include "log/debug_trace.h"

namespace zp::config {
namespace {

using V = SettingValues;

enum class List {
  kOocExclusions,
  kOocHardCodedExclusionOverrides,
  kForegroundBoostExclusions,
  kAllowedProcesses,
  kDisallowedProcesses,
  kInstanceLimitedProcesses,
  kProcessThrottles,
  kOneTimeProcessThrottles,
  kDefaultPriorities,
  kDefaultIOPriorities,
  kDefaultMemoryPriorities,
  kDisableThreadPriorityBoost,
  kDefaultAffinities,
  kKeepRunningProcesses,
  kWatchdogRules2,
  kAutomaticHighPerfModeProcessPaths,
  kDisplay,
  kPC,
  kAllowDisplaysPreventPC,
  kDefaultPowerSchemes,
  kPowerSaverExclusions,
  kDisabledKTProfiles,
};
struct Version {};
// Integers written with "%u".
using Unsigned = std::uint32_t V::*;
using Field = std::variant<bool V::*, std::int32_t V::*, Unsigned, std::wstring V::*, List, Version>;

struct Key {
  const wchar_t* section;
  const wchar_t* name;
  Field field;
};

// Every key in the order the document is written; sections recur where the
// written document has always repeated them.
const Key kKeys[] = {
    {L"Administration", L"Version", Version{}},
    {L"Administration", L"ConfigPasswordMD5", &V::ConfigPasswordMD5},
    {L"OutOfControlProcessRestraint", L"OocOn", &V::OocOn},
    {L"OutOfControlProcessRestraint", L"Exp3", &V::Exp3},
    {L"Advanced", L"pmopt0", &V::pmopt0},
    {L"Advanced", L"pmopt1", &V::pmopt1},
    {L"OutOfControlProcessRestraint", L"DisableEvenorWhenSysIdle", &V::DisableEvenorWhenSysIdle},
    {L"OutOfControlProcessRestraint", L"EvenorDropOneRandomCore", &V::EvenorDropOneRandomCore},
    {L"OutOfControlProcessRestraint", L"OocDisableCoreParkingWhileIn", &V::OocDisableCoreParkingWhileIn},
    {L"OutOfControlProcessRestraint", L"DisableEvenorIfSysIdleThisManyMS", &V::DisableEvenorIfSysIdleThisManyMS},
    {L"OutOfControlProcessRestraint", L"TotalProcessorUsageBeforeRestraint", &V::TotalProcessorUsageBeforeRestraint},
    {L"OutOfControlProcessRestraint", L"PerProcessUsageBeforeRestraint", &V::PerProcessUsageBeforeRestraint},
    {L"OutOfControlProcessRestraint", L"TimeOverQuotaBeforeRestraint", &V::TimeOverQuotaBeforeRestraint},
    {L"OutOfControlProcessRestraint", L"PerProcessUsageForRestore", &V::PerProcessUsageForRestore},
    {L"OutOfControlProcessRestraint", L"PlayOnRestraint", &V::PlayOnRestraint},
    {L"OutOfControlProcessRestraint", L"PlayOnRestore", &V::PlayOnRestore},
    {L"OutOfControlProcessRestraint", L"MinimumTimeOfRestraint", &V::MinimumTimeOfRestraint},
    {L"OutOfControlProcessRestraint", L"MaximumTimeOfRestraint", &V::MaximumTimeOfRestraint},
    {L"OutOfControlProcessRestraint", L"TameOnlyNormal", &V::TameOnlyNormal},
    {L"OutOfControlProcessRestraint", L"LowerToIdleInsteadOfBelowNormal", &V::LowerToIdleInsteadOfBelowNormal},
    {L"OutOfControlProcessRestraint", L"ExcludeServices", &V::ExcludeServices},
    {L"OutOfControlProcessRestraint", L"PlaySoundOnRestraint", &V::PlaySoundOnRestraint},
    {L"OutOfControlProcessRestraint", L"PlaySoundOnRestore", &V::PlaySoundOnRestore},
    {L"OutOfControlProcessRestraint", L"RestrainByAffinity", &V::RestrainByAffinity},
    {L"OutOfControlProcessRestraint", L"ExcludeForegroundProcesses", &V::ExcludeForegroundProcesses},
    {L"OutOfControlProcessRestraint", L"DoNotLowerPriorityClass", &V::DoNotLowerPriorityClass},
    {L"OutOfControlProcessRestraint", L"RoundRobinAffinitySelection", &V::RoundRobinAffinitySelection},
    {L"OutOfControlProcessRestraint", L"LowerIOPriorityDuringRestraint", &V::LowerIOPriorityDuringRestraint},
    {L"OutOfControlProcessRestraint", L"MatchExclusionsByPathnameToo", &V::MatchExclusionsByPathnameToo},
    {L"OutOfControlProcessRestraint", L"OocExclusions", List::kOocExclusions},
    {L"OutOfControlProcessRestraint", L"OocHardCodedExclusionOverrides", List::kOocHardCodedExclusionOverrides},
    {L"rare", L"amm", &V::amm},
    {L"GUI", L"HideProcessIcons", &V::HideProcessIcons},
    {L"GUI", L"ClearLogAtExit", &V::ClearLogAtExit},
    {L"GUI", L"ShowMemoryLoadGraph", &V::ShowMemoryLoadGraph},
    {L"GUI", L"ShowPerCoreUtilGraph", &V::ShowPerCoreUtilGraph},
    {L"GUI", L"ShowPerCoreFreqGraph", &V::ShowPerCoreFreqGraph},
    {L"GUI", L"ShowGraphLegend", &V::ShowGraphLegend},
    {L"GUI", L"ShowGraphCPU", &V::ShowGraphCPU},
    {L"GUI", L"ShowGraphResponsiveness", &V::ShowGraphResponsiveness},
    {L"GUI", L"ShowGraphMemoryLoad", &V::ShowGraphMemoryLoad},
    {L"GUI", L"ShowGraphEvenorEvents", &V::ShowGraphEvenorEvents},
    {L"GUI", L"ShowGraphSelectedProcessesCPUHistory", &V::ShowGraphSelectedProcessesCPUHistory},
    {L"GUI", L"ShowThreadsAndModulesView", &V::ShowThreadsAndModulesView},
    {L"GUI", L"ShowGridLinesInListViews", &V::ShowGridLinesInListViews},
    {L"Advanced", L"AutomaticUpdate", &V::AutomaticUpdate},
    {L"Advanced", L"RoundRobinSkipCore0", &V::RoundRobinSkipCore0},
    {L"Performance", L"DelayStartMins", &V::DelayStartMins},
    {L"Performance", L"DefaultsLevel", &V::DefaultsLevel},
    {L"Performance", L"UpdateSpeedGUI", &V::UpdateSpeedGUI},
    {L"Performance", L"UpdateSpeedCore", &V::UpdateSpeedCore},
    {L"Performance", L"ManageOnlyCurrentUser", &V::ManageOnlyCurrentUser},
    {L"Performance", L"ExitOnCloseWindow", &V::ExitOnCloseWindow},
    {L"Performance", L"SoundsOff", &V::SoundsOff},
    {L"Performance", L"AggressivelyTrimProcessQuarlWorkingSet", &V::AggressivelyTrimProcessQuarlWorkingSet},
    {L"Performance", L"CloseApplicationTimeoutSeconds", &V::CloseApplicationTimeoutSeconds},
    {L"Performance", L"ForcedMode", &V::ForcedMode},
    {L"Performance", L"IgnoreProtectedProcesses", &V::IgnoreProtectedProcesses},
    {L"ForegroundBoosting", L"BoostForegroundThread", &V::BoostForegroundThread},
    {L"ForegroundBoosting", L"BoostForegroundProcess", &V::BoostForegroundProcess},
    {L"ForegroundBoosting", L"ForegroundBoostExclusions", List::kForegroundBoostExclusions},
    {L"SystemTrayIcon", L"UseStaticIcon", &V::UseStaticIcon},
    {L"SystemTrayIcon", L"ShowResponsivnessInTrayInsteadOfProcessorUsage", &V::ShowResponsivnessInTrayInsteadOfProcessorUsage},
    {L"Logging", L"LogDisable", &V::LogDisable},
    {L"Logging", L"LogEmitCSV", &V::LogEmitCSV},
    {L"Logging", L"LogPruning", &V::LogPruning},
    {L"Logging", L"LogEvenorParkingChanges", &V::LogEvenorParkingChanges},
    {L"Logging", L"LogProcessExecutions", &V::LogProcessExecutions},
    {L"Logging", L"LogProcessTerminations", &V::LogProcessTerminations},
    {L"Logging", L"LogProcessesDisallowed", &V::LogProcessesDisallowed},
    {L"Logging", L"LogDefaultPriorityAdjustments", &V::LogDefaultPriorityAdjustments},
    {L"Logging", L"LogDefaultAffinityAdjustments", &V::LogDefaultAffinityAdjustments},
    {L"Logging", L"LogOutOfControlProcessesRestrained", &V::LogOutOfControlProcessesRestrained},
    {L"Logging", L"LogOutOfControlProcessesRestored2", &V::LogOutOfControlProcessesRestored2},
    {L"Logging", L"LogInstanceLimitTerminations", &V::LogInstanceLimitTerminations},
    {L"Logging", L"LogPowerProfileChanges", &V::LogPowerProfileChanges},
    {L"MemoryManagement", L"TrimAllProcessesAtThisIntervalInMs", &V::TrimAllProcessesAtThisIntervalInMs},
    {L"Debug", L"DebugLogging", &V::DebugLogging},
    {L"SysTrayBalloons", L"EnableSystemTrayNotification", &V::EnableSystemTrayNotification},
    {L"SysTrayBalloons", L"BalloonTipDuration", &V::BalloonTipDuration},
    {L"SysTrayBalloons", L"ShowBalloonsForOocPriorityRestoration", &V::ShowBalloonsForOocPriorityRestoration},
    {L"ProcessAllowances", L"ApplyInstanceCountLimitsToAllUsers", &V::ApplyInstanceCountLimitsToAllUsers},
    {L"ProcessAllowances", L"SendTerminationNotificationMessage", &V::SendTerminationNotificationMessage},
    {L"ProcessAllowances", L"AllowedProcesses", List::kAllowedProcesses},
    {L"ProcessAllowances", L"DisallowedProcesses", List::kDisallowedProcesses},
    {L"ProcessAllowances", L"InstanceLimitedProcesses", List::kInstanceLimitedProcesses},
    {L"ProcessAllowances", L"ProcessThrottles", List::kProcessThrottles},
    {L"ProcessAllowances", L"OneTimeProcessThrottles", List::kOneTimeProcessThrottles},
    {L"ProcessDefaults", L"DefaultPriorities", List::kDefaultPriorities},
    {L"ProcessDefaults", L"DefaultIOPriorities", List::kDefaultIOPriorities},
    {L"ProcessDefaults", L"DefaultMemoryPriorities", List::kDefaultMemoryPriorities},
    {L"ProcessDefaults", L"DisableThreadPriorityBoost", List::kDisableThreadPriorityBoost},
    {L"ProcessDefaults", L"DefaultAffinities", List::kDefaultAffinities},
    {L"ProcessDefaults", L"KeepRunningProcesses", List::kKeepRunningProcesses},
    {L"ProcessDefaults", L"MatchWildcardsToPathnames", &V::MatchWildcardsToPathnames},
    {L"AdvancedRules", L"DivideCPUPercentThresholdsBySystemCPUCount", &V::DivideCPUPercentThresholdsBySystemCPUCount},
    {L"AdvancedRules", L"WatchdogRules2", List::kWatchdogRules2},
    {L"HighPerfMode", L"HighPerfModeEnabled", &V::HighPerfModeEnabled},
    {L"Classifications", L"AutomaticHighPerfModeProcessPaths", List::kAutomaticHighPerfModeProcessPaths},
    {L"PowerManagement", L"Display", List::kDisplay},
    {L"PowerManagement", L"PC", List::kPC},
    {L"PowerManagement", L"AllowDisplaysPreventPC", List::kAllowDisplaysPreventPC},
    {L"ProcessDefaults", L"DefaultPowerSchemes", List::kDefaultPowerSchemes},
    {L"PowerSaver", L"PowerSaver_IdleTime", &V::PowerSaver_IdleTime},
    {L"PowerSaver", L"EnergySaverEnabled", &V::EnergySaverEnabled},
    {L"PowerSaver", L"EnergySaverForceActivePowerProfile", &V::EnergySaverForceActivePowerProfile},
    {L"PowerSaver", L"EnergySaverUpPowerProfileName", &V::EnergySaverUpPowerProfileName},
    {L"PowerSaver", L"EnergySaverEvents", &V::EnergySaverEvents},
    {L"PowerSaver", L"DisableEnergySaverWhenMultimediaRunning", &V::DisableEnergySaverWhenMultimediaRunning},
    {L"PowerSaver", L"DisableEnergySaverWhenGameRunning", &V::DisableEnergySaverWhenGameRunning},
    {L"PowerSaver", L"PowerSaver_TargetName", &V::PowerSaver_TargetName},
    {L"PowerSaver", L"PowerSaver_Exclusions", List::kPowerSaverExclusions},
    {L"Kinetra", L"Kinetra", &V::Kinetra},
    {L"Kinetra", L"DisabledKTProfiles", List::kDisabledKTProfiles},
};

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A path named on the command line may be longer than the 260 characters
// of the ConfigFile values.
constexpr std::size_t kResetFileValueBytes = 32768 * sizeof(std::uint16_t);

bool ValidInterfaceInterval(std::int32_t ms) {
  switch (ms) {
    case 0: case 250: case 500: case 1000: case 2000: case 5000: case 10000:
      return true;
    default:
      return false;
  }
}

}  // namespace

CSettings::CSettings(platform::Platform& platform, std::uint32_t logical_processors)
    : platform_(platform),
      logical_processors_(logical_processors),
      storage_(platform),
      location_(platform),
      events_(platform) {
  // Names fold through this machine's case mapping from the first load on.
  UseCaseMapping(platform.system);
  SetDefaults();
  log_folder_ = location_.ResolveLogFolder();
  log_file_ = log_folder_ + L"\\yelbgvr.log";
  location_.MigrateOldLocation();
}

CSettings::~CSettings() = default;

void CSettings::ResolveSounds() {
  const auto resolve = [this](const wchar_t* name, const wchar_t* fallback) {
    const std::wstring path = location_.ResolveSound(name);
    return path.empty() ? location_.ResolveSound(fallback) : path;
  };
  restraint_sound_ = resolve(L"\\lower.wav", L"\\Windows Pop-up Blocked.wav");
  restore_sound_ = resolve(L"\\raise.wav", L"\\Windows Feed Discovered.wav");
}

void CSettings::SetDefaults() {
  std::lock_guard guard(lock_);
  // A reset keeps the password digest, which only companion programs
  // evaluate (the engine cannot set it again), and chosen sounds that still
  // exist.
  const std::wstring password = ConfigPasswordMD5;
  const std::wstring restraint_sound = PlayOnRestraint;
  const std::wstring restore_sound = PlayOnRestore;
  static_cast<SettingValues&>(*this) = SettingValues{};
  ConfigPasswordMD5 = password;
  // A reset differs from the defaults of a missing key in a few places.
  LogEvenorParkingChanges = true;
  LogProcessTerminations = true;
  PowerSaver_IdleTime = 0;
  DisableEnergySaverWhenMultimediaRunning = false;
  TotalProcessorUsageBeforeRestraint = DefaultTotalProcessorUsageBeforeRestraint(logical_processors_);
  PerProcessUsageBeforeRestraint = DefaultPerProcessUsageBeforeRestraint(logical_processors_);
  PerProcessUsageForRestore = DefaultPerProcessUsageForRestore(logical_processors_);
  TimeOverQuotaBeforeRestraint = 1100;
  DefaultsLevel = kResetDefaultsLevel;
  ResolveSounds();
  const auto existing_or = [this](const std::wstring& chosen, const std::wstring& resolved) {
    return !chosen.empty() && platform_.files.Exists(chosen) ? chosen : resolved;
  };
  PlayOnRestraint = existing_or(restraint_sound, restraint_sound_);
  PlayOnRestore = existing_or(restore_sound, restore_sound_);

  const auto graphs = ReadDword(platform_.registry, platform::RegistryRoot::kCurrentUser,
                                kCompanionKey, L"GraphVisibility");
  graphs_hidden_ = graphs && *graphs == 0;
  const auto theme = ReadDword(platform_.registry, platform::RegistryRoot::kCurrentUser,
                               kCompanionKey, L"ThemeLocked");
  theme_locked_ = theme && *theme != 0;
  ClearLists();
}

void CSettings::ClearLists() {
  OocExclusions.Load(L"");
  OocHardCodedExclusionOverrides.Load(L"");
  ForegroundBoostExclusions.Load(L"");
  AllowedProcesses.Load(L"");
  DisallowedProcesses.Load(L"");
  InstanceLimitedProcesses.Load(L"");
  ProcessThrottles.Load(L"");
  OneTimeProcessThrottles.Load(L"");
  DefaultPriorities.Load(L"");
  DefaultIOPriorities.Load(L"");
  DefaultMemoryPriorities.Load(L"");
  DisableThreadPriorityBoost.Load(L"");
  DefaultAffinities.Load(L"", logical_processors_);
  KeepRunningProcesses.Load(L"");
  DefaultPowerSchemes.Load(L"", *plans_);
  WatchdogRules2.Load(L"");
  AutomaticHighPerfModeProcessPaths.Load(L"");
  PowerRequests.Load(L"", L"", L"");
  PowerSaver_Exclusions.Load(L"");
  DisabledKTProfiles.Load(platform_.debug, L"");
}

std::wstring CSettings::ResolveConfigPath() {
  std::lock_guard guard(lock_);
  if (config_path_.empty()) config_path_ = location_.ResolveConfigPath();
  return config_path_;
}

void CSettings::UseNamedConfigFile(const std::wstring& path, bool forget_write_time) {
  std::lock_guard guard(lock_);
  config_path_ = path;
  if (forget_write_time) seen_write_time_.reset();
  platform::Registry& registry = platform_.registry;
  const auto reset_for = ReadString(registry, platform::RegistryRoot::kCurrentUser, kDedodezoKey,
                                    kResetFileValue, kResetFileValueBytes);
  const bool reset_before = reset_for && EqualsIgnoreCase(*reset_for, path);
  if (platform_.files.Exists(path)) {
    // Should the file go again, the next start resets as for any other.
    if (reset_before) {
      DeleteValue(registry, platform::RegistryRoot::kCurrentUser, kDedodezoKey, kResetFileValue);
    }
    return;
  }
  if (reset_before) {
    // The configuration was reset for this file at an earlier start that
    // could not create it; what was configured since stays. The file is
    // made now if it can be.
    log::Trace(platform_.debug,
               L"WARNING: configuration file %s still does not exist; the stored configuration "
               L"is kept",
               path);
    if (Load() && CreateNamedConfigFile(path)) {
      DeleteValue(registry, platform::RegistryRoot::kCurrentUser, kDedodezoKey, kResetFileValue);
    }
    config_path_ = path;
    return;
  }
  if (ResetStoredConfiguration(path)) {
    // The named file marks that the default configuration has been stored;
    // without it (or the note of the reset when it cannot be made) every
    // later start would reset the configuration again.
    if (CreateNamedConfigFile(path)) {
      DeleteValue(registry, platform::RegistryRoot::kCurrentUser, kDedodezoKey, kResetFileValue);
    } else {
      log::Trace(platform_.debug,
                 L"ERROR: configuration file cannot be created: %s; the configuration was reset "
                 L"once and is kept on later starts",
                 storage_.failure());
      WriteString(registry, platform::RegistryRoot::kCurrentUser, kDedodezoKey, kResetFileValue,
                  path);
    }
  }
  config_path_ = path;
}

bool CSettings::CreateNamedConfigFile(const std::wstring& path) {
  CreateFolders(platform_.files, FolderOf(path));
  return storage_.WriteFile(path, ToEntries());
}

bool CSettings::ResetStoredConfiguration(const std::wstring& path) {
  // What survives a reset (the password digest, chosen sounds) comes from
  // the stored document.
  Load();
  if (const auto previous = storage_.LoadDocumentBytes()) {
    // One mistyped path must not wipe a configuration beyond recovery.
    if (!WriteBinary(platform_.registry, platform::RegistryRoot::kCurrentUser, kDedodezoKey,
                     kConfigBackupValue, *previous)) {
      log::Trace(platform_.debug,
                 L"ERROR: configuration file %s does not exist, but the stored configuration "
                 L"cannot be kept in the registry value %s; it is not reset",
                 path, kConfigBackupValue);
      return false;
    }
    log::Trace(platform_.debug,
               L"WARNING: configuration reset to defaults because %s does not exist; the "
               L"previous configuration is kept in the registry value %s",
               path, kConfigBackupValue);
  }
  SetDefaults();
  return Save();
}

bool CSettings::Load() {
  std::lock_guard guard(lock_);
  ResolveConfigPath();
  std::wstring temporary;
  const auto entries = storage_.LoadDocument(&temporary);
  if (temporary != last_read_path_) {
    last_read_path_ = temporary;
    network_location_ = storage_.IsNetworkPath(temporary);
  }
  // The document lives in the registry; the path the engine checks for
  // changes is the one it last moved the document through.
  config_path_ = temporary;
  if (!entries) {
    // The settings and rules in force stay: a document that cannot be read
    // for a moment is no reason to drop every rule. The governor cycle tries
    // again until it can be read.
    reload_pending_ = true;
    log::Trace(platform_.debug,
               L"ERROR: configuration not loaded: %s; the settings in force are kept",
               storage_.failure());
    return false;
  }
  reload_pending_ = false;
  FromEntries(*entries);
  ApplyLoadCorrections();
  log_folder_ = location_.ResolveLogFolder();
  log_file_ = log_folder_ + L"\\yelbgvr.log";
  loaded_ = true;
  loaded_at_ = platform_.clock.TickCount();
  return true;
}

void CSettings::FromEntries(const IniEntries& ini) {
  SettingValues defaults;
  defaults.TotalProcessorUsageBeforeRestraint =
      DefaultTotalProcessorUsageBeforeRestraint(logical_processors_);
  defaults.PerProcessUsageForRestore = DefaultPerProcessUsageForRestore(logical_processors_);
  // Missing sounds are the resolved ones, never what an earlier document
  // named.
  defaults.PlayOnRestraint = restraint_sound_;
  defaults.PlayOnRestore = restore_sound_;
  const auto text = [&ini](const wchar_t* key) { return ini.GetString(key, L""); };
  // A value that is no number keeps the key's default: read as 0 (as the C
  // runtime would), a threshold of 0 restrains every process there is.
  const auto number = [&](const wchar_t* key, std::int64_t fallback, bool is_unsigned) {
    const std::optional<std::wstring> value = ini.Find(key);
    if (!value) return fallback;
    const std::optional<std::int64_t> parsed = ParseWholeNumber(*value);
    const wchar_t* problem = nullptr;
    if (!parsed) {
      problem = L"is not a number";
    } else if (is_unsigned && *parsed < 0) {
      problem = L"is negative";
    } else if (*parsed > (is_unsigned ? std::int64_t{UINT32_MAX} : std::int64_t{INT32_MAX}) ||
               *parsed < (is_unsigned ? 0 : std::int64_t{INT32_MIN})) {
      problem = L"is out of range";
    }
    if (problem == nullptr) return *parsed;
    log::Trace(platform_.debug, L"WARNING: configuration value %s=%s %s; the default %s is used",
               key, *value, problem, std::to_wstring(fallback));
    return fallback;
  };

  for (const Key& key : kKeys) {
    std::visit(Overloaded{
                   [&](bool V::*m) { this->*m = ini.GetBoolean(key.name, defaults.*m); },
                   [&](std::int32_t V::*m) {
                     this->*m = static_cast<std::int32_t>(number(key.name, defaults.*m, false));
                   },
                   [&](Unsigned m) {
                     this->*m = static_cast<std::uint32_t>(number(key.name, defaults.*m, true));
                   },
                   [&](std::wstring V::*m) { this->*m = ini.GetString(key.name, defaults.*m); },
                   [](Version) {},
                   [&](List list) {
                     switch (list) {
                       case List::kOocExclusions: OocExclusions.Load(text(key.name)); break;
                       case List::kOocHardCodedExclusionOverrides:
                         OocHardCodedExclusionOverrides.Load(text(key.name), Duplicates::kRemove);
                         break;
                       case List::kForegroundBoostExclusions: ForegroundBoostExclusions.Load(text(key.name)); break;
                       case List::kAllowedProcesses:
                         AllowedProcesses.Load(text(key.name), Duplicates::kRemove);
                         break;
                       case List::kDisallowedProcesses:
                         DisallowedProcesses.Load(text(key.name), Duplicates::kRemove);
                         break;
                       case List::kInstanceLimitedProcesses: InstanceLimitedProcesses.Load(text(key.name)); break;
                       case List::kProcessThrottles: ProcessThrottles.Load(text(key.name)); break;
                       case List::kOneTimeProcessThrottles: OneTimeProcessThrottles.Load(text(key.name)); break;
                       case List::kDefaultPriorities: DefaultPriorities.Load(text(key.name)); break;
                       case List::kDefaultIOPriorities: DefaultIOPriorities.Load(text(key.name)); break;
                       case List::kDefaultMemoryPriorities: DefaultMemoryPriorities.Load(text(key.name)); break;
                       case List::kDisableThreadPriorityBoost:
                         // An older key of the same list is still read.
                         DisableThreadPriorityBoost.Load(JoinListTexts(
                             text(L"DisableThreadPriorityBoostBoost"), text(key.name)));
                         break;
                       case List::kDefaultAffinities: DefaultAffinities.Load(text(key.name), logical_processors_); break;
                       case List::kKeepRunningProcesses: KeepRunningProcesses.Load(text(key.name)); break;
                       case List::kWatchdogRules2: WatchdogRules2.Load(text(key.name)); break;
                       case List::kAutomaticHighPerfModeProcessPaths:
                         AutomaticHighPerfModeProcessPaths.Load(text(key.name),
                                                                Duplicates::kRemove);
                         break;
                       case List::kDisplay:
                         PowerRequests.Load(text(L"Display"), text(L"PC"), text(L"AllowDisplaysPreventPC"));
                         break;
                       case List::kPC:
                       case List::kAllowDisplaysPreventPC:
                         break;  // loaded with Display
                       case List::kDefaultPowerSchemes:
                         DefaultPowerSchemes.Load(
                             JoinListTexts(text(key.name), text(L"DefaultPowerSchemesEx")), *plans_);
                         break;
                       case List::kPowerSaverExclusions: PowerSaver_Exclusions.Load(text(key.name)); break;
                       case List::kDisabledKTProfiles: DisabledKTProfiles.Load(platform_.debug, text(key.name)); break;
                     }
                   },
               },
               key.field);
  }
}

void CSettings::ApplyLoadCorrections() {
  if (!ValidInterfaceInterval(UpdateSpeedGUI)) UpdateSpeedGUI = 1000;
  // An interval of 0 would make the governor spin on a processor; it is
  // treated like the other too-small values.
  if (UpdateSpeedCore < 10) UpdateSpeedCore = 100;
  if (PowerSaver_IdleTime < 0) PowerSaver_IdleTime = 1;
  if (EnergySaverUpPowerProfileName.empty()) EnergySaverForceActivePowerProfile = false;
}

IniEntries CSettings::ToEntries() {
  IniEntries ini;
  for (const Key& key : kKeys) {
    std::wstring value = std::visit(
        Overloaded{
            [&](bool V::*m) { return std::wstring(BooleanText(this->*m)); },
            [&](std::int32_t V::*m) { return std::to_wstring(this->*m); },
            [&](Unsigned m) { return std::to_wstring(this->*m); },
            [&](std::wstring V::*m) { return this->*m; },
            [](Version) { return std::to_wstring(kDocumentVersion); },
            [&](List list) -> std::wstring {
              switch (list) {
                case List::kOocExclusions: return OocExclusions.Save();
                case List::kOocHardCodedExclusionOverrides: return OocHardCodedExclusionOverrides.Save();
                case List::kForegroundBoostExclusions: return ForegroundBoostExclusions.Save();
                case List::kAllowedProcesses: return AllowedProcesses.Save();
                case List::kDisallowedProcesses: return DisallowedProcesses.Save();
                case List::kInstanceLimitedProcesses: return InstanceLimitedProcesses.Save();
                case List::kProcessThrottles: return ProcessThrottles.Save();
                case List::kOneTimeProcessThrottles: return OneTimeProcessThrottles.Save();
                case List::kDefaultPriorities: return DefaultPriorities.Save();
                case List::kDefaultIOPriorities: return DefaultIOPriorities.Save();
                case List::kDefaultMemoryPriorities: return DefaultMemoryPriorities.Save();
                case List::kDisableThreadPriorityBoost: return DisableThreadPriorityBoost.Save();
                case List::kDefaultAffinities: return DefaultAffinities.Save();
                case List::kKeepRunningProcesses: return KeepRunningProcesses.Save();
                case List::kWatchdogRules2: return WatchdogRules2.Save();
                case List::kAutomaticHighPerfModeProcessPaths: return AutomaticHighPerfModeProcessPaths.Save();
                case List::kDisplay: return PowerRequests.SaveDisplay();
                case List::kPC: return PowerRequests.SavePC();
                case List::kAllowDisplaysPreventPC: return PowerRequests.SaveAllowDisplaysPreventPC();
                case List::kDefaultPowerSchemes: return DefaultPowerSchemes.Save(*plans_);
                case List::kPowerSaverExclusions: return PowerSaver_Exclusions.Save();
                case List::kDisabledKTProfiles: return DisabledKTProfiles.Save(platform_.debug);
              }
              return {};
            },
        },
        key.field);
    ini.Add(key.section, key.name, std::move(value));
  }
  return ini;
}

bool CSettings::Save() {
  bool saved = false;
  {
    std::lock_guard guard(lock_);
    std::wstring temporary;
    saved = storage_.SaveDocument(ToEntries(), &temporary);
    config_path_ = temporary;
    if (!saved) {
      log::Trace(platform_.debug,
                 L"ERROR: configuration not saved: %s; the stored configuration is kept",
                 storage_.failure());
    }
  }
  // Nothing changed for the other programs (or a reload) to see.
  if (saved) events_.NotifySaved();
  return saved;
}

bool CSettings::HasConfigFileChanged() {
  std::lock_guard guard(lock_);
  std::optional<platform::FileTime> time;
  if (auto file = platform_.files.Open(config_path_, platform::kGenericRead,
                                       platform::kFileShareRead | platform::kFileShareWrite,
                                       platform::kOpenExisting, platform::kFileAttributeNormal)) {
    platform::FileTime t = 0;
    if (file->LastWriteTime(&t)) time = t;
  }
  const bool changed = !loaded_ || !time || time != seen_write_time_;
  seen_write_time_ = time;
  return changed;
}

bool CSettings::ShouldReload(std::uint32_t cycles_since_reload) {
  if (events_.Changed()) return true;
  // A document that could not be read is tried again in every cycle.
  if (reload_pending_) return true;
  if (events_.change_event_exists() && !network_location_) return false;
  return cycles_since_reload >= 600 && HasConfigFileChanged();
}

}  // namespace zp::config
