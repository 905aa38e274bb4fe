// The interactive desktop as one simulated process sees it: the window in
// front, the user's last input, the process's own windows with their
// messages and timers on the virtual clock, and sounds.
#include <algorithm>

#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_views.h"

namespace zp::sim {

using namespace platform;

namespace {

// PlaySound flag saying the name is a file path; only with this bit set does PlaySound check that
// the file exists on the simulated disk.
constexpr std::uint32_t kSndFilename = 0x00020000;

// Linear search over every thread the machine knows, ended ones included; null when no thread has
// the id.
SimThread* ThreadById(SimMachine::Impl& m, Tid tid) {
  for (const auto& t : m.threads)
    if (t->tid == tid) return t.get();
  return nullptr;
}

// Returns shared ownership, so a window stays alive through a Deliver call even if ForgetWindow
// erases it meanwhile; null for a handle that is not a message window.
std::shared_ptr<SimWindow> WindowOf(SimMachine::Impl& m, std::uint64_t window) {
  auto it = m.message_windows.find(window);
  return it == m.message_windows.end() ? nullptr : it->second;
}

// Runs a window's procedure without the machine's lock, as the procedure
// calls the platform itself; what it leaves to the default handling answers 0.
std::int64_t Deliver(std::unique_lock<std::mutex>& lk, const SimWindow& window,
                     const WindowMessage& what) {
  // Stays empty when the window has no procedure, so such a window answers 0.
  std::optional<std::int64_t> answer;
  {
    // A copy, as the window may go during the call; it goes before the lock
    // is taken again.
    const WindowProcedure procedure = window.procedure;
    // The lock must be free here: a procedure that calls back into the platform would otherwise
    // try to take the same non-recursive mutex again and deadlock.
    lk.unlock();
    if (procedure) answer = procedure(what.window, what.message, what.wparam, what.lparam);
  }
  // Other threads may have changed any machine state while the lock was free, so callers must look
  // again at what they need after this returns.
  lk.lock();
  return answer.value_or(0);
}

}  // namespace

// Queues are made on first use and held by shared_ptr, so RunMessageLoop can keep its queue and
// Block can wait on it as an object.
MessageQueue& SimMachine::Impl::QueueOf(SimThread& t) {
  if (!t.queue) t.queue = std::make_shared<MessageQueue>();
  return *t.queue;
}

// Threads above idle priority get the period as asked. Idle ones are stretched by capacity over
// idle share, rounded up: with 2 processors and a total load of 1.5 processors, the idle share is
// 0.5, so a 100 ms period becomes 100 * 2 / 0.5 = 400 ms.
std::uint64_t SimMachine::Impl::TimerDelay(const SimThread& t, std::uint32_t period_ms) const {
  if (t.priority > kThreadPriorityIdle) return period_ms;
  const std::int64_t capacity = static_cast<std::int64_t>(options.processors) * kMicro;
  std::int64_t busy = 0;
  for (const auto& p : loaded) busy += p->load_micro;
  // Even a machine kept fully busy lets an idle thread run now and then.
  const std::int64_t idle = std::max(capacity - std::min(busy, capacity), capacity / 100);
  return (static_cast<std::uint64_t>(period_ms) * static_cast<std::uint64_t>(capacity) +
          static_cast<std::uint64_t>(idle) - 1) /
         static_cast<std::uint64_t>(idle);
}

// Removes the handle from both window maps and clears the foreground if it was this window. The
// procedure is moved out and nulled so a stale Deliver on this window answers 0; returning it lets
// the caller destroy it after dropping the lock.
WindowProcedure SimMachine::Impl::ForgetWindow(std::uint64_t window) {
  WindowProcedure procedure;
  if (auto it = message_windows.find(window); it != message_windows.end()) {
    procedure = std::move(it->second->procedure);
    it->second->procedure = nullptr;
    message_windows.erase(it);
  }
  windows.erase(window);
  if (foreground == window) foreground = 0;
  return procedure;
}

// Forgets every window the thread owns, fails the messages still waiting to be sent to it, and
// drops its posted ones; the procedures are returned for destruction outside the lock.
std::vector<WindowProcedure> SimMachine::Impl::TakeWindowsOf(SimThread& t) {
  std::vector<WindowProcedure> taken;
  for (auto it = message_windows.begin(); it != message_windows.end();) {
    const std::uint64_t handle = it->first;
    const bool mine = it->second->tid == t.tid;
    // The iterator moves on before ForgetWindow erases the entry it pointed at.
    ++it;
    if (mine) taken.push_back(ForgetWindow(handle));
  }
  if (!t.queue) return taken;
  // Senders waiting in SendWithTimeout see done with failed set and give up with no answer.
  for (const auto& sent : t.queue->sent) {
    sent->done = true;
    sent->failed = true;
  }
  t.queue->sent.clear();
  t.queue->posted.clear();
  return taken;
}

std::uint64_t SimDesktop::ForegroundWindow() {
  std::lock_guard<std::mutex> lk(m.mu);
  // The front window counts only while its owning process still runs; windows maps a handle to its
  // process and thread ids.
  if (m.foreground == 0) return 0;
  auto it = m.windows.find(m.foreground);
  if (it == m.windows.end() || !m.FindRunning(it->second.first)) return 0;
  return m.foreground;
}

Tid SimDesktop::WindowThreadProcessId(std::uint64_t window, Pid* owner) {
  std::lock_guard<std::mutex> lk(m.mu);
  auto it = m.windows.find(window);
  // An unknown window or one whose process no longer runs gives 0 for both the thread and the
  // owner.
  if (it == m.windows.end() || !m.FindRunning(it->second.first)) {
    if (owner) *owner = 0;
    return 0;
  }
  if (owner) *owner = it->second.first;
  return it->second.second;
}

bool SimDesktop::LastInputTick(std::uint32_t* tick) {
  std::lock_guard<std::mutex> lk(m.mu);
  *tick = m.last_input;
  return true;
}

bool SimDesktop::LoadSound() {
  std::lock_guard<std::mutex> lk(m.mu);
  // Loading fails when the machine is set up without winmm; the loaded flag is kept per process.
  if (!m.options.winmm_available) return false;
  m.Find(pid)->sound_loaded = true;
  return true;
}

void SimDesktop::UnloadSound() {
  std::lock_guard<std::mutex> lk(m.mu);
  m.Find(pid)->sound_loaded = false;
}

bool SimDesktop::SoundLoaded() {
  std::lock_guard<std::mutex> lk(m.mu);
  return m.Find(pid)->sound_loaded;
}

// A file name that names no file fails; an empty one stops whatever plays
// (nothing is recorded for it).
bool SimDesktop::PlaySound(std::wstring_view file, std::uint32_t flags) {
  std::lock_guard<std::mutex> lk(m.mu);
  SimProcess& p = *m.Find(pid);
  if (!p.sound_loaded) return false;
  // An empty name succeeds here, before any file check and without being added to sounds_played.
  if (file.empty()) return true;
  // Without the file flag the name is recorded whether or not such a file exists.
  if ((flags & kSndFilename) != 0 && m.FindFile(file) == nullptr) return false;
  p.sounds_played.emplace_back(file);
  return true;
}

}  // namespace zp::sim

namespace zp::sim {

using namespace platform;

std::vector<std::uint64_t> SimMachine::WindowsOfClass(std::wstring_view class_name) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  const std::wstring wanted = Lower(class_name);
  std::vector<std::uint64_t> found;
  for (const auto& [handle, window] : impl_->message_windows)
    if (Lower(window->class_name) == wanted) found.push_back(handle);
  return found;
}

std::size_t SimMachine::LiveThreadsOf(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::size_t live = 0;
  for (const auto& t : impl_->threads)
    if (!t->driver && !t->ended && t->pid == pid) ++live;
  return live;
}

std::uint64_t SimDesktop::CreateMessageWindow(const WindowClass& window_class,
                                              std::wstring_view window_name, std::uint32_t,
                                              WindowProcedure procedure) {
  std::unique_lock<std::mutex> lk(m.mu);
  // Without a window station, or with an empty class name, no window is made and 0 is returned.
  if (!m.options.window_station || window_class.name.empty()) return 0;
  // Creation costs virtual time; Sleep takes the lock object so the clock can move while this
  // thread waits.
  if (m.options.window_creation_ms != 0) m.Sleep(lk, m.options.window_creation_ms);
  SimThread* self = m.Current();
  const std::uint64_t handle = m.next_window;
  // Handles step by two, so consecutive windows never get adjacent values.
  m.next_window += 2;
  auto window = std::make_shared<SimWindow>();
  window->pid = pid;
  window->tid = self->tid;
  window->class_name = window_class.name;
  window->name = window_name;
  window->procedure = std::move(procedure);
  // The window is registered before WM_CREATE, so the procedure can already use its own handle.
  m.message_windows[handle] = window;
  m.windows[handle] = {pid, self->tid};
  // WM_CREATE answering -1, or a scripted creation failure, undoes the registration and gives 0.
  if (Deliver(lk, *window, {handle, kWmCreate, 0, 0}) == -1 || m.options.window_creation_fails) {
    const WindowProcedure gone = m.ForgetWindow(handle);
    // The lock is released first so the procedure held in gone is destroyed outside it on return.
    lk.unlock();
    return 0;
  }
  return handle;
}

bool SimDesktop::DestroyMessageWindow(std::uint64_t handle) {
  std::unique_lock<std::mutex> lk(m.mu);
  const std::shared_ptr<SimWindow> window = WindowOf(m, handle);
  // Only the thread that made the window may destroy it; WM_DESTROY reaches the procedure while
  // the window is still registered.
  if (!window || window->tid != m.Current()->tid) return false;
  Deliver(lk, *window, {handle, kWmDestroy, 0, 0});
  const WindowProcedure gone = m.ForgetWindow(handle);
  lk.unlock();
  return true;
}

bool SimDesktop::StartTimer(std::uint64_t handle, std::uint64_t id, std::uint32_t period_ms) {
  std::unique_lock<std::mutex> lk(m.mu);
  const std::shared_ptr<SimWindow> window = WindowOf(m, handle);
  SimThread* owner = window ? ThreadById(m, window->tid) : nullptr;
  // The window must belong to this view's process and its owning thread must still be known.
  if (!owner || window->pid != pid) return false;
  period_ms = std::max<std::uint32_t>(period_ms, 10);  // USER_TIMER_MINIMUM
  // Starting an id that already runs replaces it and counts the first tick from now.
  window->timers[id] = {period_ms, m.now_ms + m.TimerDelay(*owner, period_ms)};
  // An owner already waiting for messages must look at the new timer.
  if (owner != m.Current() && owner->blocked && owner->queue &&
      std::find(owner->waiting_on.begin(), owner->waiting_on.end(), owner->queue) !=
          owner->waiting_on.end()) {
    // Waking the owner as if its wait timed out makes its loop recompute the next deadline with
    // the new timer in it.
    m.MakeReady(owner, kWaitTimeout);
  }
  return true;
}

bool SimDesktop::StopTimer(std::uint64_t handle, std::uint64_t id) {
  std::lock_guard<std::mutex> lk(m.mu);
  const std::shared_ptr<SimWindow> window = WindowOf(m, handle);
  // True only when the timer id existed on a window of this process.
  return window && window->pid == pid && window->timers.erase(id) == 1;
}

int SimDesktop::RunMessageLoop() {
  std::unique_lock<std::mutex> lk(m.mu);
  SimThread* self = m.Current();
  m.QueueOf(*self);
  const std::shared_ptr<MessageQueue> queue = self->queue;
  for (;;) {
    // Each pass handles at most one thing, in this order: a kill, a sent message, a posted
    // message, a quit, a due timer; only when none is left does the thread block.
    if (m.CheckKilled(self)) return -1;
    if (!queue->sent.empty()) {
      const std::shared_ptr<SentMessage> sent = queue->sent.front();
      queue->sent.pop_front();
      if (const std::shared_ptr<SimWindow> window = WindowOf(m, sent->what.window)) {
        sent->answer = Deliver(lk, *window, sent->what);
      } else {
        sent->failed = true;
      }
      sent->done = true;
      // Lets the sender waiting on this message run again.
      m.Reevaluate();
      continue;
    }
    if (!queue->posted.empty()) {
      const WindowMessage posted = queue->posted.front();
      queue->posted.pop_front();
      if (const std::shared_ptr<SimWindow> window = WindowOf(m, posted.window)) {
        Deliver(lk, *window, posted);
      }
      continue;
    }
    // Quit is seen only once both queues are empty; it is cleared so a later loop on the same
    // thread runs normally.
    if (queue->quit) {
      queue->quit = false;
      return queue->quit_code;
    }
    // Timers come last and a late one fires once, however many periods it
    // missed.
    std::optional<std::uint64_t> next;
    std::shared_ptr<SimWindow> due_window;
    std::uint64_t due_handle = 0, due_id = 0;
    for (const auto& [handle, window] : m.message_windows) {
      if (window->tid != self->tid) continue;
      for (const auto& [id, timer] : window->timers) {
        // Picks the earliest due timer over all of this thread's windows; on equal times the first
        // found is kept.
        if (next && *next <= timer.due_ms) continue;
        next = timer.due_ms;
        due_window = window;
        due_handle = handle;
        due_id = id;
      }
    }
    if (next && *next <= m.now_ms) {
      SimTimer& timer = due_window->timers[due_id];
      // The next tick is counted from now, not from the missed due time, which is why missed
      // periods collapse into one.
      timer.due_ms = m.now_ms + m.TimerDelay(*self, timer.period_ms);
      Deliver(lk, *due_window, {due_handle, kWmTimer, due_id, 0});
      continue;
    }
    // Waits on the queue until something arrives or the earliest timer is due; with no timers
    // there is no deadline.
    m.Block(lk, self, {queue}, next);
  }
}

void SimDesktop::PostQuit(int exit_code) {
  std::lock_guard<std::mutex> lk(m.mu);
  MessageQueue& queue = m.QueueOf(*m.Current());
  // A second call before the loop sees the quit only replaces the exit code.
  queue.quit = true;
  queue.quit_code = exit_code;
}

bool SimDesktop::Post(std::uint64_t handle, std::uint32_t message, std::uint64_t wparam,
                      std::int64_t lparam) {
  std::lock_guard<std::mutex> lk(m.mu);
  const std::shared_ptr<SimWindow> window = WindowOf(m, handle);
  SimThread* owner = window ? ThreadById(m, window->tid) : nullptr;
  // Posting checks only that the window's thread exists and has not ended, not which process
  // posts.
  if (!owner || owner->ended) return false;
  m.QueueOf(*owner).posted.push_back({handle, message, wparam, lparam});
  m.Reevaluate();
  return true;
}

std::optional<std::int64_t> SimDesktop::SendWithTimeout(std::uint64_t handle, std::uint32_t message,
                                                        std::uint64_t wparam, std::int64_t lparam,
                                                        std::uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lk(m.mu);
  SimThread* self = m.Current();
  const std::shared_ptr<SimWindow> window = WindowOf(m, handle);
  if (!window) return std::nullopt;
  // The owner's own sends go straight to the procedure.
  if (window->tid == self->tid) return Deliver(lk, *window, {handle, message, wparam, lparam});
  SimThread* owner = ThreadById(m, window->tid);
  if (!owner || owner->ended) return std::nullopt;
  auto sent = std::make_shared<SentMessage>();
  sent->what = {handle, message, wparam, lparam};
  MessageQueue& queue = m.QueueOf(*owner);
  queue.sent.push_back(sent);
  m.Reevaluate();
  // WaitAny reports the first object when the owner has marked the message done; a failed delivery
  // counts like a timeout.
  if (m.WaitAny(lk, {sent}, timeout_ms) == kWaitObject0 && !sent->failed) return sent->answer;
  // Too late: the owner must not answer it any more.
  std::erase(queue.sent, sent);
  return std::nullopt;
}

std::uint64_t SimDesktop::FindTopWindow(std::wstring_view class_name,
                                        std::wstring_view window_name) {
  std::lock_guard<std::mutex> lk(m.mu);
  const std::wstring wanted_class = Lower(class_name);
  const std::wstring wanted_name = Lower(window_name);
  for (const auto& [handle, window] : m.message_windows) {
    if (Lower(window->class_name) != wanted_class) continue;
    // An empty window name matches any name; the first match in map order wins, and 0 means none.
    if (!wanted_name.empty() && Lower(window->name) != wanted_name) continue;
    return handle;
  }
  return 0;
}

}  // namespace zp::sim
