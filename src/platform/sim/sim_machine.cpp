// The machine itself: processes, processor accounting, named-object lookup,
// and the public SimMachine API (files and registry have their own files).
#include "platform/sim/sim_machine.h"

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <stdexcept>

#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_views.h"

namespace zp::sim {

using platform::FileTime;

// --- small helpers -----------------------------------------------------------

std::wstring Lower(std::wstring_view s) {
  // Lowercases one wide character at a time through towlower, so the result depends on the C
  // locale's wide-character mapping.
  std::wstring out(s);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
  return out;
}

std::string Narrow(std::wstring_view s) {
  std::string out;
  for (wchar_t c : s) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return out;
}

std::wstring NormalisePath(std::wstring_view path) {
  std::wstring out = Lower(path);
  std::replace(out.begin(), out.end(), L'/', L'\\');
  while (out.size() > 1 && out.back() == L'\\') out.pop_back();
  return out;
}

// Accepts either slash; L"C:\\a\\b.exe" gives L"C:\\a", L"C:\\x" gives L"C:", and a name with no
// slash gives an empty string.
std::wstring ParentFolder(std::wstring_view path) {
  const auto slash = path.find_last_of(L"\\/");
  if (slash == std::wstring_view::npos) return {};
  return std::wstring(path.substr(0, slash));
}

// Returns the text after the last slash of either kind, or the whole path when it has none; a path
// ending in a slash gives an empty name.
std::wstring FileNameOf(std::wstring_view path) {
  const auto slash = path.find_last_of(L"\\/");
  return std::wstring(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

std::wstring RoamingAppDataOf(std::wstring_view user) {
  return L"C:\\Users\\" + std::wstring(user) + L"\\AppData\\Roaming";
}

// An empty user stands for an account without a profile and gets the system temp folder.
std::wstring TempFolderOf(std::wstring_view user) {
  if (user.empty()) return L"C:\\Windows\\Temp";
  return L"C:\\Users\\" + std::wstring(user) + L"\\AppData\\Local\\Temp";
}

// Any class not listed, including normal and the idle process's class 0, maps to base 8.
std::int32_t BasePriorityOf(std::uint32_t priority_class) {
  switch (priority_class) {
    case platform::kIdlePriorityClass:
      return 4;
    case platform::kBelowNormalPriorityClass:
      return 6;
    case platform::kAboveNormalPriorityClass:
      return 10;
    case platform::kHighPriorityClass:
      return 13;
    case platform::kRealtimePriorityClass:
      return 24;
    default:
      return 8;
  }
}

// Combines the class's base with a relative thread priority, clamped to the class's range: 1 to
// 15, or 16 to 31 for realtime.
std::int32_t ThreadPriorityIn(std::uint32_t priority_class, int relative) {
  const std::int32_t base = BasePriorityOf(priority_class);
  const bool realtime = priority_class == platform::kRealtimePriorityClass;
  // Idle and time-critical pin the priority to the bottom or top of the
  // class's range; the others move it within that range.
  if (relative == platform::kThreadPriorityIdle) return realtime ? 16 : 1;
  if (relative == platform::kThreadPriorityTimeCritical) return realtime ? 31 : 15;
  // Example: high class (base 13) with relative +2 gives 15, the top of the range; idle class
  // (base 4) with relative -2 gives 2; realtime (base 24) with -2 gives 22.
  return std::clamp(base + relative, realtime ? 16 : 1, realtime ? 31 : 15);
}

// Idle and time-critical lie outside the lowest-to-highest range, so they are accepted as two
// separate values.
bool IsThreadPriority(int relative) {
  return relative == platform::kThreadPriorityIdle ||
         relative == platform::kThreadPriorityTimeCritical ||
         (relative >= platform::kThreadPriorityLowest &&
          relative <= platform::kThreadPriorityHighest);
}

// --- Impl --------------------------------------------------------------------

SimMachine::Impl::Impl(MachineOptions o) : options(std::move(o)) {
  // At most 64 because each processor needs a bit in the 64-bit affinity mask built by
  // AllProcessors.
  if (options.processors == 0 || options.processors > 64)
    throw std::invalid_argument("a simulated machine has 1 to 64 processors");
  last_accrue_ms = now_ms;
  // The tick count is truncated to 32 bits, as GetTickCount reports it; the last input starts at
  // the machine's start tick.
  last_input = static_cast<std::uint32_t>(now_ms);
  // One busy counter per processor, filled by Accrue.
  processor_busy_micro_ms.assign(options.processors, 0);
  for (const PowerPlanSpec& plan : options.power_plans)
    power_plans.push_back({plan.guid, plan.name, plan.description, {}});
  active_power_plan = options.active_power_plan;

  // The thread constructing the machine becomes the driver, registered under its OS thread id, and
  // it holds the baton first.
  auto d = std::make_shared<SimThread>();
  d->tid = NewTid();
  d->driver = true;
  driver = d.get();
  threads.push_back(d);
  running = driver;
  by_os_id[std::this_thread::get_id()] = driver;

  // The idle process gets pid 0 through allow_zero (a 0 pid otherwise means "pick one"), one
  // thread per processor, and no user, so no profile folders are made for it.
  ProcessSpec idle;
  idle.image = L"";
  idle.user = L"";
  idle.session = 0;
  idle.threads = options.processors;
  idle.priority_class = 0;
  idle.pid = 0;
  ProcessSpec system;
  system.image = L"System";
  system.user = L"SYSTEM";
  system.domain = L"NT AUTHORITY";
  system.session = 0;
  system.threads = 4;
  system.pid = 4;
  system.integrity = 16384;
  // Administrators may query the System process's basics, nothing more.
  system.denied_access = ~(platform::kProcessQueryLimitedInformation | platform::kSynchronize);
  // Spawned in this order so that RunningPids and snapshots list pid 0 before pid 4.
  SpawnLocked(idle, /*allow_zero=*/true);
  SpawnLocked(system);
  for (const wchar_t* folder : {L"C:", L"D:", L"C:\\Windows\\system32", L"C:\\Windows\\Temp"})
    MakeFolders(folder);
  MakeFolders(options.common_app_data);
}

SimMachine::Impl::~Impl() = default;

std::uint64_t SimMachine::Impl::AllProcessors() const {
  // A shift by 64 is undefined in C++, so 64 processors take the all-ones mask; 4 processors give
  // 0xF.
  return options.processors >= 64 ? ~0ull : (1ull << options.processors) - 1;
}

// Thread ids step by 4 from one counter shared by snapshot threads and simulated threads, so the
// two kinds never share an id.
platform::Tid SimMachine::Impl::NewTid() {
  next_tid += 4;
  return next_tid;
}

SimProcess* SimMachine::Impl::Find(Pid pid) const {
  auto it = processes.find(pid);
  return it == processes.end() ? nullptr : it->second.get();
}

// Ended processes stay in the table (for exit codes and read-back), so lookups that must see a
// live process go through here.
SimProcess* SimMachine::Impl::FindRunning(Pid pid) const {
  SimProcess* p = Find(pid);
  return p && p->running ? p : nullptr;
}

// Milliseconds become 100 ns units by multiplying by 10,000; the shift is added as a signed value
// so ShiftWallClock can move the clock back: a shift of -1000 ms subtracts 10,000,000.
FileTime SimMachine::Impl::FileTimeNow() const {
  return static_cast<FileTime>(static_cast<std::int64_t>(kFileTimeAtTickZero + now_ms * 10'000) +
                               wall_clock_shift_100ns);
}

// A zero pid without allow_zero takes the next multiple of 4 from next_pid, skipping ids held by
// running processes; an ended process's id can be taken again. An explicit pid only has to be free
// of a running process.
Pid SimMachine::Impl::SpawnLocked(const ProcessSpec& desired, bool allow_zero) {
  Pid pid = desired.pid;
  if (pid == 0 && !allow_zero) {
    do {
      pid = next_pid;
      next_pid += 4;
    } while (FindRunning(pid));
  } else if (FindRunning(pid)) {
    throw std::invalid_argument("a process with that id is already running");
  }
  // Processor time up to now is credited before the table changes.
  Accrue();
  auto p = std::make_shared<SimProcess>();
  p->pid = pid;
  p->image = desired.image;
  p->path = desired.path;
  p->command_line = desired.command_line.empty() ? desired.image : desired.command_line;
  p->user = desired.user;
  p->domain = desired.domain;
  p->session = desired.session;
  p->parent = desired.parent;
  for (std::uint32_t i = 0; i < desired.threads; ++i) p->snapshot_tids.push_back(NewTid());
  p->priority_class = desired.priority_class;
  p->denied_access = desired.denied_access;
  p->affinity = AllProcessors();
  p->integrity = desired.integrity;
  p->creation = FileTimeNow();
  // The current folder is the image's folder; with no path, or a path without any folder, it is
  // system32.
  p->current_dir = desired.path.empty() ? L"C:\\Windows\\system32" : ParentFolder(desired.path);
  if (p->current_dir.empty()) p->current_dir = L"C:\\Windows\\system32";
  if (!desired.user.empty()) {
    MakeFolders(RoamingAppDataOf(desired.user));
    MakeFolders(TempFolderOf(desired.user));
  }
  // A reused pid replaces the ended process under that id in the table.
  processes[pid] = p;
  // The earlier entry for the same pid is dropped from the order, so RunningPids lists the id
  // once, at its newest spawn position.
  std::erase_if(order, [pid](const auto& earlier) { return earlier->pid == pid; });
  order.push_back(p);
  return pid;
}

// Charges each loaded process load_micro times the milliseconds elapsed since the last call;
// nothing happens until the virtual clock has moved.
void SimMachine::Impl::Accrue() {
  if (now_ms <= last_accrue_ms) return;
  const std::uint64_t dt = now_ms - last_accrue_ms;
  last_accrue_ms = now_ms;
  std::int64_t total = 0;
  for (const auto& p : loaded) {
    p->busy_micro_ms += static_cast<std::uint64_t>(p->load_micro) * dt;
    total += p->load_micro;
  }
  // The machine's processors fill in order, each at most fully busy.
  for (std::size_t i = 0; i < processor_busy_micro_ms.size(); ++i) {
    // Example with 4 processors and a total load of 2.5 processors: processors 0 and 1 get a full
    // kMicro, processor 2 gets half, processor 3 gets nothing; a load above 4 processors still
    // leaves each at kMicro.
    const std::int64_t share =
        std::clamp<std::int64_t>(total - static_cast<std::int64_t>(i) * kMicro, 0, kMicro);
    processor_busy_micro_ms[i] += static_cast<std::uint64_t>(share) * dt;
  }
}

// Accrue runs first so time before the change is charged at the old load. The loaded list holds
// exactly the running processes with a positive load, so entries move in or out only on a
// transition.
void SimMachine::Impl::SetLoad(SimProcess& p, std::int64_t load_micro) {
  Accrue();
  const bool was_loaded = p.running && p.load_micro > 0;
  p.load_micro = load_micro;
  const bool is_loaded = p.running && p.load_micro > 0;
  if (is_loaded && !was_loaded) {
    // The list shares ownership through the table's pointer; at() throws if the process is not in
    // the table.
    loaded.push_back(processes.at(p.pid));
  } else if (was_loaded && !is_loaded) {
    std::erase_if(loaded, [&p](const auto& other) { return other.get() == &p; });
  }
}

// Ending an already ended process does nothing, so the first exit code and exit time stay.
void SimMachine::Impl::EndProcess(SimProcess& p, std::uint32_t code) {
  if (!p.running) return;
  // Accrued before the process leaves the loaded list, so its processor time up to now is counted.
  Accrue();
  if (p.load_micro > 0) {
    std::erase_if(loaded, [&p](const auto& other) { return other.get() == &p; });
  }
  p.running = false;
  p.exit_code = code;
  p.exit_time = FileTimeNow();
  // The service control manager sees a host go: its services are stopped,
  // whatever state they were in, at once or after the notice time.
  for (auto& [key, service] : services) {
    if (service.process != p.pid || service.state == platform::kServiceStopped) continue;
    service.settles_at.reset();
    if (host_end_notice_ms == 0) {
      service.state = platform::kServiceStopped;
      service.process = 0;
    } else {
      service.state = platform::kServiceStopPending;
      service.settles_at = now_ms + host_end_notice_ms;
    }
  }
  // Every simulated thread of the process is killed with the exit code, except the driver, which
  // may belong to no process and must keep running.
  for (const auto& t : threads)
    if (t->pid == p.pid && !t->driver) Kill(t.get(), code);
  // Called last so that threads waiting on the process or its services see the new state.
  Reevaluate();
}

// One view per pid, made on first use and kept; a later process that reuses the pid gets the same
// view.
platform::Platform& SimMachine::Impl::ViewFor(Pid pid) {
  auto& view = views[pid];
  if (!view) view = std::make_unique<ProcessView>(*this, pid);
  return view->Get();
}

Pid SimMachine::Impl::LaunchLocked(const ProcessSpec& desired,
                                   std::function<std::uint32_t(platform::Platform&)> main) {
  const Pid pid = SpawnLocked(desired);
  // The view is a reference into a heap object owned by the views map, so the thread body can
  // capture it by reference.
  platform::Platform& view = ViewFor(pid);
  StartThread(
      pid, [&view, main = std::move(main)] { return main(view); }, true);
  return pid;
}

// Splits a kernel-object name into its namespace and bare name; the prefix test ignores case but
// the rest keeps its case. Example: L"Global\\Lock" gives {kGlobalNamespace, L"Lock"}, and
// L"Local\\Lock" in session 3 gives {3, L"Lock"}.
std::pair<std::uint32_t, std::wstring> SimMachine::Impl::NameKey(std::wstring_view name,
                                                                 std::uint32_t session) {
  auto has_prefix = [&](std::wstring_view prefix) {
    return name.size() >= prefix.size() && Lower(name.substr(0, prefix.size())) == prefix;
  };
  if (has_prefix(L"global\\")) return {kGlobalNamespace, std::wstring(name.substr(7))};
  if (has_prefix(L"local\\")) return {session, std::wstring(name.substr(6))};
  return {session, std::wstring(name)};
}

// A global name needs an exact key match; any other name matches the first non-global entry with
// that bare name in any session, in the map's order.
std::shared_ptr<KObject> SimMachine::Impl::FindNamed(std::wstring_view name) const {
  auto key = NameKey(name, 0);
  if (key.first == kGlobalNamespace) {
    auto it = names.find(key);
    return it == names.end() ? nullptr : it->second;
  }
  for (const auto& [k, object] : names)
    if (k.first != kGlobalNamespace && k.second == key.second) return object;
  return nullptr;
}

void SimMachine::Impl::CloseHandle(KObject& object) {
  // Only the last handle's close removes the name, so a new object can take it; the object itself
  // lives on while others still hold pointers to it.
  if (--object.handles > 0 || !object.name_key) return;
  names.erase(*object.name_key);
  object.name_key.reset();
}

// --- SimMachine --------------------------------------------------------------

namespace {

// Uses Find rather than FindRunning, so the getters below still answer for a process that has
// ended; an unknown pid throws.
SimProcess& Require(const SimMachine::Impl& m, Pid pid) {
  SimProcess* p = m.Find(pid);
  if (!p) throw std::invalid_argument("no simulated process " + std::to_string(pid));
  return *p;
}

}  // namespace

SimMachine::SimMachine(MachineOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

SimMachine::~SimMachine() {
  // Shutdown runs while impl_ is still whole, before its members are destroyed.
  impl_->Shutdown();
}

Pid SimMachine::Spawn(const ProcessSpec& desired) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->SpawnLocked(desired);
}

void SimMachine::SetCpuLoad(Pid pid, double processors) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  SimProcess& p = Require(*impl_, pid);
  // Negative loads count as 0, and the load is rounded to whole millionths of kMicro units: 0.5
  // gives half of kMicro. On an ended process it is stored but never accrued.
  impl_->SetLoad(p, std::llround(std::max(0.0, processors) * static_cast<double>(kMicro)));
}

void SimMachine::Exit(Pid pid, std::uint32_t exit_code) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  SimProcess* p = impl_->FindRunning(pid);
  if (!p) return;
  impl_->EndProcess(*p, exit_code);
  // Let the process's threads unwind before the driver goes on, so that what
  // their destructors release (handles, names) is gone when Exit returns.
  SimThread* self = impl_->Current();
  // Only the driver waits, and not from inside a scheduled action, which must not block.
  if (!self->driver || impl_->in_action) return;
  // Rescans after each wait and blocks on one live thread of the process at a time until none is
  // left.
  for (;;) {
    std::shared_ptr<SimThread> live;
    for (const auto& t : impl_->threads)
      if (t->pid == pid && !t->driver && !t->ended) live = t;
    if (!live) break;
    impl_->Block(lk, self, {live}, std::nullopt);
  }
}

bool SimMachine::IsRunning(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->FindRunning(pid) != nullptr;
}

std::optional<std::uint32_t> SimMachine::ExitCodeOf(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  const SimProcess* p = impl_->Find(pid);
  // nullopt both for an unknown pid and for a process still running.
  if (!p || p->running) return std::nullopt;
  return p->exit_code;
}

std::uint32_t SimMachine::PriorityClassOf(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return Require(*impl_, pid).priority_class;
}

void SimMachine::SetThreadCount(Pid pid, std::uint32_t threads) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Shrinking drops ids from the end, so the first thread stays first unless the count reaches 0;
  // growth appends fresh ids.
  auto& tids = Require(*impl_, pid).snapshot_tids;
  while (tids.size() > threads) tids.pop_back();
  while (tids.size() < threads) tids.push_back(impl_->NewTid());
}

std::vector<Pid> SimMachine::RunningPids() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  std::vector<Pid> out;
  // The list follows spawn order, so pid 0 comes first and then pid 4.
  for (const auto& p : impl_->order)
    if (p->running) out.push_back(p->pid);
  return out;
}

platform::Platform& SimMachine::PlatformFor(Pid pid) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  Require(*impl_, pid);
  return impl_->ViewFor(pid);
}

Pid SimMachine::Launch(const ProcessSpec& desired,
                       std::function<std::uint32_t(platform::Platform&)> main) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->LaunchLocked(desired, std::move(main));
}

void SimMachine::RegisterProgram(std::wstring image,
                                 std::function<std::uint32_t(platform::Platform&)> main) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // The image name is stored lowercased so matching against started programs ignores case.
  impl_->programs.emplace_back(Lower(image), std::move(main));
}

std::uint64_t SimMachine::Now() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->now_ms;
}

void SimMachine::RunFor(std::uint64_t ms) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  SimThread* self = impl_->Current();
  // With ms of 0 no time passes; only the ready threads run below.
  if (ms > 0) impl_->Block(lk, self, {}, impl_->now_ms + ms);
  // Whatever became runnable at the final tick runs before the driver
  // looks: yielding until nobody else is ready leaves every thread blocked.
  while (!impl_->ready.empty()) impl_->Yield(lk, self);
}

// The deadline counts from the virtual time at the call. done() runs without the machine's mutex
// held, so it may call the machine's own getters, which lock that non-recursive mutex. A done()
// that is already true returns before any time passes.
bool SimMachine::RunUntil(const std::function<bool()>& done, std::uint64_t deadline_ms) {
  std::uint64_t end;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    end = impl_->now_ms + deadline_ms;
  }
  for (;;) {
    if (done()) return true;
    std::unique_lock<std::mutex> lk(impl_->mu);
    if (impl_->now_ms >= end) return false;
    impl_->Block(lk, impl_->Current(), {}, end, /*polling=*/true);
  }
}

void SimMachine::At(std::uint64_t tick, std::function<void()> action) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Each action is stored with its tick and a fresh, increasing sequence number.
  impl_->actions.emplace(tick, std::make_pair(++impl_->next_seq, std::move(action)));
}

bool SimMachine::NamedObjectExists(std::wstring_view name) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->FindNamed(name) != nullptr;
}

bool SimMachine::SetNamedEvent(std::wstring_view name) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto object = impl_->FindNamed(name);
  if (!object || object->kind != KObject::Kind::kEvent) return false;
  // The flag is set only on an event; any other kind of object under the name makes the call
  // return false.
  static_cast<EventObject&>(*object).set = true;
  // Reevaluated so that threads waiting on the event can be woken.
  impl_->Reevaluate();
  return true;
}

bool SimMachine::IsNamedEventSet(std::wstring_view name) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto object = impl_->FindNamed(name);
  return object && object->kind == KObject::Kind::kEvent && static_cast<EventObject&>(*object).set;
}

void SimMachine::FailSnapshots(platform::NtStatus status, int count,
                               std::optional<std::uint32_t> reported) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->fail_status = status;
  impl_->fail_snapshots = count;
  impl_->fail_reported = reported;
}

int SimMachine::LogicalProcessorQueries() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->logical_processor_queries;
}

void SimMachine::SetOwnResource(std::wstring_view name, std::string bytes) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // The name is looked up lowercased; a failure already scripted for the name is left in place.
  ResourceData& resource = impl_->resources[Lower(name)];
  resource.bytes = std::move(bytes);
  resource.exists = true;
}

void SimMachine::FailOwnResource(std::wstring_view name, platform::ResourceResult result,
                                 std::uint32_t error) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Only the failure is stored: a name that has never had bytes keeps its exists flag unset.
  ResourceData& resource = impl_->resources[Lower(name)];
  resource.failure = result;
  resource.error = error;
}

bool SimMachine::HasCrashHandler(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  const SimProcess* p = impl_->Find(pid);
  return p != nullptr && static_cast<bool>(p->crash_handler);
}

void SimMachine::GrowDuringSnapshots(int count) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->grow_snapshots = count;
}

int SimMachine::SnapshotQueries() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->snapshot_queries;
}

void SimMachine::ShiftWallClock(std::int64_t ms) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->wall_clock_shift_100ns += ms * 10'000;
}

std::uint64_t SimMachine::TotalSleepMs() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->total_sleep_ms;
}

void SimMachine::BreakProcessorQuery(bool wrong_length) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->processor_query_broken = true;
  impl_->processor_query_wrong_length = wrong_length;
}

std::vector<std::wstring> SimMachine::DebugLines(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return Require(*impl_, pid).debug_lines;
}

std::vector<SimMachine::OpenCall> SimMachine::OpenCalls() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->open_calls;
}

void SimMachine::ClearOpenCalls() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->open_calls.clear();
}

int SimMachine::OwnerLookups(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->owner_lookups.find(pid);
  return it == impl_->owner_lookups.end() ? 0 : it->second;
}

bool SimMachine::Crash(Pid pid) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  SimProcess* p = impl_->FindRunning(pid);
  if (!p || !p->crash_handler) return false;
  Impl* m = impl_.get();
  // The handler is copied into the thread body, so the body keeps the handler it started with.
  impl_->StartThread(
      pid,
      [m, pid, handler = p->crash_handler]() -> std::uint32_t {
        // Counted while it runs, also when the process ends under it.
        struct Running {
          // Updates the process's count of crash handlers running under the machine's mutex. It
          // uses Find, so the count still goes down after the process has ended.
          Impl* m;
          Pid pid;
          void Step(int step) const {
            std::lock_guard<std::mutex> inner(m->mu);
            if (SimProcess* q = m->Find(pid)) q->crash_handlers_running += step;
          }
          // Runs also when the thread is unwound as its process ends, so the count cannot stay
          // raised.
          ~Running() { Step(-1); }
        } running{m, pid};
        running.Step(1);
        // A handler returning true ends only this thread, with 0, and the process lives on.
        if (handler()) return 0;
        // Passed on: the process dies of the fault.
        std::lock_guard<std::mutex> inner(m->mu);
        // The process may already have ended while the handler ran; FindRunning then skips the
        // second end.
        if (SimProcess* q = m->FindRunning(pid)) m->EndProcess(*q, kAccessViolationCode);
        return kAccessViolationCode;
      },
      false);
  return true;
}

std::vector<SimMachine::LaunchRecord> SimMachine::Launches() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->launches;
}

std::uint32_t SimMachine::IoPriorityOf(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return Require(*impl_, pid).io_priority;
}

std::uint32_t SimMachine::PagePriorityOf(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return Require(*impl_, pid).page_priority;
}

bool SimMachine::PriorityBoostDisabledOf(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return Require(*impl_, pid).boost_disabled;
}

std::uint64_t SimMachine::UserTimeOf(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Accrued first so the answer includes processor time up to the current tick.
  impl_->Accrue();
  // Converts busy micro-processor-milliseconds to 100 ns units: one processor fully busy for 1 ms
  // gives 10,000.
  return Require(*impl_, pid).busy_micro_ms / kMicroMsPer100ns;
}

std::vector<std::wstring> SimMachine::MessageBoxes(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return Require(*impl_, pid).message_boxes;
}

std::vector<std::wstring> SimMachine::EnabledPrivileges(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return Require(*impl_, pid).privileges;
}

std::vector<std::wstring> SimMachine::LoadedLibraries(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return Require(*impl_, pid).libraries;
}

void SimMachine::SetMemoryLoad(std::optional<std::uint32_t> percent) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->memory_load = percent;
}

std::vector<ExecutionStateCall> SimMachine::ExecutionStateCalls(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return Require(*impl_, pid).execution_state_calls;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> SimMachine::ShutdownParametersOf(
    Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return Require(*impl_, pid).shutdown_parameters;
}

void SimMachine::SetPriorityClassOf(Pid pid, std::uint32_t priority_class) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  Require(*impl_, pid).priority_class = priority_class;
}

void SimMachine::SetAffinityOf(Pid pid, std::uint64_t mask) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // The mask must name at least one processor and only processors the machine has: with 4
  // processors 0x10 is rejected and 0x5 is accepted.
  if (mask == 0 || (mask & ~impl_->AllProcessors()) != 0)
    throw std::invalid_argument("an affinity mask names processors the machine has");
  Require(*impl_, pid).affinity = mask;
}

std::uint64_t SimMachine::AffinityOf(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return Require(*impl_, pid).affinity;
}

std::vector<Tid> SimMachine::ThreadIdsOf(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return Require(*impl_, pid).snapshot_tids;
}

// Simulated threads are searched first; a snapshot thread with no recorded priority reads as
// normal, and an id found in neither throws.
int SimMachine::ThreadPriorityOf(Tid tid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (const auto& t : impl_->threads)
    if (t->tid == tid) return t->priority;
  for (const auto& [id, p] : impl_->processes) {
    if (std::find(p->snapshot_tids.begin(), p->snapshot_tids.end(), tid) == p->snapshot_tids.end())
      continue;
    auto it = p->thread_priorities.find(tid);
    return it == p->thread_priorities.end() ? platform::kThreadPriorityNormal : it->second;
  }
  throw std::invalid_argument("no simulated thread " + std::to_string(tid));
}

void SimMachine::SetMemoryOf(Pid pid, std::uint64_t working_set, std::uint64_t private_bytes) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  SimProcess& p = Require(*impl_, pid);
  p.working_set = working_set;
  p.private_bytes = private_bytes;
}

void SimMachine::FinishStarting(Pid pid, std::wstring image, std::wstring path) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  SimProcess& p = Require(*impl_, pid);
  p.image = std::move(image);
  p.path = std::move(path);
  p.image_utf16.clear();
}

std::uint64_t SimMachine::WorkingSetOf(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return Require(*impl_, pid).working_set;
}

std::uint64_t SimMachine::PrivateBytesOf(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return Require(*impl_, pid).private_bytes;
}

int SimMachine::EmptiedWorkingSets(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return Require(*impl_, pid).emptied_working_sets;
}

void SimMachine::SetIntegrityOf(Pid pid, std::uint32_t level) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  Require(*impl_, pid).integrity = level;
}

void SimMachine::SetDesktopShell(Pid shell) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Pid 0 clears the shell without a lookup; any other pid must be in the table, though it may
  // have ended.
  if (shell != 0) Require(*impl_, shell);
  impl_->desktop_shell = shell;
}

std::uint64_t SimMachine::SetForeground(Pid pid, Tid tid) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  const SimProcess& p = Require(*impl_, pid);
  // Tid 0 picks the process's first snapshot thread, which must exist.
  if (tid == 0) {
    if (p.snapshot_tids.empty())
      throw std::invalid_argument("a process without threads owns no window");
    tid = p.snapshot_tids.front();
  }
  // Window handles are even and never reused, as user32 hands them out.
  const std::uint64_t window = impl_->next_window;
  impl_->next_window += 2;
  // The window keeps its process and thread so its owner can be read later.
  impl_->windows[window] = {pid, tid};
  impl_->foreground = window;
  return window;
}

void SimMachine::ClearForeground() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Windows made earlier stay in the map; only the front one is cleared.
  impl_->foreground = 0;
}

void SimMachine::SetLastInput(std::uint32_t tick) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // The value is taken as is, a 32-bit tick like GetTickCount's, not checked against the virtual
  // clock.
  impl_->last_input = tick;
}

std::vector<std::wstring> SimMachine::SoundsPlayed(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Uses Require, so the list can still be read after the process has ended.
  return Require(*impl_, pid).sounds_played;
}

bool SimMachine::SoundLoadedIn(Pid pid) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return Require(*impl_, pid).sound_loaded;
}

}  // namespace zp::sim
