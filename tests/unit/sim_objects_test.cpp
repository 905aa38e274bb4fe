// Named events and mutexes of the simulated machine: namespaces, types and
// lifetime by handle count.
#include <gtest/gtest.h>

#include <string>

#include "platform/sim/sim_machine.h"

namespace zp::sim {
namespace {

using namespace platform;

// Only the session is set; every other field keeps its default.
ProcessSpec InSession(std::uint32_t session) {
  ProcessSpec desired;
  desired.session = session;
  return desired;
}

TEST(SimNamedObjects, NamespacesDecideWhichNamesMeetTheSameObject) {
  struct Case {
    const wchar_t* created;
    std::uint32_t creator_session;
    const wchar_t* opened;
    std::uint32_t opener_session;
    bool same;
  };
  const Case cases[] = {
      {L"Local\\x", 1, L"x", 1, true},
      {L"x", 1, L"Local\\x", 1, true},
      {L"x", 1, L"x", 1, true},
      {L"Global\\x", 1, L"x", 1, false},
      {L"x", 1, L"Global\\x", 1, false},
      {L"Global\\x", 1, L"Global\\x", 2, true},
      {L"Local\\x", 1, L"Local\\x", 2, false},
      {L"x", 1, L"X", 1, false},  // object names are case-sensitive
  };
  for (const Case& c : cases) {
    SimMachine machine;
    auto& a = machine.PlatformFor(machine.Spawn(InSession(c.creator_session)));
    auto& b = machine.PlatformFor(machine.Spawn(InSession(c.opener_session)));
    auto created = a.sync.CreateEvent(c.created, true, false);
    ASSERT_TRUE(created);
    // Opening finds an object only when both names resolve to the same one.
    EXPECT_EQ(b.sync.OpenEvent(c.opened, kSynchronize) != nullptr, c.same);
    bool existed = false;
    // Creating under an existing name opens that object and reports it; otherwise a new, separate
    // event is made.
    auto opened = b.sync.CreateEvent(c.opened, true, false, &existed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(existed, c.same) << std::wstring(c.created) << L" / " << c.opened;
    // Setting the creator's event signals the opener's handle only when both handles share one
    // object.
    created->Set();
    EXPECT_EQ(b.sync.Wait(*opened, 0) == kWaitObject0, c.same);
  }
}

// The existing event's own mode and state: tests/contract/sync_contract.cpp.
TEST(SimNamedObjects, TheMachineSeesAProcesssEventByItsBareName) {
  SimMachine machine;
  auto& p = machine.PlatformFor(machine.Spawn({}));
  auto first = p.sync.CreateEvent(L"Local\\ev", true, true);
  // The machine's lookup by a bare name reaches the session-local event created as Local\ev.
  EXPECT_TRUE(machine.IsNamedEventSet(L"ev"));
}

TEST(SimNamedObjects, NamesBelongToOneTypeAndOpenNeedsAnExistingObject) {
  SimMachine machine;
  auto& p = machine.PlatformFor(machine.Spawn({}));
  // Opening never creates, so it fails while nothing has the name.
  EXPECT_FALSE(p.sync.OpenMutex(L"m", kSynchronize));
  EXPECT_FALSE(p.sync.OpenEvent(L"m", kEventModifyState));
  auto mutex = p.sync.CreateMutex(L"m", false);
  ASSERT_TRUE(mutex);
  // A name held by a mutex cannot be reused for an event, whether created or opened, with or
  // without Local\.
  EXPECT_FALSE(p.sync.CreateEvent(L"m", true, false));
  EXPECT_FALSE(p.sync.OpenEvent(L"Local\\m", kEventModifyState));
  EXPECT_TRUE(p.sync.OpenMutex(L"Local\\m", kSynchronize));
  auto event = p.sync.CreateEvent(L"e", true, false);
  // The clash works both ways: an event's name blocks a mutex.
  EXPECT_FALSE(p.sync.CreateMutex(L"e", false));
  // The machine sets only events; a mutex's name and an unknown name both fail.
  EXPECT_FALSE(machine.SetNamedEvent(L"m"));
  EXPECT_FALSE(machine.SetNamedEvent(L"nothing"));
}

TEST(SimNamedObjects, LastHandleClosedDestroysTheObjectAndFreesTheName) {
  SimMachine machine;
  auto& a = machine.PlatformFor(machine.Spawn({}));
  auto& b = machine.PlatformFor(machine.Spawn({}));
  // Starting at true shows that the call itself wrote false.
  bool existed = true;
  auto first = a.sync.CreateMutex(L"Local\\one", true, &existed);
  EXPECT_FALSE(existed);
  // The bare name in b's session reaches the Local\one mutex that a created.
  auto second = b.sync.CreateMutex(L"one", true, &existed);
  EXPECT_TRUE(existed);
  // Ownership is not taken of an existing mutex: the creating thread (the
  // driver) still owns it, so another thread cannot have it.
  std::uint32_t other_thread_wait = 0;
  // The wait runs on another thread of b; a zero timeout returns at once with the result.
  auto thread = b.threads.Create([&] {
    other_thread_wait = b.sync.Wait(*second, 0);
    return 0u;
  });
  // The driver waits on the thread handle so that the result has been written before it is read.
  b.sync.Wait(*thread, kInfinite);
  EXPECT_EQ(other_thread_wait, kWaitTimeout);
  // With one handle closed the object lives on; closing the second and last handle destroys it and
  // frees the name.
  first.reset();
  EXPECT_TRUE(machine.NamedObjectExists(L"one"));
  second.reset();
  EXPECT_FALSE(machine.NamedObjectExists(L"one"));
  auto again = b.sync.CreateMutex(L"one", false, &existed);
  EXPECT_FALSE(existed);
  // A fresh object: nobody owns it.
  EXPECT_EQ(b.sync.Wait(*again, 0), kWaitObject0);
}

// That each is its own: tests/contract/sync_contract.cpp.
TEST(SimNamedObjects, UnnamedObjectsHaveNoName) {
  SimMachine machine;
  auto& p = machine.PlatformFor(machine.Spawn({}));
  // An empty name makes the event unnamed, so nothing is entered in the namespace.
  auto a = p.sync.CreateEvent(L"", true, true);
  ASSERT_TRUE(a);
  EXPECT_FALSE(machine.NamedObjectExists(L""));
}

TEST(SimNamedObjects, TheTestCanSignalANamedEventAsAnotherProgramWould) {
  SimMachine machine;
  auto& p = machine.PlatformFor(machine.Spawn({}));
  // The event is created auto-reset and unset, in the global namespace.
  auto event = p.sync.CreateEvent(L"Global\\ZP.stop", false, false);
  EXPECT_FALSE(machine.IsNamedEventSet(L"Global\\ZP.stop"));
  // A bare name looks only in the local namespace, which holds no such event.
  EXPECT_FALSE(machine.SetNamedEvent(L"ZP.stop"));  // the local namespace has none
  EXPECT_TRUE(machine.SetNamedEvent(L"Global\\ZP.stop"));
  EXPECT_TRUE(machine.IsNamedEventSet(L"Global\\ZP.stop"));
  // The wait consumes the signal, which is why the event reads as unset afterwards.
  EXPECT_EQ(p.sync.Wait(*event, 0), kWaitObject0);
  EXPECT_FALSE(machine.IsNamedEventSet(L"Global\\ZP.stop"));  // auto-reset
}

}  // namespace
}  // namespace zp::sim
