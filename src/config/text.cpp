#include "config/text.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/system.h"

namespace zp::config {
namespace {

constexpr std::size_t kUnits = 0x10000;
using FoldTable = std::array<char16_t, kUnits>;

const FoldTable& AsciiFold() {
  static const FoldTable table = [] {
    FoldTable t{};
    for (std::size_t c = 0; c < kUnits; ++c) {
      t[c] = static_cast<char16_t>(c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c);
    }
    return t;
  }();
  return table;
}

// The table in use, published once and never freed: a reader that loaded
// the pointer can always use it.
std::atomic<const FoldTable*> g_fold{nullptr};

const FoldTable& Table() {
  const FoldTable* table = g_fold.load(std::memory_order_acquire);
  return table != nullptr ? *table : AsciiFold();
}

wchar_t Fold(const FoldTable& table, wchar_t c) {
  const auto unit = static_cast<std::uint32_t>(c);
  return unit < kUnits ? static_cast<wchar_t>(table[unit]) : c;
}

}  // namespace

void UseCaseMapping(platform::System& system) {
  // The mapping is the operating system's, one and the same for everything
  // in a process: it is asked for once, by the first caller.
  static std::once_flag once;
  std::call_once(once, [&system] {
    std::vector<wchar_t> upper(kUnits);
    for (std::size_t c = 0; c < kUnits; ++c) upper[c] = static_cast<wchar_t>(c);
    system.UpperCase(upper);
    std::vector<wchar_t> lower_of_upper = upper;
    system.LowerCase(lower_of_upper);
    std::vector<wchar_t> back = lower_of_upper;
    system.UpperCase(back);
    auto table = std::make_unique<FoldTable>();
    for (std::size_t c = 0; c < kUnits; ++c) {
      const wchar_t folded = back[c] == upper[c] ? lower_of_upper[c] : upper[c];
      (*table)[c] = static_cast<char16_t>(folded);
    }
    g_fold.store(table.release(), std::memory_order_release);
  });
}

std::wstring ToLower(std::wstring_view text) {
  const FoldTable& table = Table();
  std::wstring out(text);
  for (wchar_t& c : out) c = Fold(table, c);
  return out;
}

bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  const FoldTable& table = Table();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Fold(table, a[i]) != Fold(table, b[i])) return false;
  }
  return true;
}

}  // namespace zp::config
