// Machine facts, files and the debug output.
#include <gtest/gtest.h>

#include <vector>

#include "platform/nt_layout.h"
#include "platform/win32/win.h"
#include "test_support.h"

namespace {

using namespace zp::platform;
using namespace zp::test;

// The probe with no buffer must report a whole number of records, a one-byte buffer must get the
// same figure back, and the full-size buffer is then walked record by record.
TEST(System, LogicalProcessorInformationReportsTheSizeItNeeds) {
  // Probing with no buffer at all, as the engine does.
  std::uint32_t length = 0;
  ASSERT_EQ(Machine().system.LogicalProcessorInformation(nullptr, &length),
            kErrorInsufficientBuffer);
  ASSERT_GE(length, nt::logical_processor::kSize);
  EXPECT_EQ(length % nt::logical_processor::kSize, 0u);
  const std::uint32_t needed = length;

  length = 1;
  unsigned char small[1] = {};
  ASSERT_EQ(Machine().system.LogicalProcessorInformation(small, &length), kErrorInsufficientBuffer);
  EXPECT_EQ(length, needed);

  std::vector<unsigned char> buffer(length);
  ASSERT_EQ(Machine().system.LogicalProcessorInformation(buffer.data(), &length), kErrorSuccess);
  std::uint64_t cores_mask = 0;
  // The loop stops at the last complete record; processor masks are ORed only from records whose
  // relationship is a processor core.
  for (std::size_t offset = 0; offset + nt::logical_processor::kSize <= length;
       offset += nt::logical_processor::kSize) {
    if (nt::Load<std::uint32_t>(buffer.data() + offset, nt::logical_processor::kRelationship) ==
        nt::logical_processor::kRelationProcessorCore) {
      cores_mask |=
          nt::Load<std::uint64_t>(buffer.data() + offset, nt::logical_processor::kProcessorMask);
    }
  }
  // Every active processor belongs to some core.
  EXPECT_EQ(cores_mask & Machine().system.ActiveProcessorMask(),
            Machine().system.ActiveProcessorMask());
}

// Platform id 2 is the NT family.
TEST(System, VersionIsAnNtVersion) {
  const OsVersion version = Machine().system.Version();
  EXPECT_EQ(version.platform_id, 2u);
  EXPECT_GE(version.major, 6u);
  EXPECT_NE(version.build, 0u);
}

TEST(System, CommonAppDataFolderExistsWithoutTrailingBackslash) {
  const std::wstring folder = Machine().system.CommonAppDataFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_NE(folder.back(), L'\\');
  EXPECT_TRUE(Machine().files.Exists(folder));
}

TEST(System, CommandLineNamesThisProgram) {
  const std::wstring line = Machine().system.CommandLine();
  EXPECT_NE(line.find(L"zp_win32_tests"), std::wstring::npos);
}

// An unknown privilege name must fail, while the debug privilege is expected to be granted to the
// test process.
TEST(System, PrivilegeAdjustmentSucceedsForAKnownNameOnly) {
  EXPECT_TRUE(Machine().system.EnablePrivilege(L"SeDebugPrivilege"));
  EXPECT_FALSE(Machine().system.EnablePrivilege(L"SeNoSuchPrivilege"));
}

// GetModuleHandleW checks directly, apart from the backend, that the library stays loaded in this
// process.
TEST(System, LoadSystemLibraryKeepsKnownLibrariesOnly) {
  EXPECT_TRUE(Machine().system.LoadSystemLibrary(L"winmm.dll"));
  EXPECT_NE(::GetModuleHandleW(L"winmm.dll"), nullptr);
  EXPECT_FALSE(Machine().system.LoadSystemLibrary(L"zp-no-such-library.dll"));
}

// The level and flags are read back with the direct call, so a backend fault cannot hide on both
// sides.
TEST(System, ShutdownParametersReachTheProcess) {
  ASSERT_TRUE(Machine().system.SetShutdownParameters(0x110, kShutdownNoRetry));
  DWORD level = 0, flags = 0;
  ASSERT_TRUE(::GetProcessShutdownParameters(&level, &flags));
  EXPECT_EQ(level, 0x110u);
  EXPECT_EQ(flags, kShutdownNoRetry);
}

// The child's handler calls ExitProcess(77) before it returns, so the exit code is the handler's.
TEST(System, CrashHandlerThatEndsTheProcessDecidesTheExitCode) {
  Child child(L"crash-exit 77");
  ASSERT_NE(child.Process(), nullptr);
  ASSERT_TRUE(child.WaitForExit());
  EXPECT_EQ(child.ExitCode(), 77u);
}

// This handler only returns true, so the process ends with the code the child raised, 0xE0000001.
TEST(System, CrashHandledByTheHandlerEndsTheProcessWithTheExceptionCode) {
  Child child(L"crash-handled");
  ASSERT_NE(child.Process(), nullptr);
  ASSERT_TRUE(child.WaitForExit());
  EXPECT_EQ(child.ExitCode(), 0xE0000001u);
}

// Each test gets its own folder name under the temporary folder, which is not created here;
// TearDown removes sized.log and the folder whatever the test reached, ignoring failures.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    ASSERT_NE(::GetTempPathW(MAX_PATH, temp), 0u);
    // GetTempPathW's result ends in a backslash, so the unique name is appended directly.
    folder_ = std::wstring(temp) + UniqueName(L"zp-files");
  }
  void TearDown() override {
    ::DeleteFileW((folder_ + L"\\sized.log").c_str());
    ::RemoveDirectoryW(folder_.c_str());
  }
  std::wstring folder_;
};

TEST_F(FilesTest, SizeOfAFileHeldOpenForWritingAndItsDeletion) {
  ASSERT_TRUE(Machine().files.CreateFolder(folder_));
  const std::wstring path = folder_ + L"\\sized.log";
  // FILE_SHARE_READ lets FileSize look at the file while it is held open for writing; CREATE_NEW
  // fails if the file already exists.
  zp::platform::win32::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file);
  const std::vector<char> bytes(1234, 'z');
  DWORD written = 0;
  ASSERT_TRUE(
      ::WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  EXPECT_EQ(Machine().files.FileSize(path), 1234u);
  // Closing the handle first lets the deletion take effect at once, so Exists and FileSize see the
  // file as gone.
  file.Reset();

  EXPECT_TRUE(Machine().files.DeleteFile(path));
  EXPECT_FALSE(Machine().files.Exists(path));
  // A missing file reports 0xFFFFFFFF as its size, and deleting it a second time fails.
  EXPECT_EQ(Machine().files.FileSize(path), 0xFFFFFFFFu);
  EXPECT_FALSE(Machine().files.DeleteFile(path));
}

// Checks only that writing, an empty string included, neither crashes nor fails the test.
TEST(DebugOutput, WritingWithoutADebuggerIsHarmless) {
  Machine().debug.Write(L"zp_win32_tests: debug output check");
  Machine().debug.Write(L"");
  SUCCEED();
}

}  // namespace
