// Activity profiles as documents: the stock set carried in the executable
// (with a file fallback) and the user's own file, read, parsed and merged
// into the tables the profile switching works on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/guid.h"
#include "ledger/change_ledger.h"
#include "memory/usage_counters.h"
#include "platform/platform.h"
#include "power/vista_power.h"
#include "profiles/profile_registry.h"
#include "profiles/trigger_match.h"
#include "services/service_manager.h"

namespace zp::profiles {

// Where the documents come from.
inline constexpr std::wstring_view kStockProfilesResource = L"STOCKKTPROFILES";
inline constexpr std::wstring_view kStockProfilesFile = L"stock-ktprofiles.json";
inline constexpr std::wstring_view kUserProfilesFile = L"user-ktprofiles.json";
// The company folder under the common and the roaming application data.
inline constexpr std::wstring_view kCompanyFolder = L"Corvanta";
// The service filter document carried beside the stock profiles for the
// companion programs; the engine does not read it.
inline constexpr std::wstring_view kServiceFilterResource = L"KTSVCFILTERFILES";
// The manual-trigger event that companion programs signal.
inline constexpr std::wstring_view kManualTriggerEventName =
    L"Local\\{c0f12a8a-6905-4a08-912a-0dacdea39324}";
// A profile document is a few dozen kilobytes; a file far beyond that is not
// one and is not read into memory.
inline constexpr std::uint64_t kProfileFileMaxBytes = std::uint64_t{4} << 20;
// What one document may ask for: far beyond any real set (the stock
// document has 7 profiles and at most 67 triggers in one), and little enough
// that a document made of hundreds of thousands of tiny profiles or entries
// loads in bounded time. Only the first ones are loaded; the rest are
// ignored, with one trace line per document.
inline constexpr std::size_t kMaxProfilesPerDocument = 1000;
// Per list of one profile: its trigger entries, the services and the
// processes to stop.
inline constexpr std::size_t kMaxEntriesPerList = 1000;

// Stand-ins for members a document lacks.
inline constexpr std::wstring_view kMissingName = L"ERROR!";
inline constexpr std::wstring_view kPlanNameNotText = L"PARSE ERROR";

// One activity profile.
struct Profile {
  std::wstring name;
  std::wstring display_name;
  std::wstring power_plan_name;
  std::set<std::wstring> triggers;
  std::set<std::wstring> parent_triggers;
  std::vector<std::wstring> services_to_stop;
  // Kept with the profile for the companion programs; nothing acts on it.
  std::vector<std::wstring> processes_to_stop;
  std::int32_t priority = 0;
};

// Everything one load builds. Trigger names are keyed by their case-folded
// form: the process table and the documents do not agree on case.
struct ProfileTables {
  std::map<std::wstring, Profile> profiles;              // by name, exact
  std::map<std::wstring, std::wstring> triggers;         // folded process name -> profile
  std::map<std::wstring, std::wstring> parent_triggers;  // folded parent name -> profile
  std::map<std::wstring, std::wstring> display_names;    // profile name -> display name
};

// Translations a stock document is read through: a stock profile's display
// name by its `Name`, and a plan's friendly name by its GUID text. Empty
// when there is none.
class ProfileLocalizer {
 public:
  virtual ~ProfileLocalizer() = default;
  virtual std::wstring ProfileDisplayName(std::wstring_view profile_name) const = 0;
  virtual std::wstring PlanName(std::wstring_view guid_text) const = 0;
};

// Asked between the profiles of a document while it is read: true ends the
// load at once (the engine is ending).
using StopRequested = std::function<bool()>;

// Adds the profiles of one document to `tables`; a profile replaces an
// earlier one of the same name whole, and the last profile to list a
// trigger name owns it. With a localizer the display and plan names the
// document gives are replaced by their translations. At most
// kMaxProfilesPerDocument profiles, each list cut at kMaxEntriesPerList
// entries. False, with nothing added, on a syntax error, a document nested
// too deep, or a document without its `Profiles`.`ProfileInfo` array; false
// too when `stop` ends it, and then what it added so far is to be dropped.
bool ParseProfileDocument(std::wstring_view text, const ProfileLocalizer* localizer,
                          platform::DebugOutput& trace, ProfileTables* tables,
                          const StopRequested& stop = {});

class CKinetra;

// The profile manager's lock, held for as long as this lives. It may be
// taken again by the thread that holds it.
class [[nodiscard]] ProfilesLock {
 public:
  ProfilesLock(ProfilesLock&& other) noexcept;
  ProfilesLock& operator=(ProfilesLock&&) = delete;
  ProfilesLock(const ProfilesLock&) = delete;
  ProfilesLock& operator=(const ProfilesLock&) = delete;
  ~ProfilesLock();

 private:
  friend class CKinetra;
  explicit ProfilesLock(CKinetra& owner);
  CKinetra* owner_;
  bool fallback_ = false;  // holds the process-local stand-in
};

// The profile manager: owns every loaded profile.
class CKinetra {
 public:
  // Plans are switched through `ledger`; without one (a companion that only
  // reads the documents) entering a profile switches no plan.
  explicit CKinetra(platform::Platform& platform, ledger::ChangeLedger* ledger = nullptr);
  virtual ~CKinetra();
  CKinetra(const CKinetra&) = delete;
  CKinetra& operator=(const CKinetra&) = delete;

  // The governor cycle's profile pass holds this for its whole run, and a
  // reload while it puts its new tables in place. Everything below that
  // reads or changes the tables expects it held, except LoadAllJSON, which
  // takes it itself.
  ProfilesLock Lock();

  // (Re)loads both documents: reads and parses them into new tables aside,
  // without the lock, and takes the lock only to put them in place, so that
  // however long a document takes, the governor cycle (and with it the
  // engine's end) never waits for it. The active profile is left only when
  // the new tables lack it or give it another plan or other services. True
  // when every document that had text parsed. A user document that cannot
  // be read or parsed keeps the user profiles of the last load that had them
  // (and gives false); the stock profiles are read afresh every time. A load
  // that `stop` ends changes nothing and gives false. Loads never overlap
  // one another: the first runs before the watcher starts, later ones only
  // on the watcher's thread.
  bool LoadAllJSON(const StopRequested& stop = {});
  // The stock document from the executable's resource: positive (the
  // resource's size + 2) on success, negative on failure.
  int LoadStockProfilesFromResourceDLL(std::wstring* text);
  // The path of the stock or the user file. False, with an empty path, when
  // the folder cannot be resolved: a bare file name would be looked for in
  // whatever the current directory is. The user's folder is created when
  // missing, so it can be watched.
  bool GetProfilesJsonPath(bool stock, std::wstring* path);
  // A profile file as text (UTF-8, byte-order mark skipped), at most
  // kProfileFileMaxBytes; a missing file in an existing folder is created
  // empty and reads as empty text.
  bool ReadJsonFile(std::wstring_view path, std::wstring* text);
  // Adds a document's profiles to the current tables; stock documents are
  // translated through the plan-name map.
  bool ParseProfilesJSON(std::wstring_view text, bool is_stock);
  // The display name of a loaded profile; "ERROR" when there is none.
  std::wstring GetDisplayName(std::wstring_view profile_name);

  // Leaves the active profile: its prior plan comes back, the services it
  // stopped are started again, its recovery notes go and the registry shows
  // no profile. A load calls it before it replaces the tables. What to give
  // back is kept with the active profile, not in the tables, so a leave
  // always succeeds.
  virtual bool LeaveCurrentKinetraProfile();
  // Leaves the current profile and enters `profile_name`, selected by the
  // process `trigger_name` (empty: engaged by hand): switches to the
  // profile's plan, stops its running services, publishes it and counts the
  // inducement. The plan and the services are claimed in the change ledger,
  // which notes them before they change. False when no such profile is
  // loaded.
  virtual bool EnterKinetraProfile(std::wstring_view profile_name, std::wstring_view trigger_name);
  bool IsProfileActive() const { return !current_profile_.empty(); }
  // Takes the manual trigger's signal, if any (an auto-reset event).
  bool IsManualTriggerSignalled();
  // What companion programs see of the profile state, and where they ask
  // for a profile by hand.
  ProfileRegistry& registry() { return registry_; }

  // Brings `match` up to date with the loaded tables for a process named
  // `name`. Cheap when it is: one comparison.
  void Match(std::wstring_view name, TriggerMatch* match) const;
  // The profile a process triggers by its own match or, failing that, by its
  // parent's (null: no parent known); both up to date. Null when none does.
  static const std::wstring* Triggered(const TriggerMatch& self, const TriggerMatch* parent);
  // Counts the loads; a TriggerMatch of another load is stale.
  std::uint64_t generation() const { return generation_; }

  // The profile a process of this image name triggers, and the one a
  // process whose parent has this image name triggers; compared without
  // regard to case. An empty name triggers nothing.
  std::optional<std::wstring> ProfileTriggeredBy(std::wstring_view process_name) const;
  std::optional<std::wstring> ProfileTriggeredByParent(std::wstring_view parent_name) const;
  // The profile a process triggers by its own name or, failing that, by its
  // parent's; nullopt when none does. The helper processes of game
  // launchers ("steamerrorreporter.exe", "steamwebhelper.exe") trigger
  // nothing, neither by name nor through their parent.
  std::optional<std::wstring> FindTrigger(std::wstring_view process_name,
                                          std::wstring_view parent_name) const;
  // A loaded profile's priority; -1, with a warning, when it is not loaded.
  std::int32_t GetProfilePriority(std::wstring_view profile_name) const;
  // A loaded profile by its exact name; null when there is none. Valid
  // until the next load.
  Profile* FindProfile(std::wstring_view name);
  const Profile* FindProfile(std::wstring_view name) const;

  const ProfileTables& tables() const { return tables_; }
  platform::Platform& platform() const { return platform_; }
  const std::wstring& current_profile_name() const { return current_profile_; }
  const std::wstring& current_trigger_name() const { return current_trigger_; }
  // Signalled by companion programs to engage or disengage a profile by
  // hand; null when it could not be created.
  platform::Event* manual_trigger_event() const { return manual_trigger_.get(); }

 protected:
  platform::Platform& platform_;
  std::wstring current_profile_;
  std::wstring current_trigger_;

 private:
  friend class ProfilesLock;
  // True when the machine's mutex was taken, false when the stand-in was.
  bool Acquire();
  void Release(bool fallback);
  bool ReadStockText(std::wstring* text);
  bool ReadUserText(std::wstring* text, bool* read_failed);
  // The work of entering and leaving a loaded profile.
  void EnterProfile(const Profile& profile);
  void LeaveProfile();
  // Writes or deletes the published profile and trigger.
  void SetCurrentProfile(std::wstring_view name);
  void SetCurrentTrigger(std::wstring_view name);
  // The services of the list that may be stopped and run now.
  std::vector<std::wstring> ServicesToStop(const Profile& profile);

  ProfileTables tables_;
  std::uint64_t generation_ = 0;
  // The plans of the profiles, apart from the governor's own instance.
  power::CVistaPower power_;
  services::CMyServiceManager services_;
  memory::UsageCounters counters_;
  ProfileRegistry registry_;
  ledger::ChangeLedger* ledger_;
  // What the active profile changed: it holds a claim on the active plan,
  // and the services to start again.
  bool plan_claimed_ = false;
  std::vector<std::wstring> stopped_services_;
  std::unique_ptr<platform::Event> manual_trigger_;
  // A mutex of the machine, so that a thread waiting for it waits as the
  // system's threads do; the process-local one stands in only when the
  // system gives none.
  std::unique_ptr<platform::Mutex> mutex_;
  std::recursive_mutex fallback_mutex_;
  // The user document of the last load that read and parsed it.
  std::wstring last_good_user_text_;
};

}  // namespace zp::profiles
