// The two small interfaces that are each a thin pass-through.
#include <string>

#include "platform/win32/backend.h"

namespace zp::platform::win32 {
namespace {

class Win32Clock final : public Clock {
 public:
  // GetTickCount64 gives milliseconds since boot and does not wrap the way the 32-bit count does
  // after about 49.7 days.
  std::uint64_t TickCount() override { return ::GetTickCount64(); }
  FileTime SystemTimeAsFileTime() override {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return FromFileTime(now);
  }
  void Sleep(std::uint32_t ms) override { ::Sleep(ms); }
  // Local time, so the date follows the machine's time zone, unlike the UTC time above.
  CivilDate LocalDate() override {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay};
  }
};

class Win32DebugOutput final : public DebugOutput {
 public:
  // Copied into a std::wstring because the view need not end in a terminator.
  void Write(std::wstring_view text) override { ::OutputDebugStringW(std::wstring(text).c_str()); }
};

}  // namespace

std::unique_ptr<Clock> MakeClock() {
  return std::make_unique<Win32Clock>();
}
std::unique_ptr<DebugOutput> MakeDebugOutput() {
  return std::make_unique<Win32DebugOutput>();
}

}  // namespace zp::platform::win32
