#pragma once

#include <cstdint>

#include "platform/processes.h"
#include "platform/threads.h"
#include "platform/types.h"

namespace zp::platform {

// The native system interface (ntdll, loaded at run time; its entry points
// are looked up once per process and cached). Buffers are raw bytes in the
// 64-bit layouts of nt_layout.h.
class NativeSystem {
 public:
  virtual ~NativeSystem() = default;
  // False when ntdll or one of its entry points is missing; every call then
  // fails with kStatusNotImplemented.
  virtual bool Available() = 0;
  // ZwQuerySystemInformation. `returned` receives the length written, or on
  // STATUS_INFO_LENGTH_MISMATCH the length needed.
  virtual NtStatus QuerySystemInformation(std::uint32_t info_class, void* buffer,
                                          std::uint32_t length, std::uint32_t* returned) = 0;
  // ZwQueryInformationProcess / ZwSetInformationProcess on an open handle.
  virtual NtStatus QueryInformationProcess(ProcessHandle& process, std::uint32_t info_class,
                                           void* buffer, std::uint32_t length,
                                           std::uint32_t* returned) = 0;
  virtual NtStatus SetInformationProcess(ProcessHandle& process, std::uint32_t info_class,
                                         const void* buffer, std::uint32_t length) = 0;
  // ZwOpenProcess with a client id (process and one of its threads); null
  // with *status set on failure. The handle is closed with ZwClose.
  virtual std::unique_ptr<ProcessHandle> OpenProcessByClientId(Pid pid, Tid tid,
                                                               std::uint32_t access,
                                                               NtStatus* status) = 0;
  // ZwReadVirtualMemory from another process's address space.
  virtual NtStatus ReadVirtualMemory(ProcessHandle& process, std::uint64_t address, void* buffer,
                                     std::uint64_t length, std::uint64_t* read) = 0;
};

}  // namespace zp::platform
