// ZPctl.exe under Wine beside a running ZPgovernor.exe, as a user drives
// it from a console: what it prints, its exit codes, and what the engine
// does about it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/registry_values.h"
#include "config/settings.h"
#include "platform/win32/backend.h"
#include "platform/win32/win.h"
#include "test_support.h"

namespace {

using namespace zp::platform;
using namespace zp::test;
using Clock = std::chrono::steady_clock;

// The per-user Run key, whose values the shell starts at log-on; TearDown deletes the ZPGovernor
// value from it so an autostart entry never outlives the test that wrote it.
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring BesideTests(const std::wstring& name) {
  std::wstring own = Machine().processes.OwnExecutablePath();
  own.erase(own.find_last_of(L'\\') + 1);
  return own + name;
}

std::unique_ptr<ProcessHandle> Start(const std::wstring& command_line) {
  LaunchRequest request;
  request.command_line = command_line;
  return Machine().processes.Start(request);
}

// The engine counts as running only while its named instance mutex can be opened; a freshly
// started engine that has not yet created it reads as not running, hence the WaitUntil after each
// start.
bool EngineRuns() {
  return Machine().sync.OpenMutex(L"Local\\rareGovernorMuteEx", kMutantQueryState) != nullptr;
}

// Reads in 4 KiB chunks until ReadFile fails or reports zero bytes at end of file; a file that
// cannot be opened is a test failure and yields empty text.
std::string ReadAll(const std::wstring& path) {
  std::string bytes;
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "the output file cannot be read (error " << ::GetLastError() << ")";
    return bytes;
  }
  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read != 0) {
    bytes.append(buffer, read);
  }
  ::CloseHandle(file);
  return bytes;
}

// An empty optional means the value is absent; tests compare the whole byte contents to show that
// nothing changed.
std::optional<std::vector<std::byte>> ConfigValue(const wchar_t* name) {
  return zp::config::ReadBinary(Machine().registry, RegistryRoot::kCurrentUser,
                                zp::config::kDedodezoKey, name);
}

void DeleteUserValue(const wchar_t* path, const wchar_t* name) {
  zp::config::DeleteValue(Machine().registry, RegistryRoot::kCurrentUser, path, name);
}

struct CtlResult {
  // Starts at all ones so that a run that never started is not mistaken for a success with code 0.
  std::uint32_t exit_code = 0xFFFFFFFFu;
  std::string out;
  std::string err;
};

class CtlUnderWine : public testing::Test {
 protected:
  // A still-running engine is first asked to stop with /exit, waiting up to 30 s, and is killed
  // only if it outlives a further 30 s; then the configuration, its backup and the Run value are
  // deleted so the next test starts without them.
  void TearDown() override {
    if (engine_ && Machine().sync.Wait(*engine_, 0) != kWaitObject0) {
      if (auto stop = Start(L"\"" + BesideTests(L"ZPgovernor.exe") + L"\" /exit")) {
        Machine().sync.Wait(*stop, 30'000);
      }
      if (Machine().sync.Wait(*engine_, 30'000) != kWaitObject0) {
        ::TerminateProcess(zp::platform::win32::HandleOf(*engine_), 1);
      }
    }
    for (const wchar_t* name : {L"Config", zp::config::kConfigBackupValue}) {
      DeleteUserValue(zp::config::kDedodezoKey, name);
    }
    DeleteUserValue(kRunKey, L"ZPGovernor");
  }

  void StartEngine() {
    // No other engine may run beforehand, or the mutex check would be satisfied by it and engine_
    // would not be the engine that answers.
    ASSERT_FALSE(EngineRuns());
    engine_ = Start(L"\"" + BesideTests(L"ZPgovernor.exe") + L"\"");
    ASSERT_NE(engine_, nullptr);
    ASSERT_TRUE(WaitUntil(EngineRuns)) << "the engine never created its instance mutex";
  }

  // Runs ZPctl.exe with the arguments (each quoted) and what it printed;
  // standard output and error go to files of the scratch folder.
  CtlResult Ctl(const std::vector<std::wstring>& args) {
    CtlResult result;
    // runs_ is bumped once here and reused for the error file, so each call gets its own pair
    // (out-1/err-1, out-2/err-2) and earlier outputs survive.
    const std::wstring out_path = scratch_.File(L"out-" + std::to_wstring(++runs_) + L".txt");
    const std::wstring err_path = scratch_.File(L"err-" + std::to_wstring(runs_) + L".txt");
    // The handles are inheritable and CreateProcessW passes TRUE to inherit, so the child writes
    // straight into the files; the parent closes its copies right after the start attempt.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE out = ::CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const HANDLE err = ::CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(out, INVALID_HANDLE_VALUE) << "error " << ::GetLastError();
    EXPECT_NE(err, INVALID_HANDLE_VALUE) << "error " << ::GetLastError();
    std::wstring command_line = L"\"" + BesideTests(L"ZPctl.exe") + L"\"";
    // Each argument is quoted so that a path with a space, such as "bad config.ini", stays one
    // argument.
    for (const std::wstring& arg : args) command_line += L" \"" + arg + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // No standard input is given, so ZPctl cannot wait on the console.
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const BOOL started = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    ::CloseHandle(out);
    ::CloseHandle(err);
    // When the start fails, the result keeps its all-ones exit code and empty texts.
    if (!started) {
      ADD_FAILURE() << "ZPctl.exe did not start (error " << ::GetLastError() << ")";
      return result;
    }
    // On a 60 s timeout the expectation fails, but the exit code is still read and the files still
    // collected.
    EXPECT_EQ(::WaitForSingleObject(process.hProcess, 60'000), WAIT_OBJECT_0);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    result.exit_code = code;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // Read only after the process has ended, so both files hold everything it printed.
    result.out = ReadAll(out_path);
    result.err = ReadAll(err_path);
    return result;
  }

  ScratchFolder scratch_{L"zpctl"};
  int runs_ = 0;
  std::unique_ptr<ProcessHandle> engine_;
};

TEST_F(CtlUnderWine, StatusReportsTheRunningEngine) {
  const CtlResult before = Ctl({L"status"});
  EXPECT_EQ(before.exit_code, 0u) << before.err;
  // rfind with position 0 equals 0 exactly when the output begins with the text.
  EXPECT_EQ(before.out.rfind("engine: not running\n", 0), 0u) << before.out;

  StartEngine();
  const CtlResult status = Ctl({L"status"});
  EXPECT_EQ(status.exit_code, 0u) << status.err;
  EXPECT_EQ(status.out.rfind("engine: running, process " + std::to_string(engine_->Id()), 0), 0u)
      << status.out;
  // With a display the engine's window answers (the zp_win32_window run);
  // without one there is no window to ask.
  if (DisplayAvailable()) {
    // Parses the integer after "responsiveness: ", whose length is 16; "responsiveness: 87%\n"
    // gives 87, and a missing label gives -1, which fails the range check.
    const auto figure = [](const std::string& out) {
      const std::size_t at = out.find("responsiveness: ");
      if (at == std::string::npos) return -1;
      return std::atoi(out.c_str() + at + 16);
    };
    CtlResult asked = status;
    // Asks repeatedly, since the window may answer "unknown" shortly after the engine's mutex
    // appears; asked keeps the last run for the failure message.
    ASSERT_TRUE(WaitUntil([&] {
      asked = Ctl({L"status"});
      return asked.out.find("responsiveness: unknown") == std::string::npos;
    })) << asked.out;
    EXPECT_GE(figure(asked.out), 0) << asked.out;
    EXPECT_LE(figure(asked.out), 100) << asked.out;
    EXPECT_NE(asked.out.find("%\n"), std::string::npos) << asked.out;
  } else {
    EXPECT_NE(status.out.find("responsiveness: unknown\n"), std::string::npos);
  }
  const CtlResult json = Ctl({L"status", L"--json"});
  EXPECT_EQ(json.exit_code, 0u) << json.err;
  // Only the prefix up to the pid is checked; the fields after it are left open.
  EXPECT_EQ(json.out.rfind("{\"running\":true,\"pid\":" + std::to_string(engine_->Id()) + ",", 0),
            0u)
      << json.out;
}

// The engine's cycle waits its interval between two looks at the change
// event: how long it takes to take a signal tells the interval in force.
TEST_F(CtlUnderWine, ConfigSetChangesTheRunningEnginesInterval) {
  // The stored document is a FF FE byte-order mark followed by the UTF-16 text, with an interval
  // of 6000 ms so that a shorter one set later is measurable.
  ASSERT_TRUE(zp::config::WriteBinary(
      Machine().registry, RegistryRoot::kCurrentUser, zp::config::kDedodezoKey, L"Config", [] {
        std::vector<std::byte> bytes = {std::byte{0xFF}, std::byte{0xFE}};
        const auto utf16 =
            zp::config::Utf16Bytes(L"[Performance]\r\nUpdateSpeedCore=6000\r\n", false);
        bytes.insert(bytes.end(), utf16.begin(), utf16.end());
        return bytes;
      }()));
  StartEngine();
  // Query-state access lets IsSet read the event, and modify-state access lets Set signal it.
  constexpr std::uint32_t kEventQueryState = 0x0001;
  auto change = Machine().sync.OpenEvent(L"Local\\rareGovernorConfigChange",
                                         kEventModifyState | kEventQueryState);
  ASSERT_NE(change, nullptr) << "the engine did not create its change event";
  // True once the engine has consumed the signal and the event is no longer set.
  const auto taken = [&] { return IsSet(*change) == false; };

  // ZPctl itself must write the value and signal the change event; the test only waits for the
  // engine to take it.
  const CtlResult set = Ctl({L"config", L"set", L"UpdateSpeedCore", L"500"});
  ASSERT_EQ(set.exit_code, 0u) << set.err;
  EXPECT_EQ(set.err, "");
  ASSERT_TRUE(WaitUntil(taken)) << "the engine did not take the change ZPctl signalled";
  // Read right after the signal was taken; the next one is taken within the
  // new interval, not the old 6 s.
  const auto first = Clock::now();
  ASSERT_TRUE(change->Set());
  ASSERT_TRUE(WaitUntil(taken));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first);
  // 3 s leaves room for a slow machine while staying well below the old 6 s cycle.
  EXPECT_LT(took.count(), 3'000) << "the engine still ran its 6 s cycle";

  const CtlResult get = Ctl({L"config", L"get", L"UpdateSpeedCore"});
  EXPECT_EQ(get.out, "500\n");
  EXPECT_TRUE(ConfigValue(zp::config::kConfigBackupValue)) << "no backup was kept";
}

TEST_F(CtlUnderWine, ABadDocumentIsRefusedWithItsLinesAndChangesNothing) {
  // A known good document is stored first, so there is something to compare with after the refused
  // import.
  const CtlResult set = Ctl({L"config", L"set", L"UpdateSpeedCore", L"250"});
  ASSERT_EQ(set.exit_code, 0u) << set.err;
  const auto before = ConfigValue(L"Config");
  ASSERT_TRUE(before);
  const std::wstring bad = scratch_.File(L"bad config.ini");
  {
    const HANDLE file = ::CreateFileW(bad.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::string text =
        "[Performance]\r\nUpdateSpeedCore=fast\r\nNoSuchKey=1\r\nOocOn=True\r\n";
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
  }
  const CtlResult import = Ctl({L"config", L"import", bad});
  EXPECT_EQ(import.exit_code, 1u);
  // Narrowing each wchar_t to char keeps the text only because the path is ASCII.
  const std::string path(bad.begin(), bad.end());  // the scratch path is ASCII
  EXPECT_NE(import.err.find(path + ":2: UpdateSpeedCore: \"fast\" is not a number"),
            std::string::npos)
      << import.err;
  EXPECT_NE(import.err.find(path + ":3: unknown key \"NoSuchKey\""), std::string::npos);
  EXPECT_EQ(ConfigValue(L"Config"), before);

  // Exported and imported again, the stored document comes back as it was.
  const std::wstring copy = scratch_.File(L"copy.ini");
  // Exporting and re-importing the stored document must reproduce its bytes exactly.
  EXPECT_EQ(Ctl({L"config", L"export", copy}).exit_code, 0u);
  const CtlResult again = Ctl({L"config", L"import", copy});
  EXPECT_EQ(again.exit_code, 0u) << again.err;
  EXPECT_EQ(ConfigValue(L"Config"), before);
}

TEST_F(CtlUnderWine, ExitEndsTheEngine) {
  const CtlResult nothing = Ctl({L"exit"});
  // With no engine, exit fails with code 1 and says so on standard error.
  EXPECT_EQ(nothing.exit_code, 1u);
  EXPECT_EQ(nothing.err.rfind("ZPctl: no engine is running", 0), 0u) << nothing.err;
  StartEngine();
  const CtlResult exit = Ctl({L"exit"});
  EXPECT_EQ(exit.exit_code, 0u) << exit.err;
  // The engine process must actually end, and its mutex go with it.
  EXPECT_EQ(Machine().sync.Wait(*engine_, 30'000), kWaitObject0);
  EXPECT_FALSE(EngineRuns());
}

TEST_F(CtlUnderWine, AutostartWritesARunValueThatStartsTheEngine) {
  const CtlResult on = Ctl({L"autostart", L"on"});
  ASSERT_EQ(on.exit_code, 0u) << on.err;
  const auto command = zp::config::ReadString(Machine().registry, RegistryRoot::kCurrentUser,
                                              kRunKey, L"ZPGovernor", 65536);
  ASSERT_TRUE(command);
  // The Run value holds the quoted engine path with no arguments.
  EXPECT_EQ(*command, L"\"" + BesideTests(L"ZPgovernor.exe") + L"\"");
  // What the shell would do at the next log-on.
  ASSERT_FALSE(EngineRuns());
  // Started from the Run value's own text, as the shell would at log-on.
  engine_ = Start(*command);
  ASSERT_NE(engine_, nullptr);
  EXPECT_TRUE(WaitUntil(EngineRuns)) << "the Run value did not start the engine";
  // The build path is ASCII.
  EXPECT_EQ(Ctl({L"autostart", L"status"}).out,
            "on: " + std::string(command->begin(), command->end()) + "\n");

  const CtlResult off = Ctl({L"autostart", L"off"});
  EXPECT_EQ(off.exit_code, 0u) << off.err;
  // Turning autostart off removes the value entirely rather than emptying it.
  EXPECT_FALSE(zp::config::ReadString(Machine().registry, RegistryRoot::kCurrentUser, kRunKey,
                                      L"ZPGovernor", 65536));
  EXPECT_EQ(Ctl({L"autostart", L"status"}).out, "off\n");
}

// The stock profiles come from ZPctl.exe's own resources, as the engine
// reads them from its own.
TEST_F(CtlUnderWine, ProfileListShowsTheStockProfiles) {
  const CtlResult list = Ctl({L"profile", L"list"});
  EXPECT_EQ(list.exit_code, 0u) << list.err;
  // A listing line is two spaces, the profile name, then a tab.
  EXPECT_NE(list.out.find("  Gaming\t"), std::string::npos) << list.out;
}

TEST_F(CtlUnderWine, LogPrintsTheRecordsTheEngineWrote) {
  // A lingering child holding memory gives the trim a process to act on.
  auto child = Child::Lingering(L"hold-memory 50");
  ASSERT_NE(child->Process(), nullptr);
  StartEngine();
  // The trim thread holds the request event once it runs.
  ASSERT_TRUE(WaitUntil([] {
    return Machine().sync.OpenEvent(L"Local\\{9dde4822-2eba-450a-a52d-52d77747715f}",
                                    kSynchronize) != nullptr;
  }));
  const CtlResult trim = Ctl({L"trim"});
  ASSERT_EQ(trim.exit_code, 0u) << trim.err;
  CtlResult log;
  // The record may come late, so the log is read repeatedly for up to a minute.
  EXPECT_TRUE(WaitUntil(
      [&] {
        log = Ctl({L"log"});
        return log.exit_code == 0 && log.out.find("#trimvane") != std::string::npos;
      },
      std::chrono::minutes(1)))
      << log.err << log.out;
  const CtlResult csv = Ctl({L"log", L"--csv"});
  EXPECT_EQ(csv.exit_code, 0u) << csv.err;
  // The CSV output begins with its header line.
  EXPECT_EQ(csv.out.rfind("Time (UTC),Code,PID,User,Image,Value,Value2,Text,Logger", 0), 0u)
      << csv.out;
  EXPECT_NE(csv.out.find("#trimvane"), std::string::npos);
  // A start date far in the future selects no records, which is still a success with empty output.
  const CtlResult none = Ctl({L"log", L"--since", L"2999-01-01"});
  EXPECT_EQ(none.exit_code, 0u) << none.err;
  EXPECT_EQ(none.out, "");
}

}  // namespace
