// What only the win32 backend shows of named objects: a failed open leaves
// the thread's last error, which every interface reads. The contract of
// named objects and waits is tests/contract/sync_contract.cpp.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace zp::platform;
using namespace zp::test;

TEST(Sync, OpenEventOfAMissingNameFails) {
  EXPECT_EQ(Machine().sync.OpenEvent(UniqueName(L"zp-missing"), kSynchronize), nullptr);
  EXPECT_EQ(Machine().processes.LastError(), kErrorFileNotFound);
}

}  // namespace
