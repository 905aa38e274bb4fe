#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace zp::platform {

struct OsVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t platform_id = 0;  // 2: Windows NT
};

// Windows Vista (6.0) or later: the line that divides what the engine may
// ask of the system (cycle counters, I/O and page priority, sessions...).
inline bool IsVistaOrLater(const OsVersion& version) {
  return version.major >= 6;
}

// How reading a resource of the executable went, by the step of
// FindResource, SizeofResource, LoadResource, LockResource that stopped it.
enum class ResourceResult { kLoaded, kNotFound, kEmpty, kLoadFailed, kLockFailed };
inline constexpr std::uint32_t kErrorResourceNameNotFound = 1814;

// A SHA-1 (FIPS 180) digest.
using Sha1Digest = std::array<std::uint8_t, 20>;

// Strings of a file's version resource, from its first translation; a
// string the resource lacks is empty.
struct VersionStrings {
  std::wstring company_name;
  std::wstring product_name;
  std::wstring file_description;
};

// GetLocaleInfoW information types.
inline constexpr std::uint32_t kLocaleIso639LanguageName = 0x59;  // "pt"
inline constexpr std::uint32_t kLocaleIso3166CountryName = 0x5A;  // "BR"

// Facts about the machine and the calling process, and the few process-wide
// switches the engine sets at start-up.
class System {
 public:
  virtual ~System() = default;

  // GetSystemInfo.
  virtual std::uint32_t ProcessorCount() = 0;
  virtual std::uint64_t ActiveProcessorMask() = 0;
  // GetLogicalProcessorInformation (looked up at run time). Returns the Win32
  // error: 0 on success (then *length is the length written),
  // kErrorInsufficientBuffer with *length set to the size needed,
  // kErrorCallNotImplemented when the entry point is missing.
  virtual std::uint32_t LogicalProcessorInformation(void* buffer, std::uint32_t* length) = 0;
  virtual OsVersion Version() = 0;
  virtual bool ComputerName(std::wstring* name) = 0;
  // GetUserNameW of the calling thread's account.
  virtual bool UserName(std::wstring* name) = 0;

  // The command line exactly as given (GetCommandLineW).
  virtual std::wstring CommandLine() = 0;
  virtual std::wstring CurrentDirectory() = 0;
  // Special folders, without a trailing backslash; empty when the system
  // cannot tell. Common (all users) and the user's roaming application data,
  // the user's temporary folder, the Windows folder.
  virtual std::wstring CommonAppDataFolder() = 0;
  virtual std::wstring RoamingAppDataFolder() = 0;
  virtual std::wstring TempFolder() = 0;
  virtual std::wstring WindowsFolder() = 0;
  // GetSystemDirectoryW ("C:\Windows\system32").
  virtual std::wstring SystemFolder() = 0;

  // GetUserDefaultUILanguage: the LANGID of the user's interface language.
  virtual std::uint16_t UserUiLanguage() = 0;
  // GlobalMemoryStatusEx: the physical memory in use, in percent (its
  // dwMemoryLoad); nullopt when the call fails.
  virtual std::optional<std::uint32_t> MemoryLoad() = 0;
  // GetLocaleInfoW of a language (a LANGID, its default sort) into a buffer
  // of `max_chars` characters; empty when the system has no answer.
  virtual std::wstring LocaleInfo(std::uint16_t language, std::uint32_t type,
                                  std::size_t max_chars) = 0;

  // The RT_RCDATA resource `name` of the calling process's executable. On
  // kLoaded, *bytes holds all of it; *error is the last error of a failed
  // step (0 otherwise).
  virtual ResourceResult ReadOwnResource(std::wstring_view name, std::vector<std::byte>* bytes,
                                         std::uint32_t* error) = 0;

  // SHA-1 of the bytes, computed by the system's cryptography; false when
  // the system cannot hash.
  virtual bool Sha1(std::span<const std::byte> data, Sha1Digest* digest) = 0;

  // The version resource of the file at `path` ("\VarFileInfo\Translation"
  // and the CompanyName, ProductName and FileDescription strings of the
  // first translation). False when the file has no version resource or no
  // translation.
  virtual bool FileVersion(std::wstring_view path, VersionStrings* strings) = 0;

  // Text in the ANSI code page of the calling thread, to and from UTF-16.
  virtual std::wstring AnsiToWide(std::span<const std::byte> text) = 0;
  virtual std::vector<std::byte> WideToAnsi(std::wstring_view text) = 0;

  // The system's ordinal case mapping, in place: the table Windows compares
  // file names with (CompareStringOrdinal ignoring case), without locale or
  // linguistic rules, one UTF-16 code unit at a time. Units the table does
  // not map, surrogates among them, stay as they are.
  virtual void UpperCase(std::span<wchar_t> text) = 0;
  virtual void LowerCase(std::span<wchar_t> text) = 0;

  // Enables one privilege in the process token; true when the adjustment
  // call succeeded.
  virtual bool EnablePrivilege(std::wstring_view name) = 0;
  virtual bool SetShutdownParameters(std::uint32_t level, std::uint32_t flags) = 0;
  // SetThreadExecutionState: without kEsContinuous a call only resets the
  // system's idle timers named by `flags`. The previous state, or 0 on
  // failure.
  virtual std::uint32_t SetThreadExecutionState(std::uint32_t flags) = 0;
  // Loads a system library by name and keeps it loaded for the process's
  // life; false when it cannot be loaded.
  virtual bool LoadSystemLibrary(std::wstring_view name) = 0;

  // The process's unhandled-exception filter. The handler returns true when
  // it has dealt with the crash (it normally ends the process itself) and
  // false to pass the exception on.
  virtual void SetCrashHandler(std::function<bool()> handler) = 0;
  // MessageBoxW without an owner window.
  virtual void MessageBox(std::wstring_view text, std::wstring_view caption,
                          std::uint32_t flags) = 0;
  // Ends the calling process at once (ExitProcess).
  [[noreturn]] virtual void ExitProcess(std::uint32_t code) = 0;
};

inline constexpr std::uint32_t kMbIconError = 0x10;
inline constexpr std::uint32_t kShutdownNoRetry = 0x1;
// SetThreadExecutionState flags.
inline constexpr std::uint32_t kEsSystemRequired = 0x1;
inline constexpr std::uint32_t kEsDisplayRequired = 0x2;
inline constexpr std::uint32_t kEsContinuous = 0x80000000u;

}  // namespace zp::platform
