/*
 * Builds the ledger's targets and gives them an order and a readable form. Each factory sets only
 * the fields its kind uses and leaves the rest at their defaults, so two targets of one kind are
 * equal or ordered by those fields alone. The ordering compares every field, as the defaulted
 * equality does, so the two agree and targets can key sorted containers. Describe turns a target,
 * or a target with a value, into text for the trace.
 */
#include "ledger/target.h"

#include <tuple>

namespace zp::ledger {

Target Target::Service(std::wstring name) {
  Target target;
  target.kind = Kind::kService;
  target.service = std::move(name);
  return target;
}

Target Target::Process(platform::Pid pid, platform::FileTime created, Attribute attribute) {
  Target target;
  target.kind = Kind::kProcess;
  target.attribute = attribute;
  target.pid = pid;
  target.created = created;
  return target;
}

Target Target::PowerSetting(const platform::Guid& plan, platform::PowerSource source,
                            const platform::Guid& subgroup, const platform::Guid& setting) {
  Target target;
  target.kind = Kind::kPowerSetting;
  target.source = source;
  target.plan = plan;
  target.subgroup = subgroup;
  target.setting = setting;
  return target;
}

bool operator<(const Target& a, const Target& b) {
  // Kind comes first, so targets of one kind sort together; the creation time follows the process
  // id, so a reused id with another creation time is a different key.
  const auto key = [](const Target& t) {
    return std::tie(t.kind, t.attribute, t.source, t.pid, t.created, t.plan.bytes, t.subgroup.bytes,
                    t.setting.bytes, t.service);
  };
  return key(a) < key(b);
}

namespace {

const wchar_t* AttributeName(Attribute attribute) {
  switch (attribute) {
    case Attribute::kPriorityClass:
      return L"priority class";
    case Attribute::kAffinity:
      return L"affinity";
    case Attribute::kIoPriority:
      return L"I/O priority";
    case Attribute::kMemoryPriority:
      return L"memory priority";
    case Attribute::kBoostDisabled:
      return L"priority boost";
    case Attribute::kNone:
      break;
  }
  // Reached for kNone or for any value outside the enum.
  return L"attribute";
}

std::wstring Hex(std::uint64_t value) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring text;
  // A do-while, so zero still yields one digit: 0 gives "0x0" and 255 gives "0xFF", with
  // upper-case digits and no leading zeros.
  do {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return L"0x" + text;
}

}  // namespace

std::wstring Describe(const Target& target) {
  switch (target.kind) {
    case Kind::kActivePlan:
      return L"the active plan";
    case Kind::kProcess:
      return std::wstring(AttributeName(target.attribute)) + L" of process " +
             std::to_wstring(target.pid);
    case Kind::kPowerSetting:
      return std::wstring(L"setting ") + platform::GuidText(target.setting) +
             (target.source == platform::PowerSource::kAc ? L" (AC)" : L" (DC)") + L" of plan " +
             platform::GuidText(target.plan);
    case Kind::kService:
      return L"service " + target.service;
  }
  // Reached only for a kind value outside the enum.
  return L"?";
}

std::wstring Describe(const Target& target, const Value& value) {
  switch (target.kind) {
    case Kind::kActivePlan:
      return platform::GuidText(value.plan);
    case Kind::kService:
      return value.number != 0 ? L"running" : L"stopped";
    case Kind::kProcess:
      // A class or a mask reads better in hexadecimal, so a mask of 3 prints as "0x3"; the other
      // process attributes and every setting value fall through to decimal.
      if (target.attribute == Attribute::kPriorityClass ||
          target.attribute == Attribute::kAffinity) {
        return Hex(value.number);
      }
      break;
    case Kind::kPowerSetting:
      break;
  }
  return std::to_wstring(value.number);
}

}  // namespace zp::ledger
