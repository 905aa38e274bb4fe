// The engine's process on a simulated machine: what most tests stand on.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ledger/ledger_journal.h"
#include "platform/sim/sim_machine.h"

namespace zp::test {

// Whether process `pid` wrote exactly `line` to the debug output.
inline bool Traced(const sim::SimMachine& machine, platform::Pid pid, std::wstring_view line) {
  const auto lines = machine.DebugLines(pid);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The notes the change ledger keeps for a start after a kill.
inline std::vector<ledger::Note> LedgerNotes(platform::Platform& platform) {
  return ledger::RegistryLedgerJournal(platform).Load();
}
// The user's plan the change ledger notes to give back, if any.
inline std::optional<platform::Guid> NotedUserPlan(platform::Platform& platform) {
  for (const ledger::Note& note : LedgerNotes(platform)) {
    if (note.target.kind == ledger::Kind::kActivePlan) return note.user.plan;
  }
  return std::nullopt;
}

// ASCII text as UTF-16LE bytes, as files of wide text hold it.
inline std::string AsciiUtf16(const std::string& text) {
  std::string bytes;
  for (char c : text) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  return bytes;
}

struct SimEngine {
  explicit SimEngine(sim::MachineOptions options = {})
      : machine(std::move(options)),
        engine(machine.Spawn(EngineSpec())),
        platform(machine.PlatformFor(engine)) {}

  // The engine's process as the machine lists it.
  static sim::ProcessSpec EngineSpec() {
    return {.image = L"ZPgovernor.exe", .path = L"C:\\zp\\ZPgovernor.exe"};
  }

  sim::SimMachine machine;
  platform::Pid engine;
  platform::Platform& platform;
};

// The same as a test fixture.
class SimEngineTest : public testing::Test {
 protected:
  explicit SimEngineTest(sim::MachineOptions options = {})
      : on_(std::move(options)),
        machine_(on_.machine),
        engine_(on_.engine),
        platform_(on_.platform) {}

  SimEngine on_;
  sim::SimMachine& machine_;
  platform::Pid engine_;
  platform::Platform& platform_;
};

}  // namespace zp::test
