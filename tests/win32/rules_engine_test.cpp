// The per-process rules of the governor against real processes under Wine:
// the engine runs in this process on the real platform, one cycle at a time,
// with its configuration stored where companion programs store it, and
// zp_test_child.exe (or a copy of it under another name) as the governed
// programs. The power-plan rules need the stand-in power library (the
// zp_win32_power_contract run), and the run-program rule a display for its
// stand-in shell window (the zp_win32_rules_desktop run); they skip
// elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/registry_values.h"
#include "contract.h"
#include "engine/governor.h"
#include "fake_power/fake_power_store.h"
#include "ledger/ledger_journal.h"
#include "memory/usage_counters.h"
#include "platform/win32/win.h"
#include "power/vista_power.h"
#include "test_support.h"

namespace {

using namespace zp::platform;
using zp::engine::Governor;
using zp::test::Child;
using zp::test::Machine;
using zp::test::ScratchFolder;
using zp::test::UniqueName;
using zp::test::WaitUntil;

// What every test's document starts with: a short cycle, and no restraint,
// so that a busy child (or anything else in the prefix) is governed only by
// the rule under test.
std::wstring Document(std::wstring_view rules) {
  const std::wstring common =
      L"[OutOfControlProcessRestraint]\r\nOocOn=False\r\n"
      L"[Performance]\r\nUpdateSpeedCore=100\r\n";
  return common + std::wstring(rules);
}

// The configuration document as companion programs store it (UTF-16LE with a
// byte-order mark in the user's registry value Config), removed again when
// the test ends, however it ends.
class StoredConfig {
 public:
  StoredConfig() = default;
  ~StoredConfig() {
    zp::config::DeleteValue(Machine().registry, RegistryRoot::kCurrentUser,
                            zp::config::kDedodezoKey, L"Config");
  }
  StoredConfig(const StoredConfig&) = delete;
  StoredConfig& operator=(const StoredConfig&) = delete;

  bool Store(std::wstring_view rules) {
    std::vector<std::byte> bytes = {std::byte{0xFF}, std::byte{0xFE}};
    const auto utf16 = zp::config::Utf16Bytes(Document(rules), false);
    bytes.insert(bytes.end(), utf16.begin(), utf16.end());
    return zp::config::WriteBinary(Machine().registry, RegistryRoot::kCurrentUser,
                                   zp::config::kDedodezoKey, L"Config", bytes);
  }
};

// The engine's debug trace, kept for failure messages.
class RecordingDebug : public DebugOutput {
 public:
  void Write(std::wstring_view text) override { lines_.emplace_back(text); }
  // The lines that contain `part`, one a line.
  std::string With(std::wstring_view part) const {
    std::string found;
    for (const std::wstring& line : lines_) {
      if (line.find(part) != std::wstring::npos) found += "\n  " + zp::contract::Narrow(line);
    }
    return found;
  }

 private:
  std::vector<std::wstring> lines_;
};

Platform Recorded(RecordingDebug& debug) {
  Platform& m = Machine();
  return Platform{m.clock, m.sync,     m.threads, m.processes, m.native, m.system,
                  m.files, m.registry, m.desktop, debug,       m.power,  m.services};
}

// The engine in this process: started by the test, shut down (giving back
// what it changed) when the test ends, however it ends.
class InProcessEngine {
 public:
  InProcessEngine() : platform_(Recorded(debug_)), governor_(platform_, process_) {
    // The entry thread makes the gaming event before the governor starts.
    process_.gaming_event = Machine().sync.CreateEvent(zp::engine::kGamingEvent, true, false);
  }
  ~InProcessEngine() {
    if (started_) governor_.Shutdown();
  }
  InProcessEngine(const InProcessEngine&) = delete;
  InProcessEngine& operator=(const InProcessEngine&) = delete;

  std::uint32_t Start() {
    const std::uint32_t code = governor_.Startup();
    started_ = code == Governor::kOk;
    return code;
  }
  // Exactly `count` cycles; false when the engine left its loop.
  bool Cycles(int count) {
    for (int i = 0; i < count; ++i) {
      if (!governor_.RunCycle()) return false;
    }
    return true;
  }
  // Cycles until `done` holds (asked before each cycle); false when it does
  // not within the deadline. The default leaves a lingering child (which
  // ends by itself after a minute) running when the deadline passes, so a
  // failure says what the engine did not do rather than that a child left.
  bool CycleUntil(const std::function<bool()>& done,
                  std::chrono::seconds deadline = std::chrono::seconds(40)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until || !governor_.RunCycle()) return false;
    }
    return true;
  }
  bool Manages(Pid pid) const { return governor_.table().contains(pid); }
  // The engine's trace lines that contain `part`, for failure messages.
  std::string Trace(std::wstring_view part) const { return debug_.With(part); }
  // For failure messages: what the engine made of a process.
  std::string Admission(Pid pid) const {
    if (Manages(pid)) return "managed";
    return governor_.unmanaged().contains(pid) ? "refused" : "not seen";
  }
  // Whether the gaming event is set (a manual-reset event: a zero wait does
  // not take it).
  bool GamingEventSet() {
    return process_.gaming_event && Machine().sync.Wait(*process_.gaming_event, 0) == kWaitObject0;
  }

 private:
  RecordingDebug debug_;
  Platform platform_;
  zp::engine::EngineProcess process_;
  Governor governor_;
  bool started_ = false;
};

bool Runs(Child& child) {
  return child.Process() != nullptr && !child.WaitForExit(0);
}

std::uint32_t ClassOf(Child& child) {
  return Machine().processes.PriorityClass(*child.Process());
}

std::uint64_t MaskOf(Child& child) {
  std::uint64_t process_mask = 0;
  std::uint64_t system_mask = 0;
  Machine().processes.AffinityMask(*child.Process(), &process_mask, &system_mask);
  return process_mask;
}

// A file's text, read as UTF-8 (ASCII here); nullopt while it does not exist.
std::optional<std::wstring> ReadText(const std::wstring& path) {
  const zp::platform::win32::UniqueHandle file(::CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return std::nullopt;
  std::string bytes(4096, '\0');
  DWORD read = 0;
  if (!::ReadFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) {
    return std::nullopt;
  }
  return std::wstring(bytes.begin(), bytes.begin() + read);
}

// Wine gives its processes a high-integrity token, so the engine starts the
// programs of its rules as the desktop user, whose token it takes from the
// owner of the shell's "Progman" window; Wine's own desktop has no such
// window. This hidden one, of the test process, stands in for it (a window
// needs a display: the zp_win32_rules_desktop test runs on a virtual one).
class ShellWindowStandIn {
 public:
  ShellWindowStandIn() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = ::DefWindowProcW;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = kClass;
    registered_ = ::RegisterClassW(&window_class) != 0;
    if (!registered_) return;
    window_ = ::CreateWindowExW(0, kClass, L"Program Manager", WS_POPUP, 0, 0, 1, 1, nullptr,
                                nullptr, window_class.hInstance, nullptr);
  }
  ~ShellWindowStandIn() {
    if (window_ != nullptr) ::DestroyWindow(window_);
    if (registered_) ::UnregisterClassW(kClass, ::GetModuleHandleW(nullptr));
  }
  ShellWindowStandIn(const ShellWindowStandIn&) = delete;
  ShellWindowStandIn& operator=(const ShellWindowStandIn&) = delete;

  bool ok() const { return window_ != nullptr; }

 private:
  static constexpr const wchar_t* kClass = L"Progman";
  bool registered_ = false;
  HWND window_ = nullptr;
};

bool Elevated() {
  std::uint32_t level = 0;
  return Machine().processes.IntegrityLevel(Machine().processes.CurrentId(), &level) != 0 ||
         level > 8192;
}

constexpr std::uint32_t kTerminatedByRule = 1;
constexpr std::uint32_t kTerminatedOverInstanceLimit = 0;

class RulesUnderWine : public testing::Test {
 protected:
  void SetUp() override {
    // An engine of another test (or a user's) would keep this one from
    // starting, and govern the children too.
    ASSERT_EQ(Machine().sync.OpenMutex(zp::engine::kInstanceMutexLocal, kMutantQueryState), nullptr)
        << "an engine is running in this prefix";
  }
  StoredConfig config_;
};

// The disallowed rule ends a listed program within two cycles (exit code 1);
// a program also on AllowedProcesses keeps running. A second disallowed
// program, never allowed, shows the rule pass has run in every case.
TEST_F(RulesUnderWine, DisallowedProgramIsEndedWithinTwoCyclesUnlessAllowed) {
  ScratchFolder folder(L"zp-rules");
  ASSERT_TRUE(folder.created());
  const std::wstring other = folder.CopyOfChild(L"zp_other_child.exe");
  ASSERT_FALSE(other.empty()) << ::GetLastError();
  struct Case {
    const wchar_t* allowed;
    bool child_runs;
  };
  const Case cases[] = {
      {L"", false},
      {L"zp_test_child.exe", true},
      {L"ZP_TEST_*.exe", true},
      {L"zp_test_child.ex", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "AllowedProcesses=" << zp::contract::Narrow(c.allowed));
    ASSERT_TRUE(config_.Store(
        L"[ProcessAllowances]\r\nDisallowedProcesses=zp_test_child.exe,zp_other_child.exe\r\n"
        L"AllowedProcesses=" +
        std::wstring(c.allowed) + L"\r\n"));
    const auto child = Child::Lingering();
    const auto sentinel = Child::Lingering(L"wait-event", other);
    ASSERT_TRUE(child && child->Process() && sentinel && sentinel->Process());
    InProcessEngine engine;
    ASSERT_EQ(engine.Start(), Governor::kOk);
    ASSERT_TRUE(engine.Cycles(2));
    ASSERT_TRUE(sentinel->WaitForExit()) << "the disallowed program still runs after two cycles ("
                                         << engine.Admission(sentinel->Id()) << ")";
    EXPECT_EQ(sentinel->ExitCode(), kTerminatedByRule);
    if (c.child_runs) {
      EXPECT_TRUE(Runs(*child)) << "ended with " << child->ExitCode();
      EXPECT_TRUE(engine.Manages(child->Id()));
    } else {
      ASSERT_TRUE(child->WaitForExit()) << "the disallowed child still runs after two cycles ("
                                        << engine.Admission(child->Id()) << ")";
      EXPECT_EQ(child->ExitCode(), kTerminatedByRule);
    }
  }
}

// Three instances of a program limited to three run; a fourth is ended
// (exit code 0) as soon as a snapshot shows it. Once one of the three has
// ended, a new instance may run.
TEST_F(RulesUnderWine, FourthInstanceOfAProgramLimitedToThreeIsEnded) {
  ASSERT_TRUE(
      config_.Store(L"[ProcessAllowances]\r\nInstanceLimitedProcesses=zp_test_child.exe;3\r\n"));
  std::vector<std::unique_ptr<Child>> three;
  for (int i = 0; i < 3; ++i) {
    three.push_back(Child::Lingering());
    ASSERT_TRUE(three.back() && three.back()->Process());
  }
  InProcessEngine engine;
  ASSERT_EQ(engine.Start(), Governor::kOk);
  ASSERT_TRUE(engine.CycleUntil([&] {
    return std::all_of(three.begin(), three.end(),
                       [&](const auto& child) { return engine.Manages(child->Id()); });
  })) << "the first three instances were not all admitted";

  const auto fourth = Child::Lingering();
  ASSERT_TRUE(fourth && fourth->Process());
  ASSERT_TRUE(engine.Cycles(2));
  ASSERT_TRUE(fourth->WaitForExit()) << "the fourth instance still runs after two cycles ("
                                     << engine.Admission(fourth->Id()) << ")";
  EXPECT_EQ(fourth->ExitCode(), kTerminatedOverInstanceLimit);
  EXPECT_FALSE(engine.Manages(fourth->Id()));
  for (const auto& child : three) {
    EXPECT_TRUE(Runs(*child)) << "one of the first three ended with " << child->ExitCode();
    EXPECT_TRUE(engine.Manages(child->Id()));
  }

  // The limit counts the instances that run now, not those ever seen.
  const Pid gone = three.front()->Id();
  three.front().reset();  // asks it to end and waits
  ASSERT_TRUE(engine.CycleUntil([&] { return !engine.Manages(gone); }));
  const auto next = Child::Lingering();
  ASSERT_TRUE(next && next->Process());
  ASSERT_TRUE(engine.CycleUntil([&] { return engine.Manages(next->Id()); }))
      << "the instance that took the ended one's place was not admitted (running: " << Runs(*next)
      << ")";
  EXPECT_TRUE(Runs(*next));
}

// A default affinity and a default priority class reach a program that runs
// when the engine starts and one that starts later; a program the rules do
// not name keeps what it was started with. A mask the user sets afterwards
// stands until the configuration is reloaded.
TEST_F(RulesUnderWine, DefaultAffinityAndPriorityClassAreAppliedToNewPrograms) {
  std::uint64_t own_mask = 0;
  std::uint64_t system_mask = 0;
  const auto self =
      Machine().processes.Open(Machine().processes.CurrentId(), kProcessQueryLimitedInformation);
  ASSERT_NE(self, nullptr);
  ASSERT_TRUE(Machine().processes.AffinityMask(*self, &own_mask, &system_mask));
  if ((system_mask & (system_mask - 1)) == 0) {
    GTEST_SKIP() << "one processor: a default affinity cannot differ from the full mask";
  }
  // The highest processor: a mask no program is started with.
  int cpu = 63;
  while ((system_mask >> cpu & 1) == 0) --cpu;
  const std::uint64_t rule_mask = std::uint64_t{1} << cpu;
  ASSERT_TRUE(
      config_.Store(L"[ProcessDefaults]\r\nDefaultPriorities=zp_test_child.exe,16384\r\n"
                    L"DefaultAffinities=zp_test_child.exe," +
                    std::to_wstring(cpu) + L"\r\n"));

  ScratchFolder folder(L"zp-rules");
  ASSERT_TRUE(folder.created());
  const std::wstring other_path = folder.CopyOfChild(L"zp_other_child.exe");
  ASSERT_FALSE(other_path.empty());
  const auto early = Child::Lingering();
  const auto other = Child::Lingering(L"wait-event", other_path);
  ASSERT_TRUE(early && early->Process() && other && other->Process());
  const std::uint64_t started_mask = MaskOf(*other);
  ASSERT_NE(started_mask, rule_mask);
  ASSERT_EQ(ClassOf(*early), kNormalPriorityClass);

  InProcessEngine engine;
  ASSERT_EQ(engine.Start(), Governor::kOk);
  const auto applied = [&](Child& child) {
    return MaskOf(child) == rule_mask && ClassOf(child) == kBelowNormalPriorityClass;
  };
  EXPECT_TRUE(engine.CycleUntil([&] { return applied(*early); }))
      << "mask " << MaskOf(*early) << ", class " << ClassOf(*early) << " ("
      << engine.Admission(early->Id()) << ")";

  const auto late = Child::Lingering();
  ASSERT_TRUE(late && late->Process());
  EXPECT_TRUE(engine.CycleUntil([&] { return applied(*late); }))
      << "mask " << MaskOf(*late) << ", class " << ClassOf(*late) << " ("
      << engine.Admission(late->Id()) << ")";

  EXPECT_TRUE(engine.Manages(other->Id())) << engine.Admission(other->Id());
  EXPECT_EQ(MaskOf(*other), started_mask);
  EXPECT_EQ(ClassOf(*other), kNormalPriorityClass);

  // The user widens the mask again: left alone while nothing changes, set
  // again once the configuration is reloaded.
  ASSERT_TRUE(Machine().processes.SetAffinityMask(*early->Process(), started_mask));
  ASSERT_TRUE(engine.Cycles(5));
  EXPECT_EQ(MaskOf(*early), started_mask) << "a mask the user chose was overwritten";
  const auto change = Machine().sync.OpenEvent(zp::engine::kConfigChangeEvent, kEventModifyState);
  ASSERT_NE(change, nullptr) << "the engine made no change event";
  ASSERT_TRUE(change->Set());
  EXPECT_TRUE(engine.CycleUntil([&] { return MaskOf(*early) == rule_mask; }))
      << "mask " << MaskOf(*early) << " after the reload";
}

// A watchdog rule that ends a program staying above a processor threshold
// for a moment ends the busy one (exit code 1) and leaves an idle instance of
// the same program alone.
TEST_F(RulesUnderWine, WatchdogEndsAProgramThatStaysBusy) {
  const std::wstring calm_name = UniqueName(L"zp-child-calm");
  const auto calm = Machine().sync.CreateEvent(calm_name, true, false);
  ASSERT_NE(calm, nullptr);
  const auto busy = Child::Lingering(L"busy 2 " + calm_name);
  ASSERT_TRUE(busy && busy->Process());

  // What share the busy child gets depends on what else runs: measure it
  // over a second of its processor time and set the threshold well below.
  const zp::test::ShareMeter first_second(busy->Id());
  ASSERT_TRUE(WaitUntil([&] { return first_second.Used() >= 10'000'000; }, std::chrono::minutes(2)))
      << "the child got " << first_second.Used() / 10'000 << " ms of processor time";
  const int threshold = std::max(1, static_cast<int>(first_second.Percent() / 4));
  std::printf("note: the busy child got %.0f %% of the machine; watchdog threshold %d %%\n",
              first_second.Percent(), threshold);
  const auto idle = Child::Lingering();
  ASSERT_TRUE(idle && idle->Process());
  // Terminate, processor metric, above the threshold for 1.5 s.
  ASSERT_TRUE(config_.Store(L"[AdvancedRules]\r\nWatchdogRules2=zp_test_child.exe;0;0;" +
                            std::to_wstring(threshold) + L";1500;0;0;1;-;-;-;-\r\n"));

  InProcessEngine engine;
  ASSERT_EQ(engine.Start(), Governor::kOk);
  ASSERT_TRUE(engine.CycleUntil([&] { return !Runs(*busy); }))
      << "the busy child still runs (" << engine.Admission(busy->Id()) << ")";
  EXPECT_EQ(busy->ExitCode(), kTerminatedByRule);
  EXPECT_TRUE(Runs(*idle)) << "the idle child ended with " << idle->ExitCode();
  EXPECT_TRUE(engine.Manages(idle->Id()));
}

// A watchdog rule that runs a program hands it the process id in decimal for
// "%1" and the display name for "%2"; the process itself keeps running.
TEST_F(RulesUnderWine, WatchdogRunsAProgramWithTheProcessIdForPercentOne) {
  ScratchFolder folder(L"zp-rules");
  ASSERT_TRUE(folder.created());
  // The started program must not match the rule itself.
  const std::wstring recorder = folder.CopyOfChild(L"zp_arg_recorder.exe");
  ASSERT_FALSE(recorder.empty());
  const std::wstring record = folder.File(L"args.txt");
  std::optional<ShellWindowStandIn> shell;
  if (Elevated() && ::FindWindowW(L"Progman", nullptr) == nullptr) {
    shell.emplace();
    if (!shell->ok()) {
      GTEST_SKIP() << "an elevated engine starts programs as the desktop user, and Wine has no "
                      "shell window to take the user from; the stand-in window needs a display "
                      "(the zp_win32_rules_desktop test)";
    }
  }
  const auto target = Child::Lingering();
  ASSERT_TRUE(target && target->Process());
  // Run a program, processor metric below 101 % (always) for 0 ms.
  ASSERT_TRUE(
      config_.Store(L"[AdvancedRules]\r\nWatchdogRules2=zp_test_child.exe;8;0;101;0;0;0;2;" +
                    recorder + L";record-args " + record + L" %1 %2;-;-\r\n"));

  InProcessEngine engine;
  ASSERT_EQ(engine.Start(), Governor::kOk);
  std::optional<std::wstring> text;
  ASSERT_TRUE(engine.CycleUntil([&] { return (text = ReadText(record)).has_value(); }))
      << "the program never ran (target " << engine.Admission(target->Id()) << ")"
      << engine.Trace(L"ProcessEnder") << engine.Trace(L"Watchdog");
  EXPECT_EQ(*text, std::to_wstring(target->Id()) + L"\nzp_test_child.exe\n");
  EXPECT_TRUE(Runs(*target));
}

// A watchdog restart of a process that hosts a service stops the service
// and starts it again: the service manager then reports it running in a new
// process, and the old one has ended. (Ending the process and starting its
// program as an ordinary child would leave the manager reporting the dead
// process.)
TEST_F(RulesUnderWine, WatchdogRestartOfAServiceHostRestartsTheService) {
  const auto backend = zp::contract::MakeBackend();  // removes the service again
  const std::wstring name = backend->InstallTestService(false);
  ASSERT_FALSE(name.empty());
  std::uint32_t error = 0;
  const auto manager = Machine().services.OpenManager(kScManagerConnect, &error);
  ASSERT_NE(manager, nullptr) << error;
  const auto service =
      manager->OpenService(name, kServiceQueryStatus | kServiceStart | kServiceStop, &error);
  ASSERT_NE(service, nullptr) << error;
  const auto status = [&] {
    ServiceStatus now;
    service->QueryStatus(&now);
    return now;
  };
  ASSERT_EQ(service->Start(), kErrorSuccess);
  ASSERT_TRUE(WaitUntil([&] { return status().current_state == kServiceRunning; }));
  const Pid first_host = status().process_id;
  ASSERT_NE(first_host, 0u);
  const auto first_process = Machine().processes.Open(first_host, kSynchronize);
  ASSERT_NE(first_process, nullptr);

  // Restart, processor metric below 101 % (always) for 0 ms. Services may
  // run under an account of their own, so every user's processes are
  // governed.
  ASSERT_TRUE(config_.Store(
      L"[Performance]\r\nManageOnlyCurrentUser=False\r\n"
      L"[AdvancedRules]\r\nWatchdogRules2=zp_test_service.exe;1;0;101;0;0;0;2;-;-;-;-\r\n"));
  InProcessEngine engine;
  ASSERT_EQ(engine.Start(), Governor::kOk);
  // The new host matches the rule too, so the test stops cycling as soon as
  // the first restart shows.
  ASSERT_TRUE(engine.CycleUntil(
      [&] {
        const ServiceStatus now = status();
        return now.current_state == kServiceRunning && now.process_id != 0 &&
               now.process_id != first_host;
      },
      std::chrono::seconds(90)))
      << "state " << status().current_state << ", process " << status().process_id
      << " (first host " << first_host << ", " << engine.Admission(first_host) << ")";
  EXPECT_EQ(Machine().sync.Wait(*first_process, 30'000), kWaitObject0)
      << "the first host still runs";
}

// Wine runs every process at high integrity and its desktop has no
// "Progman" window, so an elevated engine finds no desktop user to start
// programs as (WatchdogRunsAProgram... brings a stand-in window). When this
// fails, Wine changed: the stand-in may no longer be needed.
TEST(RulesWineGap, ElevatedWithoutAShellWindow) {
  if (!zp::test::UnderWine()) GTEST_SKIP() << "a Wine behaviour";
  std::printf("note: Wine has no shell window; the run-program rule is proven with a stand-in\n");
  std::uint32_t level = 0;
  ASSERT_EQ(Machine().processes.IntegrityLevel(Machine().processes.CurrentId(), &level), 0u);
  EXPECT_EQ(level, 0x3000u) << "Wine no longer runs its processes at high integrity";
  EXPECT_EQ(::FindWindowW(L"Progman", nullptr), nullptr) << "Wine now has a shell window";
}

// The power-plan rules, with the stand-in power library.
class RulesPowerUnderWine : public RulesUnderWine {
 protected:
  void SetUp() override {
    RulesUnderWine::SetUp();
    if (HasFatalFailure()) return;
    if (!Machine().power.Available()) {
      GTEST_SKIP() << "needs the stand-in power library (the zp_win32_power_contract test)";
    }
    // A fresh store (the stock plans, Balanced active), and the user's own
    // plan, named like a stock plan: only its GUID tells it apart.
    ::RegDeleteTreeW(HKEY_CURRENT_USER, zp::fake_power::kStoreKey);
    ASSERT_EQ(Machine().power.Duplicate(kBalancedPlan, std::nullopt, &users_plan_), kErrorSuccess);
    ASSERT_EQ(Machine().power.SetActivePlan(users_plan_), kErrorSuccess);
  }
  void TearDown() override {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, zp::fake_power::kStoreKey);
    zp::test::DeleteLedgerJournal();
  }

  static Guid ActivePlan() {
    Guid plan;
    return Machine().power.ActivePlan(&plan) == kErrorSuccess ? plan : Guid{};
  }
  static std::string Text(const Guid& plan) { return zp::contract::Narrow(GuidText(plan)); }

  Guid users_plan_;
};

// A program with a plan of its own switches to that plan while it runs; the
// user's plan, noted for a crash, comes back only when the last such program
// has ended.
TEST_F(RulesPowerUnderWine, PlanRuleHoldsWhileItsProgramsRunAndGivesTheUsersPlanBack) {
  ASSERT_TRUE(config_.Store(
      L"[ProcessDefaults]\r\nDefaultPowerSchemes=zp_test_child.exe;High performance\r\n"));
  auto first = Child::Lingering();
  ASSERT_TRUE(first && first->Process());
  InProcessEngine engine;
  ASSERT_EQ(engine.Start(), Governor::kOk);
  ASSERT_TRUE(engine.CycleUntil([] { return ActivePlan() == kHighPerformancePlan; }))
      << "active plan " << Text(ActivePlan()) << " (" << engine.Admission(first->Id()) << ")";
  const std::optional<zp::ledger::Note> noted = zp::test::ActivePlanNote();
  ASSERT_TRUE(noted.has_value()) << "the user's plan was not noted for a crash; "
                                 << zp::test::DescribeLedger();
  EXPECT_EQ(noted->user.plan, users_plan_);
  EXPECT_EQ(noted->applied.plan, kHighPerformancePlan);

  auto second = Child::Lingering();
  ASSERT_TRUE(second && second->Process());
  ASSERT_TRUE(engine.CycleUntil([&] { return engine.Manages(second->Id()); }));
  const Pid first_pid = first->Id();
  first.reset();  // asks it to end and waits
  ASSERT_TRUE(engine.CycleUntil([&] { return !engine.Manages(first_pid); }));
  EXPECT_EQ(ActivePlan(), kHighPerformancePlan) << "given back while a program of the rule runs";

  second.reset();
  EXPECT_TRUE(engine.CycleUntil([&] { return ActivePlan() == users_plan_; }))
      << "active plan " << Text(ActivePlan());
  EXPECT_TRUE(zp::test::LedgerJournalEmpty())
      << "the crash note outlived the rule: " << zp::test::DescribeLedger();
}

// A program on AutomaticHighPerfModeProcessPaths puts the machine into
// high-performance mode (once, however many such programs run: counted once,
// the gaming event set) and the last one to end gives the user's plan back.
TEST_F(RulesPowerUnderWine, HighPerformanceModeWhileAListedProgramRuns) {
  ASSERT_TRUE(config_.Store(
      L"[Classifications]\r\nAutomaticHighPerfModeProcessPaths=*\\zp_test_child.exe\r\n"));
  zp::memory::UsageCounters counters(Machine());
  const std::uint64_t entered_before = counters.Read(L"HPMode");
  InProcessEngine engine;
  ASSERT_EQ(engine.Start(), Governor::kOk);
  ASSERT_TRUE(engine.Cycles(1));
  EXPECT_EQ(ActivePlan(), users_plan_) << "switched with no listed program running";
  EXPECT_FALSE(engine.GamingEventSet());

  auto first = Child::Lingering();
  auto second = Child::Lingering();
  ASSERT_TRUE(first && first->Process() && second && second->Process());
  ASSERT_TRUE(engine.CycleUntil([] { return ActivePlan() == zp::power::kCustomHighPerfPlan; }))
      << "active plan " << Text(ActivePlan()) << " (" << engine.Admission(first->Id()) << ")";
  ASSERT_TRUE(engine.CycleUntil(
      [&] { return engine.Manages(first->Id()) && engine.Manages(second->Id()); }));
  EXPECT_TRUE(engine.GamingEventSet());
  EXPECT_EQ(counters.Read(L"HPMode"), entered_before + 1);
  const std::optional<zp::ledger::Note> noted = zp::test::ActivePlanNote();
  ASSERT_TRUE(noted.has_value()) << "the user's plan was not noted for a crash; "
                                 << zp::test::DescribeLedger();
  EXPECT_EQ(noted->user.plan, users_plan_);
  EXPECT_EQ(noted->applied.plan, zp::power::kCustomHighPerfPlan);

  const Pid first_pid = first->Id();
  first.reset();
  ASSERT_TRUE(engine.CycleUntil([&] { return !engine.Manages(first_pid); }));
  EXPECT_EQ(ActivePlan(), zp::power::kCustomHighPerfPlan) << "left while a listed program runs";
  EXPECT_TRUE(engine.GamingEventSet());

  second.reset();
  EXPECT_TRUE(engine.CycleUntil([&] { return ActivePlan() == users_plan_; }))
      << "active plan " << Text(ActivePlan());
  EXPECT_FALSE(engine.GamingEventSet());
  EXPECT_EQ(counters.Read(L"HPMode"), entered_before + 1);
  EXPECT_TRUE(zp::test::LedgerJournalEmpty())
      << "the crash note outlived high-performance mode: " << zp::test::DescribeLedger();
}

}  // namespace
