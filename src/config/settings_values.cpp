/*
 * Gives the defaults of the three restraint thresholds that depend on the logical-processor count,
 * each read from a 32-entry table at count minus one. A count of 0 returns the field's own default
 * in SettingValues, and a count above 32 returns the table's last entry.
 */
#include "config/settings_values.h"

#include <array>

namespace zp::config {
namespace {

// Busier machines get lower thresholds: one process's share of the whole
// machine shrinks as processors are added.
constexpr std::array<std::int32_t, 32> kTotalBeforeRestraint = {
    75, 45, 40, 23, 18, 18, 17, 11, 11, 10, 10, 9, 8, 8, 8, 5,
    5,  5,  5,  5,  5,  5,  5,  5,  5,  5,  5,  5, 5, 5, 5, 5};
constexpr std::array<std::uint32_t, 32> kPerProcessBeforeRestraint = {
    64, 32, 20, 15, 10, 10, 9, 8, 8, 8, 7, 7, 6, 6, 5, 5,
    4,  4,  4,  4,  4,  4,  4, 4, 4, 4, 4, 4, 4, 2, 2, 2};
constexpr std::array<std::uint32_t, 32> kPerProcessForRestore = {15, 7, 5, 5, 5, 5, 5, 4, 3, 3, 3,
                                                                 3,  2, 2, 2, 2, 2, 1, 1, 1, 1, 1,
                                                                 1,  1, 1, 1, 1, 1, 1, 1, 1, 1};

template <typename T>
T ByProcessors(const std::array<T, 32>& table, std::uint32_t processors, T unknown, T many) {
  // Zero means unknown, and it is checked first so that processors - 1 never wraps to a huge
  // unsigned index.
  if (processors == 0) return unknown;
  if (processors > table.size()) return many;
  // With 4 processors this reads index 3, which gives 23 for the total threshold, 15 per process
  // and 5 for restore.
  return table[processors - 1];
}

}  // namespace

std::int32_t DefaultTotalProcessorUsageBeforeRestraint(std::uint32_t processors) {
  return ByProcessors(kTotalBeforeRestraint, processors, 70, 5);
}

std::uint32_t DefaultPerProcessUsageBeforeRestraint(std::uint32_t processors) {
  return ByProcessors(kPerProcessBeforeRestraint, processors, 20u, 2u);
}

std::uint32_t DefaultPerProcessUsageForRestore(std::uint32_t processors) {
  return ByProcessors(kPerProcessForRestore, processors, 5u, 1u);
}

}  // namespace zp::config
