// ZPgovernor.exe itself under Wine, as a user starts and stops it; and the
// engine's trace formatting against the system's own wvsprintfW.
#include <gtest/gtest.h>

#include <chrono>

#include "log/debug_trace.h"
#include "platform/win32/backend.h"
#include "platform/win32/win.h"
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
  request.command_line = L"\"" + request.application + L"\"" +
                         (arguments.empty() ? L"" : L" " + arguments);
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

// Ends an engine a test left running, so the next test starts clean.
class EngineUnderWine : public testing::Test {
 protected:
  void TearDown() override {
    if (engine_ && Machine().sync.Wait(*engine_, 0) != kWaitObject0) {
      if (auto stop = StartEngine(L"/exit")) Machine().sync.Wait(*stop, 30'000);
      if (Machine().sync.Wait(*engine_, 30'000) != kWaitObject0) {
        ::TerminateProcess(zp::platform::win32::HandleOf(*engine_), 1);
      }
    }
  }
  std::unique_ptr<ProcessHandle> engine_;
};

TEST_F(EngineUnderWine, SecondInstanceEndsAtOnceAndExitEndsTheFirst) {
  ASSERT_FALSE(EngineRuns()) << "an engine from elsewhere is running in this prefix";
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
  const auto signalled = Clock::now();
  EXPECT_EQ(ExitCodeOf(*stop), 0u);
  ASSERT_EQ(Machine().sync.Wait(*engine_, 30'000), kWaitObject0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  // The cycle checks the exit event once per interval (1,000 ms by default).
  EXPECT_LE(took.count(), 2'000) << "the engine took " << took.count() << " ms to end";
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
  auto trim = Machine().sync.CreateEvent(L"Local\\{9dde4822-2eba-450a-a52d-52d77747715f}",
                                         false, false);
  ASSERT_NE(trim, nullptr);
  auto request = StartEngine(L"/trimnow");
  ASSERT_NE(request, nullptr);
  ASSERT_EQ(Machine().sync.Wait(*request, 30'000), kWaitObject0);
  EXPECT_EQ(ExitCodeOf(*request), 0u);
  EXPECT_EQ(Machine().sync.Wait(*trim, 0), kWaitObject0);
}

std::wstring SystemFormat(const wchar_t* format, ...) {
  wchar_t buffer[1024];
  va_list args;
  va_start(args, format);
  ::wvsprintfW(buffer, format, args);
  va_end(args);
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

}  // namespace
