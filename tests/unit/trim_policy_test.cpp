// When the memory trim thread trims, how often it measures, and whom it
// trims.
#include "memory/trim_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace zp::memory {
namespace {

constexpr std::uint64_t kSecond = 1'000;  // tick count units
constexpr std::uint64_t kStart = 10'000'000;

// Memory load held at or above 65 % trims at the first wake ten minutes
// after it began, and at every wake after that; a dip starts the time
// again.
TEST(TrimSchedule, HighLoadTrimsOnceItHasLastedTenMinutes) {
  struct Wake {
    std::uint64_t at_seconds;
    std::optional<std::uint32_t> load;
    bool trims;
  };
  const std::vector<Wake> wakes = {
      {0, 65, false},
      {300, 80, false},
      {599, 70, false},
      {600, 65, true},
      {900, 90, true},
      {1200, 64, false},
      {1500, 70, false},
      {2100, 70, true},
      {2400, std::nullopt, false},  // the load could not be read
  };
  TrimSchedule schedule(300'000);
  for (const Wake& wake : wakes) {
    SCOPED_TRACE(wake.at_seconds);
    const auto decision =
        schedule.OnWake(TrimWake::kTimeout, wake.load, kStart + wake.at_seconds * kSecond);
    EXPECT_EQ(decision.trim, wake.trims);
    EXPECT_FALSE(decision.forced);
  }
}

TEST(TrimSchedule, RequestedAndForcedPassesTrimWhateverTheLoad) {
  TrimSchedule schedule(300'000);
  const auto requested = schedule.OnWake(TrimWake::kRequested, 10, kStart);
  EXPECT_TRUE(requested.trim);
  EXPECT_FALSE(requested.forced);
  const auto forced = schedule.OnWake(TrimWake::kForced, std::nullopt, kStart + kSecond);
  EXPECT_TRUE(forced.trim);
  EXPECT_TRUE(forced.forced);
}

// Each wake that trims after one that trimmed measures a minute later, up
// to twenty minutes; each wake without a trim a minute sooner, down to five.
TEST(TrimSchedule, TheIntervalAdaptsWithinFiveToTwentyMinutes) {
  TrimSchedule schedule(300'000);
  std::uint64_t at = kStart;
  const auto wake = [&](TrimWake kind) { return schedule.OnWake(kind, 10, at += kSecond); };
  EXPECT_FALSE(wake(TrimWake::kRequested).interval_changed);  // the first of a run
  EXPECT_EQ(schedule.interval_ms(), 300'000u);
  EXPECT_TRUE(wake(TrimWake::kRequested).interval_changed);
  EXPECT_EQ(schedule.interval_ms(), 360'000u);
  for (int i = 0; i < 30; ++i) wake(TrimWake::kRequested);
  EXPECT_EQ(schedule.interval_ms(), 1'200'000u);
  EXPECT_FALSE(wake(TrimWake::kRequested).interval_changed);
  EXPECT_TRUE(wake(TrimWake::kTimeout).interval_changed);
  EXPECT_EQ(schedule.interval_ms(), 1'140'000u);
  for (int i = 0; i < 30; ++i) wake(TrimWake::kTimeout);
  EXPECT_EQ(schedule.interval_ms(), 300'000u);
  EXPECT_FALSE(wake(TrimWake::kTimeout).interval_changed);
}

// A configured interval off the minute grid steps to the bound, never past
// it.
TEST(TrimSchedule, AnIntervalOffTheMinuteGridStopsAtTheBounds) {
  struct Case {
    std::uint32_t configured;
    TrimWake wake;
    std::uint32_t after_two_wakes;
  };
  const Case cases[] = {
      {330'000, TrimWake::kTimeout, 300'000},
      {310'000, TrimWake::kTimeout, 300'000},
      {1'170'000, TrimWake::kRequested, 1'200'000},
      {1'190'000, TrimWake::kRequested, 1'200'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    TrimSchedule schedule(c.configured);
    std::uint64_t at = kStart;
    for (int i = 0; i < 3; ++i) {
      schedule.OnWake(c.wake, 10, at += kSecond);
      EXPECT_GE(schedule.interval_ms(), kTrimIntervalMinMs);
      EXPECT_LE(schedule.interval_ms(), kTrimIntervalMaxMs);
    }
    EXPECT_EQ(schedule.interval_ms(), c.after_two_wakes);
  }
}

// A configured interval outside the range is brought into it: 0 would make
// the thread spin.
TEST(TrimSchedule, TheConfiguredIntervalIsKeptInRange) {
  EXPECT_EQ(TrimSchedule(0).interval_ms(), kTrimIntervalMinMs);
  EXPECT_EQ(TrimSchedule(450'000).interval_ms(), 450'000u);
  EXPECT_EQ(TrimSchedule(0xFFFFFFFFu).interval_ms(), kTrimIntervalMaxMs);
}

TEST(TrimTiers, TierAndThresholdOfAProcess) {
  struct Case {
    const wchar_t* image;
    std::optional<std::wstring_view> owner;
    const wchar_t* own_user;
    TrimTier tier;
    std::uint64_t threshold_mb;
  } cases[] = {
      {L"SvcHost.exe", L"alice", L"alice", TrimTier::kOne, 32},
      {L"trimvane-tier1.exe", L"bob", L"alice", TrimTier::kOne, 32},
      {L"trimvane-tier2.exe", L"bob", L"alice", TrimTier::kTwo, 65},
      {L"trimvane-tier3.exe", L"alice", L"alice", TrimTier::kThree, 130},
      {L"app.exe", L"ALICE", L"alice", TrimTier::kTwo, 65},
      {L"app.exe", L"SYSTEM", L"alice", TrimTier::kTwo, 65},
      {L"app.exe", L"bob", L"alice", TrimTier::kThree, 130},
      {L"app.exe", std::nullopt, L"alice", TrimTier::kOne, 32},
      {L"app.exe", L"bob", L"", TrimTier::kTwo, 65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.tier));
    const TrimTier tier = TierOf(c.image, c.owner, c.own_user);
    EXPECT_EQ(tier, c.tier);
    EXPECT_EQ(ThresholdMb(tier, kDefaultThresholdMb), c.threshold_mb);
  }
}

// A working set that grew during the trim freed nothing, rather than an
// amount near 2^64 bytes.
TEST(TrimTiers, FreedMegabytesNeverWrapAround) {
  EXPECT_EQ(FreedMegabytes(300ull << 20, 100ull << 20), 200u);
  EXPECT_EQ(FreedMegabytes(100ull << 20, 101ull << 20), 0u);
  EXPECT_EQ(FreedMegabytes(100ull << 20, 100ull << 20), 0u);
}

}  // namespace
}  // namespace zp::memory
