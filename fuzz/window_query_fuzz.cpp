// The hidden window's queries: any program of the session can send the
// window a history query with any parameters. The time they name is their
// low halves, whatever was above them; and the answer is the sample that
// covers that time in the history, or the documented negative result.
//
// Input: one byte (bit 0: times may go back, as a clock set back makes
// them; the rest: how far past the history's capacity it was filled), then
// pairs of bytes, each a step of time (in FILETIME units) to the next
// sample; a zero pair ends the history, and the rest is queries, 16 bytes
// each: wParam and lParam.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>

#include "engine/hidden_window.h"
#include "engine/responsiveness.h"
#include "fuzz_input.h"

namespace {

using zp::engine::ResponsivenessHistory;
using zp::engine::ResponsivenessSample;

using zp::fuzz::Fail;

bool Same(const ResponsivenessSample& a, const ResponsivenessSample& b) {
  return a.time == b.time && a.responsiveness == b.responsiveness &&
         a.memory_load == b.memory_load && a.processor_use == b.processor_use;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zp::fuzz::ByteReader input(data, size);
  const std::uint8_t shape = input.Byte();
  const bool monotonic = (shape & 1) == 0;
  // An hour of samples: on the heap.
  const auto history = std::make_unique<ResponsivenessHistory>();
  std::deque<ResponsivenessSample> model;  // oldest first, as the history keeps them
  std::uint64_t time = 0x01DA000000000000ull;
  std::uint32_t n = 0;
  const std::size_t extra = (shape >> 1) * 37u;
  for (;;) {
    const std::uint32_t step = input.Byte() | (static_cast<std::uint32_t>(input.Byte()) << 8);
    if (step == 0) break;
    time = monotonic ? time + step : time + step - 0x8000u;
    const ResponsivenessSample sample{.responsiveness = static_cast<std::uint8_t>(n),
                                      .memory_load = static_cast<std::uint8_t>(n >> 8),
                                      .processor_use = static_cast<std::uint8_t>(step),
                                      .time = time};
    ++n;
    history->Append(sample);
    model.push_back(sample);
    if (model.size() > ResponsivenessHistory::kCapacity) model.pop_front();
  }
  // Filled past its capacity: the oldest go.
  for (std::size_t i = 0; i < extra && !model.empty(); ++i) {
    ResponsivenessSample sample = model.back();
    sample.time += monotonic ? 10'000'000 : 0;
    history->Append(sample);
    model.push_back(sample);
    if (model.size() > ResponsivenessHistory::kCapacity) model.pop_front();
  }
  if (history->size() != model.size()) Fail("the history keeps another number of samples");
  const std::uint64_t last_slot =
      model.size() == ResponsivenessHistory::kCapacity ? model.back().time : 0;
  if (history->LastSlotTime() != last_slot) Fail("the last place's time");

  while (input.left() != 0) {
    const std::uint64_t wparam = input.U64();
    const auto lparam = static_cast<std::int64_t>(input.U64());
    const std::uint64_t asked = zp::engine::QueryTime(wparam, lparam);
    // Only the low halves count.
    if (asked !=
        (((wparam & 0xFFFFFFFFu) << 32) | (static_cast<std::uint64_t>(lparam) & 0xFFFFFFFFu))) {
      Fail("the time is not the parameters' low halves");
    }
    ResponsivenessSample found;
    const int result = history->Lookup(asked, &found);
    if (model.size() < 2) {
      if (result != ResponsivenessHistory::kTooFewSamples) Fail("too few samples");
      continue;
    }
    if ((result == ResponsivenessHistory::kNotYet) != (asked > model.back().time)) {
      Fail("a time after the newest sample is answered otherwise");
    }
    if (result == ResponsivenessHistory::kFound) {
      // The sample covers the time: it is at or after it, the one before earlier.
      bool covers = false;
      for (std::size_t i = 1; i < model.size(); ++i) {
        if (Same(model[i], found) && model[i - 1].time < asked && asked <= model[i].time) {
          covers = true;
        }
      }
      if (!covers) Fail("the sample answered does not cover the time");
    } else if (result != ResponsivenessHistory::kTooOld &&
               result != ResponsivenessHistory::kNotYet) {
      Fail("an answer that is no sample nor a documented result");
    }
    if (monotonic && result != ResponsivenessHistory::kNotYet) {
      // In time order, the first sample at or after the time, when there is
      // one before it.
      const auto first =
          std::find_if(model.begin(), model.end(),
                       [&](const ResponsivenessSample& s) { return s.time >= asked; });
      const bool expect_found = first != model.begin();
      if (expect_found != (result == ResponsivenessHistory::kFound)) Fail("found or too old");
      if (expect_found && !Same(*first, found)) Fail("not the first sample at or after the time");
    }
    if (result == ResponsivenessHistory::kFound) {
      const std::uint32_t packed = zp::engine::PackSample(found);
      if ((packed & 0xFF) != found.responsiveness || ((packed >> 16) & 0xFF) != found.memory_load ||
          (packed >> 24) != found.processor_use || ((packed >> 8) & 0xFF) != 0) {
        Fail("a packed sample does not hold its three figures");
      }
    }
  }
  return 0;
}
