#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace zp::engine {

// State of one engine process that its threads share: set up by the entry
// thread, handed to the governor thread. Strings under the general-access
// lock; the rest is written by one thread and read by others.
struct EngineProcess {
  static constexpr const wchar_t* kAppName = L"ZPGovernor";
  static constexpr const wchar_t* kExeName = L"ZPgovernor.exe";

  std::mutex general_lock;
  std::wstring config_path;  // empty unless given on the command line
  std::wstring log_folder;   // from the command line; nothing else reads it

  std::atomic<bool> compat_restart{false};
  // Set once the governor cycle has left its loop; a crash after that does
  // not restart the engine.
  std::atomic<bool> exiting{false};
  std::atomic<bool> crash_handled{false};
  // The engine process's exit code: 0, or 1 when the engine ended because
  // it could not measure the machine.
  std::atomic<std::uint32_t> exit_code{0};

  // Created by the governor thread, closed by the entry thread at the end.
  std::unique_ptr<platform::Event> exit_event;
  std::unique_ptr<platform::Mutex> instance_mutex;
  std::unique_ptr<platform::Event> gaming_event;
};

// Names of the engine's kernel objects.
inline constexpr const wchar_t* kInstanceMutexLocal = L"Local\\rareGovernorMuteEx";
inline constexpr const wchar_t* kInstanceMutexGlobal = L"Global\\rareGovernorMuteEx";
inline constexpr const wchar_t* kExitEventLocal = L"Local\\rareGovernorExitEvent";
inline constexpr const wchar_t* kExitEventGlobal = L"Global\\rareGovernorExitEvent";
inline constexpr const wchar_t* kTrimNowEvent = L"Local\\{9dde4822-2eba-450a-a52d-52d77747715f}";
inline constexpr const wchar_t* kGamingEvent = L"Local\\rareZurGaming";
inline constexpr const wchar_t* kRestraintEvent = L"Global\\ProcessQuarl_EvenorEvent";
inline constexpr const wchar_t* kPlanChangeEvent = L"Local\\{204f41f9-c130-4af1-875c-b4c04558d4d7}";
inline constexpr const wchar_t* kRestraintNotificationEvent = L"Local\\pqre99A12";
inline constexpr const wchar_t* kConfigChangeEvent = L"Local\\rareGovernorConfigChange";

}  // namespace zp::engine
