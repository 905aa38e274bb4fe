// Ending and restarting processes for the rules: a process that hosts
// services has them stopped through the service manager rather than being
// killed, and neither the engine itself nor a process the session needs is
// ever ended, however broad the rule that names it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "process/process_view.h"
#include "services/service_manager.h"

namespace zp::restraint {

class ProcessEnder {
 public:
  // How long a restart waits for the ended process to be gone before it
  // starts the program again.
  static constexpr std::uint32_t kEndWaitMs = 5000;
  // A service restarted in a host waits, polling, for the stopped state
  // before it is started: a start while it stops fails (1056).
  static constexpr int kStoppedWaitRounds = 20;
  static constexpr std::uint32_t kStoppedWaitRoundMs = 500;

  // `elevated`: the engine runs above medium integrity, so the programs it
  // starts are started as the desktop user instead.
  ProcessEnder(platform::Platform& platform, services::CMyServiceManager& services,
               platform::Pid own_pid, bool elevated);

  // False for the engine's own process, the system's first processes, the
  // short list of processes the session cannot live without (its shell and
  // session hosts among them) and every instance of this product's own
  // programs: by image name, by `path` in the engine's own folder, or by
  // the product name of its version resource. `path` may be empty.
  bool MayEnd(platform::Pid pid, std::wstring_view image_name, std::wstring_view path = {}) const;
  // Whether a rule's end of the process was refused because it is spared
  // (MayEnd, a session service); the refusal is traced once.
  bool WasRefused(const process::ProcessView& process) const {
    return refused_.contains({process.pid, process.record.creation_time()});
  }
  // Terminates the process with `exit_code` unless MayEnd refuses it or it
  // hosts a service the session needs. True when it was terminated.
  bool Terminate(const process::ProcessView& process, std::uint32_t exit_code);
  // Stops every service the process hosts; a service that cannot be stopped
  // leads to terminating the process (exit code 1). A process that hosts no
  // service is terminated. Nothing at all is done to a host of a service
  // the session needs. True when the services stopped or the process was
  // terminated.
  bool End(const process::ProcessView& process);
  // Ends the process and starts it again with the arguments it was started
  // with; a service host has its services stopped and started again. Does
  // nothing (false) while the path or the command line is not known, or
  // while an elevated engine cannot start it as the desktop user.
  bool Restart(const process::ProcessView& process);
  // Starts `command_line` (program quoted first) as a new process at normal
  // priority; as the desktop user when the engine is elevated, and nothing
  // when that fails. True when it started.
  bool StartProgram(std::wstring_view application, std::wstring_view command_line);

 private:
  // Why a process is spared; kNone when it is not.
  enum class Spared { kNone, kSystem, kOwnProgram, kSessionService };
  // The engine itself, the system's first processes and this product's
  // programs: nothing is done to them, not even to their services.
  bool Untouchable(platform::Pid pid) const { return pid < 9 || pid == own_pid_; }
  bool IsOwnProgram(std::wstring_view image_name, std::wstring_view path) const;
  // The first of `services` the session needs, or null.
  static const services::ServiceEntry* SessionService(
      const std::vector<services::ServiceEntry>& services);
  // True (and one trace line for the process, however often it is asked
  // again) when `spared` is not kNone.
  bool Refused(const process::ProcessView& process, Spared spared, std::wstring_view service = {});
  // Terminate without asking the service manager again.
  bool TerminateHost(const process::ProcessView& process, std::uint32_t exit_code);
  // Stops the services of a host (with wait) and terminates it when one of
  // them does not stop. True when every service stopped or the host was
  // terminated.
  bool StopServices(const process::ProcessView& process,
                    const std::vector<services::ServiceEntry>& services);
  // Starts the services again, each once it reads stopped (waiting for
  // that, bounded, with `wait_for_stop`; else only those stopped now).
  bool RestartServices(const process::ProcessView& process,
                       const std::vector<services::ServiceEntry>& services, bool wait_for_stop);
  // Polls until the service reads stopped, bounded.
  bool WaitUntilStopped(std::wstring_view name);
  // Starts the request, as the desktop user when elevated.
  std::unique_ptr<platform::ProcessHandle> Launch(const platform::LaunchRequest& request);

  platform::Platform& platform_;
  services::CMyServiceManager& services_;
  platform::Pid own_pid_;
  bool elevated_;
  // The folder of the engine's own image, without its final backslash.
  std::wstring own_folder_;
  // Processes (id, creation time) whose refusal is traced already.
  std::set<std::pair<platform::Pid, platform::FileTime>> refused_;
};

}  // namespace zp::restraint
