// The interactive desktop of the simulated machine: the window in front, the
// user's last input, sounds, and the local date.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/sim_machine.h"

namespace zp::sim {
namespace {

using namespace platform;

// This flag is used in the one play that differs from kSndFileNoWaitNoStop, together with a path
// in different case.
constexpr std::uint32_t kSndFilename = 0x00020000;

// Each test gets a fresh machine with one process, and pf_ is that process's view of it. pf_ must
// be declared after me_, which it is built from.
class SimDesktop : public testing::Test {
 protected:
  SimDesktop()
      : me_(machine_.Spawn({.image = L"ZPgovernor.exe"})), pf_(machine_.PlatformFor(me_)) {}
  SimMachine machine_;
  Pid me_;
  Platform& pf_;
};

TEST_F(SimDesktop, ForegroundWindowNamesItsThreadAndProcess) {
  // No window is in front until SetForeground is first called.
  EXPECT_EQ(pf_.desktop.ForegroundWindow(), 0u);
  const Pid game = machine_.Spawn({.image = L"game.exe", .threads = 3});
  const Pid editor = machine_.Spawn({.image = L"editor.exe"});
  const auto game_threads = machine_.ThreadIdsOf(game);

  const std::uint64_t first = machine_.SetForeground(game);
  // The first call takes the game's first thread by default, as the case table expects; this call
  // names thread index 2 explicitly.
  const std::uint64_t second = machine_.SetForeground(game, game_threads[2]);
  const std::uint64_t third = machine_.SetForeground(editor);
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  EXPECT_EQ(pf_.desktop.ForegroundWindow(), third);

  // Each case pairs a window with the thread and process expected for it. Zero and the unknown
  // handle 0xBAD0 both give thread 0 and write pid 0.
  struct Case {
    std::uint64_t window;
    Tid tid;
    Pid pid;
  };
  for (const Case& c :
       {Case{first, game_threads[0], game}, Case{second, game_threads[2], game},
        Case{third, machine_.ThreadIdsOf(editor)[0], editor}, Case{0, 0, 0}, Case{0xBAD0, 0, 0}}) {
    // pid starts nonzero so the check proves the call overwrites it.
    Pid pid = 12345;
    EXPECT_EQ(pf_.desktop.WindowThreadProcessId(c.window, &pid), c.tid) << c.window;
    EXPECT_EQ(pid, c.pid) << c.window;
  }
  machine_.ClearForeground();
  EXPECT_EQ(pf_.desktop.ForegroundWindow(), 0u);
}

TEST_F(SimDesktop, AWindowGoesWithItsProcess) {
  const Pid game = machine_.Spawn({.image = L"game.exe"});
  const std::uint64_t window = machine_.SetForeground(game);
  EXPECT_EQ(pf_.desktop.ForegroundWindow(), window);
  machine_.Exit(game);
  EXPECT_EQ(pf_.desktop.ForegroundWindow(), 0u);
  // pid starts at 1 so the check proves a handle from an exited process clears it to 0.
  Pid pid = 1;
  EXPECT_EQ(pf_.desktop.WindowThreadProcessId(window, &pid), 0u);
  EXPECT_EQ(pid, 0u);
  // Every process sees the same desktop.
  const Pid other = machine_.Spawn({});
  const std::uint64_t next = machine_.SetForeground(other);
  EXPECT_EQ(machine_.PlatformFor(other).desktop.ForegroundWindow(), next);
  EXPECT_EQ(pf_.desktop.ForegroundWindow(), next);
}

TEST_F(SimDesktop, LastInputStartsAtMachineStartAndFollowsTheUser) {
  // Now is cut to 32 bits as a tick count would be. With no input in the 60 s that follow, the
  // last input stays at machine start.
  const auto start = static_cast<std::uint32_t>(machine_.Now());
  machine_.RunFor(60'000);
  std::uint32_t tick = 0;
  ASSERT_TRUE(pf_.desktop.LastInputTick(&tick));
  EXPECT_EQ(tick, start);
  const auto now = static_cast<std::uint32_t>(machine_.Now());
  machine_.SetLastInput(now - 500);
  ASSERT_TRUE(pf_.desktop.LastInputTick(&tick));
  EXPECT_EQ(tick, now - 500);
  // GetTickCount wraps at 32 bits; so does the input tick.
  machine_.SetLastInput(0xFFFF'FFF0u);
  ASSERT_TRUE(pf_.desktop.LastInputTick(&tick));
  EXPECT_EQ(tick, 0xFFFF'FFF0u);
}

TEST_F(SimDesktop, SoundsPlayOnlyOnceLoadedAndOnlyFilesThatExist) {
  // Only the file's existence matters to PlaySound; its contents are never checked.
  machine_.WriteFile(L"C:\\Sounds\\ding.wav", "RIFF");
  EXPECT_FALSE(pf_.desktop.SoundLoaded());
  EXPECT_FALSE(pf_.desktop.PlaySound(L"C:\\Sounds\\ding.wav", kSndFileNoWaitNoStop));
  ASSERT_TRUE(pf_.desktop.LoadSound());
  EXPECT_TRUE(pf_.desktop.SoundLoaded());
  EXPECT_TRUE(machine_.SoundLoadedIn(me_));
  EXPECT_TRUE(pf_.desktop.PlaySound(L"C:\\Sounds\\ding.wav", kSndFileNoWaitNoStop));
  // The lookup ignores case, but the record keeps the path exactly as given.
  EXPECT_TRUE(pf_.desktop.PlaySound(L"c:\\sounds\\DING.wav", kSndFilename));
  EXPECT_FALSE(pf_.desktop.PlaySound(L"C:\\Sounds\\missing.wav", kSndFileNoWaitNoStop));
  EXPECT_TRUE(pf_.desktop.PlaySound(L"", 0));  // stops sounds; not a play
  pf_.desktop.UnloadSound();
  EXPECT_FALSE(pf_.desktop.SoundLoaded());
  EXPECT_FALSE(pf_.desktop.PlaySound(L"C:\\Sounds\\ding.wav", kSndFileNoWaitNoStop));
  // Only the two successful plays are recorded. The refused plays and the empty-path stop leave no
  // entry.
  EXPECT_EQ(machine_.SoundsPlayed(me_),
            (std::vector<std::wstring>{L"C:\\Sounds\\ding.wav", L"c:\\sounds\\DING.wav"}));
  // Each process loads its own.
  const Pid other = machine_.Spawn({});
  EXPECT_FALSE(machine_.PlatformFor(other).desktop.SoundLoaded());
  EXPECT_TRUE(machine_.SoundsPlayed(other).empty());
}

TEST_F(SimDesktop, WithoutWinmmNothingLoads) {
  // A separate machine with winmm unavailable, not the fixture's.
  SimMachine machine(MachineOptions{.winmm_available = false});
  auto& pf = machine.PlatformFor(machine.Spawn({}));
  EXPECT_FALSE(pf.desktop.LoadSound());
  EXPECT_FALSE(pf.desktop.SoundLoaded());
  EXPECT_FALSE(pf.desktop.PlaySound(L"C:\\Windows\\Media\\ding.wav", kSndFileNoWaitNoStop));
}

// The wall clock can be set back (or on) as a user does; the tick count
// goes on as it was.
TEST_F(SimDesktop, TheWallClockMovesApartFromTheTickCount) {
  // FileTime counts 100 ns units, so milliseconds are multiplied by 10'000. For example, 1000 ms
  // becomes 10,000,000.
  constexpr std::int64_t kDay = 24ll * 60 * 60 * 1000;
  const std::uint64_t ticks = pf_.clock.TickCount();
  const platform::FileTime wall = pf_.clock.SystemTimeAsFileTime();
  machine_.ShiftWallClock(-kDay);
  EXPECT_EQ(pf_.clock.TickCount(), ticks);
  EXPECT_EQ(pf_.clock.SystemTimeAsFileTime(), wall - kDay * 10'000);
  // One day back from 1 January 2026 gives 31 December 2025.
  EXPECT_EQ(pf_.clock.LocalDate(), (platform::CivilDate{2025, 12, 31}));
  machine_.RunFor(1000);
  EXPECT_EQ(pf_.clock.TickCount(), ticks + 1000);
  EXPECT_EQ(pf_.clock.SystemTimeAsFileTime(), wall - kDay * 10'000 + 1000 * 10'000);
  machine_.ShiftWallClock(kDay);
  EXPECT_EQ(pf_.clock.LocalDate(), (platform::CivilDate{2026, 1, 1}));
}

// The machine's clock starts on 1 January 2026, a little before 03:00; the
// local date is the virtual clock's, taken as UTC.
TEST_F(SimDesktop, LocalDateFollowsVirtualTime) {
  constexpr std::uint64_t kDay = 24ull * 60 * 60 * 1000;
  EXPECT_EQ(pf_.clock.LocalDate(), (platform::CivilDate{2026, 1, 1}));
  const std::uint64_t start = machine_.Now();
  // This is the number of milliseconds from start to the next midnight. If start were 10,000,000
  // ms, midnight would be 86,400,000 − 10,000,000 = 76,400,000.
  const std::uint64_t midnight = kDay - start % kDay;  // of 2 January
  struct Case {
    std::uint64_t after;
    platform::CivilDate date;
  };
  for (const Case& c :
       {Case{midnight - 1, {2026, 1, 1}}, Case{midnight, {2026, 1, 2}},
        Case{midnight + 29 * kDay, {2026, 1, 31}}, Case{midnight + 30 * kDay, {2026, 2, 1}},
        Case{midnight + (30 + 28) * kDay, {2026, 3, 1}},  // 2026 has no 29 Feb
        Case{midnight + (30 + 28 + 30) * kDay, {2026, 3, 31}},
        Case{midnight + 364 * kDay, {2027, 1, 1}}}) {
    // Each step runs only the difference from the current time, so every case lands exactly at
    // start + after. The cases must therefore be listed in increasing order.
    machine_.RunFor(start + c.after - machine_.Now());
    EXPECT_EQ(pf_.clock.LocalDate(), c.date) << c.after;
    EXPECT_EQ(pf_.clock.LocalDayOfMonth(), c.date.day) << c.after;
  }
}

}  // namespace
}  // namespace zp::sim
