// The three small interfaces that are each a thin pass-through.
#include <string>

#include "platform/win32/backend.h"

namespace zp::platform::win32 {
namespace {

class Win32Clock final : public Clock {
 public:
  std::uint64_t TickCount() override { return ::GetTickCount64(); }
  FileTime SystemTimeAsFileTime() override {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return FromFileTime(now);
  }
  void Sleep(std::uint32_t ms) override { ::Sleep(ms); }
};

class Win32DebugOutput final : public DebugOutput {
 public:
  void Write(std::wstring_view text) override { ::OutputDebugStringW(std::wstring(text).c_str()); }
};

class Win32Files final : public Files {
 public:
  bool Exists(std::wstring_view path) override {
    return ::GetFileAttributesW(std::wstring(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  bool CreateFolder(std::wstring_view path) override {
    if (::CreateDirectoryW(std::wstring(path).c_str(), nullptr)) return true;
    return ::GetLastError() == ERROR_ALREADY_EXISTS;
  }
  bool DeleteFile(std::wstring_view path) override {
    return ::DeleteFileW(std::wstring(path).c_str()) != FALSE;
  }
  std::uint32_t FileSize(std::wstring_view path) override {
    // No access rights asked and full sharing, so a file another process
    // holds open (a log being written) can still be measured.
    UniqueHandle file(::CreateFileW(std::wstring(path).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return 0xFFFFFFFFu;
    return ::GetFileSize(file.Get(), nullptr);
  }
};

}  // namespace

std::unique_ptr<Clock> MakeClock() { return std::make_unique<Win32Clock>(); }
std::unique_ptr<DebugOutput> MakeDebugOutput() { return std::make_unique<Win32DebugOutput>(); }
std::unique_ptr<Files> MakeFiles() { return std::make_unique<Win32Files>(); }

}  // namespace zp::platform::win32
