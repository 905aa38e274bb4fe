// An engine killed in high-performance mode, with the real engine and the
// stand-in power library (the zp_win32_power_contract run): the next engine
// gives the user's plan back at start-up.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ledger/ledger_journal.h"
#include "ledger/target.h"
#include "platform/win32/backend.h"
#include "platform/win32/win.h"
#include "power/vista_power.h"
#include "test_support.h"

namespace {

using namespace zp::platform;
using zp::test::Machine;
using zp::test::WaitUntil;

std::wstring FolderOf(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

// A folder of the test's own with a copy of the engine and of the stand-in
// library, so that the override gives the engine the stand-in too. The
// build's engine folder never holds the stand-in (PowerLibrary checks it).
class EngineOnTheStandIn {
 public:
  EngineOnTheStandIn() {
    wchar_t temp[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH, temp);
    folder_ = std::wstring(temp) + zp::test::UniqueName(L"zp-recovery") + L"\\";
    ::CreateDirectoryW(folder_.c_str(), nullptr);
    // The tests run from the stand-ins' folder beside the build's bin folder.
    const std::wstring own = FolderOf(Machine().processes.OwnExecutablePath());
    ready_ =
        ::CopyFileW((own + L"..\\bin\\ZPgovernor.exe").c_str(), Engine().c_str(), FALSE) &&
        ::CopyFileW((own + L"powrprof.dll").c_str(), (folder_ + L"powrprof.dll").c_str(), FALSE);
  }
  ~EngineOnTheStandIn() {
    ::DeleteFileW(Engine().c_str());
    ::DeleteFileW((folder_ + L"powrprof.dll").c_str());
    ::RemoveDirectoryW(folder_.c_str());
  }
  bool ready() const { return ready_; }
  std::unique_ptr<ProcessHandle> Start(const std::wstring& arguments) const {
    LaunchRequest request;
    request.application = Engine();
    request.command_line =
        L"\"" + request.application + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    return Machine().processes.Start(request);
  }

 private:
  std::wstring Engine() const { return folder_ + L"ZPgovernor.exe"; }
  std::wstring folder_;
  bool ready_ = false;
};

bool EngineRuns() {
  return Machine().sync.OpenMutex(L"Local\\rareGovernorMuteEx", kMutantQueryState) != nullptr;
}

std::optional<Guid> ActivePlan() {
  Guid plan;
  if (Machine().power.ActivePlan(&plan) != kErrorSuccess) return std::nullopt;
  return plan;
}

bool PlanExists(const Guid& plan) {
  std::uint32_t size = 0;
  return Machine().power.ReadFriendlyName(plan, nullptr, &size) == kErrorSuccess;
}

// The ledger's journal as an engine leaves it with the active plan changed:
// `user` to give back while `applied` is still active.
bool WriteActivePlanNote(const Guid& user, const Guid& applied) {
  const zp::ledger::Note note{zp::ledger::Target::ActivePlan(), zp::ledger::Value::Plan(user),
                              zp::ledger::Value::Plan(applied)};
  return zp::ledger::RegistryLedgerJournal(Machine()).Store(std::span(&note, 1));
}

// Ends the engine a test started: /exit, and by force if that fails.
struct EngineGuard {
  ~EngineGuard() {
    if (!engine || Machine().sync.Wait(*engine, 0) == kWaitObject0) return;
    if (auto stop = copy.Start(L"/exit")) Machine().sync.Wait(*stop, 30'000);
    if (Machine().sync.Wait(*engine, 30'000) != kWaitObject0) {
      ::TerminateProcess(zp::platform::win32::HandleOf(*engine), 1);
      Machine().sync.Wait(*engine, 30'000);
    }
  }
  const EngineOnTheStandIn& copy;
  std::unique_ptr<ProcessHandle> engine;
};

TEST(RecoveryPowerUnderWine, KilledInHighPerformanceModeTheNextEngineGivesThePlanBack) {
  if (!Machine().power.Available()) GTEST_SKIP() << "needs the stand-in power library";
  ASSERT_FALSE(EngineRuns()) << "an engine from elsewhere is running in this prefix";
  ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\ZPGovernorTests\\FakePowrprof");
  // The user's own plan is active when the engine starts.
  Guid mine;
  ASSERT_EQ(Machine().power.Duplicate(kBalancedPlan, std::nullopt, &mine), kErrorSuccess);
  ASSERT_EQ(Machine().power.SetActivePlan(mine), kErrorSuccess);

  const EngineOnTheStandIn copy;
  ASSERT_TRUE(copy.ready()) << "could not copy the engine and the stand-in library together";
  EngineGuard guard{copy, nullptr};
  guard.engine = copy.Start(L"");
  ASSERT_NE(guard.engine, nullptr);
  ASSERT_TRUE(WaitUntil([] { return EngineRuns() && PlanExists(zp::power::kCustomHighPerfPlan); }))
      << "the engine did not make its plans";
  // Nothing outside the engine can make it enter high-performance mode yet:
  // the test leaves the machine as an engine in that mode leaves it (the
  // ledger's note on the active plan, the engine's plan active) and kills
  // it.
  ASSERT_TRUE(WriteActivePlanNote(mine, zp::power::kCustomHighPerfPlan));
  ASSERT_EQ(Machine().power.SetActivePlan(zp::power::kCustomHighPerfPlan), kErrorSuccess);
  ASSERT_TRUE(::TerminateProcess(zp::platform::win32::HandleOf(*guard.engine), 9));
  ASSERT_EQ(Machine().sync.Wait(*guard.engine, 30'000), kWaitObject0);
  ASSERT_TRUE(WaitUntil([] { return !EngineRuns(); }));
  EXPECT_EQ(ActivePlan(), zp::power::kCustomHighPerfPlan) << "nothing gave the plan back yet";
  ASSERT_TRUE(zp::test::ActivePlanNote().has_value()) << zp::test::DescribeLedger();

  guard.engine = copy.Start(L"");
  ASSERT_NE(guard.engine, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return ActivePlan() == mine; })) << "the user's plan is not back";
  EXPECT_TRUE(WaitUntil(zp::test::LedgerJournalEmpty))
      << "the note outlived the give-back: " << zp::test::DescribeLedger();
  // The engine made its plans afresh once its own was no longer active.
  EXPECT_TRUE(WaitUntil([] { return PlanExists(zp::power::kCustomHighPerfPlan); }));
}

// The note is acted on once, and only while the engine's plan still holds:
// the user chose another plan after the engine was killed, and that choice
// stands. The note goes all the same, so a later start never forces the
// plan either.
TEST(RecoveryPowerUnderWine, APlanTheUserChoseAfterTheKillStands) {
  if (!Machine().power.Available()) GTEST_SKIP() << "needs the stand-in power library";
  ASSERT_FALSE(EngineRuns()) << "an engine from elsewhere is running in this prefix";
  ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\ZPGovernorTests\\FakePowrprof");
  Guid mine;
  ASSERT_EQ(Machine().power.Duplicate(kBalancedPlan, std::nullopt, &mine), kErrorSuccess);
  // What a killed engine left: the user had their own plan, the engine's
  // was active; since then the user has picked the stock power saver.
  ASSERT_TRUE(WriteActivePlanNote(mine, zp::power::kCustomHighPerfPlan));
  ASSERT_EQ(Machine().power.SetActivePlan(kPowerSaverPlan), kErrorSuccess);

  const EngineOnTheStandIn copy;
  ASSERT_TRUE(copy.ready()) << "could not copy the engine and the stand-in library together";
  EngineGuard guard{copy, nullptr};
  guard.engine = copy.Start(L"");
  ASSERT_NE(guard.engine, nullptr);
  ASSERT_TRUE(WaitUntil([] { return EngineRuns() && PlanExists(zp::power::kCustomHighPerfPlan); }))
      << "the engine did not make its plans";
  EXPECT_TRUE(WaitUntil(zp::test::LedgerJournalEmpty))
      << "the note outlived the start: " << zp::test::DescribeLedger();
  EXPECT_EQ(ActivePlan(), kPowerSaverPlan) << "the user's later choice was overridden";

  // A second start finds nothing to give back.
  if (auto stop = copy.Start(L"/exit")) Machine().sync.Wait(*stop, 30'000);
  ASSERT_EQ(Machine().sync.Wait(*guard.engine, 30'000), kWaitObject0);
  ASSERT_TRUE(WaitUntil([] { return !EngineRuns(); }));
  ASSERT_EQ(Machine().power.SetActivePlan(zp::power::kCustomHighPerfPlan), kErrorSuccess);
  guard.engine = copy.Start(L"");
  ASSERT_NE(guard.engine, nullptr);
  ASSERT_TRUE(WaitUntil(EngineRuns));
  // Give it a few cycles (the default is one a second) to show it leaves
  // the plan alone.
  EXPECT_FALSE(WaitUntil([] { return ActivePlan() != zp::power::kCustomHighPerfPlan; },
                         std::chrono::seconds(5)))
      << "the plan was forced again: " << zp::test::DescribeLedger();
}

}  // namespace
