// zp_test_child.exe: the other process of the cross-process tests.
//
//   zp_test_child exit CODE              end at once with CODE
//   zp_test_child wait-event NAME MS     wait for the event NAME (at most MS
//                                        ms), exit 0 when set, 1 on time-out,
//                                        2 when it cannot be opened
//   zp_test_child set-event NAME         open the event NAME and set it
//                                        (exit 0; 2 when it cannot be opened)
//   zp_test_child mutex-exists NAME      create the mutex NAME; exit 183 when
//                                        it existed already, 0 when it is new
//   zp_test_child hold-mutex NAME QUIT-EVENT
//                                        create the mutex NAME and keep it
//                                        until QUIT-EVENT is set (at most 60 s)
//   zp_test_child crash-exit CODE        install a crash handler (through the
//                                        backend) that ends the process with
//                                        CODE, then raise an exception
//   zp_test_child crash-handled          install a crash handler that only
//                                        reports the crash handled, then raise
//                                        exception 0xE0000001
//   zp_test_child spin MS QUIT-EVENT     use MS ms of processor time, then
//                                        wait for QUIT-EVENT (at most 60 s)
//   zp_test_child busy THREADS CALM-EVENT QUIT-EVENT
//                                        keep THREADS threads busy until the
//                                        event CALM-EVENT is set (at most
//                                        120 s), then wait for QUIT-EVENT (at
//                                        most 60 s); 2 when CALM-EVENT cannot
//                                        be opened
//   zp_test_child reg-read PATH NAME     read the REG_DWORD NAME of
//                                        HKCU\PATH and exit with its value;
//                                        exit 1000000 + the error when it
//                                        cannot be read, 2000000 for another
//                                        type
//   zp_test_child counter-add NAME TIMES
//                                        add 1 to the engine's usage counter
//                                        NAME TIMES times, through the engine's
//                                        own counters; exit 0, 1 on a failure
//   zp_test_child reg-write PATH NAME VALUE
//                                        write VALUE as the REG_DWORD NAME of
//                                        HKCU\PATH (key created); exit 0, or
//                                        1000000 + the error
//   zp_test_child show-window READY-EVENT QUIT-EVENT
//                                        show a visible window over the top
//                                        left of the screen, set READY-EVENT,
//                                        and keep the window (pumping its
//                                        messages) until QUIT-EVENT is set (at
//                                        most 120 s); 2 when an event cannot
//                                        be opened, 3 when there is no window
//                                        (no display)
//   zp_test_child record-args FILE ARG...
//                                        write each ARG on a line of its own
//                                        (UTF-8) to FILE and exit 0; 1 when
//                                        it cannot. The text goes to a side
//                                        file first and is renamed, so a
//                                        reader never sees half of it
//   zp_test_child log-append FOLDER COUNT
//                                        append COUNT events (values 1 to
//                                        COUNT, text "child N") to the log
//                                        file in FOLDER through the engine's
//                                        own log writer, in bursts of 100;
//                                        exit 0, 1 when not all were written
//
// Apart from the crash handler, which is what is under test there, it talks to
// the system directly rather than through the backend, so a backend fault
// cannot hide itself on both sides.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "log/log_writer.h"
#include "memory/usage_counters.h"
#include "platform/win32/win.h"
#include "platform/win32/win32_platform.h"

namespace {

using zp::platform::win32::FromFileTime;
using zp::platform::win32::UniqueHandle;

constexpr DWORD kCrashCode = 0xE0000001;

DWORD Number(const wchar_t* text) {
  return static_cast<DWORD>(std::wcstoul(text, nullptr, 10));
}

int WaitForEvent(const wchar_t* name, DWORD timeout_ms) {
  const UniqueHandle event(::OpenEventW(SYNCHRONIZE, FALSE, name));
  if (!event) return 2;
  const DWORD result = ::WaitForSingleObject(event.Get(), timeout_ms);
  return result == WAIT_OBJECT_0 ? 0 : 1;
}

// Holds `megabytes` of touched memory in its working set until the event is
// set (or two minutes have passed).
int HoldMemory(DWORD megabytes, const wchar_t* quit) {
  const std::size_t size = static_cast<std::size_t>(megabytes) << 20;
  auto* block = static_cast<volatile char*>(
      ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (block == nullptr) return 3;
  for (std::size_t at = 0; at < size; at += 4096) block[at] = 1;
  return WaitForEvent(quit, 120'000);
}

// Processor time of this process so far, in 100 ns units.
ULONGLONG OwnProcessorTime() {
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (!::GetProcessTimes(::GetCurrentProcess(), &creation, &exit, &kernel, &user)) return ~0ull;
  return FromFileTime(kernel) + FromFileTime(user);
}

// Keeps `threads` threads busy until `calm` is set or two minutes have
// passed (so that a test that died leaves no busy process behind for long).
void KeepBusy(HANDLE calm, DWORD threads) {
  std::atomic<bool> stop{false};
  const auto spin = [&stop] {
    volatile unsigned long long sink = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      for (int i = 0; i < 1000000; ++i) sink = sink + static_cast<unsigned long long>(i);
    }
  };
  std::vector<std::thread> workers;
  for (DWORD i = 1; i < threads; ++i) workers.emplace_back(spin);
  const ULONGLONG until = ::GetTickCount64() + 120000;
  // The first thread is busy too, between looks at the event (each one a
  // call into the Wine server, so not too often).
  volatile unsigned long long sink = 0;
  while (::WaitForSingleObject(calm, 0) == WAIT_TIMEOUT && ::GetTickCount64() < until) {
    for (int i = 0; i < 10000000; ++i) sink = sink + static_cast<unsigned long long>(i);
  }
  stop = true;
  for (std::thread& worker : workers) worker.join();
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// Under Wine, input on the display counts for GetLastInputInfo only while a
// process of the prefix shows a window: this is that window.
int ShowWindowUntil(const wchar_t* ready_name, const wchar_t* quit_name) {
  const UniqueHandle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, ready_name));
  const UniqueHandle quit(::OpenEventW(SYNCHRONIZE, FALSE, quit_name));
  if (!ready || !quit) return 2;
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = WindowProcedure;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"ZpTestChildWindow";
  if (!::RegisterClassW(&window_class)) return 3;
  HWND window = ::CreateWindowExW(0, window_class.lpszClassName, L"zp_test_child",
                                  WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 640, 480, nullptr,
                                  nullptr, window_class.hInstance, nullptr);
  if (window == nullptr) return 3;
  ::ShowWindow(window, SW_SHOW);
  ::UpdateWindow(window);
  ::SetEvent(ready.Get());
  const ULONGLONG until = ::GetTickCount64() + 120000;
  HANDLE quit_handle = quit.Get();
  for (;;) {
    const ULONGLONG now = ::GetTickCount64();
    if (now >= until) break;
    const DWORD result = ::MsgWaitForMultipleObjects(1, &quit_handle, FALSE,
                                                     static_cast<DWORD>(until - now), QS_ALLINPUT);
    if (result != WAIT_OBJECT_0 + 1) break;  // quit, time-out or failure
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  ::DestroyWindow(window);
  return 0;
}

// What a started program was given, for the test that started it (or had
// it started) to read back.
int RecordArguments(const std::wstring& file, int count, wchar_t** arguments) {
  std::wstring text;
  for (int i = 0; i < count; ++i) text += std::wstring(arguments[i]) + L"\n";
  std::string utf8;
  if (!text.empty()) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    utf8.resize(static_cast<std::size_t>(size));
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                          nullptr, nullptr);
  }
  const std::wstring part = file + L".part";
  {
    const UniqueHandle out(::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return 1;
    DWORD written = 0;
    if (!::WriteFile(out.Get(), utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) ||
        written != utf8.size()) {
      return 1;
    }
  }
  return ::MoveFileExW(part.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 100;
  const std::wstring command = argv[1];
  if (command == L"exit" && argc >= 3) return static_cast<int>(Number(argv[2]));
  if (command == L"wait-event" && argc >= 4) return WaitForEvent(argv[2], Number(argv[3]));
  if (command == L"hold-memory" && argc >= 4) return HoldMemory(Number(argv[2]), argv[3]);
  if (command == L"set-event" && argc >= 3) {
    const UniqueHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]));
    if (!event) return 2;
    return ::SetEvent(event.Get()) ? 0 : 3;
  }
  if (command == L"mutex-exists" && argc >= 3) {
    ::SetLastError(ERROR_SUCCESS);
    const UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, argv[2]));
    if (!mutex) return 2;
    return ::GetLastError() == ERROR_ALREADY_EXISTS ? 183 : 0;
  }
  if (command == L"hold-mutex" && argc >= 4) {
    const UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, argv[2]));
    if (!mutex) return 2;
    return WaitForEvent(argv[3], 60000);
  }
  if (command == L"crash-exit" || command == L"crash-handled") {
    static zp::platform::win32::Win32Platform machine;
    const bool exits = command == L"crash-exit";
    const DWORD code = argc >= 3 ? Number(argv[2]) : 0;
    machine.Get().system.SetCrashHandler([exits, code] {
      if (exits) machine.Get().system.ExitProcess(code);
      return true;
    });
    ::RaiseException(kCrashCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return 101;  // not reached: the exception is not continuable
  }
  if (command == L"spin" && argc >= 4) {
    // Counted in processor time, not wall time, so that a loaded machine
    // only makes it take longer.
    const ULONGLONG wanted = static_cast<ULONGLONG>(Number(argv[2])) * 10000;
    volatile unsigned long long sink = 0;
    while (OwnProcessorTime() < wanted) {
      for (int i = 0; i < 100000; ++i) sink = sink + static_cast<unsigned long long>(i);
    }
    return WaitForEvent(argv[3], 60000);
  }
  if (command == L"busy" && argc >= 5) {
    const UniqueHandle calm(::OpenEventW(SYNCHRONIZE, FALSE, argv[3]));
    if (!calm) return 2;
    KeepBusy(calm.Get(), std::max<DWORD>(1, Number(argv[2])));
    return WaitForEvent(argv[4], 60000);
  }
  if (command == L"reg-read" && argc >= 4) {
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    const LSTATUS status =
        ::RegGetValueW(HKEY_CURRENT_USER, argv[2], argv[3], RRF_RT_ANY, &type, &value, &size);
    if (status != ERROR_SUCCESS) return 1000000 + static_cast<int>(status);
    if (type != REG_DWORD || size != sizeof value) return 2000000;
    return static_cast<int>(value);
  }
  if (command == L"reg-write" && argc >= 5) {
    HKEY raw = nullptr;
    LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, argv[2], 0, nullptr, 0, KEY_SET_VALUE,
                                       nullptr, &raw, nullptr);
    if (status != ERROR_SUCCESS) return 1000000 + static_cast<int>(status);
    const zp::platform::win32::UniqueKey key(raw);
    const DWORD value = Number(argv[4]);
    status = ::RegSetValueExW(key.Get(), argv[3], 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&value), sizeof value);
    return status == ERROR_SUCCESS ? 0 : 1000000 + static_cast<int>(status);
  }
  if (command == L"counter-add" && argc >= 4) {
    zp::platform::win32::Win32Platform machine;
    zp::memory::UsageCounters counters(machine.Get());
    const DWORD times = Number(argv[3]);
    bool ok = true;
    for (DWORD i = 0; i < times; ++i) {
      if (std::wstring(argv[2]) == L"Duration") ok = counters.AddDuration(1) && ok;
    }
    return ok ? 0 : 1;
  }
  if (command == L"log-append" && argc >= 4) {
    zp::platform::win32::Win32Platform machine;
    zp::log::LogWriter writer(machine.Get(), {.folder = argv[2]});
    if (!writer.Start()) return 1;
    const DWORD count = Number(argv[3]);
    for (DWORD n = 1; n <= count; ++n) {
      zp::log::LogEvent event;
      event.code = zp::log::kEventProcessTrimmed;
      event.value = n;
      event.text = L"child " + std::to_wstring(n);
      writer.Log(event);
      if (n % 100 == 0) ::Sleep(5);
    }
    return writer.Stop() ? 0 : 1;
  }
  if (command == L"show-window" && argc >= 4) return ShowWindowUntil(argv[2], argv[3]);
  if (command == L"record-args" && argc >= 3) return RecordArguments(argv[2], argc - 3, argv + 3);
  return 100;
}
