// The responsiveness figure and its hour of history.
#include "engine/responsiveness.h"

#include <gtest/gtest.h>

namespace zp::engine {
namespace {

constexpr std::uint64_t kSecond = 10'000'000;
constexpr std::uint64_t kStart = 130'000'000'000'000'000ull;
constexpr std::uint64_t kTickStart = 10'000'000;  // the tick count, in ms

// Thirteen ticks a second is an idle machine; six are 46 %.
TEST(ResponsivenessMeter, TicksInASecondBecomeAPercentage) {
  struct Case {
    std::uint32_t ticks;
    std::uint32_t percent;
  } cases[] = {{13, 100}, {20, 100}, {6, 46}, {1, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticks);
    ResponsivenessMeter meter(kTickStart);
    std::optional<std::uint32_t> result;
    for (std::uint32_t i = 1; i <= c.ticks; ++i) {
      // Spread over a little more than one second; only the last one closes it.
      const std::uint64_t at = kTickStart + 1'001 * i / c.ticks;
      result = meter.Tick(at);
      if (i < c.ticks) {
        EXPECT_FALSE(result.has_value());
      }
    }
    EXPECT_EQ(result, c.percent);
    EXPECT_EQ(meter.current(), c.percent);
  }
}

ResponsivenessSample At(std::uint64_t second, std::uint8_t value) {
  return {.responsiveness = value,
          .memory_load = static_cast<std::uint8_t>(value + 1),
          .processor_use = static_cast<std::uint8_t>(value + 2),
          .time = kStart + second * kSecond};
}

TEST(ResponsivenessHistory, LookupFindsTheSampleThatCoversATime) {
  ResponsivenessHistory history;
  ResponsivenessSample found;
  EXPECT_EQ(history.Lookup(kStart, &found), ResponsivenessHistory::kTooFewSamples);
  history.Append(At(0, 10));
  EXPECT_EQ(history.Lookup(kStart, &found), ResponsivenessHistory::kTooFewSamples);
  history.Append(At(1, 20));
  history.Append(At(2, 30));

  struct Case {
    std::uint64_t time;
    int result;
    std::uint8_t responsiveness;
  } cases[] = {
      {kStart + 2 * kSecond + 1, ResponsivenessHistory::kNotYet, 0},
      {kStart + 2 * kSecond, ResponsivenessHistory::kFound, 30},
      {kStart + kSecond + 1, ResponsivenessHistory::kFound, 30},
      {kStart + kSecond, ResponsivenessHistory::kFound, 20},
      {kStart + 1, ResponsivenessHistory::kFound, 20},
      {kStart, ResponsivenessHistory::kTooOld, 0},
      {kStart - kSecond, ResponsivenessHistory::kTooOld, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time - kStart);
    found = {};
    EXPECT_EQ(history.Lookup(c.time, &found), c.result);
    if (c.result == ResponsivenessHistory::kFound) {
      EXPECT_EQ(found.responsiveness, c.responsiveness);
      EXPECT_EQ(PackSample(found), (std::uint32_t{c.responsiveness} + 2) << 24 |
                                       (std::uint32_t{c.responsiveness} + 1) << 16 |
                                       c.responsiveness);
    }
  }
}

// An hour is kept: the oldest sample goes once it is full, and the last
// place then holds the newest time.
TEST(ResponsivenessHistory, KeepsTheLastHour) {
  ResponsivenessHistory history;
  for (std::uint64_t s = 0; s < ResponsivenessHistory::kCapacity - 1; ++s) {
    history.Append(At(s, 50));
  }
  EXPECT_EQ(history.LastSlotTime(), 0u);
  history.Append(At(ResponsivenessHistory::kCapacity - 1, 60));
  EXPECT_EQ(history.LastSlotTime(), kStart + (ResponsivenessHistory::kCapacity - 1) * kSecond);
  history.Append(At(ResponsivenessHistory::kCapacity, 70));
  EXPECT_EQ(history.size(), ResponsivenessHistory::kCapacity);
  EXPECT_EQ(history.Newest()->responsiveness, 70);
  EXPECT_EQ(history.LastSlotTime(), kStart + ResponsivenessHistory::kCapacity * kSecond);
  ResponsivenessSample found;
  // Second 0 is gone; second 1 is now the oldest and covers nothing.
  EXPECT_EQ(history.Lookup(kStart + kSecond, &found), ResponsivenessHistory::kTooOld);
  EXPECT_EQ(history.Lookup(kStart + 2 * kSecond, &found), ResponsivenessHistory::kFound);
}

}  // namespace
}  // namespace zp::engine
