// Reading another process's command line the native way on the simulated
// machine: open by client id, basic information, then the PEB and the
// process parameters through ZwReadVirtualMemory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/nt_layout.h"
#include "platform/sim/sim_machine.h"

namespace zp::sim {
namespace {

using namespace platform;

// Both rights are needed for the walk: the query right for basic information and the read right
// for memory.
constexpr std::uint32_t kReadAccess = kProcessQueryInformation | kProcessVmRead;

class SimPeb : public testing::Test {
 protected:
  // Members are initialized in declaration order, so machine_ must stay declared before me_ and
  // pf_, which both use it.
  SimPeb() : me_(machine_.Spawn({.image = L"ZPgovernor.exe"})), pf_(machine_.PlatformFor(me_)) {}

  // The engine's walk, step by step; an empty optional-like result is
  // reported through `failed_at`.
  std::wstring CommandLineOf(Pid pid, std::string* failed_at) {
    NtStatus status = 0;
    // The process is opened by its pid together with its first thread id, as a client id pairs
    // them.
    auto handle = pf_.native.OpenProcessByClientId(pid, machine_.ThreadIdsOf(pid).front(),
                                                   kReadAccess, &status);
    // The comma expression records the failing step and returns an empty string.
    if (!handle) return *failed_at = "open", L"";
    unsigned char basic[nt::process_basic::kSize];
    std::uint32_t returned = 0;
    if (pf_.native.QueryInformationProcess(*handle, kProcessBasicInformation, basic, sizeof basic,
                                           &returned) != kStatusSuccess)
      return *failed_at = "basic", L"";
    // Basic information gives the PEB address, and the parameters pointer is read from a fixed
    // offset inside the PEB.
    const auto peb = nt::Load<std::uint64_t>(basic, nt::process_basic::kPebBaseAddress);
    std::uint64_t parameters = 0, read = 0;
    if (pf_.native.ReadVirtualMemory(*handle, peb + nt::peb::kProcessParameters, &parameters,
                                     sizeof parameters, &read) != kStatusSuccess)
      return *failed_at = "peb", L"";
    // The command line is a counted string: a byte length, a maximum and a pointer to the text.
    unsigned char text[nt::unicode_string::kSize];
    if (pf_.native.ReadVirtualMemory(*handle, parameters + nt::process_parameters::kCommandLine,
                                     text, sizeof text, &read) != kStatusSuccess)
      return *failed_at = "parameters", L"";
    const auto length = nt::Load<std::uint16_t>(text, nt::unicode_string::kLength);
    const auto maximum = nt::Load<std::uint16_t>(text, nt::unicode_string::kMaximumLength);
    // The maximum leaves room for a two-byte terminator after the text.
    EXPECT_EQ(maximum, length + 2);
    // The length counts bytes, so the number of units is half of it.
    std::vector<std::uint16_t> units(length / 2);
    // A short read fails the step just as an error status does.
    if (pf_.native.ReadVirtualMemory(*handle,
                                     nt::Load<std::uint64_t>(text, nt::unicode_string::kBuffer),
                                     units.data(), length, &read) != kStatusSuccess ||
        read != length)
      return *failed_at = "text", L"";
    std::wstring out;
    // Each UTF-16 unit widens on its own, which is exact for text without surrogate pairs like the
    // lines below.
    for (std::uint16_t u : units) out += static_cast<wchar_t>(u);
    return out;
  }

  SimMachine machine_;
  Pid me_;
  Platform& pf_;
};

TEST_F(SimPeb, CommandLineReadsBackThroughTheProcessParameters) {
  const std::wstring lines[] = {
      L"\"C:\\Program Files\\Game\\game.exe\" -windowed -level 3",
      L"notepad.exe",
      std::wstring(3000, L'x'),  // parameters larger than a page
      L"app.exe caf\u00e9 \u00fcber",
  };
  for (const std::wstring& line : lines) {
    const Pid pid = machine_.Spawn({.image = L"app.exe", .command_line = line});
    std::string failed_at;
    EXPECT_EQ(CommandLineOf(pid, &failed_at), line) << line.size();
    EXPECT_EQ(failed_at, "");
  }
  // Without a command line the image name stands in, as the snapshot shows.
  const Pid bare = machine_.Spawn({.image = L"bare.exe"});
  std::string failed_at;
  EXPECT_EQ(CommandLineOf(bare, &failed_at), L"bare.exe");
}

TEST_F(SimPeb, BasicInformationDescribesTheProcess) {
  namespace pb = nt::process_basic;
  const Pid pid =
      machine_.Spawn({.image = L"app.exe", .parent = me_, .priority_class = kIdlePriorityClass});
  // Mask 0x6 covers processors 1 and 2.
  machine_.SetAffinityOf(pid, 0x6);
  auto handle = pf_.processes.Open(pid, kProcessQueryLimitedInformation);
  unsigned char basic[pb::kSize];
  std::uint32_t returned = 0;
  ASSERT_EQ(pf_.native.QueryInformationProcess(*handle, kProcessBasicInformation, basic,
                                               sizeof basic, &returned),
            kStatusSuccess);
  EXPECT_EQ(returned, pb::kSize);
  EXPECT_EQ(nt::Load<std::int32_t>(basic, pb::kExitStatus),
            static_cast<std::int32_t>(kStillActive));
  EXPECT_NE(nt::Load<std::uint64_t>(basic, pb::kPebBaseAddress), 0u);
  EXPECT_EQ(nt::Load<std::uint64_t>(basic, pb::kAffinityMask), 0x6u);
  EXPECT_EQ(nt::Load<std::int32_t>(basic, pb::kBasePriority), 4);
  EXPECT_EQ(nt::Load<std::uint64_t>(basic, pb::kUniqueProcessId), pid);
  EXPECT_EQ(nt::Load<std::uint64_t>(basic, pb::kInheritedFromUniqueProcessId), me_);

  // A 40-byte buffer is too small, and the full size comes back in the returned length.
  EXPECT_EQ(
      pf_.native.QueryInformationProcess(*handle, kProcessBasicInformation, basic, 40, &returned),
      kStatusInfoLengthMismatch);
  EXPECT_EQ(returned, pb::kSize);
  // A handle with only the read right cannot query.
  auto no_query = pf_.processes.Open(pid, kProcessVmRead);
  EXPECT_EQ(pf_.native.QueryInformationProcess(*no_query, kProcessBasicInformation, basic,
                                               sizeof basic, &returned),
            kStatusAccessDenied);
}

TEST_F(SimPeb, OpenByClientIdChecksThePairAndTheAccess) {
  ProcessSpec guarded;
  guarded.denied_access = kProcessVmRead;
  guarded.threads = 2;
  // Each process is spawned with two threads, so tids[1] exists.
  const Pid target = machine_.Spawn({.threads = 2});
  const Pid protected_pid = machine_.Spawn(guarded);
  const Pid ended = machine_.Spawn({});
  const Tid ended_thread = machine_.ThreadIdsOf(ended).front();
  machine_.Exit(ended);
  const auto tids = machine_.ThreadIdsOf(target);
  struct Case {
    const char* what;
    Pid pid;
    Tid tid;
    std::uint32_t access;
    NtStatus status;
  };
  // Thread id 0 means no thread is named and is accepted; any other thread id must belong to the
  // process, and an ended process no longer resolves.
  const Case cases[] = {
      {"first thread", target, tids[0], kReadAccess, kStatusSuccess},
      {"second thread", target, tids[1], kReadAccess, kStatusSuccess},
      {"no thread named", target, 0, kReadAccess, kStatusSuccess},
      {"another's thread", target, machine_.ThreadIdsOf(protected_pid)[0], kReadAccess,
       kStatusInvalidCid},
      {"unknown thread", target, 12345, kReadAccess, kStatusInvalidCid},
      {"ended process", ended, ended_thread, kReadAccess, kStatusInvalidCid},
      {"unknown process", 999'996, 0, kReadAccess, kStatusInvalidCid},
      {"refused access", protected_pid, machine_.ThreadIdsOf(protected_pid)[1], kReadAccess,
       kStatusAccessDenied},
      {"what it allows", protected_pid, 0, kProcessQueryInformation, kStatusSuccess},
  };
  for (const Case& c : cases) {
    // The sentinel proves the status is written on success as well as on failure.
    NtStatus status = 12345;
    auto handle = pf_.native.OpenProcessByClientId(c.pid, c.tid, c.access, &status);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(handle != nullptr, c.status == kStatusSuccess) << c.what;
    if (handle) {
      EXPECT_EQ(handle->Id(), c.pid) << c.what;
    }
  }
  // The handle is a process handle like any other: it reads the priority
  // class and can be waited on only when opened with SYNCHRONIZE.
  NtStatus status = 0;
  auto handle =
      pf_.native.OpenProcessByClientId(target, tids[0], kProcessQueryLimitedInformation, &status);
  // Opened without SYNCHRONIZE, the handle still reads the priority class, but a wait on it fails.
  EXPECT_EQ(pf_.processes.PriorityClass(*handle), kNormalPriorityClass);
  EXPECT_EQ(pf_.sync.Wait(*handle, 0), kWaitFailed);
}

TEST_F(SimPeb, ReadsOutsideTheProcessBlocksFail) {
  const Pid pid = machine_.Spawn({.command_line = L"app.exe -x"});
  const Pid other = machine_.Spawn({.command_line = L"other.exe"});
  auto handle = pf_.processes.Open(pid, kReadAccess);
  auto other_handle = pf_.processes.Open(other, kReadAccess);
  unsigned char basic[nt::process_basic::kSize];
  std::uint32_t returned = 0;
  ASSERT_EQ(pf_.native.QueryInformationProcess(*handle, kProcessBasicInformation, basic,
                                               sizeof basic, &returned),
            kStatusSuccess);
  const auto peb = nt::Load<std::uint64_t>(basic, nt::process_basic::kPebBaseAddress);
  std::vector<unsigned char> buffer(0x2000, 0xCC);
  std::uint64_t read = 77;

  // The PEB is one page: a read running past it copies up to its end.
  EXPECT_EQ(pf_.native.ReadVirtualMemory(*handle, peb + 0xFF0, buffer.data(), 0x20, &read),
            kStatusPartialCopy);
  // The read ends at peb + 0x1000, so 0x10 of the 0x20 bytes are copied and the byte after them
  // keeps its fill.
  EXPECT_EQ(read, 0x10u);
  EXPECT_EQ(buffer[0x10], 0xCC);
  // Below it, at zero, or in kernel space: nothing is mapped.
  for (std::uint64_t address : {peb - 8, std::uint64_t{0}, std::uint64_t{0xFFFF'8000'0000'0000}}) {
    read = 77;
    EXPECT_EQ(pf_.native.ReadVirtualMemory(*handle, address, buffer.data(), 8, &read),
              kStatusAccessViolation);
    EXPECT_EQ(read, 0u);
  }
  // Another process's PEB address means nothing in this one.
  ASSERT_EQ(pf_.native.QueryInformationProcess(*other_handle, kProcessBasicInformation, basic,
                                               sizeof basic, &returned),
            kStatusSuccess);
  const auto other_peb = nt::Load<std::uint64_t>(basic, nt::process_basic::kPebBaseAddress);
  // The other process's PEB sits at another address, and that address is unmapped in this process.
  EXPECT_NE(other_peb, peb);
  EXPECT_EQ(pf_.native.ReadVirtualMemory(*handle, other_peb, buffer.data(), 8, &read),
            kStatusAccessViolation);
  // Reading needs PROCESS_VM_READ, and a running process.
  auto query_only = pf_.processes.Open(pid, kProcessQueryInformation);
  EXPECT_EQ(pf_.native.ReadVirtualMemory(*query_only, peb, buffer.data(), 8, &read),
            kStatusAccessDenied);
  // After the exit, the old handle still gets a status back: terminating rather than denied.
  machine_.Exit(pid);
  EXPECT_EQ(pf_.native.ReadVirtualMemory(*handle, peb, buffer.data(), 8, &read),
            kStatusProcessIsTerminating);
}

TEST_F(SimPeb, ParametersCarryTheImagePathAndCurrentFolderToo) {
  namespace pp = nt::process_parameters;
  namespace us = nt::unicode_string;
  const Pid pid = machine_.Spawn({.image = L"tool.exe", .path = L"C:\\Tools\\tool.exe"});
  auto handle = pf_.processes.Open(pid, kReadAccess);
  unsigned char basic[nt::process_basic::kSize];
  std::uint32_t returned = 0;
  ASSERT_EQ(pf_.native.QueryInformationProcess(*handle, kProcessBasicInformation, basic,
                                               sizeof basic, &returned),
            kStatusSuccess);
  std::uint64_t parameters = 0, read = 0;
  ASSERT_EQ(pf_.native.ReadVirtualMemory(
                *handle,
                nt::Load<std::uint64_t>(basic, nt::process_basic::kPebBaseAddress) +
                    nt::peb::kProcessParameters,
                &parameters, 8, &read),
            kStatusSuccess);
  // Length + 2 bytes are read so that the terminator comes too; the 0xFFFF fill shows it if the
  // terminator is missing.
  auto read_string = [&](std::size_t field) {
    unsigned char header[us::kSize];
    EXPECT_EQ(
        pf_.native.ReadVirtualMemory(*handle, parameters + field, header, sizeof header, &read),
        kStatusSuccess);
    const auto length = nt::Load<std::uint16_t>(header, us::kLength);
    std::vector<std::uint16_t> units(length / 2 + 1, 0xFFFF);
    EXPECT_EQ(pf_.native.ReadVirtualMemory(*handle, nt::Load<std::uint64_t>(header, us::kBuffer),
                                           units.data(), length + 2u, &read),
              kStatusSuccess);
    EXPECT_EQ(units.back(), 0u) << "terminated";
    // The terminator is dropped from the returned text.
    return std::wstring(units.begin(), units.end() - 1);
  };
  EXPECT_EQ(read_string(pp::kImagePathName), L"C:\\Tools\\tool.exe");
  // The current folder is the image's folder, kept with its trailing backslash.
  EXPECT_EQ(read_string(pp::kCurrentDirectory), L"C:\\Tools\\");
  // Without a command line of its own, the image name stands in.
  EXPECT_EQ(read_string(pp::kCommandLine), L"tool.exe");
}

TEST_F(SimPeb, MissingNtdllFailsTheNewCallsToo) {
  // This test builds its own machine, with ntdll missing, rather than using the fixture's.
  SimMachine machine(MachineOptions{.ntdll_available = false});
  const Pid me = machine.Spawn({});
  const Pid target = machine.Spawn({});
  auto& pf = machine.PlatformFor(me);
  NtStatus status = 0;
  EXPECT_EQ(pf.native.OpenProcessByClientId(target, 0, kReadAccess, &status), nullptr);
  EXPECT_EQ(status, kStatusNotImplemented);
  // Opening through the process interface still works, but reading memory through the handle it
  // returns does not.
  auto handle = pf.processes.Open(target, kReadAccess);
  std::uint64_t value = 0, read = 0;
  EXPECT_EQ(pf.native.ReadVirtualMemory(*handle, 0x1000, &value, 8, &read), kStatusNotImplemented);
}

}  // namespace
}  // namespace zp::sim
