#include "restraint/process_ender.h"

#include <string>

#include "config/text.h"
#include "log/debug_trace.h"
#include "process/launch.h"

namespace zp::restraint {

namespace {

// Processes the session does not survive, or that the system restarts into
// a blue screen, and the hosts of the user's shell and session (desktop,
// fonts, input, user-mode drivers): no rule ends them, whatever it names.
constexpr std::wstring_view kSessionProcesses[] = {
    L"system",
    L"registry",
    L"memory compression",
    L"smss.exe",
    L"csrss.exe",
    L"wininit.exe",
    L"winlogon.exe",
    L"services.exe",
    L"lsass.exe",
    L"lsaiso.exe",
    L"lsm.exe",
    L"svchost.exe",
    L"dwm.exe",
    L"logonui.exe",
    L"explorer.exe",
    L"sihost.exe",
    L"fontdrvhost.exe",
    L"wudfhost.exe",
    L"ctfmon.exe",
    L"userinit.exe",
    L"taskhost.exe",
    L"taskhostex.exe",
    L"taskhostw.exe",
    L"shellexperiencehost.exe",
    L"startmenuexperiencehost.exe",
    L"textinputhost.exe",
    L"conhost.exe",
    L"audiodg.exe",
};

// This product's programs, wherever they were copied to.
constexpr std::wstring_view kOwnImages[] = {L"ZPgovernor.exe", L"ZPctl.exe"};
// The product name their version resource would carry.
constexpr std::wstring_view kOwnProductName = L"ZPGovernor";

// Refused processes remembered for the trace; beyond this many the memory
// starts afresh (a refusal may then be traced a second time).
constexpr std::size_t kRefusedRemembered = 4096;

// The folder of a full path, without its final backslash; empty when the
// path has none.
std::wstring FolderOf(std::wstring_view path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring_view::npos ? std::wstring() : std::wstring(path.substr(0, slash));
}

// The folder the product was installed to: the engine's own folder when
// the engine is one of the product's programs. An engine built into another
// program (a test host) has no such folder; its neighbours are not ours.
std::wstring ProductFolder(std::wstring_view own_path) {
  const std::size_t slash = own_path.find_last_of(L"\\/");
  const std::wstring_view image =
      slash == std::wstring_view::npos ? own_path : own_path.substr(slash + 1);
  for (const std::wstring_view own : kOwnImages)
    if (config::EqualsIgnoreCase(image, own)) return FolderOf(own_path);
  return std::wstring();
}

}  // namespace

ProcessEnder::ProcessEnder(platform::Platform& platform, services::CMyServiceManager& services,
                           platform::Pid own_pid, bool elevated)
    : platform_(platform),
      services_(services),
      own_pid_(own_pid),
      elevated_(elevated),
      own_folder_(ProductFolder(platform.processes.OwnExecutablePath())) {}

bool ProcessEnder::IsOwnProgram(std::wstring_view image_name, std::wstring_view path) const {
  for (const std::wstring_view own : kOwnImages)
    if (config::EqualsIgnoreCase(image_name, own)) return true;
  if (path.empty() || path == process::ProcessRecord::kSkippedPath) return false;
  if (!own_folder_.empty() && config::EqualsIgnoreCase(FolderOf(path), own_folder_)) return true;
  platform::VersionStrings version;
  return platform_.system.FileVersion(path, &version) &&
         config::EqualsIgnoreCase(version.product_name, kOwnProductName);
}

bool ProcessEnder::MayEnd(platform::Pid pid, std::wstring_view image_name,
                          std::wstring_view path) const {
  if (Untouchable(pid)) return false;
  // A process whose name is not known cannot be told apart from one the
  // session needs.
  if (image_name.empty()) return false;
  for (const std::wstring_view needed : kSessionProcesses)
    if (config::EqualsIgnoreCase(image_name, needed)) return false;
  return !IsOwnProgram(image_name, path);
}

const services::ServiceEntry* ProcessEnder::SessionService(
    const std::vector<services::ServiceEntry>& services) {
  for (const auto& service : services)
    if (services::IsSessionService(service.name)) return &service;
  return nullptr;
}

bool ProcessEnder::Refused(const process::ProcessView& process, Spared spared,
                           std::wstring_view service) {
  if (spared == Spared::kNone) return false;
  // A broad rule asks again at every fresh look: once is enough to say so.
  if (refused_.size() >= kRefusedRemembered) refused_.clear();
  if (!refused_.emplace(process.pid, process.record.creation_time()).second) return true;
  switch (spared) {
    case Spared::kOwnProgram:
      log::Trace(platform_.debug,
                 L"ProcessEnder: not ending %s (%u): one of ZPGovernor's own "
                 L"programs",
                 process.name, process.pid);
      break;
    case Spared::kSessionService:
      log::Trace(platform_.debug,
                 L"ProcessEnder: not ending %s (%u): it hosts %s, a service the session needs",
                 process.name, process.pid, std::wstring(service));
      break;
    default:
      log::Trace(
          platform_.debug,
          L"ProcessEnder: not ending %s (%u): the engine itself or a process the system needs",
          process.name, process.pid);
      break;
  }
  return true;
}

bool ProcessEnder::Terminate(const process::ProcessView& process, std::uint32_t exit_code) {
  std::vector<services::ServiceEntry> services;
  if (!Untouchable(process.pid) && services_.GetServicesInProcess(process.pid, &services, false)) {
    if (const services::ServiceEntry* needed = SessionService(services))
      return !Refused(process, Spared::kSessionService, needed->name);
  }
  return TerminateHost(process, exit_code);
}

bool ProcessEnder::TerminateHost(const process::ProcessView& process, std::uint32_t exit_code) {
  if (!MayEnd(process.pid, process.record.image_name(), process.path)) {
    const bool own =
        !Untouchable(process.pid) && IsOwnProgram(process.record.image_name(), process.path);
    Refused(process, own ? Spared::kOwnProgram : Spared::kSystem);
    return false;
  }
  if (!process.record.Terminate(exit_code)) {
    log::Trace(platform_.debug, L"ERROR: ProcessEnder could not terminate %s (%u)", process.name,
               process.pid);
    return false;
  }
  log::Trace(platform_.debug, L"ProcessEnder: terminated %s (%u)", process.name, process.pid);
  return true;
}

bool ProcessEnder::StopServices(const process::ProcessView& process,
                                const std::vector<services::ServiceEntry>& services) {
  for (const auto& service : services) {
    if (services_.StopService(service.name, true)) continue;
    // Ending the host ends every service in it, the ones not asked yet too.
    log::Trace(platform_.debug, L"WARNING: ProcessEnder could not stop service %s of %s (%u)",
               service.name, process.name, process.pid);
    return TerminateHost(process, 1);
  }
  log::Trace(platform_.debug, L"ProcessEnder: stopped the services of %s (%u)", process.name,
             process.pid);
  return true;
}

bool ProcessEnder::End(const process::ProcessView& process) {
  if (Untouchable(process.pid)) return !Refused(process, Spared::kSystem);
  if (IsOwnProgram(process.record.image_name(), process.path))
    return !Refused(process, Spared::kOwnProgram);
  std::vector<services::ServiceEntry> services;
  if (!services_.GetServicesInProcess(process.pid, &services, false))
    return TerminateHost(process, 1);
  // Stopping the others would leave the host half there; ending it would
  // take the session's service down with it.
  if (const services::ServiceEntry* needed = SessionService(services))
    return !Refused(process, Spared::kSessionService, needed->name);
  return StopServices(process, services);
}

bool ProcessEnder::WaitUntilStopped(std::wstring_view name) {
  for (int round = 0;; ++round) {
    if (services_.IsServiceStopped(name)) return true;
    if (round == kStoppedWaitRounds) return false;
    platform_.clock.Sleep(kStoppedWaitRoundMs);
  }
}

bool ProcessEnder::RestartServices(const process::ProcessView& process,
                                   const std::vector<services::ServiceEntry>& services,
                                   bool wait_for_stop) {
  bool all = true;
  for (const auto& service : services) {
    const bool stopped =
        wait_for_stop ? WaitUntilStopped(service.name) : services_.IsServiceStopped(service.name);
    if (!stopped) {
      // Without the wait it simply still runs.
      if (!wait_for_stop) continue;
      log::Trace(platform_.debug,
                 L"ERROR: ProcessEnder: service %s of %s (%u) did not stop; not starting it",
                 service.name, process.name, process.pid);
      all = false;
      continue;
    }
    if (!services_.MakeSureServiceIsStarted(service.name, false)) {
      log::Trace(platform_.debug, L"ERROR: ProcessEnder could not start service %s again",
                 service.name);
      all = false;
    }
  }
  return all;
}

bool ProcessEnder::Restart(const process::ProcessView& process) {
  if (Untouchable(process.pid)) return !Refused(process, Spared::kSystem);
  if (IsOwnProgram(process.record.image_name(), process.path))
    return !Refused(process, Spared::kOwnProgram);
  if (process.path.empty()) {
    log::Trace(platform_.debug, L"ProcessEnder: not restarting %s (%u), its path is not known",
               process.name, process.pid);
    return false;
  }
  const std::wstring& command_line = process.record.CommandLine();
  if (command_line.empty()) {
    log::Trace(platform_.debug,
               L"ProcessEnder: not restarting %s (%u), its command line cannot be read",
               process.name, process.pid);
    return false;
  }
  std::vector<services::ServiceEntry> services;
  if (services_.GetServicesInProcess(process.pid, &services, false)) {
    if (const services::ServiceEntry* needed = SessionService(services))
      return !Refused(process, Spared::kSessionService, needed->name);
    const bool ended = StopServices(process, services);
    // Even when the host could not be ended, the services that did stop
    // are started again rather than left stopped; the others still run.
    const bool started = RestartServices(process, services, ended);
    if (ended && started)
      log::Trace(platform_.debug, L"ProcessEnder: restarted the services of %s (%u)", process.name,
                 process.pid);
    return ended && started;
  }

  if (!MayEnd(process.pid, process.record.image_name(), process.path))
    return !Refused(process, Spared::kSystem);
  // An elevated engine starts it again only as the desktop user: without
  // that user's token the program would end and never come back.
  if (elevated_ && !platform_.processes.CanStartAsDesktopUser()) {
    log::Trace(platform_.debug,
               L"ProcessEnder: not restarting %s (%u): it cannot be started again as the desktop "
               L"user (no desktop shell or its token, error %u)",
               process.name, process.pid, platform_.processes.LastError());
    return false;
  }
  const std::wstring arguments = process::SplitCommandLine(command_line).arguments;
  // Opened before the end so that the id cannot meanwhile name another
  // process.
  const auto gone = platform_.processes.Open(process.pid, platform::kSynchronize);
  if (!TerminateHost(process, 1)) return false;
  if (gone && platform_.sync.Wait(*gone, kEndWaitMs) != platform::kWaitObject0) {
    log::Trace(platform_.debug,
               L"WARNING: ProcessEnder: %s (%u) did not end within %u ms; not starting it again",
               process.name, process.pid, kEndWaitMs);
    return false;
  }
  platform::LaunchRequest request;
  request.application = process.path;
  request.command_line = L"\"" + process.path + L"\"";
  if (!arguments.empty()) request.command_line += L" " + arguments;
  request.folder = FolderOf(process.path);
  request.creation_flags = platform::kDetachedProcess | platform::kCreateNewProcessGroup;
  if (!Launch(request)) return false;
  log::Trace(platform_.debug, L"ProcessEnder: restarted %s (%u) as %s", process.name, process.pid,
             request.command_line);
  return true;
}

std::unique_ptr<platform::ProcessHandle> ProcessEnder::Launch(
    const platform::LaunchRequest& request) {
  if (elevated_) {
    // An elevated engine would hand its rights to the program; the desktop
    // user's own token is used instead, and nothing starts without it.
    auto started = platform_.processes.StartAsDesktopUser(request);
    if (!started)
      log::Trace(platform_.debug, L"ERROR: ProcessEnder could not start %s as the desktop user",
                 request.command_line);
    return started;
  }
  auto started = platform_.processes.Start(request);
  if (!started)
    log::Trace(platform_.debug, L"ERROR: ProcessEnder could not start %s (error %u)",
               request.command_line, platform_.processes.LastError());
  return started;
}

bool ProcessEnder::StartProgram(std::wstring_view application, std::wstring_view command_line) {
  platform::LaunchRequest request;
  // A bare program name is left to the system's search along the command
  // line; a path is started exactly.
  if (application.find_first_of(L"\\/") != std::wstring_view::npos)
    request.application = std::wstring(application);
  request.command_line = std::wstring(command_line);
  request.creation_flags = platform::kNormalPriorityClass;
  const auto started = Launch(request);
  if (!started) return false;
  // The engine runs above normal; what it starts must not.
  platform_.processes.SetPriorityClass(*started, platform::kNormalPriorityClass);
  log::Trace(platform_.debug, L"ProcessEnder: started %s (%u)", request.command_line,
             started->Id());
  return true;
}

}  // namespace zp::restraint
