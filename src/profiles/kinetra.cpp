/*
 * Reads activity profiles from JSON documents (parsed with yajl) into ProfileTables, and enters
 * and leaves the active profile. LoadAllJSON reads the stock text and the user text, parses both
 * with ParseProfileDocument into fresh tables, then takes the lock only to swap them in and bump
 * generation_. Stock documents are read through PlanMapLocalizer. Match, Triggered and FindTrigger
 * map process names to profile names through the case-folded trigger tables. EnterKinetraProfile
 * and LeaveCurrentKinetraProfile claim and release the plan and the services in the change ledger
 * and publish the state through the registry.
 */
#include "profiles/kinetra.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "config/json_document.h"
#include "config/power_profile_map.h"
#include "config/text.h"
#include "log/debug_trace.h"

namespace zp::profiles {
namespace {

using config::Utf8ToWide;

// The path array is zero-filled, so the slot after the last key is null, and that null ends the
// path yajl_tree_get walks. Callers here pass one or two keys. Passing yajl_t_any accepts a value
// of any type.
yajl_val Member(yajl_val node, std::initializer_list<const char*> keys, yajl_type type) {
  const char* path[4] = {};
  std::size_t i = 0;
  for (const char* key : keys) path[i++] = key;
  return yajl_tree_get(node, path, type);
}

// A string member as text; nullopt when it is missing or no string.
std::optional<std::wstring> StringMember(yajl_val node, std::initializer_list<const char*> keys) {
  // Null both when the member is absent and when it holds another type, because the type is part
  // of the lookup.
  yajl_val value = Member(node, keys, yajl_t_string);
  if (value == nullptr) return std::nullopt;
  return Utf8ToWide(YAJL_GET_STRING(value));
}

// What the translations change in one profile object of a stock document.
struct Translation {
  // Each field is set only when the localizer gives a non-empty translation and the document
  // itself has that member as a string.
  std::optional<std::wstring> display_name;
  std::optional<std::wstring> plan_name;
};

// Gives one entry per profile, in the same order as ParseProfileDocument reads them and with the
// same kMaxProfilesPerDocument cap, so the entry at index i belongs to profile i. On a null array
// it returns an empty vector.
std::vector<Translation> Translate(yajl_val infos, const ProfileLocalizer& localizer,
                                   platform::DebugOutput& trace) {
  std::vector<Translation> translations;
  if (infos == nullptr) {
    log::Trace(trace, L"ERROR: Can't get ProfileInfo array");
    return translations;
  }
  // Example: an array of 1200 profiles gives 1000 entries.
  translations.resize(std::min(infos->u.array.len, kMaxProfilesPerDocument));
  for (std::size_t i = 0; i < translations.size(); ++i) {
    yajl_val info = infos->u.array.values[i];
    Translation& translation = translations[i];
    // A profile without a string Name gets no display translation, but its plan translation is
    // still tried below.
    if (const std::optional<std::wstring> name = StringMember(info, {"Name"})) {
      std::wstring display = localizer.ProfileDisplayName(*name);
      if (!display.empty() && Member(info, {"DisplayName"}, yajl_t_string) != nullptr) {
        translation.display_name = std::move(display);
      }
    } else {
      log::Trace(trace, L"ERROR: can't get profile name");
    }
    // Without a PowerProfile object, or without a string ID in it, only the display translation
    // (if any) is kept.
    yajl_val plan = Member(info, {"PowerProfile"}, yajl_t_object);
    if (plan == nullptr) {
      log::Trace(trace, L"ERROR: Can't get power plan object");
      continue;
    }
    const std::optional<std::wstring> id = StringMember(plan, {"ID"});
    if (!id) {
      log::Trace(trace, L"Parse error in power plan ID");
      continue;
    }
    std::wstring plan_name = localizer.PlanName(*id);
    // The plan's GUID text is the lookup key. Its translation replaces only a Name the document
    // gives as text.
    if (!plan_name.empty() && Member(plan, {"Name"}, yajl_t_string) != nullptr) {
      translation.plan_name = std::move(plan_name);
    }
  }
  return translations;
}

// The entries of a list that are read.
std::size_t Capped(yajl_val list, bool* cut) {
  if (list->u.array.len <= kMaxEntriesPerList) return list->u.array.len;
  *cut = true;
  return kMaxEntriesPerList;
}

// Each entry may name a parent under ParentProcess.ProcessName and a process under its own
// ProcessName. Both go into the profile's sets in their own case and into the tables under the
// lower-cased key. A missing TriggerProcesses array adds nothing.
void AddTriggers(yajl_val info, Profile* profile, platform::DebugOutput& trace,
                 ProfileTables* tables, bool* cut) {
  yajl_val triggers = Member(info, {"TriggerProcesses"}, yajl_t_array);
  if (triggers == nullptr) {
    log::Trace(trace, L"Parse error KT TP!");
    return;
  }
  const std::size_t count = Capped(triggers, cut);
  for (std::size_t i = 0; i < count; ++i) {
    yajl_val trigger = triggers->u.array.values[i];
    if (const std::optional<std::wstring> parent =
            StringMember(trigger, {"ParentProcess", "ProcessName"})) {
      profile->parent_triggers.insert(*parent);
      // Plain assignment, so a later profile listing the same parent name takes it over.
      tables->parent_triggers[config::ToLower(*parent)] = profile->name;
      if (!parent->empty()) log::Trace(trace, L"   Added parent trigger %s", *parent);
    }
    // An entry without a name of its own still adds one, empty; an empty
    // name never matches a process, and is not traced as added.
    const std::wstring name = StringMember(trigger, {"ProcessName"}).value_or(std::wstring());
    profile->triggers.insert(name);
    tables->triggers[config::ToLower(name)] = profile->name;
    if (!name.empty()) log::Trace(trace, L"   Added trigger %s", name);
  }
}

// Shared reader for the service and process lists. An entry whose member is missing or not text is
// still pushed, as an empty string. Order is kept and duplicates stay.
void AddNames(yajl_val info, const char* list, const char* member, const wchar_t* missing_line,
              const wchar_t* added_line, std::vector<std::wstring>* names,
              platform::DebugOutput& trace, bool* cut) {
  yajl_val entries = Member(info, {list}, yajl_t_array);
  if (entries == nullptr) {
    log::Trace(trace, missing_line);
    return;
  }
  const std::size_t count = Capped(entries, cut);
  for (std::size_t i = 0; i < count; ++i) {
    names->push_back(StringMember(entries->u.array.values[i], {member}).value_or(std::wstring()));
    // Traced for every entry, empty ones included.
    log::Trace(trace, added_line, names->back());
  }
}

// The Translation passed here must be the entry at this profile's index. *cut may be set by any of
// the three lists.
Profile ReadProfile(yajl_val info, const Translation& translation, platform::DebugOutput& trace,
                    ProfileTables* tables, bool* cut) {
  Profile profile;
  // Every profile without a string Name is stored as kMissingName, so each one replaces the
  // previous one in the tables.
  profile.name = StringMember(info, {"Name"}).value_or(std::wstring(kMissingName));
  log::Trace(trace, L"KT Profile Name %s", profile.name);

  // Precedence: the translation, then the document's own string, then the profile name itself.
  if (translation.display_name) {
    profile.display_name = *translation.display_name;
  } else if (const std::optional<std::wstring> display = StringMember(info, {"DisplayName"})) {
    profile.display_name = *display;
  } else {
    log::Trace(trace, L"KT display name not present, using name of %s", profile.name);
    profile.display_name = profile.name;
  }
  log::Trace(trace, L"KT Profile Display Name %s", profile.display_name);

  // 32 bits: a larger whole number is as unusable as a fraction.
  yajl_val priority = Member(info, {"Priority"}, yajl_t_number);
  // Example: 3000000000 exceeds the int32 maximum of 2147483647, and 2.5 is not an integer; both
  // leave priority at 0 and trace the error.
  if (priority != nullptr && YAJL_IS_INTEGER(priority) &&
      YAJL_GET_INTEGER(priority) >= std::numeric_limits<std::int32_t>::min() &&
      YAJL_GET_INTEGER(priority) <= std::numeric_limits<std::int32_t>::max()) {
    profile.priority = static_cast<std::int32_t>(YAJL_GET_INTEGER(priority));
  } else {
    log::Trace(trace, L"ERROR: KT priority not found");
  }
  log::Trace(trace, L"KT priority is %d", profile.priority);

  // Fetched with yajl_t_any so that a missing Name (kMissingName) is told apart from one that is
  // not text (kPlanNameNotText). The translation is used only when the Name exists.
  yajl_val plan = Member(info, {"PowerProfile", "Name"}, yajl_t_any);
  if (plan == nullptr) {
    profile.power_plan_name = kMissingName;
  } else if (translation.plan_name) {
    profile.power_plan_name = *translation.plan_name;
  } else if (YAJL_IS_STRING(plan)) {
    profile.power_plan_name = Utf8ToWide(YAJL_GET_STRING(plan));
  } else {
    profile.power_plan_name = kPlanNameNotText;
    log::Trace(trace, L"WARNING: Parse error on power profile");
  }
  log::Trace(trace, L"  Power profile %s", profile.power_plan_name);

  // All three lists share one cut flag, so the summary counts a profile once, however many of its
  // lists were cut.
  AddTriggers(info, &profile, trace, tables, cut);
  AddNames(info, "AutoStopServices", "ServiceName", L"Parse error KT SS!",
           L"   Added stop service %s", &profile.services_to_stop, trace, cut);
  AddNames(info, "AutoStopProcesses", "ProcessName", L"Parse error KT SP!",
           L"   Added stop process %s", &profile.processes_to_stop, trace, cut);
  return profile;
}

// Adapts CPowerProfileMap to ProfileLocalizer. A new one is built for each stock parse.
class PlanMapLocalizer : public ProfileLocalizer {
 public:
  explicit PlanMapLocalizer(platform::Platform& platform) : map_(platform) {}
  std::wstring ProfileDisplayName(std::wstring_view profile_name) const override {
    return map_.GetStockProfileName(profile_name);
  }
  std::wstring PlanName(std::wstring_view guid_text) const override {
    return map_.GetPlanName(guid_text);
  }

 private:
  config::CPowerProfileMap map_;
};

}  // namespace

// The tree is parsed from the UTF-8 form of the text. Profiles are read in document order, each
// one merged into tables as soon as it is read.
bool ParseProfileDocument(std::wstring_view text, const ProfileLocalizer* localizer,
                          platform::DebugOutput& trace, ProfileTables* tables,
                          const StopRequested& stop) {
  std::string error;
  const config::JsonTree tree = config::ParseJsonTree(config::WideToUtf8(text), &error);
  if (!tree) {
    // %S because the parser's message is a narrow string.
    log::Trace(trace, L"JSON parsing error at %S", error.c_str());
    return false;
  }
  yajl_val infos = Member(tree.get(), {"Profiles", "ProfileInfo"}, yajl_t_array);
  std::vector<Translation> translations;
  // Translate runs before the null check, so a null array is traced by both Translate and the
  // check below.
  if (localizer != nullptr) translations = Translate(infos, *localizer, trace);
  if (infos == nullptr) {
    log::Trace(trace, L"ERROR: Can't get ProfileInfo array");
    return false;
  }
  const std::size_t count = std::min(infos->u.array.len, kMaxProfilesPerDocument);
  if (count < infos->u.array.len) {
    log::Trace(trace,
               L"WARNING: The KT profile document lists %u profiles; only the first %u are loaded",
               infos->u.array.len, count);
  }
  // Without a localizer, translations starts empty; resizing fills it with unset entries so
  // translations[i] is valid for every i below count.
  translations.resize(count);
  // The first profile whose lists were cut, and how many more were.
  std::optional<std::wstring> first_cut;
  std::size_t more_cut = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Checked before each profile. Returning here leaves the profiles added so far in tables,
    // which LoadAllJSON discards together with its aside tables.
    if (stop && stop()) return false;
    bool cut = false;
    Profile profile = ReadProfile(infos->u.array.values[i], translations[i], trace, tables, &cut);
    // Example: profiles A (cut), B, C (cut), D (cut) give first_cut A and more_cut 2, traced once
    // as "A and 2 more".
    if (cut) {
      if (first_cut) {
        ++more_cut;
      } else {
        first_cut = profile.name;
      }
    }
    tables->display_names[profile.name] = profile.display_name;
    tables->profiles[profile.name] = std::move(profile);
  }
  if (first_cut) {
    log::Trace(trace,
               L"WARNING: KT profile %s and %u more list more than %u triggers, services or "
               L"processes; only the first %u of each list are loaded",
               *first_cut, more_cut, kMaxEntriesPerList, kMaxEntriesPerList);
  }
  return true;
}

// fallback_ records which lock Acquire took, so the destructor releases that same one.
ProfilesLock::ProfilesLock(CKinetra& owner) : owner_(&owner), fallback_(!owner.Acquire()) {}

// The source's owner_ becomes null, so only the moved-to lock releases.
ProfilesLock::ProfilesLock(ProfilesLock&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), fallback_(other.fallback_) {}

ProfilesLock::~ProfilesLock() {
  if (owner_ != nullptr) owner_->Release(fallback_);
}

CKinetra::CKinetra(platform::Platform& platform, ledger::ChangeLedger* ledger)
    : platform_(platform),
      // The governor's power layer says once that the interface is missing.
      power_(platform, nullptr, /*quiet=*/true),
      services_(platform),
      counters_(platform),
      registry_(platform),
      ledger_(ledger),
      manual_trigger_(platform.sync.CreateEvent(kManualTriggerEventName, false, false)),
      mutex_(platform.sync.CreateMutex(L"", false)) {
  // With no machine mutex, every Acquire goes to the process-local fallback.
  if (!mutex_) log::Trace(platform_.debug, L"WARNING: Could not create the KT profile lock");
}

CKinetra::~CKinetra() = default;

ProfilesLock CKinetra::Lock() {
  return ProfilesLock(*this);
}

// An abandoned wait still hands the mutex to this thread, so it counts as taken. Any other result
// is traced, and the recursive fallback is locked instead, with false returned so that the
// matching Release unlocks it.
bool CKinetra::Acquire() {
  if (mutex_) {
    const std::uint32_t result = platform_.sync.Wait(*mutex_, platform::kInfinite);
    if (result == platform::kWaitObject0 || result == platform::kWaitAbandoned0) return true;
    log::Trace(platform_.debug, L"ERROR: Could not take the KT profile lock");
  }
  fallback_mutex_.lock();
  return false;
}

// `fallback` must be what Acquire returned. mutex_ is non-null on the false branch, because
// Acquire returns true only after a successful wait on it.
void CKinetra::Release(bool fallback) {
  if (fallback) {
    fallback_mutex_.unlock();
  } else {
    mutex_->Release();
  }
}

// Both texts are read before anything else. ReadStockText's result is not used: empty stock text
// simply skips the stock parse.
bool CKinetra::LoadAllJSON(const StopRequested& stop) {
  log::Trace(platform_.debug, L"LoadAllJSON");

  std::wstring stock_text;
  ReadStockText(&stock_text);
  std::wstring user_text;
  bool user_read_failed = false;
  ReadUserText(&user_text, &user_read_failed);

  // Once asked to stop, the load stays stopped, and says so once.
  bool stopped = false;
  // Latches: once stop() returns true, later calls return true without asking stop() again and
  // without tracing again. A stop in the middle of the stock parse makes it return false, and the
  // check after it then returns at once.
  const StopRequested stop_once = [&] {
    if (stopped || !stop || !stop()) return stopped;
    log::Trace(platform_.debug, L"Stopped reading KT profiles: the engine is ending");
    return stopped = true;
  };
  // The new tables are built aside: what the documents give replaces the
  // old tables whole, and a broken user document cannot take the user's
  // profiles away until it is mended.
  ProfileTables loaded;
  bool ok = true;
  // Stays true when there is no stock text at all.
  if (!stock_text.empty()) {
    const PlanMapLocalizer localizer(platform_);
    ok = ParseProfileDocument(stock_text, &localizer, platform_.debug, &loaded, stop_once);
  }
  if (stop_once()) return false;
  // read_failed is set only when a resolved user file could not be read. An unresolved folder
  // leaves it false with empty text, so user_ok stays true and the kept text becomes empty below.
  bool user_ok = !user_read_failed;
  if (user_ok && !user_text.empty()) {
    user_ok = ParseProfileDocument(user_text, nullptr, platform_.debug, &loaded, stop_once);
  }
  if (stop_once()) return false;
  if (user_ok) {
    // Stored only after it parsed; empty text parses and is stored too.
    last_good_user_text_ = user_text;
  } else {
    ok = false;
    if (!last_good_user_text_.empty()) {
      log::Trace(platform_.debug, L"WARNING: Keeping the user KT profiles loaded before");
      // The kept text parsed once before, so its result is not checked. It is parsed after the
      // stock document, so its profiles and trigger names override same-named stock ones, as the
      // fresh user text would.
      ParseProfileDocument(last_good_user_text_, nullptr, platform_.debug, &loaded, stop_once);
      if (stop_once()) return false;
    }
  }
  // Only now, with the new tables built, is the cycle kept waiting, and only
  // for as long as the swap takes.
  const ProfilesLock lock = Lock();
  // A profile still loaded as it was stays as it is: leaving and entering
  // it again would switch the plan back and forth and start services only
  // to stop them. One that changed or is gone is left; the next cycle
  // chooses afresh.
  if (const Profile* active = FindProfile(current_profile_)) {
    const auto again = loaded.profiles.find(current_profile_);
    const bool same = again != loaded.profiles.end() &&
                      again->second.power_plan_name == active->power_plan_name &&
                      again->second.services_to_stop == active->services_to_stop;
    if (!same) LeaveCurrentKinetraProfile();
  } else {
    // Also reached with no active profile, where the leave does nothing.
    LeaveCurrentKinetraProfile();
  }
  // Pointers from FindProfile and from TriggerMatch into the old tables die here. Bumping
  // generation_ makes every TriggerMatch stale, so Match recomputes it.
  tables_ = std::move(loaded);
  ++generation_;
  return ok;
}

// The resource comes first; the file under the common application data folder is used only when
// the resource gives no positive result. On failure the text is left empty.
bool CKinetra::ReadStockText(std::wstring* text) {
  if (LoadStockProfilesFromResourceDLL(text) >= 1) return true;
  log::Trace(platform_.debug,
             L"Couldn't load stock KT profiles from resource DLL. Falling back to file");
  std::wstring path;
  if (!GetProfilesJsonPath(true, &path) || !ReadJsonFile(path, text)) {
    log::Trace(platform_.debug, L"Failed to load stock KT profiles!");
    text->clear();
    return false;
  }
  return true;
}

// True only when the file was read. read_failed stays untouched when there is no path, which
// LoadAllJSON treats as having no user document.
bool CKinetra::ReadUserText(std::wstring* text, bool* read_failed) {
  std::wstring path;
  if (!GetProfilesJsonPath(false, &path)) {
    // No folder, no document: nothing the user wrote can be read, so there
    // is nothing to keep either.
    log::Trace(platform_.debug, L"Failed to load user KT profiles!");
    return false;
  }
  if (!ReadJsonFile(path, text)) {
    log::Trace(platform_.debug, L"Failed to load user KT profiles!");
    *read_failed = true;
    return false;
  }
  return true;
}

int CKinetra::LoadStockProfilesFromResourceDLL(std::wstring* text) {
  log::Trace(platform_.debug, L"LoadStockProfilesFromResourceDLL");
  // The resource loader's result is returned as is.
  return config::LoadResourceText(platform_, kStockProfilesResource, text);
}

bool CKinetra::GetProfilesJsonPath(bool stock, std::wstring* path) {
  // Cleared first so every false return leaves an empty path.
  path->clear();
  const std::wstring root =
      stock ? platform_.system.CommonAppDataFolder() : platform_.system.RoamingAppDataFolder();
  if (root.empty()) {
    log::Trace(platform_.debug, L"WARNING: Couldn't resolve common appdata dir");
    return false;
  }
  // The result has the form root\folder\file.
  const std::wstring folder = root + L"\\" + std::wstring(kCompanyFolder);
  // The user's folder is where the user document is created and where the
  // watcher looks for changes to it.
  if (!stock && !platform_.files.CreateFolder(folder)) {
    log::Trace(platform_.debug, L"WARNING: Could not create %s", folder);
  }
  *path = folder + L"\\" + std::wstring(stock ? kStockProfilesFile : kUserProfilesFile);
  log::Trace(platform_.debug, L"Built KT JSON path %s", *path);
  return true;
}

bool CKinetra::ReadJsonFile(std::wstring_view path, std::wstring* text) {
  return config::ReadJsonFile(platform_, path, text, kProfileFileMaxBytes);
}

// Parses straight into tables_ without the aside build, without a stop check, without leaving the
// active profile and without bumping generation_. The caller must hold the lock.
bool CKinetra::ParseProfilesJSON(std::wstring_view text, bool is_stock) {
  if (!is_stock) return ParseProfileDocument(text, nullptr, platform_.debug, &tables_);
  const PlanMapLocalizer localizer(platform_);
  return ParseProfileDocument(text, &localizer, platform_.debug, &tables_);
}

std::wstring CKinetra::GetDisplayName(std::wstring_view profile_name) {
  // Exact-case lookup.
  const auto found = tables_.display_names.find(std::wstring(profile_name));
  if (found == tables_.display_names.end()) {
    log::Trace(platform_.debug, L"ERROR: Could not look up display name for profile");
    return L"ERROR";
  }
  return found->second;
}

// The order matters: the changes are given back first, and only then is the published name
// cleared. With no active profile it returns at once.
bool CKinetra::LeaveCurrentKinetraProfile() {
  log::Trace(platform_.debug, L"CKinetra::LeaveCurrentKinetraProfile");
  if (current_profile_.empty()) {
    log::Trace(platform_.debug, L"No profile name, redundant leave.");
    return true;
  }
  log::Trace(platform_.debug, L"Leaving Kinetra profile %s", current_profile_);
  LeaveProfile();
  SetCurrentProfile(L"");
  SetCurrentTrigger(L"");
  return true;
}

bool CKinetra::EnterKinetraProfile(std::wstring_view profile_name, std::wstring_view trigger_name) {
  // Whatever is active is left first, even the same profile.
  LeaveCurrentKinetraProfile();
  log::Trace(platform_.debug, L"EnterKinetraProfile");
  if (profile_name.empty()) {
    log::Trace(platform_.debug, L"ERROR: No profile name supplied.");
    return false;
  }
  const Profile* profile = FindProfile(profile_name);
  if (profile == nullptr) {
    log::Trace(platform_.debug, L"KT profile %s doesn't exist!", std::wstring(profile_name));
    return false;
  }
  // The profile is entered before it is published, and SetCurrentProfile's display-name lookup
  // finds it because FindProfile just did.
  EnterProfile(*profile);
  SetCurrentProfile(profile_name);
  SetCurrentTrigger(trigger_name);
  counters_.AddProfileInducement();
  return true;
}

void CKinetra::EnterProfile(const Profile& profile) {
  log::Trace(platform_.debug, L"Profile::EnterProfile.");
  // The ledger switches the plan only when the one to give back is known,
  // and remembers it by GUID, as a name may be shared or renamed meanwhile.
  config::Guid target;
  // With no plan of that name, or a claim that fails, plan_claimed_ stays false and the leave
  // gives nothing back. Any claim result other than kFailed counts as taken.
  if (ledger_ != nullptr) {
    if (!power_.FindProfilePlanByName(profile.power_plan_name, &target) ||
        ledger_->Claim(ledger::Owner::kProfile, ledger::Target::ActivePlan(),
                       ledger::Value::Plan(target)) == ledger::ClaimResult::kFailed) {
      log::Trace(platform_.debug, L"ERROR: Could not change power profile to %s!",
                 profile.power_plan_name);
    } else {
      plan_claimed_ = true;
    }
  }

  log::Trace(platform_.debug, L"Profile::EnterProfile. Stopping serices...");
  // Without a ledger no service is stopped either, so stopped_services_ stays empty.
  if (ledger_ == nullptr) return;
  // The ledger notes each service before it stops it, so that a killed
  // engine's successor starts it again.
  for (std::wstring& name : ServicesToStop(profile)) {
    log::Trace(platform_.debug, L"Stopping service %s", name);
    if (ledger_->Claim(ledger::Owner::kProfile, ledger::Target::Service(name),
                       ledger::Value::Number(0)) == ledger::ClaimResult::kFailed) {
      log::Trace(platform_.debug, L"ERROR: Could not stop service %s", name);
      continue;
    }
    stopped_services_.push_back(std::move(name));
  }
}

// Keeps a name only if it is a valid service name, is not needed by the session, is not already
// listed (compared without case, so "abc" after "ABC" is dropped) and is running or start-pending.
std::vector<std::wstring> CKinetra::ServicesToStop(const Profile& profile) {
  std::vector<std::wstring> to_stop;
  for (const std::wstring& name : profile.services_to_stop) {
    log::Trace(platform_.debug, L"Evaluating service %s", name);
    // The list comes from a document any program of the user may write,
    // and the engine may run with rights the user lacks.
    if (!services::IsValidServiceName(name)) {
      log::Trace(platform_.debug, L"WARNING: Not a service name: %s. No action taken.", name);
      continue;
    }
    if (services::IsSessionService(name)) {
      log::Trace(platform_.debug, L"WARNING: Service %s is needed by the session. No action taken.",
                 name);
      continue;
    }
    const bool listed = std::any_of(to_stop.begin(), to_stop.end(), [&](const std::wstring& other) {
      return config::EqualsIgnoreCase(other, name);
    });
    if (listed) continue;
    log::Trace(platform_.debug, L"CMyServiceManager::IsServiceStarted - %s", name);
    // One that is still starting is stopped once it has started.
    bool missing = false;
    const std::optional<std::uint32_t> state = services_.ServiceState(name, &missing);
    // A failed query gives nullopt, which equals neither state, so that service is skipped.
    if (state != platform::kServiceRunning && state != platform::kServiceStartPending) {
      log::Trace(platform_.debug, L"Service is not started. No action taken.");
      continue;
    }
    to_stop.push_back(name);
  }
  return to_stop;
}

// ledger_ is not checked, because plan_claimed_ and stopped_services_ are filled only when a
// ledger exists.
void CKinetra::LeaveProfile() {
  log::Trace(platform_.debug, L"Profile::LeaveProfile. Restoring Power Profile");
  if (plan_claimed_) {
    // What was beneath the profile's plan comes back unless somebody chose
    // a plan meanwhile; a give-back that fails stays with the ledger.
    if (!ledger_->Release(ledger::Owner::kProfile, ledger::Target::ActivePlan())) {
      log::Trace(platform_.debug, L"LeaveProfile error setting power profile");
    }
    plan_claimed_ = false;
  }
  log::Trace(platform_.debug, L"Profile::LeaveProfile. Restarting serices...");
  // Latest first; a service somebody started meanwhile is theirs.
  for (auto name = stopped_services_.rbegin(); name != stopped_services_.rend(); ++name) {
    log::Trace(platform_.debug, L"Starting service %s", *name);
    // The result is not used: a service the ledger cannot start again is simply dropped from the
    // list.
    ledger_->Release(ledger::Owner::kProfile, ledger::Target::Service(*name));
  }
  stopped_services_.clear();
}

bool CKinetra::IsManualTriggerSignalled() {
  if (!manual_trigger_) {
    log::Trace(platform_.debug, L"ERROR: No manual trigger event");
    return false;
  }
  // A zero timeout only polls. Because the event is auto-reset, a successful wait also consumes
  // the signal.
  return platform_.sync.Wait(*manual_trigger_, 0) == platform::kWaitObject0;
}

void CKinetra::SetCurrentProfile(std::wstring_view name) {
  // The registry traces the change ("SetCurrentProfile ..."), once.
  if (name.empty()) {
    current_profile_.clear();
    registry_.ClearProfile();
    return;
  }
  current_profile_ = std::wstring(name);
  // The display name comes from the current tables, so the name must be loaded.
  registry_.PublishProfile(name, GetDisplayName(name));
}

void CKinetra::SetCurrentTrigger(std::wstring_view name) {
  current_trigger_ = std::wstring(name);
  registry_.PublishTrigger(name);
}

// A match stamped with the current generation is returned untouched. Otherwise it is reset,
// stamped and recomputed. The pointers it gets point into tables_ and stay valid until the next
// swap changes the generation.
void CKinetra::Match(std::wstring_view name, TriggerMatch* match) const {
  if (match->generation == generation_) return;
  *match = TriggerMatch{.generation = generation_};
  static constexpr std::wstring_view kNeverTriggers[] = {L"steamerrorreporter.exe",
                                                         L"steamwebhelper.exe"};
  // An empty name stays an empty, stamped match, so the "" key AddTriggers may store is never
  // found.
  if (name.empty()) return;
  for (const std::wstring_view excluded : kNeverTriggers) {
    if (config::EqualsIgnoreCase(name, excluded)) {
      log::Trace(platform_.debug, L"Manually excluding trigger %s", std::wstring(name));
      // never is set without a profile, so Triggered also ignores the parent's match.
      match->never = true;
      return;
    }
  }
  const std::wstring folded = config::ToLower(name);
  if (const auto found = tables_.triggers.find(folded); found != tables_.triggers.end()) {
    match->profile = &found->second;
    log::Trace(platform_.debug, L"Basename %s matches trigger for %s", std::wstring(name),
               found->second);
  }
  if (const auto found = tables_.parent_triggers.find(folded);
      found != tables_.parent_triggers.end()) {
    match->profile_of_children = &found->second;
    log::Trace(platform_.debug, L"Parent %s matches trigger for %s", std::wstring(name),
               found->second);
  }
}

// never blocks the parent route too. A process's own profile wins over its parent's
// profile_of_children.
const std::wstring* CKinetra::Triggered(const TriggerMatch& self, const TriggerMatch* parent) {
  if (self.never) return nullptr;
  if (self.profile != nullptr) return self.profile;
  return parent != nullptr ? parent->profile_of_children : nullptr;
}

namespace {

// The table keys are lower-cased, so the name is folded before the search. An empty name returns
// before the search even when "" is a key.
std::optional<std::wstring> Lookup(const std::map<std::wstring, std::wstring>& table,
                                   std::wstring_view name) {
  if (name.empty()) return std::nullopt;
  const auto found = table.find(config::ToLower(name));
  if (found == table.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::optional<std::wstring> CKinetra::ProfileTriggeredBy(std::wstring_view process_name) const {
  return Lookup(tables_.triggers, process_name);
}

std::optional<std::wstring> CKinetra::ProfileTriggeredByParent(
    std::wstring_view parent_name) const {
  return Lookup(tables_.parent_triggers, parent_name);
}

// Gives the same answer as Match followed by Triggered, but by value and without caching. An
// excluded process never reaches its parent's route, while an empty process name still lets the
// parent decide.
std::optional<std::wstring> CKinetra::FindTrigger(std::wstring_view process_name,
                                                  std::wstring_view parent_name) const {
  static constexpr std::wstring_view kNeverTriggers[] = {L"steamerrorreporter.exe",
                                                         L"steamwebhelper.exe"};
  if (!process_name.empty()) {
    for (const std::wstring_view excluded : kNeverTriggers) {
      if (config::EqualsIgnoreCase(process_name, excluded)) {
        log::Trace(platform_.debug, L"Manually excluding trigger %s", std::wstring(process_name));
        return std::nullopt;
      }
    }
    if (std::optional<std::wstring> profile = ProfileTriggeredBy(process_name)) {
      log::Trace(platform_.debug, L"Basename %s matches trigger for %s", std::wstring(process_name),
                 *profile);
      return profile;
    }
  }
  if (parent_name.empty()) return std::nullopt;
  std::optional<std::wstring> profile = ProfileTriggeredByParent(parent_name);
  if (profile) {
    log::Trace(platform_.debug, L"Parent %s matches trigger for %s", std::wstring(parent_name),
               *profile);
  }
  return profile;
}

std::int32_t CKinetra::GetProfilePriority(std::wstring_view profile_name) const {
  const Profile* profile = FindProfile(profile_name);
  if (profile == nullptr) {
    log::Trace(platform_.debug, L"WARNING: No priority for KT profile %s",
               std::wstring(profile_name));
    // -1 stands for "not loaded".
    return -1;
  }
  return profile->priority;
}

// The key is copied into a std::wstring for the map's find. The pointer stays valid until
// LoadAllJSON swaps the tables.
Profile* CKinetra::FindProfile(std::wstring_view name) {
  const auto found = tables_.profiles.find(std::wstring(name));
  return found != tables_.profiles.end() ? &found->second : nullptr;
}

const Profile* CKinetra::FindProfile(std::wstring_view name) const {
  const auto found = tables_.profiles.find(std::wstring(name));
  return found != tables_.profiles.end() ? &found->second : nullptr;
}

}  // namespace zp::profiles
