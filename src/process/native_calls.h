// Typed calls over the raw native interface. The platform's NativeSystem
// takes an information class and a byte buffer; these wrappers fix the class,
// the size and the layout of each answer in one place, so that the rest of
// the engine never hands a raw class and an untyped pointer to it. Each works
// on a handle the caller opened with the rights the call needs, and leaves
// closing it to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/native.h"

namespace zp::process {

// The longest command line read from another process, in characters; a
// longer one (by its recorded length) is not read at all.
inline constexpr std::size_t kCommandLineCapacity = 8'192;

// I/O priority (information class 33, a 32-bit value). The query needs
// PROCESS_QUERY_INFORMATION, the change PROCESS_SET_INFORMATION.
std::optional<std::uint32_t> QueryIoPriority(platform::NativeSystem& native,
                                             platform::ProcessHandle& process);
bool SetIoPriority(platform::NativeSystem& native, platform::ProcessHandle& process,
                   std::uint32_t value);

// Page (memory) priority (information class 39, a 32-bit value); the same
// rights as the I/O priority.
std::optional<std::uint32_t> QueryPagePriority(platform::NativeSystem& native,
                                               platform::ProcessHandle& process);
bool SetPagePriority(platform::NativeSystem& native, platform::ProcessHandle& process,
                     std::uint32_t value);

// The command line of another process, read from its memory: basic
// information gives the PEB, the PEB the process parameters, and those the
// command line. Needs PROCESS_QUERY_INFORMATION and PROCESS_VM_READ. Nothing
// when any step fails or the line has kCommandLineCapacity characters or
// more; never part of a line. An empty line is an empty text, not a failure.
std::optional<std::wstring> ReadCommandLine(platform::NativeSystem& native,
                                            platform::ProcessHandle& process);

}  // namespace zp::process
