// Cost of the governor cycle on a quiet machine: how it grows with the
// number of processes, what it allocates and what each managed process holds
// on the heap. The simulated machine's own work (building the snapshot) is
// measured separately so it can be told apart from the engine's.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "config/registry_values.h"
#include "engine/governor.h"
#include "platform/sim/sim_machine.h"
#include "process/native_api.h"
#include "resources/embedded_resources.h"

// Every allocation of the benchmark binary is counted; live bytes use the
// allocator's own idea of a block's size, so frees need no size.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::int64_t> g_live_bytes{0};

void* Allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(block)),
                         std::memory_order_relaxed);
  return block;
}

void Free(void* block) noexcept {
  if (block == nullptr) return;
  g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)),
                         std::memory_order_relaxed);
  std::free(block);
}
}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void operator delete(void* block) noexcept {
  Free(block);
}
void operator delete[](void* block) noexcept {
  Free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  Free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  Free(block);
}

namespace {

using zp::platform::Pid;

// Names and paths of the length real desktops show: a vendor folder under
// Program Files, an image name of a dozen characters.
Pid Populate(zp::sim::SimMachine& machine, std::int64_t processes) {
  const Pid engine = machine.Spawn({.image = L"ZPgovernor.exe", .path = L"C:\\zp\\ZPgovernor.exe"});
  for (std::int64_t i = 0; i < processes; ++i) {
    const std::wstring image = L"worker" + std::to_wstring(i % 50) + L"host.exe";
    machine.Spawn({.image = image,
                   .path = L"C:\\Program Files\\Contoso\\Worker Suite\\" + image,
                   .threads = 8});
  }
  return engine;
}

// Stores the configuration document as a companion program does.
void StoreDocument(zp::sim::SimMachine& machine, const std::wstring& text) {
  std::vector<std::byte> bytes = {std::byte{0xFF}, std::byte{0xFE}};
  const auto utf16 = zp::config::Utf16Bytes(text, false);
  bytes.insert(bytes.end(), utf16.begin(), utf16.end());
  machine.SetRegistryValue(zp::platform::RegistryRoot::kCurrentUser, L"alice",
                           zp::config::kDedodezoKey, L"Config", zp::platform::kRegBinary, bytes);
}

// Fifty rules of every kind. Every worker is named by an affinity, class,
// I/O and memory priority, thread-boost, power-plan, keep-awake and
// watchdog rule (whose threshold it never reaches); the lists that would
// end or switch the machine name other programs.
std::wstring FiftyRulesOfEachKind() {
  std::wstring disallowed, allowed, limits, affinities, classes, io, memory, boost, plans,
      high_performance, pc, saver, watchdog;
  const auto add = [](std::wstring& list, const std::wstring& element) {
    if (!list.empty()) list += L",";
    list += element;
  };
  for (int i = 0; i < 50; ++i) {
    const std::wstring worker = L"worker" + std::to_wstring(i) + L"host.exe";
    const std::wstring other = L"game" + std::to_wstring(i) + L".exe";
    add(disallowed, other);
    add(allowed, L"tool" + std::to_wstring(i) + L".exe");
    add(limits, worker + L";100000");
    add(affinities, worker + L",0-1");
    add(classes, worker + L",32");
    add(io, worker + L",2");
    add(memory, worker + L",5");
    add(boost, worker);
    add(plans, worker + L";balanced");
    add(high_performance, L"c:\\games\\" + other);
    add(pc, worker);
    add(saver, other);
    add(watchdog, worker + L";7;0;99;60000;-;-;1;-;-;-;-");
  }
  return L"[ProcessDefaults]\r\nDisallowedProcesses=" + disallowed + L"\r\nAllowedProcesses=" +
         allowed + L"\r\nInstanceLimitedProcesses=" + limits + L"\r\nDefaultAffinities=" +
         affinities + L"\r\nDefaultPriorities=" + classes + L"\r\nDefaultIOPriorities=" + io +
         L"\r\nDefaultMemoryPriorities=" + memory + L"\r\nDisableThreadPriorityBoost=" + boost +
         L"\r\nDefaultPowerSchemes=" + plans + L"\r\nAutomaticHighPerfModeProcessPaths=" +
         high_performance + L"\r\nPC=" + pc + L"\r\nPowerSaver_Exclusions=" + saver +
         L"\r\n[AdvancedRules]\r\nWatchdogRules2=" + watchdog + L"\r\n";
}

// A governor that has admitted every process: later cycles are quiet.
struct QuietMachine {
  explicit QuietMachine(std::int64_t processes, zp::sim::MachineOptions options = {},
                        const std::wstring& document = {})
      : machine((options.record_open_calls = false, options)),
        engine(Populate(machine, processes)),
        governor(machine.PlatformFor(engine), process) {
    if (!document.empty()) StoreDocument(machine, document);
    governor.Startup();
    governor.RunCycle();
    governor.RunCycle();  // buffers have reached their working size
  }
  zp::sim::SimMachine machine;
  Pid engine;
  zp::engine::EngineProcess process;
  zp::engine::Governor governor;
};

// The growth series: time per process should stay flat as the table grows.
void BM_QuietCycle(benchmark::State& state) {
  QuietMachine quiet(state.range(0));
  const std::uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) quiet.governor.RunCycle();
  const std::uint64_t allocations = g_allocations.load() - allocations_before;
  const double cycles = static_cast<double>(state.iterations());
  const double processes = static_cast<double>(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["managed"] = static_cast<double>(quiet.governor.table().size());
  state.counters["entry_bytes"] = sizeof(zp::engine::GovernedProcess);
  state.counters["ns/process"] = benchmark::Counter(
      cycles * processes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Whole cycle, simulated machine included; BM_SimulatedSnapshotOnly shows
  // the machine's share.
  state.counters["allocs/cycle"] = static_cast<double>(allocations) / cycles;
}
// On a shared host other tenants' memory traffic only ever adds time: the
// fastest of several repetitions is the figure least disturbed by them.
double Fastest(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

BENCHMARK(BM_QuietCycle)
    ->ComputeStatistics("min", Fastest)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1'000)
    ->Arg(3'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMicrosecond);

// The same with fifty rules of each kind: a rule is looked up when a process
// arrives or the configuration changes, never in a quiet cycle, so the cost
// per process may grow only by the watchdog's threshold test and the
// keep-awake flag test.
void BM_QuietCycleWithRules(benchmark::State& state) {
  QuietMachine quiet(state.range(0), {}, FiftyRulesOfEachKind());
  const std::uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) quiet.governor.RunCycle();
  const std::uint64_t allocations = g_allocations.load() - allocations_before;
  const double cycles = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["managed"] = static_cast<double>(quiet.governor.table().size());
  state.counters["watchdog_rules"] =
      static_cast<double>(quiet.governor.settings().WatchdogRules2.Count());
  state.counters["ns/process"] =
      benchmark::Counter(cycles * static_cast<double>(state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/cycle"] = static_cast<double>(allocations) / cycles;
}
BENCHMARK(BM_QuietCycleWithRules)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// Two hundred rules that name the workers: fifty each of default
// affinities, priority classes, I/O and memory priorities.
std::wstring TwoHundredDefaultRules() {
  std::wstring affinities, classes, io, memory;
  const auto add = [](std::wstring& list, const std::wstring& element) {
    if (!list.empty()) list += L",";
    list += element;
  };
  for (int i = 0; i < 50; ++i) {
    const std::wstring worker = L"worker" + std::to_wstring(i) + L"host.exe";
    add(affinities, worker + L",0-1");
    add(classes, worker + L",32");
    add(io, worker + L",2");
    add(memory, worker + L",5");
  }
  return L"[ProcessDefaults]\r\nDefaultAffinities=" + affinities + L"\r\nDefaultPriorities=" +
         classes + L"\r\nDefaultIOPriorities=" + io + L"\r\nDefaultMemoryPriorities=" + memory +
         L"\r\n";
}

// A cycle that admits one new program among N managed processes with two
// hundred rules: the rules are due for the newcomer, and for nobody else.
// The newcomer of the last round is ended (and its entry dropped in an
// untimed cycle), so every timed cycle sees the same N.
void BM_AdmittingCycleWithRules(benchmark::State& state) {
  QuietMachine quiet(state.range(0), {}, TwoHundredDefaultRules());
  Pid newcomer = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (newcomer != 0) {
      quiet.machine.Exit(newcomer);
      quiet.governor.RunCycle();
    }
    newcomer = quiet.machine.Spawn({.image = L"worker7host.exe",
                                    .path = L"C:\\Program Files\\Contoso\\Worker Suite\\"
                                            L"worker7host.exe",
                                    .threads = 8});
    state.ResumeTiming();
    quiet.governor.RunCycle();
  }
  state.counters["managed"] = static_cast<double>(quiet.governor.table().size());
}
BENCHMARK(BM_AdmittingCycleWithRules)
    ->ComputeStatistics("min", Fastest)
    ->Arg(1'000)
    ->Unit(benchmark::kMillisecond);

// What the engine keeps per managed process: the heap of a machine whose
// engine manages N processes, less that of the same machine whose N
// processes belong to another user (so the engine sees them in every
// snapshot but manages none), per process. The snapshot buffer and the
// simulated machine's own records are the same on both sides.
std::int64_t LiveBytesWithProcessesOf(const std::wstring& user, std::int64_t processes,
                                      std::size_t* managed) {
  const std::int64_t before = g_live_bytes.load();
  std::int64_t after = 0;
  {
    zp::sim::SimMachine machine({.record_open_calls = false});
    const Pid engine =
        machine.Spawn({.image = L"ZPgovernor.exe", .path = L"C:\\zp\\ZPgovernor.exe"});
    for (std::int64_t i = 0; i < processes; ++i) {
      const std::wstring image = L"editor" + std::to_wstring(i % 50) + L"main.exe";
      machine.Spawn({.image = image,
                     .path = L"C:\\Program Files\\Contoso\\Editor Studio\\" + image,
                     .user = user,
                     .threads = 8});
    }
    zp::engine::EngineProcess process;
    zp::engine::Governor governor(machine.PlatformFor(engine), process);
    governor.Startup();
    for (int i = 0; i < 3; ++i) governor.RunCycle();
    *managed = governor.table().size();
    after = g_live_bytes.load();
  }
  return after - before;
}

void BM_HeapPerManagedProcess(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t managed = 0;
    std::size_t unmanaged_side = 0;
    const std::int64_t managing = LiveBytesWithProcessesOf(L"alice", state.range(0), &managed);
    const std::int64_t seeing = LiveBytesWithProcessesOf(L"carol", state.range(0), &unmanaged_side);
    const auto admitted = static_cast<double>(managed - unmanaged_side);
    state.counters["bytes/process"] = static_cast<double>(managing - seeing) / admitted;
    state.counters["admitted"] = admitted;
  }
}
BENCHMARK(BM_HeapPerManagedProcess)->Arg(1'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Admission of a thousand new processes, each with an image name of its
// own, with recognition: cold, where every name is judged (its digest, the
// shell's application cache in the registry, its version resource), and
// warm, from the caches an earlier engine saved, where a name costs one set
// lookup. The time is that of the one cycle that admits them all.
void BM_AdmissionWithRecognition(benchmark::State& state) {
  constexpr int kProcesses = 1'000;
  const bool warm = state.range(0) != 0;
  int version_reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      zp::sim::SimMachine machine({.record_open_calls = false});
      for (const wchar_t* list : {L"GVRMGR1", L"GVRMGR2", L"GVRMGR3"}) {
        machine.SetOwnResource(list, std::string(zp::resources::EmbeddedResourceBytes(list)));
      }
      const Pid engine =
          machine.Spawn({.image = L"ZPgovernor.exe", .path = L"C:\\zp\\ZPgovernor.exe"});
      std::vector<std::wstring> paths;
      for (int i = 0; i < kProcesses; ++i) {
        const std::wstring image = L"tool" + std::to_wstring(i) + L"app.exe";
        paths.push_back(L"C:\\Program Files\\Contoso\\Tools\\" + image);
        machine.Spawn({.image = image, .path = paths.back(), .threads = 4});
      }
      if (warm) {
        zp::engine::EngineProcess earlier_process;
        zp::engine::Governor earlier(machine.PlatformFor(engine), earlier_process);
        earlier.Startup();
        earlier.RunCycle();
        earlier.Shutdown();  // saves the caches
      }
      zp::engine::EngineProcess process;
      zp::engine::Governor governor(machine.PlatformFor(engine), process);
      governor.Startup();
      int reads_before = 0;
      for (const std::wstring& path : paths) reads_before += machine.FileVersionReads(path);
      state.ResumeTiming();
      governor.RunCycle();
      state.PauseTiming();
      if (governor.table().size() < kProcesses) state.SkipWithError("not every process admitted");
      version_reads = -reads_before;
      for (const std::wstring& path : paths) version_reads += machine.FileVersionReads(path);
      governor.Shutdown();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kProcesses);
  state.counters["ns/process"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kProcesses,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["version_reads/cycle"] = version_reads;
}
BENCHMARK(BM_AdmissionWithRecognition)
    ->ArgName("warm")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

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
  for (const auto& entry : governor.table()) restrained += entry.restraint.restrained ? 1 : 0;
  for (auto _ : state) governor.RunCycle();
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["restrained"] = static_cast<double>(restrained);
}
BENCHMARK(BM_BusyCycle)->Arg(1'000)->Unit(benchmark::kMicrosecond);

// The simulated machine alone: writing a snapshot of N processes.
void BM_SimulatedSnapshotOnly(benchmark::State& state) {
  zp::sim::SimMachine machine;
  const Pid engine = Populate(machine, state.range(0));
  zp::process::NativeApi native(machine.PlatformFor(engine));
  zp::process::SnapshotBuffer buffer;
  native.TakeSnapshot(buffer);
  const std::uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(native.TakeSnapshot(buffer));
  const std::uint64_t allocations = g_allocations.load() - allocations_before;
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["allocs/snapshot"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SimulatedSnapshotOnly)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// The simulated machine's waits that a quiet cycle makes: the wait of its
// interval, the looks at the configuration's change event and at the
// profiles' manual trigger, and the profiles' lock taken and given back. The
// simulated scheduler allocates for them; this is the whole of
// BM_QuietCycle's allocs/cycle, so the engine's own share is zero.
void BM_SimulatedWaitsOfACycle(benchmark::State& state) {
  zp::sim::SimMachine machine;
  const Pid engine = machine.Spawn({.image = L"ZPgovernor.exe", .path = L"C:\\zp\\ZPgovernor.exe"});
  zp::platform::Platform& platform = machine.PlatformFor(engine);
  auto interval = platform.sync.CreateEvent(L"", true, false);
  auto change = platform.sync.CreateEvent(L"", false, false);
  auto trigger = platform.sync.CreateEvent(L"", false, false);
  auto lock = platform.sync.CreateMutex(L"", false);
  const std::uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform.sync.Wait(*interval, 1000));
    benchmark::DoNotOptimize(platform.sync.Wait(*change, 0));
    benchmark::DoNotOptimize(platform.sync.Wait(*lock, zp::platform::kInfinite));
    lock->Release();
    benchmark::DoNotOptimize(platform.sync.Wait(*trigger, 0));
  }
  const std::uint64_t allocations = g_allocations.load() - allocations_before;
  state.counters["allocs/cycle"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SimulatedWaitsOfACycle)->Unit(benchmark::kMicrosecond);

}  // namespace
