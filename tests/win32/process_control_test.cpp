// What the engine does to another process: priority class, affinity, memory,
// termination, its threads' priorities, reading its command line the native
// way, and the token facts.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/nt_layout.h"
#include "platform/win32/win.h"
#include "test_support.h"

namespace {

using namespace zp::platform;
using namespace zp::test;

std::string Narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());
}

// The child's first thread, once the snapshot lists it.
Tid FirstThreadOf(Pid pid) {
  Tid tid = 0;
  WaitUntil([&] {
    const auto snapshot = TakeSnapshot();
    const SnapshotEntry* entry = FindInSnapshot(snapshot, pid);
    if (entry != nullptr && !entry->thread_ids.empty()) tid = entry->thread_ids.front();
    return tid != 0;
  });
  return tid;
}

// Wine keeps no priority boost setting (see
// Processes.WineGapPriorityBoostSettingDoesNotStick); through another
// process's handle the calls still succeed.
TEST(ProcessControl, PriorityBoostCallsOnAChildSucceed) {
  auto child = Child::Lingering();
  ASSERT_NE(child->Process(), nullptr);
  auto handle = Machine().processes.Open(child->Id(),
                                         kProcessSetInformation | kProcessQueryLimitedInformation);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(Machine().processes.SetPriorityBoost(*handle, true))
      << Machine().processes.LastError();
  bool disabled = false;
  ASSERT_TRUE(Machine().processes.PriorityBoostDisabled(*handle, &disabled))
      << Machine().processes.LastError();
  if (!UnderWine()) {
    EXPECT_TRUE(disabled);
  }
  ASSERT_TRUE(Machine().processes.SetPriorityBoost(*handle, false));
}

TEST(ProcessControl, MemoryCountersOfAChild) {
  auto child = Child::Lingering();
  ASSERT_NE(child->Process(), nullptr);
  auto handle = Machine().processes.Open(child->Id(), kProcessQueryInformation | kProcessVmRead);
  ASSERT_NE(handle, nullptr);
  std::uint64_t working_set = 0, pagefile = 0;
  ASSERT_TRUE(WaitUntil([&] {
    return Machine().processes.MemoryCounters(*handle, &working_set, &pagefile) && working_set > 0;
  })) << Machine().processes.LastError();
  EXPECT_GT(working_set, 64u * 1024);
  std::cout << "[ info ] child working set " << working_set << " bytes, pagefile usage " << pagefile
            << " bytes\n";
}

// Wine's SetProcessWorkingSetSize is a stub that does not even check the
// handle's access. When a Wine upgrade makes it real, this fails: then
// EmptyingAChildsWorkingSet can check the refusal under Wine too, and the
// working set can be seen to shrink.
TEST(ProcessControl, WineGapEmptyingTheWorkingSetIgnoresAccess) {
  if (!UnderWine()) GTEST_SKIP() << "a Wine gap";
  auto child = Child::Lingering();
  ASSERT_NE(child->Process(), nullptr);
  auto query = Machine().processes.Open(child->Id(), kProcessQueryLimitedInformation);
  ASSERT_NE(query, nullptr);
  EXPECT_TRUE(Machine().processes.EmptyWorkingSet(*query))
      << "Wine now refuses SetProcessWorkingSetSize without PROCESS_SET_QUOTA (error "
      << Machine().processes.LastError() << ")";
}

// The engine's way to another process's command line: a handle from
// ZwOpenProcess with the client id of a thread from the snapshot, the PEB
// address from the basic information, then the process parameters.
TEST(ProcessControl, CommandLineReadThroughThePeb) {
  auto child = Child::Lingering();
  ASSERT_NE(child->Process(), nullptr);
  const Tid tid = FirstThreadOf(child->Id());
  ASSERT_NE(tid, 0u) << "child not in the snapshot";

  NtStatus status = 1;
  auto handle = Machine().native.OpenProcessByClientId(
      child->Id(), tid, kProcessQueryInformation | kProcessVmRead, &status);
  ASSERT_NE(handle, nullptr) << std::hex << status;
  EXPECT_EQ(status, kStatusSuccess);
  EXPECT_EQ(handle->Id(), child->Id());

  unsigned char basic[nt::process_basic::kSize] = {};
  std::uint32_t returned = 0;
  ASSERT_EQ(Machine().native.QueryInformationProcess(*handle, kProcessBasicInformation, basic,
                                                     sizeof basic, &returned),
            kStatusSuccess);
  EXPECT_EQ(nt::Load<std::uint64_t>(basic, nt::process_basic::kUniqueProcessId), child->Id());
  const auto peb = nt::Load<std::uint64_t>(basic, nt::process_basic::kPebBaseAddress);
  ASSERT_NE(peb, 0u);

  std::uint64_t parameters = 0, read = 0;
  status = Machine().native.ReadVirtualMemory(*handle, peb + nt::peb::kProcessParameters,
                                              &parameters, sizeof parameters, &read);
  ASSERT_EQ(status, kStatusSuccess) << std::hex << status;
  EXPECT_EQ(read, sizeof parameters);
  // A process that has only just started may not have its command line in
  // place yet.
  unsigned char text[nt::unicode_string::kSize] = {};
  std::uint16_t length = 0;
  EXPECT_TRUE(WaitUntil([&] {
    const NtStatus read_status = Machine().native.ReadVirtualMemory(
        *handle, parameters + nt::process_parameters::kCommandLine, text, sizeof text, &read);
    length =
        NtSuccess(read_status) ? nt::Load<std::uint16_t>(text, nt::unicode_string::kLength) : 0;
    return length > 0;
  }));
  ASSERT_GT(length, 0u);
  std::wstring line(length / sizeof(wchar_t), L'\0');
  ASSERT_EQ(Machine().native.ReadVirtualMemory(
                *handle, nt::Load<std::uint64_t>(text, nt::unicode_string::kBuffer), line.data(),
                length, &read),
            kStatusSuccess);
  EXPECT_EQ(read, length);
  EXPECT_NE(line.find(L"zp_test_child.exe\" wait-event zp-child-quit-"), std::wstring::npos)
      << Narrow(line);
  EXPECT_EQ(line.substr(0, ChildPath().size() + 1), L"\"" + ChildPath()) << Narrow(line);

  // Nothing is mapped at address zero.
  std::uint64_t value = 0;
  const NtStatus at_zero =
      Machine().native.ReadVirtualMemory(*handle, 0, &value, sizeof value, &read);
  EXPECT_FALSE(NtSuccess(at_zero));
  EXPECT_EQ(read, 0u);
  std::cout << "[ info ] reading address 0 of another process: status 0x" << std::hex << at_zero
            << std::dec << "\n";
}

// Windows refuses a client id whose thread belongs to another process; the
// answer here is reported.
TEST(ProcessControl, OpenByClientIdWithAnotherProcesssThread) {
  auto child = Child::Lingering();
  ASSERT_NE(child->Process(), nullptr);
  NtStatus status = 0;
  auto handle = Machine().native.OpenProcessByClientId(child->Id(), Machine().threads.CurrentId(),
                                                       kProcessQueryLimitedInformation, &status);
  std::cout << "[ info ] ZwOpenProcess with the child's pid and our thread: status 0x" << std::hex
            << status << std::dec << "\n";
  if (!UnderWine()) {
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(status, kStatusInvalidCid);
  }
}

TEST(ProcessControl, ThreadOfAChildOpensAndItsPriorityRoundTrips) {
  auto child = Child::Lingering();
  ASSERT_NE(child->Process(), nullptr);
  const Tid tid = FirstThreadOf(child->Id());
  ASSERT_NE(tid, 0u);
  auto thread = Machine().threads.Open(tid, kThreadSetInformation | kThreadQueryInformation);
  ASSERT_NE(thread, nullptr) << ::GetLastError();
  EXPECT_EQ(thread->Id(), tid);
  EXPECT_EQ(thread->Priority(), kThreadPriorityNormal);
  for (int priority : {kThreadPriorityLowest, kThreadPriorityIdle, kThreadPriorityAboveNormal,
                       kThreadPriorityNormal}) {
    ASSERT_TRUE(thread->SetPriority(priority)) << priority << " error " << ::GetLastError();
    EXPECT_EQ(thread->Priority(), priority);
  }
  // A handle without query access cannot read it.
  auto set_only = Machine().threads.Open(tid, kThreadSetInformation);
  ASSERT_NE(set_only, nullptr);
  EXPECT_EQ(set_only->Priority(), kThreadPriorityErrorReturn);
  EXPECT_EQ(Machine().threads.Open(0x7FFFFFF0u, kThreadQueryInformation), nullptr);
}

// The entry point is looked up; Wine exports it (though QueryProcessCycleTime
// itself fails there with error 120).
TEST(ProcessControl, CycleTimeEntryPointIsFound) {
  EXPECT_TRUE(Machine().processes.CycleTimeAvailable());
}

// Without a display Wine has no desktop shell window ("Progman"), so the
// start as the desktop user fails cleanly, with an error. When it starts
// working, this fails: then check the started child's exit code instead.
TEST(ProcessControl, StartAsDesktopUserWithoutADesktopShellFails) {
  LaunchRequest request;
  request.command_line = L"\"" + ChildPath() + L"\" exit 23";
  request.folder = L"C:\\";
  auto process = Machine().processes.StartAsDesktopUser(request);
  const std::uint32_t error = Machine().processes.LastError();
  if (process != nullptr) {
    ASSERT_EQ(Machine().sync.Wait(*process, 30000), kWaitObject0);
    std::uint32_t code = 0;
    ASSERT_TRUE(Machine().processes.ExitCode(*process, &code));
    EXPECT_EQ(code, 23u);
  }
  if (UnderWine()) {
    EXPECT_EQ(process, nullptr) << "Wine now starts programs as the desktop user";
    EXPECT_NE(error, kErrorSuccess);
    std::cout << "[ info ] start as the desktop user failed with error " << error << "\n";
  }
}

}  // namespace
