/*
 * Turns notes into a run of little-endian records and back, and keeps that run in the registry.
 * EncodeNotes writes each note as one record whose first field is its own length, and DecodeNotes
 * accepts the bytes only when every record checks out and they end exactly at the input's end. A
 * run that fails to decode is deleted on Load. When elevated, Store and Load keep service notes in
 * a separate value under the local machine root and every other note under the current user.
 */
#include "ledger/ledger_journal.h"

#include "config/registry_values.h"

namespace zp::ledger {

namespace {

constexpr platform::RegistryRoot kRoot = platform::RegistryRoot::kCurrentUser;

// Appends the low `bytes` bytes of `value`, least significant first: Put(out, 0x0102, 2) appends
// 0x02 then 0x01.
void Put(std::vector<std::byte>& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::byte>(value >> (8 * i)));
}
void PutGuid(std::vector<std::byte>& out, const platform::Guid& guid) {
  for (std::uint8_t b : guid.bytes) out.push_back(static_cast<std::byte>(b));
}
// Eight bytes of number, then the sixteen plan bytes: the 24 of kValueBytes.
void PutValue(std::vector<std::byte>& out, const Value& value) {
  Put(out, value.number, 8);
  PutGuid(out, value.plan);
}

// Reads fields in order; any read past the end fails the whole decode.
struct Reader {
  std::span<const std::byte> in;
  std::size_t at = 0;
  bool ok = true;

  // `in.size() - at` cannot wrap, as `at` only moves past bytes already checked. Once `ok` is
  // false every later Get returns 0 without reading, so a decode can read all of a record's fields
  // and test `ok` once.
  std::uint64_t Get(std::size_t bytes) {
    if (!ok || in.size() - at < bytes) {
      ok = false;
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      value |= std::to_integer<std::uint64_t>(in[at + i]) << (8 * i);
    }
    at += bytes;
    return value;
  }
  platform::Guid GetGuid() {
    platform::Guid guid;
    for (std::uint8_t& b : guid.bytes) b = static_cast<std::uint8_t>(Get(1));
    return guid;
  }
  Value GetValue() {
    Value value;
    value.number = Get(8);
    value.plan = GetGuid();
    return value;
  }
};

constexpr std::uint8_t kFlagPrevious = 1;
constexpr std::size_t kValueBytes = 24;

// Accepts every number from kActivePlan to kService inclusive.
bool KnownKind(std::uint64_t kind) {
  return kind >= static_cast<std::uint64_t>(Kind::kActivePlan) &&
         kind <= static_cast<std::uint64_t>(Kind::kService);
}

}  // namespace

std::vector<std::byte> EncodeNotes(std::span<const Note> notes) {
  std::vector<std::byte> out;
  for (const Note& note : notes) {
    const Target& t = note.target;
    // For a note with a 7-character service name and no previous value: kNoteFixedBytes (118) + 14
    // = 132; with a previous value, 156.
    const std::size_t size =
        kNoteFixedBytes + t.service.size() * 2 + (note.previous ? kValueBytes : 0);
    Put(out, size, 2);
    Put(out, static_cast<std::uint8_t>(t.kind), 1);
    Put(out, static_cast<std::uint8_t>(t.attribute), 1);
    // 0 stands for AC and 1 for any other source; DecodeNotes rejects anything above 1.
    Put(out, t.source == platform::PowerSource::kAc ? 0 : 1, 1);
    Put(out, note.previous ? kFlagPrevious : 0, 1);
    // Two reserved bytes, always zero; DecodeNotes rejects a record where they are not.
    Put(out, 0, 2);
    Put(out, t.pid, 4);
    Put(out, t.created, 8);
    PutGuid(out, t.plan);
    PutGuid(out, t.subgroup);
    PutGuid(out, t.setting);
    PutValue(out, note.user);
    PutValue(out, note.applied);
    Put(out, t.service.size(), 2);
    for (wchar_t c : t.service) Put(out, static_cast<std::uint16_t>(c), 2);
    if (note.previous) PutValue(out, *note.previous);
  }
  return out;
}

// Empty input gives an empty list, not nullopt. A record that fails any check fails the whole run,
// so no partial list is returned.
std::optional<std::vector<Note>> DecodeNotes(std::span<const std::byte> bytes) {
  std::vector<Note> notes;
  Reader reader{bytes};
  while (reader.ok && reader.at < bytes.size()) {
    const std::size_t start = reader.at;
    const std::uint64_t size = reader.Get(2);
    const std::uint64_t kind = reader.Get(1);
    const std::uint64_t attribute = reader.Get(1);
    const std::uint64_t source = reader.Get(1);
    const std::uint64_t flags = reader.Get(1);
    const std::uint64_t reserved = reader.Get(2);
    // The header is checked before the body is read: an unknown kind or attribute, a source above
    // 1, a flag bit other than kFlagPrevious, or non-zero reserved bytes.
    if (!KnownKind(kind) || attribute > static_cast<std::uint64_t>(Attribute::kBoostDisabled) ||
        source > 1 || (flags & ~std::uint64_t{kFlagPrevious}) != 0 || reserved != 0) {
      return std::nullopt;
    }
    Note note;
    Target& t = note.target;
    t.kind = static_cast<Kind>(kind);
    t.attribute = static_cast<Attribute>(attribute);
    t.source = source == 0 ? platform::PowerSource::kAc : platform::PowerSource::kDc;
    t.pid = static_cast<platform::Pid>(reader.Get(4));
    t.created = reader.Get(8);
    t.plan = reader.GetGuid();
    t.subgroup = reader.GetGuid();
    t.setting = reader.GetGuid();
    note.user = reader.GetValue();
    note.applied = reader.GetValue();
    const std::uint64_t chars = reader.Get(2);
    // Stops at the first failed read, so a large count at the end of the input does not keep
    // adding characters.
    for (std::uint64_t i = 0; i < chars && reader.ok; ++i) {
      t.service.push_back(static_cast<wchar_t>(reader.Get(2)));
    }
    if ((flags & kFlagPrevious) != 0) note.previous = reader.GetValue();
    // The bytes this record used must equal its size field, 132 in the example above; otherwise
    // the run is rejected.
    if (!reader.ok || reader.at - start != size) return std::nullopt;
    notes.push_back(std::move(note));
  }
  if (!reader.ok) return std::nullopt;
  return notes;
}

// An empty set deletes the value rather than writing an empty one, so nothing is left behind.
bool RegistryLedgerJournal::StoreValue(platform::RegistryRoot root, const wchar_t* name,
                                       std::span<const Note> notes) {
  if (notes.empty()) return config::DeleteValue(registry_, root, config::kCompanionKey, name);
  return config::WriteBinary(registry_, root, config::kCompanionKey, name, EncodeNotes(notes));
}

std::vector<Note> RegistryLedgerJournal::LoadValue(platform::RegistryRoot root,
                                                   const wchar_t* name) {
  const std::optional<std::vector<std::byte>> bytes =
      config::ReadBinary(registry_, root, config::kCompanionKey, name);
  if (!bytes) return {};
  std::optional<std::vector<Note>> notes = DecodeNotes(*bytes);
  // Undecodable bytes are deleted, so the next Load finds nothing instead of the same bytes again.
  if (!notes) {
    config::DeleteValue(registry_, root, config::kCompanionKey, name);
    return {};
  }
  return std::move(*notes);
}

bool RegistryLedgerJournal::Store(std::span<const Note> notes) {
  // Not elevated: every note, services included, goes into the one value under the current user.
  if (!elevated_) return StoreValue(kRoot, kLedgerValue, notes);
  std::vector<Note> user;
  std::vector<Note> machine;
  for (const Note& note : notes) {
    (note.target.kind == Kind::kService ? machine : user).push_back(note);
  }
  // Services first: a kill between the two leaves the user's notes as they
  // were, which the next start settles all the same.
  return StoreValue(platform::RegistryRoot::kLocalMachine, kLedgerServicesValue, machine) &&
         StoreValue(kRoot, kLedgerValue, user);
}

std::vector<Note> RegistryLedgerJournal::Load() {
  std::vector<Note> notes = LoadValue(kRoot, kLedgerValue);
  // Not elevated: service notes from the user's value are returned along with the rest.
  if (!elevated_) return notes;
  // Any program of the user's can write the user's key.
  std::erase_if(notes, [](const Note& n) { return n.target.kind == Kind::kService; });
  // Only service notes are taken from the local machine value.
  for (Note& note : LoadValue(platform::RegistryRoot::kLocalMachine, kLedgerServicesValue)) {
    if (note.target.kind == Kind::kService) notes.push_back(std::move(note));
  }
  return notes;
}

}  // namespace zp::ledger
