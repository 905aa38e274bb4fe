// CSettings: the engine's configuration. Every scalar setting is a field
// (SettingValues, read without locking by the engine's threads), the rule
// lists keep their own locks, and the whole object loads from and saves to
// the configuration document.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini.h"
#include "config/ini_storage.h"
#include "config/location.h"
#include "config/power_schemes.h"
#include "config/rule_lists.h"
#include "config/rule_records.h"
#include "config/settings_values.h"
#include "config/watchdog_rules.h"
#include "platform/platform.h"

namespace zp::config {

inline constexpr std::int32_t kDocumentVersion = 800200;
inline constexpr std::int32_t kResetDefaultsLevel = 327942;
// Values beside Config: the document a reset replaced, and the named
// configuration file that a reset could not create (so that later starts
// keep the configuration instead of resetting it again).
inline constexpr const wchar_t* kConfigBackupValue = L"ConfigBackup";
inline constexpr const wchar_t* kResetFileValue = L"ConfigResetFile";

// The kinds of value the settings catalogue holds.
enum class SettingKind {
  kWrittenOnly,  // Version: the engine writes it and never reads it
  kBoolean,      // "True" or "False"
  kInteger,      // 32-bit signed
  kUnsigned,     // 32-bit unsigned
  kText,
  kList,  // a rule list: elements joined by ","
};

// One key of the configuration document as the engine reads and writes it.
struct SettingKey {
  std::wstring_view section;
  std::wstring_view name;  // spelt as the engine writes it
  SettingKind kind;
  // A key read only as more of another key's list, and never written: that
  // key's name. Empty for the keys the engine writes.
  std::wstring_view read_with{};
};

// Every key the engine reads or writes, in the order it writes them, the
// keys read with a list after them.
std::vector<SettingKey> SettingKeys();
// The key of that name, compared as the loader compares keys (ignoring
// case); nullopt for a key the engine does not know.
std::optional<SettingKey> FindSettingKey(std::wstring_view name);
// What keeps the engine from reading the value as written: one text per
// problem (a value that is no number, out of range or replaced by the
// load's correction, a boolean other than True or False, a rule element
// the list's load drops or misreads). Empty when it reads as written.
std::vector<std::wstring> CheckSettingValue(const SettingKey& key, std::wstring_view value);

// Why a document's entries are no configuration: it has content, yet no
// entry under a section and no key the engine knows. nullopt when they are
// one; an empty document is (every setting at its default).
std::optional<std::wstring> NotAConfiguration(const IniEntries& entries, const DecodeNotes& notes);

// Without a power layer no plan name resolves: power-plan rules load
// without plans, and are written back as written.
class NoPlanNames : public PlanNames {
 public:
  std::optional<Guid> GuidOf(std::wstring_view) override { return std::nullopt; }
  std::wstring NameOf(const Guid&) override { return {}; }
};

class CSettings : public SettingValues {
 public:
  // `logical_processors` (0 when unknown) picks the processor-count
  // defaults and what the affinity "all" means.
  CSettings(platform::Platform& platform, std::uint32_t logical_processors);
  ~CSettings();
  CSettings(const CSettings&) = delete;
  CSettings& operator=(const CSettings&) = delete;

  // Every field and list to its default (with the reset's own values), the
  // sound paths resolved, the companion flags read.
  void SetDefaults();
  // Reads the document. False when it cannot be read: every setting and
  // rule list keeps its value, and ShouldReload asks for another try.
  bool Load();
  // Writes the document and tells every process that it changed. False
  // (and the stored document left as it was) when it cannot be written.
  bool Save();

  // The scalar settings as of the last load or reset, for threads other
  // than the governor's (which owns this object and may change it): a copy
  // that never changes under its reader. Take a new one after each change
  // event.
  std::shared_ptr<const SettingValues> Snapshot() const;

  // The configuration file the engine records: found in the registry or
  // named at start-up.
  std::wstring ResolveConfigPath();
  const std::wstring& config_path() const { return config_path_; }
  void SetConfigPath(std::wstring path) { config_path_ = std::move(path); }
  // Start-up named a configuration file: record it, and when no file exists
  // there store a fresh default configuration, keeping the document it
  // replaces as ConfigBackup. A file that cannot be created is noted, and
  // later starts naming it keep the stored configuration.
  void UseNamedConfigFile(const std::wstring& path, bool forget_write_time);
  const std::wstring& log_folder() const { return log_folder_; }
  const std::wstring& log_file() const { return log_file_; }
  bool on_network_location() const { return network_location_; }
  bool loaded() const { return loaded_; }
  // Grows with every load: state built from the rules of one load (the
  // watchdog's per process) knows when it is out of date.
  std::uint64_t rule_generation() const { return rule_generation_; }
  bool graphs_hidden() const { return graphs_hidden_; }
  bool theme_locked() const { return theme_locked_; }
  std::uint32_t logical_processors() const { return logical_processors_; }

  // Whether the governor cycle should reload now; `cycles_since_reload`
  // counts cycles since the last reload.
  bool ShouldReload(std::uint32_t cycles_since_reload);
  // The file at the configuration path changed (or cannot be opened, or
  // nothing was loaded yet); remembers the time seen.
  bool HasConfigFileChanged();
  ConfigEvents& events() { return events_; }
  ConfigLocation& location() { return location_; }
  // Where plan names resolve from the next load on; it outlives this object.
  void SetPlanNames(PlanNames& plans) { plans_ = &plans; }

  // Rule lists, each loaded, saved and cleared through its row of the key
  // catalogue in settings.cpp.
  COocExclusions OocExclusions;
  CPatternList OocHardCodedExclusionOverrides{ListLock::kNone};
  CPatternList ForegroundBoostExclusions{ListLock::kNone};
  CPatternList AllowedProcesses{ListLock::kNone};
  CPatternList DisallowedProcesses;
  CNameNumberList InstanceLimitedProcesses;
  CNameNumberList ProcessThrottles;
  COneTimeThrottleList OneTimeProcessThrottles;
  CPairList DefaultPriorities{PairKey::kDefaultPriorities};
  CPairList DefaultIOPriorities{PairKey::kDefaultIOPriorities};
  CPairList DefaultMemoryPriorities{PairKey::kDefaultMemoryPriorities};
  CPatternList DisableThreadPriorityBoost;
  CAffinityList DefaultAffinities;
  CKeepRunningList KeepRunningProcesses;
  CPowerSchemeList DefaultPowerSchemes;
  CWatchdogRules WatchdogRules2;
  CPatternList AutomaticHighPerfModeProcessPaths;
  CPowerRequestLists PowerRequests;  // Display, PC, AllowDisplaysPreventPC
  CPatternList PowerSaver_Exclusions;
  CDisabledProfiles DisabledKTProfiles;
  // PowerSaver_TargetName resolved at the load; nullopt when the name is
  // empty or names no plan now.
  std::optional<Guid> PowerSaverTargetPlan;

  // The entries a save writes, in the document's order.
  IniEntries ToEntries();

 private:
  void FromEntries(const IniEntries& entries);
  void PublishSnapshot();
  void ClearLists();
  void ApplyLoadCorrections();
  void ResolveSounds();
  std::wstring DefaultPowerSaverTarget();
  bool ResetStoredConfiguration(const std::wstring& path);
  bool CreateNamedConfigFile(const std::wstring& path);

  platform::Platform& platform_;
  std::uint32_t logical_processors_;
  IniStorage storage_;
  ConfigLocation location_;
  ConfigEvents events_;
  NoPlanNames no_plans_;
  PlanNames* plans_ = &no_plans_;

  // Held while the whole configuration loads, saves or resets.
  std::recursive_mutex lock_;
  std::wstring config_path_;
  std::wstring last_read_path_;
  std::wstring log_folder_;
  std::wstring log_file_;
  bool network_location_ = false;
  bool loaded_ = false;
  std::uint64_t rule_generation_ = 0;
  bool reload_pending_ = false;
  // The sounds found for restraint and restore: the defaults of
  // PlayOnRestraint and PlayOnRestore.
  std::wstring restraint_sound_;
  std::wstring restore_sound_;
  std::uint64_t loaded_at_ = 0;
  std::optional<platform::FileTime> seen_write_time_;
  bool graphs_hidden_ = false;
  bool theme_locked_ = false;
  mutable std::mutex snapshot_lock_;
  std::shared_ptr<const SettingValues> snapshot_;
};

}  // namespace zp::config
