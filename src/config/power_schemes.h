// DefaultPowerSchemes: pattern ";" power plan name, held as pattern and plan
// GUID. The plan names are resolved through the power layer.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/guid.h"
#include "config/list_report.h"

namespace zp::config {

// The power layer's view of plan names. Names are written lower-cased, so
// GuidOf should compare names without regard to case.
class PlanNames {
 public:
  virtual ~PlanNames() = default;
  // The plan with this (current, localised) name, if any.
  virtual std::optional<Guid> GuidOf(std::wstring_view plan_name) = 0;
  // The plan's current name; empty when the plan no longer exists.
  virtual std::wstring NameOf(const Guid& plan) = 0;
  // What the user's Windows calls this stock plan in the user's language;
  // empty when not known.
  virtual std::wstring LocalisedName(const Guid& plan) { return NameOf(plan); }
};

// DefaultPowerSchemes, behind the power-scheme lock. Load it from
// JoinListTexts(DefaultPowerSchemes, DefaultPowerSchemesEx); it is written
// back under DefaultPowerSchemes only.
class CPowerSchemeList {
 public:
  struct Entry {
    std::wstring pattern;  // lower-cased
    // Empty when the name did not resolve at the load: such an entry applies
    // to nothing, yet it is the user's rule and is written back as written.
    std::optional<Guid> plan;
    std::wstring written_name;  // lower-cased
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  CPowerSchemeList() = default;
  CPowerSchemeList(const CPowerSchemeList&) = delete;
  CPowerSchemeList& operator=(const CPowerSchemeList&) = delete;

  // Each element is split at its first ";"; an element without one is
  // dropped. A plan name that does not resolve now (no power interface yet,
  // a plan of another language, a plan deleted for the moment) keeps its
  // entry without a plan. Duplicate patterns are removed afterwards, the
  // first kept. The power layer is asked outside the lock.
  void Load(std::wstring_view text, PlanNames& plans, const ListReport& report = {});
  // pattern ";" the plan's current name, lower-cased; the name as written
  // when the plan has no name now, so that a save never drops a rule.
  std::wstring Save(PlanNames& plans) const;
  std::vector<Entry> Entries() const;

  // The plan of the first pattern matching the name; failing that, of the
  // first pattern matching the path.
  std::optional<Guid> PlanFor(std::wstring_view name, std::wstring_view path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace zp::config
