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

}  // namespace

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

void RecoveryJournal::DeleteRetiredNotes() {
  for (const wchar_t* name : kRetiredNotes) Delete(name);
}

bool RecoveryJournal::Delete(const wchar_t* name) {
  return DeleteValue(registry_, kRoot, kCompanionKey, name);
}

}  // namespace zp::config
