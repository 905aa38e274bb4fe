// The platform contract on the simulated machine: a fresh machine per test,
// the test speaking for one process on it, and the other processes the
// contract asks for run as simulated programs that do what zp_test_child.exe
// does on Windows.
#include <limits>

#include "contract.h"
#include "platform/sim/sim_machine.h"

namespace zp::contract {
namespace {

using namespace platform;
using sim::ProcessSpec;
using sim::SimMachine;

// Both children's constants serve two roles: the image is what TargetImage reports, and the path
// is used both as the spawn path and, quoted, at the head of every child command line.
constexpr wchar_t kChildImage[] = L"zp_test_child.exe";
constexpr wchar_t kChildPath[] = L"C:\\Tests\\zp_test_child.exe";
constexpr std::uint32_t kAllAccess = 0x1FFFFF;

// SimTarget holds a reference to the backend's machine, so every SimTarget must be destroyed
// before the SimBackend that made it.
class SimTarget final : public Target {
 public:
  SimTarget(SimMachine& machine, Pid pid, std::unique_ptr<ProcessHandle> handle)
      : machine_(machine), pid_(pid), handle_(std::move(handle)) {}
  // Ends the process with code 99 if it still runs. Without this, a lingering child would stay
  // alive on the machine after the test drops its Target.
  ~SimTarget() override {
    if (machine_.IsRunning(pid_)) machine_.Exit(pid_, 99);
  }
  Pid Id() const override { return pid_; }
  ProcessHandle& Process() override { return *handle_; }

 private:
  SimMachine& machine_;
  Pid pid_;
  std::unique_ptr<ProcessHandle> handle_;
};

// Each instance owns one machine, and every process it starts lives on that machine.
class SimBackend final : public Backend, public Scripting {
 public:
  // The initializers depend on declaration order: machine_ must exist before me_ is spawned on it,
  // and self_ binds to me_. Reordering the fields would use them before they are constructed.
  SimBackend()
      : machine_(sim::MachineOptions{.window_station = true}),
        me_(machine_.Spawn(SelfSpec())),
        self_(machine_.PlatformFor(me_)) {
    machine_.SetOwnResource(kContractResourceName, kContractResourceBytes);
  }

  Platform& Self() override { return self_; }

  std::wstring TargetImage() override { return kChildImage; }

  // Spawn gives the process no body to run, so it stays running until Exit, which SimTarget's
  // destructor calls. The arguments only mirror the real child's command line.
  std::unique_ptr<Target> StartLingering() override {
    // A process that runs nothing until it is told to end.
    return Adopt(machine_.Spawn(ChildSpec(L"wait-event zp-child-quit")));
  }
  std::unique_ptr<Target> StartExiting(std::uint32_t code) override {
    // The body returns at once, so the child ends with the requested code. For example, code 3
    // gives the command line "exit 3" and exit code 3.
    return Adopt(machine_.Launch(ChildSpec(L"exit " + std::to_wstring(code)),
                                 [code](Platform&) { return code; }));
  }
  std::unique_ptr<Target> StartHoldingMutex(const std::wstring& name) override {
    // The mutex is created without ownership and then kept alive by an endless sleep. Exit code 2
    // means creation failed; 0 is reached only if that sleep returns.
    return Adopt(machine_.Launch(ChildSpec(L"hold-mutex " + name), [name](Platform& p) {
      auto mutex = p.sync.CreateMutex(name, false);
      if (!mutex) return 2u;
      p.clock.Sleep(kInfinite);
      return 0u;
    }));
  }
  std::uint32_t SetEventElsewhere(const std::wstring& name) override {
    // Exit codes: 0 means Set succeeded, 2 means the event could not be opened, and 3 means Set
    // failed. RunChild adds 0xFFFFFFFF when the child cannot be waited on.
    return RunChild(L"set-event " + name, [name](Platform& p) {
      auto event = p.sync.OpenEvent(name, kEventModifyState);
      if (!event) return 2u;
      return event->Set() ? 0u : 3u;
    });
  }
  std::uint32_t CreateMutexElsewhere(const std::wstring& name) override {
    return RunChild(L"mutex-exists " + name, [name](Platform& p) {
      bool existed = false;
      auto mutex = p.sync.CreateMutex(name, false, &existed);
      if (!mutex) return 2u;
      // kErrorAlreadyExists is reported as the exit code when the name was already taken. The
      // child's mutex goes away with the child.
      return existed ? kErrorAlreadyExists : 0u;
    });
  }
  std::uint32_t ReadDwordElsewhere(const std::wstring& path, const std::wstring& name) override {
    // Open and query failures come back as 1000000 plus the error, and a wrong type or size comes
    // back as 2000000. Callers can tell these apart from real data only when stored values stay
    // below 1000000.
    return RunChild(L"reg-read " + path + L" " + name, [path, name](Platform& p) {
      std::uint32_t error = 0;
      auto key = p.registry.OpenKey(RegistryRoot::kCurrentUser, path, kKeyQueryValue, &error);
      if (!key) return 1000000 + error;
      std::uint32_t type = 0;
      std::vector<std::byte> data;
      error = key->QueryValue(name, &type, &data);
      if (error != kErrorSuccess) return 1000000 + error;
      if (type != kRegDword || data.size() != 4) return 2000000u;
      std::uint32_t value = 0;
      // The four bytes are read little-endian from the last byte down. Bytes 78 56 34 12 give
      // 0x12345678.
      for (int i = 3; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint32_t>(data[i]);
      return value;
    });
  }
  std::uint32_t WriteDwordElsewhere(const std::wstring& path, const std::wstring& name,
                                    std::uint32_t value) override {
    return RunChild(L"reg-write " + path + L" " + name, [path, name, value](Platform& p) {
      std::uint32_t error = 0;
      // CreateKey rather than OpenKey, so a missing path is created before the write.
      auto key = p.registry.CreateKey(RegistryRoot::kCurrentUser, path, kKeySetValue, &error);
      if (!key) return 1000000 + error;
      std::vector<std::byte> data;
      // This is the inverse of the read: low byte first, so 0x12345678 is stored as 78 56 34 12.
      for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
      error = key->SetValue(name, kRegDword, data);
      return error == kErrorSuccess ? 0u : 1000000 + error;
    });
  }

  std::optional<std::wstring> PlanDescription(const Guid& plan) override {
    return machine_.PowerPlanDescription(plan);
  }
  std::optional<std::uint32_t> SettingAttributes(const Guid& subgroup,
                                                 const Guid& setting) override {
    return machine_.PowerSettingAttributes(subgroup, setting);
  }
  // Every start of a program named powercfg.exe, whatever its folder.
  std::vector<std::wstring> PowerCfgRuns(std::size_t count) override {
    std::vector<std::wstring> runs;
    // RunUntil evaluates the lambda repeatedly, so runs is rebuilt from scratch on each pass
    // instead of accumulating duplicates. Only launches with a nonzero started count. After the
    // 30000 timeout, whatever was found is returned, even if it is fewer than count.
    machine_.RunUntil(
        [&] {
          runs.clear();
          for (const SimMachine::LaunchRecord& launch : machine_.Launches()) {
            const std::wstring& program = launch.application;
            const auto slash = program.find_last_of(L'\\');
            // The name is compared case-insensitively after the last backslash.
            // "C:\Windows\System32\POWERCFG.EXE" counts; a program with no backslash is compared
            // whole.
            const std::wstring file =
                slash == std::wstring::npos ? program : program.substr(slash + 1);
            if (SameAsciiIgnoringCase(file, L"powercfg.exe") && launch.started != 0)
              runs.push_back(launch.command_line);
          }
          return runs.size() >= count;
        },
        30000);
    return runs;
  }

  // A few services as a desktop has them: two sharing one host process,
  // one stopped.
  bool PrepareServices() override {
    if (services_prepared_) return true;
    // The flag is set before anything is added, so repeated calls, including the one inside
    // InstallTestService, add no duplicate services.
    services_prepared_ = true;
    // The host runs as SYSTEM in session 0, and both share-process services name it as their host.
    const Pid host = machine_.Spawn({.image = L"svchost.exe",
                                     .path = L"C:\\Windows\\system32\\svchost.exe",
                                     .user = L"SYSTEM",
                                     .domain = L"NT AUTHORITY",
                                     .session = 0});
    machine_.AddService({.name = L"PlugPlay",
                         .display_name = L"Plug and Play",
                         .type = kServiceWin32ShareProcess,
                         .start_type = kServiceAutoStart,
                         .running = true,
                         .host = host});
    machine_.AddService({.name = L"RpcSs",
                         .display_name = L"Remote Procedure Call (RPC)",
                         .type = kServiceWin32ShareProcess,
                         .start_type = kServiceAutoStart,
                         .running = true,
                         .host = host,
                         .stopping = sim::ServiceStopping::kRefuses});
    // Only names are given here; every other field keeps its default.
    machine_.AddService({.name = L"Spooler", .display_name = L"Print Spooler"});
    return true;
  }
  std::wstring InstallTestService(bool refuses_stop) override {
    PrepareServices();
    // The counter makes each call's name new: ZPTestService1, then ZPTestService2, and so on.
    const std::wstring name = L"ZPTestService" + std::to_wstring(++test_services_);
    machine_.AddService(
        {.name = name,
         .display_name = L"ZPGovernor test service",
         .host_image = L"zp_test_service.exe",
         .stop_ms = 250,
         .stopping = refuses_stop ? sim::ServiceStopping::kRefuses : sim::ServiceStopping::kStops});
    return name;
  }

  std::wstring RegistryPath() override { return L"Software\\ZPGovernorTests\\run"; }
  std::wstring Folder() override {
    // The folder is requested on every call, and each call returns the same path.
    const std::wstring folder = self_.system.TempFolder() + L"\\zp-contract";
    self_.files.CreateFolder(folder);
    return folder;
  }

  bool WaitUntil(const std::function<bool()>& done) override {
    // The 30000 limit is virtual time, the same bound used by RunChild and PowerCfgRuns.
    return machine_.RunUntil(done, 30000);
  }
  // Virtual time: a wait or a sleep takes exactly its time.
  TimeTolerance Tolerance() override { return {0, 0}; }

  // An empty string means no capability is lacking on this backend.
  std::string Lacks(Capability) override { return {}; }
  Scripting* Scripts() override { return this; }
  // Fault injection is passed straight to the machine; path, error, count and status keep the
  // machine's meaning.
  void FailOpens(const std::wstring& path, std::uint32_t error, int count) override {
    machine_.FailOpens(path, error, count);
  }
  void LimitDiskSpace(std::uint64_t bytes) override { machine_.SetDiskSpace(bytes); }
  void FailSnapshots(NtStatus status, int count) override { machine_.FailSnapshots(status, count); }

 private:
  static ProcessSpec SelfSpec() {
    return {.image = L"zp_unit_tests.exe",
            .path = L"C:\\Tests\\zp_unit_tests.exe",
            .command_line = L"C:\\Tests\\zp_unit_tests.exe"};
  }
  // Children are parented to the test's own process, and the command line quotes the path. For
  // "exit 3" this gives "\"C:\\Tests\\zp_test_child.exe\" exit 3".
  ProcessSpec ChildSpec(const std::wstring& arguments) const {
    return {.image = kChildImage,
            .path = kChildPath,
            .command_line = L"\"" + std::wstring(kChildPath) + L"\" " + arguments,
            .parent = me_};
  }
  std::unique_ptr<Target> Adopt(Pid pid) {
    auto handle = self_.processes.Open(pid, kAllAccess);
    // When the open fails, no SimTarget exists, so nothing will end that process.
    if (!handle) return nullptr;
    return std::make_unique<SimTarget>(machine_, pid, std::move(handle));
  }
  // Runs a short-lived program to its end and gives its exit code.
  std::uint32_t RunChild(const std::wstring& arguments,
                         std::function<std::uint32_t(Platform&)> main) {
    auto target = Adopt(machine_.Launch(ChildSpec(arguments), std::move(main)));
    // 0xFFFFFFFF means the child could not be adopted or was not signalled within 30 s. In that
    // case the target's destructor still ends a running child with 99.
    if (!target || self_.sync.Wait(target->Process(), 30000) != kWaitObject0) return 0xFFFFFFFFu;
    std::uint32_t code = 0xFFFFFFFFu;
    // The result of ExitCode is ignored; if it does not write code, 0xFFFFFFFF is returned.
    self_.processes.ExitCode(target->Process(), &code);
    return code;
  }

  SimMachine machine_;
  Pid me_;
  // self_ is a reference into machine_ and is valid only as long as the machine lives.
  Platform& self_;
  bool services_prepared_ = false;
  int test_services_ = 0;
};

}  // namespace

// Each call builds a new machine, so no state carries over between tests.
std::unique_ptr<Backend> MakeBackend() {
  return std::make_unique<SimBackend>();
}

}  // namespace zp::contract
