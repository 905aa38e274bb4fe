// Byte layouts of the structures the native system interface hands back, as
// published for 64-bit Windows. The engine parses these bytes itself; the
// simulated machine writes them in the same layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zp::platform::nt {

// SYSTEM_PROCESS_INFORMATION (class 5). Entries are chained by
// NextEntryOffset; each is followed by its thread array. ImageName.Buffer is
// an absolute address that points into the same snapshot buffer.
namespace process_entry {
inline constexpr std::size_t kNextEntryOffset = 0x00;               // u32
inline constexpr std::size_t kNumberOfThreads = 0x04;               // u32
inline constexpr std::size_t kCycleTime = 0x18;                     // u64
inline constexpr std::size_t kCreateTime = 0x20;                    // u64
inline constexpr std::size_t kUserTime = 0x28;                      // u64
inline constexpr std::size_t kKernelTime = 0x30;                    // u64
inline constexpr std::size_t kImageNameLength = 0x38;               // u16, bytes
inline constexpr std::size_t kImageNameMaximumLength = 0x3A;        // u16
inline constexpr std::size_t kImageNameBuffer = 0x40;               // pointer
inline constexpr std::size_t kBasePriority = 0x48;                  // i32
inline constexpr std::size_t kUniqueProcessId = 0x50;               // pointer-sized
inline constexpr std::size_t kInheritedFromUniqueProcessId = 0x58;  // pointer-sized
inline constexpr std::size_t kHandleCount = 0x60;                   // u32
inline constexpr std::size_t kSessionId = 0x64;                     // u32
inline constexpr std::size_t kWorkingSetSize = 0x90;                // u64
inline constexpr std::size_t kPagefileUsage = 0xB8;                 // u64
inline constexpr std::size_t kThreads = 0x100;                      // thread array
inline constexpr std::size_t kHeaderSize = 0x100;
// Bytes copied for the last entry of a snapshot, besides the name and the
// thread array.
inline constexpr std::size_t kLastEntryExtra = 336;
}  // namespace process_entry

// SYSTEM_THREAD_INFORMATION, 80 bytes each.
namespace thread_entry {
inline constexpr std::size_t kSize = 80;
inline constexpr std::size_t kKernelTime = 0x00;
inline constexpr std::size_t kUserTime = 0x08;
inline constexpr std::size_t kCreateTime = 0x10;
inline constexpr std::size_t kClientIdProcess = 0x28;  // pointer-sized
inline constexpr std::size_t kClientIdThread = 0x30;   // pointer-sized
inline constexpr std::size_t kPriority = 0x38;         // i32
inline constexpr std::size_t kBasePriority = 0x3C;     // i32
}  // namespace thread_entry

// SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION (class 8), 48 bytes a processor.
namespace processor_performance {
inline constexpr std::size_t kSize = 48;
inline constexpr std::size_t kIdleTime = 0x00;
inline constexpr std::size_t kKernelTime = 0x08;  // includes idle time
inline constexpr std::size_t kUserTime = 0x10;
}  // namespace processor_performance

// SYSTEM_LOGICAL_PROCESSOR_INFORMATION, 32 bytes a record.
namespace logical_processor {
inline constexpr std::size_t kSize = 32;
inline constexpr std::size_t kProcessorMask = 0x00;  // u64
inline constexpr std::size_t kRelationship = 0x08;   // u32
inline constexpr std::size_t kCacheLevel = 0x10;     // u8, for relationship 2
inline constexpr std::uint32_t kRelationProcessorCore = 0;
inline constexpr std::uint32_t kRelationNumaNode = 1;
inline constexpr std::uint32_t kRelationCache = 2;
inline constexpr std::uint32_t kRelationProcessorPackage = 3;
}  // namespace logical_processor

// PROCESS_BASIC_INFORMATION (ZwQueryInformationProcess class 0), 48 bytes.
namespace process_basic {
inline constexpr std::size_t kSize = 48;
inline constexpr std::size_t kExitStatus = 0x00;                    // i32
inline constexpr std::size_t kPebBaseAddress = 0x08;                // pointer
inline constexpr std::size_t kAffinityMask = 0x10;                  // u64
inline constexpr std::size_t kBasePriority = 0x18;                  // i32
inline constexpr std::size_t kUniqueProcessId = 0x20;               // pointer-sized
inline constexpr std::size_t kInheritedFromUniqueProcessId = 0x28;  // pointer-sized
}  // namespace process_basic

// The parts of another process's memory read to find its command line: the
// PEB points to RTL_USER_PROCESS_PARAMETERS, which holds UNICODE_STRINGs
// (length u16 in bytes, maximum length u16, then at +8 the buffer address).
namespace peb {
inline constexpr std::size_t kImageBaseAddress = 0x10;   // pointer
inline constexpr std::size_t kProcessParameters = 0x20;  // pointer
// Bytes read from another process's PEB in one go; every field above lies
// within them.
inline constexpr std::size_t kReadSize = 736;
}  // namespace peb
namespace process_parameters {
inline constexpr std::size_t kMaximumLength = 0x00;     // u32
inline constexpr std::size_t kLength = 0x04;            // u32
inline constexpr std::size_t kCurrentDirectory = 0x38;  // UNICODE_STRING
inline constexpr std::size_t kImagePathName = 0x60;     // UNICODE_STRING
inline constexpr std::size_t kCommandLine = 0x70;       // UNICODE_STRING
// Bytes read from another process's parameters block in one go; every
// field above lies within them.
inline constexpr std::size_t kReadSize = 1008;
}  // namespace process_parameters
namespace unicode_string {
inline constexpr std::size_t kSize = 16;
inline constexpr std::size_t kLength = 0x00;         // u16, bytes
inline constexpr std::size_t kMaximumLength = 0x02;  // u16
inline constexpr std::size_t kBuffer = 0x08;         // pointer
}  // namespace unicode_string

template <typename T>
inline T Load(const void* base, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof value);
  return value;
}

template <typename T>
inline void Store(void* base, std::size_t offset, T value) {
  std::memcpy(static_cast<unsigned char*>(base) + offset, &value, sizeof value);
}

}  // namespace zp::platform::nt
