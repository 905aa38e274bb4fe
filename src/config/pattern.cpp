#include "config/pattern.h"

#include <algorithm>
#include <climits>

#include "config/text.h"

namespace zp::config {
namespace {

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f';
}

// "*" and "?" without negation. Greedy with one backtrack point (the last
// star): a later star makes every earlier choice final, so no position is
// tried twice per star and the worst case stays O(pattern * text). It gives
// the same answers as trying the rest of the pattern at every position after
// each star.
bool MatchWildcards(std::wstring_view pattern, std::wstring_view text) {
  const auto fixed = static_cast<std::size_t>(
      std::count_if(pattern.begin(), pattern.end(), [](wchar_t c) { return c != L'*'; }));
  if (text.size() < fixed) return false;

  constexpr std::size_t kNone = std::wstring_view::npos;
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = kNone;  // index of the last star seen
  std::size_t resume = 0;    // text index the last star's run ends at
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != kNone) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

}  // namespace

bool MatchPattern(std::wstring_view pattern, std::wstring_view text) {
  return MatchLowered(ToLower(pattern), ToLower(text));
}

bool MatchLowered(std::wstring_view pattern, std::wstring_view text) {
  if (pattern.empty() || text.empty()) return false;
  // Each leading "~" or "!" negates the rest; counted instead of recursing so
  // a long run of them cannot exhaust the stack. The rest being empty is a
  // non-match that the negation turns round.
  bool negate = false;
  while (!pattern.empty() && (pattern.front() == L'~' || pattern.front() == L'!')) {
    negate = !negate;
    pattern.remove_prefix(1);
  }
  const bool matched = !pattern.empty() && MatchWildcards(pattern, text);
  return negate ? !matched : matched;
}

std::optional<std::wstring> LowerIfGiven(std::optional<std::wstring_view> text) {
  if (!text) return std::nullopt;
  return ToLower(*text);
}

QualifiedEntry SplitQualified(std::wstring_view entry) {
  if (entry.size() > 2) {
    const std::size_t colon = entry.find(L':', 2);
    if (colon != std::wstring_view::npos) return {entry.substr(0, colon), entry.substr(colon + 1)};
  }
  return {entry, {}};
}

std::wstring_view Trim(std::wstring_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::wstring_view> SplitFields(std::wstring_view text, wchar_t separator) {
  std::vector<std::wstring_view> fields;
  for (;;) {
    const std::size_t at = text.find(separator);
    fields.push_back(text.substr(0, at));
    if (at == std::wstring_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return fields;
}

std::vector<std::wstring_view> TokenizeList(std::wstring_view text) {
  std::vector<std::wstring_view> elements;
  for (std::wstring_view field : SplitFields(text, L',')) {
    field = Trim(field);
    if (!field.empty()) elements.push_back(field);
  }
  return elements;
}

std::vector<std::wstring> LowerElements(std::wstring_view text) {
  std::vector<std::wstring> elements;
  for (std::wstring_view element : TokenizeList(text)) elements.push_back(ToLower(element));
  return elements;
}

HeadTail SplitFirst(std::wstring_view text, wchar_t separator) {
  const std::size_t at = text.find(separator);
  if (at == std::wstring_view::npos) return {text, {}, false};
  return {text.substr(0, at), text.substr(at + 1), true};
}

std::int32_t ReadDecimal(std::wstring_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  std::int64_t value = 0;
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT_MIN) : INT_MAX;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    if (value > limit) {
      value = limit;
      break;
    }
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::wstring JoinListTexts(std::wstring_view first, std::wstring_view second) {
  std::wstring joined(first);
  if (!first.empty() && !second.empty()) joined += L',';
  joined += second;
  return joined;
}

std::wstring JoinList(const std::vector<std::wstring>& elements) {
  std::wstring joined;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i != 0) joined += L',';
    joined += elements[i];
  }
  return joined;
}

void RemoveDuplicates(std::vector<std::wstring>& texts) {
  RemoveDuplicatesBy(texts, [](const std::wstring& text) -> const std::wstring& { return text; });
}

int FirstMatchingPatternIndex(const std::vector<std::wstring>& patterns, std::wstring_view text) {
  const std::wstring folded = ToLower(text);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (MatchLowered(patterns[i], folded)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace zp::config
