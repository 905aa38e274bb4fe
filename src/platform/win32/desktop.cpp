// The interactive desktop through user32, and sounds through winmm, which is
// loaded only while the engine wants sounds: most installations never play
// one, and the library pulls in the whole audio stack.
#include <mutex>
#include <string>

#include "platform/win32/backend.h"

namespace zp::platform::win32 {
namespace {

class Win32Desktop final : public Desktop {
 public:
  std::uint64_t ForegroundWindow() override {
    return reinterpret_cast<std::uintptr_t>(::GetForegroundWindow());
  }

  Tid WindowThreadProcessId(std::uint64_t window, Pid* pid) override {
    DWORD process = 0;
    const DWORD thread = ::GetWindowThreadProcessId(
        reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)), &process);
    if (pid != nullptr) *pid = thread == 0 ? 0 : process;
    return thread;
  }

  bool LastInputTick(std::uint32_t* tick) override {
    LASTINPUTINFO info{};
    info.cbSize = sizeof info;
    if (!::GetLastInputInfo(&info)) return false;
    *tick = info.dwTime;
    return true;
  }

  bool LoadSound() override {
    const std::lock_guard<std::mutex> guard(lock_);
    if (play_ != nullptr) return true;
    UniqueModule winmm(::LoadLibraryW(L"winmm.dll"));
    const auto play = Lookup<PlaySoundWFn>(winmm.Get(), "PlaySoundW");
    if (play == nullptr) return false;  // the library goes with `winmm`
    winmm_ = std::move(winmm);
    play_ = play;
    return true;
  }

  void UnloadSound() override {
    const std::lock_guard<std::mutex> guard(lock_);
    play_ = nullptr;
    winmm_ = UniqueModule();
  }

  bool SoundLoaded() override {
    const std::lock_guard<std::mutex> guard(lock_);
    return play_ != nullptr;
  }

  bool PlaySound(std::wstring_view file, std::uint32_t flags) override {
    const std::wstring name(file);
    // Held across the call, so that the library cannot be freed under it.
    const std::lock_guard<std::mutex> guard(lock_);
    if (play_ == nullptr) return false;
    return play_(name.empty() ? nullptr : name.c_str(), nullptr, flags) != FALSE;
  }

 private:
  std::mutex lock_;
  UniqueModule winmm_;
  PlaySoundWFn play_ = nullptr;
};

}  // namespace

std::unique_ptr<Desktop> MakeDesktop() {
  return std::make_unique<Win32Desktop>();
}

}  // namespace zp::platform::win32
