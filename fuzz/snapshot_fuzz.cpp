// Outside data from the native layer: the process snapshot bytes and another
// process's command line go through the real enumerator and record code. A
// native layer of our own hands out the fuzzed bytes; everything else is the
// simulated machine.
//
// Input: two bytes (little-endian) give the length of the snapshot; the
// snapshot follows (an image name's pointer given as an offset into it), and
// the rest is the other process's memory as ReadVirtualMemory sees it (an
// address is an offset into it). The process basic information is read from
// the start of that memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "platform/native.h"
#include "platform/platform.h"
#include "platform/sim/sim_machine.h"
#include "process/process_enumerator.h"
#include "process/process_record.h"
#include "process/tpa_list.h"

namespace {

using namespace zp::platform;

class FuzzedHandle final : public ProcessHandle {
 public:
  explicit FuzzedHandle(Pid pid) : pid_(pid) {}
  Pid Id() const override { return pid_; }

 private:
  Pid pid_;
};

class FuzzedNative final : public NativeSystem {
 public:
  FuzzedNative(std::span<const std::uint8_t> snapshot, std::span<const std::uint8_t> memory)
      : snapshot_(snapshot), memory_(memory) {}

  bool Available() override { return true; }

  NtStatus QuerySystemInformation(std::uint32_t info_class, void* buffer, std::uint32_t length,
                                  std::uint32_t* returned) override {
    if (info_class != 5) return kStatusInvalidInfoClass;
    const auto size = static_cast<std::uint32_t>(snapshot_.size());
    if (returned != nullptr) *returned = size;
    if (length < size) return kStatusInfoLengthMismatch;
    if (size == 0) return kStatusSuccess;
    std::memcpy(buffer, snapshot_.data(), size);
    // The system points each image name into the caller's buffer: the
    // fuzzed name pointer is an offset from the buffer's start (or beyond
    // it), made an address here as the system would.
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::size_t at = 0;
    for (std::size_t n = 0; n <= size && at + 0x48 <= size; ++n) {
      std::uint64_t offset = 0;
      std::memcpy(&offset, bytes + at + 0x40, sizeof offset);
      const std::uint64_t address = reinterpret_cast<std::uintptr_t>(buffer) + offset;
      std::memcpy(bytes + at + 0x40, &address, sizeof address);
      std::uint32_t next = 0;
      std::memcpy(&next, bytes + at, sizeof next);
      if (next == 0) break;
      at += next;
    }
    return kStatusSuccess;
  }

  NtStatus QueryInformationProcess(ProcessHandle&, std::uint32_t, void* buffer,
                                   std::uint32_t length, std::uint32_t* returned) override {
    // Every class answers with the start of the memory, zero-padded.
    std::memset(buffer, 0, length);
    const std::size_t n = std::min<std::size_t>(length, memory_.size());
    if (n != 0) std::memcpy(buffer, memory_.data(), n);
    if (returned != nullptr) *returned = length;
    return kStatusSuccess;
  }

  NtStatus SetInformationProcess(ProcessHandle&, std::uint32_t, const void*,
                                 std::uint32_t) override {
    return kStatusSuccess;
  }

  std::unique_ptr<ProcessHandle> OpenProcessByClientId(Pid pid, Tid, std::uint32_t,
                                                       NtStatus* status) override {
    if (status != nullptr) *status = kStatusSuccess;
    return std::make_unique<FuzzedHandle>(pid);
  }

  NtStatus ReadVirtualMemory(ProcessHandle&, std::uint64_t address, void* buffer,
                             std::uint64_t length, std::uint64_t* read) override {
    if (address > memory_.size() || length > memory_.size() - address)
      return kStatusAccessViolation;
    if (length != 0)
      std::memcpy(buffer, memory_.data() + address, static_cast<std::size_t>(length));
    if (read != nullptr) *read = length;
    return kStatusSuccess;
  }

 private:
  std::span<const std::uint8_t> snapshot_;
  std::span<const std::uint8_t> memory_;
};

// The machine outlives every input: making one is far slower than a run.
struct Fixture {
  Fixture()
      : engine(machine.Spawn({.image = L"ZPgovernor.exe", .path = L"C:\\zp\\ZPgovernor.exe"})),
        sim(machine.PlatformFor(engine)) {}
  zp::sim::SimMachine machine;
  Pid engine;
  Platform& sim;
  zp::process::TpaList tpa;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (size < 2) return 0;
  const std::size_t snapshot_length = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
  const std::span<const std::uint8_t> bytes(data + 2, size - 2);
  // Copies, so reads past either part are caught by the sanitizer.
  const std::vector<std::uint8_t> snapshot(
      bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(snapshot_length));
  const std::vector<std::uint8_t> memory(
      bytes.begin() + static_cast<std::ptrdiff_t>(snapshot_length), bytes.end());

  FuzzedNative native(snapshot, memory);
  Platform& s = fixture.sim;
  Platform platform{s.clock, s.sync,     s.threads, s.processes, native,  s.system,
                    s.files, s.registry, s.desktop, s.debug,     s.power, s.services};

  zp::process::ProcessEnumerator enumerator(platform, fixture.tpa);
  // Walk the snapshot twice, the second time reusing the records, and read
  // what the cycle reads of each process. Entries lie at growing offsets, so
  // a walk that hands out more records than the snapshot has bytes never
  // ends.
  for (int pass = 0; pass < 2; ++pass) {
    std::size_t steps = 0;
    for (auto record = enumerator.Refresh(); record; ++steps) {
      if (steps > snapshot.size()) {
        std::fprintf(stderr, "the snapshot walk does not end\n");
        std::abort();
      }
      (void)record->pid();
      (void)record->image_name().size();
      (void)record->thread_count();
      (void)record->parent_pid();
      (void)record->cycle_count();
      (void)record->CommandLine().size();
      record = enumerator.Advance(std::move(record));
    }
  }
  return 0;
}
