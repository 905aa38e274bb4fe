// status: what a user asks of a governor running in the background.
#include <algorithm>
#include <optional>

#include "config/text.h"
#include "ctl/commands.h"
#include "ctl/json_writer.h"
#include "engine/engine_process.h"
#include "engine/hidden_window.h"
#include "memory/usage_counters.h"
#include "power/vista_power.h"
#include "process/process_enumerator.h"
#include "profiles/profile_registry.h"

namespace zp::ctl {
namespace {

// FILETIME counts 100 ns ticks, so uptime in seconds is a tick difference divided by this.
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

// The pid and creation time of the process taken as the engine; started is a FILETIME.
struct EngineProcessInfo {
  platform::Pid pid = 0;
  platform::FileTime started = 0;
};

// The engine's process: the oldest process of the engine's image name
// other than this one (a "/exit" caller of the same name lives briefly).
std::optional<EngineProcessInfo> FindEngineProcess(platform::Platform& platform) {
  // The snapshot walk visits every process. The lambda keeps the one with the earliest creation
  // time among those whose image name matches the engine's, ignoring case.
  process::TpaList tpa;
  process::ProcessEnumerator enumerator(platform, tpa);
  std::optional<EngineProcessInfo> found;
  const platform::Pid self = platform.processes.CurrentId();
  enumerator.WalkSnapshot([&](const process::SnapshotEntry& entry) {
    // The companion's own process is skipped, as it may share the engine's image name.
    if (entry.pid() == self) return;
    if (!config::EqualsIgnoreCase(entry.ImageName(), engine::EngineProcess::kExeName)) return;
    if (!found || entry.creation_time() < found->started) {
      found = EngineProcessInfo{entry.pid(), entry.creation_time()};
    }
  });
  return found;
}

// Formats as hh:mm:ss, with a day prefix only when the day count is nonzero. For example, 90061
// seconds gives 1d 01:01:01, and 59 gives 00:00:59.
std::wstring Duration(std::uint64_t seconds) {
  const std::uint64_t days = seconds / 86400;
  seconds %= 86400;
  wchar_t text[64];
  std::swprintf(text, 64, L"%02u:%02u:%02u", static_cast<unsigned>(seconds / 3600),
                static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  return (days != 0 ? std::to_wstring(days) + L"d " : L"") + text;
}

// The name and GUID text of a power plan, as status shows it.
struct PlanInfo {
  std::wstring name;
  std::wstring guid;
};

}  // namespace

std::optional<std::uint32_t> QueryResponsiveness(platform::Platform& platform) {
  // The window's thread runs at idle priority: on a busy machine it answers
  // late, which is what the figure is about.
  return engine::QueryEngineResponsiveness(platform, 2000);
}

int Status(Context& context, const ParsedArguments& args) {
  platform::Platform& platform = context.platform;
  // The process is searched for only when an instance mutex shows the engine runs. running can be
  // true with no process found, and then pid and uptime stay unknown.
  const bool running = EngineRunning(platform);
  std::optional<EngineProcessInfo> process;
  if (running) process = FindEngineProcess(platform);
  std::optional<std::uint64_t> uptime;
  if (process && process->started != 0) {
    const platform::FileTime now = platform.clock.SystemTimeAsFileTime();
    // A start time later than now leaves uptime unknown rather than giving a negative span.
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
      // Each of the engine's two custom plans is listed only when a scheme of that name is found.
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
  // With --json the same facts go out as one JSON object on one line; absent values become null
  // and an empty plan list becomes an empty array.
  if (args.Has(L"json")) {
    JsonWriter json;
    json.OpenObject();
    json.Key(L"running").Bool(running);
    json.Key(L"pid").NumberOrNull(process ? std::optional(process->pid) : std::nullopt);
    json.Key(L"uptime_seconds").NumberOrNull(uptime);
    json.Key(L"profile");
    if (profile) {
      json.OpenObject()
          .Key(L"name")
          .String(profile->profile)
          .Key(L"display_name")
          .String(profile->display_name)
          .CloseObject();
    } else {
      json.Null();
    }
    const auto write_plan = [&json](const PlanInfo& plan) {
      json.OpenObject().Key(L"name").String(plan.name).Key(L"guid").String(plan.guid).CloseObject();
    };
    json.Key(L"power_plan");
    if (active_plan) {
      write_plan(*active_plan);
    } else {
      json.Null();
    }
    json.Key(L"engine_plans").OpenArray();
    for (const PlanInfo& plan : engine_plans) write_plan(plan);
    json.CloseArray();
    json.Key(L"responsiveness").NumberOrNull(responsiveness);
    json.Key(L"counters").OpenObject();
    // Counters are written in kCounters order, each read by name at output time.
    for (const wchar_t* name : kCounters) json.Key(name).Number(counters.Read(name));
    json.CloseObject();
    json.CloseObject();
    out.Out(json.Text() + L"\n");
    return kExitOk;
  }

  // Text output follows the same order as the JSON: engine, profile, plans, responsiveness in
  // percent, then every counter, one per line.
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
