// One piece of machine state the engine changes for a while, and a value it
// can hold.
#pragma once

#include <cstdint>
#include <string>

#include "platform/power.h"
#include "platform/types.h"

namespace zp::ledger {

enum class Kind : std::uint8_t {
  kActivePlan = 1,
  kProcess = 2,       // one attribute of one process
  kPowerSetting = 3,  // one setting of one plan, on mains or on battery
  kService = 4,       // whether one service runs
};

// The attributes of a process the engine changes for a while.
enum class Attribute : std::uint8_t {
  kNone = 0,
  kPriorityClass = 1,
  kAffinity = 2,
  kIoPriority = 3,
  kMemoryPriority = 4,
  kBoostDisabled = 5,  // 1: dynamic priority boost turned off
};

struct Target {
  Kind kind = Kind::kActivePlan;
  Attribute attribute = Attribute::kNone;
  platform::PowerSource source = platform::PowerSource::kAc;
  platform::Pid pid = 0;
  platform::FileTime created = 0;  // with the id, so a reused id is another process
  platform::Guid plan{};
  platform::Guid subgroup{};
  platform::Guid setting{};
  std::wstring service;  // the service's key name, as the service manager knows it

  static Target ActivePlan() { return {}; }
  static Target Process(platform::Pid pid, platform::FileTime created, Attribute attribute);
  static Target PowerSetting(const platform::Guid& plan, platform::PowerSource source,
                             const platform::Guid& subgroup, const platform::Guid& setting);
  static Target Service(std::wstring name);

  friend bool operator==(const Target&, const Target&) = default;
  friend bool operator<(const Target& a, const Target& b);
};

// A plan for the active plan; a number for everything else (a class, a
// mask, a priority, a setting's value, 1 running and 0 stopped).
struct Value {
  std::uint64_t number = 0;
  platform::Guid plan{};

  static Value Number(std::uint64_t n) { return {.number = n}; }
  static Value Plan(const platform::Guid& g) { return {.plan = g}; }
  friend bool operator==(const Value&, const Value&) = default;
};

// "the active plan", "class of process 120", ... for the trace.
std::wstring Describe(const Target& target);
std::wstring Describe(const Target& target, const Value& value);

}  // namespace zp::ledger
