#include "restraint/watchdog.h"

namespace zp::restraint {

Watchdog::Watchdog(platform::Platform& platform, const config::CSettings& settings,
                   ProcessEnder& ender, std::uint32_t processor_count)
    : platform_(platform), settings_(settings), ender_(ender), processor_count_(processor_count) {}

void Watchdog::Evaluate(const process::ProcessView&, WatchdogStates&, std::uint32_t,
                        std::uint64_t) {}

}  // namespace zp::restraint
