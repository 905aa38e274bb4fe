// Recognised applications: never admitted, judged once per image name, and
// the judgement kept across restarts of the engine.
#include "cache/recognition.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/digest.h"
#include "config/registry_values.h"
#include "engine/governor.h"
#include "resources/embedded_resources.h"
#include "sim_engine.h"

namespace zp::cache {
namespace {

using platform::Pid;
using platform::RegistryRoot;

// Registry key under the classes root that SetMuiCache writes to; each value name is the program's
// full path, a dot, and a field such as ApplicationCompany or FriendlyAppName.
constexpr wchar_t kMuiCache[] = L"Local Settings\\Software\\Microsoft\\Windows\\Shell\\MuiCache";

// Sets up list resources, version resources, application-cache values and processes on the
// simulated machine, then runs a governor to see which processes it takes into its table. A
// process left out of the table counts as recognised.
class RecognitionTest : public test::SimEngineTest {
 protected:
  // The options go to the simulated machine, so a subclass can change its setup;
  // RecognitionWithoutAppData uses this to give an empty common application-data folder.
  explicit RecognitionTest(sim::MachineOptions options = {}) : SimEngineTest(std::move(options)) {}

  // A list resource as the build makes one: the names' digests, UTF-16LE,
  // CR LF after each.
  std::string ListOf(std::initializer_list<std::wstring_view> names) {
    // Each line is NameDigest on the simulated system, so the list holds exactly what the engine
    // computes for the same name. For example, two names give digest, CR LF, digest, CR LF, which
    // AsciiUtf16 then widens.
    std::string text;
    for (std::wstring_view name : names) text += NameDigest(platform_.system, name) + "\r\n";
    return test::AsciiUtf16(text);
  }
  // Lists of made-up names, so that the product's own lists may change.
  void UseTestLists() {
    // The loading test below maps GVRMGR1 to the company list, GVRMGR2 to the application list and
    // GVRMGR3 to the image list, so each made-up name sits on the list for its own kind of name.
    machine_.SetOwnResource(L"GVRMGR1", ListOf({L"Acme Audio"}));
    machine_.SetOwnResource(L"GVRMGR2", ListOf({L"Beat Studio"}));
    machine_.SetOwnResource(L"GVRMGR3", ListOf({L"tracker.exe"}));
  }
  void UseEmptyLists() {
    // Zero bytes for every resource in kResources makes each list load as empty, so nothing is
    // recognised from the lists in that life.
    for (const wchar_t* name : Recognition::kResources) machine_.SetOwnResource(name, "");
  }
  void SetMuiCache(const std::wstring& path, const std::wstring& field, const std::wstring& text,
                   bool terminated = true) {
    // With terminated false, the REG_SZ value is stored without its terminating null; this is the
    // case ApplicationCacheTextWithoutTerminatorIsRead covers.
    const auto bytes = config::Utf16Bytes(text, terminated);
    machine_.SetRegistryValue(RegistryRoot::kClassesRoot, L"", kMuiCache, path + L"." + field,
                              platform::kRegSz, bytes);
  }
  Pid SpawnAt(const std::wstring& image, const std::wstring& folder) {
    // The process path is folder, backslash, image, and it must match the path used for its
    // version resource and cache values.
    return machine_.Spawn({.image = image, .path = folder + L"\\" + image});
  }

  // One engine's life: start-up, `cycles` cycles, shutdown.
  struct Engine {
    // process is declared before governor, so it is already built when the governor's constructor
    // is handed a reference to it.
    explicit Engine(platform::Platform& platform) : governor(platform, process) {}
    engine::EngineProcess process;
    engine::Governor governor;
  };
  // Returns false without touching *managed if start-up or the first cycle fails. Otherwise
  // *managed gets one entry per pid, true when the table holds it. Shutdown ends the life, so the
  // next call starts with a fresh governor and only what was persisted carries over.
  bool ManagedInOneLife(const std::vector<Pid>& pids, std::vector<bool>* managed) {
    Engine engine(platform_);
    if (engine.governor.Startup() != engine::Governor::kOk) return false;
    if (!engine.governor.RunCycle()) return false;
    managed->clear();
    for (Pid pid : pids) managed->push_back(engine.governor.table().contains(pid));
    engine.governor.Shutdown();
    return true;
  }
};

TEST_F(RecognitionTest, EachListRecognisesItsOwnKindOfName) {
  UseTestLists();
  struct Case {
    const wchar_t* what = L"";
    std::wstring image{};
    std::wstring company = L"";  // version resource; none when all are empty
    std::wstring product = L"";
    std::wstring description = L"";
    std::wstring mui_company = L"";  // application cache; none when empty
    std::wstring mui_friendly = L"";
    bool recognised = false;
  };
  // From these outcomes: image names match in any case, but company text must match exactly
  // (another case or a trailing space fails). The file description is never consulted, and a name
  // counts only on its own kind of list. A cached company replaces the version company, while the
  // version product is still checked.
  const Case cases[] = {
      {.what = L"image name, in any case",
       .image = L"Tracker.EXE",
       .company = L"Other",
       .recognised = true},
      {.what = L"version company",
       .image = L"mixer.exe",
       .company = L"Acme Audio",
       .recognised = true},
      {.what = L"company in another case", .image = L"mixer2.exe", .company = L"ACME AUDIO"},
      {.what = L"company with a trailing space", .image = L"mixer3.exe", .company = L"Acme Audio "},
      {.what = L"version product",
       .image = L"beats.exe",
       .product = L"Beat Studio",
       .recognised = true},
      {.what = L"file description is no friendly name",
       .image = L"beats2.exe",
       .description = L"Beat Studio"},
      {.what = L"a company name is not an application name",
       .image = L"beats3.exe",
       .company = L"Beat Studio",
       .product = L"Acme Audio"},
      {.what = L"cached company",
       .image = L"cached.exe",
       .mui_company = L"Acme Audio",
       .recognised = true},
      {.what = L"cached friendly name",
       .image = L"cached2.exe",
       .mui_friendly = L"Beat Studio",
       .recognised = true},
      {.what = L"cached company hides the version company",
       .image = L"cached3.exe",
       .company = L"Acme Audio",
       .mui_company = L"Someone Else"},
      {.what = L"cached company, version product",
       .image = L"cached4.exe",
       .product = L"Beat Studio",
       .mui_company = L"Someone Else",
       .recognised = true},
      {.what = L"nothing known", .image = L"plain.exe"},
  };
  std::vector<Pid> pids;
  for (const Case& c : cases) {
    const std::wstring folder = L"C:\\Apps";
    const std::wstring path = folder + L"\\" + c.image;
    // A version resource is set only when one of its fields is given, so "nothing known" runs with
    // no version resource and no cache values.
    if (!c.company.empty() || !c.product.empty() || !c.description.empty()) {
      machine_.SetFileVersion(path, {c.company, c.product, c.description});
    }
    if (!c.mui_company.empty()) SetMuiCache(path, L"ApplicationCompany", c.mui_company);
    if (!c.mui_friendly.empty()) SetMuiCache(path, L"FriendlyAppName", c.mui_friendly);
    pids.push_back(SpawnAt(c.image, folder));
  }
  std::vector<bool> managed;
  ASSERT_TRUE(ManagedInOneLife(pids, &managed));
  // A recognised process is never admitted, so each result must be the opposite of the case's
  // recognised flag; the message names the failing case.
  for (std::size_t i = 0; i < pids.size(); ++i) {
    EXPECT_EQ(managed[i], !cases[i].recognised) << testing::PrintToString(cases[i].what);
  }
}

// A value stored without its terminator reads as the text it holds.
TEST_F(RecognitionTest, ApplicationCacheTextWithoutTerminatorIsRead) {
  UseTestLists();
  // Both values are stored without a terminator, and both processes are expected to be recognised.
  SetMuiCache(L"C:\\Apps\\x.exe", L"ApplicationCompany", L"Acme Audio", false);
  SetMuiCache(L"C:\\Apps\\y.exe", L"FriendlyAppName", L"Beat Studio", false);
  const Pid x = SpawnAt(L"x.exe", L"C:\\Apps");
  const Pid y = SpawnAt(L"y.exe", L"C:\\Apps");
  std::vector<bool> managed;
  ASSERT_TRUE(ManagedInOneLife({x, y}, &managed));
  EXPECT_EQ(managed, (std::vector<bool>{false, false}));
}

// After the first decision only the caches are asked: no version resource
// is read again, and what changed since has no say.
TEST_F(RecognitionTest, DecidedImageNameIsNotExaminedAgain) {
  UseTestLists();
  // mixer.exe has no version resource or cache value, so it is decided as not recognised; daw.exe
  // is recognised through its version company.
  const Pid first = SpawnAt(L"mixer.exe", L"C:\\One");
  machine_.SetFileVersion(L"C:\\One\\daw.exe", {L"Acme Audio", L"", L""});
  const Pid first_daw = SpawnAt(L"daw.exe", L"C:\\One");

  Engine engine(platform_);
  ASSERT_EQ(engine.governor.Startup(), engine::Governor::kOk);
  ASSERT_TRUE(engine.governor.RunCycle());
  EXPECT_TRUE(engine.governor.table().contains(first));
  EXPECT_FALSE(engine.governor.table().contains(first_daw));
  // The first decision reads mixer.exe's version resource exactly once.
  EXPECT_EQ(machine_.FileVersionReads(L"C:\\One\\mixer.exe"), 1);

  // The same image names elsewhere, now with the opposite evidence.
  machine_.SetFileVersion(L"C:\\Two\\mixer.exe", {L"Acme Audio", L"", L""});
  SetMuiCache(L"C:\\Two\\mixer.exe", L"ApplicationCompany", L"Acme Audio");
  // The case differs from the stored mixer.exe, yet the earlier outcome still applies, so the
  // decided name is compared without regard to case.
  const Pid second = SpawnAt(L"MIXER.exe", L"C:\\Two");
  const Pid second_daw = SpawnAt(L"daw.exe", L"C:\\Two");
  ASSERT_TRUE(engine.governor.RunCycle());
  EXPECT_TRUE(engine.governor.table().contains(second));
  EXPECT_FALSE(engine.governor.table().contains(second_daw));
  // Zero reads for both paths shows the second cycle took both outcomes from the caches.
  EXPECT_EQ(machine_.FileVersionReads(L"C:\\Two\\mixer.exe"), 0);
  EXPECT_EQ(machine_.FileVersionReads(L"C:\\Two\\daw.exe"), 0);
  engine.governor.Shutdown();
}

TEST_F(RecognitionTest, OutcomesOutliveTheEngineAndLaterListsDoNotChangeThem) {
  // First life: no lists at all; then the lists name both programs.
  UseEmptyLists();
  // Empty lists mean the daw.exe company gives no match, so both processes are admitted and a
  // cache file appears under ProgramData.
  machine_.SetFileVersion(L"C:\\Apps\\daw.exe", {L"Acme Audio", L"", L""});
  const Pid tracker = SpawnAt(L"tracker.exe", L"C:\\Apps");
  const Pid daw = SpawnAt(L"daw.exe", L"C:\\Apps");
  std::vector<bool> managed;
  ASSERT_TRUE(ManagedInOneLife({tracker, daw}, &managed));
  EXPECT_EQ(managed, (std::vector<bool>{true, true}));
  EXPECT_TRUE(machine_.FileExists(L"C:\\ProgramData\\Corvanta\\gvrcachen.dat"));

  // tracker.exe is now on the image list and daw.exe's company on the company list, yet both stay
  // admitted: the persisted outcomes win over the new lists. mixer.exe is new and is recognised.
  UseTestLists();
  machine_.SetFileVersion(L"C:\\Apps\\mixer.exe", {L"Acme Audio", L"", L""});
  const Pid mixer = SpawnAt(L"mixer.exe", L"C:\\Apps");
  ASSERT_TRUE(ManagedInOneLife({tracker, daw, mixer}, &managed));
  EXPECT_EQ(managed, (std::vector<bool>{true, true, false}));

  // Third life without any list: the recognised program stays recognised.
  UseEmptyLists();
  // A new folder and empty lists still give a recognised mixer.exe, read from the persisted
  // outcome without any version read.
  const Pid mixer_again = SpawnAt(L"mixer.exe", L"D:\\Elsewhere");
  ASSERT_TRUE(ManagedInOneLife({tracker, mixer_again}, &managed));
  EXPECT_EQ(managed, (std::vector<bool>{true, false}));
  EXPECT_EQ(machine_.FileVersionReads(L"D:\\Elsewhere\\mixer.exe"), 0);
}

// Image names outside the ANSI code page are kept apart: "абв.exe" and
// "где.exe" would both be "???.exe" there, and the outcome of one would be
// taken for the other. A cache file written by an earlier version, keyed
// that way, gives no outcome for either.
TEST_F(RecognitionTest, NamesTheCodePageLacksAreKeptApart) {
  UseTestLists();
  const std::wstring abv = L"\u0430\u0431\u0432.exe";
  const std::wstring gde = L"\u0433\u0434\u0435.exe";
  const std::wstring cafe = L"caf\u00e9.exe";
  // Both Cyrillic names give the same NameDigest, so keeping them apart depends on how the caches
  // key names, not on this digest.
  ASSERT_EQ(NameDigest(platform_.system, abv), NameDigest(platform_.system, gde));
  // The old key of the two: recognised, in the recognised cache.
  machine_.WriteFile(L"C:\\ProgramData\\Corvanta\\gvrcachep.dat",
                     test::AsciiUtf16(NameDigest(platform_.system, L"???.exe") + "\r\n" +
                                      NameDigest(platform_.system, cafe) + "\r\n"));
  // Only abv has evidence (a listed company). gde and the café program have none, and the café
  // line planted in the recognised cache does not make it recognised.
  machine_.SetFileVersion(L"C:\\Apps\\" + abv, {L"Acme Audio", L"", L""});
  const Pid listed = SpawnAt(abv, L"C:\\Apps");
  const Pid other = SpawnAt(gde, L"C:\\Apps");
  const Pid accented = SpawnAt(cafe, L"C:\\Apps");
  std::vector<bool> managed;
  ASSERT_TRUE(ManagedInOneLife({listed, other, accented}, &managed));
  EXPECT_EQ(managed, (std::vector<bool>{false, true, true}));
  // And the next life reads back what this one decided, each on its own.
  ASSERT_TRUE(ManagedInOneLife({listed, other, accented}, &managed));
  EXPECT_EQ(managed, (std::vector<bool>{false, true, true}));
  // Across two lives gde's version resource is read once; the second life takes its outcome from
  // the cache.
  EXPECT_EQ(machine_.FileVersionReads(L"C:\\Apps\\" + gde), 1);
}

class RecognitionWithoutAppData : public RecognitionTest {
 protected:
  // An empty common application-data folder leaves the caches no folder for their files.
  RecognitionWithoutAppData() : RecognitionTest({.common_app_data = L""}) {}
};

// Without a common application-data folder the outcomes last one life of
// the engine, and no file appears anywhere.
TEST_F(RecognitionWithoutAppData, OutcomesAreKeptInMemoryOnly) {
  UseTestLists();
  machine_.SetFileVersion(L"C:\\Apps\\daw.exe", {L"Acme Audio", L"", L""});
  const Pid daw = SpawnAt(L"daw.exe", L"C:\\Apps");
  Engine engine(platform_);
  ASSERT_EQ(engine.governor.Startup(), engine::Governor::kOk);
  ASSERT_TRUE(engine.governor.RunCycle());
  EXPECT_FALSE(engine.governor.table().contains(daw));
  const Pid daw_again = SpawnAt(L"daw.exe", L"D:\\Copy");
  ASSERT_TRUE(engine.governor.RunCycle());
  EXPECT_FALSE(engine.governor.table().contains(daw_again));
  // The copy in another folder is recognised from the outcome held in memory, with no version
  // read.
  EXPECT_EQ(machine_.FileVersionReads(L"D:\\Copy\\daw.exe"), 0);
  engine.governor.Shutdown();
  // None of these places, where a cache file name joined to an empty folder might end up, holds a
  // file.
  for (const wchar_t* path : {L"C:\\gvrcachep.dat", L"C:\\gvrcachen.dat",
                              L"C:\\Windows\\system32\\gvrcachep.dat", L"\\gvrcachep.dat"}) {
    EXPECT_FALSE(machine_.FileExists(path)) << testing::PrintToString(std::wstring(path));
  }
}

TEST_F(RecognitionTest, ListsLoadEachResourceOrReportWhyNot) {
  machine_.SetOwnResource(L"GVRMGR1", ListOf({L"A"}));
  // The failure is given after the content, so the list still loads empty even though the resource
  // holds a digest.
  machine_.FailOwnResource(L"GVRMGR1", platform::ResourceResult::kLockFailed, 5);
  machine_.SetOwnResource(L"GVRMGR2", "");
  // Lines end in CR, LF or both; a digest listed twice is one entry.
  const std::string a = NameDigest(platform_.system, L"a.exe");
  const std::string b = NameDigest(platform_.system, L"b.exe");
  // Lines are a CR b LF LF a CR LF b: the empty line is skipped, the repeated a and b merge, and
  // the last b counts even without a line end, giving {a, b}.
  machine_.SetOwnResource(L"GVRMGR3", test::AsciiUtf16(a + "\r" + b + "\n\n" + a + "\r\n" + b));
  HashCache yes(platform_, true);
  HashCache no(platform_, false);
  Recognition recognition(platform_, yes, no);
  recognition.LoadLists();
  EXPECT_EQ(recognition.load_result(Recognition::List::kCompany), Recognition::kLockFailed);
  EXPECT_EQ(recognition.load_result(Recognition::List::kApplication), Recognition::kEmpty);
  EXPECT_EQ(recognition.load_result(Recognition::List::kImage), Recognition::kLoaded);
  EXPECT_TRUE(recognition.list(Recognition::List::kCompany).empty());
  EXPECT_EQ(recognition.list(Recognition::List::kImage),
            (std::set<std::string, std::less<>>{a, b}));

  // A second LoadLists replaces the earlier results: the image list, loaded before, is empty after
  // its load fails, and a missing resource reports kMissing.
  machine_.FailOwnResource(L"GVRMGR3", platform::ResourceResult::kLoadFailed, 8);
  machine_.FailOwnResource(L"GVRMGR2", platform::ResourceResult::kNotFound, 1813);
  recognition.LoadLists();
  EXPECT_EQ(recognition.load_result(Recognition::List::kApplication), Recognition::kMissing);
  EXPECT_EQ(recognition.load_result(Recognition::List::kImage), Recognition::kLoadFailed);
  EXPECT_TRUE(recognition.list(Recognition::List::kImage).empty());
}

// The lists the product ships, made by the build from its lists of names.
TEST_F(RecognitionTest, ShippedListsNameTheCompanionsAndHoldOnlyDigests) {
  for (const wchar_t* name : Recognition::kResources) {
    // These are the bytes the build embeds; each must be non-empty before the lists are loaded
    // from them.
    const std::string_view bytes = resources::EmbeddedResourceBytes(name);
    ASSERT_FALSE(bytes.empty()) << testing::PrintToString(std::wstring(name));
    machine_.SetOwnResource(name, std::string(bytes));
  }
  HashCache yes(platform_, true);
  HashCache no(platform_, false);
  Recognition recognition(platform_, yes, no);
  recognition.LoadLists();
  for (auto list :
       {Recognition::List::kCompany, Recognition::List::kApplication, Recognition::List::kImage}) {
    EXPECT_EQ(recognition.load_result(list), Recognition::kLoaded);
    EXPECT_FALSE(recognition.list(list).empty());
    // Each entry of each shipped list must pass IsDigest, so no plain name is shipped.
    for (const std::string& digest : recognition.list(list)) EXPECT_TRUE(IsDigest(digest));
  }
  EXPECT_TRUE(recognition.list(Recognition::List::kCompany)
                  .contains(NameDigest(platform_.system, L"Corvanta")));
  EXPECT_TRUE(recognition.list(Recognition::List::kImage)
                  .contains(NameDigest(platform_.system, L"vgc.exe")));

  // A program whose version company is on the shipped company list is not admitted; an unlisted
  // editor is.
  machine_.SetFileVersion(L"C:\\Program Files\\Corvanta\\companion.exe",
                          {L"Corvanta", L"Companion", L""});
  const Pid companion = SpawnAt(L"companion.exe", L"C:\\Program Files\\Corvanta");
  const Pid editor = SpawnAt(L"editor.exe", L"C:\\Apps");
  std::vector<bool> managed;
  ASSERT_TRUE(ManagedInOneLife({companion, editor}, &managed));
  EXPECT_EQ(managed, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace zp::cache
