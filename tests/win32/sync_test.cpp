// Named events and mutexes, within the process and across processes, and
// the wait calls.
#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "test_support.h"

namespace {

using namespace zp::platform;
using namespace zp::test;

TEST(Sync, ExistingEventIsOpenedWithItsOwnResetModeAndState) {
  const std::wstring name = UniqueName(L"zp-event");
  bool existed = true;
  auto first = Machine().sync.CreateEvent(L"Local\\" + name, true, true, &existed);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(existed);

  // Asked for an unset auto-reset event under the bare name: the manual-reset,
  // set event made above is what comes back.
  auto second = Machine().sync.CreateEvent(name, false, false, &existed);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(existed);
  EXPECT_EQ(Machine().sync.Wait(*second, 0), kWaitObject0);
  EXPECT_EQ(Machine().sync.Wait(*second, 0), kWaitObject0);

  ASSERT_TRUE(first->Reset());
  EXPECT_EQ(Machine().sync.Wait(*second, 0), kWaitTimeout);
}

TEST(Sync, OpenEventOfAMissingNameFails) {
  EXPECT_EQ(Machine().sync.OpenEvent(UniqueName(L"zp-missing"), kSynchronize), nullptr);
  EXPECT_EQ(Machine().processes.LastError(), kErrorFileNotFound);
}

TEST(Sync, AnotherProcessSetsAnEventThisOneCreated) {
  const std::wstring name = UniqueName(L"zp-cross-event");
  auto event = Machine().sync.CreateEvent(L"Local\\" + name, true, false);
  ASSERT_NE(event, nullptr);

  Child child(L"set-event " + name);
  ASSERT_NE(child.Process(), nullptr) << Machine().processes.LastError();
  EXPECT_EQ(Machine().sync.Wait(*event, 30000), kWaitObject0);
  ASSERT_TRUE(child.WaitForExit());
  EXPECT_EQ(child.ExitCode(), 0u);
}

TEST(Sync, AnotherProcessSeesAMutexThisOneCreated) {
  const std::wstring name = UniqueName(L"zp-cross-mutex");
  bool existed = true;
  auto mutex = Machine().sync.CreateMutex(L"Local\\" + name, false, &existed);
  ASSERT_NE(mutex, nullptr);
  EXPECT_FALSE(existed);

  Child bare(L"mutex-exists " + name);
  ASSERT_TRUE(bare.WaitForExit());
  EXPECT_EQ(bare.ExitCode(), kErrorAlreadyExists);

  Child local(L"mutex-exists Local\\" + name);
  ASSERT_TRUE(local.WaitForExit());
  EXPECT_EQ(local.ExitCode(), kErrorAlreadyExists);

  // The global namespace holds a different object of the same name.
  Child global(L"mutex-exists Global\\" + name);
  ASSERT_TRUE(global.WaitForExit());
  EXPECT_EQ(global.ExitCode(), 0u);
}

TEST(Sync, MutexMadeByAnotherProcessIsFoundHere) {
  const std::wstring name = UniqueName(L"zp-child-mutex");
  auto child = Child::Lingering(L"hold-mutex " + name);
  ASSERT_NE(child->Process(), nullptr) << Machine().processes.LastError();

  std::unique_ptr<Mutex> opened;
  EXPECT_TRUE(WaitUntil([&] {
    opened = Machine().sync.OpenMutex(L"Local\\" + name, kSynchronize | kMutantQueryState);
    return opened != nullptr;
  }));
  bool existed = false;
  auto created = Machine().sync.CreateMutex(name, false, &existed);
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(existed);
}

TEST(Sync, WaitAnyReportsTheLowestSignalledIndex) {
  std::array<std::unique_ptr<Event>, 3> events;
  for (auto& event : events) {
    event = Machine().sync.CreateEvent(L"", true, false);
    ASSERT_NE(event, nullptr);
  }
  std::array<Waitable*, 3> objects{events[0].get(), events[1].get(), events[2].get()};

  ASSERT_TRUE(events[2]->Set());
  EXPECT_EQ(Machine().sync.WaitAny(objects, 0), kWaitObject0 + 2);
  ASSERT_TRUE(events[1]->Set());
  EXPECT_EQ(Machine().sync.WaitAny(objects, 0), kWaitObject0 + 1);
}

TEST(Sync, WaitAnyTimesOutWhenNothingIsSignalled) {
  auto a = Machine().sync.CreateEvent(L"", false, false);
  auto b = Machine().sync.CreateEvent(L"", false, false);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::array<Waitable*, 2> objects{a.get(), b.get()};

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Machine().sync.WaitAny(objects, 100), kWaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(75));  // tick granularity
}

TEST(Sync, WaitAnyConsumesAnAutoResetEvent) {
  auto event = Machine().sync.CreateEvent(L"", false, true);
  ASSERT_NE(event, nullptr);
  std::array<Waitable*, 1> objects{event.get()};
  EXPECT_EQ(Machine().sync.WaitAny(objects, 0), kWaitObject0);
  EXPECT_EQ(Machine().sync.WaitAny(objects, 0), kWaitTimeout);
}

TEST(Sync, MutexLeftOwnedByAnEndedThreadIsReportedAbandoned) {
  auto mutex = Machine().sync.CreateMutex(L"", false);
  auto event = Machine().sync.CreateEvent(L"", true, false);
  ASSERT_NE(mutex, nullptr);
  ASSERT_NE(event, nullptr);

  Mutex* shared = mutex.get();
  auto owner = Machine().threads.Create([shared]() -> std::uint32_t {
    return Machine().sync.Wait(*shared, 10000) == kWaitObject0 ? 0 : 1;  // and never releases
  });
  ASSERT_NE(owner, nullptr);
  ASSERT_EQ(Machine().sync.Wait(*owner, 30000), kWaitObject0);

  std::array<Waitable*, 2> objects{event.get(), mutex.get()};
  EXPECT_EQ(Machine().sync.WaitAny(objects, 10000), kWaitAbandoned0 + 1);
  EXPECT_TRUE(mutex->Release());  // now ours
}

TEST(Sync, WaitAnyRefusesAnEmptyList) {
  EXPECT_EQ(Machine().sync.WaitAny({}, 0), kWaitFailed);
}

}  // namespace
