// The platform contract on the win32 backend under Wine (or Windows): the
// test's own process, zp_test_child.exe as the other process, and test keys
// and folders that are removed after each test.
#include <cwchar>
#include <limits>

#include "contract.h"
#include "platform/win32/backend.h"
#include "platform/win32/win.h"
#include "test_support.h"

namespace zp::contract {
namespace {

using namespace platform;

constexpr wchar_t kTestsKey[] = L"Software\\ZPGovernorTests";

class ChildTarget final : public Target {
 public:
  explicit ChildTarget(std::unique_ptr<test::Child> child) : child_(std::move(child)) {}
  Pid Id() const override { return child_->Id(); }
  ProcessHandle& Process() override { return *child_->Process(); }

 private:
  std::unique_ptr<test::Child> child_;
};

std::unique_ptr<Target> Adopt(std::unique_ptr<test::Child> child) {
  if (!child || child->Process() == nullptr) return nullptr;
  return std::make_unique<ChildTarget>(std::move(child));
}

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
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveFolder(path);
      } else {
        ::DeleteFileW(path.c_str());
      }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
  ::RemoveDirectoryW(folder.c_str());
}

class Win32Backend final : public Backend {
 public:
  ~Win32Backend() override {
    if (!registry_path_.empty()) {
      // Each root's test key goes, and the common parent with it when no
      // other run still uses it.
      for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        HKEY raw = nullptr;
        if (::RegOpenKeyExW(root, kTestsKey, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &raw) ==
            ERROR_SUCCESS) {
          const win32::UniqueKey parent(raw);
          ::RegDeleteTreeW(parent.Get(), registry_path_.substr(std::wcslen(kTestsKey) + 1).c_str());
        }
        ::RegDeleteKeyExW(root, kTestsKey, KEY_WOW64_64KEY, 0);
      }
    }
    if (!folder_.empty()) RemoveFolder(folder_);
  }

  Platform& Self() override { return test::Machine(); }

  std::wstring TargetImage() override { return L"zp_test_child.exe"; }
  std::unique_ptr<Target> StartLingering() override { return Adopt(test::Child::Lingering()); }
  std::unique_ptr<Target> StartExiting(std::uint32_t code) override {
    return Adopt(std::make_unique<test::Child>(L"exit " + std::to_wstring(code)));
  }
  std::unique_ptr<Target> StartHoldingMutex(const std::wstring& name) override {
    return Adopt(test::Child::Lingering(L"hold-mutex " + name));
  }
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

  std::wstring RegistryPath() override {
    if (registry_path_.empty())
      registry_path_ = std::wstring(kTestsKey) + L"\\" + test::UniqueName(L"run");
    return registry_path_;
  }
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

  std::string Lacks(Capability capability) override {
    if (!test::UnderWine()) return {};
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
    }
    return {};
  }
  Scripting* Scripts() override { return nullptr; }

 private:
  std::wstring registry_path_;
  std::wstring folder_;
};

}  // namespace

std::unique_ptr<Backend> MakeBackend() {
  return std::make_unique<Win32Backend>();
}

}  // namespace zp::contract
