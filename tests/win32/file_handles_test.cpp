// Open files, folders, renames and copies, temporary names, volumes, special
// folders and ANSI text through the backend, against the real calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/win.h"
#include "test_support.h"

namespace {

using namespace zp::platform;
using namespace zp::test;

class FileHandlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = Machine().system.TempFolder() + L"\\" + UniqueName(L"zp-handles");
    ASSERT_TRUE(Machine().files.CreateFolder(folder_));
  }
  void TearDown() override {
    // Whatever a test left behind, one level deep.
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW((folder_ + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring path = folder_ + L"\\" + found.cFileName;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          ::RemoveDirectoryW(path.c_str());
        else
          ::DeleteFileW(path.c_str());
      } while (::FindNextFileW(search, &found));
      ::FindClose(search);
    }
    ::RemoveDirectoryW(folder_.c_str());
  }

  std::unique_ptr<File> Open(const std::wstring& name, std::uint32_t access, std::uint32_t share,
                             std::uint32_t disposition) {
    return Machine().files.Open(folder_ + L"\\" + name, access, share, disposition,
                                kFileAttributeNormal);
  }
  static bool Put(File& file, const std::string& text) {
    std::uint32_t done = 0;
    return file.Write(text.data(), static_cast<std::uint32_t>(text.size()), &done) &&
           done == text.size();
  }
  static std::string ReadAll(File& file) {
    std::string out(256, '\0');
    std::uint32_t done = 0;
    EXPECT_TRUE(file.Read(out.data(), static_cast<std::uint32_t>(out.size()), &done));
    out.resize(done);
    return out;
  }
  void Make(const std::wstring& name, const std::string& text) {
    auto file = Open(name, kGenericWrite, 0, kCreateAlways);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(Put(*file, text));
  }
  std::string Contents(const std::wstring& name) {
    // Sharing writing too, so a writer that still holds the file is no bar.
    auto file = Open(name, kGenericRead, kFileShareRead | kFileShareWrite, kOpenExisting);
    return file ? ReadAll(*file) : "<cannot open>";
  }

  std::wstring folder_;
};

TEST_F(FileHandlesTest, TempFileNamesAreCreatedAndUnique) {
  std::set<std::wstring> names;
  for (int i = 0; i < 3; ++i) {
    std::wstring path;
    ASSERT_TRUE(Machine().files.TempFileName(folder_, L"zpcfg", &path));
    const std::wstring name = path.substr(path.find_last_of(L'\\') + 1);
    // The first three characters of the prefix, a hexadecimal number.
    EXPECT_TRUE(std::regex_match(name, std::wregex(L"zpc[0-9a-f]{1,4}\\.tmp", std::regex::icase)));
    EXPECT_EQ(Machine().files.FileSize(path), 0u);  // created, empty
    names.insert(path);
  }
  EXPECT_EQ(names.size(), 3u);
  std::wstring path;
  EXPECT_FALSE(Machine().files.TempFileName(folder_ + L"\\missing", L"zp", &path));
  EXPECT_EQ(Machine().files.LastError(), 267u);  // ERROR_DIRECTORY
}

TEST_F(FileHandlesTest, WriteFlushReadAndAppend) {
  {
    auto file = Open(L"log.txt", kGenericWrite, kFileShareRead, kCreateNew);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(Put(*file, "hello"));
    EXPECT_TRUE(file->Flush());
    // Readable by another handle while the writer still holds it.
    EXPECT_EQ(Contents(L"log.txt"), "hello");
  }
  auto file = Open(L"log.txt", kGenericRead | kGenericWrite, kFileShareRead, kOpenExisting);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->SeekToEnd());
  ASSERT_TRUE(Put(*file, " world"));
  std::uint64_t size = 0;
  ASSERT_TRUE(file->Size(&size));
  EXPECT_EQ(size, 11u);
  file.reset();
  EXPECT_EQ(Contents(L"log.txt"), "hello world");

  auto existing = Open(L"log.txt", kGenericRead, kFileShareRead, kCreateNew);
  EXPECT_EQ(existing, nullptr);
  EXPECT_EQ(Machine().files.LastError(), 80u);  // ERROR_FILE_EXISTS
}

TEST_F(FileHandlesTest, LastWriteTimeMovesWithAWrite) {
  Make(L"timed.txt", "a");
  const std::wstring path = folder_ + L"\\timed.txt";
  {
    // Set well into the past, so the clock's granularity cannot hide the change.
    zp::platform::win32::UniqueHandle raw(::CreateFileW(
        path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(raw);
    const FILETIME old{0, 0x01D00000};  // 2014
    ASSERT_TRUE(::SetFileTime(raw.Get(), nullptr, nullptr, &old));
  }
  auto file = Open(L"timed.txt", kGenericWrite, kFileShareRead, kOpenExisting);
  ASSERT_NE(file, nullptr);
  FileTime before = 0;
  ASSERT_TRUE(file->LastWriteTime(&before));
  EXPECT_EQ(before, 0x01D0000000000000ull);
  ASSERT_TRUE(file->SeekToEnd());
  ASSERT_TRUE(Put(*file, "b"));
  ASSERT_TRUE(file->Flush());
  FileTime after = 0;
  ASSERT_TRUE(file->LastWriteTime(&after));
  EXPECT_GT(after, before);
}

TEST_F(FileHandlesTest, AFileOpenedWithoutSharingCannotBeOpenedAgain) {
  auto first = Open(L"locked.txt", kGenericWrite, 0, kCreateNew);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Open(L"locked.txt", kGenericRead,
                 kFileShareRead | kFileShareWrite | kFileShareDelete, kOpenExisting),
            nullptr);
  EXPECT_EQ(Machine().files.LastError(), kErrorSharingViolation);
  first.reset();
  EXPECT_NE(Open(L"locked.txt", kGenericRead, kFileShareRead, kOpenExisting), nullptr);
}

TEST_F(FileHandlesTest, RenameRefusesAnExistingTarget) {
  Make(L"a.ini", "A");
  Make(L"b.ini", "B");
  EXPECT_FALSE(Machine().files.Rename(folder_ + L"\\a.ini", folder_ + L"\\b.ini"));
  EXPECT_EQ(Machine().files.LastError(), kErrorAlreadyExists);
  ASSERT_TRUE(Machine().files.Rename(folder_ + L"\\a.ini", folder_ + L"\\c.ini"));
  EXPECT_FALSE(Machine().files.Exists(folder_ + L"\\a.ini"));
  EXPECT_EQ(Contents(L"c.ini"), "A");
}

TEST_F(FileHandlesTest, CopyOverwritesUnlessAskedNotTo) {
  Make(L"a.ini", "A");
  Make(L"b.ini", "B");
  EXPECT_FALSE(Machine().files.Copy(folder_ + L"\\a.ini", folder_ + L"\\b.ini", true));
  EXPECT_EQ(Machine().files.LastError(), 80u);  // ERROR_FILE_EXISTS
  EXPECT_EQ(Contents(L"b.ini"), "B");
  ASSERT_TRUE(Machine().files.Copy(folder_ + L"\\a.ini", folder_ + L"\\b.ini", false));
  EXPECT_EQ(Contents(L"b.ini"), "A");
}

TEST_F(FileHandlesTest, RemoveFolderOnlyWhenEmpty) {
  const std::wstring sub = folder_ + L"\\sub";
  ASSERT_TRUE(Machine().files.CreateFolder(sub));
  EXPECT_TRUE(Machine().files.IsFolder(sub));
  Make(L"sub\\f.txt", "x");
  EXPECT_FALSE(Machine().files.IsFolder(sub + L"\\f.txt"));
  EXPECT_FALSE(Machine().files.RemoveFolder(sub));
  EXPECT_EQ(Machine().files.LastError(), 145u);  // ERROR_DIR_NOT_EMPTY
  ASSERT_TRUE(Machine().files.DeleteFile(sub + L"\\f.txt"));
  EXPECT_TRUE(Machine().files.RemoveFolder(sub));
  EXPECT_FALSE(Machine().files.Exists(sub));
}

TEST(Volumes, DriveCIsALocalVolumeAndAMissingLetterIsNot) {
  EXPECT_TRUE(Machine().files.IsLocalVolume(L"C:\\"));
  EXPECT_FALSE(Machine().files.IsLocalVolume(L"C:"));  // not the mount point's form
  const DWORD drives = ::GetLogicalDrives();
  for (wchar_t letter = L'Y'; letter > L'D'; --letter) {
    if ((drives & (1u << (letter - L'A'))) == 0) {
      EXPECT_FALSE(Machine().files.IsLocalVolume(std::wstring{letter, L':', L'\\'}));
      break;
    }
  }
}

TEST(SpecialFolders, ExistWithoutTrailingBackslash) {
  for (const std::wstring& folder :
       {Machine().system.RoamingAppDataFolder(), Machine().system.TempFolder(),
        Machine().system.WindowsFolder()}) {
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), L'\\');
    EXPECT_TRUE(Machine().files.IsFolder(folder)) << std::string(folder.begin(), folder.end());
  }
}

TEST(AnsiText, RoundTripsUnderTheDefaultCodePage) {
  const UINT code_page = ::GetACP();
  std::printf("ANSI code page of this process: %u\n", code_page);
  const std::vector<std::byte> ascii = {std::byte{'Z'}, std::byte{'p'}, std::byte{'1'}};
  EXPECT_EQ(Machine().system.AnsiToWide(ascii), L"Zp1");
  EXPECT_EQ(Machine().system.WideToAnsi(L"Zp1"), ascii);
  EXPECT_EQ(Machine().system.AnsiToWide({}), L"");

  // The Latin-1 letter and the euro sign are 1252's; another code page
  // would give other bytes.
  ASSERT_EQ(code_page, 1252u) << "the expectations below hold for code page 1252";
  const std::vector<std::byte> latin = {std::byte{0xE9}, std::byte{0x80}};
  EXPECT_EQ(Machine().system.AnsiToWide(latin), L"\u00E9\u20AC");
  EXPECT_EQ(Machine().system.WideToAnsi(L"\u00E9\u20AC"), latin);
}

}  // namespace
