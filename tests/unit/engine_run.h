// An engine on a simulated machine that a test starts, runs a cycle at a
// time, shuts down, or kills (nothing given back, as a killed process
// gives back nothing) and starts again on the same machine.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "engine/governor.h"
#include "sim_engine.h"

namespace zp::test {

struct EngineRun : SimEngine {
  explicit EngineRun(sim::MachineOptions options = {}) : SimEngine(std::move(options)) {}

  void Start() {
    process.emplace();
    governor.emplace(platform, *process);
    ASSERT_EQ(governor->Startup(), engine::Governor::kOk);
  }
  void Kill() {
    governor.reset();
    process.reset();
  }
  void Stop() {
    governor->Shutdown();
    Kill();
  }
  void Restart() {
    Kill();
    Start();
  }

  std::optional<engine::EngineProcess> process;
  std::optional<engine::Governor> governor;
};

}  // namespace zp::test
