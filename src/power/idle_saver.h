// The idle power saver: when nobody has touched keyboard or mouse for
// PowerSaver_IdleTime seconds, the machine goes to the plan named by
// PowerSaver_TargetName, and back to the plan it had on the first input.
// While it is away from that plan a note says which plan to go back to, so
// that a start after a crash can put it back.
#pragma once

#include <cstdint>
#include <string>

#include "config/recovery_journal.h"
#include "config/settings.h"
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
  // are counted in `counters`; the plan to go back to is noted in `journal`.
  IdleSaver(platform::Platform& platform, const config::CSettings& settings, CVistaPower& power,
            memory::UsageCounters& counters, config::RecoveryJournal& journal);

  // Once per cycle.
  void Step(const IdleSaverFacts& facts);
  // Shutdown: back to the previous plan when engaged.
  void SwitchBack();
  // Start-up: a note left behind by an engine that did not end in order
  // puts its plan back; the note goes once the plan is active again.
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
  // The plan with the GUID when it is still in the store, else the first
  // plan with the name.
  bool Activate(const Guid& plan, const std::wstring& name);
  void ForgetNote();

  platform::Platform& platform_;
  const config::CSettings& settings_;
  CVistaPower& power_;
  memory::UsageCounters& counters_;
  config::IdleSaverNote& note_;
  bool armed_ = false;
  // The target plan was switched to (or the switch was tried) and the user
  // has not come back yet.
  bool engaged_ = false;
  std::wstring previous_name_;
  Guid previous_plan_{};
};

}  // namespace zp::power
