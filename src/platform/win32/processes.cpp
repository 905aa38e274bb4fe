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
  UniqueHandle owned(handle);
  if (!owned) return nullptr;
  return std::make_unique<Win32ProcessHandle>(std::move(owned), pid);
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

  bool ForeignTimesReliable() override { return !UnderWine(); }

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
    const DWORD length = file_name(HandleOf(process),
                                   reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(module)),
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

std::unique_ptr<Processes> MakeProcesses() { return std::make_unique<Win32Processes>(); }

}  // namespace zp::platform::win32
