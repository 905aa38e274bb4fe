/*
 * Keeps the per-process rule lists, either as lower-cased pattern vectors or as sorted sets; Load
 * replaces a list wholesale and Save turns it back into INI text. Parsing and case folding run
 * before the lock is taken, so the lock covers only the swap or the scan of the entries.
 * CPatternList's lock is optional: CPowerRequestLists holds three lock-less pattern lists and
 * guards them with its own mutex instead. Matching calls MatchLowered with the entry's pattern
 * first and the folded text second, except where MatchesProbe tests a qualifier.
 */
#include "config/rule_lists.h"

#include <utility>

#include "config/pattern.h"
#include "config/text.h"
#include "log/debug_trace.h"

namespace zp::config {
CPatternList::CPatternList(ListLock lock) : locked_(lock == ListLock::kOwn) {}

// Without a lock of its own this returns an empty unique_lock that owns no mutex, so every method
// can write the same guard line and it does nothing when destroyed.
std::unique_lock<std::mutex> CPatternList::Hold() const {
  return locked_ ? std::unique_lock<std::mutex>(mutex_) : std::unique_lock<std::mutex>();
}

void CPatternList::Load(std::wstring_view text, Duplicates duplicates) {
  // Parsing and duplicate removal run outside the lock, so a lookup during a reload sees the old
  // list until the single move below.
  std::vector<std::wstring> entries = LowerElements(text);
  if (duplicates == Duplicates::kRemove) RemoveDuplicates(entries);
  const auto hold = Hold();
  entries_ = std::move(entries);
}

std::wstring CPatternList::Save() const {
  std::wstring text;
  {
    const auto hold = Hold();
    text = JoinList(entries_);
  }
  // Only the join runs under the lock; the joined copy is folded after the lock is released.
  return ToLower(text);
}

std::vector<std::wstring> CPatternList::Entries() const {
  const auto hold = Hold();
  return entries_;
}

bool CPatternList::Empty() const {
  const auto hold = Hold();
  return entries_.empty();
}

bool CPatternList::AnyMatches(std::wstring_view text) const {
  const auto hold = Hold();
  return FirstMatchingPatternIndex(entries_, text) >= 0;
}

bool CPatternList::AnyMatchesTraced(platform::DebugOutput& out,
                                    std::wstring_view name_or_path) const {
  // The trace lines show the caller's text as given, while matching uses the folded copy.
  const std::wstring text(name_or_path);
  const std::wstring folded = ToLower(text);
  const auto hold = Hold();
  bool found = false;
  for (const std::wstring& pattern : entries_) {
    log::Trace(out, L"Compare %s to %s", text, pattern);
    // The scan stops at the first match, so only the patterns up to and including that one are
    // traced.
    if (MatchLowered(pattern, folded)) {
      log::Trace(out, L"Match found: %s", pattern);
      found = true;
      break;
    }
  }
  log::Trace(out, L"Returning %s", found ? L"true" : L"false");
  return found;
}

bool CPatternList::ContainsIgnoreCase(std::wstring_view name) const {
  const std::wstring folded = ToLower(name);
  const auto hold = Hold();
  for (const std::wstring& entry : entries_) {
    // Plain equality with the folded name, against entries folded on Load: "Foo.EXE" finds
    // "foo.exe", but "foo*" matches only the literal text "foo*".
    if (entry == folded) return true;
  }
  return false;
}

bool CPatternList::AnyQualifiedMatch(std::wstring_view name,
                                     std::optional<std::wstring_view> second) const {
  // Without a second text no entry can apply, so the list is not even locked.
  if (!second) return false;
  const std::wstring folded_name = ToLower(name);
  const std::wstring folded_second = ToLower(*second);
  const auto hold = Hold();
  for (const std::wstring& entry : entries_) {
    // Entries without a qualifier are skipped here, whereas in AnyAppliesToOwner and IsExcluded
    // they apply to every owner.
    const QualifiedEntry split = SplitQualified(entry);
    if (!split.qualifier.empty() && MatchLowered(split.pattern, folded_name) &&
        MatchLowered(split.qualifier, folded_second)) {
      return true;
    }
  }
  return false;
}

bool CPatternList::MatchesProbe(std::wstring_view probe,
                                std::optional<std::wstring_view> second) const {
  const std::wstring folded = ToLower(probe);
  const QualifiedEntry split = SplitQualified(folded);
  // Here the caller's second text is the pattern and the probe's qualifier is the text, the
  // reverse of the other qualified lookups; the check does not depend on the entries, so it runs
  // once, before the lock.
  if (!split.qualifier.empty() && second && !MatchLowered(ToLower(*second), split.qualifier))
    return false;
  const auto hold = Hold();
  for (const std::wstring& pattern : entries_) {
    if (MatchLowered(pattern, split.pattern)) return true;
  }
  return false;
}

bool CPatternList::AnyAppliesToOwner(std::wstring_view name, std::optional<std::wstring_view> path,
                                     std::wstring_view owner, bool match_paths) const {
  const std::wstring folded_name = ToLower(name);
  const std::optional<std::wstring> folded_path = LowerIfGiven(path);
  const std::wstring folded_owner = ToLower(owner);
  const auto hold = Hold();
  for (const std::wstring& entry : entries_) {
    const QualifiedEntry split = SplitQualified(entry);
    // An entry whose qualifier does not match the owner is passed over; an entry without a
    // qualifier applies to any owner.
    if (!split.qualifier.empty() && !MatchLowered(split.qualifier, folded_owner)) continue;
    if (MatchLowered(split.pattern, folded_name) ||
        (match_paths && folded_path && MatchLowered(split.pattern, *folded_path))) {
      return true;
    }
  }
  return false;
}

CPowerRequestLists::CPowerRequestLists() = default;

void CPowerRequestLists::Load(std::wstring_view display, std::wstring_view pc,
                              std::wstring_view allow_displays_prevent_pc) {
  // The outer lock covers all three loads, so a lookup never sees a new Display list alongside an
  // old PC list.
  const std::lock_guard hold(mutex_);
  display_.Load(display, Duplicates::kRemove);
  pc_.Load(pc, Duplicates::kRemove);
  // AllowDisplaysPreventPC keeps duplicates, the default, unlike the other two lists.
  allow_.Load(allow_displays_prevent_pc);
}

std::wstring CPowerRequestLists::SaveDisplay() const {
  const std::lock_guard hold(mutex_);
  return display_.Save();
}

std::wstring CPowerRequestLists::SavePC() const {
  const std::lock_guard hold(mutex_);
  return pc_.Save();
}

std::wstring CPowerRequestLists::SaveAllowDisplaysPreventPC() const {
  const std::lock_guard hold(mutex_);
  return allow_.Save();
}

bool CPowerRequestLists::IsDisplaySleepBlocker(std::wstring_view name) const {
  const std::lock_guard hold(mutex_);
  return display_.AnyMatches(name);
}

bool CPowerRequestLists::IsSystemSleepBlocker(std::wstring_view name) const {
  const std::lock_guard hold(mutex_);
  return pc_.AnyMatches(name);
}

bool CPowerRequestLists::IsAllowedDisplayBlocker(std::wstring_view name) const {
  const std::lock_guard hold(mutex_);
  return allow_.AnyMatches(name);
}

void COocExclusions::Load(std::wstring_view text) {
  // Inserting into the set both sorts the entries and drops equal ones, so Save writes them in set
  // order, not in the order they were read.
  std::vector<std::wstring> elements = LowerElements(text);
  std::set<std::wstring> entries(std::make_move_iterator(elements.begin()),
                                 std::make_move_iterator(elements.end()));
  const std::lock_guard hold(mutex_);
  entries_ = std::move(entries);
}

std::wstring COocExclusions::Save() const {
  // Entries copies the set under the lock; joining and folding run on that copy after the lock is
  // released.
  return ToLower(JoinList(Entries()));
}

std::vector<std::wstring> COocExclusions::Entries() const {
  const std::lock_guard hold(mutex_);
  return {entries_.begin(), entries_.end()};
}

bool COocExclusions::IsExcluded(std::wstring_view name, std::optional<std::wstring_view> second,
                                std::optional<std::wstring_view> path, bool match_paths_too) const {
  const std::wstring folded_name = ToLower(name);
  const std::optional<std::wstring> folded_path = LowerIfGiven(path);
  const std::optional<std::wstring> folded_second = LowerIfGiven(second);
  const std::lock_guard hold(mutex_);
  for (const std::wstring& entry : entries_) {
    const QualifiedEntry split = SplitQualified(entry);
    const bool pattern_matches =
        MatchLowered(split.pattern, folded_name) ||
        (match_paths_too && folded_path && MatchLowered(split.pattern, *folded_path));
    if (!pattern_matches) continue;
    // The first entry whose pattern matches and whose qualifier passes decides. A matching entry
    // without a qualifier excludes whatever the owner, and when no owner is given any qualifier
    // passes.
    if (!folded_second || split.qualifier.empty() || MatchLowered(split.qualifier, *folded_second))
      return true;
  }
  return false;
}

void CDisabledProfiles::Load(platform::DebugOutput& out, std::wstring_view text) {
  std::set<std::wstring, std::less<>> entries;
  // Names are kept as TokenizeList gives them, not folded, so "Game" and "game" become two
  // entries.
  for (std::wstring_view element : TokenizeList(text)) {
    std::wstring name(element);
    log::Trace(out, L"Adding %s to disabled profiles list", name);
    entries.insert(std::move(name));
  }
  const std::lock_guard hold(mutex_);
  entries_ = std::move(entries);
}

std::wstring CDisabledProfiles::Save(platform::DebugOutput& out) const {
  // The trace lines run on a copy, outside the lock.
  const std::vector<std::wstring> entries = Entries();
  for (const std::wstring& name : entries)
    log::Trace(out, L"Writing out disabled KT profile %s", name);
  return JoinList(entries);
}

std::vector<std::wstring> CDisabledProfiles::Entries() const {
  const std::lock_guard hold(mutex_);
  return {entries_.begin(), entries_.end()};
}

bool CDisabledProfiles::IsDisabled(std::wstring_view profile) const {
  const std::lock_guard hold(mutex_);
  // The transparent comparator std::less<> lets find take the string_view without building a
  // wstring.
  return entries_.find(profile) != entries_.end();
}

}  // namespace zp::config
