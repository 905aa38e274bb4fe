// The configuration's view of plan names (config::PlanNames), answered by the
// power layer: power-plan rules name plans, the configuration holds GUIDs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/power_profile_map.h"
#include "config/power_schemes.h"
#include "power/vista_power.h"

namespace zp::power {

class PowerPlanNames : public config::PlanNames {
 public:
  // `names` (may be null) gives stock plans their names in the user's
  // language; without it, or where it has none, the plan's name in the
  // store stands in.
  explicit PowerPlanNames(CVistaPower& power, const config::CPowerProfileMap* names = nullptr)
      : power_(power), names_(names) {}

  std::optional<Guid> GuidOf(std::wstring_view plan_name) override {
    Guid plan;
    if (!power_.FindPowerSchemeByName(plan_name, &plan)) return std::nullopt;
    return plan;
  }
  std::wstring NameOf(const Guid& plan) override {
    std::wstring name;
    power_.GetPowerSchemeName(plan, &name);
    return name;
  }
  std::wstring LocalisedName(const Guid& plan) override {
    std::wstring name;
    if (names_ != nullptr) name = names_->GetPlanName(platform::GuidText(plan));
    return name.empty() ? NameOf(plan) : name;
  }

 private:
  CVistaPower& power_;
  const config::CPowerProfileMap* names_;
};

}  // namespace zp::power
