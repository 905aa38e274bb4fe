// The log writer: what handing an event over costs the producer (the cycle
// only queues), and how many records a second the writer appends, with and
// without the CSV copy, on the simulated machine's disk.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "log/log_writer.h"
#include "platform/sim/sim_machine.h"

namespace {

constexpr const wchar_t* kFolder = L"C:\\Logs";

zp::log::LogEvent SampleEvent(std::uint64_t n) {
  zp::log::LogEvent e;
  e.code = zp::log::kEventProcessTrimmed;
  e.user = L"alice";
  e.image = L"worker12host.exe";
  e.pid = 4242;
  e.value = n;
  e.text = L"Working set was 512 MB, now 64 MB";
  return e;
}

zp::sim::MachineOptions Quiet() {
  zp::sim::MachineOptions options;
  options.record_open_calls = false;
  return options;
}

// Producer side: encode and queue, the writer not running (a full queue
// drops its oldest, so the queue's size stays put).
void BM_LogHandOver(benchmark::State& state) {
  zp::sim::SimMachine machine(Quiet());
  const auto engine = machine.Spawn({.image = L"ZPgovernor.exe"});
  machine.WriteFile(std::wstring(kFolder) + L"\\readme.txt", "");
  zp::log::LogWriter writer(machine.PlatformFor(engine), {.folder = kFolder});
  std::uint64_t n = 0;
  for (auto _ : state) writer.Log(SampleEvent(++n));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogHandOver);

// Batches of 1,000 events queued and written by the writer's thread; the
// files are removed between batches so rotation never comes into it.
void BM_LogAppend(benchmark::State& state) {
  const bool csv = state.range(0) != 0;
  zp::sim::SimMachine machine(Quiet());
  const auto engine = machine.Spawn({.image = L"ZPgovernor.exe"});
  machine.WriteFile(std::wstring(kFolder) + L"\\readme.txt", "");
  auto& platform = machine.PlatformFor(engine);
  zp::log::LogWriter writer(platform, {.folder = kFolder, .emit_csv = csv});
  if (!writer.Start()) {
    state.SkipWithError("the writer did not start");
    return;
  }
  constexpr int kBatch = 1000;
  std::uint64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) writer.Log(SampleEvent(++n));
    // The writer takes the batch at once, then pauses after the wake the
    // later events left behind; virtual time costs nothing.
    machine.RunFor(zp::log::kEmptyWakePauseMs);
    state.PauseTiming();
    const auto written = machine.ReadFileBytes(writer.log_path());
    if (!written || written->size() != kBatch * zp::log::kRecordSize) {
      state.SkipWithError("the batch was not written");
      break;
    }
    platform.files.DeleteFile(writer.log_path());
    platform.files.DeleteFile(writer.csv_path());
    state.ResumeTiming();
  }
  writer.Stop();
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetLabel(csv ? "with CSV" : "binary only");
}
// Wall time: the writer works on a thread of its own.
BENCHMARK(BM_LogAppend)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
