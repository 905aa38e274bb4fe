// The log file writer on the simulated machine: its thread, the shared
// mutex, busy and failing files, the bounded queue, rotation and the CSV
// copy.
#include "log/log_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_engine.h"

namespace zp::log {
namespace {

using platform::Pid;

constexpr const wchar_t* kFolder = L"C:\\Logs";
constexpr const wchar_t* kLog = L"C:\\Logs\\yelbgvr.log";
constexpr const wchar_t* kCsv = L"C:\\Logs\\yelbgvr.log.csv";
// Longer than any pause of the writer between a wake and its batch.
constexpr std::uint64_t kSettle = 30'000;

std::wstring Gen(int n) {
  return std::wstring(kLog) + L"." + std::to_wstring(n);
}

LogEvent Numbered(int n) {
  LogEvent e;
  e.code = kEventProcessTrimmed;
  e.pid = 1000;
  e.value = static_cast<std::uint64_t>(n);
  e.text = L"event " + std::to_wstring(n);
  return e;
}

// Bytes standing for `count` records written earlier.
std::string Filler(std::size_t count) {
  return std::string(count * kRecordSize, 'r');
}

class LogWriterTest : public test::SimEngineTest {
 protected:
  LogWriterTest() { machine_.WriteFile(std::wstring(kFolder) + L"\\readme.txt", "logs"); }

  std::unique_ptr<LogWriter> Make(LogWriterOptions options = {}, platform::Platform* on = nullptr) {
    if (options.folder.empty()) options.folder = kFolder;
    return std::make_unique<LogWriter>(on ? *on : platform_, std::move(options));
  }
  std::unique_ptr<LogWriter> Started(LogWriterOptions options = {}) {
    auto writer = Make(std::move(options));
    EXPECT_TRUE(writer->Start());
    return writer;
  }

  // The records of the file; fails the test when its length is not whole
  // records or a record does not decode.
  std::vector<RecordFields> Records(const std::wstring& path = kLog) const {
    std::vector<RecordFields> out;
    const std::optional<std::string> bytes = machine_.ReadFileBytes(path);
    if (!bytes) return out;
    EXPECT_EQ(bytes->size() % kRecordSize, 0u) << "a record was cut short";
    for (std::size_t at = 0; at + kRecordSize <= bytes->size(); at += kRecordSize) {
      const auto* first = reinterpret_cast<const std::byte*>(bytes->data() + at);
      const auto fields = DecodeRecord(std::span<const std::byte>(first, kRecordSize));
      EXPECT_TRUE(fields.has_value()) << "record " << at / kRecordSize;
      if (fields) out.push_back(*fields);
    }
    return out;
  }
  std::vector<std::uint64_t> Values(const std::wstring& path = kLog) const {
    std::vector<std::uint64_t> values;
    for (const RecordFields& r : Records(path)) values.push_back(r.event.value);
    return values;
  }
  static std::vector<std::uint64_t> Range(int first, int last) {
    std::vector<std::uint64_t> v;
    for (int n = first; n <= last; ++n) v.push_back(static_cast<std::uint64_t>(n));
    return v;
  }
  std::size_t FileSize(const std::wstring& path) const {
    const auto bytes = machine_.ReadFileBytes(path);
    return bytes ? bytes->size() : 0;
  }
  bool Traced(std::wstring_view line) const { return test::Traced(machine_, engine_, line); }
  int TracesContaining(std::wstring_view part) const {
    int n = 0;
    for (const auto& line : machine_.DebugLines(engine_)) n += line.find(part) != line.npos;
    return n;
  }
  // A reader in another process holding the file open: it shares reading
  // and writing, not deletion, as a viewer typically does.
  std::unique_ptr<platform::File> Hold(const std::wstring& path, std::uint32_t share = 0) {
    if (!reader_) {
      reader_ = machine_.Spawn({.image = L"viewer.exe"});
    }
    return machine_.PlatformFor(reader_).files.Open(path, platform::kGenericRead, share,
                                                    platform::kOpenExisting, 0);
  }

  Pid reader_ = 0;
};

TEST_F(LogWriterTest, EachEventBecomesOneRecordAppendedByTheWritersThread) {
  machine_.WriteFile(kLog, Filler(0));
  auto writer = Started();
  EXPECT_TRUE(machine_.NamedObjectExists(L"Global\\ZurLoggerMutex"));
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(writer->Log(Numbered(n)));
  EXPECT_EQ(FileSize(kLog), 0u) << "the producer only queues";
  ASSERT_TRUE(machine_.RunUntil([&] { return Records().size() == 3; }, kSettle));
  const auto records = Records();
  EXPECT_EQ(Values(), Range(1, 3));
  EXPECT_EQ(records[0].event.text, L"event 1");
  EXPECT_EQ(records[0].logger, engine_);
  EXPECT_EQ(records[0].time, platform_.clock.SystemTimeAsFileTime());
  // The file is open only for a batch.
  EXPECT_EQ(machine_.OpenFileHandles(kLog), 0);
  EXPECT_TRUE(writer->Stop());
}

TEST_F(LogWriterTest, ANewLogIsCreatedAsATemporaryFile) {
  auto writer = Started();
  writer->Log(Numbered(1));
  ASSERT_TRUE(machine_.RunUntil([&] { return Records().size() == 1; }, kSettle));
  EXPECT_EQ(machine_.FileAttributes(kLog), platform::kFileAttributeTemporary);
}

TEST_F(LogWriterTest, DisabledItTakesEventsAndKeepsNone) {
  auto writer = Started({.disabled = true});
  EXPECT_TRUE(writer->Log(Numbered(1)));
  machine_.RunFor(kSettle);
  EXPECT_TRUE(writer->Stop());
  EXPECT_FALSE(machine_.FileExists(kLog));

  // Switched on again by a reloaded configuration.
  auto again = Started();
  again->Configure(true, false, true);
  again->Log(Numbered(2));
  again->Configure(true, false, false);
  again->Log(Numbered(3));
  EXPECT_TRUE(again->Stop());
  EXPECT_EQ(Values(), Range(3, 3));
}

// Stopping writes out the whole queue, however full, and ends the thread;
// an empty queue ends it at once without touching the file.
TEST_F(LogWriterTest, StopWritesOutAFullQueue) {
  auto writer = Started();
  for (int n = 1; n <= 500; ++n) writer->Log(Numbered(n));
  const std::uint64_t before = machine_.Now();
  EXPECT_TRUE(writer->Stop());
  EXPECT_FALSE(writer->running());
  EXPECT_EQ(Values(), Range(1, 500));
  EXPECT_LT(machine_.Now() - before, kStopWaitMs);
  EXPECT_TRUE(writer->Stop()) << "a second stop has nothing to do";
}

TEST_F(LogWriterTest, StopWithAnEmptyQueueEndsAtOnceAndMakesNoFile) {
  auto writer = Started();
  machine_.RunFor(kSettle);
  const std::uint64_t before = machine_.Now();
  EXPECT_TRUE(writer->Stop());
  EXPECT_EQ(machine_.Now(), before);
  EXPECT_FALSE(machine_.FileExists(kLog));
}

// Events handed over before the thread runs are kept for it.
TEST_F(LogWriterTest, EventsBeforeStartAreWrittenOnceItRuns) {
  auto writer = Make();
  writer->Log(Numbered(1));
  machine_.RunFor(kSettle);
  EXPECT_FALSE(machine_.FileExists(kLog));
  ASSERT_TRUE(writer->Start());
  writer->Log(Numbered(2));
  EXPECT_TRUE(writer->Stop());
  EXPECT_EQ(Values(), Range(1, 2));
}

// Another process holding the file: the writer keeps the records and
// writes them at its next wake.
TEST_F(LogWriterTest, ABusyFileKeepsTheQueueForTheNextWake) {
  machine_.WriteFile(kLog, "");
  auto held = Hold(kLog, platform::kFileShareRead);
  ASSERT_NE(held, nullptr);
  auto writer = Started();
  writer->Log(Numbered(1));
  writer->Log(Numbered(2));
  machine_.RunFor(kSettle);
  EXPECT_EQ(FileSize(kLog), 0u);
  held.reset();
  writer->Log(Numbered(3));
  ASSERT_TRUE(machine_.RunUntil([&] { return Records().size() == 3; }, kSettle));
  EXPECT_EQ(Values(), Range(1, 3));
}

// A sharing violation is tried ten times in all, 200 ms apart, within one
// wake.
TEST_F(LogWriterTest, ASharingViolationIsTriedTenTimesTwoHundredMsApart) {
  struct Case {
    int violations;
    bool written;
  };
  for (const Case& c : {Case{9, true}, Case{10, false}}) {
    SCOPED_TRACE(c.violations);
    platform_.files.DeleteFile(kLog);
    auto writer = Started();
    machine_.FailOpens(kLog, platform::kErrorSharingViolation, c.violations);
    const std::uint64_t start = machine_.Now();
    writer->Log(Numbered(1));
    machine_.RunFor(9 * kOpenRetryMs - 1);
    EXPECT_FALSE(machine_.FileExists(kLog)) << "written before the ninth pause was over";
    machine_.RunFor(kSettle - (machine_.Now() - start));
    EXPECT_EQ(machine_.FileExists(kLog), c.written);
    machine_.FailOpens(kLog, platform::kErrorSharingViolation, 0);
    EXPECT_TRUE(writer->Stop());
  }
}

TEST_F(LogWriterTest, StopWaitsForABusyFileThatComesFree) {
  machine_.WriteFile(kLog, "");
  auto held = Hold(kLog);
  auto writer = Started();
  for (int n = 1; n <= 4; ++n) writer->Log(Numbered(n));
  machine_.RunFor(1000);
  machine_.At(machine_.Now() + 3000, [&] { held.reset(); });
  EXPECT_TRUE(writer->Stop());
  EXPECT_EQ(Values(), Range(1, 4));
}

// A file held for good: after ten seconds the writer gives up what it holds
// and ends by itself; it is not killed.
TEST_F(LogWriterTest, StopGivesUpAfterTenSecondsOnAFileHeldForGood) {
  machine_.WriteFile(kLog, "");
  auto held = Hold(kLog);
  auto writer = Started();
  for (int n = 1; n <= 3; ++n) writer->Log(Numbered(n));
  const std::uint64_t before = machine_.Now();
  EXPECT_FALSE(writer->Stop());
  EXPECT_FALSE(writer->running());
  EXPECT_GE(machine_.Now() - before, kStopWaitMs);
  EXPECT_LT(machine_.Now() - before, kStopWaitMs + 1000);
  EXPECT_TRUE(Traced(L"WARNING: 3 log records were not written"));
  EXPECT_EQ(FileSize(kLog), 0u);
}

// While the file stays busy, a full queue loses its oldest records, and one
// trace line says how many once the rest is written.
TEST_F(LogWriterTest, AFullQueueDropsTheOldestAndSaysHowManyOnce) {
  machine_.WriteFile(kLog, "");
  auto held = Hold(kLog);
  auto writer = Started({.capacity = 16});
  for (int n = 1; n <= 20; ++n) {
    writer->Log(Numbered(n));
    machine_.RunFor(500);
  }
  EXPECT_EQ(FileSize(kLog), 0u);
  held.reset();
  writer->Log(Numbered(21));
  ASSERT_TRUE(machine_.RunUntil([&] { return !Records().empty(); }, kSettle));
  EXPECT_EQ(Values(), Range(6, 21));
  EXPECT_TRUE(Traced(L"WARNING: log queue full: 5 oldest records dropped"));
  EXPECT_EQ(TracesContaining(L"log queue full"), 1);
}

// Any other failure to open drops the queue and pauses a second; the
// writer goes on with what comes next.
TEST_F(LogWriterTest, AnotherOpenFailureDropsTheQueueAndPausesASecond) {
  auto writer = Started();
  machine_.FailOpens(kLog, platform::kErrorAccessDenied, 1);
  writer->Log(Numbered(1));
  writer->Log(Numbered(2));
  machine_.RunFor(10);
  EXPECT_TRUE(Traced(
      L"ERROR: log file C:\\Logs\\yelbgvr.log cannot be opened (error 5); 2 records dropped"));
  writer->Log(Numbered(3));
  machine_.RunFor(500);
  EXPECT_FALSE(machine_.FileExists(kLog)) << "written during the pause";
  ASSERT_TRUE(machine_.RunUntil([&] { return !Records().empty(); }, kSettle));
  EXPECT_EQ(Values(), Range(3, 3));
}

// The named mutex guards the file across processes: while another holds
// it, nothing is written.
TEST_F(LogWriterTest, NothingIsWrittenWhileAnotherProcessHoldsTheMutex) {
  const Pid other = machine_.Spawn({.image = L"companion.exe"});
  auto mutex = machine_.PlatformFor(other).sync.CreateMutex(kLogMutexName, true);
  ASSERT_NE(mutex, nullptr);
  auto writer = Started();
  writer->Log(Numbered(1));
  machine_.RunFor(kSettle);
  EXPECT_FALSE(machine_.FileExists(kLog));
  ASSERT_TRUE(mutex->Release());
  ASSERT_TRUE(machine_.RunUntil([&] { return Records().size() == 1; }, kSettle));
}

// Two engines append to one file through the shared mutex: every record
// whole, each engine's in its own order.
TEST_F(LogWriterTest, TwoEnginesShareTheFileRecordForRecord) {
  const Pid second = machine_.Spawn(test::SimEngine::EngineSpec());
  auto first_writer = Started();
  auto second_writer = Make({}, &machine_.PlatformFor(second));
  ASSERT_TRUE(second_writer->Start());
  for (int n = 1; n <= 300; ++n) {
    first_writer->Log(Numbered(n));
    second_writer->Log(Numbered(n));
    if (n % 7 == 0) machine_.RunFor(n % 3 * 100);
  }
  EXPECT_TRUE(first_writer->Stop());
  EXPECT_TRUE(second_writer->Stop());
  std::vector<std::uint64_t> by_first, by_second;
  for (const RecordFields& r : Records()) {
    (r.logger == engine_ ? by_first : by_second).push_back(r.event.value);
    EXPECT_TRUE(r.logger == engine_ || r.logger == second);
  }
  EXPECT_EQ(by_first, Range(1, 300));
  EXPECT_EQ(by_second, Range(1, 300));
}

// 8,191 records and one more reach the limit: the batch is written whole,
// then the file becomes generation 0 and the next record starts a new log.
TEST_F(LogWriterTest, TheRecordThatReachesTheLimitRotatesAfterItsBatch) {
  machine_.WriteFile(kLog, Filler(8190));
  auto writer = Started();
  writer->Log(Numbered(1));
  machine_.RunFor(kSettle);
  EXPECT_EQ(FileSize(kLog), 8191 * kRecordSize) << "one short of the limit";
  EXPECT_FALSE(machine_.FileExists(Gen(0)));

  writer->Log(Numbered(2));
  writer->Log(Numbered(3));
  writer->Log(Numbered(4));
  ASSERT_TRUE(machine_.RunUntil([&] { return machine_.FileExists(Gen(0)); }, kSettle));
  EXPECT_EQ(FileSize(Gen(0)), 8194 * kRecordSize) << "a batch is never split";
  EXPECT_FALSE(machine_.FileExists(kLog));
  writer->Log(Numbered(5));
  ASSERT_TRUE(machine_.RunUntil([&] { return machine_.FileExists(kLog); }, kSettle));
  EXPECT_EQ(Values(), Range(5, 5));
}

// Generations before and after one rotation, by their contents ("cur" is
// the log that reached the limit).
struct RotationCase {
  const char* name;
  bool pruning;
  std::vector<int> before;  // generations present, each holding "g<n>"
  std::vector<std::pair<int, std::string>> after;
  std::vector<int> gone;
};

class Rotation : public LogWriterTest, public testing::WithParamInterface<RotationCase> {};

TEST_P(Rotation, MovesTheGenerations) {
  const RotationCase& c = GetParam();
  for (int n : c.before) machine_.WriteFile(Gen(n), "g" + std::to_string(n));
  machine_.WriteFile(kLog, Filler(8191));
  auto writer = Started({.pruning = c.pruning});
  writer->Log(Numbered(1));
  ASSERT_TRUE(machine_.RunUntil([&] { return !machine_.FileExists(kLog); }, kSettle));
  for (const auto& [n, contents] : c.after) {
    const auto bytes = machine_.ReadFileBytes(Gen(n));
    ASSERT_TRUE(bytes.has_value()) << "generation " << n;
    if (contents == "cur") {
      EXPECT_EQ(bytes->size(), 8192 * kRecordSize) << "generation " << n;
    } else {
      EXPECT_EQ(*bytes, contents) << "generation " << n;
    }
  }
  for (int n : c.gone) EXPECT_FALSE(machine_.FileExists(Gen(n))) << "generation " << n;
  EXPECT_FALSE(machine_.FileExists(std::wstring(kLog) + L".prune"));
}

std::vector<std::pair<int, std::string>> Shifted(int first, int last) {
  std::vector<std::pair<int, std::string>> after{{0, "cur"}};
  for (int n = first; n <= last; ++n) after.emplace_back(n + 1, "g" + std::to_string(n));
  return after;
}
std::vector<int> Upto(int last) {
  std::vector<int> v;
  for (int n = 0; n <= last; ++n) v.push_back(n);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    LogWriter, Rotation,
    testing::Values(
        RotationCase{"FirstRotation", true, {}, {{0, "cur"}}, {1}},
        RotationCase{"PruningDropsTheTenth", true, Upto(10), Shifted(0, 9), {11}},
        RotationCase{
            "PruningDropsEverythingPastTheTenth", true, Upto(13), Shifted(0, 9), {11, 12, 13, 14}},
        RotationCase{"WithoutPruningNothingGoes", false, Upto(12), Shifted(0, 12), {14}},
        RotationCase{"AGapStopsTheShift", true, {1, 2}, {{0, "cur"}, {1, "g1"}, {2, "g2"}}, {3}}),
    [](const testing::TestParamInfo<RotationCase>& param) { return param.param.name; });

// A viewer holding any generation open: nothing is deleted or renamed, the
// log goes on growing, and the next batch after the viewer let go rotates.
TEST_F(LogWriterTest, AGenerationHeldOpenPutsTheRotationOffAndLosesNothing) {
  for (int held_generation : {5, 10, 0}) {
    SCOPED_TRACE(held_generation);
    for (int n = 0; n <= 10; ++n) machine_.WriteFile(Gen(n), "g" + std::to_string(n));
    machine_.WriteFile(kLog, Filler(8191));
    auto held = Hold(Gen(held_generation), platform::kFileShareRead);
    ASSERT_NE(held, nullptr);
    auto writer = Started();
    writer->Log(Numbered(1));
    machine_.RunFor(kSettle);
    for (int n = 0; n <= 10; ++n) {
      EXPECT_EQ(machine_.ReadFileBytes(Gen(n)), "g" + std::to_string(n)) << "generation " << n;
    }
    EXPECT_EQ(FileSize(kLog), 8192 * kRecordSize);
    EXPECT_GE(TracesContaining(L"WARNING: log rotation of C:\\Logs\\yelbgvr.log put off"), 1);

    held.reset();
    writer->Log(Numbered(2));
    ASSERT_TRUE(machine_.RunUntil([&] { return !machine_.FileExists(kLog); }, kSettle));
    EXPECT_EQ(FileSize(Gen(0)), 8193 * kRecordSize);
    for (int n = 1; n <= 10; ++n) {
      EXPECT_EQ(machine_.ReadFileBytes(Gen(n)), "g" + std::to_string(n - 1)) << "generation " << n;
    }
    EXPECT_TRUE(writer->Stop());
    for (int n = 0; n <= 10; ++n) platform_.files.DeleteFile(Gen(n));
  }
}

// A viewer that shares deletion does not stand in the way.
TEST_F(LogWriterTest, AViewerSharingDeletionDoesNotHoldTheRotationUp) {
  machine_.WriteFile(Gen(0), "g0");
  machine_.WriteFile(kLog, Filler(8191));
  auto held = Hold(Gen(0), platform::kFileShareRead | platform::kFileShareDelete);
  ASSERT_NE(held, nullptr);
  auto writer = Started();
  writer->Log(Numbered(1));
  ASSERT_TRUE(machine_.RunUntil([&] { return !machine_.FileExists(kLog); }, kSettle));
  EXPECT_EQ(machine_.ReadFileBytes(Gen(1)), "g0");
}

// The CSV copy: a header once, then one line per record in the machine's
// date order.
TEST_F(LogWriterTest, TheCsvCopyHasAHeaderAndALinePerRecord) {
  machine_.SetRegistryDword(platform::RegistryRoot::kLocalMachine, L"", L"Software\\ProcessQuarl",
                            L"DateTimeFormat", 2);
  auto writer = Started({.emit_csv = true});
  EXPECT_EQ(writer->date_time_format().mode, 2u);
  LogEvent e = Numbered(1);
  e.user = L"alice";
  e.image = L"game.exe";
  e.text = L"Working set was 512 MB, trimmed";
  writer->Log(e);
  writer->Log(Numbered(2));
  EXPECT_TRUE(writer->Stop());
  const auto csv = machine_.ReadFileBytes(kCsv);
  ASSERT_TRUE(csv.has_value());
  const std::string stamp =
      ToUtf8(FormatTimestamp(platform_.clock.SystemTimeAsFileTime(), L"yyyy-MM-dd hh:mm:ss.qqq"));
  const std::string pid = std::to_string(engine_);
  EXPECT_EQ(*csv, "\xEF\xBB\xBF" + CsvHeader() + stamp + ",81,1000,alice,game.exe,1,0," +
                      "\"Working set was 512 MB, trimmed\"," + pid + "\r\n" + stamp +
                      ",81,1000,,,2,0,event 2," + pid + "\r\n");
  EXPECT_EQ(Records().size(), 2u);
}

// A spreadsheet holding the copy never holds back the log; its lines wait
// for the next batch.
TEST_F(LogWriterTest, ABusyCsvCopyDoesNotHoldBackTheLog) {
  machine_.WriteFile(kCsv, "");
  auto held = Hold(kCsv);
  auto writer = Started({.emit_csv = true});
  writer->Log(Numbered(1));
  ASSERT_TRUE(machine_.RunUntil([&] { return Records().size() == 1; }, kSettle));
  EXPECT_EQ(FileSize(kCsv), 0u);
  held.reset();
  writer->Log(Numbered(2));
  EXPECT_TRUE(writer->Stop());
  const auto csv = machine_.ReadFileBytes(kCsv);
  ASSERT_TRUE(csv.has_value());
  EXPECT_NE(csv->find(",event 1,"), std::string::npos);
  EXPECT_NE(csv->find(",event 2,"), std::string::npos);
  EXPECT_LT(csv->find(",event 1,"), csv->find(",event 2,"));
}

// A full disk, as Wine reports it (a short count, then error 112) and as
// Windows does (the write fails, nothing written): the part that went in is
// taken back, so the file stays on the record grid, the trace names the
// error that stopped the write, and the records wait for room.
TEST_F(LogWriterTest, AWriteTheDiskCannotTakeIsTakenBackAndWaits) {
  struct Case {
    const char* name;
    std::uint64_t room;  // bytes the disk takes past the first record
    bool windows_refusal;
  };
  const Case cases[] = {
      {"short count mid-record", kRecordSize / 2, false},
      {"short count on the grid, next record refused", kRecordSize, false},
      {"refused outright", 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring folder = std::wstring(kFolder) + L"\\" + std::to_wstring(++n);
    const std::wstring log = folder + L"\\yelbgvr.log";
    machine_.SetDiskSpace(std::nullopt);
    machine_.WriteFile(folder + L"\\readme.txt", "");
    const std::wstring error = L"ERROR: writing log file " + log + L" failed (error 112)";
    auto writer = Started({.folder = folder});
    writer->Log(Numbered(1));
    ASSERT_TRUE(machine_.RunUntil([&] { return Records(log).size() == 1; }, kSettle));
    if (c.windows_refusal) {
      machine_.FailWrites(log, platform::kErrorDiskFull, 1000);
    } else {
      machine_.SetDiskSpace(c.room);
    }
    writer->Log(Numbered(2));
    writer->Log(Numbered(3));
    machine_.RunFor(kSettle);
    const std::size_t kept = c.room >= kRecordSize ? 2 : 1;
    EXPECT_EQ(FileSize(log), kept * kRecordSize);
    EXPECT_EQ(Values(log), Range(1, static_cast<int>(kept)));
    EXPECT_GE(TracesContaining(error), 1);
    // Room again: what waited follows, in order, on the grid.
    machine_.SetDiskSpace(std::nullopt);
    machine_.FailWrites(log, 0, 0);
    writer->Log(Numbered(4));
    EXPECT_TRUE(writer->Stop());
    EXPECT_EQ(Values(log), Range(1, 4));
  }
}

// A file another writer left torn (a kill or a full disk in the middle of
// a record) is cut back to its last whole record before anything is added.
TEST_F(LogWriterTest, ATornFileIsCutBackToItsLastWholeRecordFirst) {
  {
    auto writer = Started();
    writer->Log(Numbered(1));
    writer->Log(Numbered(2));
    EXPECT_TRUE(writer->Stop());
  }
  std::string bytes = *machine_.ReadFileBytes(kLog);
  bytes += std::string(100, 'x');
  machine_.WriteFile(kLog, bytes);
  auto writer = Started();
  writer->Log(Numbered(3));
  EXPECT_TRUE(writer->Stop());
  EXPECT_EQ(FileSize(kLog), 3 * kRecordSize);
  EXPECT_EQ(Values(), Range(1, 3));
  EXPECT_TRUE(Traced(
      L"WARNING: log file C:\\Logs\\yelbgvr.log ended in a torn record; 100 bytes cut, 2 records "
      L"kept"));
}

// The CSV copy likewise: a torn last line is cut back to the last whole
// line (a line break inside a quoted field ends no line), a short write is
// taken back, and the lines wait for room.
TEST_F(LogWriterTest, TheCsvCopyIsCutBackToItsLastWholeLine) {
  const std::string header = std::string("\xEF\xBB\xBF") + CsvHeader();
  struct Case {
    const char* name;
    std::string before;  // the copy as found
    std::string kept;    // what stays of it
  };
  const Case cases[] = {
      {"whole", header + "a,b\r\n", header + "a,b\r\n"},
      {"torn line", header + "a,b\r\nc,d", header + "a,b\r\n"},
      {"torn inside a quoted line break", header + "a,b\r\nc,\"x\r\ny", header + "a,b\r\n"},
      {"torn header", header.substr(0, 9), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.WriteFile(kCsv, c.before);
    auto writer = Started({.emit_csv = true});
    writer->Log(Numbered(1));
    EXPECT_TRUE(writer->Stop());
    const std::string csv = *machine_.ReadFileBytes(kCsv);
    const std::string start = c.kept.empty() ? header : c.kept;
    ASSERT_EQ(csv.substr(0, start.size()), start);
    const std::string added = csv.substr(start.size());
    EXPECT_NE(added.find(",event 1,"), std::string::npos) << added;
    EXPECT_EQ(added.find("\r\n"), added.size() - 2) << added;
  }
}

TEST_F(LogWriterTest, AShortCsvWriteIsTakenBackAndItsLinesWait) {
  machine_.WriteFile(kCsv, std::string("\xEF\xBB\xBF") + CsvHeader());
  const std::size_t before = FileSize(kCsv);
  auto writer = Started({.emit_csv = true});
  // Room for the record, and for a few bytes of its line.
  machine_.SetDiskSpace(kRecordSize + 10);
  writer->Log(Numbered(1));
  ASSERT_TRUE(machine_.RunUntil([&] { return Records().size() == 1; }, kSettle));
  machine_.RunFor(kSettle);
  EXPECT_EQ(FileSize(kCsv), before);
  EXPECT_TRUE(Traced(L"WARNING: writing CSV copy C:\\Logs\\yelbgvr.log.csv failed (error 112)"));
  machine_.SetDiskSpace(std::nullopt);
  writer->Log(Numbered(2));
  EXPECT_TRUE(writer->Stop());
  const std::string csv = *machine_.ReadFileBytes(kCsv);
  EXPECT_LT(csv.find(",event 1,"), csv.find(",event 2,"));
  EXPECT_EQ(csv.find(",event 2,"), csv.rfind(",event 2,"));
  EXPECT_EQ(csv.find(",event 1,"), csv.rfind(",event 1,"));
}

// A write that does not come back (a drive that stopped answering) holds
// the engine's exit no longer than the stop's wait and the grace after
// giving up; the writer is left to end by itself, with its own state, once
// the write returns.
TEST_F(LogWriterTest, AWriteThatDoesNotReturnHoldsStopOnlySoLong) {
  auto writer = Started();
  machine_.SlowWrites(kLog, 60'000, 1);
  writer->Log(Numbered(1));
  machine_.RunFor(100);  // the writer is inside the write now
  const std::uint64_t before = platform_.clock.TickCount();
  EXPECT_FALSE(writer->Stop());
  EXPECT_LE(platform_.clock.TickCount() - before, kStopWaitMs + kGiveUpWaitMs);
  EXPECT_TRUE(Traced(
      L"WARNING: the log writer did not end within 2000 ms of giving up; left to end by itself"));
  writer.reset();
  machine_.RunFor(60'000);
  EXPECT_EQ(Values(), Range(1, 1));
  EXPECT_EQ(machine_.OpenFileHandles(kLog), 0);
}

}  // namespace
}  // namespace zp::log
