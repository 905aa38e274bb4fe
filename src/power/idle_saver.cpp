#include "power/idle_saver.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "log/debug_trace.h"

namespace zp::power {

IdleSaver::IdleSaver(platform::Platform& platform, const config::CSettings& settings,
                     CVistaPower& power, memory::UsageCounters& counters,
                     config::RecoveryJournal& journal)
    : platform_(platform),
      settings_(settings),
      power_(power),
      counters_(counters),
      note_(journal.idle_saver()) {}

void IdleSaver::Step(const IdleSaverFacts& facts) {
  armed_ = settings_.EnergySaverEnabled;
  if (!armed_ || settings_.PowerSaver_IdleTime == 0) {
    // Turned off while the machine is on the target plan: the user asked
    // for the saver to stop, so the plan they had comes back now rather than
    // at the next input.
    SwitchBack();
    return;
  }
  if (settings_.DisableEnergySaverWhenGameRunning && facts.high_performance_running) return;
  std::uint32_t idle = 0;
  if (!IdleMs(&idle)) return;
  const std::uint64_t idle_limit = static_cast<std::uint64_t>(settings_.PowerSaver_IdleTime) * 1000;
  if (!engaged_) {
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

  // The note comes first: an engine that dies right after the switch must
  // leave behind what to put back. Without it the machine stays on the
  // user's plan (the return then switches to the plan already active).
  if (!note_.WritePlan(active) || !note_.Write(active_name)) {
    log::Trace(platform_.debug,
               L"WARNING: Could not note the power profile to revert to; staying on %s",
               active_name);
    ForgetNote();
    return;
  }
  Guid target;
  if (power_.FindPowerSchemeByName(settings_.PowerSaver_TargetName, &target) &&
      power_.SetActivePowerScheme(target)) {
    counters_.AddEnergySaverMode(1);
    return;
  }
  log::Trace(platform_.debug, L"ERROR switching power profile");
}

void IdleSaver::Return() {
  engaged_ = false;
  if (Activate(previous_plan_, previous_name_)) {
    ForgetNote();
  } else {
    log::Trace(platform_.debug, L"ERROR inducing %s", previous_name_);
  }
  previous_name_.clear();
  previous_plan_ = Guid{};
}

void IdleSaver::SwitchBack() {
  if (engaged_) Return();
}

bool IdleSaver::Activate(const Guid& plan, const std::wstring& name) {
  const std::vector<Guid> plans = power_.EnumeratePowerSchemes();
  if (plan != Guid{} && std::find(plans.begin(), plans.end(), plan) != plans.end()) {
    return power_.SetActivePowerScheme(plan);
  }
  return !name.empty() && power_.SetActivePowerSchemeByName(name);
}

void IdleSaver::ForgetNote() {
  note_.Delete();
  note_.DeletePlan();
}

void IdleSaver::Recover() {
  const std::optional<Guid> plan = note_.ReadPlan();
  if (!note_.Exists() && !plan) return;
  const std::optional<std::wstring> name = note_.Read();
  // A file that is there but cannot be read now is left for the next start
  // unless the GUID alone can put the plan back.
  if (!name && !plan) return;
  if (!plan && name->empty()) {
    // Nothing in it says which plan: it can never be acted on.
    ForgetNote();
    return;
  }
  // Kept when the plan cannot be put back, so the next start tries again.
  if (Activate(plan.value_or(Guid{}), name.value_or(std::wstring()))) ForgetNote();
}

}  // namespace zp::power
