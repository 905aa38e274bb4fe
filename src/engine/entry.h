#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace zp::engine {

// The engine process's entry point: the whole start-up, the governor thread
// and the end. Returns the process exit code (always 0).
std::uint32_t EngineMain(platform::Platform& platform);

}  // namespace zp::engine
