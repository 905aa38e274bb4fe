#include "config/power_schemes.h"

#include <utility>

#include "config/pattern.h"
#include "config/text.h"

namespace zp::config {

void CPowerSchemeList::Load(std::wstring_view text, PlanNames& plans) {
  std::vector<Entry> entries;
  for (std::wstring_view element : TokenizeList(text)) {
    // Only the pattern is lower-cased here: the plan name is looked up as
    // the user wrote it.
    const HeadTail split = SplitFirst(element, L';');
    if (!split.found) continue;
    if (std::optional<Guid> plan = plans.GuidOf(split.tail))
      entries.push_back({ToLower(split.head), *plan});
  }
  RemoveDuplicatesBy(entries,
                     [](const Entry& entry) -> const std::wstring& { return entry.pattern; });
  const std::lock_guard hold(mutex_);
  entries_ = std::move(entries);
}

std::wstring CPowerSchemeList::Save(PlanNames& plans) const {
  std::vector<std::wstring> elements;
  for (const Entry& entry : Entries()) {
    const std::wstring name = plans.NameOf(entry.plan);
    if (!name.empty()) elements.push_back(entry.pattern + L';' + name);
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
      if (MatchLowered(entry.pattern, text)) return entry.plan;
    }
  }
  return std::nullopt;
}

}  // namespace zp::config
