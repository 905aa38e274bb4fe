/*
 * Classifies processes by image name, command line and account, names the running system's
 * version, checks the engine's own integrity level, and looks up session users. DisplayName sends
 * svchost and rundll32 command lines to two private helpers that cut the hosted group or library
 * out of the line. The other free functions stand alone. Sessions remembers a positive
 * terminal-services check, and because UserName and UserOfProcess both go through Available, they
 * stop asking once the service has been seen ready.
 */
#include "process/identity.h"

#include "config/text.h"
#include "log/debug_trace.h"

namespace zp::process {

std::wstring VersionName(const platform::OsVersion& version) {
  if (!IsVistaOrLater(version)) return L"xp";
  switch (version.minor) {
    case 1:
      return L"7";
    case 2:
      return L"8";
    case 3:
      return L"8_1";
    default:
      return L"vista";
  }
}

bool IsServiceHost(std::wstring_view image_name) {
  if (image_name.empty()) return true;
  // substr stops at the end of the name, so a name shorter than 11 characters is compared whole
  // and matches neither text. Eleven characters reach "services.exe" up to its last letter.
  const std::wstring start = config::ToLower(image_name.substr(0, 11));
  return start == L"svchost.exe" || start == L"services.ex";
}

bool IsServiceAccount(std::wstring_view account) {
  const std::wstring name = config::ToLower(account);
  return name == L"system" || name == L"local service" || name == L"network service";
}

bool DisplayNameNeedsCommandLine(std::wstring_view image_name) {
  return config::EqualsIgnoreCase(image_name, L"svchost.exe") ||
         config::EqualsIgnoreCase(image_name, L"rundll32.exe");
}

namespace {

std::wstring ServiceHostName(std::wstring_view image_name, std::wstring_view command_line) {
  // The lower-case switch is searched first, so when both appear "-k" wins even if "-K" comes
  // earlier. at + 3 skips the switch and the one character after it: "svchost.exe -k netsvcs -p"
  // gives "svchost.exe (netsvcs -p)".
  std::size_t at = command_line.find(L"-k");
  if (at == std::wstring_view::npos) at = command_line.find(L"-K");
  if (at == std::wstring_view::npos || at + 3 > command_line.size()) {
    return std::wstring(image_name);
  }
  const std::wstring_view rest = command_line.substr(at + 3);
  if (rest.empty()) return std::wstring(image_name);
  return log::FormatTrace(L"svchost.exe (%s)", {std::wstring(rest)});
}

std::wstring Rundll32Name(std::wstring_view image_name, std::wstring_view command_line) {
  std::wstring_view match = L"rundll32.exe";
  // The name with its extension is tried first so that ".exe" is not left at the start of the
  // rest. For a quoted rundll32.exe path followed by shell32.dll,Control_RunDLL, the closing quote
  // and the blank are stripped and copying stops at the comma, giving "rundll32.exe
  // (shell32.dll)".
  std::size_t at = command_line.find(match);
  if (at == std::wstring_view::npos) {
    match = L"rundll32";
    at = command_line.find(match);
  }
  if (at == std::wstring_view::npos) return std::wstring(image_name);
  std::wstring_view rest = command_line.substr(at + match.size());
  if (rest.empty()) return std::wstring(image_name);
  if (rest.front() == L'"') rest.remove_prefix(1);
  for (int i = 0; i < 2 && !rest.empty() && rest.front() == L' '; ++i) rest.remove_prefix(1);
  std::wstring copied;
  for (wchar_t c : rest) {
    // The first comma ends the library name before its entry point, and no more than 259
    // characters are copied.
    if (c == L',' || copied.size() == 259) break;
    copied.push_back(c);
  }
  if (!copied.empty() && copied.back() == L'"') copied.pop_back();
  return log::FormatTrace(L"rundll32.exe (%s)", {copied});
}

}  // namespace

std::wstring DisplayName(std::wstring_view image_name, std::wstring_view command_line) {
  std::wstring name;
  if (command_line.empty()) {
    name = image_name;
  } else if (config::EqualsIgnoreCase(image_name, L"svchost.exe")) {
    name = ServiceHostName(image_name, command_line);
  } else if (config::EqualsIgnoreCase(image_name, L"rundll32.exe")) {
    name = Rundll32Name(image_name, command_line);
  } else {
    name = image_name;
  }
  // An empty result can only come from an empty image name, which is then returned as it is.
  return name.empty() ? std::wstring(image_name) : name;
}

bool IsElevated(platform::Platform& platform) {
  if (!IsVistaOrLater(platform.system.Version())) return true;
  std::uint32_t level = 0;
  if (platform.processes.IntegrityLevel(platform.processes.CurrentId(), &level) != 0) return true;
  // The comparison is strictly greater, so a level of exactly 8192 reads as not elevated.
  return level > 8192;
}

bool Sessions::Available() {
  // Only a positive answer is remembered; a missing event before Vista, or an unsignalled one, is
  // asked again on the next call.
  if (available_) return true;
  auto ready = platform_.sync.OpenEvent(L"Global\\TermSrvReadyEvent", platform::kSynchronize);
  if (!ready) {
    // Systems since Vista always run terminal services; before, the
    // service may be off and sessions are not asked for.
    if (!IsVistaOrLater(platform_.system.Version())) return false;
    available_ = true;
    return true;
  }
  // A zero timeout polls the ready event without waiting: unsignalled means terminal services have
  // not finished starting.
  if (platform_.sync.Wait(*ready, 0) != platform::kWaitObject0) return false;
  available_ = true;
  return true;
}

std::wstring Sessions::UserName(std::uint32_t session, std::size_t max_chars) {
  std::wstring user;
  if (!Available() || !platform_.processes.SessionUserName(session, &user)) return {};
  // A longer name is cut to max_chars characters rather than refused.
  if (user.size() > max_chars) user.resize(max_chars);
  return user;
}

std::wstring Sessions::UserOfProcess(platform::Pid pid, std::size_t max_chars) {
  std::uint32_t session = 0;
  // A process whose session cannot be read gives an empty name, just like a session without a
  // user.
  if (!platform_.processes.SessionOfProcess(pid, &session)) return {};
  return UserName(session, max_chars);
}

}  // namespace zp::process
