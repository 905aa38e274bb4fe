// Rule lists whose elements carry values: ";"-structured elements and the
// alternating name,value lists. Same conventions as rule_lists.h: Load
// replaces the list, Save gives the lower-cased written form, each list has
// its own lock that Load, Save and every lookup hold and nothing throws. An
// element whose number is no whole number of 32 bits is dropped (and told to
// the report) rather than read as 0, which would end every instance of a
// program or pin it to CPU 0.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/list_report.h"

namespace zp::config {

// InstanceLimitedProcesses (name ";" maximum count) and ProcessThrottles
// (name ";" value). An element without ";", starting with ";" or whose
// number is no number is skipped. Present() tells whether the last load accepted any element (the
// instance-limits-present and, together with COneTimeThrottleList, the
// throttles-present flag).
class CNameNumberList {
 public:
  struct Entry {
    std::wstring name;
    std::int32_t number = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  CNameNumberList() = default;
  CNameNumberList(const CNameNumberList&) = delete;
  CNameNumberList& operator=(const CNameNumberList&) = delete;

  void Load(std::wstring_view text, const ListReport& report = {});
  std::wstring Save() const;
  std::vector<Entry> Entries() const;
  bool Present() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  bool present_ = false;
};

// OneTimeProcessThrottles: name ";" first ";" second, accepted only when all
// three parts are non-empty and both numbers are numbers. Present() feeds the
// throttles-present flag.
class COneTimeThrottleList {
 public:
  struct Entry {
    std::wstring name;
    std::int32_t first = 0;
    std::int32_t second = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  COneTimeThrottleList() = default;
  COneTimeThrottleList(const COneTimeThrottleList&) = delete;
  COneTimeThrottleList& operator=(const COneTimeThrottleList&) = delete;

  void Load(std::wstring_view text, const ListReport& report = {});
  std::wstring Save() const;
  std::vector<Entry> Entries() const;
  bool Present() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  bool present_ = false;
};

// KeepRunningProcesses: name ";" text ";" number. An element with an empty
// name is skipped; a missing text reads as empty and a missing number as 0,
// a number that is no number skips the element.
class CKeepRunningList {
 public:
  struct Entry {
    std::wstring name;
    std::wstring text;
    std::int32_t number = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  CKeepRunningList() = default;
  CKeepRunningList(const CKeepRunningList&) = delete;
  CKeepRunningList& operator=(const CKeepRunningList&) = delete;

  void Load(std::wstring_view text, const ListReport& report = {});
  std::wstring Save() const;
  std::vector<Entry> Entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The keys held as alternating name,value elements
// ("name1,value1,name2,value2"). Where a name is due an empty element is a
// stray comma and is skipped; where a value is due it is the name's missing
// value, so that the pairs after it keep their values. A pair whose value
// the key cannot take is skipped, and so is a last name without a value.
enum class PairKey {
  // Lookup gives 2082 for no rule; pairs holding 2082 are not written.
  kDefaultIOPriorities,
  // Lookup gives -1 for no rule (also for an empty name); duplicate names
  // are removed at load, the first value kept.
  kDefaultMemoryPriorities,
  // Priority classes (idle 64, below normal 16384, normal 32, above normal
  // 32768, high 128, written in decimal); no other value, realtime (256)
  // least of all, which starves the machine's own threads. Lookup gives 0
  // for no rule: no priority class has the value 0.
  kDefaultPriorities,
};

// DefaultIOPriorities, DefaultMemoryPriorities and DefaultPriorities.
class CPairList {
 public:
  struct Entry {
    std::wstring name;
    std::int32_t value = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  static constexpr std::int32_t kNoIoPriority = 2082;
  static constexpr std::int32_t kNoMemoryPriority = -1;
  static constexpr std::int32_t kNoPriorityClass = 0;

  explicit CPairList(PairKey key);
  CPairList(const CPairList&) = delete;
  CPairList& operator=(const CPairList&) = delete;

  void Load(std::wstring_view text, const ListReport& report = {});
  std::wstring Save() const;
  std::vector<Entry> Entries() const;

  // The value of the first entry whose pattern matches the name or, with
  // match_paths (MatchWildcardsToPathnames) and a path given, the path;
  // NoneValue() when none does.
  std::int32_t ValueFor(std::wstring_view name, std::optional<std::wstring_view> path,
                        bool match_paths) const;
  std::int32_t NoneValue() const { return none_; }

  // Walks the entries one call at a time: the entry at index and true, the
  // index moved on; false and the index reset to 0 past the end.
  bool Enumerate(std::size_t& index, std::wstring& name, std::int32_t& value) const;

 private:
  PairKey key_;
  std::int32_t none_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// DefaultAffinities: alternating name and affinity text, paired as in
// CPairList. The affinity text is CPU numbers (0 to 63) and ranges
// "first-last" joined by ";"; "all" anywhere in it selects every logical
// processor of the machine. A pair whose text is anything else is skipped.
class CAffinityList {
 public:
  struct Entry {
    std::wstring name;
    std::uint64_t mask = 0;
    // The affinity text as read, kept only for a rule that selects no
    // processor, so that the rule is written back as the user wrote it.
    std::wstring text{};
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  CAffinityList() = default;
  CAffinityList(const CAffinityList&) = delete;
  CAffinityList& operator=(const CAffinityList&) = delete;

  // logical_processors: the machine's count; 64 or more selects all 64
  // bits, 0 (unknown) all ones as well.
  void Load(std::wstring_view text, unsigned logical_processors, const ListReport& report = {});
  // A rule with mask 0 (no affinity to set, skipped by MaskFor) is written
  // with the text it was read from: formatted, mask 0 would be an empty
  // element, which vanishes on the next load and shifts every later pair.
  std::wstring Save() const;
  std::vector<Entry> Entries() const;

  // The mask of the last entry with a non-zero mask whose pattern matches
  // the name or, with match_paths and a path given, the path (later rules
  // overwrite earlier ones); 0 when none.
  std::uint64_t MaskFor(std::wstring_view name, std::optional<std::wstring_view> path,
                        bool match_paths) const;

  static std::uint64_t ParseAffinity(std::wstring_view text, unsigned logical_processors);
  // Why the text is no affinity text; nullopt when it is one.
  static std::optional<std::wstring> AffinityProblem(std::wstring_view text);
  // CPU numbers and runs ("0-3;5"); "" for mask 0.
  static std::wstring FormatAffinity(std::uint64_t mask);

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace zp::config
