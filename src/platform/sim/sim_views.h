// The operating system as one simulated process sees it: an implementation
// of every platform interface bound to that process, each in a source file
// of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim_internal.h"

namespace zp::sim {

using Machine = SimMachine::Impl;

// What every view object knows: the machine and the process it speaks for.
struct Bound {
  // Binds a view to one machine and one process. The machine is held by reference, so it must
  // outlive every view built on it.
  Bound(Machine& machine, Pid process) : m(machine), pid(process) {}
  // Not owned: many views, one for each simulated process, share the same machine.
  Machine& m;
  // The process every call on this view speaks for. Fixed at construction, since the member cannot
  // be reassigned later.
  Pid pid;
};

// Declared ahead so that SimNative::BasicInformation can take a SimProcessHandle& before the full
// class appears at the end of this header.
class SimProcessHandle;

// Implemented in sim_clock_debug.cpp.
class SimClock final : public platform::Clock, Bound {
 public:
  using Bound::Bound;
  // Each view inherits Bound privately (the class default), so its own methods reach m and pid but
  // users of the interface cannot. The inherited constructor means every view is built as
  // (machine, pid).
  std::uint64_t TickCount() override;
  platform::FileTime SystemTimeAsFileTime() override;
  void Sleep(std::uint32_t ms) override;
  platform::CivilDate LocalDate() override;
};

// Implemented in sim_sync.cpp.
class SimSync final : public platform::Sync, Bound {
 public:
  using Bound::Bound;
  // The object is created under `name`, and `already_existed` reports whether that name was
  // already taken.
  std::unique_ptr<platform::Event> CreateEvent(std::wstring_view name, bool manual_reset,
                                               bool initially_set, bool* already_existed) override;
  std::unique_ptr<platform::Event> OpenEvent(std::wstring_view name, std::uint32_t access) override;
  std::unique_ptr<platform::Mutex> CreateMutex(std::wstring_view name, bool initially_owned,
                                               bool* already_existed) override;
  std::unique_ptr<platform::Mutex> OpenMutex(std::wstring_view name, std::uint32_t access) override;
  // Waits on one object, with the result as a status code rather than a bool. WaitAny takes
  // several objects through a span of non-owning pointers.
  std::uint32_t Wait(platform::Waitable& object, std::uint32_t timeout_ms) override;
  std::uint32_t WaitAny(std::span<platform::Waitable* const> objects,
                        std::uint32_t timeout_ms) override;

 private:
  // Helper shared by CreateEvent and CreateMutex. `kind` tells which object type is meant, `make`
  // is the factory for a fresh object, and `already_existed` is the flag handed through from the
  // public call.
  std::shared_ptr<KObject> CreateNamed(std::wstring_view name, KObject::Kind kind,
                                       const std::function<std::shared_ptr<KObject>()>& make,
                                       bool* already_existed);
  // Counterpart of CreateNamed for the Open calls. It takes the name and the kind expected under
  // it.
  std::shared_ptr<KObject> OpenNamed(std::wstring_view name, KObject::Kind kind);
};

// Implemented in sim_threads.cpp.
class SimThreads final : public platform::Threads, Bound {
 public:
  using Bound::Bound;
  // `body` is the thread's code, and its return value is the thread's exit code.
  std::unique_ptr<platform::Thread> Create(std::function<std::uint32_t()> body) override;
  std::unique_ptr<platform::Thread> Open(platform::Tid tid, std::uint32_t access) override;
  // Same name as SimProcesses::CurrentId but a separate interface: this one yields a thread id.
  platform::Tid CurrentId() override;
  bool SetCurrentPriority(int priority) override;
  int CurrentPriority() override;
  bool SetCurrentPriorityBoost(bool disable) override;
};

// Implemented in sim_processes.cpp.
class SimProcesses final : public platform::Processes, Bound {
 public:
  using Bound::Bound;
  // Answers for the process this view is bound to, not for any host process.
  Pid CurrentId() override;
  // Reads last_error_, which belongs to this view alone.
  std::uint32_t LastError() override;
  // The handle returned carries `access`, which Checked and CheckedAll later test against the bits
  // each call needs.
  std::unique_ptr<platform::ProcessHandle> Open(Pid pid, std::uint32_t access) override;
  bool ExitCode(platform::ProcessHandle& process, std::uint32_t* code) override;
  bool Times(platform::ProcessHandle& process, platform::ProcessTimes* times) override;
  bool StatusInterfaceAvailable() override;
  bool FirstModule(platform::ProcessHandle& process, std::uint64_t* module) override;
  // `max_chars` caps the length of the path written to `path`.
  bool ModuleFileName(platform::ProcessHandle& process, std::uint64_t module, std::size_t max_chars,
                      std::wstring* path) override;
  bool OwnerAccount(Pid pid, std::wstring* user, std::wstring* domain) override;
  bool SessionOfProcess(Pid pid, std::uint32_t* session) override;
  bool SessionUserName(std::uint32_t session, std::wstring* user) override;
  std::uint32_t PriorityClass(platform::ProcessHandle& process) override;
  bool SetPriorityClass(platform::ProcessHandle& process, std::uint32_t priority_class) override;
  bool PriorityBoostDisabled(platform::ProcessHandle& process, bool* disabled) override;
  bool SetPriorityBoost(platform::ProcessHandle& process, bool disable) override;
  bool AffinityMask(platform::ProcessHandle& process, std::uint64_t* process_mask,
                    std::uint64_t* system_mask) override;
  bool SetAffinityMask(platform::ProcessHandle& process, std::uint64_t mask) override;
  bool MemoryCounters(platform::ProcessHandle& process, std::uint64_t* working_set,
                      std::uint64_t* pagefile_usage) override;
  bool EmptyWorkingSet(platform::ProcessHandle& process) override;
  bool Terminate(platform::ProcessHandle& process, std::uint32_t exit_code) override;
  // Returns a status code and writes the level through `level`, unlike the bool-returning queries
  // around it.
  std::uint32_t IntegrityLevel(Pid pid, std::uint32_t* level) override;
  bool CycleTimeAvailable() override;
  // The "Own" calls below act on the bound process itself, with no handle and so no access check.
  std::wstring OwnExecutablePath() override;
  bool SetOwnPriorityClass(std::uint32_t priority_class) override;
  std::uint32_t OwnPriorityClass() override;
  bool SetOwnPriorityBoost(bool disable) override;
  bool OwnPriorityBoostDisabled() override;
  // Start and StartAsDesktopUser both lead to StartProgram, differing in the `owner` they pass.
  // The first passes the caller, the second the desktop shell.
  std::unique_ptr<platform::ProcessHandle> Start(const platform::LaunchRequest& request) override;
  std::unique_ptr<platform::ProcessHandle> StartAsDesktopUser(
      const platform::LaunchRequest& request) override;
  bool CanStartAsDesktopUser() override;
  std::unique_ptr<platform::ProcessHandle> ShellStart(std::wstring_view verb,
                                                      std::wstring_view file,
                                                      std::wstring_view parameters,
                                                      std::wstring_view folder) override;

 private:
  // Records `error` in last_error_ for LastError to report. It is private, unlike SimFiles::Fail.
  bool Fail(std::uint32_t error);
  // The process behind a handle of ours when the handle grants one of
  // `access` (any bit); null with the last error set otherwise.
  SimProcess* Checked(platform::ProcessHandle& process, std::uint32_t access);
  // Likewise when the handle grants every bit of `all` and one of `any`.
  SimProcess* CheckedAll(platform::ProcessHandle& process, std::uint32_t all, std::uint32_t any);
  // Starts a program as `owner` (account, session, integrity): the caller
  // itself, or the desktop shell. Lock held.
  std::unique_ptr<platform::ProcessHandle> StartProgram(
      std::wstring_view verb, std::wstring_view application, std::wstring_view command_line,
      std::wstring_view folder, const SimProcess& owner, std::uint32_t creation_flags = 0);
  // Starts at 0. Each ProcessView has its own SimProcesses, so one simulated process never sees
  // another's last error.
  std::uint32_t last_error_ = 0;
};

// Implemented in sim_native.cpp.
class SimNative final : public platform::NativeSystem, Bound {
 public:
  using Bound::Bound;
  // The Nt-style calls return platform::NtStatus and fill caller-given buffers of `length` bytes,
  // reporting the byte count through `returned` or `read`.
  bool Available() override;
  platform::NtStatus QuerySystemInformation(std::uint32_t info_class, void* buffer,
                                            std::uint32_t length, std::uint32_t* returned) override;
  platform::NtStatus QueryInformationProcess(platform::ProcessHandle& process,
                                             std::uint32_t info_class, void* buffer,
                                             std::uint32_t length,
                                             std::uint32_t* returned) override;
  platform::NtStatus SetInformationProcess(platform::ProcessHandle& process,
                                           std::uint32_t info_class, const void* buffer,
                                           std::uint32_t length) override;
  // The status is reported through `status` because the return slot holds the handle.
  std::unique_ptr<platform::ProcessHandle> OpenProcessByClientId(
      Pid pid, platform::Tid tid, std::uint32_t access, platform::NtStatus* status) override;
  // `address` is in the target process's address space, such as a value from PebAddressOf.
  platform::NtStatus ReadVirtualMemory(platform::ProcessHandle& process, std::uint64_t address,
                                       void* buffer, std::uint64_t length,
                                       std::uint64_t* read) override;

  // Where the process's PEB lies in its (fabricated) address space.
  static std::uint64_t PebAddressOf(Pid pid);

 private:
  // Private helpers serving QuerySystemInformation and QueryInformationProcess, with the same
  // buffer, length and returned contract.
  platform::NtStatus Snapshot(void* buffer, std::uint32_t length, std::uint32_t* returned);
  // Takes our own handle type, so the caller has already matched the interface handle to a
  // SimProcessHandle.
  platform::NtStatus BasicInformation(SimProcessHandle& h, void* buffer, std::uint32_t length,
                                      std::uint32_t* returned);
  platform::NtStatus Processors(void* buffer, std::uint32_t length, std::uint32_t* returned);
};

// Implemented in sim_system.cpp.
class SimSystem final : public platform::System, Bound {
 public:
  using Bound::Bound;
  std::uint32_t ProcessorCount() override;
  std::uint64_t ActiveProcessorMask() override;
  // Returns a status and uses `length` both ways: buffer size in, and bytes needed or written out.
  std::uint32_t LogicalProcessorInformation(void* buffer, std::uint32_t* length) override;
  platform::OsVersion Version() override;
  bool ComputerName(std::wstring* name) override;
  bool UserName(std::wstring* name) override;
  std::wstring CommandLine() override;
  std::wstring CurrentDirectory() override;
  std::wstring CommonAppDataFolder() override;
  std::wstring RoamingAppDataFolder() override;
  std::wstring TempFolder() override;
  std::wstring WindowsFolder() override;
  std::wstring SystemFolder() override;
  std::optional<std::uint32_t> MemoryLoad() override;
  std::uint16_t UserUiLanguage() override;
  std::wstring LocaleInfo(std::uint16_t language, std::uint32_t type,
                          std::size_t max_chars) override;
  // The outcome is a platform::ResourceResult, and `error` carries the detailed code.
  platform::ResourceResult ReadOwnResource(std::wstring_view name, std::vector<std::byte>* bytes,
                                           std::uint32_t* error) override;
  // Writes the digest of `data` into `digest`, with the bool for success.
  bool Sha1(std::span<const std::byte> data, platform::Sha1Digest* digest) override;
  bool FileVersion(std::wstring_view path, platform::VersionStrings* strings) override;
  // Converts between wide text and byte strings. UpperCase and LowerCase below work in place on
  // the caller's span.
  std::wstring AnsiToWide(std::span<const std::byte> text) override;
  std::vector<std::byte> WideToAnsi(std::wstring_view text) override;
  void UpperCase(std::span<wchar_t> text) override;
  void LowerCase(std::span<wchar_t> text) override;
  bool EnablePrivilege(std::wstring_view name) override;
  bool SetShutdownParameters(std::uint32_t level, std::uint32_t flags) override;
  std::uint32_t SetThreadExecutionState(std::uint32_t flags) override;
  bool LoadSystemLibrary(std::wstring_view name) override;
  // The handler is stored as a std::function returning bool.
  void SetCrashHandler(std::function<bool()> handler) override;
  void MessageBox(std::wstring_view text, std::wstring_view caption, std::uint32_t flags) override;
  // [[noreturn]]: callers may rely on control never coming back, and returning from it would be
  // undefined behaviour.
  [[noreturn]] void ExitProcess(std::uint32_t code) override;
};

// Implemented in sim_files.cpp.
class SimFiles final : public platform::Files, Bound {
 public:
  using Bound::Bound;
  // Kept apart from SimProcesses::LastError, so file failures and process failures report
  // independently.
  std::uint32_t LastError() override;
  // `share`, `disposition` and `attributes` are passed as raw flag words.
  std::unique_ptr<platform::File> Open(std::wstring_view path, std::uint32_t access,
                                       std::uint32_t share, std::uint32_t disposition,
                                       std::uint32_t attributes) override;
  bool Exists(std::wstring_view path) override;
  bool IsFolder(std::wstring_view path) override;
  bool CreateFolder(std::wstring_view path) override;
  bool RemoveFolder(std::wstring_view path) override;
  bool DeleteFile(std::wstring_view path) override;
  bool Rename(std::wstring_view from, std::wstring_view to) override;
  bool Replace(std::wstring_view from, std::wstring_view to) override;
  bool Copy(std::wstring_view from, std::wstring_view to, bool fail_if_exists) override;
  // Returns the size as 32 bits, so larger sizes cannot be represented here.
  std::uint32_t FileSize(std::wstring_view path) override;
  // Writes the generated name into `path`, with the bool for success.
  bool TempFileName(std::wstring_view folder, std::wstring_view prefix,
                    std::wstring* path) override;
  bool IsLocalVolume(std::wstring_view root) override;
  // `filter` is a flag word choosing which changes the watch reports.
  std::unique_ptr<platform::FolderWatch> WatchFolder(std::wstring_view folder,
                                                     std::uint32_t filter) override;

  // Records the error of a failed call (lock held); always false.
  bool Fail(std::uint32_t error);
  // Sets the last error on success too. It is kErrorSuccess by default, but a caller may record
  // another code on a successful path.
  void Succeed(std::uint32_t error = platform::kErrorSuccess) { last_error_ = error; }

 private:
  // MoveFileExW with or without replace-existing (lock held).
  bool Move(const std::wstring& source, const std::wstring& target, bool replace);
  // Separate from Move because folders are moved with their contents.
  bool MoveFolder(const std::wstring& source, const std::wstring& target);

  // Starts at 0 and is written only through Fail and Succeed.
  std::uint32_t last_error_ = 0;
};

// Implemented in sim_registry.cpp.
class SimRegistry final : public platform::Registry, Bound {
 public:
  using Bound::Bound;
  // Failure is reported through `error` rather than a last-error field, so SimRegistry keeps no
  // error state.
  std::unique_ptr<platform::RegistryKey> OpenKey(platform::RegistryRoot root,
                                                 std::wstring_view path, std::uint32_t access,
                                                 std::uint32_t* error) override;
  // Same contract as OpenKey, for a key that may be created.
  std::unique_ptr<platform::RegistryKey> CreateKey(platform::RegistryRoot root,
                                                   std::wstring_view path, std::uint32_t access,
                                                   std::uint32_t* error) override;
};

// Implemented in sim_desktop.cpp.
class SimDesktop final : public platform::Desktop, Bound {
 public:
  using Bound::Bound;
  // Window handles are plain 64-bit values; 0 is what callers compare against when no window is
  // found.
  std::uint64_t ForegroundWindow() override;
  // Returns the thread id and writes the owning process id through `pid`.
  platform::Tid WindowThreadProcessId(std::uint64_t window, Pid* pid) override;
  bool LastInputTick(std::uint32_t* tick) override;
  bool LoadSound() override;
  void UnloadSound() override;
  bool SoundLoaded() override;
  bool PlaySound(std::wstring_view file, std::uint32_t flags) override;
  // `procedure` is the callback that messages sent to this window reach.
  std::uint64_t CreateMessageWindow(const platform::WindowClass& window_class,
                                    std::wstring_view window_name, std::uint32_t style,
                                    platform::WindowProcedure procedure) override;
  bool DestroyMessageWindow(std::uint64_t window) override;
  bool StartTimer(std::uint64_t window, std::uint64_t id, std::uint32_t period_ms) override;
  bool StopTimer(std::uint64_t window, std::uint64_t id) override;
  // Its return value is the exit code that PostQuit supplies.
  int RunMessageLoop() override;
  void PostQuit(int exit_code) override;
  bool Post(std::uint64_t window, std::uint32_t message, std::uint64_t wparam,
            std::int64_t lparam) override;
  // Returns an optional, so "no result" is kept apart from any real result value.
  std::optional<std::int64_t> SendWithTimeout(std::uint64_t window, std::uint32_t message,
                                              std::uint64_t wparam, std::int64_t lparam,
                                              std::uint32_t timeout_ms) override;
  // Looks up a top-level window by class and window name.
  std::uint64_t FindTopWindow(std::wstring_view class_name, std::wstring_view window_name) override;
};

// Implemented in sim_power.cpp.
class SimPowerPlans final : public platform::PowerPlans, Bound {
 public:
  using Bound::Bound;
  bool Available() override;
  // Enumerate walks plans by `index`. `size` carries the size of the Guid buffer in and out.
  std::uint32_t Enumerate(std::uint32_t index, platform::Guid* plan, std::uint32_t* size) override;
  std::uint32_t ReadFriendlyName(const platform::Guid& plan, std::wstring* name,
                                 std::uint32_t* size) override;
  // Like the other plan calls, it returns an error code; each begins with Enter, which may return
  // a scripted failure instead.
  std::uint32_t WriteFriendlyName(const platform::Guid& plan, std::wstring_view name) override;
  std::uint32_t WriteDescription(const platform::Guid& plan,
                                 std::wstring_view description) override;
  std::uint32_t ActivePlan(platform::Guid* plan) override;
  std::uint32_t SetActivePlan(const platform::Guid& plan) override;
  // An empty `wanted` leaves the new plan's Guid to the call, which reports it through `created`.
  std::uint32_t Duplicate(const platform::Guid& source, const std::optional<platform::Guid>& wanted,
                          platform::Guid* created) override;
  std::uint32_t Delete(const platform::Guid& plan) override;
  // `source` picks which value (per power source) is read.
  std::uint32_t ReadValueIndex(platform::PowerSource source, const platform::Guid& plan,
                               const platform::Guid& subgroup, const platform::Guid& setting,
                               std::uint32_t* value) override;
  std::uint32_t WriteValueIndex(platform::PowerSource source, const platform::Guid& plan,
                                const platform::Guid& subgroup, const platform::Guid& setting,
                                std::uint32_t value) override;
  std::uint32_t WriteSettingAttributes(const platform::Guid& subgroup,
                                       const platform::Guid& setting,
                                       std::uint32_t attributes) override;

 private:
  // Logs the call and takes a scripted failure of it, if any (lock held):
  // the error to return, or 0 to go on.
  std::uint32_t Enter(PowerCall call);
};

// Implemented in sim_services.cpp.
class SimServices final : public platform::Services, Bound {
 public:
  using Bound::Bound;
  // The access requested for the manager; failure is reported through `error`.
  std::unique_ptr<platform::ServiceManager> OpenManager(std::uint32_t access,
                                                        std::uint32_t* error) override;
};

// Implemented in sim_clock_debug.cpp.
class SimDebugOutput final : public platform::DebugOutput, Bound {
 public:
  using Bound::Bound;
  // Text is passed as a view and must be used before the call returns.
  void Write(std::wstring_view text) override;
};

// Bundles one of each view for a single process and presents them together as a
// platform::Platform, so code written against the platform interfaces runs unchanged as that
// process.
class ProcessView {
 public:
  // platform_ is declared after all twelve views, so they are fully constructed before it is
  // initialized with references to them. Moving it above them would hand it unconstructed members.
  // Its brace list is positional, so the order must follow platform::Platform.
  ProcessView(Machine& m, Pid pid)
      : clock_(m, pid),
        sync_(m, pid),
        threads_(m, pid),
        processes_(m, pid),
        native_(m, pid),
        system_(m, pid),
        files_(m, pid),
        registry_(m, pid),
        desktop_(m, pid),
        debug_(m, pid),
        power_(m, pid),
        services_(m, pid),
        platform_{clock_, sync_,     threads_, processes_, native_, system_,
                  files_, registry_, desktop_, debug_,     power_,  services_} {}
  // The reference points into this object and is valid only while the ProcessView lives.
  platform::Platform& Get() { return platform_; }

 private:
  SimClock clock_;
  SimSync sync_;
  SimThreads threads_;
  SimProcesses processes_;
  SimNative native_;
  SimSystem system_;
  SimFiles files_;
  SimRegistry registry_;
  SimDesktop desktop_;
  SimDebugOutput debug_;
  SimPowerPlans power_;
  SimServices services_;
  platform::Platform platform_;
};

// A handle of ours, whatever interface it shows: it keeps its object alive
// and counts as one open handle on it.
class Handle {
 public:
  // The caller must hold the machine lock while a handle is created.
  Handle(Machine& m, std::shared_ptr<KObject> object);  // lock held
  // Virtual, so a handle deleted through a Handle pointer runs the derived destructor.
  virtual ~Handle();
  // Copying is deleted: a copy would share the object without being counted as another open
  // handle.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Not owned, so the machine must outlive every handle on it.
  Machine& m;
  // Keeps the kernel object alive at least as long as the handle exists.
  std::shared_ptr<KObject> object;
};

// A process handle and the access it was opened with.
class SimProcessHandle final : public platform::ProcessHandle, public Handle {
 public:
  // Bases are initialized before members whatever the list order, so Handle copies `p` (as a
  // KObject) before `process` moves from it. Both end up pointing at the same process.
  SimProcessHandle(Machine& machine, std::shared_ptr<SimProcess> p, std::uint32_t granted)
      : Handle(machine, p), access(granted), process(std::move(p)) {}
  // Reads the pid from the process object itself.
  Pid Id() const override { return process->pid; }
  // The rights the handle was opened with, checked bit by bit by SimProcesses::Checked and
  // CheckedAll.
  std::uint32_t access;
  // Typed pointer to the same object that Handle::object holds, so no cast is needed.
  std::shared_ptr<SimProcess> process;
};

}  // namespace zp::sim
