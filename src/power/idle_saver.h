// The idle power saver: when nobody has touched keyboard or mouse for
// PowerSaver_IdleTime seconds, the machine goes to the plan named by
// PowerSaver_TargetName, and back to the plan it had on the first input.
// The switch is a claim on the active plan in the change ledger, which gives
// back what was beneath it (and, after a kill, what the user had). While the
// saver holds the machine on its plan, a note names the plan it left, where
// companion programs look for it.
#pragma once

#include <cstdint>
#include <string>

#include "config/idle_saver_note.h"
#include "config/settings.h"
#include "ledger/change_ledger.h"
#include "memory/usage_counters.h"
#include "platform/platform.h"
#include "power/vista_power.h"

namespace zp::power {

// What the cycle knows that keeps the saver from engaging.
struct IdleSaverFacts {
  // Processes on PowerSaver_Exclusions that run now.
  std::uint32_t blockers = 0;
  // A process that triggered high-performance mode runs.
  bool high_performance_running = false;
  // An activity profile is active.
  bool profile_active = false;
};

class IdleSaver {
 public:
  // `power` is the cycle's power layer; engagements that switched the plan
  // are counted in `counters`; the plan is switched through `ledger`.
  IdleSaver(platform::Platform& platform, const config::CSettings& settings, CVistaPower& power,
            memory::UsageCounters& counters, ledger::ChangeLedger& ledger);

  // Once per cycle.
  void Step(const IdleSaverFacts& facts);
  // Shutdown: back to the previous plan when engaged.
  void SwitchBack();
  // Start-up, after the ledger has given back what a killed engine left: a
  // note that engine left for companion programs is no longer true.
  void Recover();

  bool armed() const { return armed_; }
  bool engaged() const { return engaged_; }
  // The plan to go back to; empty and all zeros when not engaged.
  const std::wstring& previous_name() const { return previous_name_; }
  const Guid& previous_plan() const { return previous_plan_; }

 private:
  // Milliseconds since the last input; false when that cannot be told.
  bool IdleMs(std::uint32_t* idle);
  void Engage();
  void Return();
  void ForgetNote();

  platform::Platform& platform_;
  const config::CSettings& settings_;
  CVistaPower& power_;
  memory::UsageCounters& counters_;
  ledger::ChangeLedger& ledger_;
  config::IdleSaverNote note_;
  // The note stays while a give-back the ledger could not make yet is due.
  bool note_pending_ = false;
  bool armed_ = false;
  // The target plan was switched to (or the switch was tried) and the user
  // has not come back yet.
  bool engaged_ = false;
  std::wstring previous_name_;
  Guid previous_plan_{};
  Guid target_plan_{};  // the plan the saver switched to; all zeros when none
};

}  // namespace zp::power
