// The activity profile documents: where they come from, how they are read
// and parsed, how the stock and the user's profiles merge, and what a broken
// or hostile document leaves in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/json_document.h"
#include "config/power_profile_map.h"
#include "platform/sim/sim_machine.h"
#include "profiles/kinetra.h"
#include "resources/embedded_resources.h"
#include "sim_engine.h"
#include "trace_hook.h"

namespace zp::profiles {
namespace {

// The plan ID handed to the plan-name map for every stock row whose plan is neither Balanced nor
// Endurance, so the expected name follows the map's language instead of a fixed string.
constexpr const wchar_t* kUltraPerformance = L"C54D89C6-D8F0-4BC6-BD6F-B8D4F1EDAA68";
// The load looks here for the stock document when the executable's resource is absent, empty or
// fails to load. The fallback test writes the shipped bytes to this path.
constexpr const wchar_t* kStockFallbackPath = L"C:\\ProgramData\\Corvanta\\stock-ktprofiles.json";

// Gives the stock document bytes embedded in the test binary. ProfileMachine serves the same bytes
// as the simulated executable's resource, so expectations compare against what ships.
std::string ShippedStock() {
  return std::string(resources::EmbeddedResourceBytes(kStockProfilesResource));
}

// A user document with the given ProfileInfo elements.
std::string UserDocument(const std::string& infos) {
  // The infos text is pasted between the brackets as it is, with no checking. An empty string
  // gives an empty ProfileInfo array, and broken text gives a broken document. ExcludedServices is
  // always present and empty.
  return R"({"Profiles": {"ExcludedServices": [], "ProfileInfo": [)" + infos + "]}}";
}

// One user profile, complete.
std::string UserProfile(const std::string& name, int priority, const std::string& triggers,
                        const std::string& plan = "Balanced",
                        const std::string& services = R"({"ServiceName": "wuauserv"})") {
  // Built by plain concatenation with no escaping, so name, triggers, plan and services must
  // already be valid JSON pieces. DisplayName is the name plus " (mine)", which lets tests tell a
  // user profile from a stock one. The PowerProfile ID never changes; only its Name varies. An
  // empty triggers or services string gives an empty array. AutoStopProcesses always holds
  // helper.exe.
  return "{\"Name\": \"" + name + "\", \"DisplayName\": \"" + name +
         " (mine)\", \"Priority\": " + std::to_string(priority) +
         R"x(, "PowerProfile": {"ID": "381B4222-F694-41F0-9685-FF5BB260DF2E", "Name": ")x" + plan +
         R"x("}, "TriggerProcesses": [)x" + triggers + R"x(], "AutoStopServices": [)x" + services +
         R"x(], "AutoStopProcesses": [{"ProcessName": "helper.exe"}], "ReadOnly": false})x";
}

// `count` small profiles named prefix0, prefix1, ..., each triggered by a
// program of its own name.
std::string ManyProfiles(const std::string& prefix, int count) {
  // With prefix "p" and count 3 the document holds p0, p1 and p2, each at priority 10 and
  // triggered by p0.exe, p1.exe and p2.exe. The cap tests look up p999.exe and p1000.exe to find
  // where loading stopped.
  std::string infos;
  for (int i = 0; i < count; ++i) {
    const std::string name = prefix + std::to_string(i);
    // A comma goes before every entry except the first, so the array stays valid JSON.
    if (i > 0) infos += ",";
    infos += "{\"Name\": \"" + name +
             "\", \"Priority\": 10, \"TriggerProcesses\": " + "[{\"ProcessName\": \"" + name +
             ".exe\"}]}";
  }
  return UserDocument(infos);
}

// The engine's process with a profile manager; the shipped stock document
// and plan-name map are served as the executable's resources.
struct ProfileMachine {
  // With serve_stock false the stock resource is never set, so only the user document, or a
  // fallback file a test writes, can supply profiles. The plan-name map resource is served in both
  // cases.
  explicit ProfileMachine(sim::MachineOptions options = {}, bool serve_stock = true)
      : on(std::move(options)) {
    if (serve_stock) on.machine.SetOwnResource(kStockProfilesResource, ShippedStock());
    on.machine.SetOwnResource(
        config::kPowerProfileResource,
        std::string(resources::EmbeddedResourceBytes(config::kPowerProfileResource)));
  }

  // Tests write here and the load reads here, so both must build the path through this one method
  // under the simulated roaming app-data folder.
  std::wstring UserPath() const {
    return on.platform.system.RoamingAppDataFolder() + L"\\Corvanta\\user-ktprofiles.json";
  }
  // Replaces the whole file, and the next load reads the new bytes.
  void WriteUser(std::string bytes) { on.machine.WriteFile(UserPath(), std::move(bytes)); }

  bool Load() {
    // Records how many debug lines exist before the load, so Trace and Traced see only this load's
    // lines. A test that calls LoadAllJSON directly must set first_line itself.
    first_line = on.machine.DebugLines(on.engine).size();
    return kinetra.LoadAllJSON();
  }
  std::vector<std::wstring> Trace() const {
    const auto lines = on.machine.DebugLines(on.engine);
    // Slices the engine's debug lines from the mark set by Load to the end.
    return {lines.begin() + static_cast<std::ptrdiff_t>(first_line), lines.end()};
  }
  // Matches a whole line exactly, not a substring; prefix checks use starts_with instead.
  bool Traced(const std::wstring& line) const {
    const auto lines = Trace();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Throws instead of returning null, so a missing profile fails the test at the lookup and
  // nothing dereferences a null pointer.
  const Profile& Get(const std::wstring& name) const {
    const Profile* profile = kinetra.FindProfile(name);
    if (profile == nullptr) throw std::runtime_error("no profile");
    return *profile;
  }
  std::wstring Triggered(std::wstring_view process) const {
    return kinetra.ProfileTriggeredBy(process).value_or(L"<none>");
  }
  // Same as Triggered, but consults the parent-trigger names.
  std::wstring TriggeredByParent(std::wstring_view parent) const {
    return kinetra.ProfileTriggeredByParent(parent).value_or(L"<none>");
  }

  // Declared before kinetra, so the simulated machine and platform exist before kinetra is built
  // on them and are destroyed after it.
  test::SimEngine on;
  CKinetra kinetra{on.platform};
  std::size_t first_line = 0;
};

// Counts the names other than the empty string. An entry that gives only a parent adds an empty
// name to the direct set, so {"", "a.exe"} counts as 1.
std::size_t NonEmpty(const std::set<std::wstring>& names) {
  return static_cast<std::size_t>(
      std::count_if(names.begin(), names.end(), [](const std::wstring& n) { return !n.empty(); }));
}

TEST(ProfileDocuments, StockProfilesAsShipped) {
  // No user file is written, so only the seven stock profiles load.
  ProfileMachine m;
  EXPECT_TRUE(m.Load());
  struct Row {
    const wchar_t* name;
    int priority;
    const wchar_t* plan;
    std::size_t direct, parent;
  };
  // The direct and parent columns count non-empty names only, because Gaming's sets also hold an
  // empty string.
  const Row rows[] = {
      {L"Gaming", 70, L"Ultra Performance", 6, 9},
      {L"Music/Video Production", 70, L"Ultra Performance", 67, 0},
      {L"Graphics/3D/CAD Design", 70, L"Ultra Performance", 23, 0},
      {L"Programming", 70, L"Ultra Performance", 15, 0},
      {L"Maximize Battery", 20, L"Endurance", 0, 0},
      {L"Office Productivity", 20, L"Balanced", 5, 0},
      {L"Web Browsing", 30, L"Balanced", 4, 0},
  };
  // Stops the test if the count differs, before per-row lookups report misleading failures.
  ASSERT_EQ(m.kinetra.tables().profiles.size(), std::size(rows));
  // English: the map gives the custom plans the product's names.
  const config::CPowerProfileMap map(m.on.platform);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::string(row.name, row.name + wcslen(row.name)));
    const Profile& profile = m.Get(row.name);
    EXPECT_EQ(profile.name, row.name);
    EXPECT_EQ(profile.display_name, row.name);
    EXPECT_EQ(m.kinetra.GetDisplayName(row.name), row.name);
    EXPECT_EQ(profile.priority, row.priority);
    // Balanced is expected word for word. The other two plans are looked up in the map by ID, so
    // the row's plan column only chooses which lookup applies.
    const std::wstring plan = std::wstring(row.plan) == L"Balanced" ? std::wstring(row.plan)
                              : std::wstring(row.plan) == L"Endurance"
                                  ? map.GetPlanName(L"22901212-B918-4C66-A01C-F09DA066464D")
                                  : map.GetPlanName(kUltraPerformance);
    EXPECT_EQ(profile.power_plan_name, plan);
    EXPECT_EQ(NonEmpty(profile.triggers), row.direct);
    EXPECT_EQ(NonEmpty(profile.parent_triggers), row.parent);
    // No stock profile stops any service or process.
    EXPECT_TRUE(profile.services_to_stop.empty());
    EXPECT_TRUE(profile.processes_to_stop.empty());
  }
  // No profile is active after a load; the user's file was created empty in
  // a folder of its own, for the watcher.
  EXPECT_TRUE(m.kinetra.current_profile_name().empty());
  // The load itself creates the folder and an empty user file; no test step writes them.
  EXPECT_TRUE(
      m.on.machine.FolderExists(m.on.platform.system.RoamingAppDataFolder() + L"\\Corvanta"));
  EXPECT_EQ(m.on.machine.ReadFileBytes(m.UserPath()), std::string());
}

// Reads the raw bytes instead of parsing them, so it only checks that each member text is present.
TEST(ProfileDocuments, StockDocumentCarriesThePartsItDoesNotRead) {
  // The members the engine skips are there for the companion programs, and
  // the service filter document is carried beside it.
  const std::string stock = ShippedStock();
  for (const char* member : {"\"ExcludedServices\"", "\"ExcludedProcesses\"", "\"Corvanta\"",
                             "\"FriendlyName\"", "\"ProcessPublisher\"", "\"ReadOnly\": true"}) {
    // Streaming the member into the failure message names whichever one is missing.
    EXPECT_NE(stock.find(member), std::string::npos) << member;
  }
  // The service filter document is a separate embedded resource, checked for its two top-level
  // members.
  const std::string filter(resources::EmbeddedResourceBytes(kServiceFilterResource));
  EXPECT_NE(filter.find("\"safeServices\""), std::string::npos);
  EXPECT_NE(filter.find("\"excludedServices\""), std::string::npos);
}

// Names from the shipped document, as a process table may spell them.
TEST(ProfileDocuments, StockTriggersSelectTheirProfilesWhateverTheCase) {
  ProfileMachine m;
  ASSERT_TRUE(m.Load());
  struct Case {
    const wchar_t* process;
    const wchar_t* profile;
  };
  // Mixed-case variants show that lookup ignores case. steam.exe is only a parent trigger, so a
  // direct lookup finds nothing.
  const Case direct[] = {
      {L"sc2.exe", L"Gaming"},
      {L"FFXIV.EXE", L"Gaming"},
      {L"ableton Live 9 Standard.exe", L"Music/Video Production"},
      {L"Ableton live 9 standard.exe", L"Music/Video Production"},
      {L"adobe premiere pro.exe", L"Music/Video Production"},
      {L"xara_3d_maker_7_en-gb_110216_14-30.exe", L"Graphics/3D/CAD Design"},
      {L"librecad.exe", L"Graphics/3D/CAD Design"},
      {L"devenv.exe", L"Programming"},
      {L"Unity.exe", L"Programming"},
      {L"soffice.bin", L"Office Productivity"},
      {L"MicrosoftEdge.exe", L"Web Browsing"},
      {L"microsoftedge.exe", L"Web Browsing"},
      {L"Chrome.exe", L"Web Browsing"},
      // Parents are not direct triggers, and an empty name is no trigger.
      {L"steam.exe", L"<none>"},
      {L"", L"<none>"},
      {L"notepad.exe", L"<none>"},
  };
  for (const Case& c : direct) {
    // Only the length of the name is streamed into the failure message.
    EXPECT_EQ(m.Triggered(c.process), c.profile) << std::wstring(c.process).size();
  }
  // These names are looked up among parent triggers only. sc2.exe is a direct trigger, so it
  // misses here.
  const Case parents[] = {
      {L"steam.exe", L"Gaming"},
      {L"Steam.exe", L"Gaming"},
      {L"battle.net.exe", L"Gaming"},
      {L"origin.exe", L"Gaming"},
      {L"HeroesSwitcher_x64.exe", L"Gaming"},
      // Many stock entries carry an empty parent: it never matches.
      {L"", L"<none>"},
      {L"sc2.exe", L"<none>"},
  };
  for (const Case& c : parents) {
    EXPECT_EQ(m.TriggeredByParent(c.process), c.profile) << std::wstring(c.process).size();
  }
  // The empty parent name is kept in the set, once, even though the lookup above never matches it.
  EXPECT_EQ(m.Get(L"Gaming").parent_triggers.count(L""), 1u);
}

TEST(ProfileDocuments, StockProfilesAreTranslatedUserProfilesAreNot) {
  // The language setting selects the translation table used for stock profile text.
  ProfileMachine m(sim::MachineOptions{.ui_language = 0x0407});  // German
  // The user's own Programming profile replaces the stock one and names its plan "Ultra
  // Performance" in plain English.
  m.WriteUser(UserDocument(
      UserProfile("Programming", 40, R"({"ProcessName": "code.exe"})", "Ultra Performance") + "," +
      UserProfile("Mine", 10, "")));
  ASSERT_TRUE(m.Load());
  // Stock display names and plan names come from the German table.
  EXPECT_EQ(m.Get(L"Gaming").display_name, L"Spielen");
  EXPECT_EQ(m.kinetra.GetDisplayName(L"Web Browsing"), L"Surfen im Web");
  EXPECT_EQ(m.Get(L"Gaming").power_plan_name, L"Zephara Ultra-Leistung");
  EXPECT_EQ(m.Get(L"Office Productivity").power_plan_name, L"Ausbalanciert");
  // The user writes names in their own words.
  EXPECT_EQ(m.Get(L"Programming").display_name, L"Programming (mine)");
  // The user's plan text is kept as written and not swapped for the translated name.
  EXPECT_EQ(m.Get(L"Programming").power_plan_name, L"Ultra Performance");
  // Mine takes UserProfile's default plan text, Balanced.
  EXPECT_EQ(m.Get(L"Mine").power_plan_name, L"Balanced");
}

// A stock-like document read through a translation table: a name the
// table lacks keeps its DisplayName, a missing DisplayName is not created,
// and a plan whose name is no string is not given one.
TEST(ProfileDocuments, TranslationReplacesOnlyTextThatIsThere) {
  // An empty return is the localizer's way of having no translation, so the document's own text is
  // kept.
  struct Localizer : ProfileLocalizer {
    std::wstring ProfileDisplayName(std::wstring_view name) const override {
      return name == L"A" || name == L"B" ? L"Translated" : L"";
    }
    std::wstring PlanName(std::wstring_view id) const override {
      return id == L"P" ? L"Plan translated" : L"";
    }
  } localizer;
  // Discards trace lines, because the parse is called directly with no simulated machine.
  struct NoTrace : platform::DebugOutput {
    void Write(std::wstring_view) override {}
  } trace;
  // Filled by the parse. It is reached through operator[], so a missing name would add an empty
  // profile, not fail.
  ProfileTables tables;
  // A has all its text. B has no DisplayName and a number as its plan Name. C has an ID the
  // localizer does not know. D has no ID at all.
  ASSERT_TRUE(
      ParseProfileDocument(LR"({"Profiles": {"ProfileInfo": [
      {"Name": "A", "DisplayName": "a", "PowerProfile": {"ID": "P", "Name": "p"}},
      {"Name": "B", "PowerProfile": {"ID": "P", "Name": 5}},
      {"Name": "C", "DisplayName": "c", "PowerProfile": {"ID": "Q", "Name": "q"}},
      {"Name": "D", "DisplayName": "d", "PowerProfile": {"Name": "d plan"}}]}})",
                           &localizer, trace, &tables));
  // A's display name and plan name are both replaced, because the localizer knows A and P.
  EXPECT_EQ(tables.profiles[L"A"].display_name, L"Translated");
  EXPECT_EQ(tables.profiles[L"A"].power_plan_name, L"Plan translated");
  // The localizer has a translation for B, yet the display name falls back to the name "B". The
  // plan Name is a number, so it becomes the not-text marker.
  EXPECT_EQ(tables.profiles[L"B"].display_name, L"B");
  EXPECT_EQ(tables.profiles[L"B"].power_plan_name, std::wstring(kPlanNameNotText));
  // The localizer returns nothing for C or Q, so the document's own text stays.
  EXPECT_EQ(tables.profiles[L"C"].display_name, L"c");
  EXPECT_EQ(tables.profiles[L"C"].power_plan_name, L"q");
  // With no plan ID there is nothing to translate, so the plan name is the document's.
  EXPECT_EQ(tables.profiles[L"D"].power_plan_name, L"d plan");
}

TEST(ProfileDocuments, UserProfileReplacesTheStockOneWhole) {
  ProfileMachine m;
  // Gaming is redefined at priority 50. "Browsers too" is added at 90 with a direct trigger and a
  // parent-only trigger, and with an empty service list.
  m.WriteUser(UserDocument(
      UserProfile("Gaming", 50, R"({"ProcessName": "MyGame.exe"})") + "," +
      UserProfile(
          "Browsers too", 90,
          R"({"ProcessName": "chrome.exe"}, {"ParentProcess": {"ProcessName": "launcher.exe"}})",
          "Balanced", "")));
  ASSERT_TRUE(m.Load());
  // Seven stock profiles plus one new one: the user's Gaming replaces the stock Gaming instead of
  // adding a ninth.
  ASSERT_EQ(m.kinetra.tables().profiles.size(), 8u);
  const Profile& gaming = m.Get(L"Gaming");
  EXPECT_EQ(gaming.display_name, L"Gaming (mine)");
  EXPECT_EQ(gaming.priority, 50);
  EXPECT_EQ(gaming.power_plan_name, L"Balanced");
  // None of the stock Gaming triggers are merged into the user's set.
  EXPECT_EQ(gaming.triggers, std::set<std::wstring>{L"MyGame.exe"});
  EXPECT_TRUE(gaming.parent_triggers.empty());
  EXPECT_EQ(gaming.services_to_stop, std::vector<std::wstring>{L"wuauserv"});
  EXPECT_EQ(gaming.processes_to_stop, std::vector<std::wstring>{L"helper.exe"});
  // The stock names still point at "Gaming", which is now the user's.
  EXPECT_EQ(m.Triggered(L"sc2.exe"), L"Gaming");
  EXPECT_EQ(m.TriggeredByParent(L"steam.exe"), L"Gaming");
  // Found without regard to case, although the document spells it MyGame.exe.
  EXPECT_EQ(m.Triggered(L"mygame.exe"), L"Gaming");
  // The last profile to list a name owns it.
  EXPECT_EQ(m.Triggered(L"chrome.exe"), L"Browsers too");
  // Web Browsing keeps its other names; only chrome.exe moved.
  EXPECT_EQ(m.Triggered(L"firefox.exe"), L"Web Browsing");
  EXPECT_EQ(m.TriggeredByParent(L"Launcher.exe"), L"Browsers too");
  // The parent-only entry adds an empty name to the direct set.
  EXPECT_EQ(m.Get(L"Browsers too").triggers, (std::set<std::wstring>{L"", L"chrome.exe"}));
}

// One profile object and what it loads as, with the lines that say why.
TEST(ProfileDocuments, MembersAProfileLacksTakeTheirDefaults) {
  // line is one whole trace line the load must write.
  struct Case {
    const char* info;
    const wchar_t* name;
    int priority;
    const wchar_t* display;
    const wchar_t* plan;
    std::set<std::wstring> triggers, parents;
    const wchar_t* line;
  };
  // A fractional, string or out-of-int-range priority such as 5000000000 reads as missing and
  // leaves 0, while a negative one is kept. A missing Name gives "ERROR!" for both name and
  // display name. A missing PowerProfile leaves "ERROR!", a number as its Name gives "PARSE
  // ERROR", and a string PowerProfile gives "ERROR!". A trigger entry always adds a direct name,
  // empty if that name is not text, but adds a parent only when the parent name is text. A list
  // given as an object, a string or null is traced and loads empty.
  const Case cases[] = {
      {R"({"Name": "P", "DisplayName": "D", "PowerProfile": {"Name": "X"}})",
       L"P",
       0,
       L"D",
       L"X",
       {},
       {},
       L"ERROR: KT priority not found"},
      {R"({"Name": "P", "Priority": 70.5})",
       L"P",
       0,
       L"P",
       L"ERROR!",
       {},
       {},
       L"ERROR: KT priority not found"},
      {R"({"Name": "P", "Priority": "70"})",
       L"P",
       0,
       L"P",
       L"ERROR!",
       {},
       {},
       L"ERROR: KT priority not found"},
      {R"({"Name": "P", "Priority": 5000000000})",
       L"P",
       0,
       L"P",
       L"ERROR!",
       {},
       {},
       L"ERROR: KT priority not found"},
      {R"({"Name": "P", "Priority": -3})", L"P", -3, L"P", L"ERROR!", {}, {}, L"KT priority is -3"},
      {R"({"Name": "P", "Priority": 70})",
       L"P",
       70,
       L"P",
       L"ERROR!",
       {},
       {},
       L"KT display name not present, using name of P"},
      {R"({"Priority": 1})", L"ERROR!", 1, L"ERROR!", L"ERROR!", {}, {}, L"KT Profile Name ERROR!"},
      {R"({"Name": "P", "PowerProfile": {"Name": 7}})",
       L"P",
       0,
       L"P",
       L"PARSE ERROR",
       {},
       {},
       L"WARNING: Parse error on power profile"},
      {R"({"Name": "P", "PowerProfile": "Balanced"})",
       L"P",
       0,
       L"P",
       L"ERROR!",
       {},
       {},
       L"  Power profile ERROR!"},
      {R"({"Name": "P", "TriggerProcesses": [{"ParentProcess": {"ProcessName": "launch.exe"}}]})",
       L"P",
       0,
       L"P",
       L"ERROR!",
       {L""},
       {L"launch.exe"},
       L"   Added parent trigger launch.exe"},
      {R"({"Name": "P", "TriggerProcesses": [{"ProcessName": 4}, {"ProcessName": "a.exe", "ParentProcess": {"ProcessName": 9}}]})",
       L"P",
       0,
       L"P",
       L"ERROR!",
       {L"", L"a.exe"},
       {},
       L"   Added trigger a.exe"},
      {R"({"Name": "P", "TriggerProcesses": {"ProcessName": "a.exe"}})",
       L"P",
       0,
       L"P",
       L"ERROR!",
       {},
       {},
       L"Parse error KT TP!"},
      {R"({"Name": "P", "AutoStopServices": "x"})",
       L"P",
       0,
       L"P",
       L"ERROR!",
       {},
       {},
       L"Parse error KT SS!"},
      {R"({"Name": "P", "AutoStopProcesses": null})",
       L"P",
       0,
       L"P",
       L"ERROR!",
       {},
       {},
       L"Parse error KT SP!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    // No stock resource is served, so the table holds only the case's profile and the size check
    // below can demand exactly one.
    ProfileMachine m({}, false);
    m.WriteUser(UserDocument(c.info));
    EXPECT_TRUE(m.Load());
    ASSERT_EQ(m.kinetra.tables().profiles.size(), 1u);
    const Profile& p = m.Get(c.name);
    EXPECT_EQ(p.priority, c.priority);
    EXPECT_EQ(p.display_name, c.display);
    EXPECT_EQ(p.power_plan_name, c.plan);
    EXPECT_EQ(p.triggers, c.triggers);
    EXPECT_EQ(p.parent_triggers, c.parents);
    EXPECT_TRUE(m.Traced(c.line));
  }
}

TEST(ProfileDocuments, StopListsKeepOrderAndEmptyEntries) {
  ProfileMachine m({}, false);
  m.WriteUser(UserDocument(R"({"Name": "P", "AutoStopServices": [{"ServiceName": "b"},
      {"DisplayName": "no key"}, {"ServiceName": "a"}],
      "AutoStopProcesses": [{"ProcessName": "z.exe"}, {"ProcessName": "y.exe"}]})"));
  ASSERT_TRUE(m.Load());
  // The service entry without a ServiceName keeps its place as an empty string, and the lists keep
  // document order.
  EXPECT_EQ(m.Get(L"P").services_to_stop, (std::vector<std::wstring>{L"b", L"", L"a"}));
  EXPECT_EQ(m.Get(L"P").processes_to_stop, (std::vector<std::wstring>{L"z.exe", L"y.exe"}));
}

TEST(ProfileDocuments, ParseTracesEachStepInOrder) {
  ProfileMachine m({}, false);
  m.WriteUser(UserDocument(UserProfile(
      "Work", 20,
      R"({"ProcessName": "excel.exe", "ParentProcess": {"ProcessName": "shell.exe"}})")));
  ASSERT_TRUE(m.Load());
  const std::vector<std::wstring> lines = m.Trace();
  // Within one entry the parent trigger is traced before the direct trigger.
  const std::vector<std::wstring> expected = {
      L"KT Profile Name Work",
      L"KT Profile Display Name Work (mine)",
      L"KT priority is 20",
      L"  Power profile Balanced",
      L"   Added parent trigger shell.exe",
      L"   Added trigger excel.exe",
      L"   Added stop service wuauserv",
      L"   Added stop process helper.exe",
  };
  // std::search needs these lines as one unbroken run in this order, not merely present.
  auto at = std::search(lines.begin(), lines.end(), expected.begin(), expected.end());
  EXPECT_NE(at, lines.end());
  ASSERT_FALSE(lines.empty());
  // The load's first trace line is its own name.
  EXPECT_EQ(lines.front(), L"LoadAllJSON");
}

// An entry with only a parent, or only a name, adds no empty line to the
// trace.
TEST(ProfileDocuments, AnEntryWithOneOfTheTwoNamesTracesOnlyThatOne) {
  ProfileMachine m({}, false);
  m.WriteUser(UserDocument(UserProfile(
      "Work", 20,
      R"({"ParentProcess": {"ProcessName": "shell.exe"}}, {"ProcessName": "excel.exe"})")));
  ASSERT_TRUE(m.Load());
  const std::vector<std::wstring> lines = m.Trace();
  const std::vector<std::wstring> expected = {
      L"   Added parent trigger shell.exe",
      L"   Added trigger excel.exe",
  };
  EXPECT_NE(std::search(lines.begin(), lines.end(), expected.begin(), expected.end()), lines.end());
  // A name that is absent must not produce a trace line that ends at the prefix.
  for (const std::wstring& line : lines) {
    EXPECT_NE(line, L"   Added trigger ");
    EXPECT_NE(line, L"   Added parent trigger ");
  }
}

TEST(ProfileDocuments, EmptyUserFileGivesTheStockResult) {
  // Zero bytes and a lone UTF-8 byte order mark both count as an empty user file.
  for (const char* empty : {"", "\xEF\xBB\xBF"}) {
    ProfileMachine m;
    m.WriteUser(empty);
    EXPECT_TRUE(m.Load());
    EXPECT_EQ(m.kinetra.tables().profiles.size(), 7u);
  }
  // An empty ProfileInfo array is a document without profiles.
  ProfileMachine m;
  // ProfileInfo is an empty array, so only the seven stock profiles load.
  m.WriteUser(UserDocument(""));
  EXPECT_TRUE(m.Load());
  EXPECT_EQ(m.kinetra.tables().profiles.size(), 7u);
}

TEST(ProfileDocuments, UserFileWithAByteOrderMarkAndNonAsciiNames) {
  ProfileMachine m({}, false);
  m.WriteUser("\xEF\xBB\xBF" +
              UserDocument(R"({"Name": "Sp\u00e4t", "DisplayName": "Sp)"
                           "\xC3\xA4"
                           R"(t", "TriggerProcesses": [{"ProcessName": "Ä.exe"}]})"));
  ASSERT_TRUE(m.Load());
  EXPECT_EQ(m.Get(L"Sp\u00e4t").display_name, L"Sp\u00e4t");
  EXPECT_EQ(m.Triggered(L"\u00c4.exe"), L"Sp\u00e4t");
}

TEST(ProfileDocuments, BrokenUserDocumentKeepsTheUserProfilesLoadedBefore) {
  ProfileMachine m;
  // The first load has no earlier user profiles to keep.
  m.WriteUser(UserDocument(UserProfile("Mine", 10, R"({"ProcessName": "a.exe"})")) + ",");
  EXPECT_FALSE(m.Load());
  const auto lines = m.Trace();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::wstring& line) {
    return line.starts_with(L"JSON parsing error at ");
  }));
  // Only the stock profiles load, since no earlier user profiles exist.
  EXPECT_EQ(m.kinetra.tables().profiles.size(), 7u);
  EXPECT_EQ(m.kinetra.FindProfile(L"Mine"), nullptr);

  // A valid load that sets the state to keep: Mine, plus Gaming lowered to priority 5.
  m.WriteUser(UserDocument(UserProfile("Mine", 10, R"({"ProcessName": "a.exe"})") + "," +
                           UserProfile("Gaming", 5, "")));
  ASSERT_TRUE(m.Load());
  ASSERT_NE(m.kinetra.FindProfile(L"Mine"), nullptr);

  // Broken in each way a hostile or half-written file can be: the user's
  // profiles stay, the stock ones reload, and the load says it failed.
  const std::string broken[] = {
      UserDocument(UserProfile("Other", 10, "")).substr(0, 40),  // half written
      std::string(100000, '[') + std::string(100000, ']'),       // nested past the guard
      R"({"Profiles": []})",                                     // wrong types
      R"({"Profiles": {"ProfileInfo": {"Name": "Other"}}})",
      R"([1, 2, 3])",
      std::string(kProfileFileMaxBytes + 1, ' '),  // larger than any profile document
  };
  for (const std::string& document : broken) {
    SCOPED_TRACE(document.substr(0, 60));
    m.WriteUser(document);
    EXPECT_FALSE(m.Load());
    // Eight means the seven stock names, with Gaming still the user's, plus Mine.
    EXPECT_EQ(m.kinetra.tables().profiles.size(), 8u);
    EXPECT_EQ(m.Triggered(L"a.exe"), L"Mine");
    // The stock reload does not overwrite the user's earlier Gaming.
    EXPECT_EQ(m.Get(L"Gaming").priority, 5);
    EXPECT_EQ(m.Triggered(L"sc2.exe"), L"Gaming");
    EXPECT_EQ(m.Triggered(L"chrome.exe"), L"Web Browsing");
  }
  // Mended, it is read again.
  m.WriteUser(UserDocument(UserProfile("Other", 10, "")));
  EXPECT_TRUE(m.Load());
  // The mended document replaces the earlier user profiles whole, so Mine is gone and Gaming is
  // back at the stock priority 70.
  EXPECT_EQ(m.kinetra.FindProfile(L"Mine"), nullptr);
  EXPECT_NE(m.kinetra.FindProfile(L"Other"), nullptr);
  EXPECT_EQ(m.Get(L"Gaming").priority, 70);
}

TEST(ProfileDocuments, DeepNestingIsRefusedBeforeParsing) {
  ProfileMachine m({}, false);
  // Deep enough to run yajl off its stack; the guard's limit is far below.
  m.WriteUser(R"({"Profiles": {"ProfileInfo": )" + std::string(200000, '[') +
              std::string(200000, ']') + "}}");
  EXPECT_FALSE(m.Load());
  // No stock resource is served and the user document is refused, so the tables stay empty.
  EXPECT_TRUE(m.kinetra.tables().profiles.empty());
  const auto lines = m.Trace();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::wstring& line) {
    // Only the start of the message is checked; the limit it names is left open.
    return line.starts_with(L"JSON parsing error at document nested deeper than");
  }));
}

TEST(ProfileDocuments, InvalidUtf8BecomesReplacementCharacters) {
  ProfileMachine m({}, false);
  // Per the expectation below, the invalid byte and the two bytes of the overlong pair each become
  // one replacement character, three in all.
  m.WriteUser(
      UserDocument("{\"Name\": \"bad\xFF\xC0\x80name\", \"TriggerProcesses\": "
                   "[{\"ProcessName\": \"\xED\xA0\x80.exe\"}]}"));
  ASSERT_TRUE(m.Load());
  ASSERT_EQ(m.kinetra.tables().profiles.size(), 1u);
  // The only profile, whatever name it decoded to.
  const Profile& p = m.kinetra.tables().profiles.begin()->second;
  EXPECT_EQ(p.name, L"bad\uFFFD\uFFFD\uFFFDname");
  // A well-formed sequence that encodes a surrogate is one broken character.
  EXPECT_EQ(p.triggers, std::set<std::wstring>{L"\uFFFD.exe"});
}

TEST(ProfileDocuments, ProfileInfoElementsOfOtherTypesStillLoad) {
  // A profile is never dropped for what it lacks: elements that are no
  // objects load as profiles without a name.
  ProfileMachine m({}, false);
  // Five elements, four of them not objects. All four load under the one name "ERROR!" and
  // collapse into a single entry, so two profiles result.
  m.WriteUser(UserDocument(R"(1, "two", null, [], {"Name": "Real"})"));
  ASSERT_TRUE(m.Load());
  EXPECT_EQ(m.kinetra.tables().profiles.size(), 2u);
  EXPECT_NE(m.kinetra.FindProfile(L"ERROR!"), nullptr);
  EXPECT_NE(m.kinetra.FindProfile(L"Real"), nullptr);
}

TEST(ProfileDocuments, BrokenStockDocumentIsDroppedAndTheUserOneStillLoads) {
  ProfileMachine m({}, false);
  // Cut off mid-document, so the stock parse fails.
  m.on.machine.SetOwnResource(kStockProfilesResource, "{\"Profiles\": ");
  m.WriteUser(UserDocument(UserProfile("Mine", 10, "")));
  // The load reports failure even though the user document loaded.
  EXPECT_FALSE(m.Load());
  EXPECT_EQ(m.kinetra.tables().profiles.size(), 1u);
  EXPECT_NE(m.kinetra.FindProfile(L"Mine"), nullptr);
}

TEST(ProfileDocuments, MissingStockResourceFallsBackToTheFile) {
  struct Case {
    platform::ResourceResult failure;  // kLoaded: the resource is absent
    const wchar_t* line;
  };
  const Case cases[] = {
      {platform::ResourceResult::kLoaded, L"ERROR: Could not find resource STOCKKTPROFILES"},
      {platform::ResourceResult::kEmpty, L"ERROR: Zero size resource STOCKKTPROFILES"},
      {platform::ResourceResult::kLoadFailed,
       L"ERROR: Error 0x8 Could not load resource STOCKKTPROFILES"},
  };
  for (const Case& c : cases) {
    ProfileMachine m({}, false);
    // An empty resource is served as present with zero bytes, not as a load failure.
    if (c.failure == platform::ResourceResult::kEmpty) {
      m.on.machine.SetOwnResource(kStockProfilesResource, "");
    } else if (c.failure != platform::ResourceResult::kLoaded) {
      m.on.machine.FailOwnResource(kStockProfilesResource, c.failure, 8);
    }
    // The fallback file starts with a byte order mark, which the read must skip before parsing.
    m.on.machine.WriteFile(kStockFallbackPath, "\xEF\xBB\xBF" + ShippedStock());
    EXPECT_TRUE(m.Load());
    EXPECT_TRUE(m.Traced(c.line));
    EXPECT_TRUE(
        m.Traced(L"Couldn't load stock KT profiles from resource DLL. Falling back to file"));
    EXPECT_TRUE(m.Traced(std::wstring(L"Built KT JSON path ") + kStockFallbackPath));
    EXPECT_EQ(m.kinetra.tables().profiles.size(), 7u);
    EXPECT_EQ(m.Triggered(L"sc2.exe"), L"Gaming");
  }
  // Neither resource nor file: no stock profiles, and nothing failed to
  // parse.
  ProfileMachine none({}, false);
  // Finding no stock document at all is not a parse failure, so the load still succeeds.
  EXPECT_TRUE(none.Load());
  EXPECT_TRUE(none.kinetra.tables().profiles.empty());
  EXPECT_TRUE(none.Traced(L"Failed to load stock KT profiles!"));
}

TEST(ProfileDocuments, UnresolvableFoldersReadNothingFromTheCurrentDirectory) {
  // Neither app-data folder resolves, so no document path can be built.
  ProfileMachine m(sim::MachineOptions{.common_app_data = L"", .roaming_app_data_resolves = false},
                   false);
  const std::wstring here = m.on.platform.system.CurrentDirectory();
  // Documents placed in the current directory show that the load never falls back to relative file
  // names.
  m.on.machine.WriteFile(here + L"\\stock-ktprofiles.json", ShippedStock());
  m.on.machine.WriteFile(here + L"\\user-ktprofiles.json",
                         UserDocument(UserProfile("Mine", 1, "")));
  EXPECT_TRUE(m.Load());
  EXPECT_TRUE(m.kinetra.tables().profiles.empty());
  EXPECT_TRUE(m.Traced(L"WARNING: Couldn't resolve common appdata dir"));
  EXPECT_TRUE(m.Traced(L"Failed to load stock KT profiles!"));
  EXPECT_TRUE(m.Traced(L"Failed to load user KT profiles!"));
  // No path was built and no open was tried for either document.
  for (const std::wstring& line : m.Trace()) {
    EXPECT_FALSE(line.starts_with(L"Built KT JSON path")) << std::string(line.begin(), line.end());
    EXPECT_FALSE(line.starts_with(L"ERROR: Could not open"))
        << std::string(line.begin(), line.end());
  }
  // Seeded with text so the test can see the path cleared on failure.
  std::wstring path = L"unchanged";
  EXPECT_FALSE(m.kinetra.GetProfilesJsonPath(false, &path));
  EXPECT_TRUE(path.empty());
}

TEST(ProfileDocuments, UserFileThatCannotBeOpenedKeepsTheUserProfiles) {
  ProfileMachine m;
  m.WriteUser(UserDocument(UserProfile("Mine", 10, "")));
  ASSERT_TRUE(m.Load());
  // Only the next open fails, with a sharing violation.
  m.on.machine.FailOpens(m.UserPath(), platform::kErrorSharingViolation, 1);
  EXPECT_FALSE(m.Load());
  EXPECT_TRUE(m.Traced(L"ERROR: Could not open " + m.UserPath()));
  EXPECT_NE(m.kinetra.FindProfile(L"Mine"), nullptr);
  // The failed open keeps the earlier tables: seven stock profiles plus Mine.
  EXPECT_EQ(m.kinetra.tables().profiles.size(), 8u);
}

TEST(ProfileDocuments, ReadJsonFileRefusesShortPathsAndOversizedFiles) {
  ProfileMachine m;
  std::wstring text = L"stale";
  // Refused as too short, and the output is cleared even so.
  EXPECT_FALSE(m.kinetra.ReadJsonFile(L"a.js", &text));
  EXPECT_TRUE(text.empty());
  const std::wstring path = L"C:\\ProgramData\\Corvanta\\big.json";
  // Exactly kProfileFileMaxBytes is accepted and one byte more is refused, so the bound is
  // inclusive.
  m.on.machine.WriteFile(path, std::string(kProfileFileMaxBytes, ' '));
  EXPECT_TRUE(m.kinetra.ReadJsonFile(path, &text));
  m.on.machine.WriteFile(path, std::string(kProfileFileMaxBytes + 1, ' '));
  EXPECT_FALSE(m.kinetra.ReadJsonFile(path, &text));
  // A refused read clears text that a successful read had filled.
  EXPECT_TRUE(text.empty());
}

TEST(ProfileDocuments, ResourceProtocolAndDisplayNameLookup) {
  ProfileMachine m;
  std::wstring text;
  // The returned count is pinned to the resource's byte size plus two.
  EXPECT_EQ(m.kinetra.LoadStockProfilesFromResourceDLL(&text),
            static_cast<int>(ShippedStock().size() + 2));
  EXPECT_TRUE(text.starts_with(L"{"));
  // Load was not used, so the trace mark is set by hand.
  m.first_line = m.on.machine.DebugLines(m.on.engine).size();
  EXPECT_EQ(m.kinetra.GetDisplayName(L"Gaming"), L"ERROR");  // nothing loaded yet
  EXPECT_TRUE(m.Traced(L"ERROR: Could not look up display name for profile"));
  // ParseProfilesJSON adds to what is loaded.
  EXPECT_TRUE(m.kinetra.ParseProfilesJSON(text, true));
  EXPECT_TRUE(m.kinetra.ParseProfilesJSON(
      config::Utf8ToWide(UserDocument(UserProfile("Mine", 1, ""))), false));
  // Seven stock profiles from the first call plus Mine from the second.
  EXPECT_EQ(m.kinetra.tables().profiles.size(), 8u);
  // A failed parse adds nothing and leaves the loaded tables as they were.
  EXPECT_FALSE(m.kinetra.ParseProfilesJSON(L"{", false));
  EXPECT_EQ(m.kinetra.tables().profiles.size(), 8u);
}

// A manager whose leave records what it saw.
class RecordingKinetra : public CKinetra {
 public:
  using CKinetra::CKinetra;
  // Records the table size and active profile at the moment of leaving, before the base class
  // runs, so a test can see whether the leave happened before the tables were replaced.
  bool LeaveCurrentKinetraProfile() override {
    profiles_at_leave.push_back(tables().profiles.size());
    profile_at_leave.push_back(current_profile_);
    return CKinetra::LeaveCurrentKinetraProfile();
  }
  // Sets the protected state directly, faking an active profile without running a cycle.
  void Pretend(std::wstring profile, std::wstring trigger) {
    current_profile_ = std::move(profile);
    current_trigger_ = std::move(trigger);
  }
  std::vector<std::size_t> profiles_at_leave;
  std::vector<std::wstring> profile_at_leave;
};

// A load keeps an active profile that it loads again as it was, and leaves
// one it changes, before it replaces the tables.
TEST(ProfileDocuments, LoadLeavesTheActiveProfileOnlyWhenItChanged) {
  ProfileMachine m;
  // A second manager on the same platform; m.kinetra is not used in this test.
  RecordingKinetra kinetra(m.on.platform);
  ASSERT_TRUE(kinetra.LoadAllJSON());
  kinetra.Pretend(L"Gaming", L"sc2.exe");
  m.WriteUser(UserDocument(UserProfile("Mine", 1, "")));
  ASSERT_TRUE(kinetra.LoadAllJSON());
  // The only recorded leave comes from the first load, when the tables were empty and nothing was
  // active. Adding Mine left Gaming as it was, so the second load did not leave it.
  EXPECT_EQ(kinetra.profiles_at_leave, (std::vector<std::size_t>{0}));
  EXPECT_EQ(kinetra.current_profile_name(), L"Gaming");
  EXPECT_EQ(kinetra.current_trigger_name(), L"sc2.exe");
  EXPECT_EQ(kinetra.tables().profiles.size(), 8u);

  // The user's document now gives "Gaming" another plan.
  m.WriteUser(UserDocument(UserProfile("Mine", 1, "") + "," + UserProfile("Gaming", 1, "")));
  ASSERT_TRUE(kinetra.LoadAllJSON());
  // The third load left Gaming while the old eight-profile tables were still in place, so the
  // leave runs before the swap.
  EXPECT_EQ(kinetra.profiles_at_leave, (std::vector<std::size_t>{0, 8}));
  EXPECT_EQ(kinetra.profile_at_leave, (std::vector<std::wstring>{L"", L"Gaming"}));
  EXPECT_TRUE(kinetra.current_profile_name().empty());
  EXPECT_TRUE(kinetra.current_trigger_name().empty());
}

TEST(ProfileDocuments, ReloadWaitsForTheHolderOfTheLock) {
  ProfileMachine m;
  std::atomic<bool> loaded{false};
  std::unique_ptr<platform::Thread> watcher;
  {
    // Holds the profiles lock the way a cycle would, for the rest of this scope.
    const ProfilesLock cycle = m.kinetra.Lock();
    // The lock can be taken again by its holder.
    { const ProfilesLock again = m.kinetra.Lock(); }
    // The reload runs on a simulated thread, so it can block on the lock while the test keeps
    // running.
    watcher = m.on.platform.threads.Create([&] {
      m.kinetra.LoadAllJSON();
      loaded = true;
      return 0u;
    });
    ASSERT_NE(watcher, nullptr);
    m.on.machine.RunFor(10000);
    // Simulated time has passed, but the reload is still waiting on the lock.
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(m.kinetra.tables().profiles.empty());
  }
  // With the lock released when the scope ended, a zero-length run lets the waiting thread finish.
  m.on.machine.RunFor(0);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(m.kinetra.tables().profiles.size(), 7u);
}

TEST(ProfileDocuments, ADocumentLoadsAtMostItsCapOfProfiles) {
  struct Case {
    int listed;
    std::size_t loaded;
    const wchar_t* warning;  // null: none
  };
  // Exactly at the cap there is no warning; past it, one warning gives the listed count.
  const Case cases[] = {
      {1000, 1000, nullptr},
      {1001, 1000,
       L"WARNING: The KT profile document lists 1001 profiles; only the first 1000 are loaded"},
      {20000, 1000,
       L"WARNING: The KT profile document lists 20000 profiles; only the first 1000 are loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    ProfileMachine m({}, false);
    m.WriteUser(ManyProfiles("p", c.listed));
    EXPECT_TRUE(m.Load());
    EXPECT_EQ(m.kinetra.tables().profiles.size(), c.loaded);
    EXPECT_EQ(m.Triggered(L"p999.exe"), L"p999");
    // The 1001st profile, p1000, is cut, so its trigger names nothing.
    EXPECT_EQ(m.Triggered(L"p1000.exe"), L"<none>");
    const auto lines = m.Trace();
    const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::wstring& line) {
      return line.starts_with(L"WARNING: The KT profile document lists");
    });
    // One warning per document, however far over the cap.
    EXPECT_EQ(warnings, c.warning != nullptr ? 1 : 0);
    if (c.warning != nullptr) {
      EXPECT_TRUE(m.Traced(c.warning));
    }
  }
}

TEST(ProfileDocuments, EachListOfAProfileLoadsAtMostItsCap) {
  // `count` entries of a list, the n-th made by `entry`(n).
  const auto list = [](int count, const std::function<std::string(const std::string&)>& entry) {
    std::string entries;
    for (int i = 0; i < count; ++i) entries += (i > 0 ? "," : "") + entry(std::to_string(i));
    return entries;
  };
  // Each trigger entry carries both a name and a parent, so the direct and parent sets grow
  // together and share one cap.
  const auto profile = [&](const std::string& name, int triggers, int services, int processes) {
    return "{\"Name\": \"" + name + "\", \"TriggerProcesses\": [" +
           list(triggers,
                [&](const std::string& n) {
                  return "{\"ProcessName\": \"" + name + n +
                         ".exe\", \"ParentProcess\": " + "{\"ProcessName\": \"" + name +
                         "-launcher" + n + ".exe\"}}";
                }) +
           "], \"AutoStopServices\": [" +
           list(services,
                [](const std::string& n) { return "{\"ServiceName\": \"s" + n + "\"}"; }) +
           "], \"AutoStopProcesses\": [" +
           list(processes,
                [](const std::string& n) { return "{\"ProcessName\": \"x" + n + ".exe\"}"; }) +
           "]}";
  };
  struct Row {
    const wchar_t* name;
    std::size_t triggers, services, processes;
  };
  const Row rows[] = {
      {L"Full", 1000, 1000, 1000}, {L"Triggers", 1000, 0, 0},  {L"Services", 0, 1000, 0},
      {L"Processes", 0, 0, 1000},  {L"All", 1000, 1000, 1000},
  };
  ProfileMachine m({}, false);
  // Full sits exactly at the cap; the next three exceed one list each by one entry, and All
  // exceeds all three lists by 4000.
  m.WriteUser(UserDocument(profile("Full", 1000, 1000, 1000) + "," +
                           profile("Triggers", 1001, 0, 0) + "," + profile("Services", 0, 1001, 0) +
                           "," + profile("Processes", 0, 0, 1001) + "," +
                           profile("All", 5000, 5000, 5000)));
  EXPECT_TRUE(m.Load());
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name, row.name + wcslen(row.name)));
    const Profile& p = m.Get(row.name);
    EXPECT_EQ(p.triggers.size(), row.triggers);
    // Every entry has a parent, so the parent set is cut at the same count.
    EXPECT_EQ(p.parent_triggers.size(), row.triggers);
    EXPECT_EQ(p.services_to_stop.size(), row.services);
    EXPECT_EQ(p.processes_to_stop.size(), row.processes);
  }
  EXPECT_EQ(m.Triggered(L"Triggers999.exe"), L"Triggers");
  EXPECT_EQ(m.Triggered(L"Triggers1000.exe"), L"<none>");
  EXPECT_EQ(m.TriggeredByParent(L"All-launcher999.exe"), L"All");
  EXPECT_EQ(m.TriggeredByParent(L"All-launcher1000.exe"), L"<none>");
  // Said once for the document, naming the first profile cut.
  const auto lines = m.Trace();
  const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::wstring& line) {
    return line.find(L"only the first 1000 of each list") != std::wstring::npos;
  });
  // Four profiles exceed a cap, but the document gets one warning, which names the first of them
  // as "Triggers and 3 more".
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(
      m.Traced(L"WARNING: KT profile Triggers and 3 more list more than 1000 triggers, services "
               L"or processes; only the first 1000 of each list are loaded"));
}

// A document that takes long to read keeps nobody from the profiles: the
// lock is free while it is parsed, and taken only to put the new tables in
// place.
TEST(ProfileDocuments, ALongParseLeavesTheLockFreeUntilTheSwap) {
  ProfileMachine m;
  // Each of the document's 50 profiles takes a tenth of a second to read.
  test::TraceHook slow(m.on.platform, L"KT Profile Name slow",
                       [&] { m.on.platform.clock.Sleep(100); });
  // Built on the hook's view, so the hook sees this manager's trace lines and sleeps on each
  // profile name.
  CKinetra kinetra(slow.view);
  // The user file is still empty, so this load gives the seven stock profiles.
  ASSERT_TRUE(kinetra.LoadAllJSON());
  m.WriteUser(ManyProfiles("slow", 50));
  std::atomic<bool> loaded{false};
  const std::unique_ptr<platform::Thread> reload = m.on.platform.threads.Create([&] {
    kinetra.LoadAllJSON();
    loaded = true;
    return 0u;
  });
  ASSERT_NE(reload, nullptr);
  // Each profile sleeps 100, so a run of 1000 stops the reload partway through the 50.
  m.on.machine.RunFor(1000);
  ASSERT_GT(slow.seen, 0);
  ASSERT_LT(slow.seen, 50);
  // If taking the lock had to wait, simulated time would advance past this value.
  const std::uint64_t before = m.on.machine.Now();
  {
    const ProfilesLock cycle = kinetra.Lock();
    // Taken at once, in the middle of the parse.
    EXPECT_EQ(m.on.machine.Now(), before);
    EXPECT_LT(slow.seen, 50);
    EXPECT_FALSE(loaded);
    // The parse goes on to its end; the new tables wait for the lock.
    m.on.machine.RunFor(10000);
    EXPECT_EQ(slow.seen, 50);
    EXPECT_FALSE(loaded);
    // The parse has finished, but the old seven profiles remain until the lock is free.
    EXPECT_EQ(kinetra.tables().profiles.size(), 7u);
  }
  m.on.machine.RunFor(0);
  EXPECT_TRUE(loaded);
  // Seven stock profiles plus the 50 slow ones.
  EXPECT_EQ(kinetra.tables().profiles.size(), 57u);
}

TEST(ProfileDocuments, AStoppedLoadChangesNothing) {
  // Asked once per profile: the stock document's seven, then the user's.
  for (int stop_at : {1, 5, 8, 12}) {
    SCOPED_TRACE(stop_at);
    ProfileMachine m;
    m.WriteUser(UserDocument(UserProfile("Mine", 10, R"({"ProcessName": "a.exe"})")));
    ASSERT_TRUE(m.Load());
    // A stopped load must leave this count unchanged.
    const std::uint64_t generation = m.kinetra.generation();
    m.WriteUser(ManyProfiles("p", 20));
    int asked = 0;
    m.first_line = m.on.machine.DebugLines(m.on.engine).size();
    // The callback answers true on its stop_at-th call. Values 1 and 5 stop within the stock
    // profiles; 8 and 12 stop within the user's twenty.
    EXPECT_FALSE(m.kinetra.LoadAllJSON([&] { return ++asked >= stop_at; }));
    // Once told to stop, the load asks no more.
    EXPECT_EQ(asked, stop_at);
    EXPECT_TRUE(m.Traced(L"Stopped reading KT profiles: the engine is ending"));
    EXPECT_EQ(m.kinetra.generation(), generation);
    // The earlier tables stay: seven stock profiles plus Mine.
    EXPECT_EQ(m.kinetra.tables().profiles.size(), 8u);
    EXPECT_EQ(m.Triggered(L"a.exe"), L"Mine");
    EXPECT_EQ(m.Triggered(L"p0.exe"), L"<none>");
  }
  // Never asked to stop, it loads.
  ProfileMachine m;
  m.WriteUser(ManyProfiles("p", 20));
  EXPECT_TRUE(m.kinetra.LoadAllJSON([] { return false; }));
  // Seven stock profiles plus twenty user ones.
  EXPECT_EQ(m.kinetra.tables().profiles.size(), 27u);
}

TEST(ProfileDocuments, ManualTriggerEventIsCreatedUnsignalled) {
  ProfileMachine m;
  ASSERT_NE(m.kinetra.manual_trigger_event(), nullptr);
  // A zero timeout only polls: it reports unsignalled without blocking.
  EXPECT_EQ(m.on.platform.sync.Wait(*m.kinetra.manual_trigger_event(), 0), platform::kWaitTimeout);
  std::unique_ptr<platform::Event> other =
      m.on.platform.sync.OpenEvent(kManualTriggerEventName, 0x0002);  // EVENT_MODIFY_STATE
  ASSERT_NE(other, nullptr);
  // Setting the event through a handle opened by name signals the engine's own handle.
  other->Set();
  EXPECT_EQ(m.on.platform.sync.Wait(*m.kinetra.manual_trigger_event(), 0), platform::kWaitObject0);
  // Auto-reset: one wait takes the signal.
  EXPECT_EQ(m.on.platform.sync.Wait(*m.kinetra.manual_trigger_event(), 0), platform::kWaitTimeout);
}

}  // namespace
}  // namespace zp::profiles
