// Open files and their sharing, folders, renames and copies, temporary
// names, volumes, special folders and ANSI text.
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "contract.h"

namespace zp::contract {
namespace {

using namespace platform;

constexpr std::uint32_t kShareAll = kFileShareRead | kFileShareWrite | kFileShareDelete;
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorFileExists = 80;
constexpr std::uint32_t kErrorDirNotEmpty = 145;
constexpr std::uint32_t kErrorDirectory = 267;

class FilesContract : public Contract {
 protected:
  FilesContract() : folder_(backend().Folder()) {}

  std::wstring PathOf(const std::wstring& name) const { return folder_ + L"\\" + name; }
  std::unique_ptr<File> Open(const std::wstring& name, std::uint32_t access, std::uint32_t share,
                             std::uint32_t disposition) {
    return self().files.Open(PathOf(name), access, share, disposition, kFileAttributeNormal);
  }
  void Make(const std::wstring& name, const std::string& text) {
    auto file = Open(name, kGenericWrite, 0, kCreateAlways);
    ASSERT_NE(file, nullptr) << self().files.LastError();
    ASSERT_TRUE(Put(*file, text));
  }
  std::string Contents(const std::wstring& name) {
    // Sharing writing too, so a writer that still holds the file is no bar.
    auto file = Open(name, kGenericRead, kFileShareRead | kFileShareWrite, kOpenExisting);
    return file ? ReadAll(*file) : "<cannot open>";
  }

  std::wstring folder_;
};

TEST_F(FilesContract, WriteFlushReadAndAppend) {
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
  EXPECT_EQ(ReadAll(*file), "hello");
  EXPECT_EQ(ReadAll(*file), "");  // at the end
  ASSERT_TRUE(file->SeekToEnd());
  ASSERT_TRUE(Put(*file, " world"));
  std::uint64_t size = 0;
  ASSERT_TRUE(file->Size(&size));
  EXPECT_EQ(size, 11u);
  FileTime written = 0;
  EXPECT_TRUE(file->LastWriteTime(&written));
  EXPECT_GT(written, 0x01D0000000000000ull);  // after 2014
  file.reset();
  EXPECT_EQ(Contents(L"log.txt"), "hello world");
  EXPECT_EQ(self().files.FileSize(PathOf(L"log.txt")), 11u);
}

TEST_F(FilesContract, SeekAndSetEndCutAFileBackOrGrowItWithZeros) {
  Make(L"cut.txt", "0123456789");
  auto file = Open(L"cut.txt", kGenericRead | kGenericWrite, 0, kOpenExisting);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Seek(4));
  ASSERT_TRUE(file->SetEnd());
  std::uint64_t size = 0;
  ASSERT_TRUE(file->Size(&size));
  EXPECT_EQ(size, 4u);
  // The pointer stays where the file now ends: a write appends.
  ASSERT_TRUE(Put(*file, "ab"));
  ASSERT_TRUE(file->Seek(1));
  EXPECT_EQ(ReadAll(*file), "123ab");
  ASSERT_TRUE(file->Seek(8));
  ASSERT_TRUE(file->SetEnd());
  file.reset();
  EXPECT_EQ(Contents(L"cut.txt"), std::string("0123ab\0\0", 8));
  // Only a handle that may write may move the end.
  auto reader = Open(L"cut.txt", kGenericRead, kShareAll, kOpenExisting);
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(reader->Seek(2));
  EXPECT_FALSE(reader->SetEnd());
  // Windows refuses it as access denied; Wine 8 answers invalid parameter.
  const std::uint32_t error = self().files.LastError();
  EXPECT_TRUE(error == kErrorAccessDenied || error == 87u) << error;
}

TEST_F(FilesContract, AWriteOnAFullDiskTakesWhatFitsThenFails) {
  ZP_CONTRACT_SCRIPTS(scripts);
  Make(L"full.txt", "ab");
  scripts->LimitDiskSpace(3);
  auto file = Open(L"full.txt", kGenericRead | kGenericWrite, 0, kOpenExisting);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->SeekToEnd());
  std::uint32_t done = 0;
  EXPECT_TRUE(file->Write("cdefg", 5, &done));
  EXPECT_EQ(done, 3u);
  EXPECT_FALSE(file->Write("fg", 2, &done));
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(self().files.LastError(), kErrorDiskFull);
  // Cutting gives the room back.
  ASSERT_TRUE(file->Seek(2));
  ASSERT_TRUE(file->SetEnd());
  EXPECT_TRUE(file->Write("xyz", 3, &done));
  EXPECT_EQ(done, 3u);
  file.reset();
  EXPECT_EQ(Contents(L"full.txt"), "abxyz");
}

TEST_F(FilesContract, DispositionsAndTheirErrors) {
  EXPECT_EQ(Open(L"d.txt", kGenericRead, kShareAll, kOpenExisting), nullptr);
  EXPECT_EQ(self().files.LastError(), kErrorFileNotFound);
  EXPECT_EQ(Open(L"missing\\d.txt", kGenericWrite, 0, kCreateAlways), nullptr);
  EXPECT_EQ(self().files.LastError(), kErrorPathNotFound);

  Make(L"d.txt", "old");
  EXPECT_EQ(Open(L"d.txt", kGenericWrite, 0, kCreateNew), nullptr);
  EXPECT_EQ(self().files.LastError(), kErrorFileExists);
  auto kept = Open(L"d.txt", kGenericRead, kShareAll, kOpenAlways);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(self().files.LastError(), kErrorAlreadyExists);
  kept.reset();
  auto replaced = Open(L"d.txt", kGenericWrite, 0, kCreateAlways);
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(self().files.LastError(), kErrorAlreadyExists);
  std::uint64_t size = 99;
  ASSERT_TRUE(replaced->Size(&size));
  EXPECT_EQ(size, 0u);

  // The handle may only do what it was opened for.
  char c = 0;
  std::uint32_t done = 7;
  EXPECT_FALSE(replaced->Read(&c, 1, &done));
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(self().files.LastError(), kErrorAccessDenied);
  auto reader = Open(L"other.txt", kGenericRead, kShareAll, kCreateNew);
  ASSERT_NE(reader, nullptr);
  EXPECT_FALSE(Put(*reader, "x"));
  EXPECT_EQ(self().files.LastError(), kErrorAccessDenied);
}

TEST_F(FilesContract, SharingModesDecideWhetherASecondOpenSucceeds) {
  Make(L"shared.txt", "x");
  struct Case {
    std::uint32_t first_access, first_share, second_access, second_share;
    bool second_opens;
  };
  const std::vector<Case> cases = {
      {kGenericWrite, 0, kGenericRead, kShareAll, false},
      {kGenericWrite, kFileShareRead, kGenericRead, kShareAll, true},
      // A second reader that shares only reading would refuse the writer.
      {kGenericWrite, kFileShareRead, kGenericRead, kFileShareRead, false},
      {kGenericRead, kFileShareRead, kGenericRead, kFileShareRead, true},
      {kGenericRead, kFileShareRead, kGenericWrite, kShareAll, false},
  };
  for (const Case& c : cases) {
    auto first = Open(L"shared.txt", c.first_access, c.first_share, kOpenExisting);
    ASSERT_NE(first, nullptr);
    auto second = Open(L"shared.txt", c.second_access, c.second_share, kOpenExisting);
    EXPECT_EQ(second != nullptr, c.second_opens)
        << std::hex << c.first_access << "/" << c.first_share << " then " << c.second_access << "/"
        << c.second_share;
    if (!second) {
      EXPECT_EQ(self().files.LastError(), kErrorSharingViolation);
    }
  }
  // Once the exclusive handle is gone, the file opens again.
  auto exclusive = Open(L"shared.txt", kGenericWrite, 0, kOpenExisting);
  ASSERT_NE(exclusive, nullptr);
  EXPECT_EQ(Open(L"shared.txt", kGenericRead, kShareAll, kOpenExisting), nullptr);
  exclusive.reset();
  EXPECT_NE(Open(L"shared.txt", kGenericRead, kFileShareRead, kOpenExisting), nullptr);
}

TEST_F(FilesContract, DeleteAndRenameOfAnOpenFileNeedDeleteSharing) {
  Make(L"busy.txt", "data");
  {
    auto held = Open(L"busy.txt", kGenericRead, kFileShareRead, kOpenExisting);
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(self().files.DeleteFile(PathOf(L"busy.txt")));
    EXPECT_EQ(self().files.LastError(), kErrorSharingViolation);
    EXPECT_FALSE(self().files.Rename(PathOf(L"busy.txt"), PathOf(L"moved.txt")));
    EXPECT_EQ(self().files.LastError(), kErrorSharingViolation);
  }
  auto held = Open(L"busy.txt", kGenericRead, kShareAll, kOpenExisting);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(self().files.Rename(PathOf(L"busy.txt"), PathOf(L"moved.txt")))
      << self().files.LastError();
  EXPECT_FALSE(self().files.Exists(PathOf(L"busy.txt")));
  EXPECT_EQ(ReadAll(*held), "data");  // the handle follows the file
  held.reset();
  EXPECT_TRUE(self().files.DeleteFile(PathOf(L"moved.txt")));
}

TEST_F(FilesContract, RenameRefusesAnExistingTarget) {
  Make(L"a.ini", "A");
  Make(L"b.ini", "B");
  EXPECT_FALSE(self().files.Rename(PathOf(L"a.ini"), PathOf(L"B.INI")));
  EXPECT_EQ(self().files.LastError(), kErrorAlreadyExists);
  EXPECT_FALSE(self().files.Rename(PathOf(L"none.ini"), PathOf(L"c.ini")));
  EXPECT_EQ(self().files.LastError(), kErrorFileNotFound);
  ASSERT_TRUE(self().files.Rename(PathOf(L"a.ini"), PathOf(L"c.ini")));
  EXPECT_FALSE(self().files.Exists(PathOf(L"a.ini")));
  EXPECT_EQ(Contents(L"c.ini"), "A");
}

// A watched folder reports a write into a file it holds, and a save by
// replace-and-rename once the file-name filter is added; a re-armed watch
// waits for the next change. A missing folder cannot be watched.
TEST_F(FilesContract, AFolderWatchSeesWritesAndRenames) {
  Make(L"doc.json", "{}");
  auto watch = self().files.WatchFolder(folder_, kNotifyLastWrite | kNotifyFileName);
  ASSERT_NE(watch, nullptr) << self().files.LastError();
  EXPECT_EQ(self().sync.Wait(*watch, 0), kWaitTimeout);
  Make(L"doc.json", "[]");  // the same size
  EXPECT_EQ(self().sync.Wait(*watch, 10'000), kWaitObject0);
  // A second wait without a re-arm still sees the same notice.
  EXPECT_EQ(self().sync.Wait(*watch, 0), kWaitObject0);

  ASSERT_TRUE(watch->Rearm());
  Make(L"doc.json.tmp", "{ }");
  ASSERT_TRUE(self().files.DeleteFile(PathOf(L"doc.json")));
  ASSERT_TRUE(self().files.Rename(PathOf(L"doc.json.tmp"), PathOf(L"doc.json")));
  EXPECT_EQ(self().sync.Wait(*watch, 10'000), kWaitObject0);

  EXPECT_EQ(self().files.WatchFolder(folder_ + L"\\missing", kNotifyLastWrite), nullptr);
  EXPECT_EQ(self().files.LastError(), kErrorFileNotFound);
}

TEST_F(FilesContract, ReplaceMovesAFileOverAnExistingOneOrToANewName) {
  Make(L"new.dat", "fresh");
  Make(L"old.dat", "stale contents");
  ASSERT_TRUE(self().files.Replace(PathOf(L"new.dat"), PathOf(L"OLD.dat")))
      << self().files.LastError();
  EXPECT_FALSE(self().files.Exists(PathOf(L"new.dat")));
  EXPECT_EQ(Contents(L"old.dat"), "fresh");
  // No file there yet: a plain move.
  ASSERT_TRUE(self().files.Replace(PathOf(L"old.dat"), PathOf(L"other.dat")));
  EXPECT_EQ(Contents(L"other.dat"), "fresh");
  EXPECT_FALSE(self().files.Replace(PathOf(L"none.dat"), PathOf(L"other.dat")));
  EXPECT_EQ(self().files.LastError(), kErrorFileNotFound);
  EXPECT_EQ(Contents(L"other.dat"), "fresh");
}

TEST_F(FilesContract, ReplaceLeavesATargetHeldWithoutDeleteSharing) {
  Make(L"new.dat", "fresh");
  Make(L"old.dat", "stale");
  {
    auto held = Open(L"old.dat", kGenericRead, kFileShareRead, kOpenExisting);
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(self().files.Replace(PathOf(L"new.dat"), PathOf(L"old.dat")));
  }
  EXPECT_EQ(Contents(L"old.dat"), "stale");
  EXPECT_EQ(Contents(L"new.dat"), "fresh");
}

TEST_F(FilesContract, CopyOverwritesUnlessAskedNotTo) {
  Make(L"a.ini", "A");
  Make(L"b.ini", "B");
  EXPECT_FALSE(self().files.Copy(PathOf(L"a.ini"), PathOf(L"b.ini"), true));
  EXPECT_EQ(self().files.LastError(), kErrorFileExists);
  EXPECT_EQ(Contents(L"b.ini"), "B");
  ASSERT_TRUE(self().files.Copy(PathOf(L"a.ini"), PathOf(L"b.ini"), false));
  EXPECT_EQ(Contents(L"b.ini"), "A");
}

TEST_F(FilesContract, FoldersAreCreatedOnceAndRemovedOnlyWhenEmpty) {
  const std::wstring sub = PathOf(L"sub");
  EXPECT_FALSE(self().files.Exists(sub));
  EXPECT_FALSE(self().files.CreateFolder(sub + L"\\missing\\deeper"));  // parent missing
  EXPECT_TRUE(self().files.CreateFolder(sub));
  EXPECT_TRUE(self().files.CreateFolder(sub));  // already there
  EXPECT_TRUE(self().files.IsFolder(sub));
  Make(L"sub\\f.txt", "x");
  EXPECT_FALSE(self().files.IsFolder(sub + L"\\f.txt"));
  EXPECT_EQ(self().files.FileSize(sub), 0xFFFFFFFFu);
  EXPECT_FALSE(self().files.CreateFolder(sub + L"\\f.txt"));
  EXPECT_FALSE(self().files.DeleteFile(sub));
  EXPECT_FALSE(self().files.RemoveFolder(sub));
  EXPECT_EQ(self().files.LastError(), kErrorDirNotEmpty);
  EXPECT_FALSE(self().files.RemoveFolder(sub + L"\\f.txt"));
  EXPECT_EQ(self().files.LastError(), kErrorDirectory);
  ASSERT_TRUE(self().files.DeleteFile(sub + L"\\f.txt"));
  EXPECT_FALSE(self().files.DeleteFile(sub + L"\\f.txt"));
  EXPECT_EQ(self().files.FileSize(sub + L"\\f.txt"), 0xFFFFFFFFu);
  EXPECT_TRUE(self().files.RemoveFolder(sub));
  EXPECT_FALSE(self().files.Exists(sub));
}

TEST_F(FilesContract, TempFileNamesAreCreatedAndUnique) {
  std::set<std::wstring> names;
  for (int i = 0; i < 3; ++i) {
    std::wstring path;
    ASSERT_TRUE(self().files.TempFileName(folder_, L"zpcfg", &path));
    ASSERT_GT(path.size(), folder_.size());
    EXPECT_TRUE(SameAsciiIgnoringCase(path.substr(0, folder_.size() + 1), folder_ + L"\\"))
        << Narrow(path);
    const std::wstring name = path.substr(path.find_last_of(L'\\') + 1);
    // The first three characters of the prefix, a hexadecimal number.
    EXPECT_TRUE(std::regex_match(name, std::wregex(L"zpc[0-9a-f]{1,4}\\.tmp", std::regex::icase)))
        << Narrow(name);
    EXPECT_EQ(self().files.FileSize(path), 0u);  // created, empty
    names.insert(path);
  }
  EXPECT_EQ(names.size(), 3u);
  std::wstring path;
  EXPECT_FALSE(self().files.TempFileName(folder_ + L"\\missing", L"zp", &path));
  EXPECT_EQ(self().files.LastError(), kErrorDirectory);
}

TEST_F(FilesContract, DriveCIsALocalVolumeInTheMountPointsFormOnly) {
  EXPECT_TRUE(self().files.IsLocalVolume(L"C:\\"));
  EXPECT_FALSE(self().files.IsLocalVolume(L"C:"));
}

TEST_F(FilesContract, SpecialFoldersExistWithoutTrailingBackslash) {
  for (const std::wstring& folder :
       {self().system.RoamingAppDataFolder(), self().system.TempFolder(),
        self().system.WindowsFolder(), self().system.CommonAppDataFolder()}) {
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), L'\\') << Narrow(folder);
    EXPECT_TRUE(self().files.IsFolder(folder)) << Narrow(folder);
  }
}

TEST_F(FilesContract, AnsiTextIsCodePage1252) {
  const std::vector<std::byte> ascii = {std::byte{'Z'}, std::byte{'p'}, std::byte{'1'}};
  EXPECT_EQ(self().system.AnsiToWide(ascii), L"Zp1");
  EXPECT_EQ(self().system.WideToAnsi(L"Zp1"), ascii);
  EXPECT_EQ(self().system.AnsiToWide({}), L"");
  const std::vector<std::byte> latin = {std::byte{0xE9}, std::byte{0x80}};
  EXPECT_EQ(self().system.AnsiToWide(latin), L"\u00E9\u20AC");
  EXPECT_EQ(self().system.WideToAnsi(L"\u00E9\u20AC"), latin);
}

TEST_F(FilesContract, AnOpenTheSystemRefusesReportsItsError) {
  ZP_CONTRACT_SCRIPTS(scripts);
  Make(L"flaky.txt", "x");
  scripts->FailOpens(PathOf(L"flaky.txt"), kErrorSharingViolation, 1);
  EXPECT_EQ(Open(L"flaky.txt", kGenericRead, kShareAll, kOpenExisting), nullptr);
  EXPECT_EQ(self().files.LastError(), kErrorSharingViolation);
  EXPECT_NE(Open(L"flaky.txt", kGenericRead, kShareAll, kOpenExisting), nullptr);
}

}  // namespace
}  // namespace zp::contract
