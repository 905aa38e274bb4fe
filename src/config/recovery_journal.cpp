#include "config/recovery_journal.h"

#include "config/registry_values.h"
#include "platform/types.h"

namespace zp::config {

using platform::RegistryRoot;

namespace {

constexpr RegistryRoot kRoot = RegistryRoot::kCurrentUser;

struct RawValue {
  std::uint32_t type = 0;
  std::vector<std::byte> bytes;
};

// The value as stored, whatever its type; nullopt when it is not there (or
// the key cannot be read).
std::optional<RawValue> ReadRaw(platform::Registry& registry, const wchar_t* name) {
  std::uint32_t error = 0;
  auto key = registry.OpenKey(kRoot, kCompanionKey, platform::kKeyRead, &error);
  if (!key) return std::nullopt;
  RawValue value;
  if (key->QueryValue(name, &value.type, &value.bytes) != platform::kErrorSuccess) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint32_t> AsDword(const std::optional<RawValue>& value) {
  if (!value || value->type != platform::kRegDword || value->bytes.size() != 4) {
    return std::nullopt;
  }
  std::uint32_t out = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    out |= std::to_integer<std::uint32_t>(value->bytes[i]) << (8 * i);
  }
  return out;
}

std::vector<std::byte> DwordBytes(std::uint32_t value) {
  std::vector<std::byte> bytes(4);
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
  return bytes;
}

bool WriteDword(platform::Registry& registry, const wchar_t* name, std::uint32_t value) {
  std::uint32_t error = 0;
  auto key = registry.CreateKey(kRoot, kCompanionKey, platform::kKeyWrite, &error);
  return key &&
         key->SetValue(name, platform::kRegDword, DwordBytes(value)) == platform::kErrorSuccess;
}

// Little-endian field writers and readers of the restrained-process record.
void Put(std::vector<std::byte>& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::byte>(value >> (8 * i)));
}

std::uint64_t Get(std::span<const std::byte> in, std::size_t at, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    value |= std::to_integer<std::uint64_t>(in[at + i]) << (8 * i);
  }
  return value;
}

constexpr std::uint32_t kFlagClass = 1;
constexpr std::uint32_t kFlagAffinity = 2;
constexpr std::uint32_t kFlagIo = 4;
constexpr std::uint32_t kFlagPriorBoostDisabled = 8;

}  // namespace

std::vector<std::byte> EncodeRestrainedProcesses(std::span<const RestrainedProcessNote> notes) {
  std::vector<std::byte> out;
  out.reserve(notes.size() * kRestrainedRecordSize);
  for (const RestrainedProcessNote& n : notes) {
    const std::uint32_t flags =
        (n.class_changed ? kFlagClass : 0) | (n.affinity_changed ? kFlagAffinity : 0) |
        (n.io_changed ? kFlagIo : 0) | (n.prior_boost_disabled ? kFlagPriorBoostDisabled : 0);
    Put(out, n.pid, 4);
    Put(out, flags, 4);
    Put(out, n.creation_time, 8);
    Put(out, n.restraint_class, 4);
    Put(out, n.prior_class, 4);
    Put(out, n.restraint_affinity, 8);
    Put(out, n.prior_affinity, 8);
    Put(out, n.restraint_io, 4);
    Put(out, n.prior_io, 4);
  }
  return out;
}

std::optional<std::vector<RestrainedProcessNote>> DecodeRestrainedProcesses(
    std::span<const std::byte> bytes) {
  if (bytes.empty() || bytes.size() % kRestrainedRecordSize != 0) return std::nullopt;
  std::vector<RestrainedProcessNote> notes;
  for (std::size_t at = 0; at < bytes.size(); at += kRestrainedRecordSize) {
    RestrainedProcessNote n;
    n.pid = static_cast<std::uint32_t>(Get(bytes, at, 4));
    const auto flags = static_cast<std::uint32_t>(Get(bytes, at + 4, 4));
    // Bits this layout does not know mean the value is not one of ours.
    if ((flags & ~(kFlagClass | kFlagAffinity | kFlagIo | kFlagPriorBoostDisabled)) != 0) {
      return std::nullopt;
    }
    n.class_changed = (flags & kFlagClass) != 0;
    n.affinity_changed = (flags & kFlagAffinity) != 0;
    n.io_changed = (flags & kFlagIo) != 0;
    n.prior_boost_disabled = (flags & kFlagPriorBoostDisabled) != 0;
    n.creation_time = Get(bytes, at + 8, 8);
    n.restraint_class = static_cast<std::uint32_t>(Get(bytes, at + 16, 4));
    n.prior_class = static_cast<std::uint32_t>(Get(bytes, at + 20, 4));
    n.restraint_affinity = Get(bytes, at + 24, 8);
    n.prior_affinity = Get(bytes, at + 32, 8);
    n.restraint_io = static_cast<std::uint32_t>(Get(bytes, at + 40, 4));
    n.prior_io = static_cast<std::uint32_t>(Get(bytes, at + 44, 4));
    notes.push_back(n);
  }
  return notes;
}

bool RecoveryJournal::SaveCoreParking(const CoreParkingNote& note) {
  // A note without both values could not give anything back.
  const bool written =
      note.ac && note.dc && note.plan.size() <= kMaxCoreParkingPlanChars &&
      WriteString(registry_, kRoot, kCompanionKey, kCoreParkingPlanValue, note.plan) &&
      WriteDword(registry_, kCoreParkingAcValue, *note.ac) &&
      WriteDword(registry_, kCoreParkingDcValue, *note.dc) &&
      WriteDword(registry_, kCoreParkingSavedValue, 1);
  if (!written) DeleteCoreParking();
  return written;
}

RecoveryJournal::Found RecoveryJournal::ReadCoreParking(CoreParkingNote* note) {
  *note = {};
  const std::optional<RawValue> saved = ReadRaw(registry_, kCoreParkingSavedValue);
  if (!saved) return Found::kNone;
  const std::optional<RawValue> plan = ReadRaw(registry_, kCoreParkingPlanValue);
  const bool plan_ok = plan && plan->type == platform::kRegSz &&
                       plan->bytes.size() <= (kMaxCoreParkingPlanChars + 1) * 2;
  if (plan_ok) note->plan = FromUtf16Bytes(plan->bytes);
  if (AsDword(saved) != 1u || !plan_ok || note->plan.empty()) {
    *note = {};
    DeleteCoreParking();
    return Found::kMalformed;
  }
  note->ac = AsDword(ReadRaw(registry_, kCoreParkingAcValue));
  note->dc = AsDword(ReadRaw(registry_, kCoreParkingDcValue));
  return Found::kNote;
}

bool RecoveryJournal::DeleteCoreParking() {
  // PQCPRN first: should a later delete fail, what is left is no note.
  bool all = Delete(kCoreParkingSavedValue);
  all = Delete(kCoreParkingPlanValue) && all;
  all = Delete(kCoreParkingAcValue) && all;
  all = Delete(kCoreParkingDcValue) && all;
  return all;
}

bool RecoveryJournal::StoreFailsafePlan(const Guid& plan) {
  return StoreGuid(kFailsafePlanValue, plan);
}
std::optional<Guid> RecoveryJournal::ReadFailsafePlan() {
  return ReadGuid(kFailsafePlanValue);
}
bool RecoveryJournal::DeleteFailsafePlan() {
  return Delete(kFailsafePlanValue);
}

bool RecoveryJournal::StoreHighPerfPriorPlan(const Guid& plan) {
  return StoreGuid(kHighPerfPriorPlanValue, plan);
}
std::optional<Guid> RecoveryJournal::ReadHighPerfPriorPlan() {
  return ReadGuid(kHighPerfPriorPlanValue);
}
bool RecoveryJournal::DeleteHighPerfPriorPlan() {
  return Delete(kHighPerfPriorPlanValue);
}

bool RecoveryJournal::StoreProfilePriorPlan(const Guid& plan) {
  return StoreGuid(kProfilePriorPlanValue, plan);
}
std::optional<Guid> RecoveryJournal::ReadProfilePriorPlan() {
  return ReadGuid(kProfilePriorPlanValue);
}
bool RecoveryJournal::DeleteProfilePriorPlan() {
  return Delete(kProfilePriorPlanValue);
}

bool RecoveryJournal::StoreProfileStoppedServices(std::span<const std::wstring> services) {
  if (services.empty()) return DeleteProfileStoppedServices();
  std::wstring joined;
  for (const std::wstring& service : services) {
    joined += service;
    joined += L'\0';
  }
  return WriteBinary(registry_, kRoot, kCompanionKey, kProfileStoppedServicesValue,
                     Utf16Bytes(joined, false));
}

std::vector<std::wstring> RecoveryJournal::ReadProfileStoppedServices() {
  const std::optional<RawValue> raw = ReadRaw(registry_, kProfileStoppedServicesValue);
  if (!raw) return {};
  if (raw->type != platform::kRegBinary) {
    DeleteProfileStoppedServices();
    return {};
  }
  std::vector<std::wstring> services;
  // The names are separated by nulls, so the text is decoded whole.
  std::wstring joined;
  for (std::size_t i = 0; i + 1 < raw->bytes.size(); i += 2) {
    joined.push_back(static_cast<wchar_t>(std::to_integer<unsigned>(raw->bytes[i]) |
                                          (std::to_integer<unsigned>(raw->bytes[i + 1]) << 8)));
  }
  std::size_t start = 0;
  while (start < joined.size()) {
    std::size_t end = joined.find(L'\0', start);
    if (end == std::wstring::npos) end = joined.size();
    if (end > start) services.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return services;
}

bool RecoveryJournal::DeleteProfileStoppedServices() {
  return Delete(kProfileStoppedServicesValue);
}

bool RecoveryJournal::StoreRestrainedProcesses(std::span<const RestrainedProcessNote> notes) {
  if (notes.empty()) return DeleteRestrainedProcesses();
  return WriteBinary(registry_, kRoot, kCompanionKey, kRestrainedProcessesValue,
                     EncodeRestrainedProcesses(notes));
}

std::vector<RestrainedProcessNote> RecoveryJournal::ReadRestrainedProcesses() {
  const std::optional<RawValue> raw = ReadRaw(registry_, kRestrainedProcessesValue);
  if (!raw) return {};
  std::optional<std::vector<RestrainedProcessNote>> notes;
  if (raw->type == platform::kRegBinary) notes = DecodeRestrainedProcesses(raw->bytes);
  if (!notes) {
    DeleteRestrainedProcesses();
    return {};
  }
  return *notes;
}

bool RecoveryJournal::DeleteRestrainedProcesses() {
  return Delete(kRestrainedProcessesValue);
}

bool RecoveryJournal::StoreGuid(const wchar_t* name, const Guid& plan) {
  return WriteBinary(registry_, kRoot, kCompanionKey, name, GuidBytes(plan));
}

std::optional<Guid> RecoveryJournal::ReadGuid(const wchar_t* name) {
  const std::optional<RawValue> raw = ReadRaw(registry_, name);
  if (!raw) return std::nullopt;
  std::optional<Guid> plan;
  if (raw->type == platform::kRegBinary) plan = GuidFromBytes(raw->bytes);
  if (!plan) Delete(name);
  return plan;
}

bool RecoveryJournal::Delete(const wchar_t* name) {
  return DeleteValue(registry_, kRoot, kCompanionKey, name);
}

}  // namespace zp::config
