// The platform contract: what every backend of platform::Platform must do
// alike. The contract sources are compiled into each backend's test program
// (the simulated machine's native unit tests, the win32 backend's tests under
// Wine); each program supplies MakeBackend(), which knows how its machine
// starts another process, where a test may keep its registry keys and files,
// and how time passes there.
//
// A case that one backend cannot honour asks for it through Lacks() or
// Scripts() and is skipped with the reason, so that the report shows what
// was not checked where.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace zp::contract {

// A process a test started. It ends by itself or, at the latest, when the
// object goes.
class Target {
 public:
  virtual ~Target() = default;
  virtual platform::Pid Id() const = 0;
  // The handle the start gave: every access right.
  virtual platform::ProcessHandle& Process() = 0;
};

// What a backend's clock may show around a wait or a sleep of n ms: a tick
// count moved by at least n - early_ms and at most n + late_ms.
struct TimeTolerance {
  std::uint64_t early_ms = 0;
  std::uint64_t late_ms = 0;
};

// Behaviours one backend may not have.
enum class Capability {
  kPriorityBoostSetting,   // SetProcessPriorityBoost takes effect
  kWorkingSetAccessCheck,  // emptying a working set needs PROCESS_SET_QUOTA
  kIoPriority,             // the native I/O priority of a process
  kTerminateEndedRefused,  // terminating an ended process is refused
  kPowerPlans,             // the power library with all thirteen entry points
  kPowerCfg,               // the system's powercfg.exe, recording how it was started
  kWindows,                // a desktop the process can make windows on
};

// An RT_RCDATA resource every test program carries (the simulated machine's
// resource table, or the test executable's own resources), and its bytes.
inline constexpr wchar_t kContractResourceName[] = L"ZP_CONTRACT_DATA";
inline constexpr char kContractResourceBytes[] = "ZPGovernor contract resource, 45 bytes long.\n";

// Failures only a simulated machine can make happen on demand.
class Scripting {
 public:
  virtual ~Scripting() = default;
  // The next `count` Files::Open calls for the path fail with `error`.
  virtual void FailOpens(const std::wstring& path, std::uint32_t error, int count) = 0;
  // The disk takes `bytes` more, then is full (as SimMachine::SetDiskSpace).
  virtual void LimitDiskSpace(std::uint64_t bytes) = 0;
  // The next `count` process snapshot queries fail with `status`.
  virtual void FailSnapshots(platform::NtStatus status, int count) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The platform as the test's own process sees it.
  virtual platform::Platform& Self() = 0;

  // --- other processes -----------------------------------------------------
  // The image name a started target shows in the process snapshot.
  virtual std::wstring TargetImage() = 0;
  // A target that keeps running until it is destroyed. Null when it cannot
  // be started.
  virtual std::unique_ptr<Target> StartLingering() = 0;
  // A target that ends by itself at once with `code`.
  virtual std::unique_ptr<Target> StartExiting(std::uint32_t code) = 0;
  // A target that creates the mutex `name` and keeps it open until it is
  // destroyed.
  virtual std::unique_ptr<Target> StartHoldingMutex(const std::wstring& name) = 0;
  // Another process opens the event `name` and sets it, and ends: its exit
  // code, 0 once set, 2 when there is no such event.
  virtual std::uint32_t SetEventElsewhere(const std::wstring& name) = 0;
  // Another process creates the mutex `name`, and ends: 183 (already exists)
  // when it found one, 0 when it made a new one.
  virtual std::uint32_t CreateMutexElsewhere(const std::wstring& name) = 0;
  // Another process of the same user reads the REG_DWORD `name` of
  // HKCU\`path`: its value, 1000000 + the error when it cannot be read.
  virtual std::uint32_t ReadDwordElsewhere(const std::wstring& path, const std::wstring& name) = 0;
  // ... or writes `value` there (key created): 0, or 1000000 + the error.
  virtual std::uint32_t WriteDwordElsewhere(const std::wstring& path, const std::wstring& name,
                                            std::uint32_t value) = 0;

  // --- power plans ------------------------------------------------------------
  // What the power store holds beyond what the thirteen entry points can
  // read back: a plan's description and a setting's attributes.
  virtual std::optional<std::wstring> PlanDescription(const platform::Guid& plan) = 0;
  virtual std::optional<std::uint32_t> SettingAttributes(const platform::Guid& subgroup,
                                                         const platform::Guid& setting) = 0;
  // The command lines the system's powercfg.exe has been started with, in
  // order, once at least `count` of them are known (fewer when a generous
  // deadline passed).
  virtual std::vector<std::wstring> PowerCfgRuns(std::size_t count) = 0;

  // --- services ----------------------------------------------------------------
  // Makes sure the service manager has services to list, some of them
  // running (a simulated machine is given a few); false when it cannot.
  virtual bool PrepareServices() = 0;
  // Installs a service of the test's own (own process, demand start,
  // stopped) and gives its key name; it is stopped and removed after the
  // test. With `refuses_stop` it does not accept the stop control. Empty
  // when it cannot be installed.
  virtual std::wstring InstallTestService(bool refuses_stop) = 0;

  // --- room of the test's own ------------------------------------------------
  // A key path (below HKCU and HKLM alike) no other test uses; gone, with
  // everything below it, after the test.
  virtual std::wstring RegistryPath() = 0;
  // An empty folder that exists; gone, with what the test left in it, after
  // the test.
  virtual std::wstring Folder() = 0;

  // --- time ----------------------------------------------------------------
  // Looks at `done` until it holds, letting time pass between looks (virtual
  // time on a simulated machine); false when a generous deadline passed.
  virtual bool WaitUntil(const std::function<bool()>& done) = 0;
  virtual TimeTolerance Tolerance() = 0;

  // --- what this backend cannot do -------------------------------------------
  // Empty when the backend has the capability, else why it has not.
  virtual std::string Lacks(Capability capability) = 0;
  // Null when failures cannot be scripted.
  virtual Scripting* Scripts() = 0;
};

// Supplied by each test program: a fresh backend for one test.
std::unique_ptr<Backend> MakeBackend();

// The fixture of every contract test.
class Contract : public testing::Test {
 protected:
  Contract() : backend_(MakeBackend()) {}
  Backend& backend() { return *backend_; }
  platform::Platform& self() { return backend_->Self(); }

 private:
  std::unique_ptr<Backend> backend_;
};

// One entry of a native process snapshot (class 5).
struct SnapshotEntry {
  platform::Pid pid = 0;
  platform::Pid parent = 0;
  std::wstring image_name;
  std::uint32_t threads = 0;
  std::vector<platform::Tid> thread_ids;  // first thread first
  platform::FileTime creation = 0;
  std::uint64_t user_time = 0;    // 100 ns units
  std::uint64_t kernel_time = 0;  // 100 ns units
};
// The snapshot through the platform's native interface, growing the buffer
// as asked; empty when the query fails.
std::vector<SnapshotEntry> TakeSnapshot(platform::Platform& platform);
const SnapshotEntry* FindInSnapshot(const std::vector<SnapshotEntry>& snapshot, platform::Pid pid);

// Writes the whole of `text` at the file's position; false unless every
// byte was written.
bool Put(platform::File& file, std::string_view text);
// Reads what the file holds from its position, up to 256 bytes.
std::string ReadAll(platform::File& file);

// Case-insensitive comparison of ASCII-only names.
bool SameAsciiIgnoringCase(const std::wstring& a, const std::wstring& b);
std::string Narrow(const std::wstring& text);

}  // namespace zp::contract

// Skips the rest of a contract test, with the reason, on a backend that
// lacks `capability`.
#define ZP_CONTRACT_NEEDS(capability)                                    \
  if (const std::string zp_contract_lacks = backend().Lacks(capability); \
      !zp_contract_lacks.empty())                                        \
  GTEST_SKIP() << zp_contract_lacks

// Skips the rest of a contract test on a backend that cannot script
// failures; otherwise `scripts` names its Scripting.
#define ZP_CONTRACT_SCRIPTS(scripts)                        \
  ::zp::contract::Scripting* scripts = backend().Scripts(); \
  if (scripts == nullptr) GTEST_SKIP() << "this backend cannot make the system fail on demand"
