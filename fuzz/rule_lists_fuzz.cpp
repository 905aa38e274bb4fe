// Every rule list parses any text, and what it writes reads back to the same
// list: Save(Load(Save(Load(x)))) == Save(Load(x)). That alone cannot see
// what the first save lost, so the list parsed from the input and the list
// parsed from its save must also answer every lookup alike, asked with the
// input and with each piece of it (split at "," ";" ":") as name, path and
// second text, in the input's case and upper-cased.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/pattern.h"
#include "config/power_schemes.h"
#include "config/rule_lists.h"
#include "config/rule_records.h"
#include "config/text.h"
#include "config/watchdog_rules.h"
#include "fuzz_input.h"
#include "platform/debug_output.h"

namespace {

using namespace zp::config;

class NullOutput : public zp::platform::DebugOutput {
 public:
  void Write(std::wstring_view) override {}
};

// Plan names for the power-scheme list, fixed so that its load and save see the same mapping each
// run: each entry of kNames at index i maps to GuidAt(i).
class FixedPlanNames : public PlanNames {
 public:
  // Scans kNames in order and compares without regard to case, so "balanced" and "BALANCED" both
  // give GuidAt(0); a name not in the table gives nullopt.
  std::optional<Guid> GuidOf(std::wstring_view plan_name) override {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (EqualsIgnoreCase(kNames[i], plan_name)) return GuidAt(i);
    }
    return std::nullopt;
  }
  // Gives back the spelling stored in kNames, so a name loaded in any case is written as stored; a
  // GUID not built by GuidAt gives an empty string.
  std::wstring NameOf(const Guid& plan) override {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (GuidAt(i) == plan) return kNames[i];
    }
    return {};
  }

 private:
  // Sets byte 15 to i + 1, so "Power saver" at index 2 gets 3 there and the four names get four
  // different GUIDs.
  static Guid GuidAt(std::size_t i) {
    Guid guid;
    guid.bytes[15] = static_cast<std::uint8_t>(i + 1);
    return guid;
  }
  static constexpr const wchar_t* kNames[] = {L"Balanced", L"High performance", L"Power saver",
                                              L"b"};
};

// Aborts with the list's name, so the fuzzer keeps the input as a crash and the message says which
// list failed.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "round trip changed the written text of %s\n", what);
    std::abort();
  }
}

// Loads the text into a fresh list, writes it, loads that into a second
// list and writes again; both writes must agree.
template <typename List, typename Load, typename Save>
void RoundTrip(const char* what, std::wstring_view text, Load load, Save save) {
  // The first save is of the list read from raw input; the check compares the second save with the
  // first save, not with the input, because the input may hold anything the list drops when it
  // loads.
  List first_list;
  load(first_list, text);
  const std::wstring first = save(first_list);
  List second_list;
  load(second_list, first);
  Check(save(second_list) == first, what);
}

// A pattern list loaded as its settings key loads it: with duplicates
// kept or dropped.
template <Duplicates kDuplicates>
struct KeyedPatternList : CPatternList {
  // Hides the base two-argument Load so that the generic lambdas, which call l.Load(t), load with
  // this list's fixed duplicates mode.
  void Load(std::wstring_view text) { CPatternList::Load(text, kDuplicates); }
};

// The key is fixed at compile time so the list can be default-constructed, as RoundTrip and
// SameAnswers do when they declare List first_list and List second_list.
template <PairKey kKey>
struct KeyedPairList : CPairList {
  KeyedPairList() : CPairList(kKey) {}
};

template <typename List>
void PlainRoundTrip(const char* what, std::wstring_view text) {
  // For lists whose Load takes the text alone and whose Save takes nothing.
  RoundTrip<List>(
      what, text, [](List& l, std::wstring_view t) { l.Load(t); },
      [](const List& l) { return l.Save(); });
}

// The probes a lookup is asked with: the input and its pieces, each as
// given and upper-cased (lists fold names, so case must not change an
// answer), at most a few dozen.
std::vector<std::wstring> Probes(std::wstring_view text) {
  // The whole input comes first, cut to 256 characters; for "a, b;c" the pieces are "a, b;c", "a",
  // "b" and "c", trimmed. A separator right after another adds no piece, but a piece of spaces
  // only is kept as an empty string. At most 24 pieces are taken.
  std::vector<std::wstring> pieces = {std::wstring(text.substr(0, 256))};
  std::size_t start = 0;
  // Running to i == text.size() closes the last piece, which no separator ends.
  for (std::size_t i = 0; i <= text.size() && pieces.size() < 24; ++i) {
    if (i == text.size() || text[i] == L',' || text[i] == L';' || text[i] == L':') {
      if (i > start)
        pieces.emplace_back(Trim(text.substr(start, std::min<std::size_t>(i - start, 256))));
      start = i + 1;
    }
  }
  std::vector<std::wstring> probes;
  for (const std::wstring& piece : pieces) {
    probes.push_back(piece);
    std::wstring upper = piece;
    // Only ASCII letters are raised; an upper-cased copy is added only where it differs, so each
    // piece gives one or two probes and the list never comes back empty.
    for (wchar_t& c : upper) {
      if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    if (upper != piece) probes.push_back(std::move(upper));
  }
  return probes;
}

void Same(bool same, const char* what) {
  if (!same) {
    std::fprintf(stderr, "a list read back from its save answers a lookup of %s differently\n",
                 what);
    std::abort();
  }
}

// The first list reads the input and the second reads the first's save; ask may return any value
// that compares with ==, so several lookups can be gathered into one vector and checked at once.
template <typename List, typename Load, typename Save, typename Ask>
void SameAnswers(const char* what, std::wstring_view text, const std::vector<std::wstring>& probes,
                 Load load, Save save, Ask ask) {
  List first;
  load(first, text);
  List second;
  load(second, save(first));
  for (const std::wstring& name : probes) {
    // Each probe is asked as the name with three second texts: the first probe (the input itself),
    // the last probe and the probe itself, so n probes give 3n comparisons.
    for (const std::wstring& other : {probes.front(), probes.back(), name}) {
      Same(ask(first, name, other) == ask(second, name, other), what);
    }
  }
}

template <Duplicates kDuplicates>
void SamePatternAnswers(const char* what, std::wstring_view text,
                        const std::vector<std::wstring>& probes, NullOutput& out) {
  // Load takes the keyed type so that it reaches the one-argument Load; save and ask need only the
  // base CPatternList.
  SameAnswers<KeyedPatternList<kDuplicates>>(
      what, text, probes, [](KeyedPatternList<kDuplicates>& l, std::wstring_view t) { l.Load(t); },
      [](const CPatternList& l) { return l.Save(); },
      [&](const CPatternList& l, const std::wstring& name, const std::wstring& other) {
        // Each lookup is asked once with the other text and once with std::nullopt, so both the
        // path with a second text and the path without one are compared.
        return std::vector<bool>{l.AnyMatches(name),
                                 l.AnyMatchesTraced(out, name),
                                 l.ContainsIgnoreCase(name),
                                 l.AnyQualifiedMatch(name, other),
                                 l.AnyQualifiedMatch(name, std::nullopt),
                                 l.MatchesProbe(name, other),
                                 l.MatchesProbe(name, std::nullopt),
                                 l.AnyAppliesToOwner(name, other, other, true),
                                 l.AnyAppliesToOwner(name, std::nullopt, other, false)};
      });
}

template <PairKey kKey>
void SamePairAnswers(const char* what, std::wstring_view text,
                     const std::vector<std::wstring>& probes) {
  SameAnswers<KeyedPairList<kKey>>(
      what, text, probes, [](CPairList& l, std::wstring_view t) { l.Load(t); },
      [](const CPairList& l) { return l.Save(); },
      [](const CPairList& l, const std::wstring& name, const std::wstring& other) {
        // ValueFor is asked once with a second text and the flag set, and once with nullopt and
        // the flag clear.
        return std::vector<std::int32_t>{l.ValueFor(name, other, true),
                                         l.ValueFor(name, std::nullopt, false)};
      });
}

// Each list is read with the same duplicates mode or key as in its round trip, and the affinity
// list with the same cpus, so both checks cover the same lists.
void CheckMeaning(std::wstring_view text, unsigned cpus, FixedPlanNames& plans, NullOutput& out) {
  const std::vector<std::wstring> probes = Probes(text);
  SameAnswers<COocExclusions>(
      "OocExclusions", text, probes, [](COocExclusions& l, std::wstring_view t) { l.Load(t); },
      [](const COocExclusions& l) { return l.Save(); },
      [](const COocExclusions& l, const std::wstring& name, const std::wstring& other) {
        return std::vector<bool>{l.IsExcluded(name, other, other, true),
                                 l.IsExcluded(name, std::nullopt, other, true),
                                 l.IsExcluded(name, other, std::nullopt, false)};
      });
  SamePatternAnswers<Duplicates::kRemove>("overrides", text, probes, out);
  SamePatternAnswers<Duplicates::kKeep>("ForegroundBoostExclusions", text, probes, out);
  SamePatternAnswers<Duplicates::kRemove>("AllowedProcesses", text, probes, out);
  SamePatternAnswers<Duplicates::kRemove>("DisallowedProcesses", text, probes, out);
  SamePatternAnswers<Duplicates::kKeep>("DisableThreadPriorityBoost", text, probes, out);
  SamePatternAnswers<Duplicates::kRemove>("HighPerf", text, probes, out);
  SamePatternAnswers<Duplicates::kKeep>("PowerSaver_Exclusions", text, probes, out);
  SamePairAnswers<PairKey::kDefaultIOPriorities>("DefaultIOPriorities", text, probes);
  SamePairAnswers<PairKey::kDefaultMemoryPriorities>("DefaultMemoryPriorities", text, probes);
  SamePairAnswers<PairKey::kDefaultPriorities>("DefaultPriorities", text, probes);
  SameAnswers<CAffinityList>(
      "DefaultAffinities", text, probes,
      [&](CAffinityList& l, std::wstring_view t) { l.Load(t, cpus); },
      [](const CAffinityList& l) { return l.Save(); },
      [](const CAffinityList& l, const std::wstring& name, const std::wstring& other) {
        // The masks are compared whole, so a save that dropped or moved a single CPU bit shows up
        // here even when the saved text reads back the same.
        return std::vector<std::uint64_t>{l.MaskFor(name, other, true),
                                          l.MaskFor(name, std::nullopt, false)};
      });
  SameAnswers<CPowerSchemeList>(
      "DefaultPowerSchemes", text, probes,
      [&](CPowerSchemeList& l, std::wstring_view t) { l.Load(t, plans); },
      [&](const CPowerSchemeList& l) { return l.Save(plans); },
      [](const CPowerSchemeList& l, const std::wstring& name, const std::wstring& other) {
        return l.PlanFor(name, other);
      });
  SameAnswers<CWatchdogRules>(
      "WatchdogRules2", text, probes, [](CWatchdogRules& l, std::wstring_view t) { l.Load(t); },
      [](const CWatchdogRules& l) { return l.Save(); },
      [](const CWatchdogRules& l, const std::wstring& name, const std::wstring& other) {
        // The indexes of the rules found.
        std::vector<int> found;
        WatchdogRule rule;
        // NextRule is started at index -1 and moves index on to each rule it finds; the lists must
        // find the same rules in the same order.
        for (int index = -1; l.NextRule(name, index, other, rule);) found.push_back(index);
        return found;
      });
  SameAnswers<CDisabledProfiles>(
      "DisabledKTProfiles", text, probes,
      [&](CDisabledProfiles& l, std::wstring_view t) { l.Load(out, t); },
      [&](const CDisabledProfiles& l) { return l.Save(out); },
      [](const CDisabledProfiles& l, const std::wstring& name, const std::wstring&) {
        return l.IsDisabled(name);
      });
  // which picks the one of the three texts that gets the input, with the other two left empty, and
  // the save that writes that text.
  for (int which = 0; which < 3; ++which) {
    SameAnswers<CPowerRequestLists>(
        "Display/PC/AllowDisplaysPreventPC", text, probes,
        [&](CPowerRequestLists& l, std::wstring_view t) {
          // The lookups ask all three lists even though only one was loaded, so a save that
          // spilled into another list would also show.
          l.Load(which == 0 ? t : L"", which == 1 ? t : L"", which == 2 ? t : L"");
        },
        [&](const CPowerRequestLists& l) {
          return which == 0   ? l.SaveDisplay()
                 : which == 1 ? l.SavePC()
                              : l.SaveAllowDisplaysPreventPC();
        },
        [](const CPowerRequestLists& l, const std::wstring& name, const std::wstring&) {
          return std::vector<bool>{l.IsDisplaySleepBlocker(name), l.IsSystemSleepBlocker(name),
                                   l.IsAllowedDisplayBlocker(name)};
        });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring text = zp::fuzz::WideFromBytes(data, size);
  // The first byte counts both as text and as the CPU count: (data[0] >> 1) % 70 lies between 0
  // and 69, so 0x9B (155) gives 77 % 70 = 7; empty input gives 0.
  const unsigned cpus = size == 0 ? 0u : static_cast<unsigned>((data[0] >> 1) % 70);
  NullOutput out;
  FixedPlanNames plans;

  // Every list is round-tripped before any meaning check, so a failure here names the list whose
  // written text changed.
  PlainRoundTrip<COocExclusions>("OocExclusions", text);
  PlainRoundTrip<KeyedPatternList<Duplicates::kRemove>>("overrides", text);
  PlainRoundTrip<KeyedPatternList<Duplicates::kKeep>>("ForegroundBoostExclusions", text);
  PlainRoundTrip<KeyedPatternList<Duplicates::kRemove>>("AllowedProcesses", text);
  PlainRoundTrip<KeyedPatternList<Duplicates::kRemove>>("DisallowedProcesses", text);
  PlainRoundTrip<KeyedPatternList<Duplicates::kKeep>>("DisableThreadPriorityBoost", text);
  PlainRoundTrip<KeyedPatternList<Duplicates::kRemove>>("HighPerf", text);
  PlainRoundTrip<KeyedPatternList<Duplicates::kKeep>>("PowerSaver_Exclusions", text);
  PlainRoundTrip<CNameNumberList>("InstanceLimitedProcesses", text);
  PlainRoundTrip<COneTimeThrottleList>("OneTimeProcessThrottles", text);
  PlainRoundTrip<CKeepRunningList>("KeepRunningProcesses", text);
  PlainRoundTrip<KeyedPairList<PairKey::kDefaultIOPriorities>>("DefaultIOPriorities", text);
  PlainRoundTrip<KeyedPairList<PairKey::kDefaultMemoryPriorities>>("DefaultMemoryPriorities", text);
  PlainRoundTrip<KeyedPairList<PairKey::kDefaultPriorities>>("DefaultPriorities", text);
  PlainRoundTrip<CWatchdogRules>("WatchdogRules2", text);
  RoundTrip<CAffinityList>(
      "DefaultAffinities", text, [&](CAffinityList& l, std::wstring_view t) { l.Load(t, cpus); },
      [](const CAffinityList& l) { return l.Save(); });
  // The same plans object serves both load and save, so names turn into GUIDs and back through one
  // table.
  RoundTrip<CPowerSchemeList>(
      "DefaultPowerSchemes", text,
      [&](CPowerSchemeList& l, std::wstring_view t) { l.Load(t, plans); },
      [&](const CPowerSchemeList& l) { return l.Save(plans); });
  RoundTrip<CDisabledProfiles>(
      "DisabledKTProfiles", text,
      [&](CDisabledProfiles& l, std::wstring_view t) { l.Load(out, t); },
      [&](const CDisabledProfiles& l) { return l.Save(out); });
  for (int which = 0; which < 3; ++which) {
    RoundTrip<CPowerRequestLists>(
        "Display/PC/AllowDisplaysPreventPC", text,
        [&](CPowerRequestLists& l, std::wstring_view t) {
          l.Load(which == 0 ? t : L"", which == 1 ? t : L"", which == 2 ? t : L"");
        },
        [&](const CPowerRequestLists& l) {
          return which == 0   ? l.SaveDisplay()
                 : which == 1 ? l.SavePC()
                              : l.SaveAllowDisplaysPreventPC();
        });
  }

  // Lookups: the input is list, name, path and second text at once. Only
  // crashes and sanitizer reports count here.
  const std::wstring_view probe = text.size() > 256 ? std::wstring_view(text).substr(0, 256) : text;
  // Here the whole input is the list and, cut to 256 characters, also the name, path and second
  // text, so patterns from the list meet text that shares their characters.
  COocExclusions exclusions;
  exclusions.Load(text);
  (void)exclusions.IsExcluded(probe, probe, probe, true);
  CPatternList patterns;
  patterns.Load(text);
  (void)patterns.MatchesProbe(probe, probe);
  (void)patterns.AnyQualifiedMatch(probe, probe);
  (void)patterns.AnyAppliesToOwner(probe, probe, probe, true);
  (void)patterns.AnyMatchesTraced(out, probe);
  CPairList io(PairKey::kDefaultIOPriorities);
  io.Load(text);
  (void)io.ValueFor(probe, probe, true);
  CAffinityList affinities;
  affinities.Load(text, cpus);
  (void)affinities.MaskFor(probe, probe, true);
  CWatchdogRules rules;
  rules.Load(text);
  WatchdogRule rule;
  // The loop body is left empty: walking every found rule up to the end is all that is tried.
  for (int index = -1; rules.NextRule(probe, index, probe, rule);) {
  }
  CPowerSchemeList schemes;
  schemes.Load(text, plans);
  (void)schemes.PlanFor(probe, probe);

  // The lists are loaded again from the input inside CheckMeaning, so the lists built above are
  // not reused there.
  CheckMeaning(text, cpus, plans, out);
  return 0;
}
