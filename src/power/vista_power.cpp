#include "power/vista_power.h"

#include <cstddef>
#include <optional>

#include "log/debug_trace.h"

namespace zp::power {
namespace {

using platform::PowerSource;

constexpr std::uint32_t kReadAccess = platform::kKeyQueryValue | platform::kKeyWow64_64Key;
constexpr std::uint32_t kWriteAccess = platform::kKeyWrite | platform::kKeyWow64_64Key;
constexpr Guid kNoPlan{};

wchar_t FoldAscii(wchar_t c) {
  return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

}  // namespace

bool PlanNamesEqual(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// One of the engine's two plans: where it comes from and what it is called.
struct CVistaPower::CustomPlan {
  Guid source;
  Guid guid;
  const wchar_t* key;
  const wchar_t* english_name;
  const wchar_t* english_description;
  const wchar_t* registry_value;
  const wchar_t* no_loader_message;
  const wchar_t* duplicate_failed_message;
  const wchar_t* no_guid_message;
  bool (CVistaPower::*tune)(const Guid&);
};

CVistaPower::CVistaPower(platform::Platform& platform, ledger::ChangeLedger* ledger, bool quiet)
    : platform_(platform), power_(platform.power), ledger_(ledger) {
  if (ledger_ != nullptr) counters_ = std::make_unique<memory::UsageCounters>(platform);
  if (!platform::IsVistaOrLater(platform.system.Version())) return;
  if (!power_.Available()) {
    if (!quiet) log::Trace(platform_.debug, L"ERROR: Initializing power APIs..");
    return;
  }
  loaded_ = true;
}

CVistaPower::~CVistaPower() = default;

bool CVistaPower::GetPowerSchemeName(const Guid& plan, std::wstring* name) {
  name->clear();
  if (!loaded_) return false;
  std::uint32_t size = 0;
  bool read = power_.ReadFriendlyName(plan, nullptr, &size) == platform::kErrorSuccess && size != 0;
  if (read) read = power_.ReadFriendlyName(plan, name, &size) == platform::kErrorSuccess;
  if (!read) {
    name->clear();
    log::Trace(platform_.debug, L"ERROR Getting Power Profile name %s", *name);
    return false;
  }
  return true;
}

std::vector<Guid> CVistaPower::EnumeratePowerSchemes() {
  std::vector<Guid> plans;
  if (!loaded_) return plans;
  for (std::uint32_t index = 0;; ++index) {
    std::uint32_t size = 0;
    if (power_.Enumerate(index, nullptr, &size) != platform::kErrorMoreData) break;
    // Room for more than the system asked for, as a GUID never needs more.
    size += 256;
    Guid plan;
    if (power_.Enumerate(index, &plan, &size) != platform::kErrorSuccess) break;
    plans.push_back(plan);
  }
  return plans;
}

bool CVistaPower::SetActivePowerScheme(const Guid& plan) {
  return loaded_ && power_.SetActivePlan(plan) == platform::kErrorSuccess;
}

bool CVistaPower::GetActivePowerScheme(Guid* plan) {
  if (!loaded_) return false;
  if (power_.ActivePlan(plan) == platform::kErrorSuccess) return true;
  log::Trace(platform_.debug, L"Fail GetActivePowerScheme");
  return false;
}

bool CVistaPower::GetActivePowerSchemeName(std::wstring* name) {
  name->clear();
  if (!loaded_) return false;
  Guid active;
  if (!GetActivePowerScheme(&active)) return false;
  if (active == cached_active_ && !cached_active_name_.empty()) {
    *name = cached_active_name_;
    return true;
  }
  if (!GetPowerSchemeName(active, &cached_active_name_)) {
    cached_active_ = kNoPlan;
    log::Trace(platform_.debug, L"Could not resolve active power scheme");
    return false;
  }
  cached_active_ = active;
  *name = cached_active_name_;
  return true;
}

bool CVistaPower::FindPowerSchemeByName(std::wstring_view name, Guid* plan) {
  *plan = kNoPlan;
  for (const Guid& candidate : EnumeratePowerSchemes()) {
    std::wstring candidate_name;
    if (!GetPowerSchemeName(candidate, &candidate_name)) continue;
    if (PlanNamesEqual(candidate_name, name)) {
      *plan = candidate;
      return true;
    }
  }
  return false;
}

bool CVistaPower::FindProfilePlanByName(std::wstring_view name, Guid* plan) {
  if (PlanNamesEqual(name, kLegacyHighPerfName)) {
    log::Trace(platform_.debug,
               L"WARNING: Auto translated %s to %s. Should correct KT profile definition!",
               std::wstring(name), kCustomHighPerfName);
    return FindPowerSchemeByName(kCustomHighPerfName, plan);
  }
  return FindPowerSchemeByName(name, plan);
}

bool CVistaPower::SetActivePowerSchemeByName(std::wstring_view name) {
  Guid plan;
  return FindProfilePlanByName(name, &plan) && SetActivePowerScheme(plan);
}

bool CVistaPower::SetMinUnparkedCores(PowerSource source, std::wstring_view plan_name,
                                      std::uint32_t percent) {
  Guid plan;
  if (!FindPowerSchemeByName(plan_name, &plan)) return false;
  const std::uint32_t error = power_.WriteValueIndex(source, plan, platform::kProcessorSubgroup,
                                                     platform::kMinUnparkedCoresSetting, percent);
  if (error != platform::kErrorSuccess) {
    log::Trace(platform_.debug, L"Error setting min unparked cores 0x%x", error);
    return false;
  }
  return true;
}

bool CVistaPower::SetMinUnparkedCoresAC(std::wstring_view plan_name, std::uint32_t percent) {
  return SetMinUnparkedCores(PowerSource::kAc, plan_name, percent);
}

bool CVistaPower::SetMinUnparkedCoresDC(std::wstring_view plan_name, std::uint32_t percent) {
  return SetMinUnparkedCores(PowerSource::kDc, plan_name, percent);
}

bool CVistaPower::GetMinUnparkedCores(PowerSource source, std::wstring_view plan_name,
                                      std::uint32_t* percent) {
  *percent = 0;
  Guid plan;
  if (!FindPowerSchemeByName(plan_name, &plan)) return false;
  std::uint32_t value = 0;
  const std::uint32_t error = power_.ReadValueIndex(source, plan, platform::kProcessorSubgroup,
                                                    platform::kMinUnparkedCoresSetting, &value);
  if (error != platform::kErrorSuccess) {
    log::Trace(platform_.debug,
               source == PowerSource::kAc ? L"PowerReadACValueIndex error 0x%x"
                                          : L"PowerReadDCValueIndex error 0x%x",
               error);
    return false;
  }
  *percent = value;
  return value != 100;
}

bool CVistaPower::GetMinUnparkedCoresAC(std::wstring_view plan_name, std::uint32_t* percent) {
  return GetMinUnparkedCores(PowerSource::kAc, plan_name, percent);
}

bool CVistaPower::GetMinUnparkedCoresDC(std::wstring_view plan_name, std::uint32_t* percent) {
  return GetMinUnparkedCores(PowerSource::kDc, plan_name, percent);
}

bool CVistaPower::ReapplyActiveScheme() {
  if (!loaded_) return false;
  const std::wstring powercfg = platform_.system.SystemFolder() + L"\\powercfg.exe";
  return platform::StartWithCommandLine(platform_.processes, powercfg, L"-setactive scheme_current",
                                        L"");
}

std::uint32_t CVistaPower::WriteValue(PowerSource source, const Guid& plan, const Guid& subgroup,
                                      const Guid& setting, std::uint32_t value) {
  const std::uint32_t error = power_.WriteValueIndex(source, plan, subgroup, setting, value);
  if (error == platform::kErrorSuccess) return error;
  if (setting == platform::kMinUnparkedCoresSetting) {
    log::Trace(platform_.debug, L"Error setting min unparked cores 0x%x", error);
  } else {
    log::Trace(platform_.debug,
               source == PowerSource::kAc ? L"PowerWriteACValueIndex error 0x%x"
                                          : L"PowerWriteDCValueIndex error 0x%x",
               error);
  }
  return error;
}

bool CVistaPower::ApplyHighPerformanceSettings(const Guid& plan) {
  if (!loaded_) return false;
  using platform::kMaxProcessorStateSetting;
  using platform::kMinProcessorStateSetting;
  using platform::kMinUnparkedCoresSetting;
  using platform::kProcessorSubgroup;
  struct Write {
    PowerSource source;
    const Guid& setting;
  };
  const Write writes[] = {
      {PowerSource::kAc, kMinUnparkedCoresSetting},  {PowerSource::kDc, kMinUnparkedCoresSetting},
      {PowerSource::kAc, kMinProcessorStateSetting}, {PowerSource::kAc, kMaxProcessorStateSetting},
      {PowerSource::kDc, kMinProcessorStateSetting}, {PowerSource::kDc, kMaxProcessorStateSetting},
  };
  bool all = true;
  for (const Write& w : writes) {
    if (WriteValue(w.source, plan, kProcessorSubgroup, w.setting, 100) != 0) all = false;
  }
  return all;
}

bool CVistaPower::ApplyPowerSaverSettings(const Guid& plan) {
  if (!loaded_) return false;
  using platform::kProcessorSubgroup;
  struct Write {
    const Guid& subgroup;
    const Guid& setting;
    std::uint32_t value;
  };
  const Write writes[] = {
      {platform::kVideoSubgroup, platform::kDisplayBrightnessSetting, 60},
      {kProcessorSubgroup, platform::kMinUnparkedCoresSetting, 25},
      {kProcessorSubgroup, platform::kMinProcessorStateSetting, 5},
      {kProcessorSubgroup, platform::kMaxProcessorStateSetting, 25},
  };
  bool all = true;
  for (const Write& w : writes) {
    if (WriteValue(PowerSource::kDc, plan, w.subgroup, w.setting, w.value) != 0) all = false;
  }
  return all;
}

void CVistaPower::WriteNameAndDescription(const Guid& plan, std::wstring_view name,
                                          std::wstring_view description) {
  if (power_.WriteFriendlyName(plan, name) != platform::kErrorSuccess) {
    log::Trace(platform_.debug, L"ERROR: Writing friendly name of power profile ...");
  }
  if (power_.WriteDescription(plan, description) != platform::kErrorSuccess) {
    log::Trace(platform_.debug, L"ERROR: Writing description of power profile ...");
  }
}

void CVistaPower::StorePlanGuid(const wchar_t* value, const Guid& plan) {
  std::uint32_t error = 0;
  auto key = platform_.registry.CreateKey(platform::RegistryRoot::kLocalMachine, kPlansKey,
                                          kWriteAccess, &error);
  if (!key) return;
  // Companion programs cope with a missing value; nothing to do on failure.
  key->SetValue(value, platform::kRegBinary, config::GuidBytes(plan));
}

bool CVistaPower::PlanExists(const Guid& plan) {
  std::uint32_t size = 0;
  return power_.ReadFriendlyName(plan, nullptr, &size) == platform::kErrorSuccess;
}

bool CVistaPower::CreateCustomPlan(const CustomPlan& custom, const PlanTexts& texts) {
  if (!loaded_) {
    log::Trace(platform_.debug, custom.no_loader_message);
    return false;
  }
  Guid created = kNoPlan;
  std::uint32_t error = power_.Duplicate(custom.source, custom.guid, &created);
  bool kept = false;
  if (error != platform::kErrorSuccess && PlanExists(custom.guid) && !PlanExists(custom.source)) {
    // Without the stock plan no fresh copy can be made: the old copy is
    // better than none, so it stays.
    log::Trace(platform_.debug, L"WARNING: Stock power profile %s missing, keeping %s",
               platform::GuidText(custom.source), platform::GuidText(custom.guid));
    kept = true;
    error = platform::kErrorSuccess;
    created = custom.guid;
  } else if (error == platform::kErrorAlreadyExists) {
    power_.Delete(custom.guid);
    error = power_.Duplicate(custom.source, custom.guid, &created);
  }
  if (error != platform::kErrorSuccess) {
    log::Trace(platform_.debug, custom.duplicate_failed_message);
    return false;
  }
  if (created == kNoPlan) {
    log::Trace(platform_.debug, custom.no_guid_message);
    return false;
  }
  if (!kept) {
    PlanEntry entry = texts.Entry(custom.key);
    // A plan without a name cannot be told apart in the system's lists, nor
    // found by name again.
    if (entry.name.empty()) {
      entry.name = custom.english_name;
      entry.description = custom.english_description;
    } else if (entry.description.empty()) {
      entry.description = entry.name;
    }
    WriteNameAndDescription(created, entry.name, entry.description);
  }
  (this->*custom.tune)(created);
  StorePlanGuid(custom.registry_value, created);
  return true;
}

bool CVistaPower::CreateCustomHighPerfPlan(const PlanTexts& texts) {
  static const CustomPlan kPlan{platform::kHighPerformancePlan,
                                kCustomHighPerfPlan,
                                kCustomHighPerfKey,
                                kCustomHighPerfName,
                                kCustomHighPerfDescription,
                                kCustomHighPerfValue,
                                L"ERROR: Could not get default HP GUID",
                                L"ERROR: Could not duplicate High Performance power profile",
                                L"ERROR: No GUID retunred from duplicate!",
                                &CVistaPower::ApplyHighPerformanceSettings};
  return CreateCustomPlan(kPlan, texts);
}

bool CVistaPower::CreateCustomPowerSaverPlan(const PlanTexts& texts) {
  static const CustomPlan kPlan{platform::kPowerSaverPlan,
                                kCustomPowerSaverPlan,
                                kCustomPowerSaverKey,
                                kCustomPowerSaverName,
                                kCustomPowerSaverDescription,
                                kCustomPowerSaverValue,
                                L"ERROR: Could not get default ps GUID",
                                L"ERROR: Could not duplicate power profile",
                                L"ERROR: No GUID returned from duplicate!",
                                &CVistaPower::ApplyPowerSaverSettings};
  return CreateCustomPlan(kPlan, texts);
}

bool CVistaPower::InstallCustomPowerProfiles(const PlanTexts& texts) {
  log::Trace(platform_.debug, L"InstallCustomPowerProfiles");
  if (!loaded_) return false;
  const bool high = CreateCustomHighPerfPlan(texts);
  if (!high) log::Trace(platform_.debug, L"Could not initialize HP mode!");
  const bool saver = CreateCustomPowerSaverPlan(texts);
  if (!saver) log::Trace(platform_.debug, L"Could not initialize PS mode!");
  log::Trace(platform_.debug, L"InstallCustomPowerProfiles ends true");
  return high && saver;
}

bool CVistaPower::LookupCustomHighPerfPlan(Guid* plan) {
  *plan = kNoPlan;
  std::uint32_t error = 0;
  if (auto key = platform_.registry.OpenKey(platform::RegistryRoot::kLocalMachine, kPlansKey,
                                            kReadAccess, &error)) {
    std::uint32_t type = 0;
    std::vector<std::byte> data;
    // A value too short for a GUID names no plan.
    if (key->QueryValue(kCustomHighPerfValue, &type, &data) == platform::kErrorSuccess &&
        data.size() >= plan->bytes.size()) {
      for (std::size_t i = 0; i < plan->bytes.size(); ++i) {
        plan->bytes[i] = static_cast<std::uint8_t>(data[i]);
      }
      return true;
    }
  }
  log::Trace(platform_.debug,
             L"Custom hp profile not indicated in registry, trying lookup by name: %s",
             kCustomHighPerfName);
  if (FindPowerSchemeByName(kCustomHighPerfName, plan)) {
    log::Trace(platform_.debug, L"Found GUID for %s", kCustomHighPerfName);
    return true;
  }
  log::Trace(platform_.debug, L"Could NOT find GUID for our custom power profile!");
  return false;
}

bool CVistaPower::GetOrCreateCustomHighPerfPlan(Guid* plan) {
  *plan = kNoPlan;
  bool deleted = false;
  if (loaded_ && LookupCustomHighPerfPlan(plan)) {
    log::Trace(platform_.debug, L"Found existing power profile, had to lookup by reg");
    std::wstring name;
    if (GetPowerSchemeName(*plan, &name)) return true;
    log::Trace(platform_.debug, L"WARNING: Custom power profile has been deleted, recreating");
    deleted = true;
  }
  if (!deleted && FindPowerSchemeByName(kCustomHighPerfName, plan)) {
    log::Trace(platform_.debug,
               L"Found existing power profile, had to lookup by name (missing reg value)");
    return true;
  }
  *plan = kNoPlan;
  if (!loaded_) {
    log::Trace(platform_.debug, L"ERROR: Could not get default high performance GUID");
    return false;
  }
  Guid created = kNoPlan;
  const std::uint32_t error =
      power_.Duplicate(platform::kHighPerformancePlan, std::nullopt, &created);
  if (error != platform::kErrorSuccess && error != platform::kErrorAlreadyExists) {
    log::Trace(platform_.debug, L"ERROR: Could not duplicate power profile");
    return false;
  }
  if (created == kNoPlan) {
    log::Trace(platform_.debug, L"ERROR: No GUID retunred from duplicate!");
    return false;
  }
  *plan = created;
  WriteNameAndDescription(created, kCustomHighPerfName, kCustomHighPerfDescription);
  ApplyHighPerformanceSettings(created);
  StorePlanGuid(kCustomHighPerfValue, created);
  return true;
}

bool CVistaPower::EnterHighPerfMode() {
  log::Trace(platform_.debug, L"EnterHighPerfMode");
  if (ledger_ == nullptr) return false;
  Guid custom;
  if (!GetOrCreateCustomHighPerfPlan(&custom)) {
    log::Trace(platform_.debug, L"ERROR: Could not get or create custom high perf power profile");
    return false;
  }
  log::Trace(platform_.debug, L"Entering high performance mode ...");
  // Without the plan to give back (the active one cannot be read) the
  // ledger makes no change.
  if (ledger_->Claim(ledger::Owner::kHighPerformance, ledger::Target::ActivePlan(),
                     ledger::Value::Plan(custom)) == ledger::ClaimResult::kFailed) {
    log::Trace(platform_.debug, L"ERROR: Could not enter high perf mode");
    return false;
  }
  in_high_perf_ = true;
  if (counters_) counters_->AddHighPerfMode(1);
  return true;
}

bool CVistaPower::LeaveHighPerfMode() {
  log::Trace(platform_.debug, L"LeaveHighPerfMode");
  in_high_perf_ = false;
  if (ledger_ == nullptr) return false;
  // A give-back that fails stays with the ledger, which tries again.
  return ledger_->Release(ledger::Owner::kHighPerformance, ledger::Target::ActivePlan());
}

TablePlanTexts BuiltInPlanTexts() {
  TablePlanTexts texts;
  texts.Add({kCustomHighPerfKey, kCustomHighPerfName, kCustomHighPerfDescription});
  texts.Add({kCustomPowerSaverKey, kCustomPowerSaverName, kCustomPowerSaverDescription});
  return texts;
}

}  // namespace zp::power
