#pragma once

#include <cstdint>
#include <string_view>

#include "platform/types.h"

namespace zp::platform {

// The interactive desktop: which window is in front, when the user last
// gave input, and sounds.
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

  // The sound interface (winmm, looked up at run time): loaded on demand,
  // released when no longer wanted.
  virtual bool LoadSound() = 0;
  virtual void UnloadSound() = 0;
  virtual bool SoundLoaded() = 0;
  // PlaySoundW(file, null, flags); false when the interface is not loaded
  // or the call fails.
  virtual bool PlaySound(std::wstring_view file, std::uint32_t flags) = 0;
};

// SND_FILENAME | SND_NOWAIT | SND_NOSTOP.
inline constexpr std::uint32_t kSndFileNoWaitNoStop = 0x22010;

}  // namespace zp::platform
