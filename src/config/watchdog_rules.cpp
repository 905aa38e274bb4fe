/*
 * Reads and writes the semicolon-separated watchdog rule elements, and keeps the loaded list
 * behind one mutex. ParseWatchdogRule checks the field count and the seven number fields before it
 * builds anything. FormatWatchdogRule writes a rule back so that reading it again gives the same
 * fields. Load parses every element outside the lock, folds each pattern and swaps the whole list
 * in. Rules, Count, Save and NextRule all read under the same mutex, and NextRule walks forward
 * from an index the caller keeps between calls.
 */
#include "config/watchdog_rules.h"

#include <utility>

#include "config/pattern.h"
#include "config/text.h"

namespace zp::config {
namespace {

constexpr std::size_t kFields = 12;

// Trims the field first, then blanks any field that starts with "-", so "-", "-5" and "  -x " all
// read as empty.
std::wstring_view FieldText(std::wstring_view field) {
  field = Trim(field);
  return !field.empty() && field.front() == L'-' ? std::wstring_view() : field;
}

std::int32_t FieldNumber(std::wstring_view field) {
  return ReadDecimal(FieldText(field));
}

// An empty text is written as "-", which FieldText reads back as empty again.
std::wstring Written(const std::wstring& text) {
  return text.empty() ? L"-" : text;
}

}  // namespace

std::optional<WatchdogRule> ParseWatchdogRule(std::wstring_view element, std::wstring* problem) {
  const std::vector<std::wstring_view> f = SplitFields(element, L';');
  if (f.size() < kFields) {
    if (problem != nullptr) {
      *problem = L"rule " + Quoted(element) + L" has " + std::to_wstring(f.size()) +
                 L" fields of the 12 a rule needs and is ignored";
    }
    return std::nullopt;
  }
  // Fields 1 to 7 are checked before a rule is built, so one bad number drops the whole element.
  // An empty field or one starting with "-" passes this check and reads as 0.
  for (std::size_t i = 1; i <= 7; ++i) {
    const std::wstring_view number = FieldText(f[i]);
    if (!number.empty() && !ParseWholeNumber(number)) {
      if (problem != nullptr) {
        *problem = L"rule " + Quoted(element) + L": field " + std::to_wstring(i) + L" " +
                   Quoted(number) + L" is not a number; the rule is ignored";
      }
      return std::nullopt;
    }
  }
  WatchdogRule rule;
  rule.process = FieldText(f[0]);
  rule.number1 = FieldNumber(f[1]);
  rule.number2 = FieldNumber(f[2]);
  rule.number3 = FieldNumber(f[3]);
  rule.number4 = FieldNumber(f[4]);
  rule.large = FieldNumber(f[5]);
  rule.number5 = FieldNumber(f[6]);
  rule.number6 = FieldNumber(f[7]);
  rule.text1 = FieldText(f[8]);
  rule.text2 = FieldText(f[9]);
  return rule;
}

std::wstring FormatWatchdogRule(const WatchdogRule& rule) {
  std::wstring text = Written(rule.process);
  // Numbers are written as held, so a 0 that came from an empty field is written back as "0", not
  // "-".
  for (std::int32_t number : {rule.number1, rule.number2, rule.number3, rule.number4}) {
    text += L';' + std::to_wstring(number);
  }
  // The cast follows the unsigned form: a large of -1 would be written as 18446744073709551615.
  text += L';' + std::to_wstring(static_cast<std::uint64_t>(rule.large));
  text += L';' + std::to_wstring(rule.number5);
  text += L';' + std::to_wstring(rule.number6);
  // Fields 10 and 11 are not read by the parser, and they are always written as "-".
  text += L';' + Written(rule.text1) + L';' + Written(rule.text2) + L";-;-";
  return text;
}

void CWatchdogRules::Load(std::wstring_view text, const ListReport& report) {
  std::vector<WatchdogRule> rules;
  // Only the pattern is folded, as every list folds its patterns; a
  // program's path and its arguments reach it as the user wrote them.
  for (const std::wstring_view element : TokenizeList(text)) {
    std::wstring problem;
    if (std::optional<WatchdogRule> rule = ParseWatchdogRule(element, &problem)) {
      rule->process = ToLower(rule->process);
      rules.push_back(std::move(*rule));
    } else {
      Report(report, problem);
    }
  }
  // The lock covers only the swap, so a reader sees either the old list or the new one, whole.
  const std::lock_guard hold(mutex_);
  rules_ = std::move(rules);
}

std::wstring CWatchdogRules::Save() const {
  std::vector<std::wstring> elements;
  // Rules() returns a copy taken under the lock, so formatting runs without holding it.
  for (const WatchdogRule& rule : Rules()) elements.push_back(FormatWatchdogRule(rule));
  return JoinList(elements);
}

std::vector<WatchdogRule> CWatchdogRules::Rules() const {
  const std::lock_guard hold(mutex_);
  return rules_;
}

std::size_t CWatchdogRules::Count() const {
  const std::lock_guard hold(mutex_);
  return rules_.size();
}

bool CWatchdogRules::NextRule(std::wstring_view name, int& index,
                              std::optional<std::wstring_view> second, WatchdogRule& rule) const {
  const std::wstring folded_name = ToLower(name);
  const std::lock_guard hold(mutex_);
  // Example: an index of -1 starts the scan at 0. An index of 2 with three rules gives a start of
  // 3, which is past the end, so index becomes -1 and the call returns false.
  const std::size_t start = index < 0 ? 0 : static_cast<std::size_t>(index) + 1;
  if (start >= rules_.size()) {
    index = -1;
    return false;
  }
  for (std::size_t i = start; i < rules_.size(); ++i) {
    const QualifiedEntry split = SplitQualified(rules_[i].process);
    // Both sides are folded: the pattern was folded in Load and the name above.
    if (!MatchLowered(split.pattern, folded_name)) continue;
    // A qualified rule applies only when the caller passes a second text equal to the qualifier
    // ignoring case; with no second text, the rule is skipped.
    if (!split.qualifier.empty() && !(second && EqualsIgnoreCase(*second, split.qualifier)))
      continue;
    rule = rules_[i];
    index = static_cast<int>(i);
    return true;
  }
  return false;
}

}  // namespace zp::config
