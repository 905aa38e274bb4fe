// Other processes: open, exit codes, times, modules, accounts and starting.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace zp::platform;
using namespace zp::test;

std::string Narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());
}

TEST(Processes, FirstModuleIsTheChildsExecutable) {
  ASSERT_TRUE(Machine().processes.StatusInterfaceAvailable());
  auto child = Child::Lingering();
  ASSERT_NE(child->Process(), nullptr);
  auto opened = Machine().processes.Open(child->Id(), kProcessQueryInformation | kProcessVmRead);
  ASSERT_NE(opened, nullptr) << Machine().processes.LastError();

  // Right after the start the loader may not have listed any module yet.
  std::uint64_t module = 0;
  ASSERT_TRUE(WaitUntil([&] { return Machine().processes.FirstModule(*opened, &module); }))
      << Machine().processes.LastError();
  EXPECT_NE(module, 0u);
  std::wstring path;
  ASSERT_TRUE(Machine().processes.ModuleFileName(*opened, module, 260, &path))
      << Machine().processes.LastError();
  EXPECT_TRUE(SameTextIgnoringCase(path, ChildPath()))
      << Narrow(path) << " vs " << Narrow(ChildPath());
}

TEST(Processes, StartInAFolderWithCreationFlags) {
  LaunchRequest request;
  request.command_line = L"\"" + ChildPath() + L"\" exit 5";
  request.folder = L"C:\\";
  request.creation_flags = 0x08000000;  // CREATE_NO_WINDOW
  auto process = Machine().processes.Start(request);
  ASSERT_NE(process, nullptr) << Machine().processes.LastError();
  ASSERT_EQ(Machine().sync.Wait(*process, 30000), kWaitObject0);
  std::uint32_t code = 0;
  ASSERT_TRUE(Machine().processes.ExitCode(*process, &code));
  EXPECT_EQ(code, 5u);
}

TEST(Processes, StartOfAMissingProgramFails) {
  LaunchRequest request;
  request.command_line = L"C:\\no-such-folder\\no-such-program.exe";
  EXPECT_EQ(Machine().processes.Start(request), nullptr);
  EXPECT_NE(Machine().processes.LastError(), kErrorSuccess);
}

TEST(Processes, ShellStartGivesAProcessHandle) {
  auto process = Machine().processes.ShellStart(L"open", ChildPath(), L"exit 9", L"");
  ASSERT_NE(process, nullptr) << Machine().processes.LastError();
  EXPECT_NE(process->Id(), 0u);
  ASSERT_EQ(Machine().sync.Wait(*process, 30000), kWaitObject0);
  std::uint32_t code = 0;
  ASSERT_TRUE(Machine().processes.ExitCode(*process, &code));
  EXPECT_EQ(code, 9u);
}

// Wine's SetProcessPriorityBoost is a stub and GetProcessPriorityBoost always
// reports boosting enabled. When a Wine upgrade makes the setting stick, this
// fails: then make it a plain round-trip check.
TEST(Processes, WineGapPriorityBoostSettingDoesNotStick) {
  ASSERT_TRUE(Machine().processes.SetOwnPriorityBoost(true));
  const bool disabled = Machine().processes.OwnPriorityBoostDisabled();
  ASSERT_TRUE(Machine().processes.SetOwnPriorityBoost(false));
  if (UnderWine()) {
    EXPECT_FALSE(disabled) << "Wine now keeps the priority boost setting";
  } else {
    EXPECT_TRUE(disabled);
    EXPECT_FALSE(Machine().processes.OwnPriorityBoostDisabled());
  }
}

// Wine answers GetProcessTimes on another process with the caller's own
// times; the snapshot's are real. (The engine reads every process's times
// from the snapshot on every system, so it does not depend on this.) When a
// Wine upgrade fixes it, this fails: then drop this marker.
TEST(Processes, WineGapForeignProcessTimesAreTheCallersOwn) {
  auto own =
      Machine().processes.Open(Machine().processes.CurrentId(), kProcessQueryLimitedInformation);
  ASSERT_NE(own, nullptr);
  const auto own_cpu = [&] {
    ProcessTimes times;
    EXPECT_TRUE(Machine().processes.Times(*own, &times));
    return times.user + times.kernel;
  };
  // The child must use clearly more processor time than this test program
  // has used so far (earlier tests included), or Wine's answer (the
  // caller's own times) could not be told from the child's.
  const std::uint64_t spin_ms = own_cpu() / 10'000 + 3'000;
  auto child = Child::Lingering(L"spin " + std::to_wstring(spin_ms));
  ASSERT_NE(child->Process(), nullptr);

  // Wait until the snapshot, whose times are real, shows the child a second
  // of processor time ahead of this program.
  std::uint64_t child_cpu = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto snapshot = TakeSnapshot();
        const SnapshotEntry* entry = FindInSnapshot(snapshot, child->Id());
        child_cpu = entry == nullptr ? 0 : entry->user_time + entry->kernel_time;
        return child_cpu >= own_cpu() + 10'000'000;
      },
      std::chrono::seconds(120)))
      << "child processor time " << child_cpu << ", ours " << own_cpu();

  ProcessTimes before, foreign, after;
  ASSERT_TRUE(Machine().processes.Times(*own, &before));
  ASSERT_TRUE(Machine().processes.Times(*child->Process(), &foreign));
  ASSERT_TRUE(Machine().processes.Times(*own, &after));
  const std::uint64_t foreign_cpu = foreign.user + foreign.kernel;
  const std::uint64_t own_before = before.user + before.kernel;
  const std::uint64_t own_after = after.user + after.kernel;
  if (UnderWine()) {
    EXPECT_TRUE(foreign_cpu >= own_before && foreign_cpu <= own_after && foreign_cpu < child_cpu)
        << "Wine now reports another process's own times (" << foreign_cpu << ", ours "
        << own_before << ".." << own_after << ", child " << child_cpu << "): drop this marker";
  } else {
    EXPECT_GE(foreign_cpu, child_cpu);
  }
}

}  // namespace
