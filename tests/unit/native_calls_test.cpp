// The typed native calls on the simulated machine: the class each one asks
// for, what a refused call gives, and how the command-line walk treats a
// failed or short step and the recorded length.
#include "process/native_calls.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/nt_layout.h"
#include "platform/sim/sim_machine.h"

namespace zp::process {
namespace {

namespace nt = platform::nt;
using platform::NtStatus;
using platform::Pid;

constexpr std::uint32_t kReadAccess = platform::kProcessQueryInformation | platform::kProcessVmRead;

// Passes every call to the machine, but can make one step of the walk fail
// (1 basic information, 2 PEB, 3 parameters, 4 text; a failed read first
// copies half of what was asked, as a read running off the mapped memory
// does) and can change the command line's recorded length in the parameters
// block the walk is given.
class FaultyNative : public platform::NativeSystem {
 public:
  explicit FaultyNative(platform::NativeSystem& real) : real_(real) {}

  int fail_step = 0;
  NtStatus fail_status = platform::kStatusUnsuccessful;
  std::optional<std::uint16_t> line_length;
  std::vector<std::uint64_t> read_lengths;

  bool Available() override { return real_.Available(); }
  NtStatus QuerySystemInformation(std::uint32_t info_class, void* buffer, std::uint32_t length,
                                  std::uint32_t* returned) override {
    return real_.QuerySystemInformation(info_class, buffer, length, returned);
  }
  NtStatus QueryInformationProcess(platform::ProcessHandle& process, std::uint32_t info_class,
                                   void* buffer, std::uint32_t length,
                                   std::uint32_t* returned) override {
    if (++step_ == fail_step) return fail_status;
    return real_.QueryInformationProcess(process, info_class, buffer, length, returned);
  }
  NtStatus SetInformationProcess(platform::ProcessHandle& process, std::uint32_t info_class,
                                 const void* buffer, std::uint32_t length) override {
    return real_.SetInformationProcess(process, info_class, buffer, length);
  }
  std::unique_ptr<platform::ProcessHandle> OpenProcessByClientId(Pid pid, platform::Tid tid,
                                                                 std::uint32_t access,
                                                                 NtStatus* status) override {
    return real_.OpenProcessByClientId(pid, tid, access, status);
  }
  NtStatus ReadVirtualMemory(platform::ProcessHandle& process, std::uint64_t address, void* buffer,
                             std::uint64_t length, std::uint64_t* read) override {
    read_lengths.push_back(length);
    if (++step_ == fail_step) {
      real_.ReadVirtualMemory(process, address, buffer, length / 2, read);
      return fail_status;
    }
    const NtStatus status = real_.ReadVirtualMemory(process, address, buffer, length, read);
    if (line_length && length == nt::process_parameters::kReadSize) {
      nt::Store<std::uint16_t>(
          buffer, nt::process_parameters::kCommandLine + nt::unicode_string::kLength, *line_length);
    }
    return status;
  }

 private:
  platform::NativeSystem& real_;
  int step_ = 0;
};

class NativeCalls : public testing::Test {
 protected:
  NativeCalls()
      : me_(machine_.Spawn({.image = L"ZPgovernor.exe"})), pf_(machine_.PlatformFor(me_)) {}

  std::optional<std::wstring> ReadThrough(FaultyNative& native, Pid pid) {
    auto handle = pf_.processes.Open(pid, kReadAccess);
    EXPECT_TRUE(handle);
    if (!handle) return std::nullopt;
    return ReadCommandLine(native, *handle);
  }

  sim::SimMachine machine_;
  Pid me_;
  platform::Platform& pf_;
};

TEST_F(NativeCalls, AnyFailedOrShortStepOfTheCommandLineWalkGivesNothing) {
  const Pid pid = machine_.Spawn({.command_line = L"\"C:\\Apps\\app.exe\" -window -level 3"});
  struct Case {
    const char* what;
    int step;
    NtStatus status;
  };
  const Case cases[] = {
      {"basic information refused", 1, platform::kStatusAccessDenied},
      {"PEB read short", 2, platform::kStatusPartialCopy},
      {"parameters unmapped", 3, platform::kStatusAccessViolation},
      {"text read short", 4, platform::kStatusPartialCopy},
      {"process ending at the text", 4, platform::kStatusProcessIsTerminating},
  };
  for (const Case& c : cases) {
    FaultyNative native(pf_.native);
    native.fail_step = c.step;
    native.fail_status = c.status;
    EXPECT_EQ(ReadThrough(native, pid), std::nullopt) << c.what;
  }
  FaultyNative sound(pf_.native);
  EXPECT_EQ(ReadThrough(sound, pid), L"\"C:\\Apps\\app.exe\" -window -level 3");
}

// The walk reads the PEB and the parameters in blocks of fixed size, then
// exactly the recorded length of the text, and only when it is below the
// capacity.
TEST_F(NativeCalls, CommandLineLengthDecidesWhatIsRead) {
  const std::wstring longest(kCommandLineCapacity - 1, L'x');
  const std::wstring too_long(kCommandLineCapacity, L'y');
  const std::uint64_t kPeb = nt::peb::kReadSize;
  const std::uint64_t kParameters = nt::process_parameters::kReadSize;
  const std::uint64_t kLongest = 2 * longest.size();
  struct Case {
    const char* what;
    std::wstring line;
    std::optional<std::uint16_t> recorded_length;
    std::optional<std::wstring> expected;
    std::vector<std::uint64_t> reads;
  };
  const Case cases[] = {
      {"below the capacity", longest, std::nullopt, longest, {kPeb, kParameters, kLongest}},
      {"at the capacity", too_long, std::nullopt, std::nullopt, {kPeb, kParameters}},
      {"longest a length can record", L"app.exe -x", 0xFFFF, std::nullopt, {kPeb, kParameters}},
      {"empty", L"app.exe -x", 0, L"", {kPeb, kParameters}},
      {"odd byte count", L"app.exe -x", 7, L"app", {kPeb, kParameters, 7}},
  };
  for (const Case& c : cases) {
    const Pid pid = machine_.Spawn({.command_line = c.line});
    FaultyNative native(pf_.native);
    native.line_length = c.recorded_length;
    EXPECT_EQ(ReadThrough(native, pid), c.expected) << c.what;
    EXPECT_EQ(native.read_lengths, c.reads) << c.what;
  }
}

// Each priority call reaches its own class and no other; a refused call
// gives nothing (query) or false (change) and changes nothing.
TEST_F(NativeCalls, PriorityCallsAskForTheirOwnClass) {
  using Query = std::optional<std::uint32_t> (*)(platform::NativeSystem&, platform::ProcessHandle&);
  using Set = bool (*)(platform::NativeSystem&, platform::ProcessHandle&, std::uint32_t);
  using Read = std::uint32_t (sim::SimMachine::*)(Pid) const;
  struct Kind {
    const char* what;
    Query query;
    Set set;
    Read own;
    Read other;
    std::uint32_t initial;
    std::uint32_t lowered;
    std::uint32_t invalid;
  };
  const Kind kinds[] = {
      {"I/O", QueryIoPriority, SetIoPriority, &sim::SimMachine::IoPriorityOf,
       &sim::SimMachine::PagePriorityOf, 2, 0, 4},
      {"page", QueryPagePriority, SetPagePriority, &sim::SimMachine::PagePriorityOf,
       &sim::SimMachine::IoPriorityOf, 5, 1, 8},
  };
  for (const Kind& k : kinds) {
    const Pid pid = machine_.Spawn({});
    const std::uint32_t other = (machine_.*k.other)(pid);
    auto both = pf_.processes.Open(
        pid, platform::kProcessQueryInformation | platform::kProcessSetInformation);
    auto query_only = pf_.processes.Open(pid, platform::kProcessQueryInformation);
    auto set_only = pf_.processes.Open(pid, platform::kProcessSetInformation);
    ASSERT_TRUE(both && query_only && set_only) << k.what;

    EXPECT_EQ(k.query(pf_.native, *both), k.initial) << k.what;
    EXPECT_TRUE(k.set(pf_.native, *both, k.lowered)) << k.what;
    EXPECT_EQ((machine_.*k.own)(pid), k.lowered) << k.what;
    EXPECT_EQ((machine_.*k.other)(pid), other) << k.what;
    EXPECT_EQ(k.query(pf_.native, *query_only), k.lowered) << k.what;

    EXPECT_FALSE(k.set(pf_.native, *both, k.invalid)) << k.what;
    EXPECT_FALSE(k.set(pf_.native, *query_only, k.initial)) << k.what;
    EXPECT_EQ((machine_.*k.own)(pid), k.lowered) << k.what;
    EXPECT_EQ(k.query(pf_.native, *set_only), std::nullopt) << k.what;
  }
}

}  // namespace
}  // namespace zp::process
