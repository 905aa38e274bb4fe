/*
 * Works out where the configuration file and the log folder live, registry values first and
 * defaults under the roaming application-data folder after, creating folders as it goes.
 * ResolveConfigPath records the default it falls back to as the per-user value, so later calls
 * take that route. MigrateOldLocation copies a file still at the old default and repoints the
 * per-user value. ConfigEvents opens its two named events lazily and retries a failed creation on
 * each call.
 */
#include "config/location.h"

#include "config/registry_values.h"
#include "config/text.h"
#include "log/debug_trace.h"

namespace zp::config {

using platform::RegistryRoot;

namespace {
constexpr std::size_t kPathValueBytes = 260 * sizeof(std::uint16_t);
constexpr std::size_t kLogValueBytes = 1024;
constexpr std::uint32_t kMbSystemModal = 0x1000;
}  // namespace

std::wstring FolderOf(std::wstring_view path) {
  const std::size_t slash = path.rfind(L'\\');
  return slash == std::wstring_view::npos ? std::wstring() : std::wstring(path.substr(0, slash));
}

// Example: for "C:\a\b", start is 2 and the loop checks "C:\a" then "C:\a\b"; for "\\srv\share\x",
// start lands on the backslash after the share, so only the whole path is a candidate. Success
// needs the whole folder to exist at the end.
bool CreateFolders(platform::Files& files, std::wstring_view folder) {
  if (folder.empty()) return false;
  // Skip what cannot be created: the drive ("C:") or the server and share of
  // a network path ("\\server\share").
  std::size_t start = 0;
  if (folder.starts_with(L"\\\\")) {
    start = folder.find(L'\\', 2);
    start = start == std::wstring_view::npos ? folder.size() : folder.find(L'\\', start + 1);
    if (start == std::wstring_view::npos) start = folder.size();
  } else if (folder.size() >= 2 && folder[1] == L':') {
    start = 2;
  }
  bool ok = true;
  for (std::size_t at = folder.find(L'\\', start + 1);; at = folder.find(L'\\', at + 1)) {
    const std::wstring_view part = folder.substr(0, at);
    if (part.size() > start && !files.IsFolder(part)) ok = files.CreateFolder(part);
    if (at == std::wstring_view::npos) break;
  }
  return ok && files.IsFolder(folder);
}

ConfigLocation::ConfigLocation(platform::Platform& platform) : platform_(platform) {}

std::wstring ConfigLocation::AppDataCorvanta() {
  const std::wstring app_data = platform_.system.RoamingAppDataFolder();
  return app_data.empty() ? std::wstring() : app_data + L"\\Corvanta";
}

std::wstring ConfigLocation::ExecutableFolder() {
  return FolderOf(platform_.processes.OwnExecutablePath());
}

std::optional<std::wstring> ConfigLocation::MachineConfigFile() {
  auto path = ReadString(platform_.registry, RegistryRoot::kLocalMachine, kCompanionKey,
                         L"ConfigFile", kPathValueBytes);
  if (!path || path->empty()) return std::nullopt;
  if (!platform_.files.Exists(*path)) CreateFolders(platform_.files, FolderOf(*path));
  RepairGlobalPath(*path);
  return path;
}

// Nothing happens unless a folder stands at path and its lower-cased form lacks the tested text.
// The file inside is moved to "proquarl.ini2" in the parent before the folder is removed; had_file
// stays false when there was none or the move failed. When removal fails the file goes back
// inside, and the message box appears at most once per ConfigLocation.
void ConfigLocation::RepairGlobalPath(const std::wstring& path) {
  platform::Files& files = platform_.files;
  if (!files.IsFolder(path) || ToLower(path).find(L"zuradede.ini") != std::wstring::npos) return;
  // A folder stands where the configuration file belongs. A configuration
  // kept inside it is moved aside, the folder removed, and the file put where
  // it belongs.
  const std::wstring inside = path + kConfigFileName;
  const std::wstring aside = FolderOf(path) + L"\\proquarl.ini2";
  const bool had_file = files.Exists(inside) && files.Rename(inside, aside);
  if (files.RemoveFolder(path)) {
    if (had_file) files.Rename(aside, path);
    return;
  }
  if (had_file) files.Rename(aside, inside);
  if (!repair_error_shown_) {
    repair_error_shown_ = true;
    platform_.system.MessageBox(
        L"ERROR: There was an error cleaning up the global path of Process Quarl's "
        L"configuration file.",
        L"Corvanta", kMbSystemModal | platform::kMbIconError);
  }
}

// A value that is a single backslash counts as missing, like an empty one.
std::optional<std::wstring> ConfigLocation::UserConfigFile() {
  auto path = ReadString(platform_.registry, RegistryRoot::kCurrentUser, kCompanionKey,
                         L"ConfigFile", kPathValueBytes);
  if (!path) return std::nullopt;
  if (!path->empty() && path->front() == L'\\') path->erase(0, 1);
  if (path->empty()) return std::nullopt;
  return path;
}

bool ConfigLocation::StoreUserConfigFile(std::wstring_view path) {
  return WriteString(platform_.registry, RegistryRoot::kCurrentUser, kCompanionKey, L"ConfigFile",
                     path);
}

// Without an application-data folder or a known executable folder the result is the bare relative
// "proquarl.ini". Otherwise it is "<app data>\Corvanta\config\proquarl.ini", its folders created
// on each call.
std::wstring ConfigLocation::DefaultConfigFile() {
  const std::wstring corvanta = AppDataCorvanta();
  if (corvanta.empty()) {
    const std::wstring folder = ExecutableFolder();
    return folder.empty() ? std::wstring(L"proquarl.ini") : folder + kConfigFileName;
  }
  const std::wstring folder = corvanta + L"\\config";
  CreateFolders(platform_.files, folder);
  return folder + kConfigFileName;
}

std::wstring ConfigLocation::OldDefaultConfigFile() {
  const std::wstring corvanta = AppDataCorvanta();
  return corvanta.empty() ? std::wstring() : corvanta + kConfigFileName;
}

// Once the default is stored, later calls find it through UserConfigFile instead of reaching
// DefaultConfigFile.
std::wstring ConfigLocation::ResolveConfigPath() {
  if (auto machine = MachineConfigFile()) return *machine;
  if (auto user = UserConfigFile()) return *user;
  std::wstring path = DefaultConfigFile();
  StoreUserConfigFile(path);
  return path;
}

// A stored Log value is returned as read, its folder not created; only the default folder is
// created here.
std::wstring ConfigLocation::ResolveLogFolder() {
  if (auto log = ReadString(platform_.registry, RegistryRoot::kCurrentUser, kDedodezoKey, L"Log",
                            kLogValueBytes)) {
    return *log;
  }
  const std::wstring corvanta = AppDataCorvanta();
  if (corvanta.empty()) return ExecutableFolder();
  const std::wstring folder = corvanta + L"\\logs";
  CreateFolders(platform_.files, folder);
  return folder;
}

// The machine value is read directly, not through MachineConfigFile, which would create folders
// and repair the path. Migration runs only with no machine value and a per-user value equal,
// ignoring case, to the old default; DefaultConfigFile creates the new folders before the copy.
void ConfigLocation::MigrateOldLocation() {
  const auto user = UserConfigFile();
  const std::wstring old_path = OldDefaultConfigFile();
  const auto machine = ReadString(platform_.registry, RegistryRoot::kLocalMachine, kCompanionKey,
                                  L"ConfigFile", kPathValueBytes);
  if (machine || !user || old_path.empty() || !EqualsIgnoreCase(*user, old_path)) return;
  const std::wstring new_path = DefaultConfigFile();
  if (!platform_.files.Exists(old_path)) return;
  // Without a copy at the new location the old file stays the one in use:
  // neither renamed nor left behind by the per-user value.
  if (!platform_.files.Copy(old_path, new_path, false)) {
    log::Trace(platform_.debug,
               L"ERROR: configuration file %s cannot be copied to %s (error %u); it stays in use "
               L"where it is",
               old_path, new_path, platform_.files.LastError());
    return;
  }
  // The copy is in place, so the new location is the one to read even when
  // the old file cannot be set aside.
  if (!platform_.files.Rename(old_path, old_path + L".bak")) {
    log::Trace(platform_.debug,
               L"WARNING: old configuration file %s cannot be renamed to .bak (error %u)", old_path,
               platform_.files.LastError());
  }
  if (!StoreUserConfigFile(new_path)) {
    log::Trace(platform_.debug, L"ERROR: the configuration file path %s cannot be recorded",
               new_path);
  }
}

// `name` is appended as it stands, so it carries its own leading backslash, as kConfigFileName
// does.
std::wstring ConfigLocation::ResolveSound(std::wstring_view name) {
  const std::wstring beside = ExecutableFolder() + std::wstring(name);
  if (platform_.files.Exists(beside)) return beside;
  const std::wstring media = platform_.system.WindowsFolder() + L"\\media" + std::wstring(name);
  if (platform_.files.Exists(media)) return media;
  return {};
}

ConfigEvents::ConfigEvents(platform::Platform& platform) : platform_(platform) {
  Create();
}

// Each event is created only while missing, so every public call retries a creation that failed.
void ConfigEvents::Create() {
  if (!change_) change_ = platform_.sync.CreateEvent(kConfigChangeEvent, false, false);
  if (!saved_) saved_ = platform_.sync.CreateEvent(kConfigSavedEvent, false, false);
}

// A zero timeout makes this a poll that never blocks; it gives false also when the event could not
// be created.
bool ConfigEvents::Changed() {
  Create();
  return change_ && platform_.sync.Wait(*change_, 0) == platform::kWaitObject0;
}

void ConfigEvents::NotifyChanged() {
  Create();
  if (change_) change_->Set();
}

// The change event is set too, so readers waiting only for reloads also pick up a saved document.
void ConfigEvents::NotifySaved() {
  Create();
  if (change_) change_->Set();
  if (saved_) saved_->Set();
}

}  // namespace zp::config
