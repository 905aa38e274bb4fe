// A simulated Windows machine for tests and benchmarks: a virtual clock,
// processes with scripted processor use, named kernel objects, and one
// Platform view per simulated process, so that the engine runs on it exactly
// as on Windows.
//
// Threads. Every simulated thread is a real thread, but only one of them runs
// at a time (a baton passed by a deterministic scheduler). A thread gives up
// the baton only when it blocks (Sleep, a wait, the end of its body). When no
// thread can run, virtual time jumps to the earliest deadline (a sleep, a
// wait's time-out, a scheduled action) and the actions due then are run. The
// thread that constructed the machine is the "driver": the test itself. It
// runs engine code directly (a cycle at a time) or lets time pass with
// RunFor/RunUntil while engines started with Launch run.
//
// Ending. When a process ends (main returns, ExitProcess, Exit), each of its
// other threads is unwound from the blocking call it is in: destructors run,
// and blocking calls made by those destructors return at once (a wait gives
// WAIT_FAILED, a sleep does not sleep). Thread::Terminate does the same to
// one thread. ExitProcess called on the driver throws ProcessExited.
//
// Faults. An exception other than these escaping a simulated thread ends its
// process (exit code 0xE06D7363) and is thrown again on the driver when its
// next blocking call (or RunFor/RunUntil) returns, so that the test fails.
// Simulated threads must only be driven from the driver and from simulated
// threads; a call from any other host thread throws std::logic_error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace zp::sim {

using platform::Pid;
using platform::Tid;

// Thrown out of the driver's blocking call when every simulated thread waits
// and nothing (no time-out, no scheduled action) can ever wake one of them.
// what() names each waiting thread and what it waits on.
class Deadlock : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown on the driver when it calls System::ExitProcess through a process's
// view: the process has ended (its other threads unwind) and the test
// catches this to see the code. Deliberately not a std::exception, so that
// engine code catching std::exception does not swallow the process's end.
struct ProcessExited {
  std::uint32_t code;
};

// A power plan as the machine's power store holds it at start.
struct PowerPlanSpec {
  platform::Guid guid{};
  std::wstring name{};
  std::wstring description{};
};
// The three stock plans with their English names and descriptions, in the
// order the system enumerates them: Balanced, High performance, Power saver.
std::vector<PowerPlanSpec> StockPowerPlans();

// The power interface's entry points, for scripted failures and the call
// log.
enum class PowerCall {
  kEnumerate,
  kReadFriendlyName,
  kWriteFriendlyName,
  kWriteDescription,
  kGetActive,
  kSetActive,
  kDuplicate,
  kDelete,
  kReadAcValue,
  kReadDcValue,
  kWriteAcValue,
  kWriteDcValue,
  kWriteSettingAttributes,
};

// The service interface's calls, for scripted failures and the call log.
enum class ServiceCall {
  kOpenManager,
  kOpenService,
  kQueryStatus,
  kControl,
  kStart,
  kEnumerate,
  kQueryConfig,
};

// What a service does when it is asked to stop.
enum class ServiceStopping {
  kStops,    // STOP_PENDING for stop_ms, then STOPPED
  kRefuses,  // does not accept the stop control: 1052
  kHangs,    // stays in STOP_PENDING
};

// How the enumeration reports the size it needs when the buffer is short.
enum class ServiceEnumeration {
  kWindows,  // the size of the entries that did not fit (as documented)
  kWine,     // the size of all of them, and no entry at all
};

// A service of the machine's service control manager, as a test scripts it.
// Every member has an initializer, so a test names only what it needs.
struct ScriptedService {
  std::wstring name = L"TestService";  // key name, matched without regard to case
  std::wstring display_name{};         // empty: the key name
  std::uint32_t type = platform::kServiceWin32OwnProcess;
  std::uint32_t start_type = platform::kServiceDemandStart;
  std::wstring binary_path{};  // empty: C:\Windows\system32\<name>.exe
  bool running = false;        // running from the start
  // The process it runs in. 0: the machine spawns a process (host_image,
  // run by SYSTEM in session 0) the first time it runs, and keeps it. Give
  // several services the same host to run them in one process.
  Pid host = 0;
  std::wstring host_image = L"svchost.exe";
  std::uint32_t start_ms = 100;  // START_PENDING before RUNNING
  std::uint32_t stop_ms = 100;   // STOP_PENDING before STOPPED
  ServiceStopping stopping = ServiceStopping::kStops;
  bool never_runs = false;  // a start leaves it in START_PENDING for good
  // Opening it with any right beyond querying status and configuration
  // fails with access denied, as for a service this account may not control.
  bool control_denied = false;
};

// One call of the service interface: which, on what service (empty for the
// manager's own calls), and its argument (the access asked for, the control,
// or the buffer size).
// One SetThreadExecutionState call: the flags and the virtual time (ms).
struct ExecutionStateCall {
  std::uint32_t flags = 0;
  std::uint64_t at_ms = 0;
};

struct ServiceCallRecord {
  ServiceCall call;
  std::wstring service;
  std::uint32_t argument;
};

// Every member has an initializer, so that designated initializers naming
// only a few of them compile cleanly with -Wextra.
struct ProcessSpec {
  std::wstring image = L"app.exe";  // image name as the snapshot lists it
  std::wstring path{};              // full path; empty: GetModuleFileNameExW fails
  std::wstring command_line{};      // empty: image name alone
  std::wstring user = L"alice";     // owner account; empty: the owner cannot be read
  std::wstring domain = L"DESKTOP";
  std::uint32_t session = 1;
  Pid parent = 0;
  std::uint32_t threads = 1;
  std::uint32_t priority_class = platform::kNormalPriorityClass;
  // Access bits for which OpenProcess fails with access denied.
  std::uint32_t denied_access = 0;
  Pid pid = 0;  // 0: the machine picks the next free id (a multiple of 4)
  // The last sub-authority of the token's integrity label: 8192 medium,
  // 12288 high, 16384 system.
  std::uint32_t integrity = 8192;
};

struct MachineOptions {
  std::uint32_t processors = 4;
  platform::OsVersion version{10, 0, 19045, 2};
  std::wstring computer_name = L"DESKTOP";
  std::wstring desktop_user = L"alice";
  std::wstring common_app_data = L"C:\\ProgramData";
  // false: System::RoamingAppDataFolder cannot tell the folder (answers
  // empty), as on a machine whose user profile is broken.
  bool roaming_app_data_resolves = true;
  bool ntdll_available = true;
  bool status_interface_available = true;
  bool logical_processor_information_available = true;
  // Keep the log behind OpenCalls(). Benchmarks turn it off: it grows by one
  // entry per open for as long as the machine lives.
  bool record_open_calls = true;
  // false: QueryProcessCycleTime is missing (Processes::CycleTimeAvailable).
  bool cycle_time_available = true;
  // false: winmm cannot be loaded, so Desktop::LoadSound fails.
  bool winmm_available = true;
  // true: GetLogicalProcessorInformation always answers "insufficient
  // buffer" with the size it needs, however large the buffer it was given.
  bool logical_processor_information_always_short = false;
  // false: the power library or one of its entry points is missing, so
  // PowerPlans::Available says no and every power call fails with 120.
  bool power_available = true;
  // The machine's power plans at start, in enumeration order (a French or
  // Portuguese machine names its stock plans in its own language), and the
  // active one.
  std::vector<PowerPlanSpec> power_plans = StockPowerPlans();
  platform::Guid active_power_plan = platform::kBalancedPlan;
  // The user's UI language (a LANGID; 0x0409 English, United States).
  std::uint16_t ui_language = 0x0409;
  // true: processes can make windows (Desktop::CreateMessageWindow), as in a
  // session with a desktop. Off by default, like a service session: a
  // window's timer is a thread that wakes every few virtual milliseconds,
  // which tests of hours of virtual time do not need to pay for.
  bool window_station = false;
  // How long a thread takes to make its window: a desktop can take a while
  // to load its display driver on a thread's first call into it.
  std::uint32_t window_creation_ms = 0;
  // A desktop whose display cannot be reached (Wine without one): a window
  // gets its creation message, then its creation fails, and it never gets
  // the destroy message.
  bool window_creation_fails = false;
};

class SimMachine {
 public:
  explicit SimMachine(MachineOptions options = {});
  ~SimMachine();
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  // The scripting and observation methods are grouped by the platform
  // interface whose behaviour they script or observe.

  // === the machine and its processes (Processes) =============================
  // The machine starts with "System Idle Process" (pid 0, first in every
  // snapshot), "System" (pid 4) and nothing else.
  Pid Spawn(const ProcessSpec& desired);
  // Ends the process: it leaves the snapshot, OpenProcess fails, handles
  // already open see it signalled with the exit code. Called on the driver,
  // it returns once the process's threads have unwound.
  void Exit(Pid pid, std::uint32_t exit_code = 0);
  bool IsRunning(Pid pid) const;
  std::optional<std::uint32_t> ExitCodeOf(Pid pid) const;
  std::vector<Pid> RunningPids() const;
  // The operating system as seen from inside process `pid`.
  platform::Platform& PlatformFor(Pid pid);

  // Starts a program: spawns a process from `desired` and runs `main` on its
  // main thread (as a simulated thread). When main returns, the process
  // ends with its return value as exit code. ExitProcess from any of its
  // threads ends it too.
  Pid Launch(const ProcessSpec& desired, std::function<std::uint32_t(platform::Platform&)> main);
  // Makes `main` the program behind an image name: a process that any
  // simulated process starts (Processes::Start/ShellStart) whose program file
  // name is `image` (case-insensitive) runs it as Launch would. Other starts
  // create a process that runs nothing until it is told to Exit.
  void RegisterProgram(std::wstring image, std::function<std::uint32_t(platform::Platform&)> main);

  // From now on the process keeps `processors` processors busy (0.5 = half
  // of one). Its user time grows accordingly as virtual time passes.
  void SetCpuLoad(Pid pid, double processors);
  // Accumulated processor time of the process in 100 ns units.
  std::uint64_t UserTimeOf(Pid pid) const;
  // What the user changes between cycles, and what the engine did.
  // Processes start with normal priority class (or ProcessSpec's), every
  // processor in their affinity mask, a 4 MiB working set and 2 MiB of
  // private bytes (the snapshot reports the same figures), integrity from
  // ProcessSpec, and thread priority 0 on every thread.
  void SetPriorityClassOf(Pid pid, std::uint32_t priority_class);
  void SetAffinityOf(Pid pid, std::uint64_t mask);
  std::uint64_t AffinityOf(Pid pid) const;
  std::uint32_t PriorityClassOf(Pid pid) const;
  // Private bytes are what GetProcessMemoryInfo calls the pagefile usage.
  void SetMemoryOf(Pid pid, std::uint64_t working_set, std::uint64_t private_bytes);
  // A process spawned with an empty image and path (as Windows lists one
  // for a moment while it starts, and cannot tell its path yet) gets them.
  void FinishStarting(Pid pid, std::wstring image, std::wstring path);
  std::uint64_t WorkingSetOf(Pid pid) const;
  std::uint64_t PrivateBytesOf(Pid pid) const;
  // Processes::EmptyWorkingSet calls that succeeded on the process; each
  // leaves the working set at no more than kEmptiedWorkingSet.
  int EmptiedWorkingSets(Pid pid) const;
  static constexpr std::uint64_t kEmptiedWorkingSet = 64 * 1024;
  void SetIntegrityOf(Pid pid, std::uint32_t level);
  bool PriorityBoostDisabledOf(Pid pid) const;
  // Each Open(pid, access) call made by any simulated process, in order,
  // and each open through the native interface by client id.
  struct OpenCall {
    Pid caller;
    Pid target;
    std::uint32_t access;
  };
  std::vector<OpenCall> OpenCalls() const;
  void ClearOpenCalls();
  // How many times any simulated process asked for the owner account of
  // process `pid` (Processes::OwnerAccount), whatever the answer.
  int OwnerLookups(Pid pid) const;
  // Every process start requested through Processes::Start, ShellStart or
  // StartAsDesktopUser.
  struct LaunchRecord {
    Pid caller;
    // Empty for Start, the shell verb for ShellStart, L"desktop-user" for
    // StartAsDesktopUser.
    std::wstring verb;
    std::wstring application;
    std::wstring command_line;  // for ShellStart: file and parameters
    std::wstring folder;
    Pid started;  // 0 when nothing was started
    std::uint32_t creation_flags = 0;
  };
  std::vector<LaunchRecord> Launches() const;

  // === threads (Threads) =====================================================
  // Thread count as the snapshot reports it (0 models a dying process whose
  // exit code still reads STILL_ACTIVE).
  void SetThreadCount(Pid pid, std::uint32_t threads);
  // The process's threads as the snapshot lists them, first thread first.
  std::vector<Tid> ThreadIdsOf(Pid pid) const;
  // Relative priority (THREAD_PRIORITY_*) of any thread of the machine: a
  // snapshot thread or a simulated thread.
  int ThreadPriorityOf(Tid tid) const;
  // Simulated threads of the process (Threads::Create, Launch) that have not
  // ended.
  std::size_t LiveThreadsOf(Pid pid) const;

  // === time (Clock) ==========================================================
  std::uint64_t Now() const;  // virtual tick count, milliseconds
  // Lets virtual time pass by `ms` (the driver sleeps; other threads run).
  // Every thread that can run at the final tick has run, and blocked again,
  // before RunFor returns; RunFor(0) just lets the ready threads run.
  void RunFor(std::uint64_t ms);
  // Lets time pass until `done()` is true (checked each time the driver
  // could run) or `deadline_ms` of virtual time have passed; true when done.
  bool RunUntil(const std::function<bool()>& done, std::uint64_t deadline_ms);
  // Runs `action` on the scheduler when virtual time reaches `tick` (ms).
  // The action must not block (no Sleep or wait); it may call the machine's
  // own methods (Exit, SetCpuLoad, SetNamedEvent, Spawn...).
  void At(std::uint64_t tick, std::function<void()> action);

  // Sets the wall clock (SystemTimeAsFileTime, the local date, file times)
  // forward or back by `ms`, as the user or time synchronisation does; the
  // tick count goes on as it was.
  void ShiftWallClock(std::int64_t ms);

  // Total sleeps in ms seen by the machine (for tests of pauses).
  std::uint64_t TotalSleepMs() const;

  // === named objects (Sync) ==================================================
  // A "Global\" name is looked up in the global namespace; a "Local\" or
  // bare name in any session's namespace.
  bool NamedObjectExists(std::wstring_view name) const;
  // Signals a named event as another program would; false if none exists.
  bool SetNamedEvent(std::wstring_view name);
  bool IsNamedEventSet(std::wstring_view name) const;

  // === native interface (NativeSystem) =======================================
  // The next `count` class-5 queries fail with `status` (after writing the
  // returned length a real system would, or `reported` when given).
  void FailSnapshots(platform::NtStatus status, int count,
                     std::optional<std::uint32_t> reported = std::nullopt);
  // The next `count` class-5 queries report a list that has grown since the
  // caller sized its buffer (STATUS_INFO_LENGTH_MISMATCH).
  void GrowDuringSnapshots(int count);
  // Number of class-5 queries answered so far.
  int SnapshotQueries() const;
  // Class-8 queries fail from now on (or answer a wrong length).
  void BreakProcessorQuery(bool wrong_length);
  // Per-process state the engine sets through the native interface.
  std::uint32_t IoPriorityOf(Pid pid) const;    // class 33, default 2
  std::uint32_t PagePriorityOf(Pid pid) const;  // class 39, default 5

  // === the process's own system (System) =====================================
  // GetLogicalProcessorInformation calls answered so far.
  int LogicalProcessorQueries() const;

  // What the process asked of the system, for tests to read back.
  std::vector<std::wstring> MessageBoxes(Pid pid) const;
  std::vector<std::wstring> EnabledPrivileges(Pid pid) const;
  std::vector<std::wstring> LoadedLibraries(Pid pid) const;
  // The physical memory load GlobalMemoryStatusEx reports (percent; 40 to
  // begin with); nullopt makes the call fail.
  void SetMemoryLoad(std::optional<std::uint32_t> percent);
  // Every SetThreadExecutionState call of the process, oldest first.
  std::vector<ExecutionStateCall> ExecutionStateCalls(Pid pid) const;
  // Last SetShutdownParameters call as {level, flags}, if any.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ShutdownParametersOf(Pid pid) const;

  // Runs the crash handler that process `pid` installed on a new simulated
  // thread of that process, as an unhandled exception on one of its threads
  // would; false when none is installed. Let time pass to see its effect.
  bool Crash(Pid pid);
  bool HasCrashHandler(Pid pid) const;

  // The executable's own resources (System::ReadOwnResource), one table for
  // every process of the machine: RT_RCDATA resources by name
  // (case-insensitive). An empty text is a resource of size zero.
  void SetOwnResource(std::wstring_view name, std::string bytes);
  // The version resource of the executable at `path` (case-insensitive),
  // as System::FileVersion reads it; a file without one has no version
  // resource. The file itself need not exist on the simulated disk.
  void SetFileVersion(std::wstring_view path, platform::VersionStrings strings);
  // System::FileVersion calls for the path, by any process.
  int FileVersionReads(std::wstring_view path) const;

  // From now on reading the resource fails at the given step (kNotFound,
  // kLoadFailed or kLockFailed) with `error` as the last error.
  void FailOwnResource(std::wstring_view name, platform::ResourceResult result,
                       std::uint32_t error);

  // === power plans (PowerPlans) ==============================================
  // One store for the machine. Plans are enumerated in the order they were
  // created; a duplicate made without a wanted GUID gets a new one. A value
  // never written reads as missing (kErrorFileNotFound).
  std::vector<platform::Guid> PowerPlanIds() const;
  std::optional<std::wstring> PowerPlanName(const platform::Guid& plan) const;
  std::optional<std::wstring> PowerPlanDescription(const platform::Guid& plan) const;
  // Names (and describes) a plan, adding it at the end when it is missing.
  void SetPowerPlanText(const platform::Guid& plan, std::wstring name, std::wstring description);
  platform::Guid ActivePowerPlan() const;
  // Another program (or the user) switches plans.
  void SetActivePowerPlan(const platform::Guid& plan);
  std::optional<std::uint32_t> PowerValue(platform::PowerSource source, const platform::Guid& plan,
                                          const platform::Guid& subgroup,
                                          const platform::Guid& setting) const;
  void SetPowerValue(platform::PowerSource source, const platform::Guid& plan,
                     const platform::Guid& subgroup, const platform::Guid& setting,
                     std::uint32_t value);
  std::optional<std::uint32_t> PowerSettingAttributes(const platform::Guid& subgroup,
                                                      const platform::Guid& setting) const;
  // The next `count` calls of the entry point fail with `error`, before
  // anything else is looked at (a size query counts as a call).
  void FailPowerCalls(PowerCall call, std::uint32_t error, int count);
  // Every call of the power interface made by any process, in order.
  std::vector<PowerCall> PowerCalls() const;

  // === services (Services) ==================================================
  // The machine has no services until they are added. States move on the
  // virtual clock: a stop or start request puts the service in its pending
  // state, and it reaches the next one once its time has passed. When a
  // process ends, every service running in it is stopped, as the service
  // control manager records a host that died.
  void AddService(const ScriptedService& script);
  // From now on the services of a host that ends read STOP_PENDING for `ms`
  // before STOPPED, as while the manager has not yet noticed (0, the start:
  // stopped at once).
  void SetHostEndNotice(std::uint32_t ms);
  // The service's state now; nullopt for an unknown service.
  std::optional<std::uint32_t> ServiceState(std::wstring_view name) const;
  // The process it runs in now (0 when not running).
  Pid ServiceProcess(std::wstring_view name) const;
  // How the enumeration answers a short buffer (kWindows at start).
  void SetServiceEnumeration(ServiceEnumeration style);
  // The next `count` calls of that kind fail with `error`, before anything
  // else is looked at (a size query counts as a call).
  void FailServiceCalls(ServiceCall call, std::uint32_t error, int count);
  // Every call of the service interface made by any process, in order.
  std::vector<ServiceCallRecord> ServiceCalls() const;
  // Manager and service handles open now, over all processes.
  int OpenServiceHandles() const;

  // === debug output (DebugOutput) ============================================
  // Every line written to the debug output by process `pid`, in order.
  std::vector<std::wstring> DebugLines(Pid pid) const;

  // === desktop (Desktop) =====================================================
  // The process that owns the desktop shell's window ("Progman"): starts
  // through Processes::StartAsDesktopUser run as its owner (account, session,
  // integrity). 0 (the default) means no shell: such starts fail with error
  // 1400, as they do on a machine without an interactive desktop. Either
  // way the attempt is recorded in Launches() with the verb L"desktop-user".
  void SetDesktopShell(Pid shell);
  // Brings a new window of the process (owned by thread `tid`; 0: the
  // process's first thread) to the front and returns its handle: each call
  // makes a new, non-zero one. A window goes with its process: once that
  // has ended, it is no longer in front and its owner cannot be read.
  std::uint64_t SetForeground(Pid pid, Tid tid = 0);
  // No window is in front (the desktop is locked, say).
  void ClearForeground();
  // The windows processes made through Desktop::CreateMessageWindow that
  // exist now, of a class (case-insensitive), oldest first. Windows need
  // MachineOptions::window_station; a window goes with its thread.
  std::vector<std::uint64_t> WindowsOfClass(std::wstring_view class_name) const;
  // The tick count (GetTickCount, 32 bits) of the user's last input.
  // Initially the tick at which the machine started.
  void SetLastInput(std::uint32_t tick);
  // Files the process played through Desktop::PlaySound, in order. Only
  // plays that succeeded are listed (the sound interface was loaded and the
  // file exists on the simulated disk).
  std::vector<std::wstring> SoundsPlayed(Pid pid) const;
  bool SoundLoadedIn(Pid pid) const;

  // === files (Files) =========================================================
  // The disk is a small in-memory tree with case-insensitive paths; drive
  // roots C: and D:, C:\Windows, C:\Windows\system32, C:\Windows\Temp and
  // the common application-data folder exist from the start, and each
  // process's user gets C:\Users\<user>\AppData\Roaming and
  // C:\Users\<user>\AppData\Local\Temp when the process is spawned.
  // Files carry their bytes and a last-write time from the virtual clock;
  // open handles share a file as CreateFileW's sharing modes allow.
  //
  // WriteFile creates missing parent folders and replaces the contents
  // (handles open on the file see the new bytes); the last-write time is now.
  void WriteFile(std::wstring_view path, std::string bytes);
  bool FolderExists(std::wstring_view path) const;
  bool FileExists(std::wstring_view path) const;
  // The file's bytes; nullopt when there is no file at the path.
  std::optional<std::string> ReadFileBytes(std::wstring_view path) const;
  std::optional<platform::FileTime> FileLastWriteTime(std::wstring_view path) const;
  // FILE_ATTRIBUTE_* of the file as CreateFileW created or replaced it
  // (normal alone unless it was asked for others); nullopt without a file.
  std::optional<std::uint32_t> FileAttributes(std::wstring_view path) const;
  // Handles open on the file at the path now (0 when there is none).
  int OpenFileHandles(std::wstring_view path) const;
  // The next `count` Files::Open calls for the path fail with `error`
  // (checked before anything else, so also for a path that does not exist).
  // A folder's path stands for every path below it too (files whose names
  // the test cannot know, such as temporary files); a failure scripted for
  // the path itself is taken before one of a folder above it.
  void FailOpens(std::wstring_view path, std::uint32_t error, int count);
  // The next `count` File::Write calls on handles opened on the path (or, as
  // for FailOpens, below the folder at the path) fail with `error` (112 is a
  // full disk), writing nothing.
  void FailWrites(std::wstring_view path, std::uint32_t error, int count);
  // The next `count` File::Write calls on handles opened on the path (or
  // below the folder at it) return only after `ms` of virtual time, as a
  // write to a drive that stopped answering does; no wait of the caller
  // ends them sooner.
  void SlowWrites(std::wstring_view path, std::uint32_t ms, int count);
  // How many more bytes the disk takes (nullopt: no limit, the start).
  // Growing a file uses them up and cutting one gives them back. A write
  // that needs more than is left writes what fits and reports success with
  // the short count, as WriteFile does under Wine on a full disk; one with
  // nothing left fails with 112 (a full disk), writing nothing.
  void SetDiskSpace(std::optional<std::uint64_t> free_bytes);
  std::optional<std::uint64_t> DiskSpace() const;
  // Makes "X:\" a mapped network drive: its root folder exists, and
  // Files::IsLocalVolume refuses it.
  void AddNetworkDrive(wchar_t letter);

  // === registry (Registry) ===================================================
  // HKEY_LOCAL_MACHINE is one for the machine; HKEY_CURRENT_USER is one per
  // account, so a process sees the hive of the user it runs as
  // (ProcessSpec::user). HKEY_CLASSES_ROOT (kClassesRoot) is one for the
  // machine too. `user` is ignored for kLocalMachine and kClassesRoot. Key paths and
  // value names are case-insensitive; the 64-bit-view flag is accepted and
  // changes nothing (there is one view). Setting a value creates its key and
  // the key's parents.
  struct RegistryData {
    std::uint32_t type = 0;
    std::vector<std::byte> bytes;
  };
  void SetRegistryValue(platform::RegistryRoot root, std::wstring_view user, std::wstring_view path,
                        std::wstring_view name, std::uint32_t type, std::vector<std::byte> bytes);
  std::optional<RegistryData> RegistryValue(platform::RegistryRoot root, std::wstring_view user,
                                            std::wstring_view path, std::wstring_view name) const;
  // REG_SZ conveniences: the text is stored as UTF-16LE with its terminator;
  // RegistryString answers nullopt for a missing value or another type.
  void SetRegistryString(platform::RegistryRoot root, std::wstring_view user,
                         std::wstring_view path, std::wstring_view name, std::wstring_view text);
  std::optional<std::wstring> RegistryString(platform::RegistryRoot root, std::wstring_view user,
                                             std::wstring_view path, std::wstring_view name) const;
  // REG_DWORD conveniences (nullopt for a missing value or another type or
  // size).
  void SetRegistryDword(platform::RegistryRoot root, std::wstring_view user, std::wstring_view path,
                        std::wstring_view name, std::uint32_t value);
  std::optional<std::uint32_t> RegistryDword(platform::RegistryRoot root, std::wstring_view user,
                                             std::wstring_view path, std::wstring_view name) const;
  bool RegistryKeyExists(platform::RegistryRoot root, std::wstring_view user,
                         std::wstring_view path) const;
  // From now on Registry::CreateKey fails with `error` for the key at the
  // path and every key below it, whether it exists or not (0 lifts it).
  void FailRegistryCreates(platform::RegistryRoot root, std::wstring_view user,
                           std::wstring_view path, std::uint32_t error);
  // The next `count` RegSetValueExW calls of the value `name` of that key
  // fail with `error`, writing nothing.
  void FailRegistryValueWrites(platform::RegistryRoot root, std::wstring_view user,
                               std::wstring_view path, std::wstring_view name, std::uint32_t error,
                               int count);
  // The same for RegDeleteValueW.
  void FailRegistryValueDeletes(platform::RegistryRoot root, std::wstring_view user,
                                std::wstring_view path, std::wstring_view name, std::uint32_t error,
                                int count);
  // From now on opening or creating exactly that key asking for any of the
  // `access` bits (kKeySetValue, kKeyQueryValue...) fails with access denied
  // (0 lifts it).
  void DenyRegistryAccess(platform::RegistryRoot root, std::wstring_view user,
                          std::wstring_view path, std::uint32_t access);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zp::sim
