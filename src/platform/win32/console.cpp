/*
 * Sends UTF-8 text to standard output or standard error. A console gets it converted to UTF-16
 * through WriteConsoleW, and any other handle, such as a file or pipe, gets the bytes through
 * WriteFile. Empty text or a missing stream does nothing, and failures are not reported.
 */
#include "platform/win32/console.h"

#include <string>

#include "platform/win32/win.h"

namespace zp::platform::win32 {

void WriteStandardStream(bool error_stream, std::string_view utf8) {
  if (utf8.empty()) return;
  const HANDLE stream = ::GetStdHandle(error_stream ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  // GetConsoleMode succeeds only for a console handle.
  if (::GetConsoleMode(stream, &mode)) {
    const int units =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                          units);
    DWORD written = 0;
    ::WriteConsoleW(stream, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  // A pipe takes a large write in parts.
  while (!utf8.empty()) {
    DWORD written = 0;
    if (!::WriteFile(stream, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    // For example, 10 bytes of which 6 are written leave 4 for the next pass.
    utf8.remove_prefix(written);
  }
}

}  // namespace zp::platform::win32
