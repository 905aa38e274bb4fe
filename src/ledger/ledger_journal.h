// Where the ledger keeps its notes, so that a start after a kill knows what
// to give back: one note per target that holds a value other than the
// user's.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "ledger/target.h"
#include "platform/platform.h"

namespace zp::ledger {

struct Note {
  Target target;
  Value user;     // to give back
  Value applied;  // the engine's value; given back only while it holds
  // Noted while the engine writes `applied` over a value of its own: that
  // value counts as the engine's too, as the write may not have happened.
  std::optional<Value> previous;
  friend bool operator==(const Note&, const Note&) = default;
};

class LedgerJournal {
 public:
  virtual ~LedgerJournal() = default;
  // Every note, replacing what was there; an empty set leaves no trace.
  virtual bool Store(std::span<const Note> notes) = 0;
  // What a killed engine left; none when there is nothing, and none (the
  // value deleted) when it is not one of ours.
  virtual std::vector<Note> Load() = 0;
};

// REG_BINARY "ChangeLedger" under HKEY_CURRENT_USER\Software\ProcessQuarl:
// a run of little-endian records, each
//   u16 record size, u8 kind, u8 attribute, u8 power source, u8 flags (1:
//   a previous engine value follows the name), 2 bytes zero, u32 process
//   id, u64 creation time, plan GUID, subgroup GUID, setting GUID, user
//   value (u64, GUID), engine value (u64, GUID), u16 name length in
//   characters, the service's name in UTF-16, [previous engine value].
inline constexpr const wchar_t* kLedgerValue = L"ChangeLedger";
inline constexpr std::size_t kNoteFixedBytes = 2 + 6 + 4 + 8 + 16 * 3 + 24 * 2 + 2;

std::vector<std::byte> EncodeNotes(std::span<const Note> notes);
// nullopt when the bytes are not a whole run of sound records.
std::optional<std::vector<Note>> DecodeNotes(std::span<const std::byte> bytes);

// An elevated engine keeps its notes of services apart, in REG_BINARY
// "ChangeLedgerServices" under HKEY_LOCAL_MACHINE\Software\ProcessQuarl
// (64-bit view), where only an administrator can write: a service a note
// names is started at the next start, with the engine's rights. It never
// takes a note of a service from the user's own key.
inline constexpr const wchar_t* kLedgerServicesValue = L"ChangeLedgerServices";

class RegistryLedgerJournal : public LedgerJournal {
 public:
  explicit RegistryLedgerJournal(platform::Platform& platform, bool elevated = false)
      : registry_(platform.registry), elevated_(elevated) {}
  bool Store(std::span<const Note> notes) override;
  std::vector<Note> Load() override;

 private:
  bool StoreValue(platform::RegistryRoot root, const wchar_t* name, std::span<const Note> notes);
  std::vector<Note> LoadValue(platform::RegistryRoot root, const wchar_t* name);

  platform::Registry& registry_;
  bool elevated_;
};

}  // namespace zp::ledger
