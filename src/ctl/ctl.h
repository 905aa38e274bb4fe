// ZPctl: the companion command line that shows and steers a running engine
// through the interfaces the engine keeps for companions (the configuration
// document and its change event, the registry state and counters, the
// named events, the log file). Everything here runs over
// platform::Platform, so the commands run on the simulated machine too.
#pragma once

#include <string>
#include <vector>

#include "ctl/output.h"
#include "platform/platform.h"

namespace zp::ctl {

inline constexpr int kExitOk = 0;
// The command ran and failed, or found what it was asked to refuse.
inline constexpr int kExitFailed = 1;
// The command line itself was wrong.
inline constexpr int kExitUsage = 2;

struct Context {
  platform::Platform& platform;
  Output& output;
  // The engine's executable, which autostart registers.
  std::wstring engine_path;
};

// Runs one command line (the arguments after the program's name) and gives
// the process's exit code. A failure ends with one line on the error
// stream.
int Run(Context& context, const std::vector<std::wstring>& args);

}  // namespace zp::ctl
