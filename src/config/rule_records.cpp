#include "config/rule_records.h"

#include <utility>

#include "config/pattern.h"
#include "config/text.h"

namespace zp::config {
namespace {

// The name and path come folded (ToLower), as the patterns are.
bool MatchesNameOrPath(const std::wstring& pattern, std::wstring_view name,
                       const std::optional<std::wstring>& path, bool match_paths) {
  return MatchLowered(pattern, name) || (match_paths && path && MatchLowered(pattern, *path));
}

}  // namespace

void CNameNumberList::Load(std::wstring_view text) {
  std::vector<Entry> entries;
  for (const std::wstring& element : LowerElements(text)) {
    const HeadTail split = SplitFirst(element, L';');
    if (!split.found || split.head.empty()) continue;
    entries.push_back({std::wstring(split.head), ReadDecimal(split.tail)});
  }
  const std::lock_guard hold(mutex_);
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

void COneTimeThrottleList::Load(std::wstring_view text) {
  std::vector<Entry> entries;
  for (const std::wstring& element : LowerElements(text)) {
    const HeadTail name = SplitFirst(element, L';');
    const HeadTail values = SplitFirst(name.tail, L';');
    if (name.head.empty() || values.head.empty() || values.tail.empty()) continue;
    entries.push_back(
        {std::wstring(name.head), ReadDecimal(values.head), ReadDecimal(values.tail)});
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

void CKeepRunningList::Load(std::wstring_view text) {
  std::vector<Entry> entries;
  for (const std::wstring& element : LowerElements(text)) {
    const HeadTail name = SplitFirst(element, L';');
    const HeadTail rest = SplitFirst(name.tail, L';');
    if (name.head.empty()) continue;
    entries.push_back({std::wstring(name.head), std::wstring(rest.head), ReadDecimal(rest.tail)});
  }
  const std::lock_guard hold(mutex_);
  entries_ = std::move(entries);
}

std::wstring CKeepRunningList::Save() const {
  std::vector<std::wstring> elements;
  for (const Entry& entry : Entries()) {
    elements.push_back(entry.name + L';' + entry.text + L';' + std::to_wstring(entry.number));
  }
  return ToLower(JoinList(elements));
}

std::vector<CKeepRunningList::Entry> CKeepRunningList::Entries() const {
  const std::lock_guard hold(mutex_);
  return entries_;
}

CPairList::CPairList(PairKey key)
    : key_(key),
      none_(key == PairKey::kDefaultIOPriorities       ? kNoIoPriority
            : key == PairKey::kDefaultMemoryPriorities ? kNoMemoryPriority
                                                       : kNoPriorityClass) {}

void CPairList::Load(std::wstring_view text) {
  const std::vector<std::wstring> elements = LowerElements(text);
  std::vector<Entry> entries;
  for (std::size_t i = 0; i + 1 < elements.size(); i += 2) {
    entries.push_back({elements[i], ReadDecimal(elements[i + 1])});
  }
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
  if (key_ == PairKey::kDefaultMemoryPriorities && name.empty()) return none_;
  const std::wstring folded_name = ToLower(name);
  const std::optional<std::wstring> folded_path = LowerIfGiven(path);
  const std::lock_guard hold(mutex_);
  for (const Entry& entry : entries_) {
    if (MatchesNameOrPath(entry.name, folded_name, folded_path, match_paths)) return entry.value;
  }
  return none_;
}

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
      first = last = ReadDecimal(piece);
    } else {
      first = ReadDecimal(piece.substr(0, hyphen));
      last = ReadDecimal(piece.substr(hyphen + 1));
    }
    // CPUs beyond the mask's 64 bits are ignored; a reversed range is empty.
    if (first < 0) first = 0;
    if (last > 63) last = 63;
    for (std::int32_t cpu = first; cpu <= last; ++cpu) mask |= std::uint64_t{1} << cpu;
  }
  return mask;
}

std::wstring CAffinityList::FormatAffinity(std::uint64_t mask) {
  std::wstring text;
  int cpu = 0;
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

void CAffinityList::Load(std::wstring_view text, unsigned logical_processors) {
  const std::vector<std::wstring> elements = LowerElements(text);
  std::vector<Entry> entries;
  for (std::size_t i = 0; i + 1 < elements.size(); i += 2) {
    const std::uint64_t mask = ParseAffinity(elements[i + 1], logical_processors);
    entries.push_back({elements[i], mask, mask == 0 ? elements[i + 1] : std::wstring()});
  }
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
    if (entry.mask != 0 && MatchesNameOrPath(entry.name, folded_name, folded_path, match_paths)) {
      mask = entry.mask;
    }
  }
  return mask;
}

}  // namespace zp::config
