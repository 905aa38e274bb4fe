// The simulated native interface: snapshot bytes, processor times, the
// processor layout and per-process I/O and page priorities.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/nt_layout.h"
#include "platform/sim/sim_machine.h"

namespace zp::sim {
namespace {

using namespace platform;
namespace pe = nt::process_entry;
namespace te = nt::thread_entry;
namespace pp = nt::processor_performance;
namespace lp = nt::logical_processor;

struct Entry {
  std::size_t offset;
  std::uint32_t threads;
  std::uint64_t pid, parent;
  std::uint32_t session;
  std::u16string name;
  std::uint64_t name_address;
  std::uint16_t name_max;
  std::uint64_t user, cycles;
  std::vector<std::uint64_t> client_pids, client_tids;
};

// Uses the two-call pattern: a null, zero-length query must fail with a length mismatch and report
// the needed size, and then a buffer of exactly that size must succeed and report the same size
// back.
std::vector<unsigned char> Query(NativeSystem& native) {
  std::uint32_t needed = 0;
  EXPECT_EQ(native.QuerySystemInformation(kSystemProcessInformation, nullptr, 0, &needed),
            kStatusInfoLengthMismatch);
  // Pre-filling with 0xCC leaves any byte the writer skips visible, which the exact-length test
  // below relies on when it demands zeros after the last name.
  std::vector<unsigned char> buffer(needed, 0xCC);
  std::uint32_t written = 0;
  EXPECT_EQ(
      native.QuerySystemInformation(kSystemProcessInformation, buffer.data(), needed, &written),
      kStatusSuccess);
  EXPECT_EQ(written, needed);
  return buffer;
}

// Walks the chain as the engine does, checking every entry stays inside.
std::vector<Entry> Walk(const std::vector<unsigned char>& buffer) {
  // Each entry's offsets are relative to its own start, which is the running sum of the next-entry
  // offsets read so far.
  std::vector<Entry> out;
  std::size_t offset = 0;
  for (;;) {
    const unsigned char* at = buffer.data() + offset;
    Entry e{};
    e.offset = offset;
    e.threads = nt::Load<std::uint32_t>(at, pe::kNumberOfThreads);
    e.pid = nt::Load<std::uint64_t>(at, pe::kUniqueProcessId);
    e.parent = nt::Load<std::uint64_t>(at, pe::kInheritedFromUniqueProcessId);
    e.session = nt::Load<std::uint32_t>(at, pe::kSessionId);
    e.user = nt::Load<std::uint64_t>(at, pe::kUserTime);
    e.cycles = nt::Load<std::uint64_t>(at, pe::kCycleTime);
    e.name_address = nt::Load<std::uint64_t>(at, pe::kImageNameBuffer);
    e.name_max = nt::Load<std::uint16_t>(at, pe::kImageNameMaximumLength);
    const auto name_bytes = nt::Load<std::uint16_t>(at, pe::kImageNameLength);
    // The image name may only follow the fixed header and this entry's thread records; for
    // example, three threads put it at least kHeaderSize + 3 * te::kSize bytes past the entry's
    // start.
    const std::size_t end = offset + pe::kHeaderSize + e.threads * te::kSize;
    // The entry, its name and the extra bytes a final entry carries must all fit in the buffer, so
    // an entry written as if another followed still stays inside.
    EXPECT_LE(end + name_bytes + pe::kLastEntryExtra, buffer.size()) << "pid " << e.pid;
    if (name_bytes) {
      // The name field holds an absolute address, so it is checked against the buffer's own
      // address: not before the thread records and not past the end.
      const auto base = reinterpret_cast<std::uint64_t>(buffer.data());
      EXPECT_GE(e.name_address, base + end);
      EXPECT_LE(e.name_address + name_bytes, base + buffer.size());
      // The name length is in bytes; each UTF-16 unit takes two of them.
      e.name.resize(name_bytes / 2);
      // The copy reads through the stored pointer itself, as a consumer of the real structure
      // would.
      std::memcpy(e.name.data(), reinterpret_cast<const void*>(e.name_address), name_bytes);
    }
    for (std::uint32_t t = 0; t < e.threads; ++t) {
      // Thread records start at the fixed kThreads offset inside the entry and follow one another
      // every te::kSize bytes.
      const unsigned char* th = at + pe::kThreads + t * te::kSize;
      e.client_pids.push_back(nt::Load<std::uint64_t>(th, te::kClientIdProcess));
      e.client_tids.push_back(nt::Load<std::uint64_t>(th, te::kClientIdThread));
    }
    out.push_back(e);
    // A next offset of zero marks the last entry; any other value must keep entries 8-byte
    // aligned.
    const auto next = nt::Load<std::uint32_t>(at, pe::kNextEntryOffset);
    if (next == 0) break;
    EXPECT_EQ(next % 8, 0u);
    offset += next;
    // This stops a bad offset from walking off the end of the buffer.
    if (offset >= buffer.size()) {
      ADD_FAILURE() << "chain runs past the buffer";
      break;
    }
  }
  return out;
}

// Process a is a child of System (pid 4) and b is a child of a; the third process exits before the
// query, so only four entries are expected.
TEST(SimSnapshot, ListsIdleSystemThenEveryRunningProcess) {
  SimMachine machine;
  ProcessSpec a;
  a.image = L"Žluť.exe";
  a.parent = 4;
  a.session = 1;
  a.threads = 3;
  const Pid pa = machine.Spawn(a);
  ProcessSpec b;
  b.image = L"smile\U0001F600.exe";  // outside the basic plane: a surrogate pair
  b.parent = pa;
  b.session = 2;
  b.threads = 1;
  const Pid pb = machine.Spawn(b);
  ProcessSpec gone;
  gone.image = L"gone.exe";
  machine.Exit(machine.Spawn(gone));

  // The snapshot is queried from a's view of the machine; it still lists every live process.
  auto& native = machine.PlatformFor(pa).native;
  const auto buffer = Query(native);
  const auto entries = Walk(buffer);
  // The expected order is the idle process, then System, then the spawned processes in spawn
  // order.
  ASSERT_EQ(entries.size(), 4u);

  EXPECT_EQ(entries[0].pid, 0u);
  EXPECT_TRUE(entries[0].name.empty());
  // The idle entry has no name at all, not an empty string stored somewhere, so its name pointer
  // is zero.
  EXPECT_EQ(entries[0].name_address, 0u);
  EXPECT_EQ(entries[1].pid, 4u);
  EXPECT_EQ(entries[1].name, u"System");

  EXPECT_EQ(entries[2].pid, pa);
  EXPECT_EQ(entries[2].name, u"Žluť.exe");
  // The maximum counts the terminator: "Žluť.exe" is 8 units, so 16 bytes + 2 = 18.
  EXPECT_EQ(entries[2].name_max, entries[2].name.size() * 2 + 2);
  EXPECT_EQ(entries[2].parent, 4u);
  EXPECT_EQ(entries[2].session, 1u);
  EXPECT_EQ(entries[3].pid, pb);
  EXPECT_EQ(entries[3].name, u"smile\U0001F600.exe");
  // Five letters, two surrogate units for the emoji and four for ".exe" make 11 units.
  EXPECT_EQ(entries[3].name.size(), 11u);
  EXPECT_EQ(entries[3].parent, pa);
  EXPECT_EQ(entries[3].session, 2u);

  // Every thread record must name its own process, and no thread id may repeat anywhere in the
  // snapshot, so the set's size must equal the sum of all thread counts.
  std::set<std::uint64_t> tids;
  for (const Entry& e : entries) {
    for (std::uint64_t pid : e.client_pids) EXPECT_EQ(pid, e.pid);
    tids.insert(e.client_tids.begin(), e.client_tids.end());
  }
  std::size_t threads = 0;
  for (const Entry& e : entries) threads += e.threads;
  EXPECT_EQ(tids.size(), threads) << "thread ids are not distinct";
  EXPECT_EQ(entries[2].threads, 3u);
}

TEST(SimSnapshot, TooSmallBufferAndScriptedFailures) {
  SimMachine machine;
  auto& native = machine.PlatformFor(machine.Spawn({})).native;
  std::uint32_t needed = 0;
  ASSERT_EQ(native.QuerySystemInformation(kSystemProcessInformation, nullptr, 0, &needed),
            kStatusInfoLengthMismatch);
  // The buffer has 4096 bytes of slack, so the growth below must add more than that to make the
  // call fail.
  std::vector<unsigned char> buffer(needed + 4096);
  std::uint32_t returned = 0;
  // A buffer 8 bytes short fails, yet it still reports the full length needed.
  EXPECT_EQ(native.QuerySystemInformation(kSystemProcessInformation, buffer.data(), needed - 8,
                                          &returned),
            kStatusInfoLengthMismatch);
  EXPECT_EQ(returned, needed);

  // The snapshot grows while it is being written, so even the slack is not enough and the reported
  // length exceeds the buffer.
  machine.GrowDuringSnapshots(1);
  EXPECT_EQ(native.QuerySystemInformation(kSystemProcessInformation, buffer.data(),
                                          static_cast<std::uint32_t>(buffer.size()), &returned),
            kStatusInfoLengthMismatch);
  EXPECT_GT(returned, buffer.size());

  // The next two queries fail with the scripted status; the sentinel 77 shows that the length
  // output is left untouched.
  machine.FailSnapshots(kStatusAccessDenied, 2);
  for (int i = 0; i < 2; ++i) {
    returned = 77;
    EXPECT_EQ(native.QuerySystemInformation(kSystemProcessInformation, buffer.data(),
                                            static_cast<std::uint32_t>(buffer.size()), &returned),
              kStatusAccessDenied);
    EXPECT_EQ(returned, 77u);  // no length comes with a plain failure
  }
  EXPECT_EQ(native.QuerySystemInformation(kSystemProcessInformation, buffer.data(),
                                          static_cast<std::uint32_t>(buffer.size()), &returned),
            kStatusSuccess);
  // The length is back to the original size, so the growth did not outlast its one query.
  EXPECT_EQ(returned, needed);
  // Six calls count here (147, 151, 157, the two at 165 and 170), failures included.
  EXPECT_EQ(machine.SnapshotQueries(), 6);
  // An information class the machine does not know is refused before any length check.
  EXPECT_EQ(native.QuerySystemInformation(77, buffer.data(), 16, &returned),
            kStatusInvalidInfoClass);
}

// The writer fills the buffer as it reads the processes: whatever the
// buffer held before must not show through, and the chain must end at the
// last entry even though that one was written as if another followed.
TEST(SimSnapshot, ABufferOfTheExactLengthOverOldBytesHoldsOneWholeChain) {
  SimMachine machine;
  const Pid first = machine.Spawn({.image = L"first.exe", .threads = 2});
  machine.Spawn({.image = L"last.exe", .threads = 5});
  // The query leaves the old 0xCC bytes in place before the writer runs over them.
  const auto buffer = Query(machine.PlatformFor(first).native);  // exact length, old bytes

  const auto entries = Walk(buffer);
  ASSERT_EQ(entries.size(), 4u);  // idle, System and the two
  EXPECT_EQ(entries[3].name, u"last.exe");
  EXPECT_EQ(entries[3].threads, 5u);
  // Past the last name only zeros, up to the end of what was asked for.
  const auto last_name_end = entries[3].name_address + entries[3].name.size() * 2 -
                             reinterpret_cast<std::uint64_t>(buffer.data());
  for (std::size_t i = last_name_end; i < buffer.size(); ++i) {
    ASSERT_EQ(buffer[i], 0) << "byte " << i;
  }
}

// Load is a processor share: 0.5 for 1000 ms gives 500 ms, 2.0 for 250 ms gives 500 ms, and 0 for
// 5000 ms adds nothing.
TEST(SimSnapshot, UserTimeIntegratesLoadOverVirtualTime) {
  SimMachine machine;
  const Pid p = machine.Spawn({});
  auto& pf = machine.PlatformFor(p);
  machine.SetCpuLoad(p, 0.5);
  machine.RunFor(1000);
  machine.SetCpuLoad(p, 2.0);
  machine.RunFor(250);
  machine.SetCpuLoad(p, 0);
  machine.RunFor(5000);
  // Times are in 100 ns units, 10'000 per millisecond, so 1000 ms of processor is 10'000'000.
  const std::uint64_t expected = 500 * 10'000 + 500 * 10'000;  // 0.5 s + 0.5 s of processor
  EXPECT_EQ(machine.UserTimeOf(p), expected);
  for (const Entry& e : Walk(Query(pf.native))) {
    if (e.pid != p) continue;
    EXPECT_EQ(e.user, expected);
    // In this simulation the cycle count is three times the user time.
    EXPECT_EQ(e.cycles, expected * 3);
  }
  // The same user time must come back through a process handle, not only through the snapshot.
  auto handle = pf.processes.Open(p, kProcessQueryLimitedInformation);
  ProcessTimes times;
  ASSERT_TRUE(pf.processes.Times(*handle, &times));
  EXPECT_EQ(times.user, expected);
}

TEST(SimProcessorTimes, BusyTimeFillsProcessorsInOrder) {
  struct Case {
    std::vector<double> loads;
    std::vector<double> busy;  // share of each of the 4 processors
  };
  // The loads add up and fill processors from the first: 0.25 + 1.25 = 1.5 fills processor 0 and
  // half of processor 1, and 5.5 is capped at all four.
  const Case cases[] = {
      {{1.0}, {1, 0, 0, 0}},
      {{0.25, 1.25}, {1, 0.5, 0, 0}},
      {{3.0, 2.5}, {1, 1, 1, 1}},
      {{}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SimMachine machine;
    // The System pid gives a platform without spawning anything.
    auto& native = machine.PlatformFor(4).native;
    for (double load : c.loads) machine.SetCpuLoad(machine.Spawn({}), load);
    // The machine's default is four processors, so four records fit exactly.
    std::vector<unsigned char> before(4 * pp::kSize), after(4 * pp::kSize);
    std::uint32_t returned = 0;
    ASSERT_EQ(native.QuerySystemInformation(kSystemProcessorPerformanceInformation, before.data(),
                                            4 * pp::kSize, &returned),
              kStatusSuccess);
    EXPECT_EQ(returned, 4 * pp::kSize);
    machine.RunFor(2000);
    ASSERT_EQ(native.QuerySystemInformation(kSystemProcessorPerformanceInformation, after.data(),
                                            4 * pp::kSize, &returned),
              kStatusSuccess);
    for (std::size_t i = 0; i < 4; ++i) {
      auto delta = [&](std::size_t field) {
        return nt::Load<std::uint64_t>(after.data() + i * pp::kSize, field) -
               nt::Load<std::uint64_t>(before.data() + i * pp::kSize, field);
      };
      // For example, a 0.5 share over 2000 ms gives 0.5 * 2000 * 10'000 = 10'000'000 units of user
      // time.
      const auto busy = static_cast<std::uint64_t>(c.busy[i] * 2000 * 10'000);
      EXPECT_EQ(delta(pp::kUserTime), busy) << "processor " << i;
      // Whatever is not busy counts as idle, so busy and idle together always make up the full
      // 2000 ms.
      EXPECT_EQ(delta(pp::kIdleTime), 2000 * 10'000 - busy) << "processor " << i;
      // Kernel time includes idle time.
      EXPECT_GE(delta(pp::kKernelTime), delta(pp::kIdleTime));
    }
  }
}

TEST(SimProcessorTimes, WrongLengthAndBrokenQueries) {
  SimMachine machine;
  auto& native = machine.PlatformFor(4).native;
  std::vector<unsigned char> buffer(8 * pp::kSize);
  std::uint32_t returned = 0;
  // A five-record length is refused, and the length for four records comes back.
  EXPECT_EQ(native.QuerySystemInformation(kSystemProcessorPerformanceInformation, buffer.data(),
                                          5 * pp::kSize, &returned),
            kStatusInfoLengthMismatch);
  EXPECT_EQ(returned, 4 * pp::kSize);
  // Broken this way, the query still succeeds but reports only three records, a short answer the
  // caller has to notice.
  machine.BreakProcessorQuery(true);
  EXPECT_EQ(native.QuerySystemInformation(kSystemProcessorPerformanceInformation, buffer.data(),
                                          4 * pp::kSize, &returned),
            kStatusSuccess);
  EXPECT_EQ(returned, 3 * pp::kSize);
  // With false the break takes the other form: the query fails outright.
  machine.BreakProcessorQuery(false);
  EXPECT_EQ(native.QuerySystemInformation(kSystemProcessorPerformanceInformation, buffer.data(),
                                          4 * pp::kSize, &returned),
            kStatusUnsuccessful);
}

TEST(SimNative, MissingNtdllFailsEveryCall) {
  MachineOptions options;
  options.ntdll_available = false;
  SimMachine machine(options);
  auto& native = machine.PlatformFor(4).native;
  EXPECT_FALSE(native.Available());
  std::uint32_t returned = 0;
  // Without ntdll every native call reports not-implemented.
  EXPECT_EQ(native.QuerySystemInformation(kSystemProcessInformation, nullptr, 0, &returned),
            kStatusNotImplemented);
  // The refused call never reaches the snapshot writer, so it is not counted.
  EXPECT_EQ(machine.SnapshotQueries(), 0);
}

TEST(SimNative, IoAndPagePriorityPerProcess) {
  SimMachine machine;
  const Pid me = machine.Spawn({});
  const Pid other = machine.Spawn({});
  auto& pf = machine.PlatformFor(me);
  // Untouched processes start at I/O priority 2 and page priority 5.
  EXPECT_EQ(machine.IoPriorityOf(other), 2u);
  EXPECT_EQ(machine.PagePriorityOf(other), 5u);
  // Setting needs the set-information right; the query right is there for the read-back below.
  auto handle = pf.processes.Open(other, kProcessSetInformation | kProcessQueryLimitedInformation);
  ASSERT_TRUE(handle);
  std::uint32_t value = 0, returned = 0;
  EXPECT_EQ(pf.native.SetInformationProcess(*handle, kProcessIoPriority, &value, 4),
            kStatusSuccess);
  value = 1;
  EXPECT_EQ(pf.native.SetInformationProcess(*handle, kProcessPagePriority, &value, 4),
            kStatusSuccess);
  EXPECT_EQ(machine.IoPriorityOf(other), 0u);
  EXPECT_EQ(machine.PagePriorityOf(other), 1u);
  // Only the target changes; the caller's own process keeps its default.
  EXPECT_EQ(machine.IoPriorityOf(me), 2u);
  EXPECT_EQ(pf.native.QueryInformationProcess(*handle, kProcessPagePriority, &value, 4, &returned),
            kStatusSuccess);
  EXPECT_EQ(value, 1u);
  // Classes the machine does not model (7 is the debug port) are refused;
  // basic information (class 0) is 48 bytes, never 4.
  EXPECT_EQ(pf.native.QueryInformationProcess(*handle, 7, &value, 4, &returned),
            kStatusInvalidInfoClass);
  EXPECT_EQ(
      pf.native.QueryInformationProcess(*handle, kProcessBasicInformation, &value, 4, &returned),
      kStatusInfoLengthMismatch);
  // The priority classes take exactly four bytes; eight is refused as well.
  EXPECT_EQ(pf.native.QueryInformationProcess(*handle, kProcessIoPriority, &value, 8, &returned),
            kStatusInfoLengthMismatch);
  auto query_only = pf.processes.Open(other, kProcessQueryLimitedInformation);
  value = 2;
  // A handle without the set right is refused, and the earlier value stays.
  EXPECT_EQ(pf.native.SetInformationProcess(*query_only, kProcessIoPriority, &value, 4),
            kStatusAccessDenied);
  EXPECT_EQ(machine.IoPriorityOf(other), 0u);
}

TEST(SimLogicalProcessors, CoresPairHyperthreadsAndTheRestSpansAll) {
  struct Case {
    std::uint32_t processors;
    std::vector<std::uint64_t> core_masks;
  };
  // Processors pair into cores two by two, and an odd last one forms a core alone: 4 gives 0x3 and
  // 0xC, and 3 gives 0x3 and 0x4.
  const Case cases[] = {{4, {0x3, 0xC}}, {3, {0x3, 0x4}}, {1, {0x1}}};
  for (const Case& c : cases) {
    MachineOptions options;
    options.processors = c.processors;
    SimMachine machine(options);
    auto& system = machine.PlatformFor(4).system;
    EXPECT_EQ(system.ProcessorCount(), c.processors);
    // The active mask has one bit per processor; for example, 4 processors give 0xF.
    EXPECT_EQ(system.ActiveProcessorMask(), (1ull << c.processors) - 1);
    std::uint32_t length = 0;
    // A null buffer fails with insufficient-buffer and reports the length, which must be a whole
    // number of records.
    ASSERT_EQ(system.LogicalProcessorInformation(nullptr, &length), kErrorInsufficientBuffer);
    ASSERT_EQ(length % lp::kSize, 0u);
    std::vector<unsigned char> buffer(length);
    ASSERT_EQ(system.LogicalProcessorInformation(buffer.data(), &length), kErrorSuccess);
    std::vector<std::uint64_t> cores;
    int l3 = 0, packages = 0, nodes = 0, l1 = 0;
    // Each record is lp::kSize bytes; the relationship field decides which counter or list it adds
    // to.
    for (std::size_t at = 0; at < length; at += lp::kSize) {
      const auto mask = nt::Load<std::uint64_t>(buffer.data() + at, lp::kProcessorMask);
      const auto relation = nt::Load<std::uint32_t>(buffer.data() + at, lp::kRelationship);
      const auto level = nt::Load<std::uint8_t>(buffer.data() + at, lp::kCacheLevel);
      if (relation == lp::kRelationProcessorCore) cores.push_back(mask);
      if (relation == lp::kRelationCache && level == 1) ++l1;
      if (relation == lp::kRelationCache && level == 3) ++l3;
      if (relation == lp::kRelationProcessorPackage) ++packages;
      if (relation == lp::kRelationNumaNode) ++nodes;
    }
    EXPECT_EQ(cores, c.core_masks);
    // There is one level-1 cache per core, while the level-3 cache, the package and the NUMA node
    // each appear once and span all processors.
    EXPECT_EQ(l1, static_cast<int>(c.core_masks.size()));
    EXPECT_EQ(l3, 1);
    EXPECT_EQ(packages, 1);
    EXPECT_EQ(nodes, 1);
  }
  // With the call marked unavailable, even the length probe is not implemented.
  MachineOptions without;
  without.logical_processor_information_available = false;
  SimMachine machine(without);
  std::uint32_t length = 0;
  EXPECT_EQ(machine.PlatformFor(4).system.LogicalProcessorInformation(nullptr, &length),
            kErrorCallNotImplemented);
}

}  // namespace
}  // namespace zp::sim
