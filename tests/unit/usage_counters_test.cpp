// The usage counters in the registry on the simulated machine.
#include "memory/usage_counters.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/registry_values.h"
#include "platform/sim/sim_machine.h"
#include "sim_engine.h"

namespace zp::memory {
namespace {

using platform::RegistryRoot;

class Counters : public test::SimEngineTest {
 protected:
  // Members are built in declaration order, so companion_ exists before its two events are created
  // on its own platform, and counters_, on the engine's platform_, comes last.
  Counters()
      : companion_(machine_.Spawn({.image = L"companion.exe", .path = L"C:\\c.exe"})),
        changed_(machine_.PlatformFor(companion_).sync.CreateEvent(kCountersChanged, false, false)),
        changed2_(
            machine_.PlatformFor(companion_).sync.CreateEvent(kCountersChanged2, false, false)),
        counters_(platform_) {}

  // Each wait has a zero timeout, so this returns at once; && stops at the first event that is not
  // signalled, leaving the second one unwaited.
  bool BothSignalled() {
    auto& sync = machine_.PlatformFor(companion_).sync;
    return sync.Wait(*changed_, 0) == platform::kWaitObject0 &&
           sync.Wait(*changed2_, 0) == platform::kWaitObject0;
  }
  // Reads the stored value straight from the current-user registry of "alice", past UsageCounters,
  // so a test can check its type and size.
  std::optional<sim::SimMachine::RegistryData> Value(const wchar_t* name) {
    return machine_.RegistryValue(RegistryRoot::kCurrentUser, L"alice", kCountersKey, name);
  }

  platform::Pid companion_;
  std::unique_ptr<platform::Event> changed_;
  std::unique_ptr<platform::Event> changed2_;
  UsageCounters counters_;
};

// Adding 1 then 2 gives 3, kept as an eight-byte QWORD whatever the first write was.
TEST_F(Counters, AddsAsQwordsAndSignalsBothEvents) {
  ASSERT_TRUE(counters_.AddRestraints(1));
  EXPECT_TRUE(BothSignalled());
  ASSERT_TRUE(counters_.AddRestraints(2));
  const auto value = Value(L"Restraints");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, platform::kRegQword);
  EXPECT_EQ(value->bytes.size(), 8u);
  EXPECT_EQ(counters_.Read(L"Restraints"), 3u);
}

TEST_F(Counters, FourByteValueIsReadAndRewrittenAsEightBytes) {
  // A four-byte DWORD of 40 is there first; adding 2 must read it, give 42 and store the sum as a
  // QWORD.
  machine_.SetRegistryDword(RegistryRoot::kCurrentUser, L"alice", kCountersKey, L"Threads", 40);
  ASSERT_TRUE(counters_.AddThreads(2));
  const auto value = Value(L"Threads");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, platform::kRegQword);
  EXPECT_EQ(counters_.Read(L"Threads"), 42u);
}

TEST_F(Counters, NewDayResetsTodaysMegabytes) {
  ASSERT_TRUE(counters_.AddTrimmedMegabytes(10));
  ASSERT_TRUE(counters_.AddTrimmedMegabytes(5));
  EXPECT_EQ(counters_.Read(L"TrimvaneMegabytesToday"), 15u);
  // The first ever: both lines, once, in that order.
  const std::vector<std::wstring> first = {
      L"Trimvane 'today' not initialized, initializing ...",
      L"Trimvane 'today' changed, resetting today counters to zero"};
  std::vector<std::wstring> resets;
  for (const auto& line : machine_.DebugLines(engine_)) {
    if (line.starts_with(L"Trimvane 'today'")) resets.push_back(line);
  }
  EXPECT_EQ(resets, first);
  // A whole virtual day passes, so the next add counts as a new day: today's total drops from
  // 10+5=15 to 7, while the running total keeps 10+5+7=22.
  machine_.RunFor(24ull * 3600 * 1000);
  ASSERT_TRUE(counters_.AddTrimmedMegabytes(7));
  EXPECT_EQ(counters_.Read(L"TrimvaneMegabytesToday"), 7u);
  EXPECT_EQ(counters_.Read(L"TrimvaneMegabytes"), 22u);
  EXPECT_EQ(counters_.Read(L"TrimvaneLastDateDay"),
            machine_.PlatformFor(engine_).clock.LocalDayOfMonth());
}

// The same day of the month a month later is another day.
TEST_F(Counters, TheSameDayNumberAMonthLaterIsANewDay) {
  ASSERT_TRUE(counters_.AddTrimmedMegabytes(10));
  machine_.RunFor(31ull * 24 * 3600 * 1000);  // 1 January to 1 February
  ASSERT_EQ(machine_.PlatformFor(engine_).clock.LocalDayOfMonth(), 1u);
  ASSERT_TRUE(counters_.AddTrimmedMegabytes(4));
  EXPECT_EQ(counters_.Read(L"TrimvaneMegabytesToday"), 4u);
  // The stored date holds the whole date, not just the day of the month, which is why day 1 a
  // month later still resets today's count from 10 to 4.
  EXPECT_EQ(counters_.Read(kLastDateValue), 20260201u);
  // Counters written before the whole date was kept start a new day once.
  config::DeleteValue(machine_.PlatformFor(engine_).registry, RegistryRoot::kCurrentUser,
                      kCountersKey, kLastDateValue);
  // With the date value deleted, this add starts a new day (2, not 4+2) and writes the date back,
  // so the next add accumulates to 2+3=5.
  ASSERT_TRUE(counters_.AddTrimmedMegabytes(2));
  EXPECT_EQ(counters_.Read(L"TrimvaneMegabytesToday"), 2u);
  ASSERT_TRUE(counters_.AddTrimmedMegabytes(3));
  EXPECT_EQ(counters_.Read(L"TrimvaneMegabytesToday"), 5u);
}

TEST_F(Counters, TimeWriteThatFailsStillSignals) {
  // Creating the counters key is refused, so every write here fails.
  machine_.FailRegistryCreates(RegistryRoot::kCurrentUser, L"alice", kCountersKey,
                               platform::kErrorAccessDenied);
  EXPECT_FALSE(counters_.SetLastRestraintTime(123));
  // The events are signalled even though the time was not written.
  EXPECT_TRUE(BothSignalled());
  EXPECT_FALSE(counters_.AddRestraints(1));
}

TEST_F(Counters, TwoProcessesAddToTheSameValue) {
  // The same counter is updated from a second process: 50×3 + 50×4 = 350, so no update from either
  // side is lost.
  UsageCounters other(machine_.PlatformFor(companion_));
  for (int i = 0; i < 50; ++i) {
    counters_.AddDuration(3);
    other.AddDuration(4);
  }
  EXPECT_EQ(counters_.Read(L"Duration"), 350u);
}

TEST_F(Counters, AHungHolderOfTheMutexDelaysUpdatesOnlyOnce) {
  // A companion program takes the mutex and never lets it go.
  bool holding = false;
  machine_.Launch({.image = L"hung.exe", .path = L"C:\\hung.exe"}, [&](platform::Platform& p) {
    // The engine made the mutex already, so creating it does not own it.
    auto mutex = p.sync.CreateMutex(kCountersMutex, false);
    // holding is true only if the mutex was opened and then acquired.
    holding = mutex && p.sync.Wait(*mutex, platform::kInfinite) == platform::kWaitObject0;
    p.clock.Sleep(platform::kInfinite);
    return 0u;
  });
  // Running for zero virtual time lets the launched process reach its endless sleep, so it holds
  // the mutex before the engine's first update.
  machine_.RunFor(0);
  ASSERT_TRUE(holding);

  const std::uint64_t start = machine_.Now();
  ASSERT_TRUE(counters_.AddRestraints(1));
  // The first update waits exactly the bound on the virtual clock, then writes without the mutex
  // and still succeeds.
  EXPECT_EQ(machine_.Now() - start, kCountersMutexWaitMs);
  EXPECT_TRUE(BothSignalled());
  ASSERT_TRUE(counters_.AddRestraints(2));
  // The second update does not wait out the bound again.
  EXPECT_EQ(machine_.Now() - start, kCountersMutexWaitMs);
  EXPECT_EQ(counters_.Read(L"Restraints"), 3u);
  const auto lines = machine_.DebugLines(engine_);
  // The warning appears once, though both updates went ahead without the mutex.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       L"WARNING: Usage counters mutex held elsewhere for 1000 ms, updating "
                       L"Restraints without it"),
            1);
}

TEST_F(Counters, UpdatesWaitAgainOnceTheMutexWasFree) {
  // Holds the mutex for the first 5 s, then lets it go.
  machine_.Launch({.image = L"slow.exe", .path = L"C:\\slow.exe"}, [](platform::Platform& p) {
    auto mutex = p.sync.CreateMutex(kCountersMutex, false);
    p.sync.Wait(*mutex, platform::kInfinite);
    p.clock.Sleep(5000);
    mutex->Release();
    p.clock.Sleep(platform::kInfinite);
    return 0u;
  });
  machine_.RunFor(0);
  ASSERT_TRUE(counters_.AddDuration(1));  // waits out the bound, writes unlocked
  // Five seconds take the first holder past its Release, so the mutex is free for the next update.
  machine_.RunFor(5000);
  ASSERT_TRUE(counters_.AddDuration(1));  // takes the free mutex
  EXPECT_EQ(counters_.Read(L"Duration"), 2u);

  // Another holder now: the update waits the full bound again.
  machine_.Launch({.image = L"hung.exe", .path = L"C:\\hung.exe"}, [](platform::Platform& p) {
    auto mutex = p.sync.CreateMutex(kCountersMutex, false);
    p.sync.Wait(*mutex, platform::kInfinite);
    p.clock.Sleep(platform::kInfinite);
    return 0u;
  });
  // The new holder takes the mutex before the engine's next update, so that update pays the full
  // bound again, as it did before the first holder let go.
  machine_.RunFor(0);
  const std::uint64_t start = machine_.Now();
  ASSERT_TRUE(counters_.AddDuration(1));
  EXPECT_EQ(machine_.Now() - start, kCountersMutexWaitMs);
  // Each of the three updates counted, locked or not: 1+1+1=3.
  EXPECT_EQ(counters_.Read(L"Duration"), 3u);
}

}  // namespace
}  // namespace zp::memory
