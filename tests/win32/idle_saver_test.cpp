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
#include <string>
#include <vector>

#include "config/idle_saver_note.h"
#include "config/registry_values.h"
#include "engine/governor.h"
#include "fake_power/fake_power_store.h"
#include "platform/win32/win.h"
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

// The configuration document as companion programs store it: UTF-16LE with
// a byte-order mark, in the user's registry value Config.
void StoreConfig(std::wstring_view text) {
  std::vector<std::byte> bytes = {std::byte{0xFF}, std::byte{0xFE}};
  const auto utf16 = zp::config::Utf16Bytes(text, false);
  bytes.insert(bytes.end(), utf16.begin(), utf16.end());
  ASSERT_TRUE(zp::config::WriteBinary(Machine().registry, RegistryRoot::kCurrentUser,
                                      zp::config::kDedodezoKey, L"Config", bytes));
}

TEST(IdleSaverUnderWine, SwitchesWhileNobodyTouchesTheMouseAndBackOnInput) {
  if (!Machine().power.Available()) {
    GTEST_SKIP() << "needs the stand-in power library (the zp_win32_idle_saver test)";
  }
  const std::wstring request = InputRequestPath();
  if (request.empty()) {
    GTEST_SKIP() << "needs xdotool input on a virtual display (the zp_win32_idle_saver test)";
  }
  ::RegDeleteTreeW(HKEY_CURRENT_USER, zp::fake_power::kStoreKey);  // Balanced active
  StoreConfig(
      L"[Performance]\r\nUpdateSpeedCore=200\r\n[PowerSaver]\r\nEnergySaverEnabled=True\r\n"
      L"PowerSaver_IdleTime=1\r\nPowerSaver_TargetName=Power saver\r\n");

  // A window on the display, so that Wine counts the input.
  const std::wstring ready_name = UniqueName(L"zp-window-ready");
  const auto ready = Machine().sync.CreateEvent(ready_name, true, false);
  ASSERT_TRUE(ready);
  const auto child = Child::Lingering(L"show-window " + ready_name);
  ASSERT_TRUE(child && child->Process());
  ASSERT_EQ(Machine().sync.Wait(*ready, 30000), kWaitObject0)
      << "the child showed no window (exit code " << child->ExitCode() << ")";

  // Wine reports no input at all until the first: have some first.
  std::uint32_t first_input = 0;
  ASSERT_TRUE(Machine().desktop.LastInputTick(&first_input));
  WantInput(request, true);
  ASSERT_TRUE(zp::test::WaitUntil([&] {
    std::uint32_t tick = 0;
    return Machine().desktop.LastInputTick(&tick) && tick != first_input;
  })) << "xdotool's input never reached GetLastInputInfo";
  WantInput(request, false);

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
  zp::config::DeleteValue(Machine().registry, RegistryRoot::kCurrentUser, zp::config::kDedodezoKey,
                          L"Config");
}

}  // namespace
