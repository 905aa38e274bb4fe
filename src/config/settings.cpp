#include "config/settings.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "config/pattern.h"
#include "config/registry_values.h"
#include "config/text.h"
#include "log/debug_trace.h"

namespace zp::config {
namespace {

using V = SettingValues;
using S = CSettings;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Written, never read.
struct Version {};

// A scalar setting. Its correction, if it has one, replaces a loaded value
// the engine cannot work with; it runs once every key has been read, so it
// may look at the other settings.
template <typename T>
struct Scalar {
  using Correction = T (*)(T loaded, const SettingValues& settings);
  // Not explicit: a row names a setting without a correction by its member.
  constexpr Scalar(T V::*member_in, Correction correct_in = nullptr)
      : member(member_in), correct(correct_in) {}
  T V::*member;
  Correction correct;
};

// A value below kLeast is replaced by kInstead.
template <std::int32_t kLeast, std::int32_t kInstead>
std::int32_t ReplaceBelow(std::int32_t loaded, const SettingValues&) {
  return loaded < kLeast ? kInstead : loaded;
}

// The refresh intervals the companion interface offers; any other value is
// read as 1000.
constexpr std::int32_t kInterfaceIntervals[] = {0, 250, 500, 1000, 2000, 5000, 10000};
std::int32_t InterfaceInterval(std::int32_t ms, const SettingValues&) {
  return std::ranges::find(kInterfaceIntervals, ms) != std::end(kInterfaceIntervals) ? ms : 1000;
}

// There is no plan to force without its name.
bool OnlyWithUpPlanName(bool force, const SettingValues& settings) {
  return force && !settings.EnergySaverUpPowerProfileName.empty();
}

// A pattern list, and whether its load keeps only the first of equal
// entries.
struct Patterns {
  // Not explicit: a row names a list that keeps duplicates by its member.
  constexpr Patterns(CPatternList S::*member_in, Duplicates duplicates_in = Duplicates::kKeep)
      : member(member_in), duplicates(duplicates_in) {}
  CPatternList S::*member;
  Duplicates duplicates;
};

// The three lists behind the one lock of PowerRequests load together: their
// texts wait here until every key has been read.
struct PowerRequestTexts {
  std::wstring display;
  std::wstring pc;
  std::wstring allow_displays_prevent_pc;
};

// One of the lists of PowerRequests: where its text waits, and how it is
// written.
struct PowerRequest {
  std::wstring PowerRequestTexts::*text;
  std::wstring (CPowerRequestLists::*save)() const;
};

using Field = std::variant<Version, Scalar<bool>, Scalar<std::int32_t>,
                           // Integers written with "%u".
                           Scalar<std::uint32_t>, Scalar<std::wstring>, Patterns, PowerRequest,
                           COocExclusions S::*, CNameNumberList S::*, COneTimeThrottleList S::*,
                           CPairList S::*, CAffinityList S::*, CKeepRunningList S::*,
                           CPowerSchemeList S::*, CWatchdogRules S::*, CDisabledProfiles S::*>;

template <typename F>
inline constexpr bool kIsScalar = false;
template <typename T>
inline constexpr bool kIsScalar<Scalar<T>> = true;
template <typename F>
inline constexpr bool kIsList = !kIsScalar<F> && !std::is_same_v<F, Version>;

// Keys that hold more of a list: read with the list's own key and never
// written. The text of `before` (an older key) goes first, that of `after`
// last.
struct ReadAlso {
  const wchar_t* before = nullptr;
  const wchar_t* after = nullptr;
};

struct Key {
  const wchar_t* section;
  const wchar_t* name;
  Field field;
  ReadAlso also{};
};

// Every key in the order the document is written; sections recur where the
// written document has always repeated them. A setting or rule list is its
// row: load, corrections, save and clear walk these.
const Key kKeys[] = {
    {L"Administration", L"Version", Version{}},
    {L"Administration", L"ConfigPasswordMD5", &V::ConfigPasswordMD5},
    {L"OutOfControlProcessRestraint", L"OocOn", &V::OocOn},
    {L"OutOfControlProcessRestraint", L"Exp3", &V::Exp3},
    {L"Advanced", L"pmopt0", &V::pmopt0},
    {L"Advanced", L"pmopt1", &V::pmopt1},
    {L"OutOfControlProcessRestraint", L"DisableEvenorWhenSysIdle", &V::DisableEvenorWhenSysIdle},
    {L"OutOfControlProcessRestraint", L"EvenorDropOneRandomCore", &V::EvenorDropOneRandomCore},
    {L"OutOfControlProcessRestraint", L"OocDisableCoreParkingWhileIn",
     &V::OocDisableCoreParkingWhileIn},
    {L"OutOfControlProcessRestraint", L"DisableEvenorIfSysIdleThisManyMS",
     &V::DisableEvenorIfSysIdleThisManyMS},
    {L"OutOfControlProcessRestraint", L"TotalProcessorUsageBeforeRestraint",
     &V::TotalProcessorUsageBeforeRestraint},
    {L"OutOfControlProcessRestraint", L"PerProcessUsageBeforeRestraint",
     &V::PerProcessUsageBeforeRestraint},
    {L"OutOfControlProcessRestraint", L"TimeOverQuotaBeforeRestraint",
     &V::TimeOverQuotaBeforeRestraint},
    {L"OutOfControlProcessRestraint", L"PerProcessUsageForRestore", &V::PerProcessUsageForRestore},
    {L"OutOfControlProcessRestraint", L"PlayOnRestraint", &V::PlayOnRestraint},
    {L"OutOfControlProcessRestraint", L"PlayOnRestore", &V::PlayOnRestore},
    {L"OutOfControlProcessRestraint", L"MinimumTimeOfRestraint", &V::MinimumTimeOfRestraint},
    {L"OutOfControlProcessRestraint", L"MaximumTimeOfRestraint", &V::MaximumTimeOfRestraint},
    {L"OutOfControlProcessRestraint", L"TameOnlyNormal", &V::TameOnlyNormal},
    {L"OutOfControlProcessRestraint", L"LowerToIdleInsteadOfBelowNormal",
     &V::LowerToIdleInsteadOfBelowNormal},
    {L"OutOfControlProcessRestraint", L"ExcludeServices", &V::ExcludeServices},
    {L"OutOfControlProcessRestraint", L"PlaySoundOnRestraint", &V::PlaySoundOnRestraint},
    {L"OutOfControlProcessRestraint", L"PlaySoundOnRestore", &V::PlaySoundOnRestore},
    {L"OutOfControlProcessRestraint", L"RestrainByAffinity", &V::RestrainByAffinity},
    {L"OutOfControlProcessRestraint", L"ExcludeForegroundProcesses",
     &V::ExcludeForegroundProcesses},
    {L"OutOfControlProcessRestraint", L"DoNotLowerPriorityClass", &V::DoNotLowerPriorityClass},
    {L"OutOfControlProcessRestraint", L"RoundRobinAffinitySelection",
     &V::RoundRobinAffinitySelection},
    {L"OutOfControlProcessRestraint", L"LowerIOPriorityDuringRestraint",
     &V::LowerIOPriorityDuringRestraint},
    {L"OutOfControlProcessRestraint", L"MatchExclusionsByPathnameToo",
     &V::MatchExclusionsByPathnameToo},
    {L"OutOfControlProcessRestraint", L"OocExclusions", &S::OocExclusions},
    {L"OutOfControlProcessRestraint", L"OocHardCodedExclusionOverrides",
     Patterns{&S::OocHardCodedExclusionOverrides, Duplicates::kRemove}},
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
    {L"Performance", L"UpdateSpeedGUI", Scalar{&V::UpdateSpeedGUI, InterfaceInterval}},
    // An interval of 0 would make the governor spin on a processor; it is
    // treated like the other too-small values.
    {L"Performance", L"UpdateSpeedCore", Scalar{&V::UpdateSpeedCore, ReplaceBelow<10, 100>}},
    {L"Performance", L"ManageOnlyCurrentUser", &V::ManageOnlyCurrentUser},
    {L"Performance", L"ExitOnCloseWindow", &V::ExitOnCloseWindow},
    {L"Performance", L"SoundsOff", &V::SoundsOff},
    {L"Performance", L"AggressivelyTrimProcessQuarlWorkingSet",
     &V::AggressivelyTrimProcessQuarlWorkingSet},
    {L"Performance", L"CloseApplicationTimeoutSeconds", &V::CloseApplicationTimeoutSeconds},
    {L"Performance", L"ForcedMode", &V::ForcedMode},
    {L"Performance", L"IgnoreProtectedProcesses", &V::IgnoreProtectedProcesses},
    {L"ForegroundBoosting", L"BoostForegroundThread", &V::BoostForegroundThread},
    {L"ForegroundBoosting", L"BoostForegroundProcess", &V::BoostForegroundProcess},
    {L"ForegroundBoosting", L"ForegroundBoostExclusions", &S::ForegroundBoostExclusions},
    {L"SystemTrayIcon", L"UseStaticIcon", &V::UseStaticIcon},
    {L"SystemTrayIcon", L"ShowResponsivnessInTrayInsteadOfProcessorUsage",
     &V::ShowResponsivnessInTrayInsteadOfProcessorUsage},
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
    {L"MemoryManagement", L"TrimAllProcessesAtThisIntervalInMs",
     &V::TrimAllProcessesAtThisIntervalInMs},
    {L"Debug", L"DebugLogging", &V::DebugLogging},
    {L"SysTrayBalloons", L"EnableSystemTrayNotification", &V::EnableSystemTrayNotification},
    {L"SysTrayBalloons", L"BalloonTipDuration", &V::BalloonTipDuration},
    {L"SysTrayBalloons", L"ShowBalloonsForOocPriorityRestoration",
     &V::ShowBalloonsForOocPriorityRestoration},
    {L"ProcessAllowances", L"ApplyInstanceCountLimitsToAllUsers",
     &V::ApplyInstanceCountLimitsToAllUsers},
    {L"ProcessAllowances", L"SendTerminationNotificationMessage",
     &V::SendTerminationNotificationMessage},
    {L"ProcessAllowances", L"AllowedProcesses",
     Patterns{&S::AllowedProcesses, Duplicates::kRemove}},
    {L"ProcessAllowances", L"DisallowedProcesses",
     Patterns{&S::DisallowedProcesses, Duplicates::kRemove}},
    {L"ProcessAllowances", L"InstanceLimitedProcesses", &S::InstanceLimitedProcesses},
    {L"ProcessAllowances", L"ProcessThrottles", &S::ProcessThrottles},
    {L"ProcessAllowances", L"OneTimeProcessThrottles", &S::OneTimeProcessThrottles},
    {L"ProcessDefaults", L"DefaultPriorities", &S::DefaultPriorities},
    {L"ProcessDefaults", L"DefaultIOPriorities", &S::DefaultIOPriorities},
    {L"ProcessDefaults", L"DefaultMemoryPriorities", &S::DefaultMemoryPriorities},
    {L"ProcessDefaults", L"DisableThreadPriorityBoost", &S::DisableThreadPriorityBoost,
     ReadAlso{.before = L"DisableThreadPriorityBoostBoost"}},
    {L"ProcessDefaults", L"DefaultAffinities", &S::DefaultAffinities},
    {L"ProcessDefaults", L"KeepRunningProcesses", &S::KeepRunningProcesses},
    {L"ProcessDefaults", L"MatchWildcardsToPathnames", &V::MatchWildcardsToPathnames},
    {L"AdvancedRules", L"DivideCPUPercentThresholdsBySystemCPUCount",
     &V::DivideCPUPercentThresholdsBySystemCPUCount},
    {L"AdvancedRules", L"WatchdogRules2", &S::WatchdogRules2},
    {L"HighPerfMode", L"HighPerfModeEnabled", &V::HighPerfModeEnabled},
    {L"Classifications", L"AutomaticHighPerfModeProcessPaths",
     Patterns{&S::AutomaticHighPerfModeProcessPaths, Duplicates::kRemove}},
    {L"PowerManagement", L"Display",
     PowerRequest{&PowerRequestTexts::display, &CPowerRequestLists::SaveDisplay}},
    {L"PowerManagement", L"PC", PowerRequest{&PowerRequestTexts::pc, &CPowerRequestLists::SavePC}},
    {L"PowerManagement", L"AllowDisplaysPreventPC",
     PowerRequest{&PowerRequestTexts::allow_displays_prevent_pc,
                  &CPowerRequestLists::SaveAllowDisplaysPreventPC}},
    {L"ProcessDefaults", L"DefaultPowerSchemes", &S::DefaultPowerSchemes,
     ReadAlso{.after = L"DefaultPowerSchemesEx"}},
    {L"PowerSaver", L"PowerSaver_IdleTime", Scalar{&V::PowerSaver_IdleTime, ReplaceBelow<0, 1>}},
    {L"PowerSaver", L"EnergySaverEnabled", &V::EnergySaverEnabled},
    {L"PowerSaver", L"EnergySaverForceActivePowerProfile",
     Scalar{&V::EnergySaverForceActivePowerProfile, OnlyWithUpPlanName}},
    {L"PowerSaver", L"EnergySaverUpPowerProfileName", &V::EnergySaverUpPowerProfileName},
    {L"PowerSaver", L"EnergySaverEvents", &V::EnergySaverEvents},
    {L"PowerSaver", L"DisableEnergySaverWhenMultimediaRunning",
     &V::DisableEnergySaverWhenMultimediaRunning},
    {L"PowerSaver", L"DisableEnergySaverWhenGameRunning", &V::DisableEnergySaverWhenGameRunning},
    {L"PowerSaver", L"PowerSaver_TargetName", &V::PowerSaver_TargetName},
    {L"PowerSaver", L"PowerSaver_Exclusions", &S::PowerSaver_Exclusions},
    {L"Kinetra", L"Kinetra", &V::Kinetra},
    {L"Kinetra", L"DisabledKTProfiles", &S::DisabledKTProfiles},
};

// Checks of the elements of a rule list: one text per element that the
// list's load drops, given by the load itself into a list of its own, so
// that ZPctl refuses exactly what the engine leaves out. Pattern lists and
// the sets take any text.
using Problems = std::vector<std::wstring>;

ListReport Collect(Problems& problems) {
  return [&problems](const std::wstring& problem) { problems.push_back(problem); };
}

template <typename F>
void CheckListElements(const F&, std::wstring_view, Problems&) {}

template <typename List>
requires std::is_same_v<List, CNameNumberList> || std::is_same_v<List, COneTimeThrottleList> ||
    std::is_same_v<List, CKeepRunningList> || std::is_same_v<List, CWatchdogRules>
void CheckListElements(List S::*, std::wstring_view text, Problems& problems) {
  List().Load(text, Collect(problems));
}

void CheckListElements(CPairList S::*member, std::wstring_view text, Problems& problems) {
  const PairKey key = member == &S::DefaultIOPriorities       ? PairKey::kDefaultIOPriorities
                      : member == &S::DefaultMemoryPriorities ? PairKey::kDefaultMemoryPriorities
                                                              : PairKey::kDefaultPriorities;
  CPairList(key).Load(text, Collect(problems));
}

void CheckListElements(CAffinityList S::*, std::wstring_view text, Problems& problems) {
  CAffinityList().Load(text, 64, Collect(problems));
}

void CheckListElements(CPowerSchemeList S::*, std::wstring_view text, Problems& problems) {
  NoPlanNames plans;
  CPowerSchemeList().Load(text, plans, Collect(problems));
}

SettingKind KindOf(const Field& field) {
  return std::visit(Overloaded{
                        [](Version) { return SettingKind::kWrittenOnly; },
                        [](const Scalar<bool>&) { return SettingKind::kBoolean; },
                        [](const Scalar<std::int32_t>&) { return SettingKind::kInteger; },
                        [](const Scalar<std::uint32_t>&) { return SettingKind::kUnsigned; },
                        [](const Scalar<std::wstring>&) { return SettingKind::kText; },
                        [](const auto&) { return SettingKind::kList; },
                    },
                    field);
}

const Key* FindKey(std::wstring_view name) {
  for (const Key& key : kKeys) {
    if (EqualsIgnoreCase(key.name, name)) return &key;
    if (key.also.before != nullptr && EqualsIgnoreCase(key.also.before, name)) return &key;
    if (key.also.after != nullptr && EqualsIgnoreCase(key.also.after, name)) return &key;
  }
  return nullptr;
}

// A path named on the command line may be longer than the 260 characters
// of the ConfigFile values.
constexpr std::size_t kResetFileValueBytes = 32768 * sizeof(std::uint16_t);

// What some lists need besides their text to load and to save, and where
// a load tells the elements it drops.
struct ListContext {
  unsigned logical_processors;
  PlanNames& plans;
  platform::DebugOutput& debug;
  ListReport report{};
};

template <typename List>
void LoadList(List& list, std::wstring_view text, const ListContext& context) {
  list.Load(text, context.report);
}
void LoadList(CAffinityList& list, std::wstring_view text, const ListContext& context) {
  list.Load(text, context.logical_processors, context.report);
}
void LoadList(CPowerSchemeList& list, std::wstring_view text, const ListContext& context) {
  list.Load(text, context.plans, context.report);
}
void LoadList(COocExclusions& list, std::wstring_view text, const ListContext&) {
  list.Load(text);
}
void LoadList(CDisabledProfiles& list, std::wstring_view text, const ListContext& context) {
  list.Load(context.debug, text);
}

template <typename List>
std::wstring SaveList(const List& list, const ListContext&) {
  return list.Save();
}
std::wstring SaveList(const CPowerSchemeList& list, const ListContext& context) {
  return list.Save(context.plans);
}
std::wstring SaveList(const CDisabledProfiles& list, const ListContext& context) {
  return list.Save(context.debug);
}

// Loads the list of a row from its text.
template <typename List>
void LoadRow(S& settings, List S::*member, std::wstring_view text, const ListContext& context,
             PowerRequestTexts&) {
  LoadList(settings.*member, text, context);
}
void LoadRow(S& settings, const Patterns& patterns, std::wstring_view text, const ListContext&,
             PowerRequestTexts&) {
  (settings.*patterns.member).Load(text, patterns.duplicates);
}
void LoadRow(S&, const PowerRequest& request, std::wstring_view text, const ListContext&,
             PowerRequestTexts& waiting) {
  waiting.*request.text = text;
}

template <typename List>
std::wstring SaveRow(const S& settings, List S::*member, const ListContext& context) {
  return SaveList(settings.*member, context);
}
std::wstring SaveRow(const S& settings, const Patterns& patterns, const ListContext&) {
  return (settings.*patterns.member).Save();
}
std::wstring SaveRow(const S& settings, const PowerRequest& request, const ListContext&) {
  return (settings.PowerRequests.*request.save)();
}

// The text of a list key, with the texts of the keys read with it.
std::wstring ListText(const IniEntries& ini, const Key& key) {
  std::wstring text = ini.GetString(key.name, L"");
  if (key.also.before != nullptr) text = JoinListTexts(ini.GetString(key.also.before, L""), text);
  if (key.also.after != nullptr) text = JoinListTexts(text, ini.GetString(key.also.after, L""));
  return text;
}

void LoadPowerRequests(S& settings, const PowerRequestTexts& texts) {
  settings.PowerRequests.Load(texts.display, texts.pc, texts.allow_displays_prevent_pc);
}

}  // namespace

std::vector<SettingKey> SettingKeys() {
  std::vector<SettingKey> keys;
  std::vector<SettingKey> read_with;
  for (const Key& key : kKeys) {
    const SettingKind kind = KindOf(key.field);
    keys.push_back({key.section, key.name, kind});
    for (const wchar_t* also : {key.also.before, key.also.after}) {
      if (also != nullptr) read_with.push_back({key.section, also, kind, key.name});
    }
  }
  keys.insert(keys.end(), read_with.begin(), read_with.end());
  return keys;
}

std::optional<SettingKey> FindSettingKey(std::wstring_view name) {
  for (const SettingKey& key : SettingKeys()) {
    if (EqualsIgnoreCase(key.name, name)) return key;
  }
  return std::nullopt;
}

std::optional<std::wstring> NotAConfiguration(const IniEntries& entries, const DecodeNotes& notes) {
  // An empty document (nothing but blanks, or no value at all) is the
  // configuration of every default.
  if (entries.size() == 0 && !notes.text_after_nul && !notes.odd_byte) return std::nullopt;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries.sections[i].empty() || FindKey(entries.keys[i]) != nullptr) return std::nullopt;
  }
  return std::wstring(
      L"the document has no section and no key of the configuration, so it is no "
      L"configuration");
}

std::vector<std::wstring> CheckSettingValue(const SettingKey& setting, std::wstring_view value) {
  Problems problems;
  if (value.find_first_of(L"\r\n") != std::wstring_view::npos) {
    // The document is line by line: the rest would become an entry of its
    // own.
    problems.push_back(L"the value holds a line break");
    return problems;
  }
  const Key* key = FindKey(setting.name);
  if (key == nullptr) return problems;
  const auto correction = [&]<typename T>(const Scalar<T>& scalar, T loaded) {
    if (scalar.correct == nullptr) return;
    // The corrections that matter here look at their own value only; the
    // defaults stand in for the rest of the document.
    const T corrected = scalar.correct(loaded, SettingValues{});
    if (corrected != loaded) {
      problems.push_back(Quoted(Trim(value)) + L" is out of range and is read as " +
                         std::to_wstring(corrected));
    }
  };
  std::visit(Overloaded{
                 [](Version) {},
                 [&](const Scalar<bool>&) {
                   const std::wstring_view text = Trim(value);
                   if (!EqualsIgnoreCase(text, L"true") && !EqualsIgnoreCase(text, L"false")) {
                     problems.push_back(Quoted(text) +
                                        L" is not True or False and is read as "
                                        L"False");
                   }
                 },
                 [&](const Scalar<std::int32_t>& scalar) {
                   const auto parsed = ParseWholeNumber(value);
                   if (const wchar_t* problem = WholeNumberProblem(parsed, false)) {
                     problems.push_back(Quoted(Trim(value)) + L" " + problem);
                   } else {
                     correction(scalar, static_cast<std::int32_t>(*parsed));
                   }
                 },
                 [&](const Scalar<std::uint32_t>& scalar) {
                   const auto parsed = ParseWholeNumber(value);
                   if (const wchar_t* problem = WholeNumberProblem(parsed, true)) {
                     problems.push_back(Quoted(Trim(value)) + L" " + problem);
                   } else {
                     correction(scalar, static_cast<std::uint32_t>(*parsed));
                   }
                 },
                 [](const Scalar<std::wstring>&) {},
                 [&](const auto& list) { CheckListElements(list, value, problems); },
             },
             key->field);
  return problems;
}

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

std::wstring CSettings::DefaultPowerSaverTarget() {
  // Plans are found by name, so the default must be the stock plan's name
  // in the user's language.
  std::wstring name = plans_->LocalisedName(platform::kPowerSaverPlan);
  return name.empty() ? L"Power saver" : name;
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
  PowerSaver_TargetName = DefaultPowerSaverTarget();
  TotalProcessorUsageBeforeRestraint =
      DefaultTotalProcessorUsageBeforeRestraint(logical_processors_);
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
  PublishSnapshot();
}

void CSettings::PublishSnapshot() {
  auto snapshot = std::make_shared<const SettingValues>(static_cast<const SettingValues&>(*this));
  std::lock_guard guard(snapshot_lock_);
  snapshot_ = std::move(snapshot);
}

std::shared_ptr<const SettingValues> CSettings::Snapshot() const {
  std::lock_guard guard(snapshot_lock_);
  return snapshot_;
}

void CSettings::ClearLists() {
  const ListContext lists{logical_processors_, *plans_, platform_.debug};
  PowerRequestTexts power_requests;
  for (const Key& key : kKeys) {
    std::visit(
        [&]<typename F>(const F& field) {
          if constexpr (kIsList<F>) LoadRow(*this, field, L"", lists, power_requests);
        },
        key.field);
  }
  LoadPowerRequests(*this, power_requests);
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
    // again until it can be read; a document refused for what it is waits
    // for the next change.
    reload_pending_ = !storage_.refused();
    log::Trace(platform_.debug,
               L"ERROR: configuration not loaded: %s; the settings in force are kept",
               storage_.failure());
    return false;
  }
  if (const auto why = NotAConfiguration(*entries, storage_.notes())) {
    // Whatever else was written into Config (another program's data, bytes
    // from a broken copy) would load as "every setting at its default":
    // every rule gone without a word.
    reload_pending_ = false;
    log::Trace(platform_.debug,
               L"ERROR: configuration not loaded: %s; the settings in force are kept", *why);
    return false;
  }
  reload_pending_ = false;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (entries->keys[i].empty()) {
      log::Trace(platform_.debug,
                 L"WARNING: configuration document: a line without a key is ignored: %s",
                 entries->values[i]);
    }
  }
  FromEntries(*entries);
  ApplyLoadCorrections();
  PowerSaverTargetPlan.reset();
  if (!PowerSaver_TargetName.empty()) PowerSaverTargetPlan = plans_->GuidOf(PowerSaver_TargetName);
  log_folder_ = location_.ResolveLogFolder();
  log_file_ = log_folder_ + L"\\yelbgvr.log";
  loaded_ = true;
  loaded_at_ = platform_.clock.TickCount();
  ++rule_generation_;
  PublishSnapshot();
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
  defaults.PowerSaver_TargetName = DefaultPowerSaverTarget();
  // A value that is no number keeps the key's default: read as 0 (as the C
  // runtime would), a threshold of 0 restrains every process there is.
  const auto number = [&](const wchar_t* key, std::int64_t fallback, bool is_unsigned) {
    const std::optional<std::wstring> value = ini.Find(key);
    if (!value) return fallback;
    const std::optional<std::int64_t> parsed = ParseWholeNumber(*value);
    const wchar_t* problem = WholeNumberProblem(parsed, is_unsigned);
    if (problem == nullptr) return *parsed;
    log::Trace(platform_.debug, L"WARNING: configuration value %s=%s %s; the default %s is used",
               key, *value, problem, std::to_wstring(fallback));
    return fallback;
  };
  // A boolean reads as true only for "true"; anything but "true" or "false"
  // reads as false, and is most likely meant otherwise ("1", "yes", "on").
  const auto boolean = [&](const wchar_t* key, bool fallback) {
    const std::optional<std::wstring> value = ini.Find(key);
    if (!value) return fallback;
    if (!EqualsIgnoreCase(*value, L"true") && !EqualsIgnoreCase(*value, L"false")) {
      log::Trace(platform_.debug,
                 L"WARNING: configuration value %s=%s is not True or False and is read as False",
                 key, *value);
    }
    return ParseBoolean(*value);
  };

  ListContext lists{logical_processors_, *plans_, platform_.debug};
  PowerRequestTexts power_requests;
  for (const Key& key : kKeys) {
    lists.report = [&](const std::wstring& problem) {
      log::Trace(platform_.debug, L"WARNING: configuration list %s: %s", key.name, problem);
    };
    std::visit(
        Overloaded{
            [](Version) {},
            [&](const Scalar<bool>& s) { this->*s.member = boolean(key.name, defaults.*s.member); },
            [&](const Scalar<std::int32_t>& s) {
              this->*s.member =
                  static_cast<std::int32_t>(number(key.name, defaults.*s.member, false));
            },
            [&](const Scalar<std::uint32_t>& s) {
              this->*s.member =
                  static_cast<std::uint32_t>(number(key.name, defaults.*s.member, true));
            },
            [&](const Scalar<std::wstring>& s) {
              this->*s.member = ini.GetString(key.name, defaults.*s.member);
            },
            [&](const auto& list) {
              LoadRow(*this, list, ListText(ini, key), lists, power_requests);
            },
        },
        key.field);
  }
  LoadPowerRequests(*this, power_requests);
}

void CSettings::ApplyLoadCorrections() {
  for (const Key& key : kKeys) {
    std::visit(
        [this]<typename F>(const F& field) {
          if constexpr (kIsScalar<F>) {
            if (field.correct != nullptr)
              this->*field.member = field.correct(this->*field.member, *this);
          }
        },
        key.field);
  }
}

IniEntries CSettings::ToEntries() {
  const ListContext lists{logical_processors_, *plans_, platform_.debug};
  IniEntries ini;
  for (const Key& key : kKeys) {
    std::wstring value = std::visit(
        Overloaded{
            [](Version) { return std::to_wstring(kDocumentVersion); },
            [&](const Scalar<bool>& s) { return std::wstring(BooleanText(this->*s.member)); },
            [&](const Scalar<std::int32_t>& s) { return std::to_wstring(this->*s.member); },
            [&](const Scalar<std::uint32_t>& s) { return std::to_wstring(this->*s.member); },
            [&](const Scalar<std::wstring>& s) { return this->*s.member; },
            [&](const auto& list) { return SaveRow(*this, list, lists); },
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
