#include "profiles/profile_watcher.h"

#include <array>
#include <optional>

#include "log/debug_trace.h"

namespace zp::profiles {

using platform::kWaitObject0;

ProfileFileWatcher::ProfileFileWatcher(platform::Platform& platform, platform::Event* exit,
                                       std::wstring document, std::function<bool()> reload)
    : platform_(platform),
      exit_(exit),
      document_(std::move(document)),
      reload_(std::move(reload)) {}

ProfileFileWatcher::Version ProfileFileWatcher::CurrentVersion() {
  Version version;
  auto file = platform_.files.Open(
      document_, platform::kGenericRead,
      platform::kFileShareRead | platform::kFileShareWrite | platform::kFileShareDelete,
      platform::kOpenExisting, platform::kFileAttributeNormal);
  if (!file) return version;  // no document: size 0, as one that was emptied
  file->Size(&version.size);
  file->LastWriteTime(&version.written);
  return version;
}

bool ProfileFileWatcher::ExitDuring(std::uint32_t ms) {
  // The pauses wait on the exit event, so that shutdown is never held by
  // one.
  return platform_.sync.Wait(*exit_, ms) != platform::kWaitTimeout;
}

std::uint32_t ProfileFileWatcher::Run() {
  if (exit_ == nullptr) {
    log::Trace(platform_.debug, L"ERROR: Dedodezo exit event not populated");
    return kStartFailed;
  }
  const std::size_t slash = document_.find_last_of(L'\\');
  if (document_.empty() || slash == std::wstring::npos) {
    log::Trace(platform_.debug, L"Could not get default JSON file path");
    return kStartFailed;
  }
  const std::wstring folder = document_.substr(0, slash);
  // The file-name filter too: an editor that saves by writing a new file and
  // renaming it over the old one changes no size or time of the old file.
  const auto watch =
      platform_.files.WatchFolder(folder, platform::kNotifyLastWrite | platform::kNotifyFileName);
  if (!watch) {
    log::Trace(platform_.debug, L"ERROR: Could not monitor %s", folder);
    return kStartFailed;
  }
  // The first change after the start always reloads.
  std::optional<Version> last;
  const std::array<platform::Waitable*, 2> objects = {exit_, watch.get()};
  for (;;) {
    // Anything but the change notice (the exit event, a failed wait) ends
    // the watch.
    if (platform_.sync.WaitAny(objects, platform::kInfinite) != kWaitObject0 + 1) break;
    const Version now = CurrentVersion();
    if (now != last) {
      last = now;
      if (ExitDuring(kSettleMs)) break;
      if (!reload_()) {
        // A reload the engine's end cut short failed at nothing.
        if (ExitDuring(0)) break;
        log::Trace(platform_.debug, L"ERROR reloading JSON!");
        if (ExitDuring(kRetryPauseMs)) break;
        continue;
      }
    }
    if (!watch->Rearm()) break;
    if (ExitDuring(kCollapseMs)) break;
  }
  return 0;
}

}  // namespace zp::profiles
