/*
 * Parses the structured per-process rules: name;number, name;number;number, name;text;number,
 * alternating name,value pairs and name,affinity pairs. Each element it rejects is reported
 * through the ListReport and the rest are kept. Each Load builds a fresh vector outside the lock
 * and moves it in under the class mutex; Save copies it through Entries and rebuilds the same
 * syntax, lower-cased. Lookups fold the name and the optional path, then compare them with
 * MatchLowered against the stored names, which are already folded. CPairList and CAffinityList
 * read their text with ForEachPair, and CPairList's key decides both how values are checked and
 * what ValueFor returns when nothing matches.
 */
#include "config/rule_records.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "config/pattern.h"
#include "config/text.h"

namespace zp::config {
namespace {

// The name and path come folded (ToLower), as the patterns are.
bool MatchesNameOrPath(const std::wstring& pattern, std::wstring_view name,
                       const std::optional<std::wstring>& path, bool match_paths) {
  // The path is tried only when match_paths is set and a path was given; a match on the name alone
  // is enough either way.
  return MatchLowered(pattern, name) || (match_paths && path && MatchLowered(pattern, *path));
}

std::wstring ElementProblem(std::wstring_view element, const std::wstring& why) {
  return L"element " + Quoted(element) + L": " + why + L"; the element is ignored";
}

std::wstring PairProblem(std::wstring_view name, std::wstring_view value, const std::wstring& why) {
  return L"pair " + Quoted(std::wstring(name) + L"," + std::wstring(value)) + L": " + why +
         L"; the pair is ignored";
}

// Calls take(name, value) for each pair of the alternating elements (see
// PairKey); a last name without a value is reported.
template <typename Take>
void ForEachPair(std::wstring_view text, const ListReport& report, Take take) {
  const std::vector<std::wstring_view> fields = SplitFields(text, L',');
  std::size_t i = 0;
  // Fields alternate name, value. An empty name uses up only its own field, so the next field is
  // read as the name: "a,1,,b,2" gives the pairs (a,1) and (b,2).
  while (i < fields.size()) {
    const std::wstring_view name = Trim(fields[i++]);
    if (name.empty()) continue;
    // A trailing name without a value is reported and ends the scan; the pairs already taken stay.
    if (i == fields.size()) {
      Report(report, L"the last name " + Quoted(name) + L" has no value and is ignored");
      return;
    }
    take(name, Trim(fields[i++]));
  }
}

// Why a value cannot be the key's; nullopt when it can.
std::optional<std::wstring> PairValueProblem(PairKey key, std::wstring_view text,
                                             std::int32_t* value) {
  std::wstring why;
  // A number that does not parse is rejected for every key; only kDefaultPriorities also limits
  // the value to the listed class numbers.
  const std::optional<std::int32_t> number = ReadNumberField(text, &why);
  if (!number) return why;
  if (key == PairKey::kDefaultPriorities) {
    constexpr std::int32_t kClasses[] = {64, 16384, 32, 32768, 128};
    constexpr std::int32_t kRealtime = 256;
    if (*number == kRealtime) {
      return Quoted(Trim(text)) + L" is the realtime class, which a rule never sets";
    }
    if (std::find(std::begin(kClasses), std::end(kClasses), *number) == std::end(kClasses)) {
      return Quoted(Trim(text)) +
             L" is no priority class (64 idle, 16384 below normal, 32 normal, 32768 above "
             L"normal, 128 high)";
    }
  }
  *value = *number;
  return std::nullopt;
}

}  // namespace

void CNameNumberList::Load(std::wstring_view text, const ListReport& report) {
  std::vector<Entry> entries;
  for (std::wstring_view element : TokenizeList(text)) {
    const HeadTail split = SplitFirst(element, L';');
    // An element without ';', or with nothing before it, is rejected, so both ";5" and "foo" are
    // reported.
    if (!split.found || split.head.empty()) {
      Report(report, L"element " + Quoted(element) + L" is not name;number and is ignored");
      continue;
    }
    std::wstring why;
    const std::optional<std::int32_t> number = ReadNumberField(split.tail, &why);
    if (!number) {
      Report(report, ElementProblem(element, L"the number " + why));
      continue;
    }
    // The name is folded for matching; the number is kept as read.
    entries.push_back({ToLower(split.head), *number});
  }
  const std::lock_guard hold(mutex_);
  // present_ records whether the last Load kept at least one entry, so text in which every element
  // was rejected reads as not present.
  present_ = !entries.empty();
  entries_ = std::move(entries);
}

std::wstring CNameNumberList::Save() const {
  std::vector<std::wstring> elements;
  for (const Entry& entry : Entries())
    elements.push_back(entry.name + L';' + std::to_wstring(entry.number));
  return ToLower(JoinList(elements));
}

std::vector<CNameNumberList::Entry> CNameNumberList::Entries() const {
  const std::lock_guard hold(mutex_);
  return entries_;
}

bool CNameNumberList::Present() const {
  const std::lock_guard hold(mutex_);
  return present_;
}

void COneTimeThrottleList::Load(std::wstring_view text, const ListReport& report) {
  std::vector<Entry> entries;
  for (std::wstring_view element : TokenizeList(text)) {
    const HeadTail name = SplitFirst(element, L';');
    const HeadTail values = SplitFirst(name.tail, L';');
    // All three parts must be non-empty, so "x;5;" is rejected because nothing follows the second
    // ';'.
    if (name.head.empty() || values.head.empty() || values.tail.empty()) {
      Report(report, L"element " + Quoted(element) + L" is not name;number;number and is ignored");
      continue;
    }
    std::wstring why;
    // The two numbers are checked in order with the same why buffer, and the report says which of
    // them failed.
    const std::optional<std::int32_t> first = ReadNumberField(values.head, &why);
    if (!first) {
      Report(report, ElementProblem(element, L"the first number " + why));
      continue;
    }
    const std::optional<std::int32_t> second = ReadNumberField(values.tail, &why);
    if (!second) {
      Report(report, ElementProblem(element, L"the second number " + why));
      continue;
    }
    entries.push_back({ToLower(name.head), *first, *second});
  }
  const std::lock_guard hold(mutex_);
  present_ = !entries.empty();
  entries_ = std::move(entries);
}

std::wstring COneTimeThrottleList::Save() const {
  std::vector<std::wstring> elements;
  for (const Entry& entry : Entries()) {
    elements.push_back(entry.name + L';' + std::to_wstring(entry.first) + L';' +
                       std::to_wstring(entry.second));
  }
  return ToLower(JoinList(elements));
}

std::vector<COneTimeThrottleList::Entry> COneTimeThrottleList::Entries() const {
  const std::lock_guard hold(mutex_);
  return entries_;
}

bool COneTimeThrottleList::Present() const {
  const std::lock_guard hold(mutex_);
  return present_;
}

void CKeepRunningList::Load(std::wstring_view text, const ListReport& report) {
  std::vector<Entry> entries;
  for (std::wstring_view element : TokenizeList(text)) {
    const HeadTail name = SplitFirst(element, L';');
    const HeadTail rest = SplitFirst(name.tail, L';');
    // Only the name is required. It is checked after trimming, but the stored name is the
    // untrimmed head, folded.
    if (Trim(name.head).empty()) {
      Report(report, L"element " + Quoted(element) + L" has no name and is ignored");
      continue;
    }
    std::int32_t number = 0;
    // The number is read only when a second ';' exists; otherwise it stays 0, and the text part
    // may be empty.
    if (rest.found) {
      std::wstring why;
      const std::optional<std::int32_t> read = ReadNumberField(rest.tail, &why);
      if (!read) {
        Report(report, ElementProblem(element, L"the number " + why));
        continue;
      }
      number = *read;
    }
    // The text is whatever lies between the first and second ';', folded.
    entries.push_back({ToLower(name.head), ToLower(rest.head), number});
  }
  const std::lock_guard hold(mutex_);
  entries_ = std::move(entries);
}

std::wstring CKeepRunningList::Save() const {
  std::vector<std::wstring> elements;
  for (const Entry& entry : Entries()) {
    // Save always writes all three fields, even when the text was empty or the number was left at
    // 0.
    elements.push_back(entry.name + L';' + entry.text + L';' + std::to_wstring(entry.number));
  }
  return ToLower(JoinList(elements));
}

std::vector<CKeepRunningList::Entry> CKeepRunningList::Entries() const {
  const std::lock_guard hold(mutex_);
  return entries_;
}

// none_ is what ValueFor returns when no entry matches, chosen once from the key: the I/O and
// memory keys have their own no-rule values, and every other key uses kNoPriorityClass.
CPairList::CPairList(PairKey key)
    : key_(key),
      none_(key == PairKey::kDefaultIOPriorities       ? kNoIoPriority
            : key == PairKey::kDefaultMemoryPriorities ? kNoMemoryPriority
                                                       : kNoPriorityClass) {}

void CPairList::Load(std::wstring_view text, const ListReport& report) {
  std::vector<Entry> entries;
  // PairValueProblem checks each pair; a rejected pair is reported with both halves and skipped,
  // and the others keep their order.
  ForEachPair(text, report, [&](std::wstring_view name, std::wstring_view value_text) {
    std::int32_t value = 0;
    if (const auto why = PairValueProblem(key_, value_text, &value)) {
      Report(report, PairProblem(name, value_text, *why));
      return;
    }
    entries.push_back({ToLower(name), value});
  });
  // Only the memory-priority key drops repeated names. For other keys a later duplicate stays, but
  // ValueFor never returns it, because the earlier entry with the same name matches first.
  if (key_ == PairKey::kDefaultMemoryPriorities) {
    RemoveDuplicatesBy(entries,
                       [](const Entry& entry) -> const std::wstring& { return entry.name; });
  }
  const std::lock_guard hold(mutex_);
  entries_ = std::move(entries);
}

std::wstring CPairList::Save() const {
  std::vector<std::wstring> elements;
  for (const Entry& entry : Entries()) {
    // 2082 is the I/O lookup's "no rule"; a pair holding it says nothing.
    if (key_ == PairKey::kDefaultIOPriorities && entry.value == kNoIoPriority) continue;
    elements.push_back(entry.name + L',' + std::to_wstring(entry.value));
  }
  return ToLower(JoinList(elements));
}

std::vector<CPairList::Entry> CPairList::Entries() const {
  const std::lock_guard hold(mutex_);
  return entries_;
}

std::int32_t CPairList::ValueFor(std::wstring_view name, std::optional<std::wstring_view> path,
                                 bool match_paths) const {
  // An empty name under the memory key returns the no-rule value without scanning.
  if (key_ == PairKey::kDefaultMemoryPriorities && name.empty()) return none_;
  const std::wstring folded_name = ToLower(name);
  const std::optional<std::wstring> folded_path = LowerIfGiven(path);
  const std::lock_guard hold(mutex_);
  for (const Entry& entry : entries_) {
    // The first matching entry in list order wins.
    if (MatchesNameOrPath(entry.name, folded_name, folded_path, match_paths)) return entry.value;
  }
  return none_;
}

// Acts as a cursor: each call returns the entry at index and advances it, and past the end it
// resets index to 0 and returns false, so a later loop starts over. Each call takes the lock on
// its own, so a Load between calls can change which entry an index refers to.
bool CPairList::Enumerate(std::size_t& index, std::wstring& name, std::int32_t& value) const {
  const std::lock_guard hold(mutex_);
  if (index >= entries_.size()) {
    index = 0;
    return false;
  }
  name = entries_[index].name;
  value = entries_[index].value;
  ++index;
  return true;
}

std::uint64_t CAffinityList::ParseAffinity(std::wstring_view text, unsigned logical_processors) {
  // "all" anywhere in the text selects the low logical_processors bits, so 4 gives 0xF, while 0,
  // or 64 and above, give every bit. The check is case-sensitive, so Load passes lowered text.
  if (text.find(L"all") != std::wstring_view::npos) {
    if (logical_processors == 0 || logical_processors >= 64) return ~std::uint64_t{0};
    return (std::uint64_t{1} << logical_processors) - 1;
  }
  std::uint64_t mask = 0;
  for (std::wstring_view piece : SplitFields(text, L';')) {
    piece = Trim(piece);
    if (piece.empty()) continue;
    // A hyphen at the start is a minus sign, not a range.
    const std::size_t hyphen = piece.find(L'-', 1);
    std::int32_t first = 0;
    std::int32_t last = 0;
    if (hyphen == std::wstring_view::npos) {
      // Each piece is a single CPU or a first-last range, so "0-2;5" sets bits 0, 1, 2 and 5,
      // giving 0x27.
      first = last = ReadDecimal(piece);
    } else {
      first = ReadDecimal(piece.substr(0, hyphen));
      last = ReadDecimal(piece.substr(hyphen + 1));
    }
    // CPUs beyond the mask's 64 bits are ignored; a reversed range is empty.
    if (first < 0) first = 0;
    if (last > 63) last = 63;
    // After clamping, a first above 63 is also above last, so the loop does not run and the shift
    // never goes past 63.
    for (std::int32_t cpu = first; cpu <= last; ++cpu) mask |= std::uint64_t{1} << cpu;
  }
  return mask;
}

std::optional<std::wstring> CAffinityList::AffinityProblem(std::wstring_view text) {
  // Mirrors ParseAffinity's syntax but is stricter: every number must be a whole number from 0 to
  // 63, though a reversed range such as "5-2" still passes.
  if (Trim(text).empty()) return std::wstring(L"the affinity is empty");
  // Any "all" accepts the whole text without checking the other pieces.
  if (ToLower(text).find(L"all") != std::wstring::npos) return std::nullopt;
  for (std::wstring_view piece : SplitFields(text, L';')) {
    piece = Trim(piece);
    if (piece.empty()) continue;
    const std::size_t hyphen = piece.find(L'-', 1);
    const auto cpu = [](std::wstring_view number) {
      const auto parsed = ParseWholeNumber(number);
      return parsed && *parsed >= 0 && *parsed <= 63;
    };
    const bool valid = hyphen == std::wstring_view::npos
                           ? cpu(piece)
                           : cpu(piece.substr(0, hyphen)) && cpu(piece.substr(hyphen + 1));
    if (!valid) return Quoted(piece) + L" is no processor number (0 to 63) or range of them";
  }
  return std::nullopt;
}

std::wstring CAffinityList::FormatAffinity(std::uint64_t mask) {
  std::wstring text;
  int cpu = 0;
  // Collapses each run of set bits into a range, lowest first: 0x27 gives "0-2;5", a single bit
  // gives just its number, and 0 gives an empty string.
  while (cpu < 64) {
    if (((mask >> cpu) & 1) == 0) {
      ++cpu;
      continue;
    }
    int last = cpu;
    while (last + 1 < 64 && ((mask >> (last + 1)) & 1) != 0) ++last;
    if (!text.empty()) text += L';';
    text += std::to_wstring(cpu);
    if (last > cpu) text += L'-' + std::to_wstring(last);
    cpu = last + 1;
  }
  return text;
}

void CAffinityList::Load(std::wstring_view text, unsigned logical_processors,
                         const ListReport& report) {
  std::vector<Entry> entries;
  ForEachPair(text, report, [&](std::wstring_view name, std::wstring_view affinity) {
    if (const auto why = AffinityProblem(affinity)) {
      Report(report, PairProblem(name, affinity, *why));
      return;
    }
    const std::wstring lowered = ToLower(affinity);
    const std::uint64_t mask = ParseAffinity(lowered, logical_processors);
    // A mask of 0, for instance from "5-2", keeps the lowered text so that Save writes it back as
    // read; entries with a non-zero mask store no text.
    entries.push_back({ToLower(name), mask, mask == 0 ? lowered : std::wstring()});
  });
  const std::lock_guard hold(mutex_);
  entries_ = std::move(entries);
}

std::wstring CAffinityList::Save() const {
  std::vector<std::wstring> elements;
  for (const Entry& entry : Entries()) {
    elements.push_back(entry.name + L',' +
                       (entry.mask == 0 ? entry.text : FormatAffinity(entry.mask)));
  }
  return ToLower(JoinList(elements));
}

std::vector<CAffinityList::Entry> CAffinityList::Entries() const {
  const std::lock_guard hold(mutex_);
  return entries_;
}

std::uint64_t CAffinityList::MaskFor(std::wstring_view name, std::optional<std::wstring_view> path,
                                     bool match_paths) const {
  const std::wstring folded_name = ToLower(name);
  const std::optional<std::wstring> folded_path = LowerIfGiven(path);
  const std::lock_guard hold(mutex_);
  std::uint64_t mask = 0;
  for (const Entry& entry : entries_) {
    // Entries whose mask is 0 are skipped, and unlike CPairList::ValueFor the last matching entry
    // wins; 0 comes back when nothing matches.
    if (entry.mask != 0 && MatchesNameOrPath(entry.name, folded_name, folded_path, match_paths)) {
      mask = entry.mask;
    }
  }
  return mask;
}

}  // namespace zp::config
