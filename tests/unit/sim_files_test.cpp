// The simulated disk's open files, folders, renames and copies, special
// folders and ANSI text, as a simulated process sees them.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "contract.h"
#include "platform/sim/sim_machine.h"

namespace zp::sim {
namespace {

using namespace platform;
using contract::Put;
using contract::ReadAll;

// Every share flag at once, so an open made with it never refuses a later open because of its own
// sharing mode.
constexpr std::uint32_t kShareAll = kFileShareRead | kFileShareWrite | kFileShareDelete;

// One process of user alice on a fresh machine; files_ is that process's file API, and its
// LastError reports the error of the process's last failed file call.
class SimFiles : public testing::Test {
 protected:
  // The initializers run in declaration order, machine_ then me_ then files_, so the process
  // exists before files_ binds to its platform.
  SimFiles() : me_(machine_.Spawn({.user = L"alice"})), files_(machine_.PlatformFor(me_).files) {}

  // Always opens with normal attributes; the default open-always creates the file when it is
  // absent and opens it otherwise.
  std::unique_ptr<File> OpenFor(std::wstring_view path, std::uint32_t access, std::uint32_t share,
                                std::uint32_t disposition = kOpenAlways) {
    return files_.Open(path, access, share, disposition, kFileAttributeNormal);
  }

  SimMachine machine_;
  Pid me_;
  Files& files_;
};

// What a folder watch reacts to: each kind of change only through its
// filter, files of the folder itself only, and a change made while it is
// signalled shows again right after the re-arm.
TEST_F(SimFiles, FolderWatchFiltersAndKeepsAChangeMadeBeforeTheRearm) {
  // Each wait below uses a time-out of 0, so it only polls whether a watch is signalled and lets
  // no simulated time pass.
  Sync& sync = machine_.PlatformFor(me_).sync;
  machine_.WriteFile(L"C:\\Users\\alice\\Corvanta\\doc.json", "{}");
  machine_.WriteFile(L"C:\\Users\\alice\\Corvanta\\sub\\other.json", "{}");
  // Two watches on the same folder with different filters, so each change can be shown to reach
  // only the watch whose filter matches it.
  auto sizes = files_.WatchFolder(L"C:\\Users\\alice\\Corvanta", kNotifySize);
  auto names = files_.WatchFolder(L"C:\\Users\\alice\\Corvanta", kNotifyFileName);
  ASSERT_NE(sizes, nullptr);
  ASSERT_NE(names, nullptr);

  machine_.WriteFile(L"C:\\Users\\alice\\Corvanta\\doc.json", "[]");  // same size
  // other.json sits in sub, below the watched folder rather than in it, so neither watch fires
  // although its size changes from 2 to 3 bytes.
  machine_.WriteFile(L"C:\\Users\\alice\\Corvanta\\sub\\other.json", "{ }");
  EXPECT_EQ(sync.Wait(*sizes, 0), kWaitTimeout);
  EXPECT_EQ(sync.Wait(*names, 0), kWaitTimeout);

  // Two bytes become three, a size change: sizes fires, and names stays quiet because no name
  // changed.
  machine_.WriteFile(L"C:\\Users\\alice\\Corvanta\\doc.json", "[1]");
  EXPECT_EQ(sync.Wait(*sizes, 0), kWaitObject0);
  EXPECT_EQ(sync.Wait(*names, 0), kWaitTimeout);
  // Written while sizes is still signalled and before its re-arm; the re-arm must keep it, so the
  // next poll fires again, and only a second re-arm with nothing new leaves the watch quiet.
  machine_.WriteFile(L"C:\\Users\\alice\\Corvanta\\doc.json", "[12]");
  ASSERT_TRUE(sizes->Rearm());
  EXPECT_EQ(sync.Wait(*sizes, 0), kWaitObject0);  // the change made meanwhile
  ASSERT_TRUE(sizes->Rearm());
  EXPECT_EQ(sync.Wait(*sizes, 0), kWaitTimeout);

  // A rename inside the folder is a name change: names fires, while sizes stays quiet because no
  // content changed.
  ASSERT_TRUE(files_.Rename(L"C:\\Users\\alice\\Corvanta\\doc.json",
                            L"C:\\Users\\alice\\Corvanta\\old.json"));
  EXPECT_EQ(sync.Wait(*names, 0), kWaitObject0);
  EXPECT_EQ(sync.Wait(*sizes, 0), kWaitTimeout);
}

TEST_F(SimFiles, WriteReadAppendAndWriteTime) {
  const std::wstring path = L"C:\\ProgramData\\log.txt";
  // Create-new on a path that does not exist yet; read and write access so the handle can both
  // write and report its times.
  auto file = OpenFor(path, kGenericRead | kGenericWrite, kFileShareRead, kCreateNew);
  ASSERT_NE(file, nullptr);
  FileTime created = 0;
  ASSERT_TRUE(file->LastWriteTime(&created));
  // Simulated time moves 2000 ms between creation and the write, so the write time differs by an
  // exact amount.
  machine_.RunFor(2000);
  ASSERT_TRUE(Put(*file, "hello"));
  ASSERT_TRUE(file->Flush());
  FileTime written = 0;
  ASSERT_TRUE(file->LastWriteTime(&written));
  // File times count 100 ns units, 10,000 per ms: 2000 ms after creation is created + 20,000,000.
  EXPECT_EQ(written, created + 2000 * 10'000);
  EXPECT_EQ(machine_.FileLastWriteTime(path), written);
  // The first handle shares only read, so the read-write reopen below would be refused while it
  // stays open.
  file.reset();

  auto again = OpenFor(path, kGenericRead | kGenericWrite, kFileShareRead, kOpenExisting);
  ASSERT_NE(again, nullptr);
  // A reopened handle starts at offset 0; ReadAll leaves the position at the end, so a second
  // ReadAll yields nothing.
  EXPECT_EQ(ReadAll(*again), "hello");
  EXPECT_EQ(ReadAll(*again), "");  // at the end
  // Put writes at the current position, so seeking to the end first makes it an append: 5 + 6 = 11
  // bytes.
  ASSERT_TRUE(again->SeekToEnd());
  ASSERT_TRUE(Put(*again, " world"));
  std::uint64_t size = 0;
  ASSERT_TRUE(again->Size(&size));
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(machine_.ReadFileBytes(path), "hello world");
}

TEST_F(SimFiles, DispositionsAndTheirErrors) {
  const std::wstring path = L"C:\\ProgramData\\d.txt";
  EXPECT_EQ(OpenFor(path, kGenericRead, kShareAll, kOpenExisting), nullptr);
  EXPECT_EQ(files_.LastError(), kErrorFileNotFound);
  // The parent folder is missing, so even create-always fails, with a path error rather than
  // file-not-found.
  EXPECT_EQ(OpenFor(L"C:\\ProgramData\\missing\\d.txt", kGenericWrite, 0, kCreateAlways), nullptr);
  EXPECT_EQ(files_.LastError(), 3u);  // ERROR_PATH_NOT_FOUND
  // A folder cannot be opened as a file; it is refused with access denied.
  EXPECT_EQ(OpenFor(L"C:\\ProgramData", kGenericRead, kShareAll, kOpenExisting), nullptr);
  EXPECT_EQ(files_.LastError(), kErrorAccessDenied);  // a folder

  machine_.WriteFile(path, "old");
  EXPECT_EQ(OpenFor(path, kGenericWrite, 0, kCreateNew), nullptr);
  EXPECT_EQ(files_.LastError(), 80u);  // ERROR_FILE_EXISTS
  // Open-always succeeds on an existing file yet still sets already-exists, which lets a caller
  // tell an open from a create.
  auto kept = OpenFor(path, kGenericRead, kShareAll, kOpenAlways);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(files_.LastError(), kErrorAlreadyExists);
  // replaced asks for share 0, which would not cover kept's read access, so kept must be closed
  // first.
  kept.reset();
  // Create-always on an existing file succeeds, truncates it to empty and reports already-exists
  // like open-always.
  auto replaced = OpenFor(path, kGenericWrite, 0, kCreateAlways);
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(files_.LastError(), kErrorAlreadyExists);
  EXPECT_EQ(machine_.ReadFileBytes(path), "");

  // The handle may only do what it was opened for.
  char c = 0;
  // Starts non-zero to show that a refused read still sets the count of bytes done to 0.
  std::uint32_t done = 7;
  EXPECT_FALSE(replaced->Read(&c, 1, &done));
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(files_.LastError(), kErrorAccessDenied);
  // A new file opened with read access only and attributes 0.
  auto reader = files_.Open(L"C:\\ProgramData\\other.txt", kGenericRead, kShareAll, kCreateNew, 0);
  ASSERT_NE(reader, nullptr);
  // Writing and flushing both need write access, so each fails on this read-only handle.
  EXPECT_FALSE(Put(*reader, "x"));
  EXPECT_FALSE(reader->Flush());
  EXPECT_EQ(files_.LastError(), kErrorAccessDenied);
}

TEST_F(SimFiles, AHiddenFileIsReplacedOnlyByACallerThatAsksForHidden) {
  const std::wstring path = L"C:\\ProgramData\\note";
  // Asked for as hidden plus normal, the file keeps only hidden, as the check below shows.
  constexpr std::uint32_t kHiddenNormal = kFileAttributeHidden | kFileAttributeNormal;
  ASSERT_NE(files_.Open(path, kGenericWrite, 0, kCreateAlways, kHiddenNormal), nullptr);
  EXPECT_EQ(machine_.FileAttributes(path), kFileAttributeHidden);
  // Create-always refuses to replace a hidden file when the caller does not ask for hidden too.
  EXPECT_EQ(files_.Open(path, kGenericWrite, 0, kCreateAlways, kFileAttributeNormal), nullptr);
  EXPECT_EQ(files_.LastError(), 5u);
  // Opening it as it is needs no attributes.
  EXPECT_NE(files_.Open(path, kGenericRead, 0, kOpenExisting, kFileAttributeNormal), nullptr);
  // Asking for hidden again lets create-always replace it, and the file stays hidden.
  EXPECT_NE(files_.Open(path, kGenericWrite, 0, kCreateAlways, kHiddenNormal), nullptr);
  EXPECT_EQ(machine_.FileAttributes(path), kFileAttributeHidden);

  const std::wstring plain = L"C:\\ProgramData\\plain";
  // Attributes 0 at creation are stored as normal.
  ASSERT_NE(files_.Open(plain, kGenericWrite, 0, kCreateAlways, 0), nullptr);
  EXPECT_EQ(machine_.FileAttributes(plain), kFileAttributeNormal);
  // A plain file may be replaced as hidden; the attributes come from the new call.
  ASSERT_NE(files_.Open(plain, kGenericWrite, 0, kCreateAlways, kHiddenNormal), nullptr);
  EXPECT_EQ(machine_.FileAttributes(plain), kFileAttributeHidden);
  // A path that was never created has no attributes at all, not an empty set.
  EXPECT_EQ(machine_.FileAttributes(L"C:\\ProgramData\\none"), std::nullopt);
}

TEST_F(SimFiles, SharingModesDecideWhetherASecondOpenSucceeds) {
  const std::wstring path = L"C:\\ProgramData\\shared.txt";
  machine_.WriteFile(path, "x");
  // A first open and a second open of the same file, each with its access and sharing;
  // second_opens says whether the second must succeed.
  struct Case {
    std::uint32_t first_access, first_share, second_access, second_share;
    bool second_opens;
  };
  // The second open succeeds only if each handle's sharing covers the other's access: row one
  // fails because the writer shares nothing, row two passes because the writer shares read and the
  // reader shares all, row five fails because the reader shares only read.
  const std::vector<Case> cases = {
      {kGenericWrite, 0, kGenericRead, kShareAll, false},
      {kGenericWrite, kFileShareRead, kGenericRead, kShareAll, true},
      {kGenericWrite, kFileShareRead, kGenericRead, kFileShareRead,
       false},  // would refuse the writer
      {kGenericRead, kFileShareRead, kGenericRead, kFileShareRead, true},
      {kGenericRead, kFileShareRead, kGenericWrite, kShareAll, false},
      {kGenericWrite, 0, 0, kShareAll, true},  // no access asked: never in conflict
  };
  for (const Case& c : cases) {
    // Both handles live for one iteration only, so they close before the next case and the count
    // after the loop is 0.
    auto first = OpenFor(path, c.first_access, c.first_share, kOpenExisting);
    ASSERT_NE(first, nullptr);
    auto second = OpenFor(path, c.second_access, c.second_share, kOpenExisting);
    EXPECT_EQ(second != nullptr, c.second_opens)
        << std::hex << c.first_access << "/" << c.first_share << " then " << c.second_access << "/"
        << c.second_share;
    if (!second) {
      EXPECT_EQ(files_.LastError(), kErrorSharingViolation);
    }
    // A refused open leaves no handle behind, so the count is 1 then.
    EXPECT_EQ(machine_.OpenFileHandles(path), second ? 2 : 1);
  }
  EXPECT_EQ(machine_.OpenFileHandles(path), 0);
}

TEST_F(SimFiles, RenameCopyAndRemoveFolderAsWindowsDoes) {
  const std::wstring dir = L"C:\\ProgramData\\ZP";
  ASSERT_TRUE(files_.CreateFolder(dir));
  machine_.WriteFile(dir + L"\\a.ini", "A");
  // 1000 ms between the two files, so their last write times differ and the copy's time can be
  // told apart.
  machine_.RunFor(1000);
  machine_.WriteFile(dir + L"\\b.ini", "B");

  // Names compare without regard to case, so B.INI collides with b.ini and the rename is refused.
  EXPECT_FALSE(files_.Rename(dir + L"\\a.ini", dir + L"\\B.INI"));
  EXPECT_EQ(files_.LastError(), kErrorAlreadyExists);
  EXPECT_FALSE(files_.Rename(dir + L"\\none.ini", dir + L"\\c.ini"));
  EXPECT_EQ(files_.LastError(), kErrorFileNotFound);

  // true refuses an existing target and leaves b.ini holding B; with false the copy overwrites it
  // and takes a.ini's last write time, not the time of the copy.
  EXPECT_FALSE(files_.Copy(dir + L"\\a.ini", dir + L"\\b.ini", true));
  EXPECT_EQ(files_.LastError(), 80u);  // ERROR_FILE_EXISTS
  EXPECT_EQ(machine_.ReadFileBytes(dir + L"\\b.ini"), "B");
  ASSERT_TRUE(files_.Copy(dir + L"\\a.ini", dir + L"\\b.ini", false));
  EXPECT_EQ(machine_.ReadFileBytes(dir + L"\\b.ini"), "A");
  EXPECT_EQ(machine_.FileLastWriteTime(dir + L"\\b.ini"),
            machine_.FileLastWriteTime(dir + L"\\a.ini"));
  // A folder as copy target is refused with access denied.
  EXPECT_FALSE(files_.Copy(dir + L"\\a.ini", dir, false));
  EXPECT_EQ(files_.LastError(), kErrorAccessDenied);

  // RemoveFolder refuses a folder that still holds files and refuses a path that is a file.
  EXPECT_FALSE(files_.RemoveFolder(dir));
  EXPECT_EQ(files_.LastError(), 145u);  // ERROR_DIR_NOT_EMPTY
  EXPECT_FALSE(files_.RemoveFolder(dir + L"\\a.ini"));
  EXPECT_EQ(files_.LastError(), 267u);  // ERROR_DIRECTORY

  // Renaming a folder moves its children with it, and later lookups ignore case, as zp2 shows.
  ASSERT_TRUE(files_.Rename(dir, L"C:\\ProgramData\\ZP2"));
  EXPECT_EQ(machine_.ReadFileBytes(L"C:\\ProgramData\\ZP2\\a.ini"), "A");
  EXPECT_TRUE(files_.IsFolder(L"C:\\ProgramData\\zp2"));
  EXPECT_FALSE(files_.Exists(dir));
  // Both files must be gone before RemoveFolder succeeds.
  ASSERT_TRUE(files_.DeleteFile(L"C:\\ProgramData\\ZP2\\a.ini"));
  ASSERT_TRUE(files_.DeleteFile(L"C:\\ProgramData\\ZP2\\b.ini"));
  EXPECT_TRUE(files_.RemoveFolder(L"C:\\ProgramData\\ZP2"));
  EXPECT_FALSE(files_.Exists(L"C:\\ProgramData\\ZP2"));
}

// "C:\d2" sorts between "C:\d" and "C:\d\x": a folder's children must
// still be found behind such a sibling.
TEST_F(SimFiles, FolderWithASiblingOfALongerNameKeepsItsChildren) {
  machine_.WriteFile(L"C:\\d\\x.txt", "child");
  machine_.WriteFile(L"C:\\d2", "sibling");
  // x.txt under C:\d must still be found, so removal fails as not empty, and the rename moves
  // x.txt while d2 stays where it is.
  EXPECT_FALSE(files_.RemoveFolder(L"C:\\d"));
  EXPECT_EQ(files_.LastError(), 145u);
  ASSERT_TRUE(files_.Rename(L"C:\\d", L"C:\\e"));
  EXPECT_EQ(machine_.ReadFileBytes(L"C:\\e\\x.txt"), "child");
  EXPECT_FALSE(machine_.FileExists(L"C:\\d\\x.txt"));
  EXPECT_EQ(machine_.ReadFileBytes(L"C:\\d2"), "sibling");
}

TEST_F(SimFiles, TempFileNamesAreCreatedUniqueAndShaped) {
  const std::wstring temp = machine_.PlatformFor(me_).system.TempFolder();
  std::set<std::wstring> names;
  for (int i = 0; i < 3; ++i) {
    std::wstring path;
    // Each call creates an empty file named from the first three characters of the prefix, four
    // upper-case hex digits and .tmp; three calls give three different paths.
    ASSERT_TRUE(files_.TempFileName(temp, L"zpcfg", &path));
    EXPECT_TRUE(std::regex_match(
        path, std::wregex(LR"(C:\\Users\\alice\\AppData\\Local\\Temp\\zpc[0-9A-F]{4}\.tmp)")))
        << std::string(path.begin(), path.end());
    EXPECT_EQ(machine_.ReadFileBytes(path), "");
    names.insert(path);
  }
  EXPECT_EQ(names.size(), 3u);
  std::wstring path;
  // A folder that does not exist makes the call fail.
  EXPECT_FALSE(files_.TempFileName(L"C:\\NoSuchFolder", L"zp", &path));
  EXPECT_EQ(files_.LastError(), 267u);  // ERROR_DIRECTORY
}

TEST_F(SimFiles, ScriptedOpenAndWriteFailures) {
  const std::wstring path = L"C:\\ProgramData\\flaky.txt";
  // The next two opens of this path fail with a sharing violation and the third succeeds; the
  // lower-case spelling below shows the match ignores case.
  machine_.FailOpens(path, kErrorSharingViolation, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(OpenFor(L"c:\\programdata\\FLAKY.txt", kGenericWrite, 0), nullptr);
    EXPECT_EQ(files_.LastError(), kErrorSharingViolation);
  }
  auto file = OpenFor(path, kGenericWrite, 0);
  ASSERT_NE(file, nullptr);
  file.reset();

  // The next write fails once; the handle stays usable and the failed bytes are not stored, so the
  // file ends up holding only kept.
  machine_.FailWrites(path, 112, 1);  // ERROR_DISK_FULL
  file = OpenFor(path, kGenericWrite, 0);
  EXPECT_FALSE(Put(*file, "lost"));
  EXPECT_EQ(files_.LastError(), 112u);
  EXPECT_TRUE(Put(*file, "kept"));
  EXPECT_EQ(machine_.ReadFileBytes(path), "kept");
}

TEST_F(SimFiles, ScriptedFailuresOfAFolderHitTheFilesBelowIt) {
  const std::wstring folder = L"C:\\ProgramData\\spool";
  machine_.WriteFile(folder + L"\\deep\\a.txt", "");
  // A failure scripted on a folder also hits opens of files below it; with one on the folder and
  // one on the file, each is used up once.
  machine_.FailOpens(folder, kErrorSharingViolation, 1);
  machine_.FailOpens(folder + L"\\deep\\a.txt", kErrorAccessDenied, 1);
  // The file's own failure is taken first, then the folder's.
  EXPECT_EQ(OpenFor(folder + L"\\deep\\a.txt", kGenericWrite, 0), nullptr);
  EXPECT_EQ(files_.LastError(), kErrorAccessDenied);
  EXPECT_EQ(OpenFor(folder + L"\\deep\\a.txt", kGenericWrite, 0), nullptr);
  EXPECT_EQ(files_.LastError(), kErrorSharingViolation);
  auto file = OpenFor(folder + L"\\deep\\a.txt", kGenericWrite, 0);
  ASSERT_NE(file, nullptr);

  // A write failure on the folder hits the file below it once as well.
  machine_.FailWrites(folder, 112, 1);
  EXPECT_FALSE(Put(*file, "lost"));
  EXPECT_TRUE(Put(*file, "kept"));
  // A folder beside it with a name that starts the same is not below it.
  machine_.FailOpens(folder, kErrorSharingViolation, 1);
  // spooler.txt shares the prefix spool but lies beside the folder, so the folder's pending
  // failure leaves this open alone.
  EXPECT_NE(OpenFor(L"C:\\ProgramData\\spooler.txt", kGenericWrite, 0), nullptr);
}

TEST_F(SimFiles, LocalVolumesAndNetworkDrives) {
  // Z becomes a network drive: it is a folder but not a local volume.
  machine_.AddNetworkDrive(L'Z');
  EXPECT_TRUE(files_.IsLocalVolume(L"C:\\"));
  EXPECT_TRUE(files_.IsLocalVolume(L"d:\\"));
  EXPECT_FALSE(files_.IsLocalVolume(L"Z:\\"));
  EXPECT_TRUE(files_.IsFolder(L"Z:\\"));
  EXPECT_FALSE(files_.IsLocalVolume(L"Q:\\"));  // no such drive
  EXPECT_FALSE(files_.IsLocalVolume(L"C:"));    // not a mount point's form
}

TEST(SimSystemFolders, PerUserFoldersExistAndRoamingCanBeUnresolvable) {
  SimMachine machine;
  System& alice = machine.PlatformFor(machine.Spawn({.user = L"alice"})).system;
  System& bob = machine.PlatformFor(machine.Spawn({.user = L"bob"})).system;
  // Each user's folders lie under that user's own profile, and every one of them already exists on
  // the machine.
  EXPECT_EQ(alice.RoamingAppDataFolder(), L"C:\\Users\\alice\\AppData\\Roaming");
  EXPECT_EQ(bob.TempFolder(), L"C:\\Users\\bob\\AppData\\Local\\Temp");
  EXPECT_EQ(alice.WindowsFolder(), L"C:\\Windows");
  for (const std::wstring& folder : {alice.RoamingAppDataFolder(), alice.TempFolder(),
                                     bob.RoamingAppDataFolder(), alice.WindowsFolder()})
    EXPECT_TRUE(machine.FolderExists(folder)) << std::string(folder.begin(), folder.end());

  // The option makes the roaming folder unresolvable, and the call then returns an empty string.
  SimMachine broken({.roaming_app_data_resolves = false});
  EXPECT_EQ(broken.PlatformFor(broken.Spawn({})).system.RoamingAppDataFolder(), L"");
}

TEST(SimSystemText, AnsiIsCodePage1252) {
  SimMachine machine;
  System& system = machine.PlatformFor(machine.Spawn({})).system;
  // a and 0xE9 keep their code points; 0x80 and 0x9F map to U+20AC and U+0178; 0x81, unassigned in
  // 1252, passes through as U+0081, and the mapping round-trips.
  const std::vector<std::byte> ansi = {std::byte{'a'}, std::byte{0xE9}, std::byte{0x80},
                                       std::byte{0x9F}, std::byte{0x81}};
  const std::wstring wide = L"a\u00E9\u20AC\u0178\u0081";
  EXPECT_EQ(system.AnsiToWide(ansi), wide);
  EXPECT_EQ(system.WideToAnsi(wide), ansi);
  // A character with no byte in 1252 becomes ?.
  EXPECT_EQ(system.WideToAnsi(L"\u0100x"),
            (std::vector<std::byte>{std::byte{'?'}, std::byte{'x'}}));
  EXPECT_EQ(system.AnsiToWide({}), L"");
}

}  // namespace
}  // namespace zp::sim
