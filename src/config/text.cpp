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

// The table in use. Readers load the pointer once per call; a table once
// published is never freed, so a reader never sees it go away.
std::atomic<const FoldTable*> g_fold{nullptr};
std::mutex g_install;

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
  // Every settings object installs the mapping of its machine, and a
  // machine's mapping does not change: the one installed last is not asked
  // again.
  static const platform::System* installed_from = nullptr;
  {
    const std::lock_guard hold(g_install);
    if (installed_from == &system) return;
  }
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

  // An equal table is not published again, so the tables kept stay few.
  static std::vector<std::unique_ptr<FoldTable>> kept;
  const std::lock_guard hold(g_install);
  installed_from = &system;
  if (*table == Table()) return;
  kept.push_back(std::move(table));
  g_fold.store(kept.back().get(), std::memory_order_release);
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
