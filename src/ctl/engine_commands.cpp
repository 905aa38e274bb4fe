// reload, exit, trim, autostart and the profile commands: the engine is
// steered only through its named events and the registry values it reads.
#include "config/location.h"
#include "config/registry_values.h"
#include "ctl/commands.h"
#include "engine/engine_process.h"
#include "profiles/kinetra.h"
#include "profiles/profile_registry.h"

namespace zp::ctl {
namespace {

// The per-user Run key; Autostart stores the engine's quoted path there under the engine's app
// name.
inline constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// How long exit waits for the engine to be gone.
inline constexpr std::uint64_t kExitWaitMs = 15000;
// The interval between checks of the instance mutexes while exit waits.
inline constexpr std::uint32_t kPollMs = 100;

// Every command that needs the engine reports its absence through this, with the reason nothing
// happened appended.
int NotRunning(Context& context, std::wstring_view what) {
  return Fail(context, L"no engine is running; " + std::wstring(what));
}

// The profile the engine's next cycle engages by hand, and the manual
// trigger that makes it look.
int AskForProfile(Context& context, std::wstring_view name) {
  // The name is written before the trigger is set, so the engine finds the requested profile when
  // the trigger makes it look. A failed write sets no trigger.
  if (!config::WriteString(context.platform.registry, platform::RegistryRoot::kLocalMachine,
                           config::kDedodezoKey, profiles::kManualEngageProfileValue, name)) {
    return Fail(context,
                L"the value ManualEngageProfile cannot be written (it is machine-wide "
                L"and may need administrator rights)");
  }
  // CreateEvent is used as with the trim event, so this works whether the engine or this process
  // made the event first.
  auto event = context.platform.sync.CreateEvent(profiles::kManualTriggerEventName, false, false);
  if (!event || !event->Set()) return Fail(context, L"the manual trigger cannot be signalled");
  return kExitOk;
}

}  // namespace

// The engine holds one of two named instance mutexes. If either one can be opened with query
// rights, the engine is taken to be running.
bool EngineRunning(platform::Platform& platform) {
  return platform.sync.OpenMutex(engine::kInstanceMutexGlobal, platform::kMutantQueryState) ||
         platform.sync.OpenMutex(engine::kInstanceMutexLocal, platform::kMutantQueryState);
}

int Reload(Context& context, const ParsedArguments&) {
  if (!EngineRunning(context.platform)) {
    return NotRunning(context, L"it reads the configuration when it starts");
  }
  // Signalling the change event is the only step. It is skipped when no engine runs, since the
  // next start reads the configuration anyway.
  config::ConfigEvents(context.platform).NotifyChanged();
  return kExitOk;
}

int Exit(Context& context, const ParsedArguments&) {
  platform::Platform& platform = context.platform;
  bool signalled = false;
  // Both the global and the local exit event are tried; an event that cannot be opened is skipped.
  for (const wchar_t* name : {engine::kExitEventGlobal, engine::kExitEventLocal}) {
    if (auto event = platform.sync.OpenEvent(name, platform::kEventModifyState)) {
      // Set is called before the ||, so the second event is still signalled when the first one
      // already succeeded.
      signalled = event->Set() || signalled;
    }
  }
  if (!signalled) return NotRunning(context, L"nothing to end");
  // Signalling only asks the engine to end. The command then polls the instance mutexes every
  // kPollMs until both are gone or kExitWaitMs has passed, which is at most about 150 polls of 100
  // ms.
  const std::uint64_t start = platform.clock.TickCount();
  while (EngineRunning(platform)) {
    if (platform.clock.TickCount() - start >= kExitWaitMs) {
      return Fail(context, L"the engine was asked to end but still runs after " +
                               std::to_wstring(kExitWaitMs / 1000) + L" seconds");
    }
    platform.clock.Sleep(kPollMs);
  }
  return kExitOk;
}

int Trim(Context& context, const ParsedArguments&) {
  if (!EngineRunning(context.platform)) return NotRunning(context, L"nothing to trim");
  // The event /trimnow sets: created by whoever opens it first.
  auto event = context.platform.sync.CreateEvent(engine::kTrimNowEvent, false, false);
  if (!event || !event->Set()) return Fail(context, L"the trim event cannot be signalled");
  return kExitOk;
}

int Autostart(Context& context, const ParsedArguments& args) {
  platform::Registry& registry = context.platform.registry;
  const auto root = platform::RegistryRoot::kCurrentUser;
  const std::wstring& action = args.positional[0];
  const wchar_t* value_name = engine::EngineProcess::kAppName;
  if (action == L"on") {
    const std::wstring& path = context.engine_path;
    // The path is data: quoted whole, so blanks stay in it; a quote in it
    // could not be quoted and would change what the command line says.
    if (path.empty() || path.find(L'"') != std::wstring::npos) {
      return Fail(context, L"the engine's path \"" + path + L"\" cannot be registered");
    }
    if (!context.platform.files.Exists(path)) {
      return Fail(context, L"the engine " + path + L" does not exist");
    }
    // The Run value holds the quoted path and nothing else, so the engine is started with no
    // arguments.
    if (!config::WriteString(registry, root, kRunKey, value_name, L"\"" + path + L"\"")) {
      return Fail(context, L"the Run value cannot be written");
    }
    return kExitOk;
  }
  if (action == L"off") {
    if (!config::DeleteValue(registry, root, kRunKey, value_name)) {
      return Fail(context, L"the Run value cannot be removed");
    }
    return kExitOk;
  }
  if (action == L"status") {
    // status reports on, with the stored command, when the value can be read, and off otherwise.
    const auto command = config::ReadString(registry, root, kRunKey, value_name, 65536);
    context.output.Out(command ? L"on: " + *command + L"\n" : std::wstring(L"off\n"));
    return kExitOk;
  }
  return Fail(context, L"autostart takes on, off or status, not \"" + action + L"\"");
}

int ProfileEngage(Context& context, const ParsedArguments& args) {
  const std::wstring& name = args.positional[0];
  // The name's length is checked before whether the engine runs, so a bad name fails the same way
  // in either case.
  if (name.empty() || name.size() > profiles::kMaxProfileNameChars) {
    return Fail(context, L"a profile name has 1 to " +
                             std::to_wstring(profiles::kMaxProfileNameChars) + L" characters");
  }
  if (!EngineRunning(context.platform)) return NotRunning(context, L"no profile engaged");
  return AskForProfile(context, name);
}

int ProfileRelease(Context& context, const ParsedArguments&) {
  if (!EngineRunning(context.platform)) return NotRunning(context, L"no profile to release");
  return AskForProfile(context, L"");  // an empty name asks to disengage
}

int ProfileList(Context& context, const ParsedArguments&) {
  profiles::ProfileTables tables;
  profiles::CKinetra kinetra(context.platform);
  std::wstring path;
  std::wstring text;
  // The stock profiles come with the engine; the user's file adds to them
  // and replaces those of the same name.
  if (kinetra.LoadStockProfilesFromResourceDLL(&text) > 0) {
    profiles::ParseProfileDocument(text, nullptr, context.platform.debug, &tables);
  }
  // The user's file is read only when its path is known, the file exists and it can be read;
  // otherwise only the stock profiles are listed.
  if (kinetra.GetProfilesJsonPath(false, &path) && context.platform.files.Exists(path) &&
      kinetra.ReadJsonFile(path, &text)) {
    profiles::ParseProfileDocument(text, nullptr, context.platform.debug, &tables);
  }
  const auto active = profiles::ProfileRegistry(context.platform).ReadProfile();
  // The active profile, as the registry records it, is marked with a star. Other names get two
  // blanks so they line up, and a display name follows after a tab.
  for (const auto& [name, profile] : tables.profiles) {
    const bool is_active = active && active->profile == name;
    context.output.Out((is_active ? L"* " : L"  ") + name +
                       (profile.display_name.empty() ? L"" : L"\t" + profile.display_name) + L"\n");
  }
  // An active profile missing from both tables is still listed with its recorded display name, so
  // the star appears whenever the registry names a profile.
  if (active && !tables.profiles.contains(active->profile)) {
    context.output.Out(L"* " + active->profile + L"\t" + active->display_name + L"\n");
  }
  return kExitOk;
}

}  // namespace zp::ctl
