// status: what a user asks of a governor running in the background.
#include <algorithm>
#include <optional>

#include "config/text.h"
#include "ctl/commands.h"
#include "ctl/json_text.h"
#include "engine/engine_process.h"
#include "memory/usage_counters.h"
#include "power/vista_power.h"
#include "process/process_enumerator.h"
#include "profiles/profile_registry.h"

namespace zp::ctl {
namespace {

inline constexpr std::uint64_t kFileTimeTicksPerSecond = 10'000'000;

// The counters, in the order they are shown; the times are FILETIMEs.
constexpr const wchar_t* kCounters[] = {
    L"Restraints",
    L"Duration",
    L"Threads",
    L"TrimvaneRuns",
    L"TrimvaneProcesses",
    L"TrimvaneMegabytes",
    L"TrimvaneMegabytesToday",
    L"EnergySaverMode",
    L"HPMode",
    L"VolturnInducementCount",
    L"LastRestraintTime",
    L"LastTrimTime",
};

struct EngineProcessInfo {
  platform::Pid pid = 0;
  platform::FileTime started = 0;
};

// The engine's process: the oldest process of the engine's image name
// other than this one (a "/exit" caller of the same name lives briefly).
std::optional<EngineProcessInfo> FindEngineProcess(platform::Platform& platform) {
  process::TpaList tpa;
  process::ProcessEnumerator enumerator(platform, tpa);
  std::optional<EngineProcessInfo> found;
  const platform::Pid self = platform.processes.CurrentId();
  enumerator.WalkSnapshot([&](const process::SnapshotEntry& entry) {
    if (entry.pid() == self) return;
    if (!config::EqualsIgnoreCase(entry.ImageName(), engine::EngineProcess::kExeName)) return;
    if (!found || entry.creation_time() < found->started) {
      found = EngineProcessInfo{entry.pid(), entry.creation_time()};
    }
  });
  return found;
}

std::wstring Duration(std::uint64_t seconds) {
  const std::uint64_t days = seconds / 86400;
  seconds %= 86400;
  wchar_t text[64];
  std::swprintf(text, 64, L"%02u:%02u:%02u", static_cast<unsigned>(seconds / 3600),
                static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  return (days != 0 ? std::to_wstring(days) + L"d " : L"") + text;
}

struct PlanInfo {
  std::wstring name;
  std::wstring guid;
};

}  // namespace

// There is no platform interface to the engine's hidden window yet; the
// query goes here once there is.
std::optional<std::uint32_t> QueryResponsiveness(platform::Platform&) {
  return std::nullopt;
}

int Status(Context& context, const ParsedArguments& args) {
  platform::Platform& platform = context.platform;
  const bool running = EngineRunning(platform);
  std::optional<EngineProcessInfo> process;
  if (running) process = FindEngineProcess(platform);
  std::optional<std::uint64_t> uptime;
  if (process && process->started != 0) {
    const platform::FileTime now = platform.clock.SystemTimeAsFileTime();
    if (now >= process->started) uptime = (now - process->started) / kFileTimeTicksPerSecond;
  }
  const auto profile = profiles::ProfileRegistry(platform).ReadProfile();

  std::optional<PlanInfo> active_plan;
  std::vector<PlanInfo> engine_plans;
  {
    power::CVistaPower power(platform);
    if (power.IsLoaded()) {
      platform::Guid plan{};
      if (power.GetActivePowerScheme(&plan)) {
        std::wstring name;
        power.GetPowerSchemeName(plan, &name);
        active_plan = PlanInfo{name, platform::GuidText(plan)};
      }
      for (const wchar_t* name : {power::kCustomHighPerfName, power::kCustomPowerSaverName}) {
        if (power.FindPowerSchemeByName(name, &plan)) {
          engine_plans.push_back({name, platform::GuidText(plan)});
        }
      }
    }
  }
  const std::optional<std::uint32_t> responsiveness = QueryResponsiveness(platform);
  memory::UsageCounters counters(platform);

  Output& out = context.output;
  if (args.Has(L"json")) {
    JsonObject json;
    json.Bool(L"running", running);
    process ? json.Number(L"pid", process->pid) : json.Null(L"pid");
    uptime ? json.Number(L"uptime_seconds", *uptime) : json.Null(L"uptime_seconds");
    if (profile) {
      JsonObject active;
      active.String(L"name", profile->profile);
      active.String(L"display_name", profile->display_name);
      json.Raw(L"profile", active.Text());
    } else {
      json.Null(L"profile");
    }
    const auto plan_json = [](const PlanInfo& plan) {
      JsonObject object;
      object.String(L"name", plan.name);
      object.String(L"guid", plan.guid);
      return object.Text();
    };
    active_plan ? json.Raw(L"power_plan", plan_json(*active_plan)) : json.Null(L"power_plan");
    std::wstring plans = L"[";
    for (const PlanInfo& plan : engine_plans) {
      plans += (plans.size() > 1 ? L"," : L"") + plan_json(plan);
    }
    json.Raw(L"engine_plans", plans + L"]");
    responsiveness ? json.Number(L"responsiveness", *responsiveness) : json.Null(L"responsiveness");
    JsonObject numbers;
    for (const wchar_t* name : kCounters) numbers.Number(name, counters.Read(name));
    json.Raw(L"counters", numbers.Text());
    out.Out(json.Text() + L"\n");
    return kExitOk;
  }

  std::wstring text = L"engine: ";
  if (!running) {
    text += L"not running\n";
  } else {
    text += L"running";
    if (process) text += L", process " + std::to_wstring(process->pid);
    if (uptime) text += L", up " + Duration(*uptime);
    text += L"\n";
  }
  text += L"profile: " +
          (profile ? profile->profile + L" (" + profile->display_name + L")" : L"none") + L"\n";
  text += L"power plan: " +
          (active_plan ? active_plan->name + L" " + active_plan->guid : L"unknown") + L"\n";
  text += L"engine plans: ";
  if (engine_plans.empty()) text += L"none";
  for (std::size_t i = 0; i < engine_plans.size(); ++i) {
    text += (i != 0 ? L", " : L"") + engine_plans[i].name + L" " + engine_plans[i].guid;
  }
  text += L"\nresponsiveness: " +
          (responsiveness ? std::to_wstring(*responsiveness) + L"%" : std::wstring(L"unknown")) +
          L"\ncounters:\n";
  for (const wchar_t* name : kCounters) {
    text += L"  " + std::wstring(name) + L": " + std::to_wstring(counters.Read(name)) + L"\n";
  }
  out.Out(text);
  return kExitOk;
}

}  // namespace zp::ctl
