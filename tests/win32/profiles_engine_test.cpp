// Activity profiles with the real engine under Wine: ZPgovernor.exe runs
// beside the stand-in power library (the zp_win32_profiles run), reads a
// user profile document the test writes into the prefix's roaming
// application-data folder, and is triggered by copies of zp_test_child.exe
// under names of their own. The test service stands for a service a profile
// stops. Wine's own power library cannot switch plans, so elsewhere the tests
// skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/registry_values.h"
#include "contract.h"
#include "engine/engine_process.h"
#include "fake_power/fake_power_store.h"
#include "ledger/ledger_journal.h"
#include "ledger/target.h"
#include "memory/usage_counters.h"
#include "platform/win32/backend.h"
#include "platform/win32/win.h"
#include "power/vista_power.h"
#include "profiles/profile_registry.h"
#include "test_support.h"

namespace {

using namespace zp::platform;
using zp::contract::Narrow;
using zp::test::Child;
using zp::test::Machine;
using zp::test::UniqueName;
using zp::test::WaitUntil;

// A reload waits for the writer to settle and the next cycle then enters;
// on a machine busy with builds that can take a while.
constexpr std::chrono::seconds kDeadline{90};

std::wstring FolderOf(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

// A folder of the test's own below the temporary folder, with a copy of the
// engine and of the stand-in library (so that the override gives the engine
// the stand-in: the build's engine folder never holds it) and the trigger
// programs. Removed with what is in it when the test ends; the processes
// started from it must have ended by then.
class EngineFolder {
 public:
  EngineFolder() {
    // The tests run from the stand-ins' folder beside the build's bin folder.
    const std::wstring own = FolderOf(Machine().processes.OwnExecutablePath());
    ready_ =
        folder_.created() &&
        ::CopyFileW((own + L"..\\bin\\ZPgovernor.exe").c_str(), Engine().c_str(), FALSE) &&
        ::CopyFileW((own + L"powrprof.dll").c_str(), folder_.File(L"powrprof.dll").c_str(), FALSE);
  }

  bool ready() const { return ready_; }
  std::wstring Engine() const { return folder_.File(L"ZPgovernor.exe"); }
  // zp_test_child.exe copied in here as `name`; empty when the copy failed.
  std::wstring CopyOfChild(const std::wstring& name) const { return folder_.CopyOfChild(name); }

 private:
  zp::test::ScratchFolder folder_{L"zp-kt"};
  bool ready_ = false;
};

// A trigger program: a copy of zp_test_child.exe that waits until the test
// ends it (or ten minutes have passed, so that a test that fails to clean up
// leaves nothing behind for long).
class TriggerProcess {
 public:
  explicit TriggerProcess(const std::wstring& program) : quit_name_(UniqueName(L"zp-kt-quit")) {
    quit_ = Machine().sync.CreateEvent(quit_name_, true, false);
    if (quit_) child_ = std::make_unique<Child>(L"wait-event " + quit_name_ + L" 600000", program);
  }
  ~TriggerProcess() { End(); }
  TriggerProcess(const TriggerProcess&) = delete;
  TriggerProcess& operator=(const TriggerProcess&) = delete;

  bool started() const { return child_ && child_->Process() != nullptr; }
  // Asks it to end and waits for it.
  void End() {
    if (quit_) quit_->Set();
    child_.reset();
  }

 private:
  std::wstring quit_name_;
  std::unique_ptr<Event> quit_;
  std::unique_ptr<Child> child_;
};

// One profile of a user document.
struct ProfileText {
  std::wstring name;
  std::wstring display_name;
  std::wstring trigger;  // image name
  Guid plan;
  std::wstring plan_name;
  std::wstring service;  // none when empty
};

std::string UserDocument(const ProfileText& p) {
  // The names are plain ASCII: no JSON escapes are needed.
  std::string text = "{\"Profiles\":{\"ProfileInfo\":[{\"Name\":\"" + Narrow(p.name) +
                     "\",\"DisplayName\":\"" + Narrow(p.display_name) +
                     "\",\"Priority\":90,\"PowerProfile\":{\"ID\":\"" + Narrow(GuidText(p.plan)) +
                     "\",\"Name\":\"" + Narrow(p.plan_name) +
                     "\"},\"TriggerProcesses\":[{\"ProcessName\":\"" + Narrow(p.trigger) +
                     "\"}],\"AutoStopServices\":[";
  if (!p.service.empty()) text += "{\"ServiceName\":\"" + Narrow(p.service) + "\"}";
  return text + "],\"AutoStopProcesses\":[],\"ReadOnly\":false}]}}\r\n";
}

// The user's profile document in the prefix's roaming application-data
// folder, removed when the test ends, however it ends.
class UserProfiles {
 public:
  UserProfiles()
      : folder_(Machine().system.RoamingAppDataFolder() + L"\\Corvanta"),
        path_(folder_ + L"\\user-ktprofiles.json"),
        draft_(folder_ + L"\\" + UniqueName(L"user-ktprofiles") + L".tmp") {
    ::CreateDirectoryW(folder_.c_str(), nullptr);
  }
  ~UserProfiles() {
    if (!written_) return;
    ::DeleteFileW(path_.c_str());
    ::DeleteFileW(draft_.c_str());
  }
  UserProfiles(const UserProfiles&) = delete;
  UserProfiles& operator=(const UserProfiles&) = delete;

  // Rewrites the document in place, as an editor that truncates and writes.
  // The engine may have it open for a moment (with read sharing only), so a
  // refused open is tried again.
  bool Write(const std::string& text, bool byte_order_mark) {
    written_ = true;
    return WaitUntil([&] { return WriteFile(path_, text, byte_order_mark); },
                     std::chrono::seconds(10));
  }
  // Writes a new file beside it and renames that over the document.
  bool Replace(const std::string& text) {
    written_ = true;
    if (!WriteFile(draft_, text, true)) return false;
    return WaitUntil(
        [&] {
          return ::MoveFileExW(draft_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
        },
        std::chrono::seconds(10));
  }
  const std::wstring& path() const { return path_; }

 private:
  static bool WriteFile(const std::wstring& path, const std::string& text, bool byte_order_mark) {
    const zp::platform::win32::UniqueHandle file(::CreateFileW(
        path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    const std::string bytes =
        (byte_order_mark ? std::string("\xEF\xBB\xBF") : std::string()) + text;
    DWORD written = 0;
    return ::WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                       nullptr) &&
           written == bytes.size();
  }

  std::wstring folder_;
  std::wstring path_;
  std::wstring draft_;
  bool written_ = false;
};

bool EngineRuns() {
  return Machine().sync.OpenMutex(zp::engine::kInstanceMutexLocal, kMutantQueryState) != nullptr;
}

std::optional<Guid> ActivePlan() {
  Guid plan;
  if (Machine().power.ActivePlan(&plan) != kErrorSuccess) return std::nullopt;
  return plan;
}

std::string Text(const std::optional<Guid>& plan) {
  return plan ? Narrow(GuidText(*plan)) : "(none)";
}

// What the engine publishes for companion programs (machine-wide).
std::optional<std::wstring> Published(const wchar_t* value) {
  return zp::config::ReadString(Machine().registry, RegistryRoot::kLocalMachine,
                                zp::config::kDedodezoKey, value, 1024);
}

std::string Shown(const std::optional<std::wstring>& text) {
  return text ? "\"" + Narrow(*text) + "\"" : "(none)";
}

// The change ledger's notes, for failure messages.
std::string Notes() {
  return zp::test::DescribeLedger();
}

// The ledger's note on the active plan: the plan to give back, by GUID.
std::optional<Guid> PlanToGiveBack() {
  const std::optional<zp::ledger::Note> note = zp::test::ActivePlanNote();
  if (!note) return std::nullopt;
  return note->user.plan;
}

// The ledger notes that the service ran before the engine stopped it.
bool StopNoted(const std::wstring& service) {
  const std::vector<zp::ledger::Note> notes = zp::test::ServiceNotes(service);
  return notes.size() == 1 && notes[0].user.number == 1 && notes[0].applied.number == 0;
}

std::uint64_t SystemTimeNow() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
}

std::int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

bool SameIgnoringCase(const std::optional<std::wstring>& a, const std::wstring& b) {
  return a && zp::test::SameTextIgnoringCase(*a, b);
}

class ProfilesUnderWine : public testing::Test {
 protected:
  void SetUp() override {
    if (!Machine().power.Available()) {
      GTEST_SKIP() << "needs the stand-in power library (the zp_win32_profiles test)";
    }
    ASSERT_FALSE(EngineRuns()) << "an engine is running in this prefix";
    // The backend starts the stand-in store afresh (the stock plans,
    // Balanced active) and removes the service again.
    backend_ = zp::contract::MakeBackend();
    service_ = backend_->InstallTestService(false);
    ASSERT_FALSE(service_.empty()) << "could not install the test service";
    std::uint32_t error = 0;
    manager_ = Machine().services.OpenManager(kScManagerConnect, &error);
    ASSERT_NE(manager_, nullptr) << error;
    service_handle_ =
        manager_->OpenService(service_, kServiceQueryStatus | kServiceStart | kServiceStop, &error);
    ASSERT_NE(service_handle_, nullptr) << error;
    ASSERT_EQ(service_handle_->Start(), kErrorSuccess);
    ASSERT_TRUE(WaitUntil([&] { return ServiceState() == kServiceRunning; }));

    // The user's own plan, named like a stock plan: only its GUID tells it
    // apart, so a plan given back by name would be the wrong one.
    ASSERT_EQ(Machine().power.Duplicate(kBalancedPlan, std::nullopt, &users_plan_), kErrorSuccess);
    ASSERT_EQ(Machine().power.SetActivePlan(users_plan_), kErrorSuccess);

    ASSERT_TRUE(engine_folder_.ready())
        << "could not copy the engine and the stand-in library together";
    // A short cycle; no restraint, so that nothing else the engine does
    // touches the test's programs. Profiles are on by default.
    ASSERT_TRUE(StoreConfig(L"[OutOfControlProcessRestraint]\r\nOocOn=False\r\n"));
  }

  // The configuration document as companion programs store it, with the
  // tests' short cycle after `sections`.
  static bool StoreConfig(const std::wstring& sections) {
    std::vector<std::byte> config = {std::byte{0xFF}, std::byte{0xFE}};
    const auto utf16 =
        zp::config::Utf16Bytes(sections + L"[Performance]\r\nUpdateSpeedCore=250\r\n", false);
    config.insert(config.end(), utf16.begin(), utf16.end());
    return zp::config::WriteBinary(Machine().registry, RegistryRoot::kCurrentUser,
                                   zp::config::kDedodezoKey, L"Config", config);
  }

  void TearDown() override {
    if (!Machine().power.Available()) return;  // skipped: nothing was set up
    StopEngine();
    zp::config::DeleteValue(Machine().registry, RegistryRoot::kCurrentUser,
                            zp::config::kDedodezoKey, L"Config");
    // A test that stopped half-way may leave the notes and the published
    // profile; the next test's engine must not act on them.
    zp::test::DeleteLedgerJournal();
    for (const wchar_t* value :
         {zp::profiles::kCurrentProfileValue, zp::profiles::kCurrentProfileDisplayNameValue,
          zp::profiles::kCurrentTriggerValue}) {
      zp::config::DeleteValue(Machine().registry, RegistryRoot::kLocalMachine,
                              zp::config::kDedodezoKey, value);
    }
    ::RegDeleteTreeW(HKEY_CURRENT_USER, zp::fake_power::kStoreKey);
  }

  void StartEngine() {
    LaunchRequest request;
    request.application = engine_folder_.Engine();
    request.command_line = L"\"" + request.application + L"\"";
    engine_ = Machine().processes.Start(request);
    ASSERT_NE(engine_, nullptr) << Machine().processes.LastError();
    ASSERT_TRUE(WaitUntil(EngineRuns)) << "the engine never created its instance mutex";
  }

  // As a user stops it (/exit), by force when that fails.
  void StopEngine() {
    if (!engine_ || Machine().sync.Wait(*engine_, 0) == kWaitObject0) return;
    LaunchRequest request;
    request.application = engine_folder_.Engine();
    request.command_line = L"\"" + request.application + L"\" /exit";
    if (auto stop = Machine().processes.Start(request)) Machine().sync.Wait(*stop, 30'000);
    if (Machine().sync.Wait(*engine_, 30'000) != kWaitObject0) {
      ::TerminateProcess(zp::platform::win32::HandleOf(*engine_), 1);
      Machine().sync.Wait(*engine_, 30'000);
    }
  }

  void KillEngine() {
    ASSERT_TRUE(::TerminateProcess(zp::platform::win32::HandleOf(*engine_), 9));
    ASSERT_EQ(Machine().sync.Wait(*engine_, 30'000), kWaitObject0);
    ASSERT_TRUE(WaitUntil([] { return !EngineRuns(); }));
  }

  std::uint32_t ServiceState() {
    ServiceStatus now;
    service_handle_->QueryStatus(&now);
    return now.current_state;
  }

  // A trigger program's image name: mixed case, while the documents name it
  // in lower case (image names are compared without regard to case).
  static std::wstring TriggerName() { return UniqueName(L"ZP-KT-Trigger") + L".exe"; }
  static std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
  }

  // The profile the tests start with.
  ProfileText FirstProfile(const std::wstring& trigger) const {
    return {L"ZP Test",      L"ZP Test (shown)", Lower(trigger),
            kPowerSaverPlan, L"Power saver",     service_};
  }

  bool Entered(const ProfileText& profile) {
    return Published(zp::profiles::kCurrentProfileValue) == profile.name &&
           ActivePlan() == profile.plan &&
           (profile.service.empty() ? ServiceState() == kServiceRunning
                                    : ServiceState() == kServiceStopped);
  }
  bool Left() {
    return !Published(zp::profiles::kCurrentProfileValue) && ActivePlan() == users_plan_ &&
           ServiceState() == kServiceRunning;
  }
  // For failure messages.
  std::string State() {
    return "CurrentProfile " + Shown(Published(zp::profiles::kCurrentProfileValue)) +
           ", CurrentTrigger " + Shown(Published(zp::profiles::kCurrentTriggerValue)) +
           ", active plan " + Text(ActivePlan()) + " (the user's " + Text(users_plan_) +
           "), service state " + std::to_string(ServiceState()) + ", engine " +
           (EngineRuns() ? "runs" : "does not run");
  }

  // Declared first, so that it goes after everything started from it.
  EngineFolder engine_folder_;
  std::unique_ptr<zp::contract::Backend> backend_;
  std::unique_ptr<ServiceManager> manager_;
  std::unique_ptr<Service> service_handle_;
  std::wstring service_;
  Guid users_plan_;
  UserProfiles user_profiles_;
  std::unique_ptr<ProcessHandle> engine_;
};

// While the trigger program runs, its profile is entered: the profile's plan
// is active, the listed service is stopped, the profile is published, and
// what must be undone after a crash is noted. When the program ends, the
// user's plan (by GUID) and the service come back and the profile and the
// notes go.
TEST_F(ProfilesUnderWine, EnteredWhileTheTriggerRunsAndLeftWhenItEnds) {
  const std::wstring trigger_name = TriggerName();
  const std::wstring trigger = engine_folder_.CopyOfChild(trigger_name);
  ASSERT_FALSE(trigger.empty()) << ::GetLastError();
  const ProfileText profile = FirstProfile(trigger_name);
  ASSERT_TRUE(user_profiles_.Write(UserDocument(profile), true));
  StartEngine();
  ASSERT_FALSE(HasFatalFailure());
  const std::uint64_t before_enter = SystemTimeNow();

  TriggerProcess program(trigger);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(WaitUntil([&] { return Entered(profile); }, kDeadline)) << State();
  EXPECT_EQ(Published(zp::profiles::kCurrentProfileDisplayNameValue), L"ZP Test (shown)");
  EXPECT_TRUE(SameIgnoringCase(Published(zp::profiles::kCurrentTriggerValue), trigger_name))
      << Shown(Published(zp::profiles::kCurrentTriggerValue));
  const std::optional<std::uint64_t> entered_at =
      zp::config::ReadQword(Machine().registry, RegistryRoot::kLocalMachine,
                            zp::config::kDedodezoKey, zp::profiles::kLastChangeTimestampValue);
  ASSERT_TRUE(entered_at.has_value()) << "no KTLastChangeTimestamp";
  EXPECT_GE(*entered_at, before_enter);
  EXPECT_LE(*entered_at, SystemTimeNow());
  EXPECT_EQ(PlanToGiveBack(), users_plan_) << "the user's plan is not noted: " << Notes();
  EXPECT_TRUE(StopNoted(service_)) << "the stopped service is not noted: " << Notes();

  program.End();
  ASSERT_TRUE(WaitUntil([&] { return Left(); }, kDeadline)) << State();
  EXPECT_FALSE(Published(zp::profiles::kCurrentProfileDisplayNameValue));
  EXPECT_FALSE(Published(zp::profiles::kCurrentTriggerValue));
  const std::optional<std::uint64_t> left_at =
      zp::config::ReadQword(Machine().registry, RegistryRoot::kLocalMachine,
                            zp::config::kDedodezoKey, zp::profiles::kLastChangeTimestampValue);
  ASSERT_TRUE(left_at.has_value());
  EXPECT_GT(*left_at, *entered_at);
  EXPECT_TRUE(WaitUntil(zp::test::LedgerJournalEmpty))
      << "the notes outlived the leave: " << Notes();
}

// The user document changes while the engine runs: rewritten in place (to
// another size, then to the same size) and replaced by a renamed new file.
// Each time the active profile is left and the new tables decide what is
// entered, within seconds.
TEST_F(ProfilesUnderWine, ARewrittenDocumentTakesEffectWhileTheEngineRuns) {
  const std::wstring first_name = TriggerName();
  const std::wstring second_name = TriggerName();
  const std::wstring first = engine_folder_.CopyOfChild(first_name);
  const std::wstring second = engine_folder_.CopyOfChild(second_name);
  ASSERT_FALSE(first.empty() || second.empty()) << ::GetLastError();
  const ProfileText original = FirstProfile(first_name);
  ASSERT_TRUE(user_profiles_.Write(UserDocument(original), true));
  StartEngine();
  ASSERT_FALSE(HasFatalFailure());
  TriggerProcess first_program(first);
  ASSERT_TRUE(first_program.started());
  ASSERT_TRUE(WaitUntil([&] { return Entered(original); }, kDeadline)) << State();

  // Rewritten in place, the same trigger selects a renamed profile with
  // another plan and no service: the service comes back with the leave and
  // stays. Then once more with a document of exactly the same size, which
  // only its last-write time tells apart.
  const ProfileText alpha = {L"ZP Test Alpha",     L"ZP Test Alpha",    Lower(first_name),
                             kHighPerformancePlan, L"High performance", L""};
  ProfileText omega = alpha;
  omega.name = omega.display_name = L"ZP Test Omega";
  ASSERT_EQ(UserDocument(alpha).size(), UserDocument(omega).size());
  struct Rewrite {
    const char* how;
    const ProfileText& profile;
  };
  for (const Rewrite& rewrite : {Rewrite{"rewritten in place", alpha},
                                 Rewrite{"rewritten in place with the same size", omega}}) {
    SCOPED_TRACE(rewrite.how);
    ASSERT_TRUE(user_profiles_.Write(UserDocument(rewrite.profile), false));
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return Entered(rewrite.profile); }, kDeadline)) << State();
    std::printf("note: a document %s took effect after %lld ms\n", rewrite.how,
                static_cast<long long>(MillisecondsSince(since)));
    // Entered afresh after the leave: the plan to give back is the user's,
    // not the earlier profile's.
    EXPECT_EQ(PlanToGiveBack(), users_plan_) << Notes();
  }

  // Only the second program triggers now. The first keeps running.
  const ProfileText moved = {L"ZP Test Moved", L"ZP Test Moved", Lower(second_name),
                             kPowerSaverPlan,  L"Power saver",   service_};
  ASSERT_TRUE(user_profiles_.Replace(UserDocument(moved)));
  const auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return Left(); }, kDeadline))
      << "after replacing by rename, with only a program that no longer triggers: " << State();
  std::printf("note: a document replaced by rename took effect after %lld ms\n",
              static_cast<long long>(MillisecondsSince(since)));
  TriggerProcess second_program(second);
  ASSERT_TRUE(second_program.started());
  ASSERT_TRUE(WaitUntil([&] { return Entered(moved); }, kDeadline)) << State();
  EXPECT_TRUE(SameIgnoringCase(Published(zp::profiles::kCurrentTriggerValue), second_name))
      << Shown(Published(zp::profiles::kCurrentTriggerValue));

  second_program.End();
  EXPECT_TRUE(WaitUntil([&] { return Left(); }, kDeadline)) << State();
}

// An engine killed while a profile is active leaves its notes, the service
// stopped and the profile's plan active; the next engine starts the service
// again and gives the user's plan back at start-up, and the notes go. The
// trigger has ended by then, so nothing else could bring them back.
TEST_F(ProfilesUnderWine, KilledWhileAProfileIsActiveTheNextStartGivesEverythingBack) {
  const std::wstring trigger_name = TriggerName();
  const std::wstring trigger = engine_folder_.CopyOfChild(trigger_name);
  ASSERT_FALSE(trigger.empty()) << ::GetLastError();
  const ProfileText profile = FirstProfile(trigger_name);
  ASSERT_TRUE(user_profiles_.Write(UserDocument(profile), true));
  StartEngine();
  ASSERT_FALSE(HasFatalFailure());
  TriggerProcess program(trigger);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(WaitUntil([&] { return Entered(profile); }, kDeadline)) << State();
  ASSERT_TRUE(WaitUntil([&] { return PlanToGiveBack() && StopNoted(service_); }))
      << "no notes while the profile is active: " << Notes();

  KillEngine();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(PlanToGiveBack(), users_plan_) << "the killed engine left no plan note: " << Notes();
  EXPECT_TRUE(StopNoted(service_)) << "the killed engine left no service note: " << Notes();
  EXPECT_EQ(ServiceState(), kServiceStopped) << "nothing should have started the service yet";
  EXPECT_EQ(ActivePlan(), kPowerSaverPlan) << "nothing should have given the plan back yet";

  program.End();
  StartEngine();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(WaitUntil([&] { return ServiceState() == kServiceRunning; }, kDeadline))
      << "the service was not started again: " << State();
  EXPECT_TRUE(WaitUntil([&] { return ActivePlan() == users_plan_; }, kDeadline))
      << "the user's plan is not back: " << State();
  EXPECT_TRUE(WaitUntil(zp::test::LedgerJournalEmpty, kDeadline))
      << "the notes outlived the give-back: " << Notes();
  EXPECT_TRUE(WaitUntil([] { return !Published(zp::profiles::kCurrentProfileValue); }))
      << "the killed engine's profile is still published";
}

// One program is both a profile's trigger and on
// AutomaticHighPerfModeProcessPaths: the profile and high-performance mode
// both claim the active plan while it runs. When it ends, both let go and
// the user's own plan comes back (by GUID), with the service, and nothing
// is left noted.
TEST_F(ProfilesUnderWine, AProfileAndHighPerformanceModeFromOneProgramGiveTheUsersPlanBack) {
  const std::wstring trigger_name = TriggerName();
  const std::wstring trigger = engine_folder_.CopyOfChild(trigger_name);
  ASSERT_FALSE(trigger.empty()) << ::GetLastError();
  ASSERT_TRUE(
      StoreConfig(L"[OutOfControlProcessRestraint]\r\nOocOn=False\r\n"
                  L"[Classifications]\r\nAutomaticHighPerfModeProcessPaths=*\\" +
                  Lower(trigger_name) + L"\r\n"));
  const ProfileText profile = FirstProfile(trigger_name);
  ASSERT_TRUE(user_profiles_.Write(UserDocument(profile), true));
  zp::memory::UsageCounters counters(Machine());
  const std::uint64_t entered_before = counters.Read(L"HPMode");
  StartEngine();
  ASSERT_FALSE(HasFatalFailure());

  TriggerProcess program(trigger);
  ASSERT_TRUE(program.started());
  // Which claim is on top depends on the order within a cycle: the plan is
  // the profile's or the engine's high-performance plan.
  const auto both = [&] {
    const std::optional<Guid> active = ActivePlan();
    return counters.Read(L"HPMode") == entered_before + 1 &&
           Published(zp::profiles::kCurrentProfileValue) == profile.name &&
           (active == profile.plan || active == zp::power::kCustomHighPerfPlan) &&
           ServiceState() == kServiceStopped;
  };
  ASSERT_TRUE(WaitUntil(both, kDeadline)) << State() << ", high-performance mode entered "
                                          << counters.Read(L"HPMode") - entered_before << " times";
  EXPECT_EQ(PlanToGiveBack(), users_plan_) << "the user's plan is not noted: " << Notes();
  EXPECT_TRUE(StopNoted(service_)) << Notes();

  program.End();
  ASSERT_TRUE(WaitUntil([&] { return Left(); }, kDeadline)) << State();
  EXPECT_TRUE(WaitUntil(zp::test::LedgerJournalEmpty))
      << "the notes outlived the program: " << Notes();
  // Nothing comes back to take the plan again.
  EXPECT_FALSE(WaitUntil([&] { return ActivePlan() != users_plan_; }, std::chrono::seconds(3)))
      << State();
}

std::uint32_t ClassOf(Pid pid) {
  auto process = Machine().processes.Open(pid, kProcessQueryLimitedInformation);
  return process ? Machine().processes.PriorityClass(*process) : 0;
}

// An engine killed while a profile is active and a busy program is
// restrained leaves all three changes noted. The next engine gives back
// each: the user's plan, the service running, the program's class; and the
// notes go. The trigger has ended and the busy program calmed down by then,
// so nothing but those give-backs could bring any of them back.
TEST_F(ProfilesUnderWine, KilledWithAProfileAndARestraintTheNextStartGivesBackAll) {
  const std::wstring trigger_name = TriggerName();
  const std::wstring trigger = engine_folder_.CopyOfChild(trigger_name);
  ASSERT_FALSE(trigger.empty()) << ::GetLastError();
  const std::wstring calm_name = UniqueName(L"zp-child-calm");
  const auto calm = Machine().sync.CreateEvent(calm_name, true, false);
  ASSERT_NE(calm, nullptr);
  auto busy = Child::Lingering(L"busy 2 " + calm_name);
  ASSERT_TRUE(busy && busy->Process());
  const Pid busy_pid = busy->Id();
  // What share the busy child gets depends on what else runs: measure it
  // over a second of its processor time and set the thresholds well below.
  const zp::test::ShareMeter first_second(busy_pid);
  ASSERT_TRUE(WaitUntil([&] { return first_second.Used() >= 10'000'000; }, std::chrono::minutes(2)))
      << "the child got " << first_second.Used() / 10'000 << " ms of processor time";
  const std::wstring threshold =
      std::to_wstring(std::max(1, static_cast<int>(first_second.Percent() / 4)));
  ASSERT_TRUE(StoreConfig(L"[OutOfControlProcessRestraint]\r\nTotalProcessorUsageBeforeRestraint=" +
                          threshold + L"\r\nPerProcessUsageBeforeRestraint=" + threshold +
                          L"\r\nMaximumTimeOfRestraint=0\r\n"));
  const ProfileText profile = FirstProfile(trigger_name);
  ASSERT_TRUE(user_profiles_.Write(UserDocument(profile), true));
  StartEngine();
  ASSERT_FALSE(HasFatalFailure());
  TriggerProcess program(trigger);
  ASSERT_TRUE(program.started());
  const auto class_noted = [&] {
    const std::vector<zp::ledger::Note> notes = zp::test::ProcessNotes(busy_pid);
    return std::any_of(notes.begin(), notes.end(), [](const zp::ledger::Note& note) {
      return note.target.attribute == zp::ledger::Attribute::kPriorityClass &&
             note.user.number == kNormalPriorityClass &&
             note.applied.number == kBelowNormalPriorityClass;
    });
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Entered(profile) && ClassOf(busy_pid) == kBelowNormalPriorityClass &&
               PlanToGiveBack() && StopNoted(service_) && class_noted();
      },
      kDeadline))
      << State() << ", class " << ClassOf(busy_pid) << ", " << Notes();

  KillEngine();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(PlanToGiveBack(), users_plan_) << "the killed engine left no plan note: " << Notes();
  EXPECT_TRUE(StopNoted(service_)) << "the killed engine left no service note: " << Notes();
  EXPECT_TRUE(class_noted()) << "the killed engine left no note of the class: " << Notes();
  EXPECT_EQ(ActivePlan(), kPowerSaverPlan) << "nothing should have given the plan back yet";
  EXPECT_EQ(ServiceState(), kServiceStopped) << "nothing should have started the service yet";
  EXPECT_EQ(ClassOf(busy_pid), kBelowNormalPriorityClass) << "nothing gave the class back yet";

  program.End();
  ASSERT_TRUE(calm->Set());
  StartEngine();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ActivePlan() == users_plan_ && ServiceState() == kServiceRunning &&
               ClassOf(busy_pid) == kNormalPriorityClass;
      },
      kDeadline))
      << State() << ", class " << ClassOf(busy_pid);
  EXPECT_TRUE(WaitUntil(zp::test::LedgerJournalEmpty, kDeadline))
      << "the notes outlived the give-back: " << Notes();
  EXPECT_TRUE(WaitUntil([] { return !Published(zp::profiles::kCurrentProfileValue); }))
      << "the killed engine's profile is still published";
  busy.reset();
}

}  // namespace
