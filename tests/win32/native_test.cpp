// The native system interface: process snapshots and per-processor times.
#include <gtest/gtest.h>

#include <vector>

#include "platform/nt_layout.h"
#include "test_support.h"

namespace {

using namespace zp::platform;
using namespace zp::test;

TEST(NativeSystem, EntryPointsAreFound) { EXPECT_TRUE(Machine().native.Available()); }

TEST(NativeSystem, ProcessSnapshotListsAStartedChildWithParentAndImageName) {
  auto child = Child::Lingering();
  ASSERT_NE(child->Process(), nullptr) << Machine().processes.LastError();

  const SnapshotEntry* entry = nullptr;
  std::vector<SnapshotEntry> snapshot;
  ASSERT_TRUE(WaitUntil([&] {
    snapshot = TakeSnapshot();
    entry = FindInSnapshot(snapshot, child->Id());
    return entry != nullptr;
  })) << "child " << child->Id() << " not in a snapshot of " << snapshot.size() << " processes";

  EXPECT_EQ(entry->parent, Machine().processes.CurrentId());
  EXPECT_TRUE(SameTextIgnoringCase(entry->image_name, L"zp_test_child.exe"))
      << "image name is \"" << std::string(entry->image_name.begin(), entry->image_name.end())
      << "\"";
  EXPECT_GE(entry->threads, 1u);
  EXPECT_NE(FindInSnapshot(snapshot, Machine().processes.CurrentId()), nullptr);
}

TEST(NativeSystem, ProcessSnapshotTooSmallBufferAsksForMore) {
  std::vector<unsigned char> buffer(64);
  std::uint32_t returned = 0;
  const NtStatus status = Machine().native.QuerySystemInformation(
      kSystemProcessInformation, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
      &returned);
  EXPECT_EQ(status, kStatusInfoLengthMismatch);
  EXPECT_GT(returned, nt::process_entry::kHeaderSize);
}

TEST(NativeSystem, ProcessorTimesGiveOneRecordPerProcessor) {
  const std::uint32_t processors = Machine().system.ProcessorCount();
  ASSERT_GE(processors, 1u);
  std::vector<unsigned char> buffer(nt::processor_performance::kSize * 256);
  std::uint32_t returned = 0;
  const NtStatus status = Machine().native.QuerySystemInformation(
      kSystemProcessorPerformanceInformation, buffer.data(),
      static_cast<std::uint32_t>(buffer.size()), &returned);
  ASSERT_TRUE(NtSuccess(status)) << std::hex << status;
  EXPECT_EQ(returned, processors * nt::processor_performance::kSize);
  // Kernel time includes idle time, so it is never below it.
  for (std::uint32_t i = 0; i < processors; ++i) {
    const unsigned char* record = buffer.data() + i * nt::processor_performance::kSize;
    EXPECT_GE(nt::Load<std::uint64_t>(record, nt::processor_performance::kKernelTime),
              nt::Load<std::uint64_t>(record, nt::processor_performance::kIdleTime))
        << "processor " << i;
  }
}

TEST(NativeSystem, BasicInformationOfAProcessNamesItsId) {
  auto own = Machine().processes.Open(Machine().processes.CurrentId(), kProcessQueryInformation);
  ASSERT_NE(own, nullptr);
  // PROCESS_BASIC_INFORMATION: the process id sits at 0x20 in 64-bit layout.
  unsigned char info[48] = {};
  std::uint32_t returned = 0;
  const NtStatus status = Machine().native.QueryInformationProcess(
      *own, kProcessBasicInformation, info, sizeof info, &returned);
  ASSERT_TRUE(NtSuccess(status)) << std::hex << status;
  EXPECT_EQ(returned, sizeof info);
  EXPECT_EQ(zp::platform::nt::Load<std::uint64_t>(info, 0x20), Machine().processes.CurrentId());
}

// Wine does not implement the I/O priority of a process: setting it answers
// STATUS_NOT_IMPLEMENTED, reading it STATUS_INVALID_INFO_CLASS. When a Wine upgrade implements it, this fails, and
// the Wine tests can then check the engine's I/O priority restraint for real.
TEST(NativeSystem, WineGapIoPriorityCannotBeSet) {
  auto own = Machine().processes.Open(Machine().processes.CurrentId(),
                                      kProcessSetInformation | kProcessQueryInformation);
  ASSERT_NE(own, nullptr);
  const std::uint32_t normal = 2;
  const NtStatus status =
      Machine().native.SetInformationProcess(*own, kProcessIoPriority, &normal, sizeof normal);
  std::uint32_t value = 0xFFFFFFFFu, returned = 0;
  const NtStatus query = Machine().native.QueryInformationProcess(*own, kProcessIoPriority, &value,
                                                                  sizeof value, &returned);
  if (UnderWine()) {
    EXPECT_EQ(status, kStatusNotImplemented)
        << "Wine now sets the I/O priority (status " << std::hex << status
        << "): turn this marker into a real check";
    EXPECT_EQ(query, kStatusInvalidInfoClass)
        << "Wine now reads the I/O priority (status " << std::hex << query
        << "): turn this marker into a real check";
  } else {
    EXPECT_TRUE(NtSuccess(status)) << std::hex << status;
    EXPECT_TRUE(NtSuccess(query)) << std::hex << query;
    EXPECT_EQ(value, normal);
  }
}

}  // namespace
