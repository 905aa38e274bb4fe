// The INI document: parsing, lookups, the written form, encodings, and the
// trip through a temporary file and the registry.
#include "config/ini.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/ini_storage.h"
#include "config/registry_values.h"
#include "platform/sim/sim_machine.h"
#include "sim_engine.h"

namespace zp::config {
namespace {

// Maps each byte to the wchar_t of the same value, so byte 0xE9 becomes U+00E9. It is handed to
// DecodeIniBytes as the 8-bit conversion, which keeps the ANSI cases independent of the machine's
// own code page.
std::wstring Latin1(std::span<const std::byte> bytes) {
  std::wstring out;
  for (std::byte b : bytes) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(b)));
  return out;
}

// Copies each char as one byte, so an escape such as "\xE9" arrives as that single byte. Callers
// pass an explicit length where the text holds a NUL.
std::vector<std::byte> Bytes(std::string_view text) {
  std::vector<std::byte> out;
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}

// Builds UTF-16LE text behind the FF FE mark, low byte first, one unit per wchar_t; L"k" gives FF
// FE 6B 00.
std::vector<std::byte> Utf16WithMark(std::wstring_view text) {
  std::vector<std::byte> out = {std::byte{0xFF}, std::byte{0xFE}};
  for (wchar_t c : text) {
    out.push_back(static_cast<std::byte>(c & 0xFF));
    out.push_back(static_cast<std::byte>((c >> 8) & 0xFF));
  }
  return out;
}

// One parsed entry flattened into a value, so that the defaulted == lets EXPECT_EQ compare whole
// vectors of them.
struct Entry {
  std::wstring section, key, value;
  bool operator==(const Entry&) const = default;
};

// IniEntries keeps sections, keys and values in parallel arrays that share an index. This zips
// them in index order, so document order is part of every comparison.
std::vector<Entry> EntriesOf(const IniEntries& ini) {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < ini.size(); ++i)
    out.push_back({ini.sections[i], ini.keys[i], ini.values[i]});
  return out;
}

// The cases show that a line without '=' is a value with an empty key, and that only the first '='
// splits a line. Brackets are dropped rather than ending a header: "[S] trailing" names section "S
// trailing", and "[S" with no ']' still names "S". Blanks next to '=' survive because only the
// ends of a line are trimmed.
TEST(Ini, ParsesDocuments) {
  struct Case {
    const wchar_t* text;
    std::vector<Entry> entries;
  } cases[] = {
      {L"", {}},
      {L"a=1", {{L"", L"a", L"1"}}},  // no section header at all
      {L"[S]\r\na=1\r\n\r\n\nb=2", {{L"S", L"a", L"1"}, {L"S", L"b", L"2"}}},
      {L"  [S]  \n  a = 1  ", {{L"S", L"a ", L" 1"}}},  // only the line is trimmed
      {L"[S] trailing\na=1", {{L"S trailing", L"a", L"1"}}},
      {L"[S\n;comment=x", {{L"S", L";comment", L"x"}}},  // no comments
      {L"no equals sign", {{L"", L"", L"no equals sign"}}},
      {L"k=v=w", {{L"", L"k", L"v=w"}}},
      {L"[A]\rk=1\r[B]\rk=2", {{L"A", L"k", L"1"}, {L"B", L"k", L"2"}}},
  };
  for (const Case& c : cases) {
    // PrintToString escapes CR and LF, so a failing case shows exactly which line breaks it held.
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
    EXPECT_EQ(EntriesOf(ParseIniText(c.text)), c.entries);
  }
}

TEST(Ini, EntriesKnowTheirLines) {
  struct Case {
    const wchar_t* text;
    std::vector<std::size_t> lines;
  };
  const Case cases[] = {
      {L"", {}},
      {L"a=1", {1}},
      // CR LF, CR alone and LF alone each end one line; blank lines and
      // section headers count but give no entry.
      {L"a=1\r\nb=2\rc=3\nd=4", {1, 2, 3, 4}},
      {L"\r\n\r\n[S]\r\n  \r\na=1\r\n", {5}},
      {L"\n\n\na=1\r\r\nb", {4, 6}},
      // A LF before a CR is two line breaks.
      {L"a=1\n\rb=2", {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
    // Seeded with 99 so the test fails if the parser appends to the vector instead of replacing
    // it; the empty text must leave it empty.
    std::vector<std::size_t> lines = {99};
    const IniEntries entries = ParseIniText(c.text, &lines);
    EXPECT_EQ(lines, c.lines);
    // Asking for line numbers must not change what is parsed.
    EXPECT_EQ(EntriesOf(entries), EntriesOf(ParseIniText(c.text)));
  }
}

// The lookups search every entry by key alone, whatever its section, and match the key without
// regard to case. Keys are not trimmed, so "spaced " must be asked for with its blank.
TEST(Ini, LookupsIgnoreSectionAndCase) {
  const IniEntries ini = ParseIniText(
      L"[A]\nKey=first\n[B]\nkey=second\nspaced = x\nflag1= TRUE "
      L"\nflag2=1\nflag3=yes\nn=42abc\nneg=-7\nempty=");
  EXPECT_EQ(ini.GetString(L"KEY", L"d"), L"first");  // first in document order wins
  EXPECT_EQ(ini.GetString(L"spaced", L"d"), L"d");   // the key kept its blank
  EXPECT_EQ(ini.GetString(L"spaced ", L"d"), L"x");
  EXPECT_EQ(ini.GetString(L"missing", L"d"), L"d");
  // The value here is " TRUE", with a leading blank and capitals, yet it still reads as true.
  EXPECT_TRUE(ini.GetBoolean(L"flag1", false));
  // Only the word true counts: "1" on this line and "yes" on the next both read as false, not as
  // the default.
  EXPECT_FALSE(ini.GetBoolean(L"flag2", true));
  EXPECT_FALSE(ini.GetBoolean(L"flag3", true));
  EXPECT_TRUE(ini.GetBoolean(L"missing", true));
  EXPECT_FALSE(ini.GetBoolean(L"empty", true));  // present but empty is not "true"
  // GetInteger takes the leading digits and stops at "abc", unlike ParseWholeNumber, which refuses
  // such text.
  EXPECT_EQ(ini.GetInteger(L"n", 0), 42);
  EXPECT_EQ(ini.GetInteger(L"neg", 0), -7);
  // A key that is present with an empty value gives 0, not the default; only an absent key gives
  // the default.
  EXPECT_EQ(ini.GetInteger(L"empty", 5), 0);
  EXPECT_EQ(ini.GetInteger(L"missing", 5), 5);
}

// A header is written each time an entry's section differs from the one before it, so A appears
// twice. The leading entry in the empty section gets no header. Values are trimmed (" x " is
// written as "x"), and every line ends in CR LF.
TEST(Ini, WritesSectionHeadersForEachRun) {
  IniEntries ini;
  ini.Add(L"", L"loose", L"1");
  ini.Add(L"A", L"a1", L" x ");
  ini.Add(L"B", L"b1", L"y");
  ini.Add(L"A", L"a2", L"z");
  const auto bytes = EncodeIni(ini);
  // DecodeIniBytes recognizes the mark and strips it, so the comparison is on the text alone.
  const auto text = DecodeIniBytes(bytes, Latin1);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, L"loose=1\r\n[A]\r\na1=x\r\n[B]\r\nb1=y\r\n[A]\r\na2=z\r\n");
  // The written form is always UTF-16LE: its first two bytes are the FF FE mark.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], std::byte{0xFF});
  EXPECT_EQ(bytes[1], std::byte{0xFE});
}

TEST(Ini, Encodings) {
  // 8-bit text in the ANSI code page.
  auto text = DecodeIniBytes(Bytes("[S]\r\nname=caf\xe9"), Latin1);
  ASSERT_TRUE(text);
  EXPECT_EQ(ParseIniText(*text).GetString(L"name", L""), L"caf\u00e9");
  // UTF-16 with its mark.
  text = DecodeIniBytes(Utf16WithMark(L"k=\u4e2d"), Latin1);
  ASSERT_TRUE(text);
  EXPECT_EQ(ParseIniText(*text).GetString(L"k", L""), L"\u4e2d");
  // A big-endian mark is refused.
  EXPECT_FALSE(DecodeIniBytes(Bytes("\xfe\xff\x00k"), Latin1));
  // The empty document the loader uses when nothing is stored.
  text = DecodeIniBytes(std::vector<std::byte>(2), Latin1);
  ASSERT_TRUE(text);
  EXPECT_EQ(ParseIniText(*text).size(), 0u);
  // The UTF-16 mark alone is an empty document too, not the 8-bit text of
  // two characters.
  text = DecodeIniBytes(Bytes("\xff\xfe"), Latin1);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, L"");
}

TEST(Ini, Utf8WithItsMarkIsReadAsUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
    std::wstring text;
    bool after_nul;
    bool invalid;
  };
  const Case cases[] = {
      {"a section and a name", "\xEF\xBB\xBF[S]\r\nname=caf\xC3\xA9.exe",
       L"[S]\r\nname=caf\u00e9.exe", false, false},
      // As UTF-16 code units, whatever the width of wchar_t.
      {"beyond the BMP", "\xEF\xBB\xBFk=\xF0\x9F\x98\x80",
       std::wstring{L'k', L'=', static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}, false,
       false},
      {"the mark alone", "\xEF\xBB\xBF", L"", false, false},
      {"text after a NUL", std::string("\xEF\xBB\xBFk=v\0lost", 11), L"k=v", true, false},
      {"bytes that are no UTF-8", "\xEF\xBB\xBFk=caf\xE9", L"k=caf\uFFFD", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeNotes notes;
    // Seeded with the opposite of the expected flag, to prove that the decoder sets invalid_utf8
    // on every call and does not merely raise it.
    notes.invalid_utf8 = !c.invalid;
    const auto text = DecodeIniBytes(Bytes(c.bytes), Latin1, &notes);
    ASSERT_TRUE(text);
    // Decoding stops at the first NUL, and a byte that is not UTF-8 becomes U+FFFD instead of
    // failing the whole document.
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(notes.text_after_nul, c.after_nul);
    EXPECT_EQ(notes.invalid_utf8, c.invalid);
  }
  // The first line is a section header, not a line that starts with the mark.
  const auto text =
      DecodeIniBytes(Bytes("\xEF\xBB\xBF[Performance]\r\nUpdateSpeedCore=250"), Latin1);
  ASSERT_TRUE(text);
  const IniEntries entries = ParseIniText(*text);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.sections[0], L"Performance");
}

// IsUtf8WithoutMark is true only for unmarked bytes that hold at least one multi-byte sequence and
// are well formed up to the first NUL. Pure ASCII, empty input, overlong forms, encoded
// surrogates, cut sequences and either mark all give false. In the NUL case, the 0xFF after the
// NUL is ignored.
TEST(Ini, Utf8WithoutItsMarkIsTold) {
  struct Case {
    const char* name;
    std::string bytes;
    bool utf8;
  };
  const Case cases[] = {
      {"an accented name", "name=caf\xC3\xA9.exe", true},
      {"up to a NUL", std::string("k=\xC3\xA9\0\xFF", 6), true},
      {"ASCII only", "name=cafe.exe", false},
      {"nothing", "", false},
      {"a Latin-1 byte", "name=caf\xE9.exe", false},
      {"a cut sequence", "name=caf\xC3", false},
      {"an overlong form", "k=\xC0\xAF", false},
      {"an encoded surrogate", "k=\xED\xA0\x80", false},
      {"with the UTF-8 mark", "\xEF\xBB\xBFname=caf\xC3\xA9", false},
      {"with the UTF-16 mark", "\xFF\xFEn\0\xE9\0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUtf8WithoutMark(Bytes(c.bytes)), c.utf8) << c.name;
  }
}

// The whole text must be one decimal number: surrounding blanks and a single sign are allowed, but
// inner blanks, trailing letters, hex and double signs give nullopt. Values beyond 32 bits are
// accepted, and a huge one saturates at 999'999'999'999'999.
TEST(Ini, WholeNumbers) {
  struct Case {
    const wchar_t* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {L"0", 0},
      {L" 42 ", 42},
      {L"+7", 7},
      {L"-1", -1},
      {L"4294967295", 4294967295},
      {L"-2147483648", -2147483648LL},
      {L"99999999999999999999999", 999'999'999'999'999},  // saturates far outside 32 bits
      {L"", std::nullopt},
      {L"-", std::nullopt},
      {L"abc", std::nullopt},
      {L"12abc", std::nullopt},
      {L"1 2", std::nullopt},
      {L"0x10", std::nullopt},
      {L"--1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseWholeNumber(c.text), c.value) << testing::PrintToString(std::wstring(c.text));
  }
}

// The notes tell what decoding dropped. text_after_nul is raised only when something other than
// zeros follows the first NUL, so a terminator or zero padding is not noted. odd_byte is raised
// for UTF-16 of odd length only when the extra byte is not zero.
TEST(Ini, DecodeNotesWhatADocumentLoses) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    std::wstring text;
    bool after_nul;
    bool odd;
  };
  // One extra byte after whole UTF-16 units makes the length odd; the extra byte is not part of
  // the text.
  std::vector<std::byte> odd = Utf16WithMark(L"k=v");
  odd.push_back(std::byte{'x'});
  std::vector<std::byte> odd_zero = Utf16WithMark(L"k=v");
  odd_zero.push_back(std::byte{0});
  const Case cases[] = {
      {"utf-16 with text after a NUL", Utf16WithMark(std::wstring(L"k=v\0lost", 8)), L"k=v", true,
       false},
      {"utf-16 with zeros after its NUL", Utf16WithMark(std::wstring(L"k=v\0\0", 5)), L"k=v", false,
       false},
      {"ansi with text after a NUL", Bytes(std::string_view("k=v\0lost", 8)), L"k=v", true, false},
      {"ansi with its terminator", Bytes(std::string_view("k=v\0", 4)), L"k=v", false, false},
      {"utf-16 of an odd length", odd, L"k=v", false, true},
      {"utf-16 padded with a zero byte", odd_zero, L"k=v", false, false},
      {"the empty document", std::vector<std::byte>(2), L"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeNotes notes;
    notes.text_after_nul = !c.after_nul;  // every field is set by the decoder
    notes.odd_byte = !c.odd;
    const auto text = DecodeIniBytes(c.bytes, Latin1, &notes);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(notes.text_after_nul, c.after_nul);
    EXPECT_EQ(notes.odd_byte, c.odd);
  }
}

// storage_ is built on the fixture's platform_, so its registry and file calls reach machine_,
// where each test plants values and faults first.
class IniStorageOnMachine : public test::SimEngineTest {
 protected:
  IniStorageOnMachine() : storage_(platform_) {}

  IniStorage storage_;
};

// The stored value here is 8-bit text. The load passes it through a temporary file and decodes it,
// and the save writes it back as UTF-16LE behind the mark, still as a binary value.
TEST_F(IniStorageOnMachine, AnsiDocumentComesBackAsUtf16) {
  machine_.SetRegistryValue(platform::RegistryRoot::kCurrentUser, L"alice",
                            L"Software\\Corvanta\\Dedodezo", L"Config", platform::kRegBinary,
                            Bytes("[Performance]\r\nUpdateSpeedCore=250\r\nOwner=J\xfcrgen\r\n"));
  std::wstring temporary;
  auto loaded = storage_.LoadDocument(&temporary);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->GetInteger(L"UpdateSpeedCore", 0), 250);
  EXPECT_EQ(loaded->GetString(L"Owner", L""), L"J\u00fcrgen");
  EXPECT_TRUE(temporary.find(L"\\pgv") != std::wstring::npos)
      << "temporary file named with its prefix";
  // Once the load is done, the temporary file is gone.
  EXPECT_FALSE(machine_.FileExists(temporary));

  ASSERT_TRUE(storage_.SaveDocument(*loaded, &temporary));
  EXPECT_FALSE(machine_.FileExists(temporary));
  const auto stored = machine_.RegistryValue(platform::RegistryRoot::kCurrentUser, L"alice",
                                             L"Software\\Corvanta\\Dedodezo", L"Config");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, platform::kRegBinary);
  // subspan(2) skips the FF FE mark before the units are turned back into text.
  EXPECT_EQ(FromUtf16Bytes(std::span(stored->bytes).subspan(2)),
            L"[Performance]\r\nUpdateSpeedCore=250\r\nOwner=J\u00fcrgen\r\n");
}

// With no stored value, the load gives an empty document instead of failing.
TEST_F(IniStorageOnMachine, MissingDocumentReadsAsEmpty) {
  std::wstring temporary;
  auto loaded = storage_.LoadDocument(&temporary);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 0u);
}

// Sharing violations are retried. Here three refused opens cost 750 on the simulated clock before
// the read succeeds, while eleven refusals outlast the retries and the read gives up.
TEST_F(IniStorageOnMachine, BusyFileIsRetriedThenGivenUp) {
  machine_.WriteFile(L"C:\\cfg\\a.ini", "k=v");
  machine_.FailOpens(L"C:\\cfg\\a.ini", platform::kErrorSharingViolation, 3);
  const auto start = machine_.Now();
  auto read = storage_.ReadFile(L"C:\\cfg\\a.ini");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->GetString(L"k", L""), L"v");
  EXPECT_EQ(machine_.Now() - start, 750u);

  machine_.FailOpens(L"C:\\cfg\\a.ini", platform::kErrorSharingViolation, 11);
  EXPECT_FALSE(storage_.ReadFile(L"C:\\cfg\\a.ini"));
  EXPECT_FALSE(storage_.ReadFile(L"a.in"));  // too short to be a path
}

// When the registry key cannot be created the save fails, and it leaves no temporary file behind.
TEST_F(IniStorageOnMachine, StoreFailsWhenTheKeyCannotBeCreated) {
  machine_.FailRegistryCreates(platform::RegistryRoot::kCurrentUser, L"alice",
                               L"Software\\Corvanta", platform::kErrorAccessDenied);
  IniEntries ini;
  ini.Add(L"A", L"k", L"v");
  std::wstring temporary;
  EXPECT_FALSE(storage_.SaveDocument(ini, &temporary));
  EXPECT_FALSE(machine_.FileExists(temporary));
}

// Whatever keeps the temporary file from being written whole: a load gives
// nothing rather than an empty document, a save stores nothing.
TEST_F(IniStorageOnMachine, TemporaryFileThatCannotBeWrittenFailsLoadAndSave) {
  // Each case arms a fault on the temporary folder's path, and reason is text that failure() must
  // contain afterwards.
  struct Case {
    const char* name;
    std::function<void(sim::SimMachine&, const std::wstring&)> fail;
    const wchar_t* reason;
  } cases[] = {
      {"disk full",
       [](sim::SimMachine& m, const std::wstring& temp) { m.FailWrites(temp, 112, 1); },
       L"(error 112)"},
      {"open refused",
       [](sim::SimMachine& m, const std::wstring& temp) {
         m.FailOpens(temp, platform::kErrorAccessDenied, 2);
       },
       L"cannot be opened for writing (error 5)"},
  };
  // The faults are armed on this folder path, not on one file name; the name the storage chooses
  // is known only after the call returns it.
  const std::wstring temp = platform_.system.TempFolder();
  const std::vector<std::byte> document =
      Utf16WithMark(L"[Performance]\r\nUpdateSpeedCore=250\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The document is stored again on each pass, so every case starts from the same registry
    // contents.
    machine_.SetRegistryValue(platform::RegistryRoot::kCurrentUser, L"alice", kDedodezoKey,
                              L"Config", platform::kRegBinary, document);
    std::wstring temporary;
    c.fail(machine_, temp);
    EXPECT_FALSE(storage_.LoadDocument(&temporary));
    EXPECT_NE(storage_.failure().find(c.reason), std::wstring::npos)
        << testing::PrintToString(storage_.failure());
    EXPECT_FALSE(machine_.FileExists(temporary));

    IniEntries ini;
    ini.Add(L"Performance", L"UpdateSpeedCore", L"500");
    // The fault is armed again before the save, so the save meets the same fault as the load did.
    c.fail(machine_, temp);
    EXPECT_FALSE(storage_.SaveDocument(ini, &temporary));
    EXPECT_NE(storage_.failure().find(c.reason), std::wstring::npos)
        << testing::PrintToString(storage_.failure());
    EXPECT_FALSE(machine_.FileExists(temporary));
    const auto stored = machine_.RegistryValue(platform::RegistryRoot::kCurrentUser, L"alice",
                                               kDedodezoKey, L"Config");
    ASSERT_TRUE(stored);
    // A failed save leaves the stored value exactly as it was.
    EXPECT_EQ(stored->bytes, document);
  }
}

// A UNC path counts as a network path, and so does a drive letter the machine maps to a network
// share; a local drive does not.
TEST_F(IniStorageOnMachine, NetworkPaths) {
  machine_.AddNetworkDrive(L'Z');
  EXPECT_TRUE(storage_.IsNetworkPath(L"\\\\server\\share\\a.ini"));
  EXPECT_TRUE(storage_.IsNetworkPath(L"Z:\\cfg\\a.ini"));
  EXPECT_FALSE(storage_.IsNetworkPath(L"C:\\cfg\\a.ini"));
}

}  // namespace
}  // namespace zp::config
