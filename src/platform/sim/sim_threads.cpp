// Threads as one simulated process sees them: its own simulated threads,
// and the threads other processes show in the snapshot.
#include "platform/sim/sim_views.h"

namespace zp::sim {

using namespace platform;  // the Windows constants read better unqualified here

namespace {

using Lock = std::unique_lock<std::mutex>;

constexpr std::uint32_t kThreadTerminate = 0x0001;
constexpr std::uint32_t kThreadSetLimitedInformation = 0x0400;
constexpr std::uint32_t kThreadQueryLimitedInformation = 0x0800;
constexpr std::uint32_t kThreadAllAccess = 0x1FFFFF;

constexpr std::uint32_t kThreadQueryAny = kThreadQueryInformation | kThreadQueryLimitedInformation;
constexpr std::uint32_t kThreadSetAny = kThreadSetInformation | kThreadSetLimitedInformation;

// A handle on a simulated thread: one this process created (all access) or
// one opened with Threads::Open.
class SimThreadHandle final : public Thread, public Handle {
 public:
  SimThreadHandle(Machine& machine, std::shared_ptr<SimThread> t, std::uint32_t granted)
      : Handle(machine, t), thread(std::move(t)), access(granted) {}
  Tid Id() const override { return thread->tid; }
  bool ExitCode(std::uint32_t* code) override {
    std::lock_guard<std::mutex> lk(m.mu);
    if (!thread->ended) return false;
    *code = thread->exit_code;
    return true;
  }
  bool Terminate(std::uint32_t exit_code) override {
    Lock lk(m.mu);
    if ((access & kThreadTerminate) == 0) return false;
    if (thread->ended) return true;
    if (thread->driver) return false;
    m.Kill(thread.get(), exit_code);
    if (thread.get() == m.Current() && std::uncaught_exceptions() == 0) {
      lk.unlock();
      throw ThreadUnwind{};
    }
    return true;
  }
  bool SetPriority(int priority) override {
    std::lock_guard<std::mutex> lk(m.mu);
    if ((access & kThreadSetAny) == 0 || !IsThreadPriority(priority)) return false;
    thread->priority = priority;
    return true;
  }
  int Priority() override {
    std::lock_guard<std::mutex> lk(m.mu);
    if ((access & kThreadQueryAny) == 0) return kThreadPriorityErrorReturn;
    return thread->priority;
  }
  std::shared_ptr<SimThread> thread;
  std::uint32_t access;
};

// A handle on one of the threads a process shows in the snapshot. Such a
// thread runs no code of ours: it lives as long as its process, so waiting
// on it waits for the process, and it cannot be ended on its own.
class SnapshotThreadHandle final : public Thread, public Handle {
 public:
  SnapshotThreadHandle(Machine& machine, std::shared_ptr<SimProcess> p, Tid tid,
                       std::uint32_t granted)
      : Handle(machine, p), process(std::move(p)), id(tid), access(granted) {}
  Tid Id() const override { return id; }
  bool ExitCode(std::uint32_t* code) override {
    std::lock_guard<std::mutex> lk(m.mu);
    if (process->running) return false;
    *code = process->exit_code;
    return true;
  }
  bool Terminate(std::uint32_t) override { return false; }
  bool SetPriority(int priority) override {
    std::lock_guard<std::mutex> lk(m.mu);
    if ((access & kThreadSetAny) == 0 || !IsThreadPriority(priority)) return false;
    if (priority == kThreadPriorityNormal)
      process->thread_priorities.erase(id);
    else
      process->thread_priorities[id] = priority;
    return true;
  }
  int Priority() override {
    std::lock_guard<std::mutex> lk(m.mu);
    if ((access & kThreadQueryAny) == 0) return kThreadPriorityErrorReturn;
    auto it = process->thread_priorities.find(id);
    return it == process->thread_priorities.end() ? kThreadPriorityNormal : it->second;
  }
  std::shared_ptr<SimProcess> process;
  Tid id;
  std::uint32_t access;
};

}  // namespace

// --- Threads -----------------------------------------------------------------

std::unique_ptr<Thread> SimThreads::Create(std::function<std::uint32_t()> body) {
  std::lock_guard<std::mutex> lk(m.mu);
  if (!m.FindRunning(pid) || m.shutting_down) return nullptr;
  return std::make_unique<SimThreadHandle>(m, m.StartThread(pid, std::move(body), false),
                                           kThreadAllAccess);
}

// Threads of processes that refuse to be set (or queried) refuse it too.
std::unique_ptr<Thread> SimThreads::Open(Tid tid, std::uint32_t access) {
  std::lock_guard<std::mutex> lk(m.mu);
  auto refused = [&](const SimProcess& p) {
    return ((access & kThreadSetAny) != 0 && (p.denied_access & kProcessSetInformation) != 0) ||
           ((access & kThreadQueryAny) != 0 &&
            (p.denied_access & (kProcessQueryInformation | kProcessQueryLimitedInformation)) != 0);
  };
  for (const auto& t : m.threads) {
    if (t->tid != tid || t->ended) continue;
    if (const SimProcess* p = m.Find(t->pid); p && refused(*p)) return nullptr;
    return std::make_unique<SimThreadHandle>(m, t, access);
  }
  for (const auto& [id, p] : m.processes) {
    if (!p->running) continue;
    const auto& tids = p->snapshot_tids;
    if (std::find(tids.begin(), tids.end(), tid) == tids.end()) continue;
    if (refused(*p)) return nullptr;
    return std::make_unique<SnapshotThreadHandle>(m, p, tid, access);
  }
  return nullptr;
}

Tid SimThreads::CurrentId() {
  std::lock_guard<std::mutex> lk(m.mu);
  return m.Current()->tid;
}

bool SimThreads::SetCurrentPriority(int priority) {
  std::lock_guard<std::mutex> lk(m.mu);
  if (!IsThreadPriority(priority)) return false;
  m.Current()->priority = priority;
  return true;
}

int SimThreads::CurrentPriority() {
  std::lock_guard<std::mutex> lk(m.mu);
  return m.Current()->priority;
}

bool SimThreads::SetCurrentPriorityBoost(bool disable) {
  std::lock_guard<std::mutex> lk(m.mu);
  m.Current()->boost_disabled = disable;
  return true;
}

}  // namespace zp::sim
