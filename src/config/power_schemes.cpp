#include "config/power_schemes.h"

#include <utility>

#include "config/pattern.h"
#include "config/text.h"

namespace zp::config {

void CPowerSchemeList::Load(std::wstring_view text, PlanNames& plans, const ListReport& report) {
  std::vector<Entry> entries;
  for (std::wstring_view element : TokenizeList(text)) {
    // Only the pattern is lower-cased here: the plan name is looked up as
    // the user wrote it.
    const HeadTail split = SplitFirst(element, L';');
    if (!split.found) {
      Report(report, L"element " + Quoted(element) + L" is not pattern;plan name and is ignored");
      continue;
    }
    // Written lower-cased at the save in any case.
    entries.push_back({ToLower(split.head), plans.GuidOf(split.tail), ToLower(split.tail)});
  }
  RemoveDuplicatesBy(entries,
                     [](const Entry& entry) -> const std::wstring& { return entry.pattern; });
  const std::lock_guard hold(mutex_);
  entries_ = std::move(entries);
}

std::wstring CPowerSchemeList::Save(PlanNames& plans) const {
  std::vector<std::wstring> elements;
  for (const Entry& entry : Entries()) {
    std::wstring name = entry.plan ? plans.NameOf(*entry.plan) : std::wstring();
    if (name.empty()) name = entry.written_name;
    elements.push_back(entry.pattern + L';' + name);
  }
  return ToLower(JoinList(elements));
}

std::vector<CPowerSchemeList::Entry> CPowerSchemeList::Entries() const {
  const std::lock_guard hold(mutex_);
  return entries_;
}

std::optional<Guid> CPowerSchemeList::PlanFor(std::wstring_view name,
                                              std::wstring_view path) const {
  const std::wstring folded_name = ToLower(name);
  const std::wstring folded_path = ToLower(path);
  const std::lock_guard hold(mutex_);
  for (const std::wstring_view text :
       {std::wstring_view(folded_name), std::wstring_view(folded_path)}) {
    for (const Entry& entry : entries_) {
      if (entry.plan && MatchLowered(entry.pattern, text)) return entry.plan;
    }
  }
  return std::nullopt;
}

}  // namespace zp::config
