// The native system interface: raw bytes in the 64-bit layouts the engine
// parses.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/nt_layout.h"
#include "platform/sim/sim_views.h"

namespace zp::sim {

using namespace platform;

namespace {

// Rounds up to the next multiple of 8 by adding 7 and clearing the low three bits, so 13 becomes
// 16 and 16 stays 16.
std::size_t RoundUp8(std::size_t n) {
  return (n + 7) & ~static_cast<std::size_t>(7);
}

// wchar_t is 32 bits wide on Linux; the snapshot holds UTF-16LE.
void AppendUtf16(std::wstring_view s, std::vector<std::uint16_t>& out) {
  // Each unit is appended in order. Code points above 0xFFFF become a surrogate pair, values past
  // 0x10FFFF become U+FFFD, and everything else, lone surrogates included, is kept as one unit.
  for (wchar_t wc : s) {
    auto c = static_cast<std::uint32_t>(wc);
    // Worked case: U+1F600 leaves 0xF600 after the subtraction, giving the high unit 0xD800 + 0x3D
    // = 0xD83D and the low unit 0xDC00 + 0x200 = 0xDE00.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(c > 0xFFFF ? 0xFFFD : c));
    }
  }
}

std::vector<std::uint16_t> Utf16(std::wstring_view s) {
  std::vector<std::uint16_t> out;
  AppendUtf16(s, out);
  return out;
}

// Returns null for any handle that is not a SimProcessHandle; every caller turns that into an
// invalid-parameter status.
SimProcessHandle* Ours(ProcessHandle& process) {
  return dynamic_cast<SimProcessHandle*>(&process);
}

// The lines of a process that a snapshot reads.
void PrefetchProcess(const SimProcess& process) {
  // Issues one prefetch per 64 bytes, from the start of the object up to its image member.
  const auto* at = reinterpret_cast<const char*>(&process);
  const auto* end = reinterpret_cast<const char*>(&process.image);
  for (; at < end; at += 64) __builtin_prefetch(at);
}

}  // namespace

bool SimNative::Available() {
  return m.options.ntdll_available;
}

NtStatus SimNative::QuerySystemInformation(std::uint32_t info_class, void* buffer,
                                           std::uint32_t length, std::uint32_t* returned) {
  // The availability switch is checked before the lock is taken, so a disabled interface returns
  // at once for every class.
  if (!m.options.ntdll_available) return kStatusNotImplemented;
  std::lock_guard<std::mutex> lk(m.mu);
  switch (info_class) {
    case kSystemProcessInformation:
      return Snapshot(buffer, length, returned);
    case kSystemProcessorPerformanceInformation:
      return Processors(buffer, length, returned);
    default:
      return kStatusInvalidInfoClass;
  }
}

NtStatus SimNative::Snapshot(void* buffer, std::uint32_t length, std::uint32_t* returned) {
  namespace pe = nt::process_entry;
  namespace te = nt::thread_entry;
  // Every call is counted, including the failed and size-only ones, and time is accrued before any
  // size is measured.
  ++m.snapshot_queries;
  m.Accrue();
  auto report = [&](std::uint32_t n) {
    if (returned) *returned = n;
  };
  // Bytes of a process's entry, its name included.
  const auto entry_size = [](SimProcess& p) {
    // The UTF-16 name is built on first use and cached on the process. An empty image gives an
    // empty name, which adds no name bytes, not even a terminator.
    if (p.image_utf16.empty()) AppendUtf16(p.image, p.image_utf16);
    const std::size_t name_length = p.image_utf16.size();
    // The terminator is counted: a 5-unit name takes 12 bytes. It stays zero because the entry is
    // cleared before it is written.
    const std::size_t name_bytes = name_length == 0 ? 0 : (name_length + 1) * 2;
    return RoundUp8(pe::kHeaderSize + p.snapshot_tids.size() * te::kSize + name_bytes);
  };
  // Readers copy a fixed extra past the last entry's name; keep that inside
  // the length we ask for.
  const auto needed_for = [](std::size_t size) {
    return static_cast<std::uint32_t>(RoundUp8(size + pe::kLastEntryExtra));
  };

  // This is the probing path. Scripted failures and growth are used up one call at a time, and a
  // null buffer always gets the mismatch status with the length it would need.
  if (m.fail_snapshots > 0 || m.grow_snapshots > 0 || buffer == nullptr) {
    std::size_t size = 0;
    for (const auto& p : m.order) {
      if (p->running) size += entry_size(*p);
    }
    const std::uint32_t needed = needed_for(size);
    if (m.fail_snapshots > 0) {
      --m.fail_snapshots;
      // Only a length mismatch tells the caller a length; other failures
      // leave the returned length as it was, unless a test scripts one.
      if (m.fail_reported) {
        report(*m.fail_reported);
      } else if (m.fail_status == kStatusInfoLengthMismatch) {
        report(needed);
      }
      return m.fail_status;
    }
    if (m.grow_snapshots > 0) {
      --m.grow_snapshots;
      // The reported length is always larger than both the real need and the caller's length, so a
      // caller that grows to it still has to loop. For example, needed 10000 and length 8000
      // report 14096.
      report(static_cast<std::uint32_t>(RoundUp8(std::max(needed, length) + 4096)));
      return kStatusInfoLengthMismatch;
    }
    report(needed);
    return kStatusInfoLengthMismatch;
  }

  auto* base = static_cast<unsigned char*>(buffer);
  std::uint64_t idle_100ns = 0;
  // Each processor's idle time is the elapsed time in 100 ns units (1 ms is 10,000 of them) less
  // its busy time. The sum becomes the kernel time of pid 0.
  for (std::uint64_t busy : m.processor_busy_micro_ms)
    idle_100ns += m.now_ms * 10'000 - busy / kMicroMsPer100ns;

  // One pass: an entry's size depends on its own process only, so each
  // entry is written as its process is read, and the processes, scattered
  // over the heap, are read once. Once the buffer is found too small, the
  // rest is only measured.
  constexpr std::size_t kAhead = 8;  // processes whose lines are asked for ahead
  const auto& order = m.order;
  std::size_t size = 0;
  unsigned char* last = nullptr;
  bool fits = true;
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Process objects are prefetched eight entries ahead; their thread-id and name arrays, four
    // entries ahead.
    if (i + kAhead < order.size()) PrefetchProcess(*order[i + kAhead]);
    if (i + kAhead / 2 < order.size()) {
      const SimProcess& soon = *order[i + kAhead / 2];
      __builtin_prefetch(soon.snapshot_tids.data());
      __builtin_prefetch(soon.image_utf16.data());
    }
    SimProcess& p = *order[i];
    // Processes that are not running take no space and are never written.
    if (!p.running) continue;
    const std::size_t bytes = entry_size(p);
    const std::size_t offset = size;
    size += bytes;
    // Once `fits` turns false it stays false, so no later entry is written even if it would fit.
    // Because the offsets stay contiguous, the entries that were written always form a prefix of
    // the buffer.
    fits = fits && size <= length;
    if (!fits) continue;

    unsigned char* at = base + offset;
    // `last` tracks the last entry actually written; it stays null when nothing was written.
    last = at;
    const auto threads = static_cast<std::uint32_t>(p.snapshot_tids.size());
    const std::uint64_t user = p.busy_micro_ms / kMicroMsPer100ns;
    // Only pid 0 reports kernel time, namely the summed idle time. Every other process reports its
    // busy time as user time.
    const std::uint64_t kernel = p.pid == 0 ? idle_100ns : 0;
    const std::int32_t priority = p.pid == 0 ? 0 : BasePriorityOf(p.priority_class);
    // Cleared entry by entry, just before it is written, so each entry is
    // written while it is in the cache.
    std::memset(at, 0, bytes);

    // Every entry but the last is followed by the next; the last one's
    // offset is cleared once it is known to be the last.
    nt::Store<std::uint32_t>(at, pe::kNextEntryOffset, static_cast<std::uint32_t>(bytes));
    nt::Store<std::uint32_t>(at, pe::kNumberOfThreads, threads);
    // A deterministic stand-in for cycles: three per 100 ns of processor time.
    nt::Store<std::uint64_t>(at, pe::kCycleTime, (user + kernel) * 3);
    nt::Store<std::uint64_t>(at, pe::kCreateTime, p.pid == 0 ? 0 : p.creation);
    nt::Store<std::uint64_t>(at, pe::kUserTime, user);
    nt::Store<std::uint64_t>(at, pe::kKernelTime, kernel);
    nt::Store<std::int32_t>(at, pe::kBasePriority, priority);
    nt::Store<std::uint64_t>(at, pe::kUniqueProcessId, p.pid);
    nt::Store<std::uint64_t>(at, pe::kInheritedFromUniqueProcessId, p.parent);
    // Handle counts follow the thread count: 3 threads give 32.
    nt::Store<std::uint32_t>(at, pe::kHandleCount, 20 + 4 * threads);
    nt::Store<std::uint32_t>(at, pe::kSessionId, p.session);
    nt::Store<std::uint64_t>(at, pe::kWorkingSetSize, p.pid == 0 ? 8192 : p.working_set);
    nt::Store<std::uint64_t>(at, pe::kPagefileUsage, p.pid == 0 ? 0 : p.private_bytes);

    for (std::uint32_t t = 0; t < threads; ++t) {
      // Thread records start at kThreads, one per snapshot thread id, and the name follows right
      // after the last one.
      unsigned char* th = at + pe::kThreads + t * te::kSize;
      nt::Store<std::uint64_t>(th, te::kCreateTime, p.pid == 0 ? 0 : p.creation);
      nt::Store<std::uint64_t>(th, te::kClientIdProcess, p.pid);
      nt::Store<std::uint64_t>(th, te::kClientIdThread, p.snapshot_tids[t]);
      auto relative = p.thread_priorities.find(p.snapshot_tids[t]);
      // A thread's priority comes from its relative entry within the process's class. Threads
      // without an entry, and every thread of pid 0, take the process's base priority instead.
      const std::int32_t thread_priority =
          relative == p.thread_priorities.end() || p.pid == 0
              ? priority
              : ThreadPriorityIn(p.priority_class, relative->second);
      nt::Store<std::int32_t>(th, te::kPriority, thread_priority);
      nt::Store<std::int32_t>(th, te::kBasePriority, thread_priority);
    }

    if (!p.image_utf16.empty()) {
      unsigned char* name = at + pe::kThreads + threads * te::kSize;
      // Little-endian host: the units are stored as they are.
      std::memcpy(name, p.image_utf16.data(), p.image_utf16.size() * 2);
      const auto name_bytes = static_cast<std::uint16_t>(p.image_utf16.size() * 2);
      nt::Store<std::uint16_t>(at, pe::kImageNameLength, name_bytes);
      nt::Store<std::uint16_t>(at, pe::kImageNameMaximumLength,
                               static_cast<std::uint16_t>(name_bytes + 2));
      // The name pointer holds the address inside the caller's buffer, so it is only valid while
      // that buffer lives at that address.
      nt::Store<std::uint64_t>(at, pe::kImageNameBuffer, reinterpret_cast<std::uint64_t>(name));
    }
  }
  const std::uint32_t needed = needed_for(size);
  // The full need is reported on success as well as on failure, and it always includes the
  // trailing extra.
  report(needed);
  // When the buffer is too small, the entries already written keep their nonzero next offsets and
  // nothing else is cleared; only the status tells the caller to retry.
  if (length < needed) return kStatusInfoLengthMismatch;
  // The chain is terminated only on success, after the last entry to be written is known.
  if (last != nullptr) nt::Store<std::uint32_t>(last, pe::kNextEntryOffset, 0);
  // This clears the extra bytes past the last name. It stays inside the buffer because length is
  // at least `needed` at this point.
  std::memset(base + size, 0, needed - size);
  return kStatusSuccess;
}

NtStatus SimNative::Processors(void* buffer, std::uint32_t length, std::uint32_t* returned) {
  namespace pp = nt::processor_performance;
  const std::uint32_t n = m.options.processors;
  const auto needed = static_cast<std::uint32_t>(n * pp::kSize);
  // A broken query fails with a zero length unless the wrong-length mode is also set; in that mode
  // the query succeeds but misreports its length below.
  if (m.processor_query_broken && !m.processor_query_wrong_length) {
    if (returned) *returned = 0;
    return kStatusUnsuccessful;
  }
  // The length must match exactly: with 4 processors, anything other than 4 × kSize is refused,
  // larger buffers included.
  if (!buffer || length != needed) {
    if (returned) *returned = needed;
    return kStatusInfoLengthMismatch;
  }
  // Unlike Snapshot, time is accrued only once the buffer is accepted.
  m.Accrue();
  auto* base = static_cast<unsigned char*>(buffer);
  std::memset(base, 0, needed);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint64_t busy = m.processor_busy_micro_ms[i] / kMicroMsPer100ns;
    // Idle time is the elapsed time in 100 ns units less the busy time, so idle + busy equals
    // now_ms × 10,000 for every processor.
    const std::uint64_t idle = m.now_ms * 10'000 - busy;
    unsigned char* at = base + i * pp::kSize;
    nt::Store<std::uint64_t>(at, pp::kIdleTime, idle);
    nt::Store<std::uint64_t>(at, pp::kKernelTime, idle);  // busy time is all user time
    nt::Store<std::uint64_t>(at, pp::kUserTime, busy);
  }
  if (returned)
    *returned =
        m.processor_query_wrong_length ? needed - static_cast<std::uint32_t>(pp::kSize) : needed;
  return kStatusSuccess;
}

NtStatus SimNative::QueryInformationProcess(ProcessHandle& process, std::uint32_t info_class,
                                            void* buffer, std::uint32_t length,
                                            std::uint32_t* returned) {
  if (!m.options.ntdll_available) return kStatusNotImplemented;
  std::lock_guard<std::mutex> lk(m.mu);
  SimProcessHandle* h = Ours(process);
  if (!h) return kStatusInvalidParameter;
  if (info_class == kProcessBasicInformation) return BasicInformation(*h, buffer, length, returned);
  // Only the I/O and page priority classes are served here; all others are rejected before the
  // buffer is looked at.
  if (info_class != kProcessIoPriority && info_class != kProcessPagePriority)
    return kStatusInvalidInfoClass;
  // The length check comes before the access check, so a short buffer gets the 4-byte length even
  // through a handle without query access.
  if (length != 4 || !buffer) {
    if (returned) *returned = 4;
    return kStatusInfoLengthMismatch;
  }
  // Either of the two query rights is enough.
  if ((h->access & (kProcessQueryInformation | kProcessQueryLimitedInformation)) == 0)
    return kStatusAccessDenied;
  const SimProcess& p = *h->process;
  nt::Store<std::uint32_t>(buffer, 0,
                           info_class == kProcessIoPriority ? p.io_priority : p.page_priority);
  if (returned) *returned = 4;
  return kStatusSuccess;
}

NtStatus SimNative::BasicInformation(SimProcessHandle& h, void* buffer, std::uint32_t length,
                                     std::uint32_t* returned) {
  namespace pb = nt::process_basic;
  // As with the priority classes, a wrong length is reported before access is checked.
  if (length != pb::kSize || !buffer) {
    if (returned) *returned = pb::kSize;
    return kStatusInfoLengthMismatch;
  }
  if ((h.access & (kProcessQueryInformation | kProcessQueryLimitedInformation)) == 0)
    return kStatusAccessDenied;
  const SimProcess& p = *h.process;
  std::memset(buffer, 0, pb::kSize);
  nt::Store<std::int32_t>(buffer, pb::kExitStatus,
                          static_cast<std::int32_t>(p.running ? kStillActive : p.exit_code));
  nt::Store<std::uint64_t>(buffer, pb::kPebBaseAddress, PebAddressOf(p.pid));
  nt::Store<std::uint64_t>(buffer, pb::kAffinityMask, p.affinity);
  nt::Store<std::int32_t>(buffer, pb::kBasePriority, BasePriorityOf(p.priority_class));
  nt::Store<std::uint64_t>(buffer, pb::kUniqueProcessId, p.pid);
  nt::Store<std::uint64_t>(buffer, pb::kInheritedFromUniqueProcessId, p.parent);
  if (returned) *returned = pb::kSize;
  return kStatusSuccess;
}

// ZwOpenProcess checks the client id before the access: a thread that is
// not the process's makes the pair invalid.
std::unique_ptr<ProcessHandle> SimNative::OpenProcessByClientId(Pid target, Tid tid,
                                                                std::uint32_t access,
                                                                NtStatus* status) {
  NtStatus ignored = 0;
  if (!status) status = &ignored;
  // The shown code always sets *status before it returns, whether the caller supplied it or the
  // local fallback is used.
  if (!m.options.ntdll_available) {
    *status = kStatusNotImplemented;
    return nullptr;
  }
  std::lock_guard<std::mutex> lk(m.mu);
  if (m.options.record_open_calls) m.open_calls.push_back({pid, target, access});
  auto it = m.processes.find(target);
  // Pid 0, unknown pids and ended processes all give the same invalid client id.
  if (target == 0 || it == m.processes.end() || !it->second->running) {
    *status = kStatusInvalidCid;
    return nullptr;
  }
  SimProcess& p = *it->second;
  // A zero tid skips the thread check. Otherwise the thread must be one of the snapshot's thread
  // ids, or a live, non-driver thread recorded for this pid.
  if (tid != 0) {
    bool found =
        std::find(p.snapshot_tids.begin(), p.snapshot_tids.end(), tid) != p.snapshot_tids.end();
    for (const auto& t : m.threads)
      if (t->tid == tid && t->pid == target && !t->driver && !t->ended) found = true;
    if (!found) {
      *status = kStatusInvalidCid;
      return nullptr;
    }
  }
  // Any overlap between the requested and the denied rights refuses the open, even when the other
  // requested rights are allowed.
  if (p.denied_access & access) {
    *status = kStatusAccessDenied;
    return nullptr;
  }
  *status = kStatusSuccess;
  return std::make_unique<SimProcessHandle>(m, it->second, access);
}

// Every process's memory holds two blocks the engine reads: its PEB (one
// page) and its process parameters with their strings (whole pages, as the
// allocation is). Addresses depend on the pid, so reading one process's
// address through another's handle misses.
std::uint64_t SimNative::PebAddressOf(Pid pid) {
  // Pids are one page apart, so each PEB block ends where the next pid's begins; pid 4 gives
  // 0x70'0000'4000.
  return 0x0000'0070'0000'0000ull + static_cast<std::uint64_t>(pid) * 0x1000;
}

namespace {

std::uint64_t ParametersAddressOf(Pid pid) {
  // Pids are 64 KiB apart, so a parameters block up to 16 pages long stays clear of the next
  // pid's.
  return 0x0000'0200'0000'0000ull + static_cast<std::uint64_t>(pid) * 0x10000;
}

constexpr std::size_t kPage = 0x1000;
constexpr std::size_t kParametersHeader = 0x440;

struct Block {
  std::uint64_t address;
  std::vector<unsigned char> bytes;
};

std::vector<Block> MemoryOf(const SimProcess& p) {
  namespace pp = nt::process_parameters;
  namespace us = nt::unicode_string;
  // The PEB is a zeroed page, except for the image base and the pointer to the parameters block.
  Block peb{SimNative::PebAddressOf(p.pid), std::vector<unsigned char>(kPage)};
  Block parameters{ParametersAddressOf(p.pid), {}};
  nt::Store<std::uint64_t>(peb.bytes.data(), nt::peb::kImageBaseAddress, kFakeModuleHandle);
  nt::Store<std::uint64_t>(peb.bytes.data(), nt::peb::kProcessParameters, parameters.address);

  // The strings follow the structure, each with its terminator, as the
  // loader lays them out.
  std::wstring directory = p.current_dir;
  // The current directory always ends in a backslash; an empty one becomes just "\".
  if (directory.empty() || directory.back() != L'\\') directory += L'\\';
  const std::vector<std::pair<std::size_t, std::vector<std::uint16_t>>> strings = {
      {pp::kCurrentDirectory, Utf16(directory)},
      {pp::kImagePathName, Utf16(p.path.empty() ? p.image : p.path)},
      {pp::kCommandLine, Utf16(p.command_line)}};
  // Worked size: strings of 3, 20 and 30 units take 8, 48 and 64 bytes, so size is 0x440 + 120 =
  // 1208 and the block is one 4096-byte page.
  std::size_t size = kParametersHeader;
  for (const auto& [field, text] : strings) size += RoundUp8((text.size() + 1) * 2);
  parameters.bytes.assign((size + kPage - 1) / kPage * kPage, 0);
  unsigned char* base = parameters.bytes.data();
  // Both lengths record the used size, not the page-rounded allocation.
  nt::Store<std::uint32_t>(base, pp::kMaximumLength, static_cast<std::uint32_t>(size));
  nt::Store<std::uint32_t>(base, pp::kLength, static_cast<std::uint32_t>(size));
  std::size_t at = kParametersHeader;
  for (const auto& [field, text] : strings) {
    const auto bytes = static_cast<std::uint16_t>(text.size() * 2);
    nt::Store<std::uint16_t>(base, field + us::kLength, bytes);
    nt::Store<std::uint16_t>(base, field + us::kMaximumLength,
                             static_cast<std::uint16_t>(bytes + 2));
    // Buffers hold addresses in the simulated block, not host pointers, so a reader must read them
    // again through ReadVirtualMemory.
    nt::Store<std::uint64_t>(base, field + us::kBuffer, parameters.address + at);
    for (std::size_t c = 0; c < text.size(); ++c)
      nt::Store<std::uint16_t>(base, at + c * 2, text[c]);
    at += RoundUp8((text.size() + 1) * 2);
  }
  return {std::move(peb), std::move(parameters)};
}

}  // namespace

// A read that starts outside the blocks fails with an access violation and
// copies nothing; one that runs past a block's end copies what the block
// holds and reports a partial copy.
NtStatus SimNative::ReadVirtualMemory(ProcessHandle& process, std::uint64_t address, void* buffer,
                                      std::uint64_t length, std::uint64_t* read) {
  // The count is zeroed first, so every failure reports zero bytes read.
  if (read) *read = 0;
  if (!m.options.ntdll_available) return kStatusNotImplemented;
  std::lock_guard<std::mutex> lk(m.mu);
  SimProcessHandle* h = Ours(process);
  if (!h) return kStatusInvalidParameter;
  if ((h->access & kProcessVmRead) == 0) return kStatusAccessDenied;
  const SimProcess& p = *h->process;
  if (!p.running) return kStatusProcessIsTerminating;
  // A zero-length read succeeds before the buffer and the address are looked at.
  if (length == 0) return kStatusSuccess;
  if (!buffer) return kStatusAccessViolation;
  // The blocks are rebuilt on each read, so a read always reflects the process's current
  // directory, path and command line.
  for (const Block& block : MemoryOf(p)) {
    if (address < block.address || address - block.address >= block.bytes.size()) continue;
    const std::uint64_t offset = address - block.address;
    const std::uint64_t available = block.bytes.size() - offset;
    // Worked case: 200 bytes at offset 4000 of a 4096-byte page copies 96 and returns a partial
    // copy.
    const std::uint64_t copied = std::min(length, available);
    std::memcpy(buffer, block.bytes.data() + offset, static_cast<std::size_t>(copied));
    if (read) *read = copied;
    return copied == length ? kStatusSuccess : kStatusPartialCopy;
  }
  return kStatusAccessViolation;
}

NtStatus SimNative::SetInformationProcess(ProcessHandle& process, std::uint32_t info_class,
                                          const void* buffer, std::uint32_t length) {
  if (!m.options.ntdll_available) return kStatusNotImplemented;
  std::lock_guard<std::mutex> lk(m.mu);
  SimProcessHandle* h = Ours(process);
  if (!h) return kStatusInvalidParameter;
  if (info_class != kProcessIoPriority && info_class != kProcessPagePriority)
    return kStatusInvalidInfoClass;
  // Unlike the query, a wrong length here reports no size back.
  if (length != 4 || !buffer) return kStatusInfoLengthMismatch;
  if ((h->access & kProcessSetInformation) == 0) return kStatusAccessDenied;
  const auto value = nt::Load<std::uint32_t>(buffer, 0);
  SimProcess& p = *h->process;
  if (info_class == kProcessIoPriority) {
    // I/O priorities accept 0 through 3 and page priorities 0 through 7; an out-of-range value
    // leaves the stored one unchanged.
    if (value > 3) return kStatusInvalidParameter;
    p.io_priority = value;
  } else {
    if (value > 7) return kStatusInvalidParameter;
    p.page_priority = value;
  }
  return kStatusSuccess;
}

}  // namespace zp::sim
