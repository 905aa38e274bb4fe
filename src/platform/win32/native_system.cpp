// The native system interface (ntdll entry points looked up once) and the
// facts and switches of the machine and the calling process.
#include <algorithm>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/win32/backend.h"
#include "platform/win32/runtime_entries.h"

namespace zp::platform::win32 {
namespace {

// The 64-bit layouts ZwOpenProcess takes. A null object name: the process
// is found by its client id alone.
struct ObjectAttributes {
  ULONG length;
  HANDLE root_directory;
  void* object_name;
  ULONG attributes;
  void* security_descriptor;
  void* security_quality_of_service;
};
static_assert(sizeof(ObjectAttributes) == 48);
struct ClientId {
  HANDLE process;
  HANDLE thread;
};
constexpr ULONG kObjCaseInsensitive = 0x40;

// A handle ZwOpenProcess made: ntdll's, so ZwClose closes it.
class NativeProcessHandle final : public ProcessHandle, public HandleCarrier {
 public:
  NativeProcessHandle(HANDLE handle, Pid id) : handle_(handle), id_(id) {}
  ~NativeProcessHandle() override { Nt().close(handle_); }
  NativeProcessHandle(const NativeProcessHandle&) = delete;
  NativeProcessHandle& operator=(const NativeProcessHandle&) = delete;
  HANDLE NativeHandle() const override { return handle_; }
  Pid Id() const override { return id_; }

 private:
  HANDLE handle_;
  Pid id_;
};

class Win32NativeSystem final : public NativeSystem {
 public:
  bool Available() override {
    const NtEntries& nt = Nt();
    return nt.query_system_information != nullptr && nt.query_information_process != nullptr &&
           nt.set_information_process != nullptr;
  }

  NtStatus QuerySystemInformation(std::uint32_t info_class, void* buffer, std::uint32_t length,
                                  std::uint32_t* returned) override {
    if (!Available()) return kStatusNotImplemented;
    ULONG written = 0;
    const NtStatus status = Nt().query_system_information(info_class, buffer, length, &written);
    if (returned != nullptr) *returned = written;
    return status;
  }

  NtStatus QueryInformationProcess(ProcessHandle& process, std::uint32_t info_class, void* buffer,
                                   std::uint32_t length, std::uint32_t* returned) override {
    if (!Available()) return kStatusNotImplemented;
    ULONG written = 0;
    const NtStatus status =
        Nt().query_information_process(HandleOf(process), info_class, buffer, length, &written);
    if (returned != nullptr) *returned = written;
    return status;
  }

  NtStatus SetInformationProcess(ProcessHandle& process, std::uint32_t info_class,
                                 const void* buffer, std::uint32_t length) override {
    if (!Available()) return kStatusNotImplemented;
    // The native call takes a non-const pointer but only reads the buffer.
    return Nt().set_information_process(HandleOf(process), info_class, const_cast<void*>(buffer),
                                        length);
  }

  std::unique_ptr<ProcessHandle> OpenProcessByClientId(Pid pid, Tid tid, std::uint32_t access,
                                                       NtStatus* status) override {
    NtStatus ignored = 0;
    if (status == nullptr) status = &ignored;
    const NtEntries& nt = Nt();
    if (nt.open_process == nullptr || nt.close == nullptr) {
      *status = kStatusNotImplemented;
      return nullptr;
    }
    ObjectAttributes attributes{sizeof(ObjectAttributes), nullptr, nullptr,
                                kObjCaseInsensitive,      nullptr, nullptr};
    ClientId client{reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(pid)),
                    reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(tid))};
    HANDLE handle = nullptr;
    *status = nt.open_process(&handle, access, &attributes, &client);
    if (!NtSuccess(*status) || handle == nullptr) {
      // A failed open that still hands back a handle must not leak it.
      if (handle != nullptr) nt.close(handle);
      if (NtSuccess(*status)) *status = kStatusUnsuccessful;
      return nullptr;
    }
    return std::make_unique<NativeProcessHandle>(handle, pid);
  }

  NtStatus ReadVirtualMemory(ProcessHandle& process, std::uint64_t address, void* buffer,
                             std::uint64_t length, std::uint64_t* read) override {
    if (read != nullptr) *read = 0;
    const auto read_memory = Nt().read_virtual_memory;
    if (read_memory == nullptr) return kStatusNotImplemented;
    SIZE_T copied = 0;
    const NtStatus status = read_memory(
        HandleOf(process), reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(address)), buffer,
        static_cast<SIZE_T>(length), &copied);
    if (read != nullptr) *read = copied;
    return status;
  }
};

// The unhandled-exception filter is process-wide, so its handler is too.
// The lock is held while the handler runs and while it is replaced: a crash
// on one thread and the engine removing the handler on its way out (the
// handler refers to what the way out destroys) never meet. It is recursive
// because the handler's own thread may fault again inside it.
struct CrashHandlerSlot {
  std::recursive_mutex lock;
  std::function<bool()> handler;
};

CrashHandlerSlot& CrashHandler() {
  static CrashHandlerSlot slot;
  return slot;
}

LONG WINAPI CrashTrampoline(EXCEPTION_POINTERS*) {
  CrashHandlerSlot& slot = CrashHandler();
  const std::lock_guard<std::recursive_mutex> guard(slot.lock);
  if (slot.handler && slot.handler()) return EXCEPTION_EXECUTE_HANDLER;
  return EXCEPTION_CONTINUE_SEARCH;
}

// Libraries the engine asked to keep loaded: they stay until the process
// ends.
struct KeptLibraries {
  std::mutex lock;
  std::vector<UniqueModule> modules;
};

KeptLibraries& Kept() {
  static KeptLibraries kept;
  return kept;
}

std::wstring WithoutTrailingBackslash(std::wstring path) {
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  return path;
}

std::wstring ShellFolder(int csidl) {
  wchar_t buffer[MAX_PATH] = {};
  if (FAILED(::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer))) return {};
  return WithoutTrailingBackslash(buffer);
}

void MapCase(std::span<wchar_t> text, DWORD how) {
  const auto plain = [](wchar_t c) { return c != L'\0' && (c < 0xD800 || c > 0xDFFF); };
  std::wstring mapped;
  std::size_t start = 0;
  while (start < text.size()) {
    if (!plain(text[start])) {
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < text.size() && plain(text[end])) ++end;
    const int length = static_cast<int>(end - start);
    mapped.assign(static_cast<std::size_t>(length), L'\0');
    // A case mapping keeps the length; anything else leaves the run as it is.
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, how, text.data() + start, length, mapped.data(),
                        length, nullptr, nullptr, 0) == length) {
      std::copy(mapped.begin(), mapped.end(), text.begin() + static_cast<std::ptrdiff_t>(start));
    }
    start = end;
  }
}

class Win32System final : public System {
 public:
  std::uint32_t ProcessorCount() override {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors;
  }

  std::uint64_t ActiveProcessorMask() override {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwActiveProcessorMask;
  }

  std::uint32_t LogicalProcessorInformation(void* buffer, std::uint32_t* length) override {
    const auto query = Kernel32().get_logical_processor_information;
    if (query == nullptr) return kErrorCallNotImplemented;
    DWORD bytes = *length;
    if (query(buffer, &bytes)) {
      *length = bytes;
      return kErrorSuccess;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_INSUFFICIENT_BUFFER) *length = bytes;
    return error;
  }

  OsVersion Version() override {
    // RtlGetVersion first: GetVersionExW answers what the manifest claims
    // the program was tested on, not the system it runs on.
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    const auto rtl_get_version = Nt().get_version;
    bool known = rtl_get_version != nullptr && rtl_get_version(&info) >= 0;
    if (!known) {
      info = OSVERSIONINFOW{};
      info.dwOSVersionInfoSize = sizeof info;
      known = ::GetVersionExW(&info) != FALSE;
    }
    OsVersion version;
    if (known) {
      version.major = info.dwMajorVersion;
      version.minor = info.dwMinorVersion;
      version.build = info.dwBuildNumber;
      version.platform_id = info.dwPlatformId;
    }
    return version;
  }

  bool ComputerName(std::wstring* name) override {
    wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD chars = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(buffer, &chars)) return false;
    name->assign(buffer, chars);
    return true;
  }

  bool UserName(std::wstring* name) override {
    std::vector<wchar_t> buffer(257);  // the longest user name and its terminator
    DWORD chars = static_cast<DWORD>(buffer.size());
    if (!::GetUserNameW(buffer.data(), &chars)) {
      if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
      buffer.assign(chars, L'\0');
      if (!::GetUserNameW(buffer.data(), &chars)) return false;
    }
    name->assign(buffer.data());
    return true;
  }

  std::wstring CommandLine() override { return ::GetCommandLineW(); }

  std::wstring CurrentDirectory() override {
    const DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
    if (needed == 0) return {};
    std::vector<wchar_t> buffer(needed);
    const DWORD length = ::GetCurrentDirectoryW(needed, buffer.data());
    if (length == 0 || length >= needed) return {};
    return std::wstring(buffer.data(), length);
  }

  std::wstring CommonAppDataFolder() override { return ShellFolder(CSIDL_COMMON_APPDATA); }

  std::wstring RoamingAppDataFolder() override { return ShellFolder(CSIDL_APPDATA); }

  std::wstring TempFolder() override {
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH) return {};
    return WithoutTrailingBackslash(std::wstring(buffer, length));
  }

  std::wstring WindowsFolder() override {
    wchar_t buffer[MAX_PATH] = {};
    const UINT length = ::GetWindowsDirectoryW(buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    return WithoutTrailingBackslash(std::wstring(buffer, length));
  }

  std::wstring SystemFolder() override {
    wchar_t buffer[MAX_PATH] = {};
    const UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    return WithoutTrailingBackslash(std::wstring(buffer, length));
  }

  std::uint16_t UserUiLanguage() override { return ::GetUserDefaultUILanguage(); }

  std::optional<std::uint32_t> MemoryLoad() override {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (::GlobalMemoryStatusEx(&status) == FALSE) return std::nullopt;
    return status.dwMemoryLoad;
  }

  std::wstring LocaleInfo(std::uint16_t language, std::uint32_t type,
                          std::size_t max_chars) override {
    if (max_chars == 0) return {};
    std::vector<wchar_t> buffer(max_chars);
    const int length = ::GetLocaleInfoW(MAKELCID(language, SORT_DEFAULT), type, buffer.data(),
                                        static_cast<int>(max_chars));
    // The length counts the terminator.
    if (length <= 1) return {};
    return std::wstring(buffer.data(), static_cast<std::size_t>(length - 1));
  }

  ResourceResult ReadOwnResource(std::wstring_view name, std::vector<std::byte>* bytes,
                                 std::uint32_t* error) override {
    bytes->clear();
    *error = ERROR_SUCCESS;
    const std::wstring name_text(name);
    // The resource lives in the executable's image, mapped for the process's
    // life: nothing here is freed.
    HRSRC found = ::FindResourceW(nullptr, name_text.c_str(), RT_RCDATA);
    if (found == nullptr) {
      *error = ::GetLastError();
      return ResourceResult::kNotFound;
    }
    const DWORD size = ::SizeofResource(nullptr, found);
    if (size == 0) return ResourceResult::kEmpty;
    HGLOBAL loaded = ::LoadResource(nullptr, found);
    if (loaded == nullptr) {
      *error = ::GetLastError();
      return ResourceResult::kLoadFailed;
    }
    const void* data = ::LockResource(loaded);
    if (data == nullptr) {
      *error = ::GetLastError();
      return ResourceResult::kLockFailed;
    }
    const auto* first = static_cast<const std::byte*>(data);
    bytes->assign(first, first + size);
    return ResourceResult::kLoaded;
  }

  bool Sha1(std::span<const std::byte> data, Sha1Digest* digest) override {
    return CngSha1(data, digest);
  }

  bool FileVersion(std::wstring_view path, VersionStrings* strings) override {
    return ReadFileVersion(path, strings);
  }

  std::wstring AnsiToWide(std::span<const std::byte> text) override {
    // Both conversions refuse an empty input (ERROR_INVALID_PARAMETER).
    if (text.empty()) return {};
    const auto* bytes = reinterpret_cast<const char*>(text.data());
    const int length = static_cast<int>(text.size());
    const int chars = ::MultiByteToWideChar(CP_ACP, 0, bytes, length, nullptr, 0);
    if (chars <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(chars), L'\0');
    if (::MultiByteToWideChar(CP_ACP, 0, bytes, length, wide.data(), chars) != chars) return {};
    return wide;
  }

  std::vector<std::byte> WideToAnsi(std::wstring_view text) override {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int size =
        ::WideCharToMultiByte(CP_ACP, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::vector<std::byte> bytes(static_cast<std::size_t>(size));
    if (::WideCharToMultiByte(CP_ACP, 0, text.data(), length, reinterpret_cast<char*>(bytes.data()),
                              size, nullptr, nullptr) != size) {
      return {};
    }
    return bytes;
  }

  // LCMapStringEx with the invariant locale and without
  // LCMAP_LINGUISTIC_CASING uses the file system's casing table, the one
  // CompareStringOrdinal ignores case with; no user locale (Turkish "I")
  // comes into it. Fed runs without NULs and surrogates, so every unit is
  // mapped on its own, as the ordinal comparison does.
  void UpperCase(std::span<wchar_t> text) override { MapCase(text, LCMAP_UPPERCASE); }
  void LowerCase(std::span<wchar_t> text) override { MapCase(text, LCMAP_LOWERCASE); }

  bool EnablePrivilege(std::wstring_view name) override {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                            &raw_token)) {
      return false;
    }
    UniqueHandle token(raw_token);
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!::LookupPrivilegeValueW(nullptr, std::wstring(name).c_str(),
                                 &privileges.Privileges[0].Luid)) {
      return false;
    }
    return ::AdjustTokenPrivileges(token.Get(), FALSE, &privileges, sizeof privileges, nullptr,
                                   nullptr) != FALSE;
  }

  bool SetShutdownParameters(std::uint32_t level, std::uint32_t flags) override {
    return ::SetProcessShutdownParameters(level, flags) != FALSE;
  }

  std::uint32_t SetThreadExecutionState(std::uint32_t flags) override {
    return ::SetThreadExecutionState(flags);
  }

  bool LoadSystemLibrary(std::wstring_view name) override {
    // The plain search order on purpose: a test stands in for a system DLL
    // by putting its own beside the executable.
    UniqueModule module(::LoadLibraryW(std::wstring(name).c_str()));
    if (!module) return false;
    KeptLibraries& kept = Kept();
    const std::lock_guard<std::mutex> guard(kept.lock);
    kept.modules.push_back(std::move(module));
    return true;
  }

  void SetCrashHandler(std::function<bool()> handler) override {
    const bool install = static_cast<bool>(handler);
    CrashHandlerSlot& slot = CrashHandler();
    {
      // Waits for a handler that is running to finish (it normally ends
      // the process) before taking it away.
      const std::lock_guard<std::recursive_mutex> guard(slot.lock);
      std::swap(slot.handler, handler);
      ::SetUnhandledExceptionFilter(install ? &CrashTrampoline : nullptr);
    }
    // The handler replaced goes here, outside the lock.
  }

  void MessageBox(std::wstring_view text, std::wstring_view caption, std::uint32_t flags) override {
    ::MessageBoxW(nullptr, std::wstring(text).c_str(), std::wstring(caption).c_str(), flags);
  }

  [[noreturn]] void ExitProcess(std::uint32_t code) override { ::ExitProcess(code); }
};

}  // namespace

std::unique_ptr<NativeSystem> MakeNativeSystem() {
  return std::make_unique<Win32NativeSystem>();
}
std::unique_ptr<System> MakeSystem() {
  return std::make_unique<Win32System>();
}

}  // namespace zp::platform::win32
