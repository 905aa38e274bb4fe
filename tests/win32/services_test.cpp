// The service control manager where Wine differs from what Windows
// documents. The marker fails once a Wine upgrade behaves as Windows does,
// so that the note (and the manager's allowance for it) can be revisited.
#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"

namespace {

using namespace zp::platform;

// Windows fills a short buffer with the entries that fit and reports the
// size of the rest, so a buffer of just the reported size can be short
// again. Wine returns no entry, and reports a size that holds them all (in a
// fresh prefix the first answer, 3308 bytes, is well above the 1846 the list
// takes; a buffer closer to the list's size gets the exact figure).
TEST(Services, WineGapShortEnumerationReturnsNothingAndASizeForEverything) {
  if (!zp::test::UnderWine()) GTEST_SKIP() << "a Wine behaviour";
  std::uint32_t error = 0;
  auto manager = zp::test::Machine().services.OpenManager(kScManagerEnumerate, &error);
  ASSERT_NE(manager, nullptr) << error;
  std::vector<ServiceRecord> records;
  std::uint32_t first = 0;
  ASSERT_EQ(manager->Enumerate(kServiceWin32, kServiceStateAll, 8, &records, &first),
            kErrorMoreData);
  EXPECT_TRUE(records.empty());

  // A buffer that would hold some entries.
  std::uint32_t reported = 0;
  ASSERT_EQ(manager->Enumerate(kServiceWin32, kServiceStateAll, first / 2, &records, &reported),
            kErrorMoreData);
  EXPECT_TRUE(records.empty()) << "Wine now returns the entries that fit, as Windows does";
  std::uint32_t ignored = 0;
  EXPECT_EQ(manager->Enumerate(kServiceWin32, kServiceStateAll, reported, &records, &ignored),
            kErrorSuccess)
      << "Wine now reports the size of what remains, as Windows does";
  EXPECT_FALSE(records.empty());
}

}  // namespace
