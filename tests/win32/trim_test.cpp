// The memory trim pass against real processes under Wine: children whose
// working sets are about 60, 120 and 220 MB (what they hold, and some 18 MB
// of their own), judged by their tiers. Wine's working-set
// emptying succeeds and changes nothing, so what a trim frees reads 0 here;
// the amounts themselves are proven on the simulated machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "log/event_log.h"
#include "memory/trim_engine.h"
#include "process/process_enumerator.h"
#include "test_support.h"

namespace {

using namespace zp::platform;
using zp::test::Child;
using zp::test::Machine;
using zp::test::WaitUntil;

constexpr std::uint64_t kMb = 1024 * 1024;

// The working set of a process as the engine reads it; 0 when it cannot.
std::uint64_t WorkingSetOf(Pid pid) {
  zp::process::TpaList tpa;
  zp::process::ProcessEnumerator enumerator(Machine(), tpa);
  for (auto record = enumerator.First(); record; record = enumerator.Advance(std::move(record))) {
    if (record->pid() != pid) continue;
    std::uint64_t working_set = 0;
    std::uint64_t private_bytes = 0;
    return record->MemoryCounters(&working_set, &private_bytes) ? working_set : 0;
  }
  return 0;
}

class RecordingLog final : public zp::log::EventLog {
 public:
  bool Log(const zp::log::LogEvent& event) override {
    if (event.code == zp::log::kEventProcessTrimmed) trimmed.insert(event.pid);
    if (event.code == zp::log::kEventTrimPassDone) summaries.push_back(event.text);
    return true;
  }
  std::set<Pid> trimmed;
  std::vector<std::wstring> summaries;
};

TEST(TrimUnderWine, APassTrimsTheProcessesTheirTiersSay) {
  const std::uint64_t sizes[] = {40, 100, 200};
  std::vector<std::unique_ptr<Child>> children;
  for (const std::uint64_t mb : sizes) {
    children.push_back(Child::Lingering(L"hold-memory " + std::to_wstring(mb)));
    ASSERT_NE(children.back()->Process(), nullptr);
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    ASSERT_TRUE(WaitUntil([&] { return WorkingSetOf(children[i]->Id()) >= sizes[i] * kMb; }))
        << sizes[i] << " MB child holds " << WorkingSetOf(children[i]->Id()) / kMb << " MB";
  }
  ASSERT_LT(WorkingSetOf(children[0]->Id()), 65 * kMb) << "the small child is too big for the test";
  std::wstring user;
  ASSERT_TRUE(Machine().system.UserName(&user));
  auto log_shared = std::make_shared<RecordingLog>();
  RecordingLog& log = *log_shared;
  zp::memory::TrimEngine engine(Machine(), {.own_pid = Machine().processes.CurrentId(),
                                            .own_user = user,
                                            .tpa = std::make_shared<zp::process::TpaList>(),
                                            .log = log_shared});
  auto stop = Machine().sync.CreateEvent(L"", false, false);
  ASSERT_NE(stop, nullptr);
  const auto result = engine.Pass(false, *stop, Machine().system.MemoryLoad());
  // The user's own processes are trimmed from 65 MB.
  EXPECT_FALSE(log.trimmed.contains(children[0]->Id()))
      << "working set " << WorkingSetOf(children[0]->Id()) / kMb << " MB";
  EXPECT_TRUE(log.trimmed.contains(children[1]->Id()));
  EXPECT_TRUE(log.trimmed.contains(children[2]->Id()));
  EXPECT_GE(result.trimmed, 2u);
  EXPECT_EQ(log.summaries.size(), 1u);
  // The gap: nothing was freed, as Wine empties no working set.
  EXPECT_EQ(result.freed_mb, 0u);
  EXPECT_GE(WorkingSetOf(children[2]->Id()), 200 * kMb);
}

}  // namespace
