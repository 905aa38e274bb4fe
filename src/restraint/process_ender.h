// Ending and restarting processes for the rules: a process that hosts
// services has them stopped through the service manager rather than being
// killed, and neither the engine itself nor a process the session needs is
// ever ended, however broad the rule that names it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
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

  // False for the engine's own process, the system's first processes and
  // the short list of processes the session cannot live without.
  bool MayEnd(platform::Pid pid, std::wstring_view image_name) const;
  // Terminates the process with `exit_code` unless MayEnd refuses it. True
  // when it was terminated.
  bool Terminate(const process::ProcessView& process, std::uint32_t exit_code);
  // Stops every service the process hosts; a service that cannot be stopped
  // leads to terminating the process (exit code 1). A process that hosts no
  // service is terminated. True when the services stopped or the process
  // was terminated.
  bool End(const process::ProcessView& process);
  // Ends the process and starts it again with the arguments it was started
  // with; a service host has its services stopped and started again. Does
  // nothing (false) while the path or the command line is not known.
  bool Restart(const process::ProcessView& process);
  // Starts `command_line` (program quoted first) as a new process at normal
  // priority; as the desktop user when the engine is elevated, and nothing
  // when that fails. True when it started.
  bool StartProgram(std::wstring_view application, std::wstring_view command_line);

 private:
  // The engine itself and the system's first processes: nothing is done to
  // them, not even to their services.
  bool Untouchable(platform::Pid pid) const { return pid < 9 || pid == own_pid_; }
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
};

}  // namespace zp::restraint
