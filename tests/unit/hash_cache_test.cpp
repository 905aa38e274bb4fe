// The persistent digest sets that remember recognition outcomes.
#include "cache/hash_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cache/digest.h"
#include "sim_engine.h"

namespace zp::cache {
namespace {

// The cache files live in this folder; the recognised and not-recognised caches each have a file
// of their own.
constexpr wchar_t kFolder[] = L"C:\\ProgramData\\Corvanta";
constexpr wchar_t kRecognisedPath[] = L"C:\\ProgramData\\Corvanta\\gvrcachep.dat";
constexpr wchar_t kNotRecognisedPath[] = L"C:\\ProgramData\\Corvanta\\gvrcachen.dat";

// Each of these three is a valid 40-digit lower-case hexadecimal digest. kC is the same text the
// NameDigest test expects for an empty name. In sorted order kB comes before kA, which comes
// before kC.
const std::string kA(40, 'a');
const std::string kB = "0123456789abcdef0123456789abcdef01234567";
const std::string kC = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

using Entries = std::set<std::string, std::less<>>;

class HashCacheTest : public test::SimEngineTest {};

// The constructor's flag picks the file name. After construction the folder exists, and the chosen
// file name appears in the debug trace.
TEST_F(HashCacheTest, EachCacheHasItsFileInTheCommonCorvantaFolder) {
  HashCache recognised(platform_, true);
  HashCache not_recognised(platform_, false);
  EXPECT_EQ(recognised.path(), kRecognisedPath);
  EXPECT_EQ(not_recognised.path(), kNotRecognisedPath);
  EXPECT_TRUE(machine_.FolderExists(kFolder));
  const std::vector<std::wstring> lines = machine_.DebugLines(engine_);
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), std::wstring(L"Cache filename is ") + kRecognisedPath),
      lines.end());
}

// With no file, Load returns false and leaves the set empty. Save of an unchanged set returns true
// without creating a file.
TEST_F(HashCacheTest, FirstStartReadsNothingAndWritesNothingUnchanged) {
  HashCache cache(platform_, true);
  EXPECT_FALSE(cache.Load());
  EXPECT_TRUE(cache.entries().empty());
  EXPECT_TRUE(cache.Save());
  EXPECT_FALSE(machine_.FileExists(kRecognisedPath));
}

TEST_F(HashCacheTest, SavedFileHoldsTheSetInOrderAndReadsBackTheSame) {
  {
    HashCache cache(platform_, false);
    // The digests are added out of order, but the file holds them in the set's sorted order (kB,
    // kA, kC), one per line ending in CRLF, as UTF-16. Reading the file back gives the same set
    // and leaves it clean.
    cache.Add(kC);
    cache.Add(kA);
    cache.Add(kB);
    ASSERT_TRUE(cache.Save());
  }
  EXPECT_EQ(machine_.ReadFileBytes(kNotRecognisedPath),
            test::AsciiUtf16(kB + "\r\n" + kA + "\r\n" + kC + "\r\n"));
  HashCache again(platform_, false);
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.entries(), (Entries{kA, kB, kC}));
  EXPECT_FALSE(again.dirty());
  EXPECT_TRUE(again.Contains(kB));
  EXPECT_FALSE(again.Contains(std::string(40, 'e')));
}

TEST_F(HashCacheTest, AddingAKnownDigestStillRewritesTheFile) {
  // The file holds kA followed by bare LFs. Adding kA, which is already present, still marks the
  // set dirty, and Save rewrites the file in the engine's own CRLF form.
  machine_.WriteFile(kRecognisedPath,
                     test::AsciiUtf16(kA + "\n\n"));  // not as the engine writes it
  HashCache cache(platform_, true);
  ASSERT_TRUE(cache.Load());
  cache.Add(kA);
  EXPECT_TRUE(cache.dirty());
  ASSERT_TRUE(cache.Save());
  EXPECT_EQ(machine_.ReadFileBytes(kRecognisedPath), test::AsciiUtf16(kA + "\r\n"));
}

// Only lines that are exactly one digest are taken, however the lines end.
TEST_F(HashCacheTest, LoadTakesOnlyWholeDigestLines) {
  struct Case {
    const char* what;
    std::string bytes;
    Entries expected;
  };
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  // The rules these cases show: a line is taken only if it is exactly 40 lower-case hex digits.
  // CR, LF or both end a line, and blank lines are skipped. A byte-order mark spoils the first
  // line, and UTF-8 bytes are not read as text. An odd final byte is ignored, and NUL units join
  // the digests around them into one line that is dropped. Load returns true even when no line is
  // taken.
  const Case cases[] = {
      {"as written", test::AsciiUtf16(kA + "\r\n" + kB + "\r\n"), {kA, kB}},
      {"bare LF, no final end", test::AsciiUtf16(kA + "\n" + kB), {kA, kB}},
      {"bare CR and blank lines",
       test::AsciiUtf16("\r\n\r\n" + kA + "\r\r" + kB + "\n\n"),
       {kA, kB}},
      {"upper-case digits", test::AsciiUtf16(upper + "\r\n" + kA + "\r\n"), {kA}},
      {"one digit short", test::AsciiUtf16(kA.substr(1) + "\r\n" + kB + "\r\n"), {kB}},
      {"one digit long", test::AsciiUtf16(kA + "0\r\n" + kB + "\r\n"), {kB}},
      {"a very long line", test::AsciiUtf16(std::string(5000, 'a') + "\r\n" + kB), {kB}},
      {"not hexadecimal", test::AsciiUtf16(std::string(40, 'g') + "\r\n" + kB), {kB}},
      {"spaces around", test::AsciiUtf16(" " + kA + "\r\n" + kB + " \r\n"), {}},
      {"a byte-order mark", "\xff\xfe" + test::AsciiUtf16(kA + "\r\n" + kB + "\r\n"), {kB}},
      {"UTF-8 instead", kA + "\r\n", {}},
      {"non-ASCII units",
       std::string("\x61\x01", 2) + test::AsciiUtf16(kA.substr(1)) + test::AsciiUtf16("\r\n" + kB),
       {kB}},
      {"an odd trailing byte", test::AsciiUtf16(kA + "\r\n") + "x", {kA}},
      {"NUL units", test::AsciiUtf16(kA) + std::string(4, '\0') + test::AsciiUtf16(kB), {}},
  };
  for (const Case& c : cases) {
    machine_.WriteFile(kRecognisedPath, c.bytes);
    HashCache cache(platform_, true);
    EXPECT_TRUE(cache.Load()) << c.what;
    EXPECT_EQ(cache.entries(), c.expected) << c.what;
    EXPECT_FALSE(cache.dirty()) << c.what;
  }
}

TEST_F(HashCacheTest, OversizedOrEmptyFileIsNotRead) {
  std::string big;
  // Each step adds one 84-byte line (42 UTF-16 units) until the total passes kMaxFileBytes, so the
  // file is just over the limit.
  for (std::uint64_t size = 0; size <= HashCache::kMaxFileBytes; size += 84) {
    big += test::AsciiUtf16(kA + "\r\n");
  }
  for (const std::string& bytes : {big, std::string()}) {
    machine_.WriteFile(kRecognisedPath, bytes);
    HashCache cache(platform_, true);
    // The digest is added before Load. A failed Load still leaves the set empty, so it discarded
    // entries already in memory.
    cache.Add(kB);
    EXPECT_FALSE(cache.Load()) << bytes.size();
    EXPECT_TRUE(cache.entries().empty()) << bytes.size();
  }
}

TEST_F(HashCacheTest, FailedSaveLeavesThePreviousFileWhole) {
  const std::string saved = test::AsciiUtf16(kA + "\r\n");
  {
    HashCache cache(platform_, true);
    cache.Add(kA);
    ASSERT_TRUE(cache.Save());
  }
  ASSERT_EQ(machine_.ReadFileBytes(kRecognisedPath), saved);

  HashCache cache(platform_, true);
  ASSERT_TRUE(cache.Load());
  cache.Add(kB);
  cache.Add(kC);
  // The disk is full.
  machine_.FailWrites(kFolder, 112, 1);
  EXPECT_FALSE(cache.Save());
  EXPECT_EQ(machine_.ReadFileBytes(kRecognisedPath), saved);
  EXPECT_FALSE(machine_.FileExists(std::wstring(kRecognisedPath) + L".new"));

  // The file cannot be replaced while another program holds it.
  {
    // Holding the file with read-only sharing blocks its replacement; the handle is released at
    // the closing brace.
    auto held =
        platform_.files.Open(kRecognisedPath, platform::kGenericRead, platform::kFileShareRead,
                             platform::kOpenExisting, platform::kFileAttributeNormal);
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(cache.Save());
  }
  EXPECT_EQ(machine_.ReadFileBytes(kRecognisedPath), saved);
  EXPECT_FALSE(machine_.FileExists(std::wstring(kRecognisedPath) + L".new"));

  // Still dirty: the next save writes everything.
  EXPECT_TRUE(cache.Save());
  EXPECT_EQ(machine_.ReadFileBytes(kRecognisedPath),
            test::AsciiUtf16(kB + "\r\n" + kA + "\r\n" + kC + "\r\n"));
}

class HashCacheWithoutAppData : public test::SimEngineTest {
 protected:
  // With no common application-data folder, the cache gets no path.
  HashCacheWithoutAppData() : SimEngineTest({.common_app_data = L""}) {}
};

// No path means Load and Save both return false, and Contains sees only what is in memory. The
// file planted at the drive root is not read and not overwritten, and nothing is written to the
// root or to system32.
TEST_F(HashCacheWithoutAppData, KeepsItsDigestsInMemoryOnly) {
  machine_.WriteFile(L"C:\\gvrcachep.dat", test::AsciiUtf16(kA + "\r\n"));
  HashCache cache(platform_, true);
  EXPECT_TRUE(cache.path().empty());
  EXPECT_FALSE(cache.Load());
  EXPECT_FALSE(cache.Contains(kA));
  cache.Add(kB);
  EXPECT_TRUE(cache.Contains(kB));
  EXPECT_FALSE(cache.Save());
  EXPECT_EQ(machine_.ReadFileBytes(L"C:\\gvrcachep.dat"), test::AsciiUtf16(kA + "\r\n"));
  EXPECT_FALSE(machine_.FileExists(L"C:\\gvrcachen.dat"));
  EXPECT_FALSE(machine_.FileExists(L"C:\\Windows\\system32\\gvrcachep.dat"));
}

// The digest comes out as 40 lower-case hexadecimal digits; an empty name still gets a digest.
TEST(NameDigest, IsTheSha1OfTheAnsiBytesInLowerCaseHex) {
  test::SimEngine on;
  EXPECT_EQ(NameDigest(on.platform.system, L"abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(NameDigest(on.platform.system, L""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // Case is part of the name.
  EXPECT_NE(NameDigest(on.platform.system, L"Corvanta"),
            NameDigest(on.platform.system, L"corvanta"));
  // IsDigest accepts NameDigest's output, so a name's digest meets the same line rule the cache
  // file uses.
  EXPECT_TRUE(IsDigest(NameDigest(on.platform.system, L"Corvanta")));
}

}  // namespace
}  // namespace zp::cache
