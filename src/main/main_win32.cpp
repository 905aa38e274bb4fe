// ZPgovernor.exe: the engine on the real Windows API.
#include "engine/entry.h"
#include "platform/win32/win32_platform.h"

int wmain() {
  zp::platform::win32::Win32Platform machine;
  return static_cast<int>(zp::engine::EngineMain(machine.Get()));
}
