// A whole configuration document, as a companion program may store it in the
// registry, through the settings' load and save on the simulated machine.
// What the first load understood must survive: the saved document loads
// into the same values and lists and saves to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/registry_values.h"
#include "config/settings.h"
#include "platform/sim/sim_machine.h"

namespace {

using namespace zp;

struct Fixture {
  Fixture()
      : engine(machine.Spawn({.image = L"ZPgovernor.exe", .path = L"C:\\zp\\ZPgovernor.exe"})),
        platform(machine.PlatformFor(engine)) {}
  sim::SimMachine machine;
  platform::Pid engine;
  platform::Platform& platform;
};

std::vector<std::byte> StoredDocument(sim::SimMachine& machine) {
  const auto value = machine.RegistryValue(platform::RegistryRoot::kCurrentUser, L"alice",
                                           config::kDedodezoKey, L"Config");
  return value ? value->bytes : std::vector<std::byte>{};
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "settings round trip: %s\n", what);
    std::abort();
  }
}

// The lists as their saved texts: what a load understood of each.
std::vector<std::wstring> ListTexts(config::CSettings& s, platform::DebugOutput& out) {
  return {s.OocExclusions.Save(),
          s.OocHardCodedExclusionOverrides.Save(),
          s.ForegroundBoostExclusions.Save(),
          s.DisallowedProcesses.Save(),
          s.DisableThreadPriorityBoost.Save(),
          s.InstanceLimitedProcesses.Save(),
          s.DefaultPriorities.Save(),
          s.DefaultAffinities.Save(),
          s.WatchdogRules2.Save(),
          s.AllowedProcesses.Save(),
          s.ProcessThrottles.Save(),
          s.OneTimeProcessThrottles.Save(),
          s.DefaultIOPriorities.Save(),
          s.DefaultMemoryPriorities.Save(),
          s.KeepRunningProcesses.Save(),
          s.AutomaticHighPerfModeProcessPaths.Save(),
          s.PowerRequests.SaveDisplay(),
          s.PowerRequests.SavePC(),
          s.PowerRequests.SaveAllowDisplaysPreventPC(),
          s.PowerSaver_Exclusions.Save(),
          s.DisabledKTProfiles.Save(out)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const std::vector<std::byte> input(reinterpret_cast<const std::byte*>(data),
                                     reinterpret_cast<const std::byte*>(data) + size);
  fixture.machine.SetRegistryValue(platform::RegistryRoot::kCurrentUser, L"alice",
                                   config::kDedodezoKey, L"Config", platform::kRegBinary, input);

  config::CSettings first(fixture.platform, 8);
  (void)first.Load();
  if (!first.Save()) return 0;
  const std::vector<std::byte> saved = StoredDocument(fixture.machine);

  config::CSettings second(fixture.platform, 8);
  Check(second.Load(), "the saved document does not load");
  Check(static_cast<const config::SettingValues&>(second) ==
            static_cast<const config::SettingValues&>(first),
        "a setting changed");
  Check(ListTexts(second, fixture.platform.debug) == ListTexts(first, fixture.platform.debug),
        "a list changed");
  Check(second.Save(), "the second save failed");
  Check(StoredDocument(fixture.machine) == saved, "the second save wrote other bytes");
  return 0;
}
