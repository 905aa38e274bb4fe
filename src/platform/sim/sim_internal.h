// Private state of the simulated machine, shared by its source files.
//
// One lock (Impl::mu) guards everything. A simulated thread touches machine
// state only while it holds the baton (Impl::running), so the lock is never
// contended for long; it exists so that handing the baton from one real
// thread to another is properly synchronised.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sim/sim_machine.h"

namespace zp::sim {

// Resumes a simulated thread whose process has ended or that was terminated.
// Not a std::exception on purpose: code under test that catches
// std::exception must not stop the unwinding. Caught at the thread's top.
struct ThreadUnwind {};

struct SimThread;

// A kernel object a thread can wait on.
struct KObject : std::enable_shared_from_this<KObject> {
  enum class Kind { kEvent, kMutex, kThread, kProcess };
  explicit KObject(Kind k) : kind(k) {}
  virtual ~KObject() = default;
  KObject(const KObject&) = delete;
  KObject& operator=(const KObject&) = delete;

  // Whether a wait by `t` would be satisfied now.
  virtual bool SignalledFor(const SimThread* t) const = 0;
  // Takes the object for `t` once a wait is satisfied (auto-reset events
  // clear, mutexes gain an owner). True when a mutex was abandoned.
  virtual bool Acquire(SimThread*) { return false; }
  virtual std::string Describe() const = 0;

  Kind kind;
  int handles = 0;  // open handles; the name goes with the last one
  std::optional<std::pair<std::uint32_t, std::wstring>> name_key;
};

struct EventObject : KObject {
  EventObject() : KObject(Kind::kEvent) {}
  bool SignalledFor(const SimThread*) const override { return set; }
  bool Acquire(SimThread*) override {
    if (!manual_reset) set = false;
    return false;
  }
  std::string Describe() const override;
  bool manual_reset = false;
  bool set = false;
};

struct MutexObject : KObject {
  MutexObject() : KObject(Kind::kMutex) {}
  bool SignalledFor(const SimThread* t) const override { return owner == nullptr || owner == t; }
  bool Acquire(SimThread* t) override;
  std::string Describe() const override;
  SimThread* owner = nullptr;
  int recursion = 0;
  bool abandoned = false;
};

// A folder change notification: signalled by a change its filter names in
// its folder; a change while it is signalled waits for the re-arm.
struct FolderWatchObject : KObject {
  FolderWatchObject() : KObject(Kind::kEvent) {}
  bool SignalledFor(const SimThread*) const override { return set; }
  std::string Describe() const override { return "folder watch"; }
  std::wstring folder;  // normalised
  std::uint32_t filter = 0;
  bool set = false;
  bool pending = false;
};

struct SimProcess;

// A window message and its parameters.
struct WindowMessage {
  std::uint64_t window = 0;
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
};

// A message another thread sent, waiting for its answer: signalled once the
// owner has answered it or can no longer.
struct SentMessage : KObject {
  SentMessage() : KObject(Kind::kEvent) {}
  bool SignalledFor(const SimThread*) const override { return done; }
  std::string Describe() const override { return "a sent window message's answer"; }
  WindowMessage what;
  std::int64_t answer = 0;
  bool done = false;
  bool failed = false;
};

// A thread's message queue: signalled while it holds something to get.
// Timers are not in it: a thread getting messages looks at its windows'
// timers when the queue is empty, as user32 does.
struct MessageQueue : KObject {
  MessageQueue() : KObject(Kind::kEvent) {}
  bool SignalledFor(const SimThread*) const override {
    return !sent.empty() || !posted.empty() || quit;
  }
  std::string Describe() const override { return "message queue"; }
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::deque<WindowMessage> posted;
  bool quit = false;
  int quit_code = 0;
};

struct SimTimer {
  std::uint32_t period_ms = 0;
  std::uint64_t due_ms = 0;
};

// A window made through Desktop::CreateMessageWindow.
struct SimWindow {
  Pid pid = 0;
  platform::Tid tid = 0;
  std::wstring class_name, name;
  platform::WindowProcedure procedure;
  std::map<std::uint64_t, SimTimer> timers;  // by identifier
};

struct SimThread : KObject {
  SimThread() : KObject(Kind::kThread) {}
  bool SignalledFor(const SimThread*) const override { return ended; }
  std::string Describe() const override;

  platform::Tid tid = 0;
  Pid pid = 0;  // 0 for the driver, which belongs to no process
  bool driver = false;
  bool main_thread = false;  // ending it ends the process
  std::condition_variable cv;
  std::function<std::uint32_t()> body;
  std::thread os;

  bool ended = false;
  std::uint32_t exit_code = platform::kStillActive;
  bool killed = false;
  // The body has returned or unwound: what its captures' destructors call
  // fails at once instead of unwinding again.
  bool finishing = false;
  std::uint32_t kill_code = 0;
  int priority = platform::kThreadPriorityNormal;
  bool boost_disabled = false;
  std::vector<std::shared_ptr<MutexObject>> owned;
  std::shared_ptr<MessageQueue> queue;  // made by the first window call that needs it

  // Wait state while blocked in the scheduler.
  bool blocked = false;
  std::uint64_t block_seq = 0;
  std::vector<std::shared_ptr<KObject>> waiting_on;
  std::optional<std::uint64_t> deadline;
  bool polling = false;  // the driver in RunUntil: woken whenever others yield
  std::uint32_t result = 0;
  std::optional<std::string> deadlock;
};

// One process of the simulated machine: what Windows keeps about it, and what
// the machine records for tests to read back. (The engine's own record of a
// process it governs is process::ProcessRecord, a different thing.)
struct SimProcess : KObject {
  SimProcess() : KObject(Kind::kProcess) {}
  bool SignalledFor(const SimThread*) const override { return !running; }
  std::string Describe() const override;

  Pid pid = 0;
  // What every snapshot and every accrual of load reads comes first and
  // together: at thousands of processes the machine's snapshot is bound by
  // the cache lines it touches.
  bool running = true;
  std::uint32_t session = 0;
  Pid parent = 0;
  std::uint32_t priority_class = platform::kNormalPriorityClass;
  std::int64_t load_micro = 0;      // processors kept busy, in millionths
  std::uint64_t busy_micro_ms = 0;  // integral of load over time (millionths x ms)
  platform::FileTime creation = 0;
  std::uint64_t working_set = 4u << 20;
  std::uint64_t private_bytes = 2u << 20;
  std::vector<platform::Tid> snapshot_tids;
  // The image name as the snapshot holds it (UTF-16), made at the first
  // snapshot that lists the process; the image never changes.
  mutable std::vector<std::uint16_t> image_utf16;
  // Relative priorities of the snapshot threads that are not normal.
  std::map<platform::Tid, int> thread_priorities;

  std::wstring image, path, command_line, user, domain, current_dir;
  std::uint32_t denied_access = 0;
  bool boost_disabled = false;
  platform::FileTime exit_time = 0;
  std::uint32_t exit_code = platform::kStillActive;
  std::uint32_t io_priority = 2;
  std::uint32_t page_priority = 5;
  std::uint64_t affinity = 0;  // set at spawn: every processor
  int emptied_working_sets = 0;
  std::uint32_t integrity = 8192;
  bool sound_loaded = false;
  std::vector<std::wstring> sounds_played;
  std::function<bool()> crash_handler;
  int crash_handlers_running = 0;  // on threads Crash started
  std::vector<std::wstring> debug_lines, message_boxes, privileges, libraries;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> shutdown_parameters;
  std::vector<ExecutionStateCall> execution_state_calls;
};

class ProcessView;  // the per-process Platform (sim_views.h)

// A file's contents and the handles open on it. Handles hold it too, so a
// file deleted or renamed while open keeps its data for them.
struct FileData {
  std::string bytes;
  platform::FileTime last_write = 0;
  // FILE_ATTRIBUTE_* as CreateFileW set them (normal alone by default).
  std::uint32_t attributes = 0x80;
  // What each open handle asked for, as the sharing check needs it.
  struct Open {
    std::uint64_t id = 0;
    bool read = false, write = false, remove = false;
    std::uint32_t share = 0;
  };
  std::vector<Open> opens;
};

struct FileNode {
  bool folder = false;
  std::shared_ptr<FileData> data;  // files only
};

// A scripted failure: the next `count` calls fail with `error`.
struct ScriptedFailure {
  std::uint32_t error = 0;
  int count = 0;
};

struct RegistryValueData {
  std::wstring name;  // as first written
  std::uint32_t type = 0;
  std::vector<std::byte> bytes;
};

struct RegistryKeyNode {
  std::map<std::wstring, RegistryValueData> values;  // by lower-case name
};

// One plan of the machine's power store.
struct PowerPlanData {
  platform::Guid guid;
  std::wstring name, description;
  // (battery?, subgroup, setting) -> value index.
  std::map<std::tuple<bool, std::array<std::uint8_t, 16>, std::array<std::uint8_t, 16>>,
           std::uint32_t>
      values;
};

// One service of the machine's service control manager.
struct ServiceData {
  ScriptedService script;
  std::uint32_t state = platform::kServiceStopped;
  Pid process = 0;
  Pid spawned_host = 0;  // the process the machine made for it, if any
  // When the pending state ends (virtual ms); unset while it stays.
  std::optional<std::uint64_t> settles_at;
};

// A resource of the executable and how reading it goes.
struct ResourceData {
  std::string bytes;
  platform::ResourceResult failure = platform::ResourceResult::kLoaded;  // kLoaded: none
  std::uint32_t error = 0;
  bool exists = false;
};

struct SimMachine::Impl {
  explicit Impl(MachineOptions o);
  ~Impl();

  MachineOptions options;
  mutable std::mutex mu;

  // --- scheduler (sim_scheduler.cpp) ---
  std::uint64_t now_ms = 10'000'000;
  std::deque<SimThread*> ready;
  SimThread* running = nullptr;
  SimThread* driver = nullptr;
  std::vector<std::shared_ptr<SimThread>> threads;
  std::unordered_map<std::thread::id, SimThread*> by_os_id;
  std::map<std::uint64_t, SimThread*> blocked;  // by block order
  std::uint64_t next_seq = 0;
  std::multimap<std::uint64_t, std::pair<std::uint64_t, std::function<void()>>> actions;
  bool in_action = false;
  bool shutting_down = false;
  std::vector<std::exception_ptr> failures;  // escaped from simulated threads
  // What the user (or time synchronisation) moved the wall clock by, in
  // FILETIME units; the tick count does not move with it.
  std::int64_t wall_clock_shift_100ns = 0;
  std::uint64_t total_sleep_ms = 0;

  SimThread* Current() const;  // lock held
  // Blocks `self` on `objects` (any of them) until `timeout_ms`; returns the
  // wait result. Lock held on entry and exit.
  std::uint32_t Block(std::unique_lock<std::mutex>& lk, SimThread* self,
                      std::vector<std::shared_ptr<KObject>> objects,
                      std::optional<std::uint64_t> deadline, bool polling = false);
  // Waits for the baton to come back to `self` and gives the wait's result.
  std::uint32_t Resume(std::unique_lock<std::mutex>& lk, SimThread* self);
  // Lets every thread that is ready now run first (Sleep(0)).
  void Yield(std::unique_lock<std::mutex>& lk, SimThread* self);
  // Hands the baton to the next ready thread, moving time on if none is.
  void Dispatch(std::unique_lock<std::mutex>& lk, SimThread* caller);
  void MakeReady(SimThread* t, std::uint32_t result);
  // Satisfies every waiter whose wait can now complete, in blocking order.
  void Reevaluate();
  void Kill(SimThread* t, std::uint32_t code);
  // The common entry of every blocking call: the wait result to return at
  // once while a killed thread unwinds, or throws to start the unwinding.
  std::optional<std::uint32_t> CheckKilled(SimThread* self);
  std::uint32_t WaitAny(std::unique_lock<std::mutex>& lk,
                        std::vector<std::shared_ptr<KObject>> objects, std::uint32_t timeout_ms);
  void Sleep(std::unique_lock<std::mutex>& lk, std::uint64_t ms);
  std::shared_ptr<SimThread> StartThread(Pid pid, std::function<std::uint32_t()> body,
                                         bool main_thread);
  void ThreadTop(SimThread* t);
  void ThreadEnded(SimThread* t, std::uint32_t code);
  std::string DescribeDeadlock() const;
  // On the driver: rethrows the first exception that escaped a simulated
  // thread, so that a fault inside a launched program fails the test.
  void RethrowFailure();
  void Shutdown();

  // --- named objects ---
  std::map<std::pair<std::uint32_t, std::wstring>, std::shared_ptr<KObject>> names;
  static std::pair<std::uint32_t, std::wstring> NameKey(std::wstring_view name,
                                                        std::uint32_t session);
  std::shared_ptr<KObject> FindNamed(std::wstring_view name) const;  // any session
  void CloseHandle(KObject& object);                                 // lock held

  // --- processes (sim_machine.cpp) ---
  std::map<Pid, std::shared_ptr<SimProcess>> processes;
  // The processes of `processes` in creation order, as the snapshot lists them.
  std::vector<std::shared_ptr<SimProcess>> order;
  // The running processes that keep processors busy: the only ones whose
  // time grows, so accruing load never walks the idle thousands.
  std::vector<std::shared_ptr<SimProcess>> loaded;
  Pid next_pid = 1000;
  platform::Tid next_tid = 100'000;
  std::map<Pid, std::unique_ptr<ProcessView>> views;
  std::vector<std::pair<std::wstring, std::function<std::uint32_t(platform::Platform&)>>> programs;
  std::vector<OpenCall> open_calls;
  std::map<Pid, int> owner_lookups;
  std::vector<LaunchRecord> launches;
  Pid desktop_shell = 0;  // 0: none

  // --- desktop (sim_desktop.cpp) ---
  std::uint64_t foreground = 0;  // 0: no window in front
  std::uint64_t next_window = 0x10010;
  std::map<std::uint64_t, std::pair<Pid, platform::Tid>> windows;       // handle → owner
  std::map<std::uint64_t, std::shared_ptr<SimWindow>> message_windows;  // also in `windows`
  std::uint32_t last_input = 0;                                         // set at construction
  MessageQueue& QueueOf(SimThread& t);
  // How long a timer of `period_ms` takes to reach thread `t`: its period,
  // stretched for an idle-priority thread by the share of the processors
  // that the machine's processes keep busy (lock held).
  std::uint64_t TimerDelay(const SimThread& t, std::uint32_t period_ms) const;
  // Removes a window (lock held) and hands its procedure over, which the
  // caller lets go without the lock: what it captured may hold handles,
  // whose destructors take the lock.
  platform::WindowProcedure ForgetWindow(std::uint64_t window);
  // A thread's windows go with it, as ForgetWindow; what was sent to them
  // fails (lock held).
  std::vector<platform::WindowProcedure> TakeWindowsOf(SimThread& t);
  std::uint64_t AllProcessors() const;

  platform::Tid NewTid();
  SimProcess* Find(Pid pid) const;  // null when never existed
  SimProcess* FindRunning(Pid pid) const;
  // `allow_zero` lets desired.pid 0 mean pid 0 (the idle process) rather
  // than "pick one".
  Pid SpawnLocked(const ProcessSpec& desired, bool allow_zero = false);
  void EndProcess(SimProcess& p, std::uint32_t code);  // lock held
  // Brings every process's and processor's busy time up to now.
  void Accrue();
  // Sets how many processors `p` keeps busy (in millionths), from now on.
  void SetLoad(SimProcess& p, std::int64_t load_micro);
  std::uint64_t last_accrue_ms = 0;
  std::vector<std::uint64_t> processor_busy_micro_ms;
  platform::FileTime FileTimeNow() const;
  platform::Platform& ViewFor(Pid pid);  // lock held
  Pid LaunchLocked(const ProcessSpec& desired,
                   std::function<std::uint32_t(platform::Platform&)> main);

  // --- native scripting ---
  int snapshot_queries = 0;
  int fail_snapshots = 0;
  platform::NtStatus fail_status = 0;
  std::optional<std::uint32_t> fail_reported;
  int logical_processor_queries = 0;
  int grow_snapshots = 0;
  bool processor_query_broken = false;
  bool processor_query_wrong_length = false;

  // --- files (sim_files.cpp) ---
  std::map<std::wstring, FileNode> files;  // by normalised (lower-case) path
  std::vector<std::weak_ptr<FolderWatchObject>> folder_watches;
  // GlobalMemoryStatusEx's memory load; nullopt makes the call fail.
  std::optional<std::uint32_t> memory_load = 40;
  // A change of the kinds in `changes` (kNotify*) to the file at `key`
  // (normalised); signals the watches of its folder (lock held).
  void NotifyFolderChange(const std::wstring& key, std::uint32_t changes);
  std::uint64_t next_open_id = 0;
  std::uint32_t next_temp_unique = 0;  // 0: not yet drawn from the clock
  std::wstring network_drives;         // lower-case letters
  std::map<std::wstring, ScriptedFailure> fail_opens, fail_writes;  // by normalised path
  // Writes that take time: `error` holds the milliseconds each one takes.
  std::map<std::wstring, ScriptedFailure> slow_writes;
  // Bytes the disk can still take; nullopt: no limit.
  std::optional<std::uint64_t> free_space;
  // Creates the folder and every missing parent (lock held).
  void MakeFolders(std::wstring_view path);
  FileNode* FindFile(std::wstring_view path);  // a file, not a folder; null otherwise

  // --- registry (sim_registry.cpp) ---
  // Keys by "hklm\\<path>" or "hkcu\\<user>\\<path>", all lower case.
  std::map<std::wstring, RegistryKeyNode> registry;
  std::map<std::wstring, std::uint32_t> registry_create_failures;  // key → error
  std::map<std::wstring, std::uint32_t> registry_denied;           // key → access bits
  // key + "\\" + value name → {error, calls left}
  std::map<std::wstring, std::pair<std::uint32_t, int>> registry_value_write_failures;
  std::map<std::wstring, std::pair<std::uint32_t, int>> registry_value_delete_failures;

  // --- power plans (sim_power.cpp) ---
  std::vector<PowerPlanData> power_plans;  // in enumeration order
  platform::Guid active_power_plan;
  std::map<std::pair<std::array<std::uint8_t, 16>, std::array<std::uint8_t, 16>>, std::uint32_t>
      power_attributes;
  std::map<PowerCall, ScriptedFailure> power_failures;
  std::vector<PowerCall> power_calls;
  std::uint32_t next_power_plan = 0;  // numbers the plans duplicates get
  PowerPlanData* FindPlan(const platform::Guid& guid);

  // --- services (sim_services.cpp) ---
  std::map<std::wstring, ServiceData> services;  // by lower-case key name
  ServiceEnumeration service_enumeration = ServiceEnumeration::kWindows;
  // How long services of an ended host read STOP_PENDING before STOPPED.
  std::uint32_t host_end_notice_ms = 0;
  std::map<ServiceCall, ScriptedFailure> service_failures;
  std::vector<ServiceCallRecord> service_calls;
  int open_service_handles = 0;
  // Moves a pending service on when its time has come (lock held).
  void Settle(ServiceData& service);
  ServiceData* FindService(std::wstring_view name);  // settled; null when unknown

  // --- own resources (sim_system.cpp) ---
  std::map<std::wstring, ResourceData> resources;  // by lower-case name
  // Version resources of executables, and how often each was read, by
  // normalised path.
  std::map<std::wstring, platform::VersionStrings> file_versions;
  std::map<std::wstring, int> file_version_reads;
};

inline constexpr platform::FileTime kFileTimeAtTickZero = 134'116'992'000'000'000ull;  // 2026-01-01
inline constexpr std::uint64_t kFakeModuleHandle = 0x140000000ull;
// Loads are kept in millionths of a processor and busy time in
// millionths x milliseconds, so that integrating stays exact.
inline constexpr std::int64_t kMicro = 1'000'000;
inline constexpr std::uint64_t kMicroMsPer100ns = 100;
inline constexpr std::uint32_t kGlobalNamespace = 0xFFFFFFFFu;
// Exit code of a process killed by an exception nobody caught.
inline constexpr std::uint32_t kUnhandledExceptionCode = 0xE06D7363u;
inline constexpr std::uint32_t kAccessViolationCode = 0xC0000005u;

std::wstring Lower(std::wstring_view s);
std::string Narrow(std::wstring_view s);  // for messages only
std::wstring NormalisePath(std::wstring_view path);
std::wstring ParentFolder(std::wstring_view normalised);
std::wstring FileNameOf(std::wstring_view path);
std::int32_t BasePriorityOf(std::uint32_t priority_class);
// A thread's priority as the scheduler sees it: its class's base priority
// moved by the thread's relative priority (THREAD_PRIORITY_*).
std::int32_t ThreadPriorityIn(std::uint32_t priority_class, int relative);
// The values SetThreadPriority takes.
bool IsThreadPriority(int relative);

// The registry key of `path` below a root as the machine stores it; nullopt
// for a path Windows rejects (a leading backslash).
std::optional<std::wstring> RegistryKeyPath(platform::RegistryRoot root, std::wstring_view user,
                                            std::wstring_view path);
// UTF-16LE bytes of a text, as REG_SZ stores it, and back (up to the first
// terminator).
std::vector<std::byte> Utf16Bytes(std::wstring_view text, bool terminator);
std::wstring FromUtf16Bytes(const std::vector<std::byte>& bytes);

// The user's special folders as the simulated machine lays them out.
std::wstring RoamingAppDataOf(std::wstring_view user);
std::wstring TempFolderOf(std::wstring_view user);

}  // namespace zp::sim
