// Name patterns and the small text helpers shared by every rule list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zp::config {

// Case-insensitive wildcard match of a process name or full path: "*" any
// run of characters (also none), "?" exactly one character. A leading "~" or
// "!" negates the rest of the pattern. An empty pattern or text never
// matches (and so neither does a negated pattern against an empty text).
// Runs in O(pattern * text) time at worst, however many stars. Folds both
// texts first (see ToLower); the lists hold folded patterns and fold a name
// once per lookup, and call MatchLowered.
bool MatchPattern(std::wstring_view pattern, std::wstring_view text);

// MatchPattern for a pattern and text already folded by ToLower: characters
// compare as they are.
bool MatchLowered(std::wstring_view pattern, std::wstring_view text);

// ToLower of an optional text (a path or second text a lookup may be given).
std::optional<std::wstring> LowerIfGiven(std::optional<std::wstring_view> text);

// An entry of the form pattern ":" qualifier. The split is at the first ":"
// at index 2 or later, so "c:\x\*.exe" keeps its drive colon in the pattern.
struct QualifiedEntry {
  std::wstring_view pattern;
  std::wstring_view qualifier;  // empty when the entry has none
};
QualifiedEntry SplitQualified(std::wstring_view entry);

// Splits a list value at ",", trims each element and skips empty ones.
std::vector<std::wstring_view> TokenizeList(std::wstring_view text);

// TokenizeList with each element lower-cased (the read form of every list
// but DisabledKTProfiles).
std::vector<std::wstring> LowerElements(std::wstring_view text);

// Splits at every occurrence of the separator; keeps empty fields.
std::vector<std::wstring_view> SplitFields(std::wstring_view text, wchar_t separator);

// Splits at the first occurrence of the separator; found is false (and the
// whole text is the head) when there is none.
struct HeadTail {
  std::wstring_view head;
  std::wstring_view tail;
  bool found = false;
};
HeadTail SplitFirst(std::wstring_view text, wchar_t separator);

std::wstring_view Trim(std::wstring_view text);

// Decimal conversion with the rules of the C runtime's _wtoi: leading
// white space, an optional sign, then digits; stops at the first non-digit;
// 0 when there are no digits; saturates at the 32-bit limits. Never fails.
std::int32_t ReadDecimal(std::wstring_view text);

// Two list values read as one (the list keys that are read from an old and
// a new key): joined with "," when both are non-empty.
std::wstring JoinListTexts(std::wstring_view first, std::wstring_view second);

// Joins texts with "," (the written form of every list).
std::wstring JoinList(const std::vector<std::wstring>& elements);

// Keeps the first occurrence of each text (exact comparison), in order.
void RemoveDuplicates(std::vector<std::wstring>& texts);

// The same for records keyed by a text (the name of a paired list): the
// record of the first occurrence, with its value, is kept.
template <typename T, typename KeyOf>
void RemoveDuplicatesBy(std::vector<T>& records, KeyOf key_of) {
  std::unordered_set<std::wstring> seen;
  std::vector<T> kept;
  kept.reserve(records.size());
  for (T& record : records) {
    if (seen.insert(std::wstring(key_of(record))).second) kept.push_back(std::move(record));
  }
  records = std::move(kept);
}

// Index of the first pattern that matches the text, or -1. The patterns are
// folded (as every list holds them); the text is folded here.
int FirstMatchingPatternIndex(const std::vector<std::wstring>& patterns, std::wstring_view text);

}  // namespace zp::config
