// Named events and mutexes, within the process and across processes, and
// the wait calls.
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include "contract.h"

namespace zp::contract {
namespace {

using namespace platform;

using SyncContract = Contract;

// A name no other test run uses, since names outlive a test on a real
// machine until every handle is closed.
std::wstring UniqueName(const std::wstring& stem, Platform& platform) {
  static unsigned counter = 0;
  // E.g. stem zp-event in process 4096 on the third call gives zp-event-4096-3.
  return stem + L"-" + std::to_wstring(platform.processes.CurrentId()) + L"-" +
         std::to_wstring(++counter);
}

// Time the clock shows passing during `action`, checked against `ms`
// within the backend's tolerance.
template <typename Action>
void ExpectTakes(Backend& backend, std::uint64_t ms, Action action) {
  Platform& self = backend.Self();
  const std::uint64_t start = self.clock.TickCount();
  action();
  const std::uint64_t took = self.clock.TickCount() - start;
  const TimeTolerance tolerance = backend.Tolerance();
  // early_ms allows the action to finish that much before ms; written as an addition, so it cannot
  // wrap below zero the way ms minus early_ms could when ms is 0.
  EXPECT_GE(took + tolerance.early_ms, ms);
  // A late_ms at the maximum means no upper bound; adding it to ms would overflow.
  if (tolerance.late_ms != std::numeric_limits<std::uint64_t>::max()) {
    EXPECT_LE(took, ms + tolerance.late_ms);
  }
}

TEST_F(SyncContract, ExistingEventIsOpenedWithItsOwnResetModeAndState) {
  const std::wstring name = UniqueName(L"zp-event", self());
  bool existed = true;
  // A manual-reset event, created already set; existed starts true so the test sees the call write
  // false.
  auto first = self().sync.CreateEvent(L"Local\\" + name, true, true, &existed);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(existed);

  // Asked for an unset auto-reset event under the bare name: the manual-reset,
  // set event made above is what comes back.
  auto second = self().sync.CreateEvent(name, false, false, &existed);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(existed);
  // Two successful zero waits show that the event kept manual reset, since an auto-reset event
  // would be taken by the first wait.
  EXPECT_EQ(self().sync.Wait(*second, 0), kWaitObject0);
  EXPECT_EQ(self().sync.Wait(*second, 0), kWaitObject0);

  // Resetting through first is seen through second, so both handles name one object.
  ASSERT_TRUE(first->Reset());
  EXPECT_EQ(self().sync.Wait(*second, 0), kWaitTimeout);
}

TEST_F(SyncContract, OpenNeedsAnExistingObjectOfTheSameType) {
  const std::wstring name = UniqueName(L"zp-typed", self());
  // Before anything exists under the name, neither kind of open finds it.
  EXPECT_EQ(self().sync.OpenEvent(name, kSynchronize), nullptr);
  EXPECT_EQ(self().sync.OpenMutex(name, kSynchronize), nullptr);
  auto mutex = self().sync.CreateMutex(name, false);
  ASSERT_NE(mutex, nullptr);
  EXPECT_NE(self().sync.OpenMutex(L"Local\\" + name, kSynchronize), nullptr);
  // The name belongs to a mutex now.
  EXPECT_EQ(self().sync.OpenEvent(L"Local\\" + name, kEventModifyState), nullptr);
  // Creating an event under a name that a mutex holds fails instead of returning the mutex.
  EXPECT_EQ(self().sync.CreateEvent(name, true, false), nullptr);
}

TEST_F(SyncContract, UnnamedObjectsAreEachTheirOwn) {
  bool existed = true;
  auto a = self().sync.CreateEvent(L"", true, true, &existed);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(existed);
  // Both calls use the empty name, yet b starts unset while a is set, so the two are distinct
  // objects.
  auto b = self().sync.CreateEvent(L"", true, false, &existed);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_EQ(self().sync.Wait(*b, 0), kWaitTimeout);
}

TEST_F(SyncContract, AutoResetEventIsTakenByOneWaitManualResetStaysSet) {
  struct Case {
    bool manual;
    std::uint32_t second_wait;
  };
  // Auto-reset: the first wait takes the signal and the second times out. Manual-reset: both
  // succeed.
  for (const Case c : {Case{false, kWaitTimeout}, Case{true, kWaitObject0}}) {
    auto event = self().sync.CreateEvent(L"", c.manual, true);
    ASSERT_NE(event, nullptr);
    std::array<Waitable*, 1> objects{event.get()};
    // WaitAny over one object must act like Wait, taking the signal of an auto-reset event.
    EXPECT_EQ(self().sync.WaitAny(objects, 0), kWaitObject0) << "manual " << c.manual;
    EXPECT_EQ(self().sync.Wait(*event, 0), c.second_wait) << "manual " << c.manual;
    // Set followed by Reset must leave either kind unset.
    ASSERT_TRUE(event->Set());
    ASSERT_TRUE(event->Reset());
    EXPECT_EQ(self().sync.Wait(*event, 0), kWaitTimeout) << "manual " << c.manual;
  }
}

TEST_F(SyncContract, WaitsTimeOutAfterTheirTime) {
  auto a = self().sync.CreateEvent(L"", false, false);
  auto b = self().sync.CreateEvent(L"", true, false);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::array<Waitable*, 2> objects{a.get(), b.get()};
  // Neither event is set, so each wait runs its full timeout; the zero case checks that the wait
  // returns at once.
  ExpectTakes(backend(), 100, [&] { EXPECT_EQ(self().sync.WaitAny(objects, 100), kWaitTimeout); });
  ExpectTakes(backend(), 70, [&] { EXPECT_EQ(self().sync.Wait(*a, 70), kWaitTimeout); });
  ExpectTakes(backend(), 0, [&] { EXPECT_EQ(self().sync.Wait(*b, 0), kWaitTimeout); });
}

TEST_F(SyncContract, WaitAnyReportsTheLowestSignalledIndex) {
  std::array<std::unique_ptr<Event>, 3> events;
  for (auto& event : events) {
    event = self().sync.CreateEvent(L"", true, false);
    ASSERT_NE(event, nullptr);
  }
  std::array<Waitable*, 3> objects{events[0].get(), events[1].get(), events[2].get()};

  ASSERT_TRUE(events[2]->Set());
  // With only index 2 set, the result is kWaitObject0 + 2.
  EXPECT_EQ(self().sync.WaitAny(objects, 0), kWaitObject0 + 2);
  ASSERT_TRUE(events[1]->Set());
  // With 1 and 2 both set, the lowest index wins; manual-reset events stay set, so polling
  // repeatedly sees the same state.
  EXPECT_EQ(self().sync.WaitAny(objects, 0), kWaitObject0 + 1);
  ASSERT_TRUE(events[1]->Reset());
  EXPECT_EQ(self().sync.WaitAny(objects, 0), kWaitObject0 + 2);
}

TEST_F(SyncContract, WaitAnyRefusesAnEmptyList) {
  // An empty list fails with kWaitFailed instead of waiting.
  EXPECT_EQ(self().sync.WaitAny({}, 0), kWaitFailed);
}

TEST_F(SyncContract, MutexIsRecursiveAndOnlyItsOwnerReleasesIt) {
  auto mutex = self().sync.CreateMutex(L"", false);
  ASSERT_NE(mutex, nullptr);
  EXPECT_FALSE(mutex->Release());  // nobody owns it
  // The creating thread takes it twice; each take needs its own Release, as the three releases at
  // the end show.
  EXPECT_EQ(self().sync.Wait(*mutex, 0), kWaitObject0);
  EXPECT_EQ(self().sync.Wait(*mutex, 0), kWaitObject0);

  Mutex* shared = mutex.get();
  Platform* platform = &self();
  std::atomic<std::uint32_t> other_wait{0};
  // Starts as true, so a false value shows that Release actually ran and was refused.
  std::atomic<bool> other_released{true};
  auto other = self().threads.Create([=, &other_wait, &other_released]() -> std::uint32_t {
    // The test thread holds the mutex, so this zero wait times out and the Release after it fails,
    // because this thread does not own it.
    other_wait = platform->sync.Wait(*shared, 0);
    other_released = shared->Release();
    return 0;
  });
  ASSERT_NE(other, nullptr);
  // Joins the thread before reading the atomics; this also keeps mutex alive while the thread uses
  // the raw pointer.
  ASSERT_EQ(self().sync.Wait(*other, 30000), kWaitObject0);
  EXPECT_EQ(other_wait.load(), kWaitTimeout);
  EXPECT_FALSE(other_released.load());

  // Two takes, two releases; the third finds no ownership left.
  EXPECT_TRUE(mutex->Release());
  EXPECT_TRUE(mutex->Release());
  EXPECT_FALSE(mutex->Release());
}

TEST_F(SyncContract, MutexLeftOwnedByAnEndedThreadIsReportedAbandoned) {
  auto mutex = self().sync.CreateMutex(L"", false);
  auto event = self().sync.CreateEvent(L"", true, false);
  ASSERT_NE(mutex, nullptr);
  ASSERT_NE(event, nullptr);

  Mutex* shared = mutex.get();
  Platform* platform = &self();
  auto owner = self().threads.Create([shared, platform]() -> std::uint32_t {
    return platform->sync.Wait(*shared, 10000) == kWaitObject0 ? 0 : 1;  // and never releases
  });
  ASSERT_NE(owner, nullptr);
  // The owner thread has ended while still holding the mutex.
  ASSERT_EQ(self().sync.Wait(*owner, 30000), kWaitObject0);

  std::array<Waitable*, 2> objects{event.get(), mutex.get()};
  // Index 1 is the mutex; the unset event cannot satisfy the wait, so the result is
  // kWaitAbandoned0 + 1 and the mutex passes to this thread.
  EXPECT_EQ(self().sync.WaitAny(objects, 10000), kWaitAbandoned0 + 1);
  EXPECT_TRUE(mutex->Release());  // now ours
}

TEST_F(SyncContract, AnotherProcessSetsAnEventThisOneCreated) {
  const std::wstring name = UniqueName(L"zp-cross-event", self());
  auto event = self().sync.CreateEvent(L"Local\\" + name, true, false);
  ASSERT_NE(event, nullptr);
  // The other process opens by bare name the event that was created under Local\\; 0 means it set
  // it.
  EXPECT_EQ(backend().SetEventElsewhere(name), 0u);
  EXPECT_EQ(self().sync.Wait(*event, 0), kWaitObject0);
  // For a name that no event holds, the helper must return 2.
  EXPECT_EQ(backend().SetEventElsewhere(name + L"-missing"), 2u);
}

// Which names meet the object this process made, from another process of
// the same session.
TEST_F(SyncContract, NamespacesDecideWhichNamesMeetTheSameMutex) {
  const std::wstring name = UniqueName(L"zp-cross-mutex", self());
  bool existed = true;
  auto mutex = self().sync.CreateMutex(L"Local\\" + name, false, &existed);
  ASSERT_NE(mutex, nullptr);
  EXPECT_FALSE(existed);
  std::wstring upper = name;
  // Upper-cases ASCII letters only, e.g. zp-cross-mutex-8-1 becomes ZP-CROSS-MUTEX-8-1.
  for (wchar_t& c : upper) c = (c >= L'a' && c <= L'z') ? c - L'a' + L'A' : c;
  struct Case {
    std::wstring name;
    std::uint32_t code;
  };
  // The helper must return kErrorAlreadyExists when it met this mutex and 0 when it made a new
  // one.
  const Case cases[] = {
      {name, kErrorAlreadyExists},
      {L"Local\\" + name, kErrorAlreadyExists},
      {L"Global\\" + name, 0},  // the global namespace holds another object
      {upper, 0},               // names are case-sensitive
  };
  for (const Case& c : cases)
    EXPECT_EQ(backend().CreateMutexElsewhere(c.name), c.code) << Narrow(c.name);
}

TEST_F(SyncContract, MutexMadeByAnotherProcessIsFoundHere) {
  const std::wstring name = UniqueName(L"zp-child-mutex", self());
  // Another process creates and holds the mutex, which may not exist yet when this returns, so the
  // open is retried until it succeeds.
  auto holder = backend().StartHoldingMutex(name);
  ASSERT_NE(holder, nullptr) << self().processes.LastError();

  std::unique_ptr<Mutex> opened;
  EXPECT_TRUE(backend().WaitUntil([&] {
    opened = self().sync.OpenMutex(L"Local\\" + name, kSynchronize | kMutantQueryState);
    return opened != nullptr;
  }));
  bool existed = false;
  // Creating by bare name hands back the existing mutex with existed set, even though another
  // process holds it.
  auto created = self().sync.CreateMutex(name, false, &existed);
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(existed);
}

}  // namespace
}  // namespace zp::contract
