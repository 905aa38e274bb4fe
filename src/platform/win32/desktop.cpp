// The interactive desktop through user32 (the foreground, the last input and
// the engine's hidden windows), and sounds through winmm, which is loaded
// only while the engine wants sounds: most installations never play one, and
// the library pulls in the whole audio stack.
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/backend.h"

namespace zp::platform::win32 {
namespace {

HWND AsWindow(std::uint64_t window) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window));
}

std::uint64_t FromWindow(HWND window) {
  return reinterpret_cast<std::uintptr_t>(window);
}

// What a window made by CreateMessageWindow carries in its user data. It is
// attached at WM_NCCREATE and freed at WM_NCDESTROY, the first and the last
// message every window gets; so a procedure must not destroy its own window
// while it handles a message.
struct WindowState {
  WindowProcedure procedure;
  bool* attached = nullptr;  // set at attachment; valid during CreateWindowExW only
};

LRESULT CALLBACK DispatchToProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* state = reinterpret_cast<WindowState*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_NCCREATE) {
    state = static_cast<WindowState*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    if (state != nullptr) {
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
      *state->attached = true;
      state->attached = nullptr;
    }
  }
  std::optional<std::int64_t> answer;
  if (state != nullptr && message != WM_NCCREATE && message != WM_NCDESTROY) {
    answer = state->procedure(FromWindow(window), message, wparam, lparam);
  }
  const LRESULT result =
      answer ? static_cast<LRESULT>(*answer) : ::DefWindowProcW(window, message, wparam, lparam);
  if (message == WM_NCDESTROY && state != nullptr) {
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    delete state;
  }
  return result;
}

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

  std::uint64_t CreateMessageWindow(const WindowClass& window_class, std::wstring_view window_name,
                                    std::uint32_t style, WindowProcedure procedure) override {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    const std::wstring class_name(window_class.name);
    const std::wstring title(window_name);
    WNDCLASSEXW description{};
    description.cbSize = sizeof description;
    description.style = window_class.style;
    description.lpfnWndProc = DispatchToProcedure;
    description.hInstance = instance;
    description.hbrBackground =
        reinterpret_cast<HBRUSH>(static_cast<std::uintptr_t>(window_class.background));
    description.lpszClassName = class_name.c_str();
    if (::RegisterClassExW(&description) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return 0;
    }
    bool attached = false;
    auto state = std::make_unique<WindowState>(WindowState{std::move(procedure), &attached});
    const HWND window =
        ::CreateWindowExW(0, class_name.c_str(), title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                          CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, state.get());
    // Once attached, the window frees the state at its last message, which a
    // creation that failed later has already sent.
    if (attached) static_cast<void>(state.release());
    return FromWindow(window);
  }

  bool DestroyMessageWindow(std::uint64_t window) override {
    return ::DestroyWindow(AsWindow(window)) != FALSE;
  }

  bool StartTimer(std::uint64_t window, std::uint64_t id, std::uint32_t period_ms) override {
    return ::SetTimer(AsWindow(window), static_cast<UINT_PTR>(id), period_ms, nullptr) != 0;
  }

  bool StopTimer(std::uint64_t window, std::uint64_t id) override {
    return ::KillTimer(AsWindow(window), static_cast<UINT_PTR>(id)) != FALSE;
  }

  int RunMessageLoop() override {
    MSG message{};
    BOOL got = FALSE;
    while ((got = ::GetMessageW(&message, nullptr, 0, 0)) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    return got == 0 ? static_cast<int>(message.wParam) : -1;
  }

  void PostQuit(int exit_code) override { ::PostQuitMessage(exit_code); }

  bool Post(std::uint64_t window, std::uint32_t message, std::uint64_t wparam,
            std::int64_t lparam) override {
    return ::PostMessageW(AsWindow(window), message, static_cast<WPARAM>(wparam),
                          static_cast<LPARAM>(lparam)) != FALSE;
  }

  std::optional<std::int64_t> SendWithTimeout(std::uint64_t window, std::uint32_t message,
                                              std::uint64_t wparam, std::int64_t lparam,
                                              std::uint32_t timeout_ms) override {
    DWORD_PTR answer = 0;
    if (::SendMessageTimeoutW(AsWindow(window), message, static_cast<WPARAM>(wparam),
                              static_cast<LPARAM>(lparam), SMTO_ABORTIFHUNG, timeout_ms,
                              &answer) == 0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(answer);
  }

  std::uint64_t FindTopWindow(std::wstring_view class_name,
                              std::wstring_view window_name) override {
    const std::wstring name(class_name);
    const std::wstring title(window_name);
    return FromWindow(::FindWindowW(name.c_str(), title.empty() ? nullptr : title.c_str()));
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
