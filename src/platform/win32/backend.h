// Factories of the backend's implementations, one per platform interface.
// Win32Platform owns one of each.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "platform/platform.h"
#include "platform/win32/win.h"

namespace zp::platform::win32 {

std::unique_ptr<Clock> MakeClock();
std::unique_ptr<Sync> MakeSync();
std::unique_ptr<Threads> MakeThreads();
std::unique_ptr<Processes> MakeProcesses();
std::unique_ptr<NativeSystem> MakeNativeSystem();
std::unique_ptr<System> MakeSystem();
std::unique_ptr<Files> MakeFiles();
std::unique_ptr<Registry> MakeRegistry();
std::unique_ptr<Desktop> MakeDesktop();
std::unique_ptr<DebugOutput> MakeDebugOutput();
std::unique_ptr<PowerPlans> MakePowerPlans();
std::unique_ptr<Services> MakeServices();

// System::Sha1 through CNG, and System::FileVersion through the version
// library (crypto_version.cpp).
bool CngSha1(std::span<const std::byte> data, Sha1Digest* digest);
bool ReadFileVersion(std::wstring_view path, VersionStrings* strings);

// The handle behind a waitable of this backend; null (with the last error
// set to ERROR_INVALID_HANDLE) for an object that came from elsewhere.
HANDLE HandleOf(const Waitable& object);

// A process handle for the platform interfaces (closed with CloseHandle).
std::unique_ptr<ProcessHandle> WrapProcess(UniqueHandle handle, Pid pid);

}  // namespace zp::platform::win32
