// Watches the user's profile document and reloads every profile document
// when it changes, on a thread of its own, until the exit event is set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.h"

namespace zp::profiles {

class ProfileFileWatcher {
 public:
  // How long an editor is given to finish writing before the reload, the
  // pause after a reload that failed, and the time within which further
  // changes are taken as one.
  static constexpr std::uint32_t kSettleMs = 1000;
  static constexpr std::uint32_t kRetryPauseMs = 2000;
  static constexpr std::uint32_t kCollapseMs = 5000;
  static constexpr std::uint32_t kStartFailed = 0xFFFFFFFFu;

  // `document` is the user's profile document (empty when its folder could
  // not be resolved); `reload` loads every profile document again and says
  // whether that worked. `exit` ends the watch; it must outlive Run.
  ProfileFileWatcher(platform::Platform& platform, platform::Event* exit, std::wstring document,
                     std::function<bool()> reload);

  // The thread's body: 0 after an orderly end, kStartFailed when the folder
  // cannot be watched.
  std::uint32_t Run();

 private:
  // What tells one version of the document from another: its size and its
  // last-write time (an editor's same-size save changes only the time).
  struct Version {
    std::uint64_t size = 0;
    platform::FileTime written = 0;
    bool operator==(const Version&) const = default;
  };
  Version CurrentVersion();
  // Waits `ms` on the exit event; true when it was set meanwhile.
  bool ExitDuring(std::uint32_t ms);

  platform::Platform& platform_;
  platform::Event* exit_;
  std::wstring document_;
  std::function<bool()> reload_;
};

}  // namespace zp::profiles
