// The interactive desktop, sounds, and the local date. The Wine tests run
// without a display, which several of these answers depend on.
#include <gtest/gtest.h>

#include <iostream>

#include "platform/win32/win.h"
#include "test_support.h"

namespace {

using namespace zp::platform;
using namespace zp::test;

constexpr std::uint32_t kSndNoDefault = 0x0002;

TEST(Desktop, ForegroundWindowAndItsOwner) {
  const std::uint64_t window = Machine().desktop.ForegroundWindow();
  std::cout << "[ info ] foreground window " << window << "\n";
  if (window != 0) {
    Pid pid = 0;
    const Tid tid = Machine().desktop.WindowThreadProcessId(window, &pid);
    EXPECT_NE(tid, 0u);
    EXPECT_NE(pid, 0u);
    std::cout << "[ info ] its owner: thread " << tid << " of process " << pid << " (we are "
              << Machine().processes.CurrentId() << ")\n";
  }
  // No window has the handle 0, nor this odd one.
  for (std::uint64_t none : {std::uint64_t{0}, std::uint64_t{0x7FFF'FFF1}}) {
    Pid pid = 1234;
    EXPECT_EQ(Machine().desktop.WindowThreadProcessId(none, &pid), 0u) << none;
    EXPECT_EQ(pid, 0u) << none;
  }
}

// Without any input since the session began, Wine reports tick 0. When that
// changes (Wine starts the count elsewhere), this fails: then check only
// that the tick is not in the future.
TEST(Desktop, WineGapLastInputIsZeroWithoutInput) {
  std::uint32_t tick = 0xFFFFFFFFu;
  ASSERT_TRUE(Machine().desktop.LastInputTick(&tick)) << ::GetLastError();
  if (UnderWine()) {
    EXPECT_EQ(tick, 0u) << "Wine now reports a last input tick without input";
  } else {
    EXPECT_LE(tick, ::GetTickCount());
  }
}

TEST(Desktop, SoundLoadsUnloadsAndAMissingFileDoesNotPlay) {
  EXPECT_FALSE(Machine().desktop.SoundLoaded());
  EXPECT_FALSE(Machine().desktop.PlaySound(L"C:\\no-such-folder\\ding.wav",
                                           kSndFileNoWaitNoStop | kSndNoDefault));
  ASSERT_TRUE(Machine().desktop.LoadSound());
  EXPECT_TRUE(Machine().desktop.SoundLoaded());
  EXPECT_TRUE(Machine().desktop.LoadSound());  // loading twice keeps one
  EXPECT_FALSE(Machine().desktop.PlaySound(L"C:\\no-such-folder\\ding.wav",
                                           kSndFileNoWaitNoStop | kSndNoDefault));
  Machine().desktop.UnloadSound();
  EXPECT_FALSE(Machine().desktop.SoundLoaded());
  EXPECT_FALSE(Machine().desktop.PlaySound(L"C:\\no-such-folder\\ding.wav",
                                           kSndFileNoWaitNoStop | kSndNoDefault));
  Machine().desktop.UnloadSound();  // unloading twice is harmless
}

// With the engine's own flags (no SND_NODEFAULT) a missing file may play the
// default sound instead; what it answers is reported.
TEST(Desktop, MissingFileWithTheEnginesFlags) {
  ASSERT_TRUE(Machine().desktop.LoadSound());
  const bool played =
      Machine().desktop.PlaySound(L"C:\\no-such-folder\\ding.wav", kSndFileNoWaitNoStop);
  std::cout << "[ info ] PlaySound of a missing file with the engine's flags: "
            << (played ? "true" : "false") << "\n";
  if (UnderWine()) {
    EXPECT_FALSE(played) << "Wine now plays a default sound for a missing file";
  }
  Machine().desktop.UnloadSound();
}

TEST(Clock, LocalDayOfMonthMatchesTheLocalTime) {
  SYSTEMTIME before{}, after{};
  ::GetLocalTime(&before);
  const std::uint32_t day = Machine().clock.LocalDayOfMonth();
  ::GetLocalTime(&after);
  EXPECT_TRUE(day == before.wDay || day == after.wDay) << day;
  EXPECT_GE(day, 1u);
  EXPECT_LE(day, 31u);
}

}  // namespace
