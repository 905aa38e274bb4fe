// Every rule list parses any text, and what it writes reads back to the same
// list: Save(Load(Save(Load(x)))) == Save(Load(x)). The lookups run over the
// loaded lists with the input as name, path and second text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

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

class FixedPlanNames : public PlanNames {
 public:
  std::optional<Guid> GuidOf(std::wstring_view plan_name) override {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (EqualsIgnoreCase(kNames[i], plan_name)) return GuidAt(i);
    }
    return std::nullopt;
  }
  std::wstring NameOf(const Guid& plan) override {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (GuidAt(i) == plan) return kNames[i];
    }
    return {};
  }

 private:
  static Guid GuidAt(std::size_t i) {
    Guid guid;
    guid.bytes[15] = static_cast<std::uint8_t>(i + 1);
    return guid;
  }
  static constexpr const wchar_t* kNames[] = {L"Balanced", L"High performance", L"Power saver", L"b"};
};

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
  List first_list;
  load(first_list, text);
  const std::wstring first = save(first_list);
  List second_list;
  load(second_list, first);
  Check(save(second_list) == first, what);
}

template <PatternKey kKey>
struct KeyedPatternList : CPatternList {
  KeyedPatternList() : CPatternList(kKey) {}
};

template <PairKey kKey>
struct KeyedPairList : CPairList {
  KeyedPairList() : CPairList(kKey) {}
};

template <typename List>
void PlainRoundTrip(const char* what, std::wstring_view text) {
  RoundTrip<List>(
      what, text, [](List& l, std::wstring_view t) { l.Load(t); }, [](const List& l) { return l.Save(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring text = zp::fuzz::WideFromBytes(data, size);
  const unsigned cpus = size == 0 ? 0u : static_cast<unsigned>((data[0] >> 1) % 70);
  NullOutput out;
  FixedPlanNames plans;

  PlainRoundTrip<COocExclusions>("OocExclusions", text);
  PlainRoundTrip<KeyedPatternList<PatternKey::kOocHardCodedExclusionOverrides>>("overrides", text);
  PlainRoundTrip<KeyedPatternList<PatternKey::kForegroundBoostExclusions>>("ForegroundBoostExclusions", text);
  PlainRoundTrip<KeyedPatternList<PatternKey::kAllowedProcesses>>("AllowedProcesses", text);
  PlainRoundTrip<KeyedPatternList<PatternKey::kDisallowedProcesses>>("DisallowedProcesses", text);
  PlainRoundTrip<KeyedPatternList<PatternKey::kDisableThreadPriorityBoost>>("DisableThreadPriorityBoost", text);
  PlainRoundTrip<KeyedPatternList<PatternKey::kAutomaticHighPerfModeProcessPaths>>("HighPerf", text);
  PlainRoundTrip<KeyedPatternList<PatternKey::kPowerSaverExclusions>>("PowerSaver_Exclusions", text);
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
  RoundTrip<CPowerSchemeList>(
      "DefaultPowerSchemes", text, [&](CPowerSchemeList& l, std::wstring_view t) { l.Load(t, plans); },
      [&](const CPowerSchemeList& l) { return l.Save(plans); });
  RoundTrip<CDisabledProfiles>(
      "DisabledKTProfiles", text, [&](CDisabledProfiles& l, std::wstring_view t) { l.Load(out, t); },
      [&](const CDisabledProfiles& l) { return l.Save(out); });
  for (int which = 0; which < 3; ++which) {
    RoundTrip<CPowerRequestLists>(
        "Display/PC/AllowDisplaysPreventPC", text,
        [&](CPowerRequestLists& l, std::wstring_view t) {
          l.Load(which == 0 ? t : L"", which == 1 ? t : L"", which == 2 ? t : L"");
        },
        [&](const CPowerRequestLists& l) {
          return which == 0 ? l.SaveDisplay() : which == 1 ? l.SavePC() : l.SaveAllowDisplaysPreventPC();
        });
  }

  // Lookups: the input is list, name, path and second text at once. Only
  // crashes and sanitizer reports count here.
  const std::wstring_view probe = text.size() > 256 ? std::wstring_view(text).substr(0, 256) : text;
  COocExclusions exclusions;
  exclusions.Load(text);
  (void)exclusions.IsExcluded(probe, probe, probe, true);
  CPatternList patterns(PatternKey::kPowerSaverExclusions);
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
  for (int index = -1; rules.NextRule(probe, index, probe, rule);) {
  }
  CPowerSchemeList schemes;
  schemes.Load(text, plans);
  (void)schemes.PlanFor(probe, probe);
  return 0;
}
