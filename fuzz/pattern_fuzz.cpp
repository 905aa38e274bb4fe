// MatchPattern against a direct reading of its rules: after a "*" the rest of
// the pattern is tried at every later position whose character can start it
// (memoised here, so the reference stays fast on small inputs). Also checks
// that a leading "!" turns the answer round and that case does not matter.
// Input: pattern, a newline, text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <string>
#include <string_view>
#include <vector>

#include "config/pattern.h"
#include "fuzz_input.h"

namespace {

wchar_t Fold(wchar_t c) {
  return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

class Reference {
 public:
  Reference(std::wstring_view pattern, std::wstring_view text)
      : p_(pattern), t_(text), memo_((pattern.size() + 1) * (text.size() + 1), kUnknown) {}

  bool Match(std::size_t pi, std::size_t ti) {
    signed char& slot = memo_[pi * (t_.size() + 1) + ti];
    if (slot == kUnknown) slot = Compute(pi, ti) ? 1 : 0;
    return slot == 1;
  }

 private:
  static constexpr signed char kUnknown = -1;

  bool CharMatches(std::size_t pi, std::size_t ti) const {
    return p_[pi] == L'?' || Fold(p_[pi]) == Fold(t_[ti]);
  }

  bool Compute(std::size_t pi, std::size_t ti) {
    if (pi == p_.size()) return ti == t_.size();
    if (p_[pi] == L'*') {
      if (pi + 1 == p_.size()) return true;  // a trailing star takes the rest
      for (std::size_t k = ti; k <= t_.size(); ++k) {
        const bool can_start = p_[pi + 1] == L'*' || (k < t_.size() && CharMatches(pi + 1, k));
        if (can_start && Match(pi + 1, k)) return true;
      }
      return false;
    }
    return ti < t_.size() && CharMatches(pi, ti) && Match(pi + 1, ti + 1);
  }

  std::wstring_view p_;
  std::wstring_view t_;
  std::vector<signed char> memo_;
};

bool ReferenceMatch(std::wstring_view pattern, std::wstring_view text) {
  if (pattern.empty() || text.empty()) return false;
  if (pattern.front() == L'~' || pattern.front() == L'!')
    return !ReferenceMatch(pattern.substr(1), text);
  return Reference(pattern, text).Match(0, 0);
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "MatchPattern: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring input = zp::fuzz::WideFromBytes(data, size);
  const std::size_t newline = input.find(L'\n');
  const std::wstring_view all(input);
  const std::wstring_view pattern = all.substr(0, newline);
  const std::wstring_view text =
      newline == std::wstring_view::npos ? std::wstring_view() : all.substr(newline + 1);

  const bool matched = zp::config::MatchPattern(pattern, text);
  // The reference is quadratic in space; keep it to inputs it handles fast.
  if (pattern.size() <= 64 && text.size() <= 256)
    Check(matched == ReferenceMatch(pattern, text), "differs from the reference");
  if (!text.empty()) {
    Check(zp::config::MatchPattern(L"!" + std::wstring(pattern), text) == !matched,
          "\"!\" does not negate");
  }
  std::wstring upper(text);
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  if (zp::config::MatchPattern(pattern, upper) != matched) {
    // Only where upper-casing round-trips is the answer bound to agree.
    bool folds_back = true;
    for (std::size_t i = 0; i < text.size(); ++i)
      folds_back = folds_back && Fold(upper[i]) == Fold(text[i]);
    Check(!folds_back, "case changes the answer");
  }
  return 0;
}
