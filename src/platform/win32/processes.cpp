// Other processes through kernel32, psapi (looked up), advapi32 and the
// terminal services API, and the calling process's own settings.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/win32/backend.h"
#include "platform/win32/runtime_entries.h"

namespace zp::platform::win32 {
namespace {

class Win32ProcessHandle final : public ProcessHandle, public HandleCarrier {
 public:
  Win32ProcessHandle(UniqueHandle handle, Pid id) : handle_(std::move(handle)), id_(id) {}
  HANDLE NativeHandle() const override { return handle_.Get(); }
  Pid Id() const override { return id_; }

 private:
  UniqueHandle handle_;
  Pid id_;
};

// A block of the process heap, zero-filled, freed when the owner goes.
class HeapBlock {
 public:
  explicit HeapBlock(std::size_t bytes)
      : data_(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, bytes)) {}
  ~HeapBlock() {
    if (data_ != nullptr) {
      const DWORD error = ::GetLastError();
      ::HeapFree(::GetProcessHeap(), 0, data_);
      ::SetLastError(error);
    }
  }
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
  void* Get() const { return data_; }

 private:
  void* data_;
};

// PROCESS_MEMORY_COUNTERS_EX, written out here: psapi.h would rename the
// interface's methods through its K32 macros.
struct MemoryCountersEx {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
  SIZE_T PrivateUsage;
};
static_assert(sizeof(MemoryCountersEx) == 80);

// Memory that WTSQuerySessionInformationW handed out.
class WtsBuffer {
 public:
  WtsBuffer() = default;
  ~WtsBuffer() {
    if (data_ != nullptr) ::WTSFreeMemory(data_);
  }
  WtsBuffer(const WtsBuffer&) = delete;
  WtsBuffer& operator=(const WtsBuffer&) = delete;
  LPWSTR* Out() { return &data_; }
  const wchar_t* Get() const { return data_; }

 private:
  LPWSTR data_ = nullptr;
};

std::unique_ptr<ProcessHandle> Wrap(HANDLE handle, Pid pid) {
  return WrapProcess(UniqueHandle(handle), pid);
}

// The primary token of the desktop shell's process (the owner of the
// "Progman" window), for starting programs as the interactive user.
UniqueHandle DesktopUserToken() {
  const HWND shell = ::FindWindowW(L"Progman", nullptr);
  if (shell == nullptr) {
    if (::GetLastError() == ERROR_SUCCESS) ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return UniqueHandle();
  }
  DWORD shell_pid = 0;
  if (::GetWindowThreadProcessId(shell, &shell_pid) == 0 || shell_pid == 0) return UniqueHandle();
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, shell_pid));
  if (!process) return UniqueHandle();
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.Get(), TOKEN_DUPLICATE, &raw)) return UniqueHandle();
  UniqueHandle token(raw);
  HANDLE duplicate = nullptr;
  if (!::DuplicateTokenEx(token.Get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                          TokenPrimary, &duplicate)) {
    return UniqueHandle();
  }
  return UniqueHandle(duplicate);
}

class Win32Processes final : public Processes {
 public:
  Pid CurrentId() override { return ::GetCurrentProcessId(); }
  std::uint32_t LastError() override { return ::GetLastError(); }

  std::unique_ptr<ProcessHandle> Open(Pid pid, std::uint32_t access) override {
    return Wrap(::OpenProcess(access, FALSE, pid), pid);
  }

  bool ExitCode(ProcessHandle& process, std::uint32_t* code) override {
    DWORD value = 0;
    if (!::GetExitCodeProcess(HandleOf(process), &value)) return false;
    *code = value;
    return true;
  }

  bool Times(ProcessHandle& process, ProcessTimes* times) override {
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!::GetProcessTimes(HandleOf(process), &creation, &exit, &kernel, &user)) return false;
    times->creation = FromFileTime(creation);
    times->exit = FromFileTime(exit);
    times->kernel = FromFileTime(kernel);
    times->user = FromFileTime(user);
    return true;
  }

  bool StatusInterfaceAvailable() override { return Status().complete; }

  bool FirstModule(ProcessHandle& process, std::uint64_t* module) override {
    const auto enum_modules = Status().enum_process_modules;
    if (enum_modules == nullptr) {
      ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
      return false;
    }
    HMODULE first = nullptr;
    DWORD needed = 0;
    if (!enum_modules(HandleOf(process), &first, sizeof first, &needed)) return false;
    // A process whose loader has not run yet lists nothing. Windows fails
    // then; Wine succeeds with an empty list. Both come out as a failure.
    if (needed < sizeof first || first == nullptr) {
      ::SetLastError(ERROR_PARTIAL_COPY);
      return false;
    }
    *module = reinterpret_cast<std::uintptr_t>(first);
    return true;
  }

  bool ModuleFileName(ProcessHandle& process, std::uint64_t module, std::size_t max_chars,
                      std::wstring* path) override {
    const auto file_name = Status().get_module_file_name_ex;
    if (file_name == nullptr) {
      ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
      return false;
    }
    if (max_chars == 0 || max_chars > 0xFFFFFFFFu) {
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    std::vector<wchar_t> buffer(max_chars, L'\0');
    const DWORD length =
        file_name(HandleOf(process), reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(module)),
                  buffer.data(), static_cast<DWORD>(max_chars));
    if (length == 0) return false;
    path->assign(buffer.data(), std::min<std::size_t>(length, max_chars));
    return true;
  }

  bool OwnerAccount(Pid pid, std::wstring* user, std::wstring* domain) override {
    user->clear();
    domain->clear();
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
    if (!process) return false;
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(process.Get(), TOKEN_QUERY, &raw_token)) return false;
    UniqueHandle token(raw_token);

    DWORD needed = 0;
    if (!::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &needed) &&
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return false;
    }
    if (needed == 0) return false;
    HeapBlock info(needed);
    if (info.Get() == nullptr) {
      ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    if (!::GetTokenInformation(token.Get(), TokenUser, info.Get(), needed, &needed)) return false;

    wchar_t name[256] = {};
    wchar_t domain_name[256] = {};
    DWORD name_chars = 256;
    DWORD domain_chars = 256;
    SID_NAME_USE use{};
    if (!::LookupAccountSidW(nullptr, static_cast<TOKEN_USER*>(info.Get())->User.Sid, name,
                             &name_chars, domain_name, &domain_chars, &use)) {
      return false;
    }
    user->assign(name);
    domain->assign(domain_name);
    return true;
  }

  bool SessionOfProcess(Pid pid, std::uint32_t* session) override {
    DWORD value = 0;
    if (!::ProcessIdToSessionId(pid, &value)) return false;
    *session = value;
    return true;
  }

  bool SessionUserName(std::uint32_t session, std::wstring* user) override {
    WtsBuffer buffer;
    DWORD bytes = 0;
    if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName,
                                       buffer.Out(), &bytes)) {
      return false;
    }
    if (buffer.Get() == nullptr || buffer.Get()[0] == L'\0') return false;
    user->assign(buffer.Get());
    return true;
  }

  std::uint32_t PriorityClass(ProcessHandle& process) override {
    return ::GetPriorityClass(HandleOf(process));
  }

  bool SetPriorityClass(ProcessHandle& process, std::uint32_t priority_class) override {
    return ::SetPriorityClass(HandleOf(process), priority_class) != FALSE;
  }

  bool PriorityBoostDisabled(ProcessHandle& process, bool* disabled) override {
    BOOL value = FALSE;
    if (!::GetProcessPriorityBoost(HandleOf(process), &value)) return false;
    *disabled = value != FALSE;
    return true;
  }

  bool SetPriorityBoost(ProcessHandle& process, bool disable) override {
    return ::SetProcessPriorityBoost(HandleOf(process), disable) != FALSE;
  }

  bool AffinityMask(ProcessHandle& process, std::uint64_t* process_mask,
                    std::uint64_t* system_mask) override {
    DWORD_PTR mine = 0, all = 0;
    if (!::GetProcessAffinityMask(HandleOf(process), &mine, &all)) return false;
    *process_mask = mine;
    *system_mask = all;
    return true;
  }

  bool SetAffinityMask(ProcessHandle& process, std::uint64_t mask) override {
    return ::SetProcessAffinityMask(HandleOf(process), static_cast<DWORD_PTR>(mask)) != FALSE;
  }

  bool MemoryCounters(ProcessHandle& process, std::uint64_t* working_set,
                      std::uint64_t* pagefile_usage) override {
    const auto memory_info = Status().get_process_memory_info;
    if (memory_info == nullptr) {
      ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
      return false;
    }
    MemoryCountersEx counters{};
    counters.cb = sizeof counters;
    if (!memory_info(HandleOf(process), &counters, sizeof counters)) return false;
    *working_set = counters.WorkingSetSize;
    *pagefile_usage = counters.PagefileUsage;
    return true;
  }

  bool EmptyWorkingSet(ProcessHandle& process) override {
    return ::SetProcessWorkingSetSize(HandleOf(process), static_cast<SIZE_T>(-1),
                                      static_cast<SIZE_T>(-1)) != FALSE;
  }

  bool Terminate(ProcessHandle& process, std::uint32_t exit_code) override {
    return ::TerminateProcess(HandleOf(process), exit_code) != FALSE;
  }

  std::uint32_t IntegrityLevel(Pid pid, std::uint32_t* level) override {
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return ::GetLastError();
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(process.Get(), TOKEN_QUERY, &raw_token)) return ::GetLastError();
    UniqueHandle token(raw_token);
    DWORD needed = 0;
    if (!::GetTokenInformation(token.Get(), TokenIntegrityLevel, nullptr, 0, &needed) &&
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return ::GetLastError();
    }
    if (needed == 0) return ERROR_INVALID_DATA;
    HeapBlock info(needed);
    if (info.Get() == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (!::GetTokenInformation(token.Get(), TokenIntegrityLevel, info.Get(), needed, &needed))
      return ::GetLastError();
    const PSID sid = static_cast<TOKEN_MANDATORY_LABEL*>(info.Get())->Label.Sid;
    const UCHAR count = *::GetSidSubAuthorityCount(sid);
    if (count == 0) return ERROR_INVALID_SID;
    *level = *::GetSidSubAuthority(sid, count - 1u);
    return ERROR_SUCCESS;
  }

  bool CycleTimeAvailable() override { return Kernel32().query_process_cycle_time != nullptr; }

  std::wstring OwnExecutablePath() override {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
      const DWORD length =
          ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (length == 0) return {};
      if (length < buffer.size()) return std::wstring(buffer.data(), length);
      if (buffer.size() >= 32768) return {};
      buffer.resize(buffer.size() * 2);
    }
  }

  bool SetOwnPriorityClass(std::uint32_t priority_class) override {
    return ::SetPriorityClass(::GetCurrentProcess(), priority_class) != FALSE;
  }
  std::uint32_t OwnPriorityClass() override { return ::GetPriorityClass(::GetCurrentProcess()); }
  bool SetOwnPriorityBoost(bool disable) override {
    return ::SetProcessPriorityBoost(::GetCurrentProcess(), disable) != FALSE;
  }
  bool OwnPriorityBoostDisabled() override {
    BOOL disabled = FALSE;
    if (!::GetProcessPriorityBoost(::GetCurrentProcess(), &disabled)) return false;
    return disabled != FALSE;
  }

  std::unique_ptr<ProcessHandle> Start(const LaunchRequest& request) override {
    // CreateProcessW may write into the command line, so it gets a copy.
    std::vector<wchar_t> command_line(request.command_line.begin(), request.command_line.end());
    command_line.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    ::GetStartupInfoW(&startup);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(request.application.empty() ? nullptr : request.application.c_str(),
                          command_line.data(), nullptr, nullptr, FALSE, request.creation_flags,
                          nullptr, request.folder.empty() ? nullptr : request.folder.c_str(),
                          &startup, &info)) {
      return nullptr;
    }
    UniqueHandle thread(info.hThread);
    return Wrap(info.hProcess, info.dwProcessId);
  }

  std::unique_ptr<ProcessHandle> StartAsDesktopUser(const LaunchRequest& request) override {
    const auto create = Advapi32().create_process_with_token;
    if (create == nullptr) {
      ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
      return nullptr;
    }
    const UniqueHandle token = DesktopUserToken();
    if (!token) return nullptr;
    std::vector<wchar_t> command_line(request.command_line.begin(), request.command_line.end());
    command_line.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!create(token.Get(), 0, nullptr, command_line.data(), 0, nullptr,
                request.folder.empty() ? nullptr : request.folder.c_str(), &startup, &info)) {
      return nullptr;
    }
    UniqueHandle thread(info.hThread);
    return Wrap(info.hProcess, info.dwProcessId);
  }

  bool CanStartAsDesktopUser() override {
    if (Advapi32().create_process_with_token == nullptr) {
      ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
      return false;
    }
    return static_cast<bool>(DesktopUserToken());
  }

  std::unique_ptr<ProcessHandle> ShellStart(std::wstring_view verb, std::wstring_view file,
                                            std::wstring_view parameters,
                                            std::wstring_view folder) override {
    const std::wstring verb_text(verb), file_text(file), parameters_text(parameters),
        folder_text(folder);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = verb_text.empty() ? nullptr : verb_text.c_str();
    info.lpFile = file_text.c_str();
    info.lpParameters = parameters_text.empty() ? nullptr : parameters_text.c_str();
    info.lpDirectory = folder_text.empty() ? nullptr : folder_text.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) return nullptr;
    if (info.hProcess == nullptr) return nullptr;
    UniqueHandle process(info.hProcess);
    const Pid pid = ::GetProcessId(process.Get());
    return std::make_unique<Win32ProcessHandle>(std::move(process), pid);
  }
};

}  // namespace

std::unique_ptr<ProcessHandle> WrapProcess(UniqueHandle handle, Pid pid) {
  if (!handle) return nullptr;
  return std::make_unique<Win32ProcessHandle>(std::move(handle), pid);
}

std::unique_ptr<Processes> MakeProcesses() {
  return std::make_unique<Win32Processes>();
}

}  // namespace zp::platform::win32
