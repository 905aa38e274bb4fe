#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/types.h"

namespace zp::platform {

// Handles the messages of a window, on the thread that owns it; nullopt hands
// the message to the default handling (DefWindowProcW).
using WindowProcedure = std::function<std::optional<std::int64_t>(
    std::uint64_t window, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam)>;

struct WindowClass {
  std::wstring_view name;
  std::uint32_t style = 0;
  // A system colour index plus one, as WNDCLASSEXW's background takes it.
  std::uint32_t background = 0;
};

// The interactive desktop: which window is in front, when the user last
// gave input, the engine's own hidden windows and their messages, and
// sounds.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // GetForegroundWindow; 0 when no window is in front.
  virtual std::uint64_t ForegroundWindow() = 0;
  // GetWindowThreadProcessId: the owner thread (0 on failure) and process.
  virtual Tid WindowThreadProcessId(std::uint64_t window, Pid* pid) = 0;
  // GetLastInputInfo: the tick count (milliseconds, 32 bits) of the last
  // input; false when it cannot be read.
  virtual bool LastInputTick(std::uint32_t* tick) = 0;

  // RegisterClassExW (a class already registered is used as it is), then
  // CreateWindowExW of a top-level window of that class that is never shown,
  // owned by the calling thread. The procedure receives the creation message
  // before this returns, and every later message of the window. 0 when the
  // window cannot be created (no window station, say).
  virtual std::uint64_t CreateMessageWindow(const WindowClass& window_class,
                                            std::wstring_view window_name, std::uint32_t style,
                                            WindowProcedure procedure) = 0;
  // DestroyWindow; only the owner thread may. False for a window that no
  // longer exists.
  virtual bool DestroyMessageWindow(std::uint64_t window) = 0;
  // SetTimer / KillTimer on a window of the calling thread.
  virtual bool StartTimer(std::uint64_t window, std::uint64_t id, std::uint32_t period_ms) = 0;
  virtual bool StopTimer(std::uint64_t window, std::uint64_t id) = 0;
  // GetMessageW and DispatchMessageW on the calling thread until the quit
  // message; its exit code, or -1 when getting a message fails.
  virtual int RunMessageLoop() = 0;
  // PostQuitMessage.
  virtual void PostQuit(int exit_code) = 0;
  // PostMessageW; false for a window that does not exist.
  virtual bool Post(std::uint64_t window, std::uint32_t message, std::uint64_t wparam,
                    std::int64_t lparam) = 0;
  // SendMessageTimeoutW (aborting when the owner is hung): the procedure's
  // answer, or nullopt when the window does not exist, its thread has ended
  // or the time ran out.
  virtual std::optional<std::int64_t> SendWithTimeout(std::uint64_t window, std::uint32_t message,
                                                      std::uint64_t wparam, std::int64_t lparam,
                                                      std::uint32_t timeout_ms) = 0;
  // FindWindowW: a top-level window of the class (and the name, unless
  // empty); 0 when there is none.
  virtual std::uint64_t FindTopWindow(std::wstring_view class_name,
                                      std::wstring_view window_name) = 0;

  // The sound interface (winmm, looked up at run time): loaded on demand,
  // released when no longer wanted.
  virtual bool LoadSound() = 0;
  virtual void UnloadSound() = 0;
  virtual bool SoundLoaded() = 0;
  // PlaySoundW(file, null, flags); false when the interface is not loaded
  // or the call fails.
  virtual bool PlaySound(std::wstring_view file, std::uint32_t flags) = 0;
};

// Window messages the engine handles.
inline constexpr std::uint32_t kWmCreate = 0x0001;
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmQueryEndSession = 0x0011;
inline constexpr std::uint32_t kWmEndSession = 0x0016;
inline constexpr std::uint32_t kWmTimer = 0x0113;
inline constexpr std::uint32_t kWmUser = 0x0400;

// SND_FILENAME | SND_NOWAIT | SND_NOSTOP.
inline constexpr std::uint32_t kSndFileNoWaitNoStop = 0x22010;

}  // namespace zp::platform
