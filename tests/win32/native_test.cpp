// The native system interface: process snapshots and per-processor times.
#include <gtest/gtest.h>

#include <vector>

#include "platform/nt_layout.h"
#include "test_support.h"

namespace {

using namespace zp::platform;
using namespace zp::test;

// Wine does not implement the I/O priority of a process: setting it answers
// STATUS_NOT_IMPLEMENTED, reading it STATUS_INVALID_INFO_CLASS. When a Wine upgrade implements it,
// this fails, and the Wine tests can then check the engine's I/O priority restraint for real.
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
