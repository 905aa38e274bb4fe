// ManualEngageProfile: any program that may write the engine's key can put
// any value there and set the manual trigger. Any type and bytes are read
// without a crash, as a name of at most 255 characters or as nothing; a
// name of a loaded profile engages it; another name engages nothing, and
// nothing (or an empty name) disengages.
//
// Input: one byte (odd: the rest is the value's type byte and raw bytes;
// even: the rest is the name, one character a byte, stored as a string).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/registry_values.h"
#include "fuzz_input.h"
#include "platform/platform.h"
#include "platform/sim/sim_machine.h"
#include "profiles/kinetra.h"
#include "profiles/profile_chooser.h"
#include "profiles/profile_registry.h"
#include "resources/embedded_resources.h"

namespace {

using zp::platform::RegistryRoot;

using zp::fuzz::Fail;

// The engine's profile manager on the simulated machine, with the stock
// profiles loaded; it outlives every input.
struct Fixture {
  Fixture()
      : engine(machine.Spawn({.image = L"ZPgovernor.exe", .path = L"C:\\zp\\ZPgovernor.exe"})),
        platform(machine.PlatformFor(engine)) {
    machine.SetOwnResource(
        zp::profiles::kStockProfilesResource,
        std::string(zp::resources::EmbeddedResourceBytes(zp::profiles::kStockProfilesResource)));
    kinetra.emplace(platform);
    if (!kinetra->LoadAllJSON() || kinetra->tables().profiles.empty()) {
      Fail("the stock profiles do not load");
    }
    chooser.emplace(*kinetra);
  }
  zp::sim::SimMachine machine;
  zp::platform::Pid engine;
  zp::platform::Platform& platform;
  std::optional<zp::profiles::CKinetra> kinetra;
  std::optional<zp::profiles::ProfileChooser> chooser;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  zp::fuzz::ByteReader input(data, size);
  const std::uint8_t shape = input.Byte();
  std::uint32_t type = zp::platform::kRegSz;
  std::vector<std::byte> bytes;
  if ((shape & 1) != 0) {
    type = input.Byte();
    for (char c : input.Rest()) bytes.push_back(static_cast<std::byte>(c));
  } else {
    for (char c : input.Rest()) {
      bytes.push_back(static_cast<std::byte>(c));
      bytes.push_back(std::byte{0});
    }
    bytes.insert(bytes.end(), {std::byte{0}, std::byte{0}});
  }
  fixture.machine.SetRegistryValue(RegistryRoot::kLocalMachine, L"", zp::config::kDedodezoKey,
                                   zp::profiles::kManualEngageProfileValue, type, bytes);

  zp::profiles::CKinetra& kinetra = *fixture.kinetra;
  const auto read = kinetra.registry().ReadManualEngageProfile();
  if (read && (read->size() > zp::profiles::kMaxProfileNameChars ||
               read->find(L'\0') != std::wstring::npos)) {
    Fail("a name read is too long or holds a NUL");
  }
  // As the governor cycle takes it, with the lock held.
  const std::wstring name = read.value_or(std::wstring());
  const zp::profiles::ProfilesLock lock = kinetra.Lock();
  fixture.chooser->BeginCycle();
  fixture.chooser->Decide(name);
  const std::wstring& active = kinetra.current_profile_name();
  const auto published = kinetra.registry().ReadProfile();
  if (kinetra.FindProfile(name) != nullptr) {
    if (active != name || !fixture.chooser->manual_mode()) Fail("a loaded profile not engaged");
  } else if (!active.empty() || fixture.chooser->manual_mode()) {
    // Nothing else runs here to choose a profile.
    Fail("an empty or unknown name left a profile engaged");
  }
  if (published && published->profile != active) Fail("another profile is published");
  return 0;
}
