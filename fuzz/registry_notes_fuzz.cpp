// The notes the engine reads back at its start, which any program of the
// user's can write: core parking lifted on a plan (four values), and the
// idle saver's plan (a hidden file with its name, and its GUID beside it).
// Any type and bytes in any of them are read without a crash; a note is
// taken only whole (a plan name, not empty nor too long, and PQCPRN 1) and
// is otherwise deleted whole; and what is read is written back and read
// again to the same note.
//
// Input: five pieces, each a byte giving its length and then its bytes,
// with a type byte before each registry value: PQCPRN, PQCPPWRGUID, PQACR,
// PQDCR and PQESPWRGUID; the rest is the idle saver's file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/guid.h"
#include "config/idle_saver_note.h"
#include "config/pattern.h"
#include "config/recovery_journal.h"
#include "config/registry_values.h"
#include "fuzz_input.h"
#include "platform/platform.h"
#include "platform/sim/sim_machine.h"

namespace {

using zp::platform::RegistryRoot;

using zp::fuzz::Fail;

struct Fixture {
  Fixture()
      : engine(machine.Spawn({.image = L"ZPgovernor.exe", .path = L"C:\\zp\\ZPgovernor.exe"})),
        platform(machine.PlatformFor(engine)) {}
  zp::sim::SimMachine machine;
  zp::platform::Pid engine;
  zp::platform::Platform& platform;
};

// Any of the registry types, or the bytes' own number.
std::uint32_t TypeOf(std::uint8_t byte) {
  static constexpr std::uint32_t kTypes[] = {zp::platform::kRegSz, zp::platform::kRegDword,
                                             zp::platform::kRegBinary, 2u /* REG_EXPAND_SZ */};
  return byte < 4 * 16 ? kTypes[byte % 4] : byte;
}

bool Present(Fixture& fixture, const wchar_t* name) {
  return fixture.machine
      .RegistryValue(RegistryRoot::kCurrentUser, L"alice", zp::config::kCompanionKey, name)
      .has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  zp::fuzz::ByteReader input(data, size);
  const wchar_t* names[] = {zp::config::kCoreParkingSavedValue, zp::config::kCoreParkingPlanValue,
                            zp::config::kCoreParkingAcValue, zp::config::kCoreParkingDcValue,
                            zp::config::kIdleSaverPlanValue};
  for (const wchar_t* name : names) {
    zp::config::DeleteValue(fixture.platform.registry, RegistryRoot::kCurrentUser,
                            zp::config::kCompanionKey, name);
    const std::uint8_t type = input.Byte();
    const std::string bytes = input.Piece();
    // Type 0xFF: the value is missing.
    if (type == 0xFF) continue;
    const auto* begin = reinterpret_cast<const std::byte*>(bytes.data());
    fixture.machine.SetRegistryValue(RegistryRoot::kCurrentUser, L"alice",
                                     zp::config::kCompanionKey, name, TypeOf(type),
                                     std::vector<std::byte>(begin, begin + bytes.size()));
  }
  zp::config::IdleSaverNote saver(fixture.platform);
  const std::string file = input.Rest();
  fixture.machine.WriteFile(saver.Path(), file);

  // Core parking: whole, or gone.
  zp::config::RecoveryJournal journal(fixture.platform);
  zp::config::CoreParkingNote note;
  switch (journal.ReadCoreParking(&note)) {
    case zp::config::RecoveryJournal::Found::kNone:
      if (Present(fixture, zp::config::kCoreParkingSavedValue)) Fail("a note was passed over");
      break;
    case zp::config::RecoveryJournal::Found::kMalformed:
      for (int i = 0; i < 4; ++i) {
        if (Present(fixture, names[i])) Fail("a malformed note was not deleted whole");
      }
      break;
    case zp::config::RecoveryJournal::Found::kNote: {
      if (note.plan.empty() || note.plan.size() > zp::config::kMaxCoreParkingPlanChars) {
        Fail("a core parking note without a usable plan name was taken");
      }
      if (note.plan.find(L'\0') != std::wstring::npos) Fail("a plan name holds a NUL");
      if (!note.ac || !note.dc) break;
      if (!journal.SaveCoreParking(note)) Fail("a note read could not be written back");
      zp::config::CoreParkingNote again;
      if (journal.ReadCoreParking(&again) != zp::config::RecoveryJournal::Found::kNote ||
          again.plan != note.plan || again.ac != note.ac || again.dc != note.dc) {
        Fail("a core parking note does not read back as written");
      }
      break;
    }
  }

  // The idle saver's plan: its name trimmed, its GUID only from 16 bytes.
  if (const auto name = saver.Read()) {
    if (zp::config::Trim(*name) != *name) Fail("the saver's plan name is not trimmed");
    if (!saver.Write(*name)) Fail("the saver's note could not be written back");
    if (saver.Read() != name) Fail("the saver's plan name does not read back as written");
  } else if (file.size() <= 64 * 1024) {
    Fail("the saver's note was not read");
  }
  if (const auto plan = saver.ReadPlan()) {
    if (!saver.WritePlan(*plan) || saver.ReadPlan() != plan)
      Fail("the saver's GUID does not read back");
  }
  return 0;
}
