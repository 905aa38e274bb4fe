// Ending and restarting processes for the rules: a process that hosts
// services has them stopped through the service manager rather than being
// killed, and neither the engine itself nor a process the session needs is
// ever ended, however broad the rule that names it.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/platform.h"
#include "process/process_view.h"
#include "profiles/service_manager.h"

namespace zp::restraint {

class ProcessEnder {
 public:
  // `elevated`: the engine runs above medium integrity, so the programs it
  // starts are started as the desktop user instead.
  ProcessEnder(platform::Platform& platform, profiles::CMyServiceManager& services,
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
  platform::Platform& platform_;
  profiles::CMyServiceManager& services_;
  platform::Pid own_pid_;
  bool elevated_;
};

}  // namespace zp::restraint
