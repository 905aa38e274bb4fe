// Cost of the governor cycle on a quiet machine, and how it grows with the
// number of processes. The simulated machine's own work (building the
// snapshot) is measured separately so it can be told apart.
#include <benchmark/benchmark.h>

#include "engine/governor.h"
#include "platform/sim/sim_machine.h"
#include "process/native_api.h"

namespace {

using zp::platform::Pid;

Pid Populate(zp::sim::SimMachine& machine, std::int64_t processes) {
  const Pid engine = machine.Spawn({.image = L"ZPgovernor.exe", .path = L"C:\\zp\\ZPgovernor.exe"});
  for (std::int64_t i = 0; i < processes; ++i) {
    machine.Spawn({.image = L"worker" + std::to_wstring(i % 50) + L".exe",
                   .path = L"C:\\apps\\worker.exe",
                   .threads = 8});
  }
  return engine;
}

void BM_QuietCycle(benchmark::State& state) {
  zp::sim::SimMachine machine({.record_open_calls = false});
  const Pid engine = Populate(machine, state.range(0));
  zp::engine::EngineProcess process;
  zp::engine::Governor governor(machine.PlatformFor(engine), process);
  governor.Startup();
  governor.RunCycle();  // admits everything; later cycles are quiet
  for (auto _ : state) governor.RunCycle();
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["managed"] = static_cast<double>(governor.table().size());
}
BENCHMARK(BM_QuietCycle)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Fifty busy processes among a thousand: they are restrained within a few
// cycles and stay so (no maximum time), so each cycle pays for the
// restraint checks of every busy process.
void BM_BusyCycle(benchmark::State& state) {
  zp::sim::SimMachine machine({.processors = 64, .record_open_calls = false});
  const Pid engine = Populate(machine, state.range(0));
  int busy = 0;
  for (Pid pid : machine.RunningPids()) {
    if (pid == engine || pid < 9 || busy == 50) continue;
    if (pid % 20 == 0) {
      machine.SetCpuLoad(pid, 1.0);
      ++busy;
    }
  }
  zp::engine::EngineProcess process;
  zp::engine::Governor governor(machine.PlatformFor(engine), process);
  governor.Startup();
  auto& settings = governor.settings();
  settings.TotalProcessorUsageBeforeRestraint = 1;
  settings.PerProcessUsageBeforeRestraint = 1;
  for (int i = 0; i < 5; ++i) governor.RunCycle();
  std::size_t restrained = 0;
  for (const auto& [pid, entry] : governor.table())
    restrained += entry->restraint.restrained ? 1 : 0;
  for (auto _ : state) governor.RunCycle();
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["restrained"] = static_cast<double>(restrained);
}
BENCHMARK(BM_BusyCycle)->Arg(1'000)->Unit(benchmark::kMillisecond);

void BM_SimulatedSnapshotOnly(benchmark::State& state) {
  zp::sim::SimMachine machine;
  const Pid engine = Populate(machine, state.range(0));
  zp::process::NativeApi native(machine.PlatformFor(engine));
  zp::process::SnapshotBuffer buffer;
  for (auto _ : state) benchmark::DoNotOptimize(native.TakeSnapshot(buffer));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SimulatedSnapshotOnly)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
