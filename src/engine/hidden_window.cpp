#include "engine/hidden_window.h"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include "log/debug_trace.h"
#include "process/system_cpu_meter.h"

namespace zp::engine {

using platform::kWaitObject0;
using platform::kWaitTimeout;

// What the supervisor, the window threads, the samplers and the engine share.
// Each thread holds it, so a thread that outlives the engine's wait still
// finds it.
struct WindowSupervisor::Shared {
  explicit Shared(platform::Platform& p) : platform(p) {}

  platform::Platform& platform;
  ResponsivenessHistory history;
  // Written by the window thread only.
  std::atomic<std::uint32_t> responsiveness{100};
  std::atomic<std::uint64_t> window{0};
  std::shared_ptr<platform::Event> stop, rebuild;
  // Set by the supervisor once it has stopped, before it looks for a window
  // to destroy; a window thread reads it once its window exists. One of the
  // two always sees the other's write, so no window outlives the stop.
  std::atomic<bool> stopping{false};

  std::mutex lock;
  std::shared_ptr<platform::Thread> window_thread;  // the newest one; under `lock`

  // The machine's processor use, measured between two sampler reads; one for
  // the process, made on first use, so that a rebuilt window goes on from
  // the last read.
  std::mutex meter_lock;
  std::unique_ptr<process::SystemCpuMeter> cpu_meter;
};

namespace {

// The sampler's latest reads, which the window thread puts into each sample.
struct SamplerValues {
  std::mutex lock;
  std::int32_t memory_load = -1;  // -1 while unknown
  std::uint32_t processor_use = 0;
};

std::uint8_t AsByte(std::int64_t value) {
  return static_cast<std::uint8_t>(value & 0xFF);
}

std::uint32_t RunSampler(WindowSupervisor::Shared& shared, SamplerValues& values,
                         platform::Event& stop) {
  platform::Platform& platform = shared.platform;
  do {
    const std::optional<std::uint32_t> memory = platform.system.MemoryLoad();
    std::optional<std::uint32_t> processors;
    {
      std::lock_guard hold(shared.meter_lock);
      if (!shared.cpu_meter) shared.cpu_meter = std::make_unique<process::SystemCpuMeter>(platform);
      processors = shared.cpu_meter->TotalLoad();
    }
    std::lock_guard hold(values.lock);
    values.memory_load = memory ? static_cast<std::int32_t>(*memory) : -1;
    if (processors) values.processor_use = *processors;
  } while (platform.sync.Wait(stop, WindowSupervisor::kSamplerPeriodMs) == kWaitTimeout);
  return 0;
}

// One window: its messages, its timer and its sampler.
class HiddenWindow {
 public:
  explicit HiddenWindow(std::shared_ptr<WindowSupervisor::Shared> shared)
      : shared_(std::move(shared)), platform_(shared_->platform) {}

  std::optional<std::int64_t> Handle(std::uint64_t window, std::uint32_t message,
                                     std::uint64_t wparam, std::int64_t lparam) {
    switch (message) {
      case platform::kWmCreate:
        Create(window);
        return 0;
      case platform::kWmDestroy:
        Destroy();
        return 0;
      case platform::kWmQueryEndSession:
        return 1;  // the engine agrees to end
      case platform::kWmEndSession:
        // wParam FALSE: the end of the session was called off (another
        // program refused it); the window stays.
        if (wparam != 0) platform_.desktop.Post(window, platform::kWmDestroy, 0, 0);
        return 0;
      case platform::kWmTimer:
        if (wparam == kResponsivenessTimer) Tick();
        return 0;
      case kQueryHistory:
        return QueryHistory(QueryTime(wparam, lparam));
      case kQueryLastSlotHigh:
        return static_cast<std::int64_t>(shared_->history.LastSlotTime() >> 32);
      case kQueryLastSlotLow:
        return static_cast<std::int64_t>(shared_->history.LastSlotTime() & 0xFFFFFFFFu);
      case kQueryNewest: {
        const std::optional<ResponsivenessSample> newest = shared_->history.Newest();
        return newest ? static_cast<std::int64_t>(PackSample(*newest)) : 0;
      }
      default:
        return std::nullopt;
    }
  }

  // Runs twice: for the destroy message a supervisor or the end of the
  // session sends, and again when the thread destroys the window for good;
  // or once for a window whose creation failed.
  void Destroy() {
    if (destroyed_ || window_ == 0) return;
    destroyed_ = true;
    platform_.desktop.StopTimer(window_, kResponsivenessTimer);
    StopSampler();
    present_.reset();
    std::uint64_t mine = window_;
    shared_->window.compare_exchange_strong(mine, 0);
    platform_.desktop.PostQuit(0);
  }

 private:
  void Create(std::uint64_t window) {
    window_ = window;
    shared_->window.store(window);
    present_ = platform_.sync.CreateEvent(kWindowPresentEvent, false, true);
    meter_.emplace(platform_.clock.TickCount());
    if (!platform_.desktop.StartTimer(window, kResponsivenessTimer, kResponsivenessTimerMs)) {
      log::Trace(platform_.debug, L"ERROR: Could not start the responsiveness timer");
    }
    StartSampler();
  }

  void StartSampler() {
    // The stop event exists before the thread, so a destroy that follows at
    // once always has something to signal.
    sampler_stop_ = platform_.sync.CreateEvent(L"", false, false);
    if (!sampler_stop_) {
      log::Trace(platform_.debug, L"ERROR: Could not create the sampler's stop event");
      return;
    }
    sampler_ = platform_.threads.Create([shared = shared_, values = values_, stop = sampler_stop_] {
      return RunSampler(*shared, *values, *stop);
    });
    if (!sampler_) log::Trace(platform_.debug, L"ERROR: Could not start the sampler thread");
  }

  void StopSampler() {
    if (!sampler_) return;
    sampler_stop_->Set();
    // The sampler wakes at once; it holds what it uses, so one that is late
    // is left to end on its own.
    if (platform_.sync.Wait(*sampler_, WindowSupervisor::kStopGraceMs) != kWaitObject0) {
      log::Trace(platform_.debug, L"WARNING: The sampler thread has not ended yet");
    }
    sampler_.reset();
  }

  void Tick() {
    // The span is measured on the tick count; the wall clock, which the
    // user may set back, only stamps the sample.
    const std::optional<std::uint32_t> responsiveness = meter_->Tick(platform_.clock.TickCount());
    if (!responsiveness) return;
    const std::uint64_t now = platform_.clock.SystemTimeAsFileTime();
    shared_->responsiveness.store(*responsiveness);
    std::lock_guard hold(values_->lock);
    shared_->history.Append({.responsiveness = AsByte(*responsiveness),
                             .memory_load = AsByte(values_->memory_load),
                             .processor_use = AsByte(values_->processor_use),
                             .time = now});
  }

  std::int64_t QueryHistory(std::uint64_t time) {
    if (time == 0) return shared_->responsiveness.load();
    ResponsivenessSample sample;
    const int result = shared_->history.Lookup(time, &sample);
    if (result == ResponsivenessHistory::kFound) return PackSample(sample);
    if (result == ResponsivenessHistory::kNotYet) {
      log::Trace(platform_.debug, L"Resp: No data available yet");
    }
    return result;
  }

  std::shared_ptr<WindowSupervisor::Shared> shared_;
  platform::Platform& platform_;
  std::uint64_t window_ = 0;
  bool destroyed_ = false;
  std::unique_ptr<platform::Event> present_;
  std::optional<ResponsivenessMeter> meter_;
  std::shared_ptr<SamplerValues> values_ = std::make_shared<SamplerValues>();
  std::shared_ptr<platform::Event> sampler_stop_;
  std::unique_ptr<platform::Thread> sampler_;
};

std::uint32_t RunWindowThread(const std::shared_ptr<WindowSupervisor::Shared>& shared) {
  platform::Platform& platform = shared->platform;
  // Idle priority is the probe: on a busy machine this thread gets the
  // processors last, so its timer arrives late.
  platform.threads.SetCurrentPriority(platform::kThreadPriorityIdle);
  platform.threads.SetCurrentPriorityBoost(true);
  auto window = std::make_shared<HiddenWindow>(shared);
  const std::uint64_t handle = platform.desktop.CreateMessageWindow(
      {.name = kWindowClassName, .style = kWindowClassStyle, .background = kWindowBackground},
      kWindowName, kWindowStyle,
      [window](std::uint64_t w, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) {
        return window->Handle(w, message, wparam, lparam);
      });
  if (handle == 0) {
    // A creation can fail after its creation message has started the
    // sampler, with no destroy message to follow (a display that cannot be
    // reached): the sampler is stopped here.
    window->Destroy();
    log::Trace(platform.debug, L"WARNING: No hidden window; responsiveness is not measured");
    return 1;
  }
  // A stop that came while the window was being made found none to destroy.
  if (!shared->stopping.load()) platform.desktop.RunMessageLoop();
  platform.desktop.DestroyMessageWindow(handle);
  return 0;
}

// Tears the current window down and starts a thread for a new one. False
// when the stop event came while an old window thread was still ending.
bool Rebuild(const std::shared_ptr<WindowSupervisor::Shared>& shared) {
  platform::Platform& platform = shared->platform;
  std::shared_ptr<platform::Thread> old;
  {
    std::lock_guard hold(shared->lock);
    old = shared->window_thread;
  }
  if (old) {
    if (const std::uint64_t window = shared->window.load()) {
      platform.desktop.SendWithTimeout(window, platform::kWmDestroy, 0, 0,
                                       WindowSupervisor::kDestroyWaitMs);
    }
    if (platform.sync.Wait(*old, WindowSupervisor::kDestroyWaitMs) != kWaitObject0) {
      // Two windows of one class would answer the companions by turns.
      log::Trace(platform.debug, L"WARNING: The old hidden window has not gone yet");
      const std::array<platform::Waitable*, 2> objects{shared->stop.get(), old.get()};
      if (platform.sync.WaitAny(objects, platform::kInfinite) != kWaitObject0 + 1) return false;
    }
  }
  std::unique_ptr<platform::Thread> thread =
      platform.threads.Create([shared] { return RunWindowThread(shared); });
  if (!thread) {
    log::Trace(platform.debug, L"ERROR: Could not start the hidden window's thread");
    return true;
  }
  std::lock_guard hold(shared->lock);
  shared->window_thread = std::move(thread);
  return true;
}

std::uint32_t RunSupervisor(const std::shared_ptr<WindowSupervisor::Shared>& shared) {
  platform::Platform& platform = shared->platform;
  const std::array<platform::Waitable*, 2> objects{shared->stop.get(), shared->rebuild.get()};
  while (platform.sync.WaitAny(objects, platform::kInfinite) == kWaitObject0 + 1) {
    if (!Rebuild(shared)) break;
  }
  shared->stopping.store(true);
  if (const std::uint64_t window = shared->window.load()) {
    platform.desktop.SendWithTimeout(window, platform::kWmDestroy, 0, 0,
                                     WindowSupervisor::kDestroyWaitMs);
  }
  return 0;
}

}  // namespace

std::uint64_t QueryTime(std::uint64_t wparam, std::int64_t lparam) {
  return ((wparam & 0xFFFFFFFFu) << 32) | (static_cast<std::uint64_t>(lparam) & 0xFFFFFFFFu);
}

std::optional<std::uint32_t> QueryEngineResponsiveness(platform::Platform& platform,
                                                       std::uint32_t timeout_ms) {
  const std::uint64_t window = platform.desktop.FindTopWindow(kWindowClassName, kWindowName);
  if (window == 0) return std::nullopt;
  const std::optional<std::int64_t> answer =
      platform.desktop.SendWithTimeout(window, kQueryHistory, 0, 0, timeout_ms);
  if (!answer || *answer < 0 || *answer > 100) return std::nullopt;
  return static_cast<std::uint32_t>(*answer);
}

WindowSupervisor::WindowSupervisor(platform::Platform& platform)
    : shared_(std::make_shared<Shared>(platform)) {}

WindowSupervisor::~WindowSupervisor() = default;

bool WindowSupervisor::Start() {
  platform::Platform& platform = shared_->platform;
  shared_->stop = platform.sync.CreateEvent(kWindowStopEvent, false, false);
  bool rebuild_existed = false;
  shared_->rebuild = platform.sync.CreateEvent(kWindowRebuildEvent, false, true, &rebuild_existed);
  if (!shared_->stop || !shared_->rebuild) {
    log::Trace(platform.debug, L"ERROR: Could not create the hidden window's events");
    return false;
  }
  // A companion holding the event keeps its state; the first wait must
  // still build the window.
  if (rebuild_existed) shared_->rebuild->Set();
  thread_ = platform.threads.Create([shared = shared_] { return RunSupervisor(shared); });
  if (!thread_) {
    log::Trace(platform.debug, L"ERROR: Could not start the window supervisor");
    return false;
  }
  return true;
}

void WindowSupervisor::Stop() {
  if (!thread_) return;
  platform::Platform& platform = shared_->platform;
  if (const std::unique_ptr<platform::Event> stop =
          platform.sync.CreateEvent(kWindowStopEvent, false, false)) {
    stop->Set();
  }
  platform.sync.Wait(*thread_, kStopWaitMs);
  std::shared_ptr<platform::Thread> window_thread;
  {
    std::lock_guard hold(shared_->lock);
    window_thread = shared_->window_thread;
  }
  // At idle priority a busy machine could starve the thread's way out.
  if (window_thread) window_thread->SetPriority(platform::kThreadPriorityNormal);
  // Never ended by force: a thread stopped inside user32 (still loading the
  // display driver, say) can leave a lock of the loader held, and the
  // engine's own exit would then wait on it for ever. It holds what it uses.
  if (window_thread && platform.sync.Wait(*window_thread, kStopWaitMs) != kWaitObject0 &&
      platform.sync.Wait(*window_thread, kStopGraceMs) != kWaitObject0) {
    log::Trace(platform.debug, L"WARNING: Time out waiting for the hidden window's thread");
  }
  thread_.reset();
}

std::uint64_t WindowSupervisor::window() const {
  return shared_->window.load();
}

std::uint32_t WindowSupervisor::responsiveness() const {
  return shared_->responsiveness.load();
}

const ResponsivenessHistory& WindowSupervisor::history() const {
  return shared_->history;
}

}  // namespace zp::engine
