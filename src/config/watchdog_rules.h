// WatchdogRules2 (section AdvancedRules): rules that the governor cycle
// applies to matching processes. Fields of an element are separated by ";":
//   0 process pattern (optionally ":" qualifier), 1-4 numbers, 5 a large
//   number, 6-7 numbers, 8-9 texts, 10-11 unused (written "-").
// A field whose first character is "-" counts as empty (an empty number is
// 0), so negative numbers cannot be written. Fields are trimmed. An element
// with fewer than 12 fields, or with a number field that is no number, is
// dropped (read as 0, "restart" would be action 0, end); fields after 11 are
// ignored. What the numbers mean belongs to the rule pass. The pattern is
// held lower-cased; the two texts (a program's path and arguments) keep
// their case.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/list_report.h"

namespace zp::config {

struct WatchdogRule {
  std::wstring process;  // pattern, optionally ":" qualifier
  std::int32_t number1 = 0;
  std::int32_t number2 = 0;
  std::int32_t number3 = 0;
  std::int32_t number4 = 0;
  // Read as a 32-bit decimal and sign-extended; written unsigned.
  std::int64_t large = 0;
  std::int32_t number5 = 0;
  std::int32_t number6 = 0;
  std::wstring text1;
  std::wstring text2;

  // The comparison the cycle uses to notice a changed rule: the numbers
  // only, not the pattern or the texts.
  friend bool operator==(const WatchdogRule& a, const WatchdogRule& b) {
    return a.number1 == b.number1 && a.number2 == b.number2 && a.number3 == b.number3 &&
           a.number4 == b.number4 && a.large == b.large && a.number5 == b.number5 &&
           a.number6 == b.number6;
  }
};

// One element's fields; nullopt when it has fewer than 12 or a number field
// is no number, with the reason in *problem when it is given.
std::optional<WatchdogRule> ParseWatchdogRule(std::wstring_view element,
                                              std::wstring* problem = nullptr);
// The written element, without the separating ",".
std::wstring FormatWatchdogRule(const WatchdogRule& rule);

// WatchdogRules2, behind the watchdog lock.
class CWatchdogRules {
 public:
  CWatchdogRules() = default;
  CWatchdogRules(const CWatchdogRules&) = delete;
  CWatchdogRules& operator=(const CWatchdogRules&) = delete;

  void Load(std::wstring_view text, const ListReport& report = {});
  std::wstring Save() const;
  std::vector<WatchdogRule> Rules() const;
  std::size_t Count() const;

  // The next rule after index (start with -1) that applies to the name: its
  // pattern matches the name and its qualifier is empty or equals the second
  // text ignoring case. On success the rule is copied out and index set to
  // it. When index + 1 is already past the end, index becomes -1; otherwise
  // a failed scan leaves it alone.
  bool NextRule(std::wstring_view name, int& index, std::optional<std::wstring_view> second,
                WatchdogRule& rule) const;

 private:
  mutable std::mutex mutex_;
  std::vector<WatchdogRule> rules_;
};

}  // namespace zp::config
