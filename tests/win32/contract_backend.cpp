// The platform contract on the win32 backend under Wine (or Windows): the
// test's own process, zp_test_child.exe as the other process, and test keys
// and folders that are removed after each test.
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <limits>
#include <optional>
#include <vector>

#include "contract.h"
#include "fake_power/fake_power_store.h"
#include "platform/win32/backend.h"
#include "platform/win32/services.h"
#include "platform/win32/win.h"
#include "test_support.h"

namespace zp::contract {
namespace {

using namespace platform;

// Parent key of every test key, below both HKCU and HKLM; the destructor removes what a run left
// under it.
constexpr wchar_t kTestsKey[] = L"Software\\ZPGovernorTests";

// Owns the test child so it stays alive, and its process handle stays open, for as long as the
// target.
class ChildTarget final : public Target {
 public:
  explicit ChildTarget(std::unique_ptr<test::Child> child) : child_(std::move(child)) {}
  Pid Id() const override { return child_->Id(); }
  ProcessHandle& Process() override { return *child_->Process(); }

 private:
  std::unique_ptr<test::Child> child_;
};

// Returns null when the child could not be started, so the contract sees a failed start as no
// target.
std::unique_ptr<Target> Adopt(std::unique_ptr<test::Child> child) {
  if (!child || child->Process() == nullptr) return nullptr;
  return std::make_unique<ChildTarget>(std::move(child));
}

// Runs one child command to its end and hands back its exit code; 0xFFFFFFFF stands for a child
// that did not start or whose exit could not be waited for.
std::uint32_t RunChild(const std::wstring& arguments) {
  test::Child child(arguments);
  if (child.Process() == nullptr || !child.WaitForExit()) return 0xFFFFFFFFu;
  return child.ExitCode();
}

// Removes a folder and what a test left in it, one level deep.
void RemoveFolder(const std::wstring& folder) {
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      // The search lists "." and "..", and following them would recurse without end.
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        // Subfolders are emptied first, since RemoveDirectoryW only removes an empty folder.
        RemoveFolder(path);
      } else {
        ::DeleteFileW(path.c_str());
      }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
  ::RemoveDirectoryW(folder.c_str());
}

// Reads a REG_DWORD below HKCU.
std::optional<std::uint32_t> UserDword(const std::wstring& path, const std::wstring& name) {
  // Any type is read into a four-byte buffer and only REG_DWORD is accepted; a larger value does
  // not fit and fails the call.
  DWORD value = 0, size = sizeof value, type = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name.c_str(), RRF_RT_ANY, &type, &value,
                     &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return std::nullopt;
  return value;
}

std::optional<std::wstring> UserString(const std::wstring& path, const std::wstring& name) {
  // The first call only asks for the size in bytes, including the terminator.
  DWORD size = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr,
                     &size) != ERROR_SUCCESS)
    return std::nullopt;
  // One unit more than the reported size keeps a terminating NUL even when the stored string has
  // none.
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
  if (::RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr,
                     text.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(text.data());
}

// The lines of a REG_MULTI_SZ below HKCU; empty when there is none.
std::vector<std::wstring> UserLines(const std::wstring& path, const std::wstring& name) {
  DWORD size = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name.c_str(), RRF_RT_REG_MULTI_SZ, nullptr,
                     nullptr, &size) != ERROR_SUCCESS)
    return {};
  // Two units more keep the double NUL that ends the list, so the loop below always stops.
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 2, L'\0');
  if (::RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name.c_str(), RRF_RT_REG_MULTI_SZ, nullptr,
                     text.data(), &size) != ERROR_SUCCESS)
    return {};
  std::vector<std::wstring> lines;
  // Each line is followed by its NUL, and the empty string after the last line ends the walk.
  for (const wchar_t* line = text.data(); *line != L'\0'; line += std::wcslen(line) + 1)
    lines.emplace_back(line);
  return lines;
}

// Stops a test service (ending its process when it will not stop) and
// deletes it.
void RemoveService(const std::wstring& name) {
  const win32::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  const win32::UniqueServiceHandle service(
      ::OpenServiceW(manager.Get(), name.c_str(), SERVICE_ALL_ACCESS));
  // A service that cannot be opened, because it is absent or access is denied, is left alone.
  if (service.Get() == nullptr) return;
  // A failed query leaves the status zeroed, which never reads as stopped.
  const auto status_of = [&] {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    ::QueryServiceStatusEx(service.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                           sizeof status, &needed);
    return status;
  };
  if (status_of().dwCurrentState != SERVICE_STOPPED) {
    SERVICE_STATUS ignored{};
    // Waits up to 5 s only when the stop request was accepted.
    if (::ControlService(service.Get(), SERVICE_CONTROL_STOP, &ignored)) {
      test::WaitUntil([&] { return status_of().dwCurrentState == SERVICE_STOPPED; },
                      std::chrono::seconds(5));
    }
    const SERVICE_STATUS_PROCESS status = status_of();
    // A service still running after the wait has its process ended with code 1 so that it can be
    // deleted.
    if (status.dwCurrentState != SERVICE_STOPPED && status.dwProcessId != 0) {
      const win32::UniqueHandle process(
          ::OpenProcess(PROCESS_TERMINATE, FALSE, status.dwProcessId));
      if (process) ::TerminateProcess(process.Get(), 1);
    }
  }
  ::DeleteService(service.Get());
}

class Win32Backend final : public Backend {
 public:
  Win32Backend() {
    // Each test starts from the stand-ins' first state: the stock plans,
    // Balanced active, no powercfg runs.
    ::RegDeleteTreeW(HKEY_CURRENT_USER, fake_power::kStoreKey);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, fake_power::kPowerCfgKey);
  }
  ~Win32Backend() override {
    // registry_path_ is set only when a test asked for RegistryPath, so runs without a registry
    // key skip this.
    if (!registry_path_.empty()) {
      // Each root's test key goes, and the common parent with it when no
      // other run still uses it.
      for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        HKEY raw = nullptr;
        if (::RegOpenKeyExW(root, kTestsKey, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &raw) ==
            ERROR_SUCCESS) {
          // The run's key is deleted relative to the parent by dropping kTestsKey and its
          // backslash from the full path, which leaves just the "run" name.
          const win32::UniqueKey parent(raw);
          ::RegDeleteTreeW(parent.Get(), registry_path_.substr(std::wcslen(kTestsKey) + 1).c_str());
        }
        ::RegDeleteKeyExW(root, kTestsKey, KEY_WOW64_64KEY, 0);
      }
    }
    if (!folder_.empty()) RemoveFolder(folder_);
    for (const std::wstring& name : services_) RemoveService(name);
  }

  // Every contract case runs against the test's own process and machine.
  Platform& Self() override { return test::Machine(); }

  std::wstring TargetImage() override { return L"zp_test_child.exe"; }
  std::unique_ptr<Target> StartLingering() override { return Adopt(test::Child::Lingering()); }
  std::unique_ptr<Target> StartExiting(std::uint32_t code) override {
    return Adopt(std::make_unique<test::Child>(L"exit " + std::to_wstring(code)));
  }
  std::unique_ptr<Target> StartHoldingMutex(const std::wstring& name) override {
    return Adopt(test::Child::Lingering(L"hold-mutex " + name));
  }
  // The result is the child's exit code, or 0xFFFFFFFF when it did not run.
  std::uint32_t SetEventElsewhere(const std::wstring& name) override {
    return RunChild(L"set-event " + name);
  }
  std::uint32_t CreateMutexElsewhere(const std::wstring& name) override {
    return RunChild(L"mutex-exists " + name);
  }
  std::uint32_t ReadDwordElsewhere(const std::wstring& path, const std::wstring& name) override {
    return RunChild(L"reg-read " + path + L" " + name);
  }
  std::uint32_t WriteDwordElsewhere(const std::wstring& path, const std::wstring& name,
                                    std::uint32_t value) override {
    return RunChild(L"reg-write " + path + L" " + name + L" " + std::to_wstring(value));
  }

  // What the stand-in library stores (fake_power_store.h).
  std::optional<std::wstring> PlanDescription(const Guid& plan) override {
    return UserString(std::wstring(fake_power::kStoreKey) + L"\\Plans\\" + GuidText(plan),
                      L"Description");
  }
  std::optional<std::uint32_t> SettingAttributes(const Guid& subgroup,
                                                 const Guid& setting) override {
    return UserDword(std::wstring(fake_power::kStoreKey) + L"\\Attributes",
                     GuidText(subgroup) + L" " + GuidText(setting));
  }
  std::vector<std::wstring> PowerCfgRuns(std::size_t count) override {
    std::vector<std::wstring> runs;
    test::WaitUntil([&] {
      runs = UserLines(fake_power::kPowerCfgKey, L"Runs");
      return runs.size() >= count;
    });
    return runs;
  }

  // A fresh prefix has its own services (16, 5 of them running).
  bool PrepareServices() override {
    const win32::UniqueServiceHandle manager(
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    return manager.Get() != nullptr;
  }
  // zp_test_service.exe, beside the test executable, under a name of its
  // own.
  std::wstring InstallTestService(bool refuses_stop) override {
    std::wstring program = Self().processes.OwnExecutablePath();
    // Keeps the folder of the test executable, up to and including its last backslash.
    program.erase(program.find_last_of(L'\\') + 1);
    program += L"zp_test_service.exe";
    // The program path is quoted so a folder with spaces still parses; "refuse-stop" makes the
    // service turn down stop requests.
    const std::wstring command = L"\"" + program + L"\"" + (refuses_stop ? L" refuse-stop" : L"");
    const std::wstring name = test::UniqueName(L"ZPTestService");
    const win32::UniqueServiceHandle manager(
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    // An empty name tells the contract that no service could be installed; the error is printed
    // for the log.
    if (manager.Get() == nullptr) {
      std::fprintf(stderr, "[ info ] OpenSCManager failed: error %lu\n", ::GetLastError());
      return {};
    }
    const win32::UniqueServiceHandle service(::CreateServiceW(
        manager.Get(), name.c_str(), L"ZPGovernor test service", SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, command.c_str(),
        nullptr, nullptr, nullptr, nullptr, nullptr));
    if (service.Get() == nullptr) {
      std::fprintf(stderr, "[ info ] CreateService %ls failed: error %lu\n", name.c_str(),
                   ::GetLastError());
      return {};
    }
    // Remembered so the destructor stops and deletes the service.
    services_.push_back(name);
    return name;
  }

  // Made once per backend with a unique name, so concurrent runs do not share a key.
  std::wstring RegistryPath() override {
    if (registry_path_.empty())
      registry_path_ = std::wstring(kTestsKey) + L"\\" + test::UniqueName(L"run");
    return registry_path_;
  }
  // Made and created on the first call, then reused for the rest of the test.
  std::wstring Folder() override {
    if (folder_.empty()) {
      folder_ = Self().system.TempFolder() + L"\\" + test::UniqueName(L"zp-contract");
      Self().files.CreateFolder(folder_);
    }
    return folder_;
  }

  bool WaitUntil(const std::function<bool()>& done) override { return test::WaitUntil(done); }
  // The tick count moves in steps of several milliseconds; a busy machine
  // may wake a waiter any time later.
  TimeTolerance Tolerance() override { return {25, std::numeric_limits<std::uint64_t>::max()}; }

  // An empty string means the capability is there; any other text is the reason it is lacking.
  std::string Lacks(Capability capability) override {
    if (capability == Capability::kWindows) {
      // A 1 by 1 window is made and destroyed straight away, only to learn whether windows can be
      // made.
      const HWND probe =
          ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
      if (probe == nullptr) {
        return "no display to make windows on (the zp_win32_window test runs these cases on a "
               "virtual one)";
      }
      ::DestroyWindow(probe);
      return {};
    }
    // On Windows every capability but the power cases is there.
    if (!test::UnderWine()) {
      // The real library and powercfg.exe keep no record the test can read.
      if (capability == Capability::kPowerPlans || capability == Capability::kPowerCfg)
        return "the contract's power cases need the stand-ins of a Wine prefix";
      return {};
    }
    switch (capability) {
      case Capability::kPriorityBoostSetting:
        return "Wine keeps no priority boost setting "
               "(Processes.WineGapPriorityBoostSettingDoesNotStick)";
      case Capability::kWorkingSetAccessCheck:
        return "Wine's SetProcessWorkingSetSize does not check the handle's access "
               "(ProcessControl.WineGapEmptyingTheWorkingSetIgnoresAccess)";
      case Capability::kIoPriority:
        return "Wine does not implement the I/O priority of a process "
               "(NativeSystem.WineGapIoPriorityCannotBeSet)";
      case Capability::kTerminateEndedRefused:
        return "Wine answers a second TerminateProcess on an ended process with success";
      case Capability::kPowerPlans:
        // The power plans count as there only when the loaded library offers its entry points.
        if (Self().power.Available()) return {};
        return "Wine's powrprof lacks 9 of the 13 entry points "
               "(PowerLibrary.WineGapMostEntryPointsAreMissing); the zp_win32_power_contract "
               "test runs these cases against the stand-in library";
      case Capability::kPowerCfg:
        // powercfg.exe counts as there only when a copy sits in the system folder.
        if (Self().files.Exists(Self().system.SystemFolder() + L"\\powercfg.exe")) return {};
        return "a fresh Wine prefix has no powercfg.exe; the zp_power_fakes set-up copies in "
               "one that records its command line";
      case Capability::kWindows:
        return {};  // answered above
    }
    return {};
  }
  // No scripting is offered on this backend.
  Scripting* Scripts() override { return nullptr; }

 private:
  std::wstring registry_path_;
  std::wstring folder_;
  std::vector<std::wstring> services_;  // installed for this test
};

}  // namespace

std::unique_ptr<Backend> MakeBackend() {
  return std::make_unique<Win32Backend>();
}

}  // namespace zp::contract
