#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/sync.h"
#include "platform/types.h"

namespace zp::platform {

// An open process handle, waitable (signalled when the process has ended).
// Destroying it closes the handle.
class ProcessHandle : public Waitable {
 public:
  virtual Pid Id() const = 0;
};

struct ProcessTimes {
  FileTime creation = 0;
  FileTime exit = 0;
  FileTime kernel = 0;  // 100 ns units of processor time
  FileTime user = 0;
};

// Creation flags.
inline constexpr std::uint32_t kDetachedProcess = 0x8;
inline constexpr std::uint32_t kCreateNewProcessGroup = 0x200;

struct LaunchRequest {
  std::wstring application;   // may be empty: the command line names the program
  std::wstring command_line;  // the whole command line, program included
  std::wstring folder;        // working directory; empty means the caller's
  std::uint32_t creation_flags = 0;
};

// Other processes as kernel32, psapi and advapi32 show them. Every call that
// can fail leaves the thread's last error (Win32 code) readable through
// LastError().
class Processes {
 public:
  virtual ~Processes() = default;

  virtual Pid CurrentId() = 0;
  virtual std::uint32_t LastError() = 0;

  // OpenProcess(access, not inheritable, pid); null on failure.
  virtual std::unique_ptr<ProcessHandle> Open(Pid pid, std::uint32_t access) = 0;
  virtual bool ExitCode(ProcessHandle& process, std::uint32_t* code) = 0;
  virtual bool Times(ProcessHandle& process, ProcessTimes* times) = 0;

  // The process-status interface (psapi, looked up at run time): all entry
  // points the engine uses were found.
  virtual bool StatusInterfaceAvailable() = 0;
  // EnumProcessModules asked for the first module handle only.
  virtual bool FirstModule(ProcessHandle& process, std::uint64_t* module) = 0;
  // GetModuleFileNameExW into a buffer of `max_chars` characters.
  virtual bool ModuleFileName(ProcessHandle& process, std::uint64_t module, std::size_t max_chars,
                              std::wstring* path) = 0;

  // The account that owns the process (its token's user, LookupAccountSidW
  // on the local system). Both outputs are emptied first.
  virtual bool OwnerAccount(Pid pid, std::wstring* user, std::wstring* domain) = 0;
  virtual bool SessionOfProcess(Pid pid, std::uint32_t* session) = 0;
  // User name of a terminal session (WTSQuerySessionInformationW); false
  // when the session has none or terminal services do not answer.
  virtual bool SessionUserName(std::uint32_t session, std::wstring* user) = 0;

  // Operations on another process through a handle opened with the access
  // each needs (priority class and boost: query / set-information; affinity
  // likewise; memory counters: query + VM read; emptying the working set:
  // set-quota; terminating: terminate).
  // GetPriorityClass; 0 on failure.
  virtual std::uint32_t PriorityClass(ProcessHandle& process) = 0;
  virtual bool SetPriorityClass(ProcessHandle& process, std::uint32_t priority_class) = 0;
  // GetProcessPriorityBoost / SetProcessPriorityBoost.
  virtual bool PriorityBoostDisabled(ProcessHandle& process, bool* disabled) = 0;
  virtual bool SetPriorityBoost(ProcessHandle& process, bool disable) = 0;
  // GetProcessAffinityMask / SetProcessAffinityMask.
  virtual bool AffinityMask(ProcessHandle& process, std::uint64_t* process_mask,
                            std::uint64_t* system_mask) = 0;
  virtual bool SetAffinityMask(ProcessHandle& process, std::uint64_t mask) = 0;
  // GetProcessMemoryInfo with the extended counters.
  virtual bool MemoryCounters(ProcessHandle& process, std::uint64_t* working_set,
                              std::uint64_t* pagefile_usage) = 0;
  // SetProcessWorkingSetSize(-1, -1).
  virtual bool EmptyWorkingSet(ProcessHandle& process) = 0;
  virtual bool Terminate(ProcessHandle& process, std::uint32_t exit_code) = 0;
  // The last sub-authority of the process token's integrity label (8192
  // medium, 12288 high). Returns the Win32 error: 0 on success.
  virtual std::uint32_t IntegrityLevel(Pid pid, std::uint32_t* level) = 0;
  // QueryProcessCycleTime exists on this system (looked up at run time).
  virtual bool CycleTimeAvailable() = 0;

  // The calling process.
  virtual std::wstring OwnExecutablePath() = 0;
  virtual bool SetOwnPriorityClass(std::uint32_t priority_class) = 0;
  virtual std::uint32_t OwnPriorityClass() = 0;
  virtual bool SetOwnPriorityBoost(bool disable) = 0;
  // The dynamic priority boost setting of the calling process.
  virtual bool OwnPriorityBoostDisabled() = 0;

  // CreateProcessW; the thread handle is closed. Null on failure.
  virtual std::unique_ptr<ProcessHandle> Start(const LaunchRequest& request) = 0;
  // CreateProcessWithTokenW (looked up at run time) with a primary token
  // duplicated from the desktop shell's process (the owner of the "Progman"
  // window), so the program runs as the interactive user, unelevated. Null
  // when any step fails.
  virtual std::unique_ptr<ProcessHandle> StartAsDesktopUser(const LaunchRequest& request) = 0;
  // Whether StartAsDesktopUser could start a program now: the entry point
  // is there and the desktop shell's token can be had. Starts nothing.
  virtual bool CanStartAsDesktopUser() = 0;
  // ShellExecuteExW with SEE_MASK_NOCLOSEPROCESS and show mode 1; null on
  // failure or when the shell gives no process handle.
  virtual std::unique_ptr<ProcessHandle> ShellStart(std::wstring_view verb, std::wstring_view file,
                                                    std::wstring_view parameters,
                                                    std::wstring_view folder) = 0;
};

// Starts a program with a plain command line ("\"application\" arguments"),
// detached from any console and in a new process group, in `folder` (empty:
// the caller's), and lets it run: nobody waits for it and both its handles
// are closed at once. True when it started.
inline bool StartWithCommandLine(Processes& processes, std::wstring_view application,
                                 std::wstring_view arguments, std::wstring_view folder) {
  LaunchRequest request;
  request.application = std::wstring(application);
  request.command_line = L"\"" + request.application + L"\"";
  if (!arguments.empty()) request.command_line += L" " + std::wstring(arguments);
  request.folder = std::wstring(folder);
  request.creation_flags = kDetachedProcess | kCreateNewProcessGroup;
  return processes.Start(request) != nullptr;
}

}  // namespace zp::platform
