// The process that owns the foreground window is raised from normal to
// above normal (and, by option, its window's thread from normal to above
// normal) while it is in front; the previous one gets its class back. The
// class is a claim in the change ledger, so a kill gives it back too, and a
// restraint of the same process stacks on it.
#pragma once

#include <cstdint>

#include "config/settings.h"
#include "ledger/change_ledger.h"
#include "platform/platform.h"
#include "process/process_view.h"

namespace zp::restraint {

class ForegroundBooster {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  ForegroundBooster(platform::Platform& platform, const config::CSettings& settings,
                    ledger::ChangeLedger& ledger);

  // Start of a cycle: clears the per-cycle flags.
  void BeginCycle() {
    changed_ = false;
    handled_ = false;
  }
  // Gives back boosts that the settings no longer want.
  void Housekeeping();
  // Reads the foreground window and, when it changed, its owner.
  void Detect();
  // Raises the process if it is the new foreground process.
  void Govern(const process::ProcessView& process);
  // Gives back whatever is boosted.
  void GiveBackAll();

  std::uint32_t foreground_pid() const { return foreground_pid_; }
  std::uint32_t foreground_tid() const { return foreground_tid_; }
  std::uint32_t boosted_pid() const { return boosted_pid_; }
  std::uint32_t boosted_tid() const { return boosted_tid_; }

 private:
  void GiveBackProcess();
  void GiveBackThread();

  platform::Platform& platform_;
  const config::CSettings& settings_;
  ledger::ChangeLedger& ledger_;
  std::uint64_t last_window_ = 0;
  std::uint32_t foreground_pid_ = kNone;
  std::uint32_t foreground_tid_ = kNone;
  bool changed_ = false;
  bool handled_ = false;
  std::uint32_t boosted_pid_ = kNone;
  platform::FileTime boosted_created_ = 0;
  std::uint32_t boosted_tid_ = kNone;
  int boosted_prior_priority_ = 0;
};

}  // namespace zp::restraint
