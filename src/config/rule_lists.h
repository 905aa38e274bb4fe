// Per-process rule lists made of plain patterns, and the two sorted sets.
//
// Every list reads its INI value with Load (which replaces the list) and
// gives the value to write with Save (lower-cased, elements joined by ",").
// Lookups, Load and Save hold the list's own lock, if it has one, for their
// whole run, so a reload never shows a half-built list. Nothing here throws
// or fails: text that does not parse is skipped or read as 0.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/debug_output.h"

namespace zp::config {

// Whether a pattern list guards its entries with a lock of its own. One
// without is read only by the thread that loads it, or guarded by the list
// that holds it (CPowerRequestLists).
enum class ListLock { kOwn, kNone };

// Whether a load keeps only the first of equal entries (compared after
// folding, order kept).
enum class Duplicates { kKeep, kRemove };

// An ordered list of patterns. Used for OocHardCodedExclusionOverrides,
// ForegroundBoostExclusions, AllowedProcesses, DisallowedProcesses,
// DisableThreadPriorityBoost (load it from
// JoinListTexts(DisableThreadPriorityBoostBoost, DisableThreadPriorityBoost);
// it is written back under DisableThreadPriorityBoost only),
// AutomaticHighPerfModeProcessPaths and PowerSaver_Exclusions; without a
// lock of its own inside CPowerRequestLists. Which lists drop duplicates
// is the settings catalogue's to say.
class CPatternList {
 public:
  explicit CPatternList(ListLock lock = ListLock::kOwn);
  CPatternList(const CPatternList&) = delete;
  CPatternList& operator=(const CPatternList&) = delete;

  void Load(std::wstring_view text, Duplicates duplicates = Duplicates::kKeep);
  std::wstring Save() const;
  // A copy of the entries (lower-cased, in list order).
  std::vector<std::wstring> Entries() const;
  bool Empty() const;

  // Any pattern matches the text. OocHardCodedExclusionOverrides ("is
  // built-in exclusion overridden"), Display, PC, AllowDisplaysPreventPC.
  bool AnyMatches(std::wstring_view text) const;
  // AutomaticHighPerfModeProcessPaths: AnyMatches with a trace line per
  // pattern compared and the answer.
  bool AnyMatchesTraced(platform::DebugOutput& out, std::wstring_view name_or_path) const;
  // DisableThreadPriorityBoost: the name equals an entry ignoring case; no
  // wildcards.
  bool ContainsIgnoreCase(std::wstring_view name) const;
  // ForegroundBoostExclusions: an entry applies only when its pattern matches
  // the name, a second text is given, the entry has a qualifier and the
  // qualifier (as a pattern) matches the second text.
  bool AnyQualifiedMatch(std::wstring_view name, std::optional<std::wstring_view> second) const;
  // PowerSaver_Exclusions: the probe is split like a qualified entry. With a
  // qualifier part and a second text, the second text (as a pattern) must
  // match the qualifier part, else false; then true when any pattern
  // matches the probe's name part.
  bool MatchesProbe(std::wstring_view probe, std::optional<std::wstring_view> second) const;
  // DisallowedProcesses and AllowedProcesses as the rule pass reads them: an
  // entry applies when its qualifier, if any, matches the owner (the
  // qualifier is the pattern, the owner the text, as in OocExclusions; a
  // user's name is never read as a pattern) and its pattern matches the
  // name or, with match_paths and a path given, the path.
  bool AnyAppliesToOwner(std::wstring_view name, std::optional<std::wstring_view> path,
                         std::wstring_view owner, bool match_paths) const;

 private:
  std::unique_lock<std::mutex> Hold() const;

  bool locked_;
  mutable std::mutex mutex_;
  std::vector<std::wstring> entries_;
};

// Display, PC and AllowDisplaysPreventPC: three pattern lists behind one
// shared lock (duplicates are removed from Display and PC only).
class CPowerRequestLists {
 public:
  CPowerRequestLists();
  CPowerRequestLists(const CPowerRequestLists&) = delete;
  CPowerRequestLists& operator=(const CPowerRequestLists&) = delete;

  void Load(std::wstring_view display, std::wstring_view pc,
            std::wstring_view allow_displays_prevent_pc);
  std::wstring SaveDisplay() const;
  std::wstring SavePC() const;
  std::wstring SaveAllowDisplaysPreventPC() const;

  bool IsDisplaySleepBlocker(std::wstring_view name) const;
  bool IsSystemSleepBlocker(std::wstring_view name) const;
  bool IsAllowedDisplayBlocker(std::wstring_view name) const;

 private:
  mutable std::mutex mutex_;
  CPatternList display_{ListLock::kNone};
  CPatternList pc_{ListLock::kNone};
  CPatternList allow_{ListLock::kNone};
};

// OocExclusions: a sorted set of (optionally qualified) patterns behind the
// restraint-exclusion lock; written in set order.
class COocExclusions {
 public:
  COocExclusions() = default;
  COocExclusions(const COocExclusions&) = delete;
  COocExclusions& operator=(const COocExclusions&) = delete;

  void Load(std::wstring_view text);
  std::wstring Save() const;
  std::vector<std::wstring> Entries() const;

  // "is restraint-excluded": an entry's pattern must match the name or, with
  // match_paths_too (MatchExclusionsByPathnameToo) and a path given, the
  // path; it then applies when no second text (the owner) is given, or it
  // has no qualifier, or its qualifier (as a pattern) matches the second
  // text.
  bool IsExcluded(std::wstring_view name, std::optional<std::wstring_view> second,
                  std::optional<std::wstring_view> path, bool match_paths_too) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::wstring> entries_;
};

// DisabledKTProfiles: a sorted set of profile names, case kept, behind the
// profile-list lock. Load and Save trace each name.
class CDisabledProfiles {
 public:
  CDisabledProfiles() = default;
  CDisabledProfiles(const CDisabledProfiles&) = delete;
  CDisabledProfiles& operator=(const CDisabledProfiles&) = delete;

  void Load(platform::DebugOutput& out, std::wstring_view text);
  std::wstring Save(platform::DebugOutput& out) const;
  std::vector<std::wstring> Entries() const;

  // Exact, case-sensitive membership.
  bool IsDisabled(std::wstring_view profile) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::wstring, std::less<>> entries_;
};

}  // namespace zp::config
