// Other processes: opening them, what each handle's access allows, priority
// class, affinity, exit codes and termination.
#include <vector>

#include "contract.h"

namespace zp::contract {
namespace {

using namespace platform;

using ProcessesContract = Contract;

// Process ids are multiples of four and never this large.
constexpr Pid kNoSuchProcess = 0x7FFFFFF0u;

// Exercises the process calls of the platform interface through self(), against helper processes
// the backend starts: StartExiting(code) gives one that ends by itself with that code, and
// StartLingering gives one that stays alive. Most tests open a further handle by id with a chosen
// access mask. They then check that calls inside that mask succeed, and that calls outside it fail
// with kErrorAccessDenied and leave the target as it was. Each failing call is followed straight
// away by LastError, before another call can replace it. Opening an id with no process, either
// kNoSuchProcess or 0, gives null and kErrorInvalidParameter.
TEST_F(ProcessesContract, OpenOfAMissingProcessFailsWithInvalidParameter) {
  // Pid 0 is tried as well as the too-large id; streaming pid into each EXPECT shows which of the
  // two failed.
  for (Pid pid : {kNoSuchProcess, Pid{0}}) {
    EXPECT_EQ(self().processes.Open(pid, kProcessQueryLimitedInformation), nullptr) << pid;
    EXPECT_EQ(self().processes.LastError(), kErrorInvalidParameter) << pid;
  }
}

TEST_F(ProcessesContract, ExitCodeIsStillActiveThenTheProcesssOwn) {
  // The helper exits with 37; waiting up to 30000 ms for its handle to be signalled makes sure the
  // exit code is read after the process has ended, not while it is still kStillActive.
  auto exiting = backend().StartExiting(37);
  ASSERT_NE(exiting, nullptr) << self().processes.LastError();
  ASSERT_EQ(self().sync.Wait(exiting->Process(), 30000), kWaitObject0);
  std::uint32_t code = 0;
  ASSERT_TRUE(self().processes.ExitCode(exiting->Process(), &code));
  EXPECT_EQ(code, 37u);

  auto lingering = backend().StartLingering();
  ASSERT_NE(lingering, nullptr);
  // A live process still makes ExitCode return true, but the code is kStillActive, so the return
  // value alone does not tell a live process from an ended one.
  ASSERT_TRUE(self().processes.ExitCode(lingering->Process(), &code));
  EXPECT_EQ(code, kStillActive);
}

TEST_F(ProcessesContract, HandlesGrantOnlyTheirAccess) {
  auto target = backend().StartLingering();
  ASSERT_NE(target, nullptr);
  // Query-limited information plus synchronize is enough for Id, a zero-timeout Wait and ExitCode
  // below.
  auto limited =
      self().processes.Open(target->Id(), kProcessQueryLimitedInformation | kSynchronize);
  ASSERT_NE(limited, nullptr) << self().processes.LastError();
  EXPECT_EQ(limited->Id(), target->Id());
  // A zero timeout only polls: kWaitTimeout shows that the target is still alive and that
  // synchronize access lets this handle be waited on.
  EXPECT_EQ(self().sync.Wait(*limited, 0), kWaitTimeout);
  std::uint32_t code = 0;
  EXPECT_TRUE(self().processes.ExitCode(*limited, &code));
  EXPECT_EQ(code, kStillActive);

  auto sync_only = self().processes.Open(target->Id(), kSynchronize);
  ASSERT_NE(sync_only, nullptr);
  // Synchronize alone does not cover reading the exit code.
  EXPECT_FALSE(self().processes.ExitCode(*sync_only, &code));
  EXPECT_EQ(self().processes.LastError(), kErrorAccessDenied);
}

TEST_F(ProcessesContract, PriorityClassRoundTripsAndNeedsTheRightAccess) {
  auto target = backend().StartLingering();
  ASSERT_NE(target, nullptr);
  auto handle =
      self().processes.Open(target->Id(), kProcessSetInformation | kProcessQueryLimitedInformation);
  ASSERT_NE(handle, nullptr) << self().processes.LastError();
  // A freshly started helper runs at normal class.
  EXPECT_EQ(self().processes.PriorityClass(*handle), kNormalPriorityClass);
  // Normal comes last so the target ends where it began; the final check through query_only relies
  // on this.
  for (std::uint32_t cls : {kIdlePriorityClass, kBelowNormalPriorityClass,
                            kAboveNormalPriorityClass, kNormalPriorityClass}) {
    ASSERT_TRUE(self().processes.SetPriorityClass(*handle, cls))
        << std::hex << cls << " error " << std::dec << self().processes.LastError();
    EXPECT_EQ(self().processes.PriorityClass(*handle), cls);
  }
  // A value that is none of the classes tried above is refused with kErrorInvalidParameter, not
  // stored.
  EXPECT_FALSE(self().processes.SetPriorityClass(*handle, 0x1234));
  EXPECT_EQ(self().processes.LastError(), kErrorInvalidParameter);

  auto query_only = self().processes.Open(target->Id(), kProcessQueryLimitedInformation);
  ASSERT_NE(query_only, nullptr);
  EXPECT_FALSE(self().processes.SetPriorityClass(*query_only, kIdlePriorityClass));
  EXPECT_EQ(self().processes.LastError(), kErrorAccessDenied);
  auto set_only = self().processes.Open(target->Id(), kProcessSetInformation);
  ASSERT_NE(set_only, nullptr);
  // With only set access, reading the class returns 0 instead of a class, so 0 is how
  // PriorityClass reports failure and LastError holds the reason.
  EXPECT_EQ(self().processes.PriorityClass(*set_only), 0u);
  EXPECT_EQ(self().processes.LastError(), kErrorAccessDenied);
  // Neither refusal changed anything.
  EXPECT_EQ(self().processes.PriorityClass(*query_only), kNormalPriorityClass);
}

TEST_F(ProcessesContract, OwnPriorityClassRoundTrips) {
  // Acts on the test process itself; the second step restores normal so later tests in the same
  // process start from it.
  ASSERT_TRUE(self().processes.SetOwnPriorityClass(kBelowNormalPriorityClass));
  EXPECT_EQ(self().processes.OwnPriorityClass(), kBelowNormalPriorityClass);
  ASSERT_TRUE(self().processes.SetOwnPriorityClass(kNormalPriorityClass));
  EXPECT_EQ(self().processes.OwnPriorityClass(), kNormalPriorityClass);
}

TEST_F(ProcessesContract, OwnPriorityBoostSettingRoundTrips) {
  ZP_CONTRACT_NEEDS(Capability::kPriorityBoostSetting);
  // Passing true makes OwnPriorityBoostDisabled read true, so the flag means disabled; the test
  // ends with boosting back on.
  ASSERT_TRUE(self().processes.SetOwnPriorityBoost(true));
  EXPECT_TRUE(self().processes.OwnPriorityBoostDisabled());
  ASSERT_TRUE(self().processes.SetOwnPriorityBoost(false));
  EXPECT_FALSE(self().processes.OwnPriorityBoostDisabled());
}

TEST_F(ProcessesContract, AffinityRoundTripsWithinTheMachinesProcessors) {
  auto target = backend().StartLingering();
  ASSERT_NE(target, nullptr);
  auto handle =
      self().processes.Open(target->Id(), kProcessSetInformation | kProcessQueryLimitedInformation);
  ASSERT_NE(handle, nullptr);
  std::uint64_t mask = 0, system = 0;
  ASSERT_TRUE(self().processes.AffinityMask(*handle, &mask, &system))
      << self().processes.LastError();
  EXPECT_NE(system, 0u);
  EXPECT_EQ(mask, system);  // a new process may run anywhere
  // The system mask from the process call must match the active processors that the system
  // interface reports.
  EXPECT_EQ(system, self().system.ActiveProcessorMask());

  // system & (~system + 1) keeps only the lowest set bit: for system 0b1100, ~system + 1 ends in
  // 0100, so first is 0b0100.
  const std::uint64_t first = system & (~system + 1);  // the lowest processor
  ASSERT_TRUE(self().processes.SetAffinityMask(*handle, first)) << self().processes.LastError();
  ASSERT_TRUE(self().processes.AffinityMask(*handle, &mask, &system));
  EXPECT_EQ(mask, first);
  // No processor at all, or processors the machine lacks, are refused.
  std::vector<std::uint64_t> refused = {0};
  // If every bit is set, ~system is 0, which is already in the list; otherwise ~system names only
  // processors that the machine lacks, e.g. system 0xF gives every bit except the low four.
  if (system != ~0ull) refused.push_back(~system);
  for (std::uint64_t wrong : refused) {
    EXPECT_FALSE(self().processes.SetAffinityMask(*handle, wrong)) << std::hex << wrong;
    EXPECT_EQ(self().processes.LastError(), kErrorInvalidParameter) << std::hex << wrong;
  }
  // The refused masks must have left the single-processor mask from before in place.
  ASSERT_TRUE(self().processes.AffinityMask(*handle, &mask, &system));
  EXPECT_EQ(mask, first);
  // Restores the full mask, which must be accepted and read back unchanged.
  ASSERT_TRUE(self().processes.SetAffinityMask(*handle, system));
  ASSERT_TRUE(self().processes.AffinityMask(*handle, &mask, &system));
  EXPECT_EQ(mask, system);
}

TEST_F(ProcessesContract, EmptyingTheWorkingSetNeedsSetQuota) {
  auto target = backend().StartLingering();
  ASSERT_NE(target, nullptr);
  auto quota = self().processes.Open(target->Id(), kProcessSetQuota);
  ASSERT_NE(quota, nullptr);
  // A handle with set-quota access and nothing else is enough for EmptyWorkingSet.
  EXPECT_TRUE(self().processes.EmptyWorkingSet(*quota)) << self().processes.LastError();
  ZP_CONTRACT_NEEDS(Capability::kWorkingSetAccessCheck);
  // Set-information plus full query access still lacks set-quota, so the call must be refused;
  // this check comes after the capability line.
  auto query =
      self().processes.Open(target->Id(), kProcessSetInformation | kProcessQueryInformation);
  ASSERT_NE(query, nullptr);
  EXPECT_FALSE(self().processes.EmptyWorkingSet(*query));
  EXPECT_EQ(self().processes.LastError(), kErrorAccessDenied);
}

TEST_F(ProcessesContract, TerminateEndsTheProcessWithTheCode) {
  auto target = backend().StartLingering();
  ASSERT_NE(target, nullptr);
  auto watcher =
      self().processes.Open(target->Id(), kSynchronize | kProcessQueryLimitedInformation);
  // The killer handle has terminate access only, so the watcher carries the synchronize and query
  // rights that Wait and ExitCode need afterwards.
  auto killer = self().processes.Open(target->Id(), kProcessTerminate);
  ASSERT_NE(watcher, nullptr);
  ASSERT_NE(killer, nullptr);
  // The code given to Terminate becomes the process's exit code, which is read back through
  // watcher.
  ASSERT_TRUE(self().processes.Terminate(*killer, 0xDEAD)) << self().processes.LastError();
  ASSERT_EQ(self().sync.Wait(*watcher, 30000), kWaitObject0);
  std::uint32_t code = 0;
  ASSERT_TRUE(self().processes.ExitCode(*watcher, &code));
  EXPECT_EQ(code, 0xDEADu);

  ZP_CONTRACT_NEEDS(Capability::kTerminateEndedRefused);
  // Once ended, a second termination is refused and the code stays.
  EXPECT_FALSE(self().processes.Terminate(*killer, 1));
  EXPECT_EQ(self().processes.LastError(), kErrorAccessDenied);
  ASSERT_TRUE(self().processes.ExitCode(*watcher, &code));
  EXPECT_EQ(code, 0xDEADu);
}

TEST_F(ProcessesContract, TerminateNeedsTerminateAccess) {
  auto target = backend().StartLingering();
  ASSERT_NE(target, nullptr);
  // Every right but terminate.
  auto handle = self().processes.Open(target->Id(), 0x1FFFFEu);
  ASSERT_NE(handle, nullptr) << self().processes.LastError();
  EXPECT_FALSE(self().processes.Terminate(*handle, 77));
  EXPECT_EQ(self().processes.LastError(), kErrorAccessDenied);
  // A zero-timeout wait still times out, showing that the refused Terminate left the target
  // running.
  EXPECT_EQ(self().sync.Wait(*handle, 0), kWaitTimeout);
}

TEST_F(ProcessesContract, OwnerOfAMissingProcessIsEmpty) {
  // Both outputs start as "stale", so the checks below show that a failed lookup empties them
  // rather than leaving their old contents.
  std::wstring user = L"stale", domain = L"stale";
  EXPECT_FALSE(self().processes.OwnerAccount(kNoSuchProcess, &user, &domain));
  EXPECT_TRUE(user.empty());
  EXPECT_TRUE(domain.empty());
}

TEST_F(ProcessesContract, OwnerAndSessionUserOfOurOwnProcessAreTheLoggedOnUser) {
  std::wstring expected;
  ASSERT_TRUE(self().system.UserName(&expected));
  std::wstring user = L"stale", domain = L"stale";
  ASSERT_TRUE(self().processes.OwnerAccount(self().processes.CurrentId(), &user, &domain))
      << self().processes.LastError();
  // User names match ignoring ASCII case only; Narrow serves only to print them on failure.
  EXPECT_TRUE(SameAsciiIgnoringCase(user, expected)) << Narrow(user) << " vs " << Narrow(expected);
  EXPECT_FALSE(domain.empty());

  std::uint32_t session = 0xFFFFFFFFu;
  // The session of the current process must map back to the same logged-on user name.
  ASSERT_TRUE(self().processes.SessionOfProcess(self().processes.CurrentId(), &session));
  std::wstring session_user;
  ASSERT_TRUE(self().processes.SessionUserName(session, &session_user));
  EXPECT_TRUE(SameAsciiIgnoringCase(session_user, expected)) << Narrow(session_user);
}

TEST_F(ProcessesContract, IntegrityLevelOfOurOwnProcessAndOfNone) {
  std::uint32_t level = 0;
  // Unlike the bool calls above, IntegrityLevel returns an error code, with kErrorSuccess on
  // success.
  ASSERT_EQ(self().processes.IntegrityLevel(self().processes.CurrentId(), &level), kErrorSuccess);
  EXPECT_GE(level, 0x1000u);  // at least low
  EXPECT_LE(level, 0x4000u);  // at most system
  // For an id with no process, any code other than success is accepted.
  EXPECT_NE(self().processes.IntegrityLevel(kNoSuchProcess, &level), kErrorSuccess);
}

}  // namespace
}  // namespace zp::contract
