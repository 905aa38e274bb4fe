// The log file writer against the real file system and named mutex: two
// processes appending to one log, and a viewer holding a generation open
// while the log rotates.
#include "log/log_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/win.h"
#include "test_support.h"

namespace {

using namespace zp::platform;
using namespace zp::test;
using zp::log::kRecordSize;

class LogWriterUnderWine : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = Machine().system.TempFolder() + L"\\" + UniqueName(L"zp-log");
    ASSERT_TRUE(Machine().files.CreateFolder(folder_));
    log_ = folder_ + L"\\yelbgvr.log";
  }
  void TearDown() override {
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW((folder_ + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        ::DeleteFileW((folder_ + L"\\" + found.cFileName).c_str());
      } while (::FindNextFileW(search, &found));
      ::FindClose(search);
    }
    ::RemoveDirectoryW(folder_.c_str());
  }

  std::wstring Gen(int n) const { return log_ + L"." + std::to_wstring(n); }

  // The whole file, read sharing everything, so a holder is no bar.
  std::string Contents(const std::wstring& path) const {
    auto file = Machine().files.Open(path, kGenericRead,
                                     kFileShareRead | kFileShareWrite | kFileShareDelete,
                                     kOpenExisting, kFileAttributeNormal);
    if (!file) return "<missing>";
    std::string bytes;
    char buffer[65536];
    std::uint32_t done = 0;
    while (file->Read(buffer, sizeof buffer, &done) && done != 0) bytes.append(buffer, done);
    return bytes;
  }
  void Make(const std::wstring& path, const std::string& bytes) {
    auto file = Machine().files.Open(path, kGenericWrite, 0, kCreateAlways, kFileAttributeNormal);
    ASSERT_NE(file, nullptr);
    std::uint32_t done = 0;
    ASSERT_TRUE(file->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done));
    ASSERT_EQ(done, bytes.size());
  }
  std::uint32_t SizeOf(const std::wstring& path) const { return Machine().files.FileSize(path); }

  static zp::log::LogEvent Numbered(int n) {
    zp::log::LogEvent e;
    e.code = zp::log::kEventProcessTrimmed;
    e.value = static_cast<std::uint64_t>(n);
    e.text = L"test " + std::to_wstring(n);
    return e;
  }

  std::wstring folder_;
  std::wstring log_;
};

// The child and this process append at the same time (this one for as long
// as the child runs); the file holds every record of both, whole and each
// process's in its own order.
TEST_F(LogWriterUnderWine, TwoProcessesAppendThroughTheSharedMutex) {
  constexpr int kChild = 2000;
  Child child(L"log-append \"" + folder_ + L"\" " + std::to_wstring(kChild));
  ASSERT_NE(child.Process(), nullptr);
  zp::log::LogWriter writer(Machine(), {.folder = folder_});
  ASSERT_TRUE(writer.Start());
  int ours_logged = 0;
  while (Machine().sync.Wait(*child.Process(), 0) != kWaitObject0 && ours_logged < 200000) {
    for (int i = 0; i < 50; ++i) writer.Log(Numbered(++ours_logged));
    ::Sleep(2);
  }
  EXPECT_TRUE(writer.Stop());
  ASSERT_TRUE(child.WaitForExit(60000));
  EXPECT_EQ(child.ExitCode(), 0u);

  const std::string bytes = Contents(log_);
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kChild + ours_logged) * kRecordSize);
  std::vector<std::uint64_t> ours, theirs;
  // Records of this process between the child's first and last: the two
  // really took turns.
  int ours_amid_theirs = 0;
  int ours_since_theirs = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kRecordSize) {
    const auto* first = reinterpret_cast<const std::byte*>(bytes.data() + at);
    const auto record = zp::log::DecodeRecord(std::span<const std::byte>(first, kRecordSize));
    ASSERT_TRUE(record.has_value()) << "record " << at / kRecordSize;
    if (record->logger == ::GetCurrentProcessId()) {
      ours.push_back(record->event.value);
      EXPECT_EQ(record->event.text, L"test " + std::to_wstring(record->event.value));
      if (!theirs.empty()) ++ours_since_theirs;
    } else {
      EXPECT_EQ(record->logger, child.Id());
      theirs.push_back(record->event.value);
      EXPECT_EQ(record->event.text, L"child " + std::to_wstring(record->event.value));
      ours_amid_theirs += ours_since_theirs;
      ours_since_theirs = 0;
    }
  }
  const auto upto = [](int last) {
    std::vector<std::uint64_t> v;
    for (int n = 1; n <= last; ++n) v.push_back(static_cast<std::uint64_t>(n));
    return v;
  };
  EXPECT_EQ(ours, upto(ours_logged));
  EXPECT_EQ(theirs, upto(kChild));
  EXPECT_GT(ours_amid_theirs, 0) << "the two processes never appended in turn";
}

// A viewer holds generation 5 open without sharing deletion: the rotation
// waits, nothing is lost, and it happens once the viewer lets go.
TEST_F(LogWriterUnderWine, AReaderHoldingAGenerationLosesNothing) {
  for (int n = 0; n <= 10; ++n) Make(Gen(n), "g" + std::to_string(n));
  Make(log_, std::string(8191 * kRecordSize, 'r'));
  auto viewer = Machine().files.Open(Gen(5), kGenericRead, kFileShareRead, kOpenExisting,
                                     kFileAttributeNormal);
  ASSERT_NE(viewer, nullptr);

  zp::log::LogWriter writer(Machine(), {.folder = folder_});
  ASSERT_TRUE(writer.Start());
  writer.Log(Numbered(1));
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(log_) == 8192 * kRecordSize; }))
      << "the record was not appended";
  // The rotation was tried under the mutex before it was released.
  auto mutex = Machine().sync.OpenMutex(zp::log::kLogMutexName, kSynchronize);
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(Machine().sync.Wait(*mutex, 30000), kWaitObject0);
  mutex->Release();
  for (int n = 0; n <= 10; ++n) EXPECT_EQ(Contents(Gen(n)), "g" + std::to_string(n)) << n;
  EXPECT_EQ(SizeOf(log_), 8192 * kRecordSize);

  viewer.reset();
  writer.Log(Numbered(2));
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(Gen(0)) == 8193 * kRecordSize; }))
      << "the log was not rotated";
  EXPECT_TRUE(writer.Stop());
  EXPECT_FALSE(Machine().files.Exists(log_));
  for (int n = 1; n <= 10; ++n) EXPECT_EQ(Contents(Gen(n)), "g" + std::to_string(n - 1)) << n;
  EXPECT_FALSE(Machine().files.Exists(Gen(11)));
}

}  // namespace
