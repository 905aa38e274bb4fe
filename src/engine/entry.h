#pragma once

#include <cstdint>
#include <string>

#include "engine/engine_process.h"
#include "platform/platform.h"

namespace zp::engine {

// The engine process's entry point: process-wide preparation, the command
// line, the single-instance test, then the governor thread until it ends.
// Returns the process exit code: 0, or 1 when the engine ended because it
// could not measure the machine's processor use.
std::uint32_t EngineMain(platform::Platform& platform);

// The crash handler's work once an unhandled exception reached it: unless
// the governor cycle has already ended, start a new engine that waits for
// this one to be gone, then end this process. Returns false (pass the
// exception on) when a crash is already being handled.
bool HandleCrash(platform::Platform& platform, EngineProcess& process);

// The restart command line: the engine's own path and the switch that makes
// the new instance wait for `pid` to end.
std::wstring RestartCommandLine(const std::wstring& executable, std::uint32_t pid);

}  // namespace zp::engine
