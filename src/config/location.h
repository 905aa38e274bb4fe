// Where the configuration file and the log folder are, the move of the
// configuration from its old default location, the sounds, and the events
// through which processes tell each other that the configuration changed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zp::config {

inline constexpr const wchar_t* kConfigChangeEvent = L"Local\\rareGovernorConfigChange";
inline constexpr const wchar_t* kConfigSavedEvent = L"Quarl888_2";
inline constexpr const wchar_t* kConfigFileName = L"\\proquarl.ini";

// Creates every missing folder of `folder`, outermost first.
bool CreateFolders(platform::Files& files, std::wstring_view folder);
std::wstring FolderOf(std::wstring_view path);

class ConfigLocation {
 public:
  explicit ConfigLocation(platform::Platform& platform);

  // The machine-wide ConfigFile value (empty values count as missing). When
  // no file exists there yet its folders are created; a folder standing
  // where the file belongs is turned back into the file.
  std::optional<std::wstring> MachineConfigFile();
  // The per-user ConfigFile value without a leading backslash.
  std::optional<std::wstring> UserConfigFile();
  bool StoreUserConfigFile(std::wstring_view path);

  // The configuration file: the machine-wide value, else the per-user one,
  // else the default file, which then becomes the per-user value.
  std::wstring ResolveConfigPath();
  // The default file (its folders created) or, without an application-data
  // folder, the file beside the executable.
  std::wstring DefaultConfigFile();
  std::wstring OldDefaultConfigFile();
  // The Log value, else the default log folder (created).
  std::wstring ResolveLogFolder();

  // Moves a configuration kept at the old default location to the new one,
  // leaving "<old>.bak"; nothing when a machine-wide file is configured.
  void MigrateOldLocation();

  // Executable folder + name, else the Windows media folder + name, if such
  // a file exists; empty otherwise.
  std::wstring ResolveSound(std::wstring_view name);

 private:
  std::wstring AppDataCorvanta();
  std::wstring ExecutableFolder();
  void RepairGlobalPath(const std::wstring& path);

  platform::Platform& platform_;
  bool repair_error_shown_ = false;
};

// "Local\rareGovernorConfigChange" (reload) and "Quarl888_2" (saved), both
// auto-reset. Without the change event the configuration is polled.
class ConfigEvents {
 public:
  explicit ConfigEvents(platform::Platform& platform);
  bool change_event_exists() const { return change_ != nullptr; }
  // Tests, and so resets, the change event; re-creates it when missing.
  bool Changed();
  void NotifySaved();
  // Tells every engine and companion that the configuration's effect
  // changed, without a new document being saved.
  void NotifyChanged();

 private:
  void Create();
  platform::Platform& platform_;
  std::unique_ptr<platform::Event> change_;
  std::unique_ptr<platform::Event> saved_;
};

}  // namespace zp::config
