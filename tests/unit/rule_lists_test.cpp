/*
 * Tests the configuration rule lists: each list reads its comma-separated setting text, writes it
 * back and answers lookups. RoundTripOf loads a text into one list, saves it, loads the saved text
 * into a second, fresh list and saves again. Every Runner factory fits one list type's own Load
 * and Save signatures into that same round trip. The drop tests hand Load a ListReport callback
 * that gathers each problem in order, then load again with an empty report to show the kept list
 * does not depend on a listener. Fakes supply the plan names and collect debug output, so
 * power-plan lookups and traces run against fixed data.
 */
#include "config/rule_lists.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/list_report.h"
#include "config/pattern.h"
#include "config/power_schemes.h"
#include "config/rule_records.h"
#include "config/text.h"
#include "config/watchdog_rules.h"
#include "platform/debug_output.h"

namespace zp::config {
namespace {

// Keeps each written piece of text as its own string, in call order, so a test can compare a whole
// trace line by line.
class RecordingOutput : public platform::DebugOutput {
 public:
  void Write(std::wstring_view text) override { lines.emplace_back(text); }
  std::vector<std::wstring> lines;
};

// Only the first byte is set, so plans differ by that byte alone; the same first byte always gives
// an equal Guid for the fake's comparisons.
Guid MakeGuid(std::uint8_t first) {
  Guid guid;
  guid.bytes[0] = first;
  return guid;
}

// Three stock plans; names resolve without regard to case, as they are
// written lower-cased.
class FakePlanNames : public PlanNames {
 public:
  // Searches the list in order and returns the first plan whose name matches ignoring case, so
  // "High Performance" and "power saver" both resolve; nullopt lets the lists meet a plan that
  // does not exist.
  std::optional<Guid> GuidOf(std::wstring_view plan_name) override {
    for (const auto& [name, guid] : plans) {
      if (EqualsIgnoreCase(name, plan_name)) return guid;
    }
    return std::nullopt;
  }
  // Exact Guid comparison; an empty name comes back once the plan is gone from the list, which the
  // save test uses to show a rule keeps its written name.
  std::wstring NameOf(const Guid& plan) override {
    for (const auto& [name, guid] : plans) {
      if (guid == plan) return name;
    }
    return {};
  }
  // Public so a test can remove or add a plan between a load and a save.
  std::vector<std::pair<std::wstring, Guid>> plans{{L"Balanced", MakeGuid(1)},
                                                   {L"High performance", MakeGuid(2)},
                                                   {L"Power saver", MakeGuid(3)}};
};

// ---------------------------------------------------------------------------
// Every key: Load, Save, Load again gives the same list and the same text.

struct Outcome {
  // Text written by the first list.
  std::wstring saved;
  // Text written by the second list after loading saved; equal to saved when saving is a fixed
  // point.
  std::wstring resaved;
  // Whether both lists hold equal entries, as the entries function sees them.
  bool same_entries = false;
};

// Both lists come from make, so the second load starts empty rather than merging into what the
// first load left.
template <typename Make, typename Load, typename Save, typename Entries>
Outcome RoundTripOf(std::wstring_view text, Make make, Load load, Save save, Entries entries) {
  auto first = make();
  load(*first, text);
  Outcome outcome;
  outcome.saved = save(*first);
  auto second = make();
  load(*second, outcome.saved);
  outcome.resaved = save(*second);
  outcome.same_entries = entries(*first) == entries(*second);
  return outcome;
}

using Runner = std::function<Outcome(std::wstring_view)>;

// For lists whose Load takes only the text; the constructor arguments are copied into the lambda
// and passed to every list it makes.
template <typename List, typename... Args>
Runner Simple(Args... args) {
  return [=](std::wstring_view text) {
    return RoundTripOf(
        text, [=] { return std::make_unique<List>(args...); },
        [](List& l, std::wstring_view t) { l.Load(t); }, [](const List& l) { return l.Save(); },
        [](const List& l) { return l.Entries(); });
  };
}

// The duplicates policy goes to Load, so kRemove and kKeep lists share one runner.
Runner Patterns(Duplicates duplicates) {
  return [=](std::wstring_view text) {
    return RoundTripOf(
        text, [] { return std::make_unique<CPatternList>(); },
        [=](CPatternList& l, std::wstring_view t) { l.Load(t, duplicates); },
        [](const CPatternList& l) { return l.Save(); },
        [](const CPatternList& l) { return l.Entries(); });
  };
}

// which picks the one of the three texts under test; the other two load as empty. Save doubles as
// the entries function because this type is compared by its written text.
Runner PowerRequest(int which) {
  return [=](std::wstring_view text) {
    const auto load = [=](CPowerRequestLists& l, std::wstring_view t) {
      l.Load(which == 0 ? t : L"", which == 1 ? t : L"", which == 2 ? t : L"");
    };
    const auto save = [=](const CPowerRequestLists& l) {
      return which == 0   ? l.SaveDisplay()
             : which == 1 ? l.SavePC()
                          : l.SaveAllowDisplaysPreventPC();
    };
    return RoundTripOf(
        text, [] { return std::make_unique<CPowerRequestLists>(); }, load, save, save);
  };
}

// The processor count reaches ParseAffinity, so with 4 processors "all" is written back as "0-3".
Runner Affinities(unsigned cpus) {
  return [=](std::wstring_view text) {
    return RoundTripOf(
        text, [] { return std::make_unique<CAffinityList>(); },
        [=](CAffinityList& l, std::wstring_view t) { l.Load(t, cpus); },
        [](const CAffinityList& l) { return l.Save(); },
        [](const CAffinityList& l) { return l.Entries(); });
  };
}

// One shared fake serves both loads and both saves, so a name resolved on load is found again on
// save.
Runner PowerSchemes() {
  return [](std::wstring_view text) {
    auto plans = std::make_shared<FakePlanNames>();
    return RoundTripOf(
        text, [] { return std::make_unique<CPowerSchemeList>(); },
        [=](CPowerSchemeList& l, std::wstring_view t) { l.Load(t, *plans); },
        [=](const CPowerSchemeList& l) { return l.Save(*plans); },
        [](const CPowerSchemeList& l) { return l.Entries(); });
  };
}

// Rules compare equal on their numbers alone, so the formatted texts are compared instead.
Runner Watchdog() {
  return [](std::wstring_view text) {
    return RoundTripOf(
        text, [] { return std::make_unique<CWatchdogRules>(); },
        [](CWatchdogRules& l, std::wstring_view t) { l.Load(t); },
        [](const CWatchdogRules& l) { return l.Save(); },
        [](const CWatchdogRules& l) {
          // Rule equality ignores the texts; the round trip must keep them too.
          std::vector<std::wstring> written;
          for (const WatchdogRule& rule : l.Rules()) written.push_back(FormatWatchdogRule(rule));
          return written;
        });
  };
}

// Load and Save write traces into this shared output; the round trip ignores them.
Runner Profiles() {
  return [](std::wstring_view text) {
    auto out = std::make_shared<RecordingOutput>();
    return RoundTripOf(
        text, [] { return std::make_unique<CDisabledProfiles>(); },
        [=](CDisabledProfiles& l, std::wstring_view t) { l.Load(*out, t); },
        [=](const CDisabledProfiles& l) { return l.Save(*out); },
        [](const CDisabledProfiles& l) { return l.Entries(); });
  };
}

// One key's input text and the text its first save must write.
struct RoundTripCase {
  const wchar_t* key;
  Runner run;
  std::wstring text;
  std::wstring saved;
};

// The texts show per key how case, spaces, empty elements, duplicates and bad elements are handled
// on load and how the survivors are written.
TEST(RuleLists, EveryKeyRoundTrips) {
  // Worked examples: the exclusion list lower-cases, trims, sorts and drops the repeated
  // "alpha.exe:system"; kRemove keeps the first of "B.exe,a.exe,b.exe" in place, giving
  // "b.exe,a.exe"; "b.exe ; 7" keeps the space before the semicolon; the second a.exe pair is
  // dropped; affinity "all" becomes "0-3" while "5" stays though beyond 4 processors; an
  // unresolved plan "Nope" is kept; watchdog "-" numbers are written as 0; profiles keep their
  // case and are sorted.
  const RoundTripCase cases[] = {
      {L"OocExclusions", Simple<COocExclusions>(),
       L"Zeta.exe, alpha.exe:System,c:\\Tools\\*,alpha.exe:system",
       L"alpha.exe:system,c:\\tools\\*,zeta.exe"},
      {L"OocHardCodedExclusionOverrides", Patterns(Duplicates::kRemove), L"B.exe,a.exe,b.exe",
       L"b.exe,a.exe"},
      {L"ForegroundBoostExclusions", Patterns(Duplicates::kKeep),
       L"game.exe:Steam*, game.exe:steam*", L"game.exe:steam*,game.exe:steam*"},
      {L"AllowedProcesses", Patterns(Duplicates::kRemove), L"a.exe,,A.EXE ", L"a.exe"},
      {L"DisallowedProcesses", Patterns(Duplicates::kRemove), L"x*.exe:bob,X*.exe:Bob",
       L"x*.exe:bob"},
      {L"DisableThreadPriorityBoost", Patterns(Duplicates::kKeep), L"Game.exe, game.exe",
       L"game.exe,game.exe"},
      {L"AutomaticHighPerfModeProcessPaths", Patterns(Duplicates::kRemove),
       L"c:\\Games\\*,c:\\games\\*", L"c:\\games\\*"},
      {L"PowerSaver_Exclusions", Patterns(Duplicates::kKeep), L"a.exe,A.exe", L"a.exe,a.exe"},
      {L"Display", PowerRequest(0), L"vlc.exe,VLC.exe,mpc*", L"vlc.exe,mpc*"},
      {L"PC", PowerRequest(1), L"backup.exe,backup.exe", L"backup.exe"},
      {L"AllowDisplaysPreventPC", PowerRequest(2), L"x.exe,x.exe", L"x.exe,x.exe"},
      {L"InstanceLimitedProcesses", Simple<CNameNumberList>(), L"Chrome.exe;2,,noval,;3,x;abc",
       L"chrome.exe;2"},
      {L"ProcessThrottles", Simple<CNameNumberList>(), L"a.exe;50, b.exe ; 7",
       L"a.exe;50,b.exe ;7"},
      {L"OneTimeProcessThrottles", Simple<COneTimeThrottleList>(),
       L"A.exe;10;20,b.exe;;5,c.exe;1,d;x;9;9,e;1;2;3", L"a.exe;10;20"},
      {L"DefaultIOPriorities", Simple<CPairList>(PairKey::kDefaultIOPriorities),
       L"A.exe,0,c.exe,3,dangling", L"a.exe,0,c.exe,3"},
      {L"DefaultMemoryPriorities", Simple<CPairList>(PairKey::kDefaultMemoryPriorities),
       L"a.exe,1,b.exe,5,a.exe,2", L"a.exe,1,b.exe,5"},
      {L"DefaultPriorities", Simple<CPairList>(PairKey::kDefaultPriorities),
       L"Game.exe,128,idle*.exe,64", L"game.exe,128,idle*.exe,64"},
      {L"DefaultAffinities", Affinities(4), L"A.exe,0;2-3,c.exe,all,d.exe,5,e.exe,",
       L"a.exe,0;2-3,c.exe,0-3,d.exe,5"},
      // Rules that select no processor are the user's text: written back as
      // read, in place, so that the pairs after them keep their values.
      // Texts that are no affinity are dropped with their names.
      {L"DefaultAffinities", Affinities(4), L"Z.exe,64,y.exe,3-1,x.exe,-1,w.exe,;,b.exe,1",
       L"y.exe,3-1,w.exe,;,b.exe,1"},
      {L"KeepRunningProcesses", Simple<CKeepRunningList>(), L"Svc.exe;Restart;3,x.exe",
       L"svc.exe;restart;3,x.exe;;0"},
      {L"DefaultPowerSchemes", PowerSchemes(),
       L"Game*.exe;High Performance,x.exe;Nope,game*.exe;Balanced,y.exe;power saver",
       L"game*.exe;high performance,x.exe;nope,y.exe;power saver"},
      {L"WatchdogRules2", Watchdog(),
       L"A.exe;1;2;3;4;5;6;7;C:\\My Tools\\Run.exe;/Mode Fast;x;y,short;1;2,"
       L"b.exe:Bob;-;-;-;-;-;-;-;-;-;-;-",
       L"a.exe;1;2;3;4;5;6;7;C:\\My Tools\\Run.exe;/Mode Fast;-;-,b.exe:bob;0;0;0;0;0;0;0;-;-;-;-"},
      {L"DisabledKTProfiles", Profiles(), L"Office, Gaming,Gaming", L"Gaming,Office"},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.key)));
    const Outcome outcome = c.run(c.text);
    EXPECT_EQ(outcome.saved, c.saved);
    // A second load of the saved text must write it unchanged.
    EXPECT_EQ(outcome.resaved, outcome.saved);
    // The entries, not only the text, survive the trip.
    EXPECT_TRUE(outcome.same_entries);
    // An empty value gives an empty list and writes nothing.
    EXPECT_EQ(c.run(L"").saved, L"");
  }
}

// ---------------------------------------------------------------------------
// What a load drops: each element once, told to the report, the rest kept.

struct DropCase {
  // Names the case in the failure trace.
  const char* what;
  std::function<std::wstring(std::wstring_view, const ListReport&)> load;  // gives Save()
  // Setting text with some bad elements.
  std::wstring text;
  // What Save writes after the bad elements are dropped.
  std::wstring kept;
  // Each message the report must receive, in order, once per dropped element.
  std::vector<std::wstring> told;
};

// A new list for each call, so the second load in the test starts empty just like the first.
template <typename List, typename... Args>
std::function<std::wstring(std::wstring_view, const ListReport&)> Dropping(Args... args) {
  return [=](std::wstring_view text, const ListReport& report) {
    List list(args...);
    list.Load(text, report);
    return list.Save();
  };
}

TEST(RuleLists, EveryDroppedElementIsToldOnceAndTheRestStays) {
  // Four processors for each affinity case.
  const auto affinities = [](std::wstring_view text, const ListReport& report) {
    CAffinityList list;
    list.Load(text, 4, report);
    return list.Save();
  };
  // A fresh fake per call, with the three stock plans.
  const auto schemes = [](std::wstring_view text, const ListReport& report) {
    FakePlanNames plans;
    CPowerSchemeList list;
    list.Load(text, plans, report);
    return list.Save(plans);
  };
  // Each case lists only the dropped elements; others are kept. For priority classes, 256 is
  // refused as realtime and 7 as no class, while 64, 16384, 32, 32768 and 128 are kept in order.
  // Empty io values keep their place so "other.exe" still pairs with 1. A watchdog rule's "-"
  // fields are written as 0 on save.
  const DropCase cases[] = {
      {"io priority that is a word",
       Dropping<CPairList>(PairKey::kDefaultIOPriorities),
       L"Game.exe,low,other.exe,1",
       L"other.exe,1",
       {L"pair \"Game.exe,low\": \"low\" is not a number; the pair is ignored"}},
      // An empty value keeps its place: the pair after it is read as written,
      // where skipping it would pair "other.exe" with "game.exe" as 0.
      {"io priority left empty",
       Dropping<CPairList>(PairKey::kDefaultIOPriorities),
       L"game.exe,,other.exe,1, ,x.exe,2,",
       L"other.exe,1,x.exe,2",
       {L"pair \"game.exe,\": \"\" is not a number; the pair is ignored"}},
      {"io priority with a unit",
       Dropping<CPairList>(PairKey::kDefaultIOPriorities),
       L"a.exe,2x,b.exe,99999999999,c.exe,0",
       L"c.exe,0",
       {L"pair \"a.exe,2x\": \"2x\" is not a number; the pair is ignored",
        L"pair \"b.exe,99999999999\": \"99999999999\" is out of range; the pair is ignored"}},
      {"memory priority and a last name",
       Dropping<CPairList>(PairKey::kDefaultMemoryPriorities),
       L"a.exe,very low,b.exe,5,c.exe",
       L"b.exe,5",
       {L"pair \"a.exe,very low\": \"very low\" is not a number; the pair is ignored",
        L"the last name \"c.exe\" has no value and is ignored"}},
      {"priority classes",
       Dropping<CPairList>(PairKey::kDefaultPriorities),
       L"a.exe,256,b.exe,7,c.exe,high,d.exe,64,e.exe,16384,f.exe,32,g.exe,32768,h.exe,128",
       L"d.exe,64,e.exe,16384,f.exe,32,g.exe,32768,h.exe,128",
       {L"pair \"a.exe,256\": \"256\" is the realtime class, which a rule never sets; the pair "
        L"is ignored",
        L"pair \"b.exe,7\": \"7\" is no priority class (64 idle, 16384 below normal, 32 normal, "
        L"32768 above normal, 128 high); the pair is ignored",
        L"pair \"c.exe,high\": \"high\" is not a number; the pair is ignored"}},
      {"affinity that is a word",
       affinities,
       L"game.exe,cpu2,b.exe,0-1;3,c.exe,1-x,d.exe,",
       L"b.exe,0-1;3",
       {L"pair \"game.exe,cpu2\": \"cpu2\" is no processor number (0 to 63) or range of them; "
        L"the pair is ignored",
        L"pair \"c.exe,1-x\": \"1-x\" is no processor number (0 to 63) or range of them; the "
        L"pair is ignored",
        L"pair \"d.exe,\": the affinity is empty; the pair is ignored"}},
      {"instance limit without a number",
       Dropping<CNameNumberList>(),
       L"notepad.exe;three,a.exe,;2,b.exe;2",
       L"b.exe;2",
       {L"element \"notepad.exe;three\": the number \"three\" is not a number; the element is "
        L"ignored",
        L"element \"a.exe\" is not name;number and is ignored",
        L"element \";2\" is not name;number and is ignored"}},
      {"one-time throttles",
       Dropping<COneTimeThrottleList>(),
       L"a.exe;1,b.exe;1;x,c.exe;1;2",
       L"c.exe;1;2",
       {L"element \"a.exe;1\" is not name;number;number and is ignored",
        L"element \"b.exe;1;x\": the second number \"x\" is not a number; the element is "
        L"ignored"}},
      {"keep-running",
       Dropping<CKeepRunningList>(),
       L";x;1,a.exe;C:\\A.exe;soon,b.exe",
       L"b.exe;;0",
       {L"element \";x;1\" has no name and is ignored",
        L"element \"a.exe;C:\\A.exe;soon\": the number \"soon\" is not a number; the element "
        L"is ignored"}},
      {"power-plan rule without a plan",
       schemes,
       L"game.exe,x.exe;Balanced",
       L"x.exe;balanced",
       {L"element \"game.exe\" is not pattern;plan name and is ignored"}},
      {"watchdog rules",
       Dropping<CWatchdogRules>(),
       L"short;1;2,a.exe;restart;0;90;10000;-;-;1;-;-;-;-,b.exe;0;0;90;10000;-;-;1;-;-;-;-",
       L"b.exe;0;0;90;10000;0;0;1;-;-;-;-",
       {L"rule \"short;1;2\" has 3 fields of the 12 a rule needs and is ignored",
        L"rule \"a.exe;restart;0;90;10000;-;-;1;-;-;-;-\": field 1 \"restart\" is not a number; "
        L"the rule is ignored"}},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::wstring> told;
    // The lambda becomes the ListReport and records each problem it is told.
    EXPECT_EQ(c.load(c.text, [&](const std::wstring& problem) { told.push_back(problem); }),
              c.kept);
    // Same messages, same order, each once.
    EXPECT_EQ(told, c.told);
    // Nobody listening changes nothing.
    EXPECT_EQ(c.load(c.text, {}), c.kept);
  }
}

// ---------------------------------------------------------------------------
// Lookups

TEST(OocExclusions, PatternQualifierAndPath) {
  COocExclusions list;
  // Spaces after the commas are trimmed on load.
  list.Load(L"Indexer.exe, c:\\tools\\*, backup.exe:Bob*, *\\vendor\\*.exe");
  struct Case {
    const wchar_t* name;
    std::optional<std::wstring_view> owner;
    std::optional<std::wstring_view> path;
    bool match_paths;
    bool excluded;
  };
  const Case cases[] = {
      {L"indexer.exe", std::nullopt, std::nullopt, false, true},
      {L"INDEXER.EXE", L"anyone", std::nullopt, false, true},  // no qualifier: any owner
      {L"backup.exe", L"bobby", std::nullopt, false, true},
      {L"backup.exe", L"alice", std::nullopt, false, false},
      {L"backup.exe", std::nullopt, std::nullopt, false,
       true},  // no owner given: qualifier not checked
      {L"x.exe", std::nullopt, L"c:\\tools\\x.exe", false, false},
      {L"x.exe", std::nullopt, L"c:\\tools\\x.exe", true, true},
      {L"x.exe", std::nullopt, std::nullopt, true, false},
      {L"y.exe", std::nullopt, L"d:\\app\\vendor\\y.exe", true, true},
  };
  for (const Case& c : cases) {
    // An owner of nullopt skips qualifier checks; path entries match only when match_paths is true
    // and a path is given; "*\\vendor\\*.exe" matches a path on another drive.
    EXPECT_EQ(list.IsExcluded(c.name, c.owner, c.path, c.match_paths), c.excluded)
        << testing::PrintToString(std::wstring(c.name));
  }
}

TEST(OocExclusions, DriveLetterPathHasNoQualifier) {
  COocExclusions list;
  // The colon after a drive letter is not read as a qualifier separator, while "a.exe:b.exe" is
  // qualified by b.exe.
  list.Load(L"c:\\apps\\*.exe, a.exe:b.exe");
  // The drive entry applies whatever the second text; the other needs b.exe.
  EXPECT_TRUE(list.IsExcluded(L"z.exe", L"whoever", L"c:\\apps\\z.exe", true));
  EXPECT_TRUE(list.IsExcluded(L"a.exe", L"b.exe", std::nullopt, false));
  // The qualifier b.exe does not match c.exe, so a.exe is not excluded.
  EXPECT_FALSE(list.IsExcluded(L"a.exe", L"c.exe", std::nullopt, false));
}

TEST(PatternList, ForegroundBoostExclusionNeedsQualifierAndSecondText) {
  CPatternList list(ListLock::kNone);
  list.Load(L"game.exe:launcher*.exe, plain.exe");
  // Only entries with a qualifier apply; the name matches ignoring case and the qualifier is a
  // pattern over the second text.
  EXPECT_TRUE(list.AnyQualifiedMatch(L"Game.exe", L"launcher64.exe"));
  EXPECT_FALSE(list.AnyQualifiedMatch(L"game.exe", L"other.exe"));
  // With no second text, a qualified entry cannot apply.
  EXPECT_FALSE(list.AnyQualifiedMatch(L"game.exe", std::nullopt));
  EXPECT_FALSE(list.AnyQualifiedMatch(L"plain.exe", L"anything"));  // no qualifier: never applies
}

TEST(PatternList, AnyMatchesAndThreadBoostExactNames) {
  CPatternList overrides(ListLock::kNone);
  overrides.Load(L"svchost*.exe");
  // Entries are patterns here, matched ignoring case.
  EXPECT_TRUE(overrides.AnyMatches(L"SvcHost.exe"));
  EXPECT_FALSE(overrides.AnyMatches(L"explorer.exe"));

  CPatternList boost;
  boost.Load(L"Game.exe, *.exe");
  // ContainsIgnoreCase compares whole entries as text, not as patterns.
  EXPECT_TRUE(boost.ContainsIgnoreCase(L"GAME.EXE"));
  EXPECT_FALSE(
      boost.ContainsIgnoreCase(L"other.exe"));  // "*.exe" is compared as text, not a pattern
  EXPECT_TRUE(boost.ContainsIgnoreCase(L"*.exe"));
}

TEST(PatternList, DisableThreadPriorityBoostReadsBothKeys) {
  CPatternList boost;
  // JoinListTexts joins the texts of both keys into one list, the first key's entries first.
  boost.Load(JoinListTexts(L"old.exe", L"new.exe"));
  EXPECT_EQ(boost.Entries(), (std::vector<std::wstring>{L"old.exe", L"new.exe"}));
  boost.Load(JoinListTexts(L"", L"new.exe"));
  // An empty first text adds nothing, so only the second key's entry is written.
  EXPECT_EQ(boost.Save(), L"new.exe");
}

TEST(PatternList, AutomaticHighPerfTracesEachComparison) {
  CPatternList list;
  list.Load(L"c:\\render\\*, *\\blender.exe, never.exe");
  RecordingOutput out;
  // One Compare line per entry up to the first match, then the matched entry and the result;
  // entries after the match are not compared.
  EXPECT_TRUE(list.AnyMatchesTraced(out, L"d:\\apps\\Blender.exe"));
  EXPECT_EQ(out.lines,
            (std::vector<std::wstring>{L"Compare d:\\apps\\Blender.exe to c:\\render\\*",
                                       L"Compare d:\\apps\\Blender.exe to *\\blender.exe",
                                       L"Match found: *\\blender.exe", L"Returning true"}));
  out.lines.clear();
  EXPECT_FALSE(list.AnyMatchesTraced(out, L"x.exe"));
  // A miss compares all three entries and adds the result line: four lines.
  EXPECT_EQ(out.lines.size(), 4u);
  EXPECT_EQ(out.lines.back(), L"Returning false");

  CPatternList empty;
  out.lines.clear();
  EXPECT_FALSE(empty.AnyMatchesTraced(out, L"x.exe"));
  // An empty list writes only the result.
  EXPECT_EQ(out.lines, (std::vector<std::wstring>{L"Returning false"}));
}

TEST(PatternList, PowerSaverProbeWithQualifierPart) {
  CPatternList list;
  list.Load(L"render*.exe");
  struct Case {
    const wchar_t* probe;
    std::optional<std::wstring_view> second;
    bool excluded;
  };
  const Case cases[] = {
      {L"render1.exe", std::nullopt, true},  {L"other.exe", std::nullopt, false},
      {L"render1.exe:bob", L"b*", true},  // the second text is the pattern
      {L"render1.exe:bob", L"alice", false}, {L"render1.exe:bob", std::nullopt, true},
      {L"render1.exe", L"alice", true},   // no qualifier part: second text unused
      {L"c:\\render1.exe", L"x", false},  // drive colon, and the name part does not match
  };
  for (const Case& c : cases) {
    // The probe splits at its colon into name and qualifier; a given second text is matched
    // against that qualifier as a pattern; with no second text, or a probe with no qualifier, the
    // name alone decides; "c:" is a drive, not a qualifier, so the name part fails.
    EXPECT_EQ(list.MatchesProbe(c.probe, c.second), c.excluded)
        << testing::PrintToString(std::wstring(c.probe));
  }
}

TEST(PatternList, DisallowedEntryQualifierIsMatchedByOwner) {
  CPatternList list;
  list.Load(L"miner*.exe:Guest, c:\\bad\\*");
  // Qualified entry: the owner must match the qualifier, ignoring case.
  EXPECT_TRUE(list.AnyAppliesToOwner(L"miner1.exe", std::nullopt, L"guest", false));
  EXPECT_FALSE(list.AnyAppliesToOwner(L"miner1.exe", std::nullopt, L"admin", false));
  // A path entry needs path matching on, whatever the owner.
  EXPECT_FALSE(list.AnyAppliesToOwner(L"x.exe", L"c:\\bad\\x.exe", L"admin", false));
  EXPECT_TRUE(list.AnyAppliesToOwner(L"x.exe", L"c:\\bad\\x.exe", L"admin", true));
}

// The owner is the text and the qualifier the pattern: an owner whose name
// starts with "~" or "!", or holds a wildcard, is only ever a name.
TEST(PatternList, DisallowedOwnerIsTextQualifierIsPattern) {
  CPatternList list;
  list.Load(L"game.exe:bob, tool.exe:dev*, calc.exe:!admin");
  struct Case {
    const wchar_t* name;
    const wchar_t* owner;
    bool applies;
  } cases[] = {
      {L"game.exe", L"bob", true},     {L"game.exe", L"BOB", true},
      {L"game.exe", L"~alice", false}, {L"game.exe", L"!carol", false},
      {L"game.exe", L"*", false},      {L"game.exe", L"b?b", false},
      {L"tool.exe", L"dev1", true},    {L"tool.exe", L"developer", true},
      {L"tool.exe", L"ops", false},    {L"tool.exe", L"~dev", false},
      {L"calc.exe", L"alice", true},   {L"calc.exe", L"admin", false},
  };
  for (const Case& c : cases) {
    // The qualifier is the pattern: "dev*" matches "developer", and "!admin" applies to every
    // owner but admin; an owner text like "*" or "b?b" is compared as plain text and fails "bob".
    EXPECT_EQ(list.AnyAppliesToOwner(c.name, std::nullopt, c.owner, false), c.applies)
        << testing::PrintToString(std::wstring(c.name)) << " "
        << testing::PrintToString(std::wstring(c.owner));
  }
}

TEST(PowerRequestLists, EachListAnswersForItself) {
  CPowerRequestLists lists;
  lists.Load(L"vlc.exe", L"backup*.exe", L"game.exe");
  // Each list answers only for its own text: backup1.exe blocks system sleep but not the display.
  EXPECT_TRUE(lists.IsDisplaySleepBlocker(L"VLC.exe"));
  EXPECT_FALSE(lists.IsDisplaySleepBlocker(L"backup1.exe"));
  EXPECT_TRUE(lists.IsSystemSleepBlocker(L"backup1.exe"));
  EXPECT_TRUE(lists.IsAllowedDisplayBlocker(L"game.exe"));
  // Loading empty texts clears all three lists.
  lists.Load(L"", L"", L"");
  EXPECT_FALSE(lists.IsDisplaySleepBlocker(L"vlc.exe"));
  EXPECT_FALSE(lists.IsSystemSleepBlocker(L"backup1.exe"));
  EXPECT_FALSE(lists.IsAllowedDisplayBlocker(L"game.exe"));
}

struct PairLookupCase {
  const wchar_t* name;
  std::optional<std::wstring_view> path;
  bool match_paths;
  // The value ValueFor must return for this lookup.
  std::int32_t value;
};

TEST(PairList, IoPriorityByNameOrPathOnlyWhenAllowed) {
  CPairList list(PairKey::kDefaultIOPriorities);
  // Duplicate names keep the first pair: second.exe stays 1, not 2.
  list.Load(L"c:\\games\\*,3,*.tmp.exe,0,second.exe,1,second.exe,2");
  const PairLookupCase cases[] = {
      {L"game.exe", L"c:\\games\\game.exe", false, CPairList::kNoIoPriority},
      {L"game.exe", L"c:\\games\\game.exe", true, 3},
      {L"game.exe", std::nullopt, true, CPairList::kNoIoPriority},
      {L"x.tmp.exe", L"c:\\games\\x.tmp.exe", true, 3},  // first matching entry wins
      {L"x.tmp.exe", std::nullopt, false, 0},
      {L"Second.exe", std::nullopt, false, 1},
  };
  // Entries are checked in order and the first match wins; the path entry needs match_paths and a
  // path, so without them game.exe gets kNoIoPriority.
  for (const PairLookupCase& c : cases) {
    EXPECT_EQ(list.ValueFor(c.name, c.path, c.match_paths), c.value)
        << testing::PrintToString(std::wstring(c.name));
  }
  // The io list's none value; the next test loads it as a pair value.
  EXPECT_EQ(list.NoneValue(), 2082);
}

TEST(PairList, IoPairsHoldingTheNoValueMarkerAreNotWritten) {
  CPairList list(PairKey::kDefaultIOPriorities);
  list.Load(L"a.exe,2082,b.exe,1");
  // A loaded pair holding the none value is found by lookup as written.
  EXPECT_EQ(list.ValueFor(L"a.exe", std::nullopt, false), 2082);
  // Save leaves out pairs whose value equals the none value.
  EXPECT_EQ(list.Save(), L"b.exe,1");
}

TEST(PairList, MemoryPriorityNoneCasesAndEnumeration) {
  CPairList list(PairKey::kDefaultMemoryPriorities);
  // Empty list: -1.
  EXPECT_EQ(list.ValueFor(L"a.exe", std::nullopt, false), -1);  // empty list
  list.Load(L"*,2,a.exe,5,A.EXE,1");
  // An empty name gives -1 even when a path is given and allowed.
  EXPECT_EQ(list.ValueFor(L"", L"c:\\a.exe", true), -1);  // empty name, even with a path
  // "*" comes first and matches, so a.exe gets 2 rather than 5; A.EXE was dropped as a duplicate
  // of a.exe.
  EXPECT_EQ(list.ValueFor(L"a.exe", std::nullopt, false), 2);

  std::size_t index = 0;
  std::wstring name;
  std::int32_t value = 0;
  std::vector<std::pair<std::wstring, std::int32_t>> seen;
  while (list.Enumerate(index, name, value)) seen.emplace_back(name, value);
  EXPECT_EQ(seen, (std::vector<std::pair<std::wstring, std::int32_t>>{{L"*", 2}, {L"a.exe", 5}}));
  // At the end index is back to 0, so the same variable can start a new pass.
  EXPECT_EQ(index, 0u);
}

TEST(PairList, DefaultPriorityClassLooksUpLikeIoPriority) {
  CPairList list(PairKey::kDefaultPriorities);
  list.Load(L"Encoder.exe,64,c:\\games\\*,128");
  const PairLookupCase cases[] = {
      {L"encoder.exe", std::nullopt, false, 64},
      {L"game.exe", L"c:\\games\\game.exe", false, CPairList::kNoPriorityClass},
      {L"game.exe", L"c:\\games\\game.exe", true, 128},
      {L"other.exe", L"d:\\other.exe", true, CPairList::kNoPriorityClass},
  };
  for (const PairLookupCase& c : cases) {
    EXPECT_EQ(list.ValueFor(c.name, c.path, c.match_paths), c.value)
        << testing::PrintToString(std::wstring(c.name));
  }
  // The priority-class list's none value is 0, unlike the io list's.
  EXPECT_EQ(list.NoneValue(), 0);
  // Names are lower-cased on save; patterns and values are kept.
  EXPECT_EQ(list.Save(), L"encoder.exe,64,c:\\games\\*,128");
}

TEST(NameNumberList, InstanceLimitElementsAndPresentFlag) {
  CNameNumberList list;
  // Present is false before any load.
  EXPECT_FALSE(list.Present());
  list.Load(L"a.exe;2,,noval.exe, ;4,b.exe;-3");
  // Elements with no semicolon or no name are dropped; negative numbers are kept.
  EXPECT_EQ(list.Entries(), (std::vector<CNameNumberList::Entry>{{L"a.exe", 2}, {L"b.exe", -3}}));
  // Present holds only while some element survived.
  EXPECT_TRUE(list.Present());
  list.Load(L"noval.exe,;5");
  // A new load replaces the earlier entries instead of adding to them.
  EXPECT_TRUE(list.Entries().empty());
  EXPECT_FALSE(list.Present());
}

TEST(OneTimeThrottleList, NeedsAllThreeParts) {
  COneTimeThrottleList list;
  // A second number of "4;5" is no number: the element is dropped rather
  // than read as 4.
  list.Load(L"a.exe;1;2, b.exe;1, c.exe;;2, ;1;2, d.exe;3;4;5, e.exe;3;4");
  EXPECT_EQ(list.Entries(),
            (std::vector<COneTimeThrottleList::Entry>{{L"a.exe", 1, 2}, {L"e.exe", 3, 4}}));
  // Present after a load with surviving elements.
  EXPECT_TRUE(list.Present());
  list.Load(L"b.exe;1");
  // An element without all three parts is dropped, leaving the list empty and not present.
  EXPECT_FALSE(list.Present());
}

TEST(KeepRunningList, FieldsInOrder) {
  CKeepRunningList list;
  // The name and path are lower-cased; ";x;1" has no name and is dropped; a bare name gets an
  // empty path and 0.
  list.Load(L"Svc.exe;C:\\Path\\Svc.exe;5, ;x;1, y.exe");
  EXPECT_EQ(list.Entries(), (std::vector<CKeepRunningList::Entry>{
                                {L"svc.exe", L"c:\\path\\svc.exe", 5}, {L"y.exe", L"", 0}}));
}

TEST(PowerSchemes, UnresolvedPlansApplyToNothingAndAreKeptAsWritten) {
  FakePlanNames plans;
  CPowerSchemeList list;
  // "noplan" has no semicolon and is dropped, so three entries remain from the joined texts.
  list.Load(JoinListTexts(L"Game.exe;High performance,nope.exe;Missing Plan",
                          L"*\\games\\*;Power Saver,noplan"),
            plans);
  ASSERT_EQ(list.Entries().size(), 3u);
  EXPECT_EQ(list.Entries()[0].pattern, L"game.exe");
  // The name entry comes before the path pattern, so it wins even though the path also matches the
  // Power Saver rule.
  EXPECT_EQ(list.PlanFor(L"GAME.exe", L"c:\\games\\game.exe"), MakeGuid(2));  // name first
  EXPECT_EQ(list.PlanFor(L"other.exe", L"c:\\games\\other.exe"), MakeGuid(3));
  // An unresolved plan stays in the list but resolves to no plan.
  EXPECT_EQ(list.PlanFor(L"nope.exe", L"c:\\nope.exe"), std::nullopt);
  // A plan that has lost its name since the load keeps the name it was
  // written with; the user's rule is never dropped by a save.
  plans.plans.pop_back();
  // The Power saver plan was removed from the fake, yet its rule is written with the name it was
  // loaded with, lower-cased, as is the unresolved "missing plan".
  EXPECT_EQ(list.Save(plans),
            L"game.exe;high performance,nope.exe;missing plan,*\\games\\*;power saver");
  // Once the plan is back under that name, the rule applies again.
  plans.plans.push_back({L"Missing plan", MakeGuid(7)});
  // Reloading the saved text resolves "missing plan" ignoring case against the re-added "Missing
  // plan".
  list.Load(list.Save(plans), plans);
  EXPECT_EQ(list.PlanFor(L"nope.exe", L""), MakeGuid(7));
}

TEST(PowerSchemes, DuplicatePatternKeepsFirstPlan) {
  FakePlanNames plans;
  CPowerSchemeList list;
  list.Load(L"a.exe;Balanced, A.exe;Power saver", plans);
  // "A.exe" repeats "a.exe" ignoring case, so only the first rule stays, with its plan's Guid and
  // lower-cased name.
  EXPECT_EQ(list.Entries(),
            (std::vector<CPowerSchemeList::Entry>{{L"a.exe", MakeGuid(1), L"balanced"}}));
}

TEST(DisabledProfiles, CaseKeptExactMembershipAndTraces) {
  RecordingOutput out;
  CDisabledProfiles profiles;
  profiles.Load(out, L"Gaming,Office");
  // Membership is exact: the case must match.
  EXPECT_TRUE(profiles.IsDisabled(L"Gaming"));
  EXPECT_FALSE(profiles.IsDisabled(L"gaming"));
  // Load traces one line per profile added.
  EXPECT_EQ(out.lines, (std::vector<std::wstring>{L"Adding Gaming to disabled profiles list",
                                                  L"Adding Office to disabled profiles list"}));
  out.lines.clear();
  EXPECT_EQ(profiles.Save(out), L"Gaming,Office");
  // Save traces one line per profile written, in the stored order.
  EXPECT_EQ(out.lines, (std::vector<std::wstring>{L"Writing out disabled KT profile Gaming",
                                                  L"Writing out disabled KT profile Office"}));
}

// ---------------------------------------------------------------------------
// Watchdog rules

TEST(WatchdogRules, FieldsRead) {
  const std::optional<WatchdogRule> rule =
      ParseWatchdogRule(L"app.exe:bob;1;-5;3;4;77;6;7;first;second;x;y;extra;more");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->process, L"app.exe:bob");
  EXPECT_EQ(rule->number1, 1);
  // A field starting with "-" reads as empty, so "-5" gives 0.
  EXPECT_EQ(rule->number2, 0);  // starts with "-": counts as empty
  EXPECT_EQ(rule->number3, 3);
  EXPECT_EQ(rule->number4, 4);
  EXPECT_EQ(rule->large, 77);
  EXPECT_EQ(rule->number5, 6);
  EXPECT_EQ(rule->number6, 7);
  EXPECT_EQ(rule->text1, L"first");
  EXPECT_EQ(rule->text2, L"second");
  // The last two fields are written as "-" whatever was read, and number2 is written as 0.
  EXPECT_EQ(FormatWatchdogRule(*rule), L"app.exe:bob;1;0;3;4;77;6;7;first;second;-;-");

  // Fewer than twelve fields: no rule.
  EXPECT_FALSE(ParseWatchdogRule(L"a;1;2;3;4;5;6;7;t;u;x"));  // 11 fields
  EXPECT_TRUE(ParseWatchdogRule(L"a;1;2;3;4;5;6;7;t;u;x;y"));
  // A text field starting with "-" reads as empty, as "-x" shows.
  EXPECT_EQ(ParseWatchdogRule(L"-;1;2;3;4;5;6;7;-x;-;x;y")->text1, L"");
}

TEST(WatchdogRules, WriteFormJoinsRulesAndLargeNumberIsUnsigned) {
  WatchdogRule rule;
  rule.process = L"a.exe";
  rule.large = -1;
  // large is written as an unsigned 64-bit value: -1 gives 18446744073709551615.
  EXPECT_EQ(FormatWatchdogRule(rule), L"a.exe;0;0;0;0;18446744073709551615;0;0;-;-;-;-");
  rule.large = 4000000000;
  EXPECT_EQ(FormatWatchdogRule(rule), L"a.exe;0;0;0;0;4000000000;0;0;-;-;-;-");

  CWatchdogRules rules;
  rules.Load(L"a.exe;1;2;3;4;5;6;7;t;u;-;-, b.exe;1;2;3;4;99999999999;6;7;-;-;-;-");
  EXPECT_EQ(rules.Count(), 2u);
  // On load the field is read as a 32-bit decimal and too large a value becomes 2147483647, which
  // Save then writes.
  EXPECT_EQ(rules.Rules()[1].large, 2147483647);  // read as a 32-bit decimal
  EXPECT_EQ(rules.Save(), L"a.exe;1;2;3;4;5;6;7;t;u;-;-,b.exe;1;2;3;4;2147483647;6;7;-;-;-;-");
}

TEST(WatchdogRules, EqualityComparesNumbersOnly) {
  WatchdogRule a = *ParseWatchdogRule(L"a.exe;1;2;3;4;5;6;7;t;u;-;-");
  WatchdogRule b = *ParseWatchdogRule(L"b.exe;1;2;3;4;5;6;7;other;texts;-;-");
  // Different process names and texts still compare equal.
  EXPECT_EQ(a, b);
  const auto differs = [&](auto member) {
    WatchdogRule c = a;
    // Adds 1 to one member through the pointer, so each call checks that member alone takes part
    // in the comparison.
    c.*member += 1;
    return !(c == a);
  };
  EXPECT_TRUE(differs(&WatchdogRule::number1));
  EXPECT_TRUE(differs(&WatchdogRule::number2));
  EXPECT_TRUE(differs(&WatchdogRule::number3));
  EXPECT_TRUE(differs(&WatchdogRule::number4));
  EXPECT_TRUE(differs(&WatchdogRule::large));
  EXPECT_TRUE(differs(&WatchdogRule::number5));
  EXPECT_TRUE(differs(&WatchdogRule::number6));
}

TEST(WatchdogRules, NextRuleScansAfterIndex) {
  CWatchdogRules rules;
  rules.Load(
      L"game*.exe;1;0;0;0;0;0;0;-;-;-;-,"
      L"other.exe;2;0;0;0;0;0;0;-;-;-;-,"
      L"game*.exe:Bob;3;0;0;0;0;0;0;-;-;-;-,"
      L"*.exe;4;0;0;0;0;0;0;-;-;-;-");
  WatchdogRule rule;
  std::vector<std::int32_t> found;
  int index = -1;
  while (rules.NextRule(L"game1.exe", index, L"BOB", rule)) found.push_back(rule.number1);
  EXPECT_EQ(found, (std::vector<std::int32_t>{1, 3, 4}));
  // The call that finds nothing sets index back to -1.
  EXPECT_EQ(index, -1);  // the last call started past the end

  found.clear();
  index = -1;
  while (rules.NextRule(L"game1.exe", index, std::nullopt, rule)) found.push_back(rule.number1);
  // Without a second text the qualified rule with number1 3 is skipped.
  EXPECT_EQ(found, (std::vector<std::int32_t>{1, 4}));  // a qualified rule needs a second text

  index = 0;
  EXPECT_FALSE(rules.NextRule(L"x.dll", index, std::nullopt, rule));
  // A failed scan that began inside the list leaves index where it was.
  EXPECT_EQ(index, 0);  // started inside the list: left alone
}

// ---------------------------------------------------------------------------
// Affinities

TEST(Affinity, ParseTextForms) {
  struct Case {
    const wchar_t* text;
    unsigned cpus;
    std::uint64_t mask;
  };
  const Case cases[] = {
      {L"", 8, 0},
      {L"0", 8, 0x1},
      {L"1;3", 8, 0xA},
      {L"0-3", 8, 0xF},
      {L"0-1;4-5", 8, 0x33},
      {L" 2 ; 7 ", 8, 0x84},
      {L"63", 8, 0x8000000000000000},
      {L"64;70-80", 8, 0},  // beyond the mask
      {L"60-70", 8, 0xF000000000000000},
      {L"3-1", 8, 0},  // reversed range
      {L"all", 4, 0xF},
      {L"use all", 12, 0xFFF},
      {L"all", 64, ~std::uint64_t{0}},
      {L"all", 100, ~std::uint64_t{0}},
      {L"all", 0, ~std::uint64_t{0}},  // count unknown
  };
  // The processor count matters only for "all": numbers up to 63 are kept whatever the count,
  // higher ones are dropped, "60-70" is cut to 60 to 63, a reversed range gives 0, and a count of
  // 0 or at least 64 gives all 64 bits.
  for (const Case& c : cases) {
    EXPECT_EQ(CAffinityList::ParseAffinity(c.text, c.cpus), c.mask)
        << testing::PrintToString(std::wstring(c.text));
  }
}

TEST(Affinity, FormatRunsAndSingles) {
  EXPECT_EQ(CAffinityList::FormatAffinity(0), L"");
  EXPECT_EQ(CAffinityList::FormatAffinity(0x1), L"0");
  EXPECT_EQ(CAffinityList::FormatAffinity(0x3), L"0-1");
  // Lone processors are listed singly and runs of two or more as ranges: 0xB5 has bits 0, 2, 4, 5
  // and 7.
  EXPECT_EQ(CAffinityList::FormatAffinity(0xB5), L"0;2;4-5;7");
  EXPECT_EQ(CAffinityList::FormatAffinity(~std::uint64_t{0}), L"0-63");
  // The alternating mask lists 32 single processors 0 to 62: 5 one-digit and 27 two-digit numbers
  // make 59 digits, plus 31 separators, 90 characters.
  EXPECT_EQ(CAffinityList::FormatAffinity(0x5555555555555555).size(),
            90u);  // the longest form fits 127
}

TEST(Affinity, AllSelectsEveryLogicalProcessorAndIsWrittenAsRange) {
  CAffinityList list;
  list.Load(L"Render.exe,all", 8);
  ASSERT_EQ(list.Entries().size(), 1u);
  // "all" with 8 processors gives 0xFF, all eight bits.
  EXPECT_EQ(list.Entries()[0].mask, 0xFFu);  // not only processor 0
  // Written as the range 0-7, not as "all".
  EXPECT_EQ(list.Save(), L"render.exe,0-7");
}

TEST(Affinity, RuleWithoutProcessorsIsKeptButNeverApplied) {
  CAffinityList list;
  list.Load(L"z.exe,3-1,*.exe,1", 4);
  ASSERT_EQ(list.Entries().size(), 2u);
  // "3-1" parses to an empty mask, yet the rule stays in the list.
  EXPECT_EQ(list.Entries()[0].mask, 0u);
  // MaskFor passes over the empty-mask rule and uses the later "*.exe" rule's mask.
  EXPECT_EQ(list.MaskFor(L"z.exe", std::nullopt, false), 0x2u);  // the rule with a mask applies
  // The empty-mask rule is written back as it was read.
  EXPECT_EQ(list.Save(), L"z.exe,3-1,*.exe,1");
}

TEST(Affinity, LastMatchingNonZeroMaskWins) {
  CAffinityList list;
  list.Load(L"*.exe,0-1,c:\\x\\*,2,game.exe,3,none.exe,", 8);
  // game.exe matches "*.exe" (0x3) and later "game.exe" (0x8); the later one wins.
  EXPECT_EQ(list.MaskFor(L"game.exe", std::nullopt, false), 0x8u);
  // Without path matching the path entry is skipped, so "*.exe" gives 0x3.
  EXPECT_EQ(list.MaskFor(L"a.exe", L"c:\\x\\a.exe", false), 0x3u);
  // With path matching the later path entry gives 0x4.
  EXPECT_EQ(list.MaskFor(L"a.exe", L"c:\\x\\a.exe", true), 0x4u);
  // No entry matches a.dll, so the mask is 0.
  EXPECT_EQ(list.MaskFor(L"a.dll", std::nullopt, true), 0u);
}

}  // namespace
}  // namespace zp::config
