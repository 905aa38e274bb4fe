#include "profiles/profile_registry.h"

#include "config/registry_values.h"
#include "log/debug_trace.h"

namespace zp::profiles {
namespace {

using platform::RegistryRoot;
constexpr RegistryRoot kRoot = RegistryRoot::kLocalMachine;
// UTF-16 code units of two bytes, the terminator included.
constexpr std::size_t kMaxValueBytes = (kMaxProfileNameChars + 1) * 2;

}  // namespace

void ProfileRegistry::PublishProfile(std::wstring_view name, std::wstring_view display_name) {
  log::Trace(platform_.debug, L"SetCurrentProfile to %s", std::wstring(name));
  config::WriteString(platform_.registry, kRoot, config::kDedodezoKey, kCurrentProfileValue, name);
  config::WriteString(platform_.registry, kRoot, config::kDedodezoKey,
                      kCurrentProfileDisplayNameValue, display_name);
}

void ProfileRegistry::ClearProfile() {
  log::Trace(platform_.debug, L"SetCurrentProfile EMPTY");
  config::DeleteValue(platform_.registry, kRoot, config::kDedodezoKey, kCurrentProfileValue);
  config::DeleteValue(platform_.registry, kRoot, config::kDedodezoKey,
                      kCurrentProfileDisplayNameValue);
}

void ProfileRegistry::ClearStale() {
  ClearProfile();
  config::DeleteValue(platform_.registry, kRoot, config::kDedodezoKey, kCurrentTriggerValue);
}

void ProfileRegistry::PublishTrigger(std::wstring_view trigger) {
  if (trigger.empty()) {
    config::DeleteValue(platform_.registry, kRoot, config::kDedodezoKey, kCurrentTriggerValue);
  } else {
    config::WriteString(platform_.registry, kRoot, config::kDedodezoKey, kCurrentTriggerValue,
                        trigger);
  }
  config::WriteQword(platform_.registry, kRoot, config::kDedodezoKey, kLastChangeTimestampValue,
                     platform_.clock.SystemTimeAsFileTime());
}

std::optional<ProfileRegistry::Published> ProfileRegistry::ReadProfile() {
  std::optional<std::wstring> name = config::ReadString(
      platform_.registry, kRoot, config::kDedodezoKey, kCurrentProfileValue, kMaxValueBytes);
  if (!name) return std::nullopt;
  std::optional<std::wstring> display =
      config::ReadString(platform_.registry, kRoot, config::kDedodezoKey,
                         kCurrentProfileDisplayNameValue, kMaxValueBytes);
  if (!display) {
    log::Trace(platform_.debug, L"ERROR: Couldn't get display name.");
    display = L"ERROR: Display Name";
  }
  return Published{std::move(*name), std::move(*display)};
}

std::optional<std::wstring> ProfileRegistry::ReadTrigger() {
  return config::ReadString(platform_.registry, kRoot, config::kDedodezoKey, kCurrentTriggerValue,
                            kMaxValueBytes);
}

std::uint64_t ProfileRegistry::ReadLastChange() {
  return config::ReadQword(platform_.registry, kRoot, config::kDedodezoKey,
                           kLastChangeTimestampValue)
      .value_or(0);
}

std::optional<std::wstring> ProfileRegistry::ReadManualEngageProfile() {
  return config::ReadString(platform_.registry, kRoot, config::kDedodezoKey,
                            kManualEngageProfileValue, kMaxValueBytes);
}

}  // namespace zp::profiles
