#include "power/idle_saver.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "log/debug_trace.h"

namespace zp::power {

IdleSaver::IdleSaver(platform::Platform& platform, const config::CSettings& settings,
                     CVistaPower& power, memory::UsageCounters& counters,
                     ledger::ChangeLedger& ledger)
    : platform_(platform),
      settings_(settings),
      power_(power),
      counters_(counters),
      ledger_(ledger),
      note_(platform) {}

void IdleSaver::Step(const IdleSaverFacts& facts) {
  if (note_pending_ && !ledger_.UserValue(ledger::Target::ActivePlan())) {
    note_pending_ = false;
    ForgetNote();
  }
  armed_ = settings_.EnergySaverEnabled;
  if (!armed_ || settings_.PowerSaver_IdleTime == 0) {
    // Turned off while the machine is on the target plan: the user asked
    // for the saver to stop, so the plan they had comes back now rather than
    // at the next input.
    SwitchBack();
    return;
  }
  std::uint32_t idle = 0;
  if (!IdleMs(&idle)) return;
  const std::uint64_t idle_limit = static_cast<std::uint64_t>(settings_.PowerSaver_IdleTime) * 1000;
  if (!engaged_) {
    // A game holds the saver off. One engaged before the game started still
    // leaves at the first input: the game's plan is claimed above the
    // saver's, so leaving only hands the user's plan on to it.
    if (settings_.DisableEnergySaverWhenGameRunning && facts.high_performance_running) return;
    if (idle >= idle_limit && !facts.profile_active && facts.blockers == 0) Engage();
  } else if (idle <= idle_limit) {
    Return();
  }
}

bool IdleSaver::IdleMs(std::uint32_t* idle) {
  std::uint32_t last_input = 0;
  if (!platform_.desktop.LastInputTick(&last_input)) return false;
  // Both are 32-bit tick counts, so the difference is taken modulo 2^32 and
  // stays right across the wrap every 49.7 days. A last input that is not
  // earlier than now (a difference of 0, or one in the upper half) tells
  // nothing.
  const auto now = static_cast<std::uint32_t>(platform_.clock.TickCount());
  const std::uint32_t since = now - last_input;
  if (since == 0 || since > 0x7FFFFFFFu) return false;
  *idle = since;
  return true;
}

void IdleSaver::Engage() {
  // Without the plan to go back to, the saver cannot promise to give the
  // machine back; it stays away until the plan can be read.
  Guid active;
  std::wstring active_name;
  if (!power_.GetActivePowerScheme(&active) || !power_.GetPowerSchemeName(active, &active_name)) {
    return;
  }
  previous_plan_ = active;
  previous_name_ = active_name;
  engaged_ = true;
  if (PlanNamesEqual(active_name, settings_.PowerSaver_TargetName)) return;

  // The note for companion programs comes first; without it there is no
  // switch. The ledger notes what to give back itself.
  if (!note_.WritePlan(active) || !note_.Write(active_name)) {
    log::Trace(platform_.debug,
               L"WARNING: Could not note the power profile to revert to; staying on %s",
               active_name);
    ForgetNote();
    return;
  }
  Guid target;
  if (power_.FindPowerSchemeByName(settings_.PowerSaver_TargetName, &target) &&
      ledger_.Claim(ledger::Owner::kIdleSaver, ledger::Target::ActivePlan(),
                    ledger::Value::Plan(target)) != ledger::ClaimResult::kFailed) {
    target_plan_ = target;
    counters_.AddEnergySaverMode(1);
    return;
  }
  log::Trace(platform_.debug, L"ERROR switching power profile");
  ForgetNote();
}

void IdleSaver::Return() {
  engaged_ = false;
  // Whatever is beneath the saver's claim comes back, unless somebody chose
  // a plan meanwhile; a give-back that fails stays with the ledger.
  if (ledger_.Release(ledger::Owner::kIdleSaver, ledger::Target::ActivePlan())) {
    ForgetNote();
    // The user deleted their plan while away, so the ledger had nothing to
    // go back to: the first plan of its name stands in for it.
    const std::vector<Guid> plans = power_.EnumeratePowerSchemes();
    Guid active;
    if (target_plan_ != Guid{} && previous_plan_ != Guid{} &&
        std::find(plans.begin(), plans.end(), previous_plan_) == plans.end() &&
        power_.GetActivePowerScheme(&active) && active == target_plan_) {
      power_.SetActivePowerSchemeByName(previous_name_);
    }
  } else {
    log::Trace(platform_.debug, L"ERROR inducing %s", previous_name_);
    note_pending_ = true;
  }
  previous_name_.clear();
  previous_plan_ = Guid{};
  target_plan_ = Guid{};
}

void IdleSaver::SwitchBack() {
  if (engaged_) Return();
}

void IdleSaver::ForgetNote() {
  note_.Delete();
  note_.DeletePlan();
}

void IdleSaver::Recover() {
  if (note_.Exists() || note_.ReadPlan()) ForgetNote();
}

}  // namespace zp::power
