// CVistaPower: the engine's door to the power-plan interface. Plan-level
// operations (names, enumeration, the active plan, lookup by friendly name,
// core parking, processor and display settings), the engine's own two plans
// and high-performance mode. Every power-plan user in the engine goes
// through one of these; each user owns its own instance and uses it from one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/guid.h"
#include "ledger/change_ledger.h"
#include "memory/usage_counters.h"
#include "platform/platform.h"
#include "power/plan_texts.h"

namespace zp::power {

using platform::Guid;

// The engine's plans, with the GUIDs they are installed under.
inline constexpr Guid kCustomHighPerfPlan = platform::MakeGuid(
    0xC54D89C6, 0xD8F0, 0x4BC6, {0xBD, 0x6F, 0xB8, 0xD4, 0xF1, 0xED, 0xAA, 0x68});
inline constexpr Guid kCustomPowerSaverPlan = platform::MakeGuid(
    0x22901212, 0xB918, 0x4C66, {0xA0, 0x1C, 0xF0, 0x9D, 0xA0, 0x66, 0x46, 0x4D});
inline constexpr const wchar_t* kCustomHighPerfKey = L"C54D89C6-D8F0-4BC6-BD6F-B8D4F1EDAA68";
inline constexpr const wchar_t* kCustomPowerSaverKey = L"22901212-B918-4C66-A01C-F09DA066464D";

// The name the custom high-performance plan is found and re-created by, and
// the English texts of both plans, used when the plan-name source has none.
inline constexpr const wchar_t* kCustomHighPerfName = L"Zephara Ultra Performance";
inline constexpr const wchar_t* kCustomHighPerfDescription =
    L"Maximizes system performance by engaging all CPU cores at full clock speed.";
inline constexpr const wchar_t* kCustomPowerSaverName = L"Zephara Endurance";
inline constexpr const wchar_t* kCustomPowerSaverDescription =
    L"Reduces energy consumption, especially when the top priority is a long-lasting mobile "
    L"session.";
// Old activity profiles name the custom plan by this.
inline constexpr const wchar_t* kLegacyHighPerfName = L"rare high performance";

// Where companion programs find the custom plans' GUIDs: machine-wide,
// 64-bit view, REG_BINARY of 16 bytes.
inline constexpr const wchar_t* kPlansKey = L"Software\\Corvanta\\Dedodezo";
inline constexpr const wchar_t* kCustomHighPerfValue = L"CustomHighPerfGUID";
inline constexpr const wchar_t* kCustomPowerSaverValue = L"CustomPowerSaverGUID";

// A plan's name compared as the power layer does: A-Z fold to a-z, nothing
// else folds.
bool PlanNamesEqual(std::wstring_view a, std::wstring_view b);

// The English texts above, for when no localised source is at hand.
TablePlanTexts BuiltInPlanTexts();

class CVistaPower {
 public:
  // With a ledger the instance runs high-performance mode: it switches plans
  // through the ledger and counts its entries in the usage counters, so that
  // instance opens their mutex and change events.
  // A missing power interface is traced ("ERROR: Initializing power
  // APIs..") unless `quiet`: the engine's other instances leave that to the
  // governor's, so that it is said once per start.
  explicit CVistaPower(platform::Platform& platform, ledger::ChangeLedger* ledger = nullptr,
                       bool quiet = false);
  ~CVistaPower();
  CVistaPower(const CVistaPower&) = delete;
  CVistaPower& operator=(const CVistaPower&) = delete;

  bool IsLoaded() const { return loaded_; }

  bool GetPowerSchemeName(const Guid& plan, std::wstring* name);
  // All plans in the system's enumeration order.
  std::vector<Guid> EnumeratePowerSchemes();
  bool SetActivePowerScheme(const Guid& plan);
  bool GetActivePowerScheme(Guid* plan);
  bool GetActivePowerSchemeName(std::wstring* name);
  // The first plan in enumeration order whose friendly name matches; all
  // zeros and false when none does.
  bool FindPowerSchemeByName(std::wstring_view name, Guid* plan);
  bool SetActivePowerSchemeByName(std::wstring_view name);
  // The plan a profile document names: as FindPowerSchemeByName, with the
  // engine's old name for its high-performance plan taken for the new one.
  bool FindProfilePlanByName(std::wstring_view name, Guid* plan);

  // Minimum unparked cores (percent) of the plan with that name. A written
  // value takes effect on the active plan only after ReapplyActiveScheme.
  bool SetMinUnparkedCoresAC(std::wstring_view plan_name, std::uint32_t percent);
  bool SetMinUnparkedCoresDC(std::wstring_view plan_name, std::uint32_t percent);
  // True when core parking is in effect on the plan (the value is not 100);
  // *percent is the value read, 0 when none could be read.
  bool GetMinUnparkedCoresAC(std::wstring_view plan_name, std::uint32_t* percent);
  bool GetMinUnparkedCoresDC(std::wstring_view plan_name, std::uint32_t* percent);
  // Starts powercfg to re-apply the active plan; true when it started.
  bool ReapplyActiveScheme();

  // Tune a freshly duplicated custom plan.
  bool ApplyHighPerformanceSettings(const Guid& plan);
  bool ApplyPowerSaverSettings(const Guid& plan);

  // The engine's own plans, (re)made as fresh copies of the stock ones under
  // their fixed GUIDs, named from `texts`.
  bool InstallCustomPowerProfiles(const PlanTexts& texts);
  bool CreateCustomHighPerfPlan(const PlanTexts& texts);
  bool CreateCustomPowerSaverPlan(const PlanTexts& texts);
  // The custom high-performance plan: the registry's GUID, else by name.
  bool LookupCustomHighPerfPlan(Guid* plan);
  // As above, and re-created under a new GUID when it has gone.
  bool GetOrCreateCustomHighPerfPlan(Guid* plan);

  // Claims the active plan for the custom high-performance plan; Leave
  // releases the claim, and the ledger gives back whatever the plan was
  // beneath it (the user's, or another owner's while that one still holds
  // the machine), unless somebody chose a plan meanwhile.
  bool EnterHighPerfMode();
  bool LeaveHighPerfMode();
  bool in_high_perf() const { return in_high_perf_; }

 private:
  struct CustomPlan;
  bool CreateCustomPlan(const CustomPlan& plan, const PlanTexts& texts);
  // The plan is in the store (its name can be asked for).
  bool PlanExists(const Guid& plan);
  bool SetMinUnparkedCores(platform::PowerSource source, std::wstring_view plan_name,
                           std::uint32_t percent);
  bool GetMinUnparkedCores(platform::PowerSource source, std::wstring_view plan_name,
                           std::uint32_t* percent);
  std::uint32_t WriteValue(platform::PowerSource source, const Guid& plan, const Guid& subgroup,
                           const Guid& setting, std::uint32_t value);
  void WriteNameAndDescription(const Guid& plan, std::wstring_view name,
                               std::wstring_view description);
  void StorePlanGuid(const wchar_t* value, const Guid& plan);

  platform::Platform& platform_;
  platform::PowerPlans& power_;
  bool loaded_ = false;
  Guid cached_active_{};
  std::wstring cached_active_name_;
  // Entered and not yet left.
  bool in_high_perf_ = false;
  std::unique_ptr<memory::UsageCounters> counters_;
  ledger::ChangeLedger* ledger_ = nullptr;
};

}  // namespace zp::power
