// The idle power saver in the governor under Wine, with the stand-in power
// library, on a virtual X display: the mouse is moved by xdotool
// (cmake/xdotool-input.sh) while the test asks for input, and a window of
// the test child makes Wine count that input (GetLastInputInfo). Run by the
// zp_win32_idle_saver test; elsewhere it says what it needs and skips.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/idle_saver_note.h"
#include "config/registry_values.h"
#include "contract.h"
#include "engine/governor.h"
#include "fake_power/fake_power_store.h"
#include "ledger/ledger_journal.h"
#include "platform/win32/win.h"
#include "power/vista_power.h"
#include "test_support.h"

namespace {

using namespace zp::platform;
using zp::platform::win32::UniqueHandle;
using zp::test::Child;
using zp::test::Machine;
using zp::test::UniqueName;

// Where the test asks for input: the Unix path the helper watches, as Wine
// shows it (drive Z: is the Unix root). Empty when the test runs without the
// helper.
std::wstring InputRequestPath() {
  wchar_t unix_path[1024];
  const DWORD length = ::GetEnvironmentVariableW(L"ZP_INPUT_REQUEST", unix_path, 1024);
  if (length == 0 || length >= 1024) return {};
  std::wstring path = L"Z:";
  for (DWORD i = 0; i < length; ++i) path.push_back(unix_path[i] == L'/' ? L'\\' : unix_path[i]);
  return path;
}

// Input from now on (the request file exists) or none.
void WantInput(const std::wstring& request, bool wanted) {
  if (wanted) {
    const UniqueHandle file(::CreateFileW(request.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << "cannot create the input request " << ::GetLastError();
  } else {
    ::DeleteFileW(request.c_str());
  }
}

Guid ActivePlan() {
  Guid plan;
  EXPECT_EQ(Machine().power.ActivePlan(&plan), kErrorSuccess);
  return plan;
}

std::string Text(const Guid& plan) {
  return zp::contract::Narrow(GuidText(plan));
}

// The configuration document as companion programs store it: UTF-16LE with
// a byte-order mark, in the user's registry value Config.
void StoreConfig(std::wstring_view text) {
  std::vector<std::byte> bytes = {std::byte{0xFF}, std::byte{0xFE}};
  const auto utf16 = zp::config::Utf16Bytes(text, false);
  bytes.insert(bytes.end(), utf16.begin(), utf16.end());
  ASSERT_TRUE(zp::config::WriteBinary(Machine().registry, RegistryRoot::kCurrentUser,
                                      zp::config::kDedodezoKey, L"Config", bytes));
}

// The saver's document: a short cycle, and the stock power saver after a
// second without input.
constexpr const wchar_t* kSaverConfig =
    L"[Performance]\r\nUpdateSpeedCore=200\r\n[PowerSaver]\r\nEnergySaverEnabled=True\r\n"
    L"PowerSaver_IdleTime=1\r\nPowerSaver_TargetName=Power saver\r\n";

// Each test starts with the stand-in's store afresh (Balanced active), a
// window of the test child on the display, so that Wine counts the input,
// and some input already seen (Wine reports none at all until the first).
class IdleSaverUnderWine : public testing::Test {
 protected:
  void SetUp() override {
    if (!Machine().power.Available()) {
      GTEST_SKIP() << "needs the stand-in power library (the zp_win32_idle_saver test)";
    }
    request_ = InputRequestPath();
    if (request_.empty()) {
      GTEST_SKIP() << "needs xdotool input on a virtual display (the zp_win32_idle_saver test)";
    }
    ::RegDeleteTreeW(HKEY_CURRENT_USER, zp::fake_power::kStoreKey);

    const std::wstring ready_name = UniqueName(L"zp-window-ready");
    const auto ready = Machine().sync.CreateEvent(ready_name, true, false);
    ASSERT_TRUE(ready);
    window_ = Child::Lingering(L"show-window " + ready_name);
    ASSERT_TRUE(window_ && window_->Process());
    ASSERT_EQ(Machine().sync.Wait(*ready, 30000), kWaitObject0)
        << "the child showed no window (exit code " << window_->ExitCode() << ")";

    std::uint32_t first_input = 0;
    ASSERT_TRUE(Machine().desktop.LastInputTick(&first_input));
    WantInput(request_, true);
    ASSERT_TRUE(zp::test::WaitUntil([&] {
      std::uint32_t tick = 0;
      return Machine().desktop.LastInputTick(&tick) && tick != first_input;
    })) << "xdotool's input never reached GetLastInputInfo";
    WantInput(request_, false);
  }

  void TearDown() override {
    if (request_.empty()) return;  // skipped: nothing was set up
    WantInput(request_, false);
    zp::config::DeleteValue(Machine().registry, RegistryRoot::kCurrentUser,
                            zp::config::kDedodezoKey, L"Config");
    zp::test::DeleteLedgerJournal();
    ::RegDeleteTreeW(HKEY_CURRENT_USER, zp::fake_power::kStoreKey);
  }

  std::wstring request_;
  std::unique_ptr<Child> window_;
};

TEST_F(IdleSaverUnderWine, SwitchesWhileNobodyTouchesTheMouseAndBackOnInput) {
  StoreConfig(kSaverConfig);
  const std::wstring& request = request_;

  zp::engine::EngineProcess process;
  zp::engine::Governor governor(Machine(), process);
  ASSERT_EQ(governor.Startup(), zp::engine::Governor::kOk);
  ASSERT_EQ(governor.interval_ms(), 200u);
  const auto cycle_until = [&](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until || !governor.RunCycle()) return false;
    }
    return true;
  };
  zp::config::IdleSaverNote note(Machine());
  const std::wstring note_path = note.Path();

  // Nobody touches the mouse: after a second the saver engages.
  ASSERT_TRUE(cycle_until([] { return ActivePlan() == kPowerSaverPlan; }))
      << "the saver never engaged";
  EXPECT_EQ(governor.idle_saver().previous_plan(), kBalancedPlan);
  EXPECT_EQ(note.Read(), L"Balanced");
  const DWORD attributes = ::GetFileAttributesW(note_path.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);

  // The user comes back.
  WantInput(request, true);
  EXPECT_TRUE(cycle_until([] { return ActivePlan() == kBalancedPlan; }))
      << "the previous plan never came back";
  EXPECT_FALSE(governor.idle_saver().engaged());
  EXPECT_FALSE(note.Exists());

  // And goes away again.
  WantInput(request, false);
  EXPECT_TRUE(cycle_until([] { return ActivePlan() == kPowerSaverPlan; }))
      << "the saver did not engage a second time";
  governor.Shutdown();
  EXPECT_EQ(ActivePlan(), kBalancedPlan);
  EXPECT_FALSE(note.Exists());
  EXPECT_TRUE(zp::test::LedgerJournalEmpty()) << zp::test::DescribeLedger();
}

// The saver has the machine on its plan when a program of
// AutomaticHighPerfModeProcessPaths starts: high-performance mode takes the
// plan over. The user comes back while it runs, and then the program ends.
// Whatever the order the two let go in, the machine ends on the user's own
// plan (by GUID: it is named like a stock plan), and nothing is left noted.
TEST_F(IdleSaverUnderWine, HighPerformanceProgramWhileEngagedEndsOnTheUsersPlan) {
  zp::test::ScratchFolder folder(L"zp-idle-hp");
  ASSERT_TRUE(folder.created());
  const std::wstring program = folder.CopyOfChild(L"zp_hp_program.exe");
  ASSERT_FALSE(program.empty()) << ::GetLastError();
  Guid mine;
  ASSERT_EQ(Machine().power.Duplicate(kBalancedPlan, std::nullopt, &mine), kErrorSuccess);
  ASSERT_EQ(Machine().power.SetActivePlan(mine), kErrorSuccess);
  StoreConfig(std::wstring(kSaverConfig) +
              L"[Classifications]\r\nAutomaticHighPerfModeProcessPaths=*\\zp_hp_program.exe\r\n");

  zp::engine::EngineProcess process;
  zp::engine::Governor governor(Machine(), process);
  ASSERT_EQ(governor.Startup(), zp::engine::Governor::kOk);
  const auto cycle_until = [&](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until || !governor.RunCycle()) return false;
    }
    return true;
  };
  const auto state = [&] {
    return "active plan " + Text(ActivePlan()) + " (the user's " + Text(mine) + "), saver " +
           (governor.idle_saver().engaged() ? "engaged" : "not engaged") + ", " +
           zp::test::DescribeLedger();
  };

  ASSERT_TRUE(cycle_until([] { return ActivePlan() == kPowerSaverPlan; }))
      << "the saver never engaged: " << state();
  const std::optional<zp::ledger::Note> noted = zp::test::ActivePlanNote();
  ASSERT_TRUE(noted.has_value()) << state();
  EXPECT_EQ(noted->user.plan, mine);

  auto listed = Child::Lingering(L"wait-event", program);
  ASSERT_TRUE(listed && listed->Process());
  ASSERT_TRUE(cycle_until([] { return ActivePlan() == zp::power::kCustomHighPerfPlan; }))
      << "high-performance mode did not take the plan over: " << state();
  // Still the user's plan beneath both, not the saver's.
  ASSERT_TRUE(zp::test::ActivePlanNote().has_value()) << state();
  EXPECT_EQ(zp::test::ActivePlanNote()->user.plan, mine);

  // The user comes back: the plan stays the program's while it runs.
  WantInput(request_, true);
  ASSERT_TRUE(cycle_until([&] {
    std::uint32_t tick = 0;
    return Machine().desktop.LastInputTick(&tick) &&
           static_cast<std::uint32_t>(Machine().clock.TickCount()) - tick < 500;
  })) << "no fresh input";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(governor.RunCycle());
  EXPECT_EQ(ActivePlan(), zp::power::kCustomHighPerfPlan)
      << "the plan was taken from the running program: " << state();

  const Pid listed_pid = listed->Id();
  listed.reset();  // asks it to end and waits
  EXPECT_TRUE(cycle_until([&] {
    return !governor.table().contains(listed_pid) && ActivePlan() == mine &&
           !governor.idle_saver().engaged() && zp::test::LedgerJournalEmpty();
  })) << state();
  // A few more cycles with the user at the machine change nothing.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(governor.RunCycle());
  EXPECT_EQ(ActivePlan(), mine) << state();
  EXPECT_TRUE(zp::test::LedgerJournalEmpty()) << state();
  EXPECT_FALSE(zp::config::IdleSaverNote(Machine()).Exists());
  governor.Shutdown();
  EXPECT_EQ(ActivePlan(), mine) << state();
  EXPECT_TRUE(zp::test::LedgerJournalEmpty()) << state();
}

}  // namespace
