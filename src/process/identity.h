// Who a process is: service hosts and their display names, service
// accounts, the system's version name, the engine's own elevation, and the
// user of a terminal session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zp::process {

// "xp" before Vista, then "vista", "7", "8", "8_1" by minor version of 6,
// and "vista" for any other.
std::wstring VersionName(const platform::OsVersion& version);
using platform::IsVistaOrLater;

// A host of services: the first 11 characters of the image name are
// "svchost.exe" or "services.ex" (case ignored), or the name is unknown.
bool IsServiceHost(std::wstring_view image_name);
// "system", "local service" or "network service", case ignored.
bool IsServiceAccount(std::wstring_view account);

// The name rules match against: the image name, except for service hosts
// and rundll32, which are told apart by what their command line runs
// ("svchost.exe (netsvcs -p)", "rundll32.exe (shell32.dll)").
std::wstring DisplayName(std::wstring_view image_name, std::wstring_view command_line);
// Whether the display name depends on the command line at all.
bool DisplayNameNeedsCommandLine(std::wstring_view image_name);

// Above medium integrity; true before Vista and when the level cannot be
// read.
bool IsElevated(platform::Platform& platform);

// Terminal-services sessions, with availability remembered once known.
class Sessions {
 public:
  explicit Sessions(platform::Platform& platform) : platform_(platform) {}
  bool Available();
  // The user of a session; empty when there is none or it cannot be read.
  std::wstring UserName(std::uint32_t session, std::size_t max_chars);
  std::wstring UserOfProcess(platform::Pid pid, std::size_t max_chars);

 private:
  platform::Platform& platform_;
  bool available_ = false;
};

}  // namespace zp::process
