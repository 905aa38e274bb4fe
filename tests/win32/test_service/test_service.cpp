// A service of the tests' own, installed in the Wine prefix by a test and
// removed again after it; never shipped. It runs under the service control
// manager's dispatcher and stops when asked, or with "refuse-stop" on its
// command line accepts no stop control at all (then it ends by itself after
// a minute, so that a test that fails to clean up leaves nothing behind).
#include <cwchar>

#include "platform/win32/win.h"

namespace {

SERVICE_STATUS_HANDLE status_handle = nullptr;
SERVICE_STATUS status{};
HANDLE stop_event = nullptr;
bool refuse_stop = false;

constexpr DWORD kRefusingLifetimeMs = 60000;

void Report(DWORD state) {
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING && !refuse_stop ? SERVICE_ACCEPT_STOP : 0;
  ::SetServiceStatus(status_handle, &status);
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      if (refuse_stop) return ERROR_CALL_NOT_IMPLEMENTED;
      Report(SERVICE_STOP_PENDING);
      ::SetEvent(stop_event);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR* arguments) {
  status_handle = ::RegisterServiceCtrlHandlerExW(arguments[0], Handler, nullptr);
  if (status_handle == nullptr) return;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  Report(SERVICE_RUNNING);
  ::WaitForSingleObject(stop_event, refuse_stop ? kRefusingLifetimeMs : INFINITE);
  Report(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  refuse_stop = argc > 1 && std::wcscmp(argv[1], L"refuse-stop") == 0;
  stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // An own-process service: the dispatcher ignores the name in the table.
  wchar_t no_name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{no_name, ServiceMain}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(::GetLastError());
}
