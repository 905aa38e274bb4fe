// Clock, Sync, Threads, Processes, System and DebugOutput as one
// simulated process sees them.
#include "platform/sim/sim_views.h"

#include <algorithm>
#include <array>

#include "platform/sim/sim_case_table.h"

namespace zp::sim {

using namespace platform;  // the Windows constants read better unqualified here

namespace {

using Lock = std::unique_lock<std::mutex>;

// Win32 error codes (ERROR_INVALID_HANDLE, ERROR_PARTIAL_COPY, ERROR_NONE_MAPPED) that the
// Processes view stores as its last error.
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorPartialCopy = 299;
constexpr std::uint32_t kErrorNoneMapped = 1332;

// An event reached through a handle; every handle on the same name shares one EventObject and so
// one flag.
class SimEvent final : public Event, public Handle {
 public:
  using Handle::Handle;
  bool Set() override {
    std::lock_guard<std::mutex> lk(m.mu);
    static_cast<EventObject&>(*object).set = true;
    // Reevaluate runs before mu is released, so no thread sees the flag set without the machine's
    // recheck.
    m.Reevaluate();
    return true;
  }
  bool Reset() override {
    std::lock_guard<std::mutex> lk(m.mu);
    static_cast<EventObject&>(*object).set = false;
    return true;
  }
};

class SimMutex final : public Mutex, public Handle {
 public:
  using Handle::Handle;
  bool Release() override {
    std::lock_guard<std::mutex> lk(m.mu);
    auto& mutex = static_cast<MutexObject&>(*object);
    SimThread* self = m.Current();
    if (mutex.owner != self) return false;
    // A mutex acquired twice by its owner stays owned after the first Release (recursion 2 to 1)
    // and is freed by the second.
    if (--mutex.recursion > 0) return true;
    mutex.owner = nullptr;
    auto& owned = self->owned;
    owned.erase(std::remove_if(owned.begin(), owned.end(),
                               [&](const auto& o) { return o.get() == &mutex; }),
                owned.end());
    // Reevaluate is reached only once owner is cleared and the thread's owned list no longer holds
    // the mutex.
    m.Reevaluate();
    return true;
  }
};

// Thread access rights as Windows defines them: THREAD_TERMINATE, THREAD_SET_LIMITED_INFORMATION,
// THREAD_QUERY_LIMITED_INFORMATION and THREAD_ALL_ACCESS.
constexpr std::uint32_t kThreadTerminate = 0x0001;
constexpr std::uint32_t kThreadSetLimitedInformation = 0x0400;
constexpr std::uint32_t kThreadQueryLimitedInformation = 0x0800;
constexpr std::uint32_t kThreadAllAccess = 0x1FFFFF;
// ERROR_INVALID_WINDOW_HANDLE, given when there is no desktop shell process to start a program as
// the desktop user.
constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;

// Either the full or the limited right is enough, so these masks are tested with any-bit checks.
constexpr std::uint32_t kThreadQueryAny = kThreadQueryInformation | kThreadQueryLimitedInformation;
constexpr std::uint32_t kThreadSetAny = kThreadSetInformation | kThreadSetLimitedInformation;

// A handle on a simulated thread: one this process created (all access) or
// one opened with Threads::Open.
class SimThreadHandle final : public Thread, public Handle {
 public:
  // The Handle base and the thread field share one SimThread, so waiting on this handle waits on
  // the thread itself.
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
    // Access is checked first, so a handle without THREAD_TERMINATE fails even for a thread that
    // has already ended.
    if ((access & kThreadTerminate) == 0) return false;
    // Ending an ended thread again reports success and leaves its exit code as it was.
    if (thread->ended) return true;
    // The driver thread cannot be killed through a handle.
    if (thread->driver) return false;
    m.Kill(thread.get(), exit_code);
    // A thread that kills itself unwinds its own stack at once; while another exception is already
    // in flight a throw would call std::terminate, so it returns true instead.
    if (thread.get() == m.Current() && std::uncaught_exceptions() == 0) {
      lk.unlock();
      throw ThreadUnwind{};
    }
    return true;
  }
  bool SetPriority(int priority) override {
    std::lock_guard<std::mutex> lk(m.mu);
    // Any set right suffices; a value IsThreadPriority rejects leaves the priority unchanged.
    if ((access & kThreadSetAny) == 0 || !IsThreadPriority(priority)) return false;
    thread->priority = priority;
    return true;
  }
  int Priority() override {
    std::lock_guard<std::mutex> lk(m.mu);
    // Without a query right the Win32 error value is returned in place of a priority.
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
  // The Handle base holds the process, so waits on this handle end when the process ends.
  SnapshotThreadHandle(Machine& machine, std::shared_ptr<SimProcess> p, Tid tid,
                       std::uint32_t granted)
      : Handle(machine, p), process(std::move(p)), id(tid), access(granted) {}
  Tid Id() const override { return id; }
  bool ExitCode(std::uint32_t* code) override {
    std::lock_guard<std::mutex> lk(m.mu);
    // While the process runs there is no exit code; afterwards every thread it listed reports the
    // process's code.
    if (process->running) return false;
    *code = process->exit_code;
    return true;
  }
  // Such a thread cannot be ended on its own, whatever access the handle has.
  bool Terminate(std::uint32_t) override { return false; }
  bool SetPriority(int priority) override {
    std::lock_guard<std::mutex> lk(m.mu);
    if ((access & kThreadSetAny) == 0 || !IsThreadPriority(priority)) return false;
    // Normal priority is stored as the absence of an entry, so thread_priorities holds only
    // threads set to something else and Priority falls back to normal.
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

// Resolves a Waitable to its kernel object; a non-Handle gives null, which Wait and WaitAny report
// as kWaitFailed.
std::shared_ptr<KObject> ObjectOf(Waitable& w) {
  auto* h = dynamic_cast<Handle*>(&w);
  if (!h) return nullptr;
  // Waiting on a process needs a handle opened with SYNCHRONIZE.
  if (auto* p = dynamic_cast<SimProcessHandle*>(h); p && (p->access & kSynchronize) == 0)
    return nullptr;
  return h->object;
}

// Accepts only the six priority class constants; any other value, including 0 or two classes ORed
// together, is rejected.
bool IsPriorityClass(std::uint32_t c) {
  for (std::uint32_t k : {kIdlePriorityClass, kBelowNormalPriorityClass, kNormalPriorityClass,
                          kAboveNormalPriorityClass, kHighPriorityClass, kRealtimePriorityClass})
    if (c == k) return true;
  return false;
}

// The program a command line starts: its quoted first token, or its first
// blank-separated token.
std::wstring ProgramOf(std::wstring_view command_line) {
  // Leading blanks are skipped; a line of blanks only gives an empty program.
  std::size_t i = command_line.find_first_not_of(L" \t");
  if (i == std::wstring_view::npos) return {};
  if (command_line[i] == L'"') {
    // A quoted program ends at the next quote, so "C:\Program Files\a.exe" -x gives C:\Program
    // Files\a.exe; with no closing quote the rest of the line is taken.
    const std::size_t end = command_line.find(L'"', i + 1);
    return std::wstring(command_line.substr(i + 1, end == std::wstring_view::npos
                                                       ? std::wstring_view::npos
                                                       : end - i - 1));
  }
  // Unquoted, the program ends at the first blank or tab: notepad.exe a.txt gives notepad.exe.
  const std::size_t end = command_line.find_first_of(L" \t", i);
  return std::wstring(command_line.substr(
      i, end == std::wstring_view::npos ? std::wstring_view::npos : end - i));
}

}  // namespace

// The count is raised without taking mu; every handle built in this file is made while its creator
// holds it.
Handle::Handle(Machine& machine, std::shared_ptr<KObject> o) : m(machine), object(std::move(o)) {
  ++object->handles;
}

// Takes mu itself, so a thread that already holds m.mu must not destroy a handle.
Handle::~Handle() {
  std::lock_guard<std::mutex> lk(m.mu);
  m.CloseHandle(*object);
}

// --- Clock -------------------------------------------------------------------

std::uint64_t SimClock::TickCount() {
  std::lock_guard<std::mutex> lk(m.mu);
  // The tick count is the machine's now_ms, not the host clock.
  return m.now_ms;
}

FileTime SimClock::SystemTimeAsFileTime() {
  std::lock_guard<std::mutex> lk(m.mu);
  return m.FileTimeNow();
}

void SimClock::Sleep(std::uint32_t ms) {
  // A unique_lock is used because Machine::Sleep takes the lock object itself.
  Lock lk(m.mu);
  m.Sleep(lk, ms);
}

// Local time is taken to be UTC, so the day turns at midnight of the
// virtual clock.
std::uint32_t SimClock::LocalDayOfMonth() {
  std::lock_guard<std::mutex> lk(m.mu);
  // k100nsPerDay is one day in FILETIME units; kDaysFrom1601To1970 moves the day count from the
  // FILETIME epoch to 1970-01-01.
  constexpr std::int64_t k100nsPerDay = 864'000'000'000;
  constexpr std::int64_t kDaysFrom1601To1970 = 134'774;
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  std::int64_t z = static_cast<std::int64_t>(m.FileTimeNow()) / k100nsPerDay -
                   kDaysFrom1601To1970 + 719'468;
  // Adding 719468 counts days from 0000-03-01, so each year ends with its leap day; era is the
  // 400-year block of 146097 days, rounded down for negative z.
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  // doe is the day within the era, 0 to 146096.
  const std::int64_t doe = z - era * 146'097;
  // yoe is the year within the era, 0 to 399; the three divisions remove the leap days before
  // dividing by 365.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  // doy is the day of the year counted from March 1, 0 to 365.
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp is the month with March as 0, January as 10; each five-month run spans 153 days.
  const std::int64_t mp = (5 * doy + 2) / 153;
  // Traced for 1970-01-01: z is 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, and 306 - 306
  // + 1 gives day 1.
  return static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
}

// --- Sync --------------------------------------------------------------------

std::shared_ptr<KObject> SimSync::CreateNamed(
    std::wstring_view name, KObject::Kind kind,
    const std::function<std::shared_ptr<KObject>()>& make, bool* already_existed) {
  // Called with m.mu held; an empty name gives a fresh unregistered object and leaves
  // already_existed false.
  if (already_existed) *already_existed = false;
  if (name.empty()) return make();
  const SimProcess* p = m.Find(pid);
  auto key = Machine::NameKey(name, p ? p->session : 0);
  if (auto it = m.names.find(key); it != m.names.end()) {
    // An existing object of the same kind is returned without running make, so its original
    // settings stay.
    if (it->second->kind != kind) return nullptr;  // the name belongs to another type
    if (already_existed) *already_existed = true;
    return it->second;
  }
  auto object = make();
  object->name_key = key;
  m.names[key] = object;
  return object;
}

std::shared_ptr<KObject> SimSync::OpenNamed(std::wstring_view name, KObject::Kind kind) {
  // An empty name never opens anything; a name of another kind fails like a missing one.
  if (name.empty()) return nullptr;
  const SimProcess* p = m.Find(pid);
  auto it = m.names.find(Machine::NameKey(name, p ? p->session : 0));
  if (it == m.names.end() || it->second->kind != kind) return nullptr;
  return it->second;
}

std::unique_ptr<Event> SimSync::CreateEvent(std::wstring_view name, bool manual_reset,
                                            bool initially_set, bool* already_existed) {
  std::lock_guard<std::mutex> lk(m.mu);
  auto object = CreateNamed(
      name, KObject::Kind::kEvent,
      [&] {
        auto e = std::make_shared<EventObject>();
        e->manual_reset = manual_reset;
        e->set = initially_set;
        return std::shared_ptr<KObject>(e);
      },
      already_existed);
  if (!object) return nullptr;
  return std::make_unique<SimEvent>(m, object);
}

std::unique_ptr<Event> SimSync::OpenEvent(std::wstring_view name, std::uint32_t) {
  std::lock_guard<std::mutex> lk(m.mu);
  auto object = OpenNamed(name, KObject::Kind::kEvent);
  if (!object) return nullptr;
  return std::make_unique<SimEvent>(m, object);
}

std::unique_ptr<Mutex> SimSync::CreateMutex(std::wstring_view name, bool initially_owned,
                                            bool* already_existed) {
  std::lock_guard<std::mutex> lk(m.mu);
  // A local flag is used because already_existed may be null while the ownership test still needs
  // the answer.
  bool existed = false;
  auto object = CreateNamed(
      name, KObject::Kind::kMutex, [] { return std::shared_ptr<KObject>(std::make_shared<MutexObject>()); },
      &existed);
  if (already_existed) *already_existed = existed;
  if (!object) return nullptr;
  // Ownership is asked for only of a new mutex, as CreateMutexW does.
  if (initially_owned && !existed) object->Acquire(m.Current());
  return std::make_unique<SimMutex>(m, object);
}

std::unique_ptr<Mutex> SimSync::OpenMutex(std::wstring_view name, std::uint32_t) {
  std::lock_guard<std::mutex> lk(m.mu);
  auto object = OpenNamed(name, KObject::Kind::kMutex);
  if (!object) return nullptr;
  return std::make_unique<SimMutex>(m, object);
}

std::uint32_t SimSync::Wait(Waitable& object, std::uint32_t timeout_ms) {
  auto o = ObjectOf(object);
  if (!o) return kWaitFailed;
  Lock lk(m.mu);
  return m.WaitAny(lk, {std::move(o)}, timeout_ms);
}

std::uint32_t SimSync::WaitAny(std::span<Waitable* const> objects, std::uint32_t timeout_ms) {
  // 64 is the most objects WaitForMultipleObjects accepts; an empty list fails too.
  if (objects.empty() || objects.size() > 64) return kWaitFailed;
  std::vector<std::shared_ptr<KObject>> list;
  for (Waitable* w : objects) {
    auto o = w ? ObjectOf(*w) : nullptr;
    // One null or unresolvable entry fails the whole call before any waiting.
    if (!o) return kWaitFailed;
    list.push_back(std::move(o));
  }
  Lock lk(m.mu);
  return m.WaitAny(lk, std::move(list), timeout_ms);
}

// --- Threads -----------------------------------------------------------------

std::unique_ptr<Thread> SimThreads::Create(std::function<std::uint32_t()> body) {
  std::lock_guard<std::mutex> lk(m.mu);
  // No thread starts in a process that is no longer running or while the machine shuts down; both
  // give null.
  if (!m.FindRunning(pid) || m.shutting_down) return nullptr;
  return std::make_unique<SimThreadHandle>(m, m.StartThread(pid, std::move(body), false),
                                           kThreadAllAccess);
}

// Threads of processes that refuse to be set (or queried) refuse it too.
std::unique_ptr<Thread> SimThreads::Open(Tid tid, std::uint32_t access) {
  std::lock_guard<std::mutex> lk(m.mu);
  // refused carries the process's denied rights over to thread rights: any set right fails if the
  // process denies set information, and any query right fails if it denies either query right.
  auto refused = [&](const SimProcess& p) {
    return ((access & kThreadSetAny) != 0 && (p.denied_access & kProcessSetInformation) != 0) ||
           ((access & kThreadQueryAny) != 0 &&
            (p.denied_access & (kProcessQueryInformation | kProcessQueryLimitedInformation)) != 0);
  };
  // Simulated threads are searched first; an ended one is skipped, so its id can still match a
  // thread a running process lists in the snapshot.
  for (const auto& t : m.threads) {
    if (t->tid != tid || t->ended) continue;
    // A thread whose process is not found is opened without the refusal check.
    if (const SimProcess* p = m.Find(t->pid); p && refused(*p)) return nullptr;
    return std::make_unique<SimThreadHandle>(m, t, access);
  }
  // Only running processes are searched for listed thread ids.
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
  // An invalid priority is refused before anything changes.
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

// --- Processes ---------------------------------------------------------------

bool SimProcesses::Fail(std::uint32_t error) {
  // Returns false so callers can record the error and fail in one return statement.
  last_error_ = error;
  return false;
}

// Called with m.mu held. A handle that is not a SimProcessHandle gives ERROR_INVALID_HANDLE;
// otherwise one shared bit is enough, e.g. a handle with only limited query passes a
// query-or-limited-query check.
SimProcess* SimProcesses::Checked(ProcessHandle& process, std::uint32_t access) {
  auto* h = dynamic_cast<SimProcessHandle*>(&process);
  if (!h) {
    Fail(kErrorInvalidHandle);
    return nullptr;
  }
  if ((h->access & access) == 0) {
    Fail(kErrorAccessDenied);
    return nullptr;
  }
  return h->process.get();
}

// First any bit of any, then every bit of all: MemoryCounters passes VM_READ as all and the two
// query rights as any, so the handle needs VM_READ plus at least one query right.
SimProcess* SimProcesses::CheckedAll(ProcessHandle& process, std::uint32_t all, std::uint32_t any) {
  SimProcess* p = Checked(process, any);
  if (!p) return nullptr;
  // Checked has already matched the dynamic type, so a static_cast is enough here.
  if ((static_cast<SimProcessHandle&>(process).access & all) != all) {
    Fail(kErrorAccessDenied);
    return nullptr;
  }
  return p;
}

Pid SimProcesses::CurrentId() { return pid; }

std::uint32_t SimProcesses::LastError() {
  // last_error_ is read under mu because the calls that set it run under the same lock.
  std::lock_guard<std::mutex> lk(m.mu);
  return last_error_;
}

std::unique_ptr<ProcessHandle> SimProcesses::Open(Pid target, std::uint32_t access) {
  std::lock_guard<std::mutex> lk(m.mu);
  // The call is recorded before any check, so refused opens appear too.
  if (m.options.record_open_calls) m.open_calls.push_back({pid, target, access});
  auto it = m.processes.find(target);
  // Pid 0, an unknown pid and a process that has ended all give ERROR_INVALID_PARAMETER.
  if (target == 0 || it == m.processes.end() || !it->second->running) {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  // Any requested bit the target denies refuses the whole open, e.g. asking query plus VM_READ of
  // a process that denies only VM_READ.
  if (it->second->denied_access & access) {
    Fail(kErrorAccessDenied);
    return nullptr;
  }
  last_error_ = kErrorSuccess;
  return std::make_unique<SimProcessHandle>(m, it->second, access);
}

bool SimProcesses::ExitCode(ProcessHandle& process, std::uint32_t* code) {
  std::lock_guard<std::mutex> lk(m.mu);
  // A running process reports kStillActive in place of an exit code, as GetExitCodeProcess reports
  // STILL_ACTIVE.
  const SimProcess* p =
      Checked(process, kProcessQueryInformation | kProcessQueryLimitedInformation);
  if (!p) return false;
  *code = p->running ? kStillActive : p->exit_code;
  return true;
}

bool SimProcesses::Times(ProcessHandle& process, ProcessTimes* times) {
  std::lock_guard<std::mutex> lk(m.mu);
  const SimProcess* p =
      Checked(process, kProcessQueryInformation | kProcessQueryLimitedInformation);
  if (!p) return false;
  // Accrue runs before busy_micro_ms is read, under the same lock.
  m.Accrue();
  times->creation = p->creation;
  // Exit time is 0 while the process runs; kernel time is always 0, so all CPU use shows as user
  // time.
  times->exit = p->running ? 0 : p->exit_time;
  times->kernel = 0;
  times->user = p->busy_micro_ms / kMicroMsPer100ns;
  return true;
}

bool SimProcesses::ForeignTimesReliable() { return m.options.foreign_times_reliable; }

bool SimProcesses::StatusInterfaceAvailable() { return m.options.status_interface_available; }

bool SimProcesses::FirstModule(ProcessHandle& process, std::uint64_t* module) {
  std::lock_guard<std::mutex> lk(m.mu);
  // With the status interface switched off the call fails before any handle check.
  if (!m.options.status_interface_available) return Fail(kErrorCallNotImplemented);
  // The two rights are checked one at a time, so both are required and limited query is not
  // enough.
  const SimProcess* p = Checked(process, kProcessQueryInformation);
  if (!p) return false;
  const SimProcess* q = Checked(process, kProcessVmRead);
  if (!q) return false;
  // A process with no path has no module; otherwise kFakeModuleHandle is reported, the only module
  // value ModuleFileName accepts.
  if (p->path.empty()) return Fail(kErrorPartialCopy);
  *module = kFakeModuleHandle;
  return true;
}

bool SimProcesses::ModuleFileName(ProcessHandle& process, std::uint64_t module,
                                  std::size_t max_chars, std::wstring* path) {
  std::lock_guard<std::mutex> lk(m.mu);
  path->clear();
  if (!m.options.status_interface_available) return Fail(kErrorCallNotImplemented);
  const SimProcess* p = Checked(process, kProcessQueryInformation);
  if (!p || !Checked(process, kProcessVmRead)) return false;
  // max_chars counts the terminator, so 0 is refused before max_chars - 1 could wrap around.
  if (module != kFakeModuleHandle || max_chars == 0) return Fail(kErrorInvalidParameter);
  // With a path, e.g. 20 characters and max_chars 10, the first 9 characters are returned.
  if (p->path.empty()) return Fail(kErrorPartialCopy);
  *path = p->path.substr(0, std::min(p->path.size(), max_chars - 1));
  return true;
}

bool SimProcesses::OwnerAccount(Pid target, std::wstring* user, std::wstring* domain) {
  std::lock_guard<std::mutex> lk(m.mu);
  user->clear();
  domain->clear();
  // Every lookup is counted per pid before any check, failed ones included.
  ++m.owner_lookups[target];
  const SimProcess* p = m.FindRunning(target);
  if (!p) return Fail(kErrorInvalidParameter);
  // Reading the token needs the process opened for (limited) query.
  if (p->denied_access & (kProcessQueryInformation | kProcessQueryLimitedInformation))
    return Fail(kErrorAccessDenied);
  // A process with no user cannot be mapped to an account; otherwise both user and domain are
  // copied.
  if (p->user.empty()) return Fail(kErrorNoneMapped);
  *user = p->user;
  *domain = p->domain;
  return true;
}

bool SimProcesses::SessionOfProcess(Pid target, std::uint32_t* session) {
  std::lock_guard<std::mutex> lk(m.mu);
  const SimProcess* p = m.FindRunning(target);
  if (!p) return Fail(kErrorInvalidParameter);
  *session = p->session;
  return true;
}

bool SimProcesses::SessionUserName(std::uint32_t session, std::wstring* user) {
  std::lock_guard<std::mutex> lk(m.mu);
  user->clear();
  // Session 0 never has a user; this and the not-found case return false without touching
  // last_error_.
  if (session == 0) return false;
  for (const auto& [id, p] : m.processes) {
    // Any running process in the session is enough; the name comes from desktop_user, not from
    // that process.
    if (p->running && p->session == session) {
      *user = m.options.desktop_user;
      return true;
    }
  }
  return false;
}

namespace {
constexpr std::uint32_t kQueryAny = kProcessQueryInformation | kProcessQueryLimitedInformation;
}  // namespace

std::uint32_t SimProcesses::PriorityClass(ProcessHandle& process) {
  std::lock_guard<std::mutex> lk(m.mu);
  const SimProcess* p = Checked(process, kQueryAny);
  // 0 is the failure value, with last_error_ already set by Checked.
  if (!p) return 0;
  last_error_ = kErrorSuccess;
  return p->priority_class;
}

bool SimProcesses::SetPriorityClass(ProcessHandle& process, std::uint32_t priority_class) {
  std::lock_guard<std::mutex> lk(m.mu);
  // Rights are checked before the value, so a handle without set rights reports access denied even
  // for an invalid class.
  SimProcess* p = Checked(process, kProcessSetInformation);
  if (!p) return false;
  if (!IsPriorityClass(priority_class)) return Fail(kErrorInvalidParameter);
  p->priority_class = priority_class;
  last_error_ = kErrorSuccess;
  return true;
}

bool SimProcesses::PriorityBoostDisabled(ProcessHandle& process, bool* disabled) {
  std::lock_guard<std::mutex> lk(m.mu);
  const SimProcess* p = Checked(process, kQueryAny);
  if (!p) return false;
  *disabled = p->boost_disabled;
  last_error_ = kErrorSuccess;
  return true;
}

bool SimProcesses::SetPriorityBoost(ProcessHandle& process, bool disable) {
  std::lock_guard<std::mutex> lk(m.mu);
  SimProcess* p = Checked(process, kProcessSetInformation);
  if (!p) return false;
  p->boost_disabled = disable;
  last_error_ = kErrorSuccess;
  return true;
}

bool SimProcesses::AffinityMask(ProcessHandle& process, std::uint64_t* process_mask,
                                std::uint64_t* system_mask) {
  std::lock_guard<std::mutex> lk(m.mu);
  const SimProcess* p = Checked(process, kQueryAny);
  if (!p) return false;
  *process_mask = p->affinity;
  *system_mask = m.AllProcessors();
  last_error_ = kErrorSuccess;
  return true;
}

// Windows refuses an empty mask and one naming a processor the machine
// does not have.
bool SimProcesses::SetAffinityMask(ProcessHandle& process, std::uint64_t mask) {
  std::lock_guard<std::mutex> lk(m.mu);
  SimProcess* p = Checked(process, kProcessSetInformation);
  if (!p) return false;
  // e.g. when AllProcessors() is 0xF, mask 0x10 has a bit outside it and is refused, while 0x3 is
  // accepted.
  if (mask == 0 || (mask & ~m.AllProcessors()) != 0) return Fail(kErrorInvalidParameter);
  p->affinity = mask;
  last_error_ = kErrorSuccess;
  return true;
}

bool SimProcesses::MemoryCounters(ProcessHandle& process, std::uint64_t* working_set,
                                  std::uint64_t* pagefile_usage) {
  std::lock_guard<std::mutex> lk(m.mu);
  if (!m.options.status_interface_available) return Fail(kErrorCallNotImplemented);
  const SimProcess* p = CheckedAll(process, kProcessVmRead, kQueryAny);
  if (!p) return false;
  *working_set = p->working_set;
  *pagefile_usage = p->private_bytes;
  last_error_ = kErrorSuccess;
  return true;
}

bool SimProcesses::EmptyWorkingSet(ProcessHandle& process) {
  std::lock_guard<std::mutex> lk(m.mu);
  SimProcess* p = Checked(process, kProcessSetQuota);
  if (!p) return false;
  // The working set only shrinks, to at most kEmptiedWorkingSet, and each call is counted even
  // when nothing changes.
  p->working_set = std::min(p->working_set, SimMachine::kEmptiedWorkingSet);
  ++p->emptied_working_sets;
  last_error_ = kErrorSuccess;
  return true;
}

// Like SimMachine::Exit, but from a simulated process. A process that has
// already ended cannot be terminated again (access denied, as on Windows).
bool SimProcesses::Terminate(ProcessHandle& process, std::uint32_t exit_code) {
  Lock lk(m.mu);
  SimProcess* p = Checked(process, kProcessTerminate);
  if (!p) return false;
  // An ended process fails here only after the rights check has passed.
  if (!p->running) return Fail(kErrorAccessDenied);
  // last_error_ is set before EndProcess because the self-terminating path below throws and never
  // reaches a later line.
  last_error_ = kErrorSuccess;
  m.EndProcess(*p, exit_code);
  SimThread* self = m.Current();
  if (p->pid == pid && std::uncaught_exceptions() == 0) {
    // Terminating oneself does not return, as ExitProcess.
    const bool driver = self->driver;
    // mu is released before throwing, as in ExitProcess; the driver gets ProcessExited, any other
    // thread ThreadUnwind.
    lk.unlock();
    if (driver) throw ProcessExited{exit_code};
    throw ThreadUnwind{};
  }
  // As SimMachine::Exit: the driver goes on once the threads have unwound.
  if (self->driver && !m.in_action) {
    // Each pass picks one live non-driver thread of the target, blocks on it, then rescans, until
    // no such thread is left.
    const Pid target = p->pid;
    for (;;) {
      std::shared_ptr<SimThread> live;
      for (const auto& t : m.threads)
        if (t->pid == target && !t->driver && !t->ended) live = t;
      if (!live) break;
      m.Block(lk, self, {live}, std::nullopt);
    }
  }
  return true;
}

std::uint32_t SimProcesses::IntegrityLevel(Pid target, std::uint32_t* level) {
  std::lock_guard<std::mutex> lk(m.mu);
  const SimProcess* p = m.FindRunning(target);
  // An unknown or ended pid and pid 0 give ERROR_INVALID_PARAMETER; every result is both stored in
  // last_error_ and returned.
  if (!p || target == 0) return last_error_ = kErrorInvalidParameter;
  // The token is opened through a handle with limited query rights.
  if (p->denied_access & kProcessQueryLimitedInformation) return last_error_ = kErrorAccessDenied;
  *level = p->integrity;
  return last_error_ = kErrorSuccess;
}

bool SimProcesses::CycleTimeAvailable() { return m.options.cycle_time_available; }

std::wstring SimProcesses::OwnExecutablePath() {
  std::lock_guard<std::mutex> lk(m.mu);
  // Find(pid) is dereferenced directly: the calling process must be known to the machine, as in
  // the other Own calls.
  return m.Find(pid)->path;
}

bool SimProcesses::SetOwnPriorityClass(std::uint32_t priority_class) {
  std::lock_guard<std::mutex> lk(m.mu);
  if (!IsPriorityClass(priority_class)) return Fail(kErrorInvalidParameter);
  m.Find(pid)->priority_class = priority_class;
  return true;
}

std::uint32_t SimProcesses::OwnPriorityClass() {
  std::lock_guard<std::mutex> lk(m.mu);
  return m.Find(pid)->priority_class;
}

bool SimProcesses::SetOwnPriorityBoost(bool disable) {
  std::lock_guard<std::mutex> lk(m.mu);
  m.Find(pid)->boost_disabled = disable;
  return true;
}

bool SimProcesses::OwnPriorityBoostDisabled() {
  std::lock_guard<std::mutex> lk(m.mu);
  return m.Find(pid)->boost_disabled;
}

std::unique_ptr<ProcessHandle> SimProcesses::StartProgram(std::wstring_view verb,
                                                          std::wstring_view application,
                                                          std::wstring_view command_line,
                                                          std::wstring_view folder,
                                                          const SimProcess& owner) {
  // Called with m.mu held. The launch is recorded before any check, with started 0 until a process
  // is made.
  const SimProcess& caller = *m.Find(pid);
  m.launches.push_back({pid, std::wstring(verb), std::wstring(application),
                        std::wstring(command_line), std::wstring(folder), 0});
  // A non-empty application wins; otherwise the program is parsed from the command line.
  const std::wstring program =
      application.empty() ? ProgramOf(command_line) : std::wstring(application);
  if (program.empty()) {
    Fail(kErrorFileNotFound);
    return nullptr;
  }
  ProcessSpec desired;
  desired.image = FileNameOf(program);
  // A bare name is placed in folder, or in the caller's current directory when folder is empty:
  // notepad.exe with no folder and current directory C:\work gives C:\work\notepad.exe.
  desired.path = program.find_first_of(L"\\/") == std::wstring::npos
                  ? (folder.empty() ? caller.current_dir : std::wstring(folder)) + L"\\" + program
                  : program;
  // With no command line the program itself stands as one.
  desired.command_line = command_line.empty() ? program : std::wstring(command_line);
  // Identity comes from owner, which is the caller for Start and ShellStart and the desktop shell
  // for StartAsDesktopUser; the parent is always the caller.
  desired.user = owner.user;
  desired.domain = owner.domain;
  desired.session = owner.session;
  desired.integrity = owner.integrity;
  desired.parent = pid;

  const std::wstring wanted = Lower(desired.image);
  const std::function<std::uint32_t(Platform&)>* main = nullptr;
  // Registered programs match by lowercase image with or without .exe; the loop does not stop, so
  // the last matching entry wins.
  for (const auto& [image, program_main] : m.programs)
    if (image == wanted || image == wanted + L".exe") main = &program_main;
  // A match runs the registered main; otherwise the process is only spawned.
  const Pid started = main ? m.LaunchLocked(desired, *main) : m.SpawnLocked(desired);
  SimProcess& p = *m.Find(started);
  // A given folder overrides whatever current directory the new process got.
  if (!folder.empty()) p.current_dir = std::wstring(folder);
  // back() is read after the launch so started records the pid the new process received.
  m.launches.back().started = started;
  last_error_ = kErrorSuccess;
  // The handle gets the same full-access value as kThreadAllAccess.
  return std::make_unique<SimProcessHandle>(m, m.processes[started], 0x1FFFFFu);
}

std::unique_ptr<ProcessHandle> SimProcesses::Start(const LaunchRequest& request) {
  std::lock_guard<std::mutex> lk(m.mu);
  return StartProgram(L"", request.application, request.command_line, request.folder,
                      *m.Find(pid));
}

// Without a desktop shell there is no "Progman" window to find.
std::unique_ptr<ProcessHandle> SimProcesses::StartAsDesktopUser(const LaunchRequest& request) {
  std::lock_guard<std::mutex> lk(m.mu);
  // A desktop_shell of 0 means no shell; a shell that has ended counts as none.
  const SimProcess* shell = m.desktop_shell == 0 ? nullptr : m.FindRunning(m.desktop_shell);
  if (!shell) {
    // The failed attempt is still recorded, with started left at 0.
    m.launches.push_back({pid, L"desktop-user", request.application, request.command_line,
                          request.folder, 0});
    Fail(kErrorInvalidWindowHandle);
    return nullptr;
  }
  return StartProgram(L"desktop-user", request.application, request.command_line, request.folder,
                      *shell);
}

std::unique_ptr<ProcessHandle> SimProcesses::ShellStart(std::wstring_view verb,
                                                        std::wstring_view file,
                                                        std::wstring_view parameters,
                                                        std::wstring_view folder) {
  // A file containing a space is quoted so ProgramOf reads it back whole: C:\My App\a.exe with
  // parameters -q becomes "C:\My App\a.exe" -q.
  std::wstring quoted = file.find(L' ') == std::wstring_view::npos
                            ? std::wstring(file)
                            : L"\"" + std::wstring(file) + L"\"";
  if (!parameters.empty()) quoted += L" " + std::wstring(parameters);
  // The command line is built before taking mu; an empty verb is recorded as open.
  std::lock_guard<std::mutex> lk(m.mu);
  return StartProgram(verb.empty() ? L"open" : verb, L"", quoted, folder, *m.Find(pid));
}

// --- System ------------------------------------------------------------------

std::uint32_t SimSystem::ProcessorCount() { return m.options.processors; }

std::uint64_t SimSystem::ActiveProcessorMask() {
  const std::uint32_t n = m.options.processors;
  // Shifting 1ull by 64 is undefined, so 64 or more processors give all bits; 4 processors give
  // 0xF.
  return n >= 64 ? ~0ull : (1ull << n) - 1;
}

OsVersion SimSystem::Version() { return m.options.version; }

bool SimSystem::ComputerName(std::wstring* name) {
  *name = m.options.computer_name;
  return true;
}

bool SimSystem::UserName(std::wstring* name) {
  std::lock_guard<std::mutex> lk(m.mu);
  *name = m.Find(pid)->user;
  // An empty user name counts as failure, though name is still written.
  return !name->empty();
}

std::wstring SimSystem::CommandLine() {
  std::lock_guard<std::mutex> lk(m.mu);
  return m.Find(pid)->command_line;
}

std::wstring SimSystem::CurrentDirectory() {
  std::lock_guard<std::mutex> lk(m.mu);
  return m.Find(pid)->current_dir;
}

std::wstring SimSystem::CommonAppDataFolder() { return m.options.common_app_data; }

std::wstring SimSystem::RoamingAppDataFolder() {
  std::lock_guard<std::mutex> lk(m.mu);
  const std::wstring& user = m.Find(pid)->user;
  // Empty when the option is off or the process has no user.
  if (!m.options.roaming_app_data_resolves || user.empty()) return {};
  return RoamingAppDataOf(user);
}

std::wstring SimSystem::TempFolder() {
  std::lock_guard<std::mutex> lk(m.mu);
  return TempFolderOf(m.Find(pid)->user);
}

std::wstring SimSystem::WindowsFolder() { return L"C:\\Windows"; }

// --- ANSI code page ------------------------------------------------------------
// The machine's ANSI code page is 1252: Latin-1, except that 0x80-0x9F hold
// the typographic characters. The five bytes 1252 leaves undefined map to
// the C1 controls of the same value, as Windows maps them. Characters 1252
// lacks become '?', the code page's default character; the best-fit
// substitutions Windows also makes (an accented letter outside 1252 to its
// base letter) are not modelled.

namespace {

// Unicode values for bytes 0x80 to 0x9F, indexed by the byte minus 0x80; AnsiToWide reads it
// forwards and WideToAnsi searches it backwards.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

std::wstring SimSystem::AnsiToWide(std::span<const std::byte> text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (std::byte b : text) {
    const auto c = std::to_integer<unsigned>(b);
    // Other bytes keep their value as the code point, e.g. 0x41 gives U+0041 and 0xE9 gives
    // U+00E9.
    wide += static_cast<wchar_t>(c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : c);
  }
  return wide;
}

std::vector<std::byte> SimSystem::WideToAnsi(std::wstring_view text) {
  std::vector<std::byte> bytes;
  bytes.reserve(text.size());
  // Each wchar_t yields exactly one byte, so the output has the input's length.
  for (wchar_t w : text) {
    const auto c = static_cast<std::uint32_t>(w);
    std::uint32_t out = '?';
    if (c < 0x80 || (c >= 0xA0 && c < 0x100)) {
      out = c;
    } else {
      // A linear search of the 32 entries; no match leaves '?'.
      for (std::size_t i = 0; i < kCp1252High.size(); ++i)
        if (kCp1252High[i] == c) out = static_cast<std::uint32_t>(0x80 + i);
    }
    bytes.push_back(static_cast<std::byte>(out));
  }
  return bytes;
}

void SimSystem::UpperCase(std::span<wchar_t> text) {
  OrdinalUpperCase(text);
}

void SimSystem::LowerCase(std::span<wchar_t> text) {
  OrdinalLowerCase(text);
}

bool SimSystem::EnablePrivilege(std::wstring_view name) {
  std::lock_guard<std::mutex> lk(m.mu);
  // Each call appends, so enabling a privilege twice records it twice.
  m.Find(pid)->privileges.emplace_back(name);
  return true;
}

bool SimSystem::SetShutdownParameters(std::uint32_t level, std::uint32_t flags) {
  std::lock_guard<std::mutex> lk(m.mu);
  // Only the last call's level and flags are kept.
  m.Find(pid)->shutdown_parameters = std::make_pair(level, flags);
  return true;
}

bool SimSystem::LoadSystemLibrary(std::wstring_view name) {
  static constexpr std::array<std::wstring_view, 4> kKnown = {L"psapi.dll", L"ntdll.dll",
                                                              L"kernel32.dll", L"powrprof.dll"};
  std::lock_guard<std::mutex> lk(m.mu);
  // Names are compared and recorded in lower case, so KERNEL32.DLL loads and is logged as
  // kernel32.dll; a name outside the four is refused and not recorded.
  const std::wstring lower = Lower(name);
  if (std::find(kKnown.begin(), kKnown.end(), lower) == kKnown.end()) return false;
  m.Find(pid)->libraries.push_back(lower);
  return true;
}

void SimSystem::SetCrashHandler(std::function<bool()> handler) {
  {
    std::lock_guard<std::mutex> lk(m.mu);
    // After the swap the parameter holds the previous handler, so it is destroyed when the
    // function returns, after the block's lock is gone.
    std::swap(m.Find(pid)->crash_handler, handler);
  }
  // The handler replaced goes here, outside the lock: its captures may
  // hold handles, whose closing takes the lock.
}

void SimSystem::MessageBox(std::wstring_view text, std::wstring_view, std::uint32_t) {
  std::lock_guard<std::mutex> lk(m.mu);
  m.Find(pid)->message_boxes.emplace_back(text);
}

void SimSystem::ExitProcess(std::uint32_t code) {
  Lock lk(m.mu);
  // The process is ended under mu, and the driver flag is read before the lock is released.
  m.EndProcess(*m.Find(pid), code);
  const bool driver = m.Current()->driver;
  lk.unlock();
  // Never returns: the driver thread leaves with ProcessExited carrying the code, any other thread
  // with ThreadUnwind.
  if (driver) throw ProcessExited{code};
  throw ThreadUnwind{};
}

// --- DebugOutput -------------------------------------------------------------

void SimDebugOutput::Write(std::wstring_view text) {
  std::lock_guard<std::mutex> lk(m.mu);
  // Each Write is kept as one entry in the process's debug_lines.
  m.Find(pid)->debug_lines.emplace_back(text);
}

}  // namespace zp::sim
