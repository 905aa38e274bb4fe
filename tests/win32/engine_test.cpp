// ZPgovernor.exe itself under Wine, as a user starts and stops it; and the
// engine's trace formatting against the system's own wvsprintfW.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cwctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/digest.h"
#include "config/registry_values.h"
#include "ledger/ledger_journal.h"
#include "ledger/target.h"
#include "log/debug_trace.h"
#include "memory/usage_counters.h"
#include "platform/win32/backend.h"
#include "platform/win32/win.h"
#include "process/process_enumerator.h"
#include "test_support.h"

namespace {

using namespace zp::platform;
using namespace zp::test;
using Clock = std::chrono::steady_clock;

std::wstring EnginePath() {
  std::wstring own = Machine().processes.OwnExecutablePath();
  own.erase(own.find_last_of(L'\\') + 1);
  return own + L"ZPgovernor.exe";
}

std::unique_ptr<ProcessHandle> StartEngine(const std::wstring& arguments) {
  LaunchRequest request;
  request.application = EnginePath();
  request.command_line =
      L"\"" + request.application + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
  return Machine().processes.Start(request);
}

bool EngineRuns() {
  return Machine().sync.OpenMutex(L"Local\\rareGovernorMuteEx", kMutantQueryState) != nullptr;
}

std::uint32_t ExitCodeOf(ProcessHandle& process) {
  std::uint32_t code = 0xFFFFFFFFu;
  Machine().processes.ExitCode(process, &code);
  return code;
}

void WriteConfig(std::wstring_view text);
void DeleteConfig();

// Ends an engine a test left running and removes its configuration, so the
// next test starts clean.
class EngineUnderWine : public testing::Test {
 protected:
  void TearDown() override {
    if (engine_ && Machine().sync.Wait(*engine_, 0) != kWaitObject0) {
      if (auto stop = StartEngine(L"/exit")) Machine().sync.Wait(*stop, 30'000);
      if (Machine().sync.Wait(*engine_, 30'000) != kWaitObject0) {
        ::TerminateProcess(zp::platform::win32::HandleOf(*engine_), 1);
      }
    }
    DeleteConfig();  // also when the test stopped half-way
    // A killed engine's notes would be acted on by the next test's engine.
    DeleteLedgerJournal();
  }
  std::unique_ptr<ProcessHandle> engine_;
};

TEST_F(EngineUnderWine, SecondInstanceEndsAtOnceAndExitEndsTheFirst) {
  ASSERT_FALSE(EngineRuns()) << "an engine from elsewhere is running in this prefix";
  DeleteConfig();  // the default interval, 1,000 ms
  engine_ = StartEngine(L"");
  ASSERT_NE(engine_, nullptr) << Machine().processes.LastError();
  ASSERT_TRUE(WaitUntil(EngineRuns)) << "the engine never created its instance mutex";

  auto second = StartEngine(L"");
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(Machine().sync.Wait(*second, 30'000), kWaitObject0);
  EXPECT_EQ(ExitCodeOf(*second), 0u);
  EXPECT_EQ(Machine().sync.Wait(*engine_, 0), kWaitTimeout) << "the first engine ended too";

  auto stop = StartEngine(L"/EXIT");
  ASSERT_NE(stop, nullptr);
  ASSERT_EQ(Machine().sync.Wait(*stop, 30'000), kWaitObject0);
  EXPECT_EQ(ExitCodeOf(*stop), 0u);
  ASSERT_EQ(Machine().sync.Wait(*engine_, 30'000), kWaitObject0);
  EXPECT_EQ(ExitCodeOf(*engine_), 0u);
  EXPECT_FALSE(EngineRuns());
}

TEST_F(EngineUnderWine, ExitWithoutARunningEngineEndsWithZero) {
  auto stop = StartEngine(L"/exit");
  ASSERT_NE(stop, nullptr);
  ASSERT_EQ(Machine().sync.Wait(*stop, 30'000), kWaitObject0);
  EXPECT_EQ(ExitCodeOf(*stop), 0u);
}

TEST_F(EngineUnderWine, TrimNowSignalsTheTrimEvent) {
  auto trim =
      Machine().sync.CreateEvent(L"Local\\{9dde4822-2eba-450a-a52d-52d77747715f}", false, false);
  ASSERT_NE(trim, nullptr);
  auto request = StartEngine(L"/trimnow");
  ASSERT_NE(request, nullptr);
  ASSERT_EQ(Machine().sync.Wait(*request, 30'000), kWaitObject0);
  EXPECT_EQ(ExitCodeOf(*request), 0u);
  EXPECT_EQ(Machine().sync.Wait(*trim, 0), kWaitObject0);
}

// "/trimnow" makes the running engine's trim thread trim every process it
// may, whatever its size, and count it for companion programs.
TEST_F(EngineUnderWine, TrimNowTrimsAndCountsEveryChild) {
  ASSERT_FALSE(EngineRuns());
  zp::memory::UsageCounters counters(Machine());
  const std::uint64_t processes_before = counters.Read(L"TrimvaneProcesses");
  const std::uint64_t time_before = counters.Read(L"LastTrimTime");
  std::vector<std::unique_ptr<Child>> children;
  for (const int mb : {50, 100, 200}) {
    children.push_back(Child::Lingering(L"hold-memory " + std::to_wstring(mb)));
    ASSERT_NE(children.back()->Process(), nullptr);
  }
  engine_ = StartEngine(L"");
  ASSERT_NE(engine_, nullptr);
  // The request is an auto-reset event that lives while a handle is open:
  // it is signalled once the trim thread holds it.
  ASSERT_TRUE(WaitUntil([] {
    return Machine().sync.OpenEvent(L"Local\\{9dde4822-2eba-450a-a52d-52d77747715f}",
                                    kSynchronize) != nullptr;
  }));
  auto request = StartEngine(L"/trimnow");
  ASSERT_NE(request, nullptr);
  ASSERT_EQ(Machine().sync.Wait(*request, 30'000), kWaitObject0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return counters.Read(L"TrimvaneProcesses") >= processes_before + children.size() &&
               counters.Read(L"LastTrimTime") > time_before;
      },
      std::chrono::minutes(1)))
      << "trimmed " << counters.Read(L"TrimvaneProcesses") - processes_before;
  children.clear();
}

// The configuration document as a companion program writes it.
void WriteConfig(std::wstring_view text) {
  std::vector<std::byte> bytes = {std::byte{0xFF}, std::byte{0xFE}};
  const auto utf16 = zp::config::Utf16Bytes(text, false);
  bytes.insert(bytes.end(), utf16.begin(), utf16.end());
  ASSERT_TRUE(zp::config::WriteBinary(Machine().registry, RegistryRoot::kCurrentUser,
                                      zp::config::kDedodezoKey, L"Config", bytes));
}

void DeleteConfig() {
  std::uint32_t error = 0;
  if (auto key = Machine().registry.OpenKey(RegistryRoot::kCurrentUser, zp::config::kDedodezoKey,
                                            kKeyWrite, &error)) {
    key->DeleteValue(L"Config");
  }
}

// The running engine reads a document another program wrote once that
// program signals the change. Seen from outside through the cycle interval:
// the engine takes the (auto-reset) change event only between two intervals,
// so once it runs the long interval that only the new document names, a
// second signal waits that long to be taken.
TEST_F(EngineUnderWine, PicksUpAChangedIntervalAfterTheChangeEvent) {
  ASSERT_FALSE(EngineRuns());
  WriteConfig(L"[Performance]\r\nUpdateSpeedCore=100\r\n");
  engine_ = StartEngine(L"");
  ASSERT_NE(engine_, nullptr);
  ASSERT_TRUE(WaitUntil(EngineRuns));

  WriteConfig(L"[Performance]\r\nUpdateSpeedCore=6000\r\n");
  constexpr std::uint32_t kEventQueryState = 0x0001;
  auto change = Machine().sync.OpenEvent(L"Local\\rareGovernorConfigChange",
                                         kEventModifyState | kEventQueryState);
  ASSERT_NE(change, nullptr) << "the engine did not create its change event";
  const auto taken = [&] { return IsSet(*change) == false; };
  ASSERT_TRUE(change->Set());
  ASSERT_TRUE(WaitUntil(taken)) << "the engine did not take the change event";
  // It read the document right after taking the event; now it waits 6 s.
  const auto first = Clock::now();
  ASSERT_TRUE(change->Set());
  ASSERT_TRUE(WaitUntil(taken)) << "the engine did not take the second change";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first);
  // With the old interval it would take the second one within about 100 ms.
  EXPECT_GT(took.count(), 2'500) << "the engine took the second change after " << took.count()
                                 << " ms: it still ran its old 100 ms cycle";
}

std::uint64_t EngineWindow() {
  return Machine().desktop.FindTopWindow(L"zurBackgroundClass3", L"zurBackgroundWindow3");
}

std::uint64_t FileTimeNow() {
  return Machine().clock.SystemTimeAsFileTime();
}

// The engine's hidden window, queried as a companion program queries it.
class WindowUnderXvfb : public EngineUnderWine {
 protected:
  void SetUp() override {
    if (!DisplayAvailable()) {
      GTEST_SKIP() << "the hidden window needs a display (the zp_win32_window test runs this "
                      "on a virtual one)";
    }
    ASSERT_FALSE(EngineRuns());
    engine_ = StartEngine(L"");
    ASSERT_NE(engine_, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return (window_ = EngineWindow()) != 0; }))
        << "the engine made no window of its class";
  }

  std::optional<std::int64_t> Query(std::uint32_t message, std::uint64_t time) {
    // As a 32-bit companion would send it: lParam sign-extended.
    return Machine().desktop.SendWithTimeout(
        window_, message, time >> 32,
        static_cast<std::int32_t>(static_cast<std::uint32_t>(time & 0xFFFFFFFFu)), 5000);
  }

  std::uint64_t window_ = 0;
};

TEST_F(WindowUnderXvfb, AnswersQueriesAndKeepsItsHistoryAcrossARebuild) {
  EXPECT_NE(
      Machine().sync.OpenEvent(L"Local\\{c8727b4d-5f18-4de7-9e9d-0b0641c57e71}", kEventModifyState),
      nullptr)
      << "no window-present event";
  const std::optional<std::int64_t> now = Query(1025, 0);
  ASSERT_TRUE(now) << "no answer to the responsiveness query";
  EXPECT_GE(*now, 0);
  EXPECT_LE(*now, 100);

  // Once a few samples exist, a time a second back is covered.
  std::uint64_t past = 0;
  std::optional<std::int64_t> answer;
  ASSERT_TRUE(WaitUntil([&] {
    past = FileTimeNow() - 10'000'000;
    answer = Query(1025, past);
    return answer && *answer > 0;
  })) << "the history never answered for a past time (last answer "
      << (answer ? *answer : 0) << ")";
  EXPECT_LE(*answer & 0xFF, 100) << "responsiveness";
  EXPECT_LE((*answer >> 16) & 0xFF, 100) << "memory load";
  EXPECT_EQ(Query(1025, FileTimeNow() + 600'000'000), -5) << "a time in the future";
  const std::optional<std::int64_t> newest = Query(1028, 0);
  ASSERT_TRUE(newest);
  EXPECT_GT(*newest, 0);

  // A companion asks for a new window; the history goes on.
  auto rebuild =
      Machine().sync.OpenEvent(L"Local\\{751f922b-cafb-4602-ba53-137ef88f82ac}", kEventModifyState);
  ASSERT_NE(rebuild, nullptr) << "no rebuild event";
  const std::uint64_t old = window_;
  ASSERT_TRUE(rebuild->Set());
  ASSERT_TRUE(WaitUntil([&] {
    window_ = EngineWindow();
    return window_ != 0 && window_ != old;
  })) << "no new window after the rebuild event";
  const std::optional<std::int64_t> again = Query(1025, past);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *answer) << "the sample before the rebuild is gone";
}

TEST_F(WindowUnderXvfb, AgreesToEndTheSessionAndTheEngineGoesOn) {
  EXPECT_EQ(Machine().desktop.SendWithTimeout(window_, WM_QUERYENDSESSION, 0, 0, 5000), 1);
  EXPECT_EQ(Machine().desktop.SendWithTimeout(window_, WM_ENDSESSION, TRUE, 0, 5000), 0);
  ASSERT_TRUE(WaitUntil([] { return EngineWindow() == 0; })) << "the window stayed";
  // Windows ends the engine itself at log-off; here it goes on governing.
  EXPECT_TRUE(EngineRuns());
  EXPECT_NE(Machine().sync.Wait(*engine_, 0), kWaitObject0);
}

// Without a display there is no window; the engine runs its cycle all the
// same.
TEST_F(EngineUnderWine, GovernsWithoutADisplay) {
  if (DisplayAvailable()) GTEST_SKIP() << "this process has a display";
  ASSERT_FALSE(EngineRuns());
  WriteConfig(L"[Performance]\r\nUpdateSpeedCore=100\r\n");
  engine_ = StartEngine(L"");
  ASSERT_NE(engine_, nullptr);
  ASSERT_TRUE(WaitUntil(EngineRuns));
  constexpr std::uint32_t kEventQueryState = 0x0001;
  auto change = Machine().sync.OpenEvent(L"Local\\rareGovernorConfigChange",
                                         kEventModifyState | kEventQueryState);
  ASSERT_NE(change, nullptr);
  for (int reload = 0; reload < 2; ++reload) {
    ASSERT_TRUE(change->Set());
    ASSERT_TRUE(WaitUntil([&] { return IsSet(*change) == false; }))
        << "the cycle did not take the change event";
  }
  EXPECT_EQ(EngineWindow(), 0u);
  EXPECT_NE(Machine().sync.Wait(*engine_, 0), kWaitObject0);
}

std::uint32_t ClassOf(Pid pid) {
  auto process = Machine().processes.Open(pid, kProcessQueryLimitedInformation);
  return process ? Machine().processes.PriorityClass(*process) : 0;
}

// As a user would see it: a background program that keeps the processors
// busy is lowered to below normal while the machine is busy, gets its class
// back once it has calmed down, and is counted when it ends.
TEST_F(EngineUnderWine, RestrainsABusyProcessAndGivesItBack) {
  ASSERT_FALSE(EngineRuns());
  zp::memory::UsageCounters counters(Machine());
  const std::uint64_t restraints = counters.Read(L"Restraints");
  std::printf(
      "note: Wine stubs I/O and memory priority, the priority boost and working-set trimming; "
      "what the restraint does with them is proven on the simulated machine "
      "(RestraintTimeline.LowersAndGivesBackTheIoPriority, RestoredWhenCalmAfterTheMinimumTime)\n");

  // Two busy threads, so that the child gets a fair share even while other
  // programs (another build, say) keep the machine busy.
  const std::wstring calm_name = UniqueName(L"zp-child-calm");
  auto calm = Machine().sync.CreateEvent(calm_name, true, false);
  ASSERT_NE(calm, nullptr);
  auto child = Child::Lingering(L"busy 2 " + calm_name);
  ASSERT_NE(child, nullptr);
  ASSERT_NE(child->Process(), nullptr);
  const auto pid = child->Id();

  // What share the child gets depends on what else runs: measure it over a
  // second of its processor time and set both thresholds well below it. It
  // stays restrained while it is busy, however long, and is given back only
  // once it is idle, so it is restrained once.
  const ShareMeter first_second(pid);
  ASSERT_TRUE(WaitUntil([&] { return first_second.Used() >= 10'000'000; }, std::chrono::minutes(2)))
      << "the child got " << first_second.Used() / 10'000 << " ms of processor time";
  const double got = first_second.Percent();
  const int threshold = std::max(1, static_cast<int>(got / 4));
  std::printf("note: the busy child got %.0f %% of the machine; restraint thresholds %d %%\n", got,
              threshold);
  WriteConfig(L"[OutOfControlProcessRestraint]\r\nTotalProcessorUsageBeforeRestraint=" +
              std::to_wstring(threshold) + L"\r\nPerProcessUsageBeforeRestraint=" +
              std::to_wstring(threshold) +
              L"\r\nPerProcessUsageForRestore=0\r\nMinimumTimeOfRestraint=2000"
              L"\r\nMaximumTimeOfRestraint=0\r\n");

  engine_ = StartEngine(L"");
  ASSERT_NE(engine_, nullptr);
  ASSERT_TRUE(WaitUntil(EngineRuns));
  const ShareMeter while_governed(pid);
  EXPECT_TRUE(
      WaitUntil([&] { return ClassOf(pid) == kBelowNormalPriorityClass; }, std::chrono::minutes(1)))
      << "class " << ClassOf(pid) << "; the child got " << while_governed.Percent()
      << " % of the machine meanwhile, the threshold is " << threshold << " %";
  EXPECT_EQ(counters.Read(L"Restraints"), restraints) << "counted before the process ended";

  ASSERT_TRUE(calm->Set());
  EXPECT_TRUE(
      WaitUntil([&] { return ClassOf(pid) == kNormalPriorityClass; }, std::chrono::minutes(1)))
      << "class " << ClassOf(pid);
  child.reset();  // asks it to end and waits
  EXPECT_TRUE(WaitUntil([&] { return counters.Read(L"Restraints") == restraints + 1; }))
      << counters.Read(L"Restraints") - restraints;
  DeleteConfig();
}

// The text of a file; empty when it cannot be read.
std::string FileText(const std::wstring& path) {
  std::string text;
  if (std::FILE* file = ::_wfopen(path.c_str(), L"rb")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
      text.append(buffer, got);
    }
    std::fclose(file);
  }
  return text;
}

// A busy child whose version resource names the company Corvanta is left
// alone while an identical child without it is restrained. The outcome per
// image name is in the hash caches after "/exit", and the next engine judges
// the name by them alone: a program of that name that no longer carries the
// version resource is still left alone.
TEST_F(EngineUnderWine, ACompanionIsLeftAloneAndTheCachesRememberIt) {
  ASSERT_FALSE(EngineRuns());
  const std::wstring caches = Machine().system.CommonAppDataFolder() + L"\\Corvanta\\";
  for (const wchar_t* name : {L"gvrcachep.dat", L"gvrcachen.dat"}) {
    ::DeleteFileW((caches + name).c_str());
  }
  std::wstring companion = ChildPath();
  companion.replace(companion.find_last_of(L'\\') + 1, std::wstring::npos,
                    UniqueName(L"zp-companion") + L".exe");
  ASSERT_TRUE(::CopyFileW(CompanionPath().c_str(), companion.c_str(), FALSE));

  // Both children busy; the thresholds well below what the plain one gets.
  const auto phase = [&](bool expect_companion_left_alone) {
    const std::wstring calm_name = UniqueName(L"zp-child-calm");
    auto calm = Machine().sync.CreateEvent(calm_name, true, false);
    ASSERT_NE(calm, nullptr);
    auto plain = Child::Lingering(L"busy 2 " + calm_name);
    auto marked = Child::Lingering(L"busy 2 " + calm_name, companion);
    ASSERT_NE(plain->Process(), nullptr);
    ASSERT_NE(marked->Process(), nullptr);
    const ShareMeter first_second(plain->Id());
    ASSERT_TRUE(
        WaitUntil([&] { return first_second.Used() >= 10'000'000; }, std::chrono::minutes(2)));
    const int threshold = std::max(1, static_cast<int>(first_second.Percent() / 4));
    WriteConfig(L"[OutOfControlProcessRestraint]\r\nTotalProcessorUsageBeforeRestraint=" +
                std::to_wstring(threshold) + L"\r\nPerProcessUsageBeforeRestraint=" +
                std::to_wstring(threshold) + L"\r\nMaximumTimeOfRestraint=0\r\n");
    engine_ = StartEngine(L"");
    ASSERT_NE(engine_, nullptr);
    ASSERT_TRUE(WaitUntil(EngineRuns));
    EXPECT_TRUE(WaitUntil([&] { return ClassOf(plain->Id()) == kBelowNormalPriorityClass; },
                          std::chrono::minutes(1)));
    // The marked child is as busy: a few more cycles would restrain it too.
    EXPECT_EQ(WaitUntil([&] { return ClassOf(marked->Id()) == kBelowNormalPriorityClass; },
                        std::chrono::seconds(5)),
              !expect_companion_left_alone);
    calm->Set();
    auto stop = StartEngine(L"/exit");
    ASSERT_NE(stop, nullptr);
    ASSERT_EQ(Machine().sync.Wait(*engine_, 30'000), kWaitObject0);
    engine_.reset();
  };
  phase(true);
  const std::string recognised = FileText(caches + L"gvrcachep.dat");
  const std::string not_recognised = FileText(caches + L"gvrcachen.dat");
  std::wstring image = companion.substr(companion.find_last_of(L'\\') + 1);
  for (wchar_t& c : image) c = static_cast<wchar_t>(std::towlower(c));
  // The files hold one digest a line, in UTF-16.
  const auto utf16 = [](const std::string& ascii) {
    std::string bytes;
    for (const char c : ascii) bytes += {c, '\0'};
    return bytes;
  };
  EXPECT_NE(recognised.find(utf16(zp::cache::NameDigest(Machine().system, image))),
            std::string::npos);
  EXPECT_NE(
      not_recognised.find(utf16(zp::cache::NameDigest(Machine().system, L"zp_test_child.exe"))),
      std::string::npos);

  // The same name now without the version resource: the cache decides.
  ASSERT_TRUE(::CopyFileW(ChildPath().c_str(), companion.c_str(), FALSE));
  phase(true);
  ::DeleteFileW(companion.c_str());
  DeleteConfig();
}

// An engine killed while it holds a process restrained leaves a note; the
// next engine gives the process its class back at start-up. The child is
// calm by then, so only that give-back can bring its class back: the new
// engine has no restraint of its own to undo.
TEST_F(EngineUnderWine, RestrainedProcessIsGivenBackAfterTheEngineIsKilled) {
  ASSERT_FALSE(EngineRuns());
  const std::wstring calm_name = UniqueName(L"zp-child-calm");
  auto calm = Machine().sync.CreateEvent(calm_name, true, false);
  ASSERT_NE(calm, nullptr);
  auto child = Child::Lingering(L"busy 2 " + calm_name);
  ASSERT_NE(child, nullptr);
  ASSERT_NE(child->Process(), nullptr);
  const auto pid = child->Id();
  const ShareMeter first_second(pid);
  ASSERT_TRUE(WaitUntil([&] { return first_second.Used() >= 10'000'000; }, std::chrono::minutes(2)))
      << "the child got " << first_second.Used() / 10'000 << " ms of processor time";
  const int threshold = std::max(1, static_cast<int>(first_second.Percent() / 4));
  WriteConfig(L"[OutOfControlProcessRestraint]\r\nTotalProcessorUsageBeforeRestraint=" +
              std::to_wstring(threshold) + L"\r\nPerProcessUsageBeforeRestraint=" +
              std::to_wstring(threshold) + L"\r\nMaximumTimeOfRestraint=0\r\n");

  engine_ = StartEngine(L"");
  ASSERT_NE(engine_, nullptr);
  ASSERT_TRUE(WaitUntil(EngineRuns));
  ASSERT_TRUE(
      WaitUntil([&] { return ClassOf(pid) == kBelowNormalPriorityClass; }, std::chrono::minutes(1)))
      << "class " << ClassOf(pid);
  ASSERT_TRUE(::TerminateProcess(zp::platform::win32::HandleOf(*engine_), 9));
  ASSERT_EQ(Machine().sync.Wait(*engine_, 30'000), kWaitObject0);
  ASSERT_TRUE(WaitUntil([] { return !EngineRuns(); }));
  const bool class_noted = std::ranges::any_of(ProcessNotes(pid), [](const auto& note) {
    return note.target.attribute == zp::ledger::Attribute::kPriorityClass &&
           note.user.number == kNormalPriorityClass &&
           note.applied.number == kBelowNormalPriorityClass;
  });
  EXPECT_TRUE(class_noted) << "the killed engine left no note of the class: " << DescribeLedger();
  EXPECT_EQ(ClassOf(pid), kBelowNormalPriorityClass) << "nothing gave the class back yet";

  ASSERT_TRUE(calm->Set());
  engine_ = StartEngine(L"");
  ASSERT_NE(engine_, nullptr);
  EXPECT_TRUE(
      WaitUntil([&] { return ClassOf(pid) == kNormalPriorityClass; }, std::chrono::minutes(1)))
      << "class " << ClassOf(pid);
  EXPECT_TRUE(WaitUntil([&] { return LedgerNotes() && ProcessNotes(pid).empty(); }))
      << "the note outlived the give-back: " << DescribeLedger();
  child.reset();
  DeleteConfig();
}

// Counters that two processes update at the same time add up: every
// read-modify-write holds the named mutex.
TEST(UsageCountersUnderWine, TwoProcessesAddUp) {
  zp::memory::UsageCounters counters(Machine());
  const std::uint64_t before = counters.Read(L"Duration");
  Child other(L"counter-add Duration 300");
  ASSERT_NE(other.Process(), nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(counters.AddDuration(1));
  ASSERT_TRUE(other.WaitForExit());
  EXPECT_EQ(other.ExitCode(), 0u);
  EXPECT_EQ(counters.Read(L"Duration"), before + 600);
}

// A record whose process can no longer be opened says so in its status.
TEST(ProcessRecordUnderWine, OperationOnAnEndedProcessLeavesStatusFive) {
  auto child = Child::Lingering();
  ASSERT_NE(child, nullptr);
  const Pid pid = child->Id();
  zp::process::TpaList tpa;
  zp::process::ProcessEnumerator enumerator(Machine(), tpa);
  std::unique_ptr<zp::process::ProcessRecord> record;
  for (auto r = enumerator.First(); r; r = enumerator.Advance(std::move(r))) {
    if (r->pid() == pid) {
      record = std::move(r);
      break;
    }
  }
  ASSERT_NE(record, nullptr) << "the child is not in the snapshot";
  EXPECT_EQ(record->PriorityClass(), kNormalPriorityClass);
  EXPECT_TRUE(record->SetPriorityClass(kBelowNormalPriorityClass));
  EXPECT_EQ(record->PriorityClass(), kBelowNormalPriorityClass);
  child.reset();
  // The process object goes once its last handle is closed.
  ASSERT_TRUE(WaitUntil([&] { return !record->CanBeOpened(); }))
      << "the ended child can still be opened";
  EXPECT_FALSE(record->SetPriorityClass(kNormalPriorityClass));
  EXPECT_EQ(record->last_status(), zp::process::kStatusOpenFailed);
}

std::wstring SystemFormat(const wchar_t* format, ...) {
  wchar_t buffer[1024];
  va_list args;
  va_start(args, format);
  ::wvsprintfW(buffer, format, args);
  va_end(args);
  return buffer;
}

// The same, with the arguments of a trace line. On 64-bit Windows a va_list
// points at one 8-byte slot per argument, so the slots can be built here.
// The text is read up to its first NUL, as the debug output reads it.
std::wstring SystemFormat(const wchar_t* format, std::initializer_list<zp::log::TraceArg> args) {
  static_assert(sizeof(void*) == 8 && sizeof(va_list) == sizeof(char*),
                "variable arguments are not 8-byte slots");
  using Kind = zp::log::TraceArg::Kind;
  std::vector<std::uint64_t> slots;
  for (const zp::log::TraceArg& arg : args) {
    if (arg.kind() == Kind::kWide) {
      slots.push_back(reinterpret_cast<std::uintptr_t>(arg.wide()));
    } else if (arg.kind() == Kind::kNarrow) {
      slots.push_back(reinterpret_cast<std::uintptr_t>(arg.narrow()));
    } else {
      slots.push_back(arg.integer());
    }
  }
  slots.resize(slots.size() + 4);  // a case that reads too far reads zeros
  wchar_t buffer[1024];
  ::wvsprintfW(buffer, format, reinterpret_cast<va_list>(slots.data()));
  return buffer;
}

// The engine formats its trace itself, so that the simulated machine and
// Windows give the same lines; it must agree with the system's function.
TEST(TraceFormat, AgreesWithWvsprintfW) {
  using zp::log::FormatTrace;
  EXPECT_EQ(FormatTrace(L"%d|%u|%x|%X", {-7, -1, 255, 255}),
            SystemFormat(L"%d|%u|%x|%X", -7, -1, 255, 255));
  EXPECT_EQ(FormatTrace(L"%#x|%08x|%5d|%-5d|%05d|%.3d", {31, 0xBEEF, 42, 42, -42, 7}),
            SystemFormat(L"%#x|%08x|%5d|%-5d|%05d|%.3d", 31, 0xBEEF, 42, 42, -42, 7));
  EXPECT_EQ(FormatTrace(L"[%10s][%-7s][%.3s]", {L"hello", L"hello", L"notepad"}),
            SystemFormat(L"[%10s][%-7s][%.3s]", L"hello", L"hello", L"notepad"));
  EXPECT_EQ(FormatTrace(L"%hs %S %c%%", {"narrow", "wide?", L'z'}),
            SystemFormat(L"%hs %S %c%%", "narrow", "wide?", L'z'));
  EXPECT_EQ(FormatTrace(L"%hd %hu %ld %lu", {0xFFFF, 0x10001, 123L, 456UL}),
            SystemFormat(L"%hd %hu %ld %lu", 0xFFFF, 0x10001, 123L, 456UL));
}

struct RareCase {
  const wchar_t* format;
  std::initializer_list<zp::log::TraceArg> args;
};

TEST(TraceFormat, AgreesWithWvsprintfWOnRareConversions) {
  const RareCase cases[] = {
      // "#" and zero, width and precision around the "0x".
      {L"%#x|%#X|%#5x|%#05x|%-#5x|", {0, 0, 0, 0, 0}},
      {L"%#08x|%#.4x|%#3x|%#10.5x|%#010x|%-#010x|", {31, 31, 0x1234, 0xABC, 0xABC, 0xABC}},
      {L"%#.2x|%#5.2x|%-#05x|", {0xABCD, 0xA, 1}},
      // Unknown types, with and without flags, width and size prefix.
      {L"a%qb|%d", {5}},
      {L"%5q|%-5q|%5.2q|%.5q|%lq|%hq|%d", {5}},
      {L"%o|%e|%f|%g|%n|%B|%Z|%d", {5}},
      {L"%+d|% d|%*d|%.*d|%'d|%1$d|%d", {5}},
      {L"%lld|%hhd|%Lf|%zd|%jd|%td|%d", {5}},
      {L"%5%|%-5%|%d", {5}},
      {L"end%5", {}},
      {L"end%-", {}},
      {L"end%5.", {}},
      // Flags out of order or twice.
      {L"%0-5d|%--5d|%#-x|%0#x|%-0#10x|", {42}},
      {L"%-#10x|%-05d|%00005d|", {0xABC, 42, 42}},
      // Precision against the sign, zero padding against the width.
      {L"%.3d|%5.3d|%05.3d|%.10d|%010d|%08.3d|", {-7, -7, 7, -42, -42, -42}},
      {L"%05.2d|%-05.3d|%.2d|%.0d|%.0x|", {7, -7, -1234, 0, 0}},
      // Size prefixes.
      {L"%I64d|%I64u|%I64X|%I64x", {-5LL, -1LL, 0xABCDEF0123ULL, 0x123456789ULL}},
      {L"%Ix|%Id|%Iu|%Ii|%I32x|%I32d",
       {0x123456789ULL, -5LL, -1LL, 0x100000000LL, 0x123456789ULL, -5}},
      {L"%lI64d|%I6d|%I3d|%hId|%d", {5, 6, 7, 8}},
      {L"%p|%-p|%#p|%10p|%.3p|%p", {0x1234, 0x1234, 0x1234, 0x1234, 0x1234, -1LL}},
      {L"%ws|%wS|%hS|%lS|%hs|%ls", {L"a", L"b", "c", L"d", "e", L"f"}},
      {L"%wc|%wC|%hC|%lC|%lc|%hc", {L'a', 0x141, 0x142, 0x143, L'e', 0x146}},
      // Characters and strings with flags, precision and width.
      {L"%5c|%-5c|%05c|%.0c|%#c|", {L'a', L'b', L'c', L'd', L'e'}},
      {L"%.0s|%.s|%0.3s|%05.1s|%-05s|%#s|", {L"abc", L"abc", L"abcdef", L"abcdef", L"ab", L"ab"}},
      {L"%hc|%C|%c|%hs", {0xE9, 0xE9, 0x1F600, "\xE9t\xE9"}},
      // A NUL character ends the line, padding before it included.
      {L"%c|after", {0}},
      {L"x%3c|after", {0}},
      {L"%hc|after", {0x100}},
  };
  for (const RareCase& c : cases) {
    EXPECT_EQ(zp::log::FormatTrace(c.format, c.args), SystemFormat(c.format, c.args))
        << "format: " << testing::PrintToString(std::wstring(c.format));
  }
  // At the end of the buffer a number is cut like text.
  const std::wstring long_format = std::wstring(1020, L'a') + L"%d|%s";
  EXPECT_EQ(zp::log::FormatTrace(long_format, {123456, L"tail"}),
            SystemFormat(long_format.c_str(), {123456, L"tail"}));
}

// Wine copies two characters too many after a decimal number with "#" (room
// for a "0x" it does not print), its terminator among them, so its line ends
// there. The engine ignores "#" on decimals. When this fails, Wine changed:
// compare again and make the two agree.
TEST(TraceFormat, WineEndsTheLineAfterADecimalWithHash) {
  if (!UnderWine()) GTEST_SKIP() << "a Wine fault";
  std::printf("note: Wine ends a line after \"%%#d\"; the engine's formatter ignores the \"#\"\n");
  EXPECT_EQ(SystemFormat(L"%#d|after", {31}), L"31");
  EXPECT_EQ(SystemFormat(L"%#u|after", {31}), L"31");
  EXPECT_EQ(zp::log::FormatTrace(L"%#d|%#u|%#i|after", {31, 31, -31}), L"31|31|-31|after");
}

}  // namespace
