#include "log/log_writer.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "log/debug_trace.h"

namespace zp::log {

using platform::kWaitAbandoned0;
using platform::kWaitObject0;

namespace {

constexpr const char kUtf8Bom[] = "\xEF\xBB\xBF";

std::wstring Generation(const std::wstring& base, int n) {
  return base + L"." + std::to_wstring(n);
}

// Writes all `size` bytes at the file pointer. A WriteFile that moves fewer
// bytes than asked without failing (Wine's answer on a full disk) is asked
// again for the rest, so that the error reported is the one that stopped
// it, not whatever an earlier call left behind; a write that takes nothing
// without failing can only be a full disk. False with *error set when not
// everything went in.
bool WriteAll(platform::Files& files, platform::File& file, const char* data, std::size_t size,
              std::uint32_t* error) {
  while (size != 0) {
    std::uint32_t done = 0;
    if (!file.Write(data, static_cast<std::uint32_t>(size), &done)) {
      *error = files.LastError();
      return false;
    }
    if (done == 0) {
      *error = platform::kErrorDiskFull;
      return false;
    }
    data += done;
    size -= std::min<std::size_t>(done, size);
  }
  return true;
}

// Ends the file at `size`, taking back what a torn write left after it.
bool CutTo(platform::File& file, std::uint64_t size) {
  return file.Seek(size) && file.SetEnd();
}

// Where the last whole line of a CSV copy of `size` bytes ends: `size` when
// it ends with a line break, else just after the last line break outside a
// quoted field (0 when there is none, so the header is written again);
// nullopt when the file cannot be read. Only a torn copy is read through.
std::optional<std::uint64_t> LastWholeLine(platform::File& file, std::uint64_t size) {
  if (size == 0) return 0;
  char last = 0;
  std::uint32_t done = 0;
  if (!file.Seek(size - 1) || !file.Read(&last, 1, &done) || done != 1) return std::nullopt;
  if (last == '\n') return size;
  if (!file.Seek(0)) return std::nullopt;
  std::uint64_t whole = 0;
  std::uint64_t at = 0;
  bool quoted = false;
  std::vector<char> chunk(64 * 1024);
  while (at < size) {
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk.size(), size - at));
    if (!file.Read(chunk.data(), want, &done) || done == 0) return std::nullopt;
    for (std::uint32_t i = 0; i < done; ++i) {
      // A doubled quote inside a quoted field toggles twice: no change.
      if (chunk[i] == '"') quoted = !quoted;
      if (chunk[i] == '\n' && !quoted) whole = at + i + 1;
    }
    at += done;
  }
  return whole;
}

}  // namespace

class LogWriter::Core {
 public:
  Core(platform::Platform& platform, LogWriterOptions options);

  enum class Batch { kEmpty, kWritten, kBusy, kFailed, kGivenUp };

  std::uint32_t Run();
  // Writes out everything queued, as a stop asks.
  void Drain();
  Batch WriteBatch();
  // The named mutex; false when the writer gives up waiting.
  bool TakeFileMutex();
  // Opens for appending, retrying while another process holds the file.
  std::unique_ptr<platform::File> OpenForAppend(const std::wstring& path, bool retry,
                                                std::uint32_t* error);
  void WriteCsv(const std::deque<Record>& batch);
  // Moves the file at `base` to generation 0 and the older ones up; on any
  // failed rename everything is put back as it was. False then.
  bool Rotate(const std::wstring& base);
  // Waits `ms`; true when the writer was told to give up meanwhile.
  bool GivenUpWithin(std::uint32_t ms);
  bool QueueEmpty();
  void TraceDropped();

  platform::Platform& platform_;
  const std::wstring log_path_;
  const std::wstring csv_path_;
  const std::size_t capacity_;
  const DateTimeFormat format_;
  const platform::Pid own_pid_;
  std::atomic<bool> pruning_;
  std::atomic<bool> emit_csv_;
  std::atomic<bool> disabled_;

  std::unique_ptr<platform::Mutex> file_mutex_;
  std::unique_ptr<platform::Event> wake_;
  std::unique_ptr<platform::Event> stop_;
  // Manual-reset: once set, every wait of the writer ends at once.
  std::unique_ptr<platform::Event> give_up_;

  std::mutex queue_lock_;  // guards queue_ and dropped_; held only briefly
  std::deque<Record> queue_;
  std::uint64_t dropped_ = 0;

  // CSV lines the file did not take yet (the writer thread's own).
  std::deque<std::string> csv_pending_;
};

LogWriter::Core::Core(platform::Platform& platform, LogWriterOptions options)
    : platform_(platform),
      log_path_(options.folder + L"\\" + kLogFileName),
      csv_path_(log_path_ + L".csv"),
      capacity_(std::max<std::size_t>(1, options.capacity)),
      format_(ReadDateTimeFormat(platform.registry)),
      own_pid_(platform.processes.CurrentId()),
      pruning_(options.pruning),
      emit_csv_(options.emit_csv),
      disabled_(options.disabled) {
  file_mutex_ = platform_.sync.OpenMutex(kLogMutexName, platform::kSynchronize);
  if (!file_mutex_) file_mutex_ = platform_.sync.CreateMutex(kLogMutexName, false);
  if (!file_mutex_) Trace(platform_.debug, L"ERROR: log mutex %s cannot be made", kLogMutexName);
  // Made here rather than at start, so that events handed over before the
  // writer runs are kept and a producer never sees the handles change.
  wake_ = platform_.sync.CreateEvent(L"", false, false);
  stop_ = platform_.sync.CreateEvent(L"", false, false);
  give_up_ = platform_.sync.CreateEvent(L"", true, false);
}

LogWriter::LogWriter(platform::Platform& platform, LogWriterOptions options)
    : platform_(platform), core_(std::make_shared<Core>(platform, std::move(options))) {}

LogWriter::~LogWriter() {
  Stop();
}

const std::wstring& LogWriter::log_path() const {
  return core_->log_path_;
}

const std::wstring& LogWriter::csv_path() const {
  return core_->csv_path_;
}

const DateTimeFormat& LogWriter::date_time_format() const {
  return core_->format_;
}

bool LogWriter::Start() {
  if (thread_) return true;
  if (!core_->wake_ || !core_->stop_ || !core_->give_up_) return false;
  thread_ = platform_.threads.Create([core = core_] { return core->Run(); });
  return thread_ != nullptr;
}

bool LogWriter::Stop() {
  if (!thread_) return true;
  Core& core = *core_;
  core.stop_->Set();
  bool clean = platform_.sync.Wait(*thread_, kStopWaitMs) == kWaitObject0;
  if (!clean) {
    Trace(platform_.debug, L"WARNING: the log writer did not finish within %u ms; giving up",
          kStopWaitMs);
    core.give_up_->Set();
    // Every wait of the writer ends once it is told to give up; a file call
    // that never returns does not, and the engine's exit is not held by it.
    if (platform_.sync.Wait(*thread_, kGiveUpWaitMs) != kWaitObject0) {
      Trace(platform_.debug,
            L"WARNING: the log writer did not end within %u ms of giving up; left to end by "
            L"itself",
            kGiveUpWaitMs);
    }
  }
  thread_.reset();
  std::size_t left = 0;
  {
    std::lock_guard<std::mutex> lock(core.queue_lock_);
    left = core.queue_.size();
    core.queue_.clear();
  }
  if (left != 0) {
    Trace(platform_.debug, L"WARNING: %u log records were not written", left);
    clean = false;
  }
  return clean;
}

bool LogWriter::Log(const LogEvent& event) {
  Core& core = *core_;
  if (core.disabled_.load()) return true;
  const Record record = EncodeRecord(event, platform_.clock.SystemTimeAsFileTime(), core.own_pid_);
  {
    std::lock_guard<std::mutex> lock(core.queue_lock_);
    if (core.queue_.size() >= core.capacity_) {
      core.queue_.pop_front();
      ++core.dropped_;
    }
    core.queue_.push_back(record);
  }
  if (core.wake_) core.wake_->Set();
  return true;
}

void LogWriter::Configure(bool pruning, bool emit_csv, bool disabled) {
  core_->pruning_ = pruning;
  core_->emit_csv_ = emit_csv;
  core_->disabled_ = disabled;
}

std::uint32_t LogWriter::Core::Run() {
  platform::Waitable* const wakers[] = {wake_.get(), stop_.get()};
  for (;;) {
    const std::uint32_t woke = platform_.sync.WaitAny(wakers, platform::kInfinite);
    if (woke == kWaitObject0 + 1 || woke == platform::kWaitFailed) break;
    if (woke != kWaitObject0) continue;
    if (QueueEmpty()) {
      // Producers wake the writer once per event; the batch already took
      // the later ones. A short pause lets the next few gather.
      if (platform_.sync.Wait(*stop_, kEmptyWakePauseMs) == kWaitObject0) break;
      continue;
    }
    if (WriteBatch() == Batch::kGivenUp) return 0;
  }
  Drain();
  return 0;
}

void LogWriter::Core::Drain() {
  for (;;) {
    const Batch batch = WriteBatch();
    // A busy file is tried again until Stop gives up on it.
    if (batch == Batch::kBusy) continue;
    if (batch != Batch::kWritten || QueueEmpty()) break;
  }
  TraceDropped();
}

bool LogWriter::Core::QueueEmpty() {
  std::lock_guard<std::mutex> lock(queue_lock_);
  return queue_.empty();
}

bool LogWriter::Core::GivenUpWithin(std::uint32_t ms) {
  return platform_.sync.Wait(*give_up_, ms) == kWaitObject0;
}

bool LogWriter::Core::TakeFileMutex() {
  if (!file_mutex_) return !GivenUpWithin(0);
  platform::Waitable* const objects[] = {file_mutex_.get(), give_up_.get()};
  const std::uint32_t result = platform_.sync.WaitAny(objects, platform::kInfinite);
  // An engine that ended while appending left the mutex abandoned; its
  // last record may be short, but the mutex is this writer's now.
  return result == kWaitObject0 || result == kWaitAbandoned0;
}

std::unique_ptr<platform::File> LogWriter::Core::OpenForAppend(const std::wstring& path, bool retry,
                                                               std::uint32_t* error) {
  for (int attempt = 1;; ++attempt) {
    // Reading too: a torn end is looked at before it is cut.
    auto file = platform_.files.Open(path, platform::kGenericRead | platform::kGenericWrite, 0,
                                     platform::kOpenAlways, platform::kFileAttributeTemporary);
    if (file) return file;
    *error = platform_.files.LastError();
    if (*error != platform::kErrorSharingViolation || !retry || attempt >= kOpenAttempts) {
      return nullptr;
    }
    if (GivenUpWithin(kOpenRetryMs)) return nullptr;
  }
}

LogWriter::Core::Batch LogWriter::Core::WriteBatch() {
  if (QueueEmpty()) return Batch::kEmpty;
  if (!TakeFileMutex()) return Batch::kGivenUp;
  const auto release = [this] {
    if (file_mutex_) file_mutex_->Release();
  };
  std::uint32_t error = 0;
  std::unique_ptr<platform::File> file = OpenForAppend(log_path_, true, &error);
  if (!file) {
    release();
    if (GivenUpWithin(0)) return Batch::kGivenUp;
    // Another process is appending or reading: the records wait.
    if (error == platform::kErrorSharingViolation) return Batch::kBusy;
    std::size_t dropped = 0;
    {
      std::lock_guard<std::mutex> lock(queue_lock_);
      dropped = queue_.size();
      queue_.clear();
    }
    Trace(platform_.debug, L"ERROR: log file %s cannot be opened (error %u); %u records dropped",
          log_path_, error, dropped);
    return GivenUpWithin(kOpenFailurePauseMs) ? Batch::kGivenUp : Batch::kFailed;
  }

  std::deque<Record> batch;
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    batch.swap(queue_);
  }
  // Every record must start on the record grid, or it and every later one
  // is unreadable: a file left torn (a full disk, a writer killed in the
  // middle, another program) is cut back to its last whole record first.
  std::uint64_t end = 0;
  bool placed = file->Size(&end);
  if (placed && end % kRecordSize != 0) {
    const std::uint64_t whole = end - end % kRecordSize;
    placed = CutTo(*file, whole);
    if (placed) {
      Trace(platform_.debug,
            L"WARNING: log file %s ended in a torn record; %u bytes cut, %I64u records kept",
            log_path_, static_cast<std::uint32_t>(end - whole), whole / kRecordSize);
      end = whole;
    }
  }
  if (placed) placed = file->Seek(end);
  if (!placed) error = platform_.files.LastError();
  std::size_t written = 0;
  for (const Record& record : batch) {
    if (!placed) break;
    if (!WriteAll(platform_.files, *file, reinterpret_cast<const char*>(record.data()), kRecordSize,
                  &error)) {
      // The part that went in is taken back, so the file stays whole.
      if (!CutTo(*file, end)) {
        Trace(platform_.debug, L"ERROR: log file %s cannot be cut back to %I64u bytes (error %u)",
              log_path_, end, platform_.files.LastError());
      }
      break;
    }
    end += kRecordSize;
    ++written;
  }
  if (written < batch.size()) {
    Trace(platform_.debug, L"ERROR: writing log file %s failed (error %u); %u records wait",
          log_path_, error, batch.size() - written);
    std::lock_guard<std::mutex> lock(queue_lock_);
    // The unwritten ones go back before anything queued since, as far as
    // the queue has room.
    for (std::size_t i = batch.size(); i > written; --i) {
      if (queue_.size() >= capacity_) {
        ++dropped_;
        continue;
      }
      queue_.push_front(batch[i - 1]);
    }
    batch.resize(written);
  }
  std::uint64_t size = 0;
  const bool sized = file->Size(&size);
  file.reset();
  if (emit_csv_.load() && !batch.empty()) WriteCsv(batch);
  // The whole batch went into one file; only now may it move.
  if (sized && size >= kRotateBytes) Rotate(log_path_);
  release();
  TraceDropped();
  return written == 0 ? Batch::kFailed : Batch::kWritten;
}

void LogWriter::Core::WriteCsv(const std::deque<Record>& batch) {
  std::size_t lost = 0;
  for (const Record& record : batch) {
    const std::optional<RecordFields> fields = DecodeRecord(record);
    if (!fields) continue;
    if (csv_pending_.size() >= capacity_) {
      csv_pending_.pop_front();
      ++lost;
    }
    csv_pending_.push_back(CsvLine(*fields, format_.pattern));
  }
  if (lost != 0) {
    Trace(platform_.debug, L"WARNING: CSV copy %s: %u lines dropped", csv_path_, lost);
  }
  // One attempt: a spreadsheet holding the copy must not hold back the log.
  std::uint32_t error = 0;
  std::unique_ptr<platform::File> file = OpenForAppend(csv_path_, false, &error);
  if (!file) {
    Trace(platform_.debug, L"WARNING: CSV copy %s cannot be opened (error %u); %u lines wait",
          csv_path_, error, csv_pending_.size());
    return;
  }
  // A line cut short would run into the next one: the copy is cut back to
  // its last whole line first, as the log is to its last whole record.
  std::uint64_t size = 0;
  std::optional<std::uint64_t> whole;
  if (file->Size(&size)) whole = LastWholeLine(*file, size);
  bool placed = whole.has_value();
  if (placed && *whole != size) {
    placed = CutTo(*file, *whole);
    if (placed) {
      Trace(platform_.debug, L"WARNING: CSV copy %s ended in a torn line; %u bytes cut", csv_path_,
            static_cast<std::uint32_t>(size - *whole));
      size = *whole;
    }
  }
  if (placed) placed = file->Seek(size);
  std::string text;
  if (size == 0) text = kUtf8Bom + CsvHeader();
  for (const std::string& line : csv_pending_) text += line;
  error = 0;
  if (!placed) {
    Trace(platform_.debug, L"WARNING: writing CSV copy %s failed (error %u)", csv_path_,
          platform_.files.LastError());
  } else if (WriteAll(platform_.files, *file, text.data(), text.size(), &error)) {
    csv_pending_.clear();
  } else {
    // The lines stay pending; what went in of them is taken back.
    Trace(platform_.debug, L"WARNING: writing CSV copy %s failed (error %u)", csv_path_, error);
    if (!CutTo(*file, size)) {
      Trace(platform_.debug, L"ERROR: CSV copy %s cannot be cut back to %I64u bytes (error %u)",
            csv_path_, size, platform_.files.LastError());
    }
  }
  const bool sized = file->Size(&size);
  file.reset();
  if (sized && size >= kRotateBytes) Rotate(csv_path_);
}

bool LogWriter::Core::Rotate(const std::wstring& base) {
  platform::Files& files = platform_.files;
  const bool pruning = pruning_.load();
  // The newest generations in an unbroken run from 0; a gap ends the run,
  // and a missing generation 0 leaves the older ones where they are.
  int top = -1;
  while (files.Exists(Generation(base, top + 1))) ++top;

  struct Move {
    std::wstring from;
    std::wstring to;
  };
  std::vector<Move> done;
  const auto move = [&](std::wstring from, std::wstring to, bool replace) {
    const bool moved = replace ? files.Replace(from, to) : files.Rename(from, to);
    if (!moved) {
      const std::uint32_t error = files.LastError();
      // A reader holds a file: everything goes back, and the next batch
      // tries again, so no generation is lost to a viewer.
      for (auto it = done.rbegin(); it != done.rend(); ++it) {
        if (!files.Rename(it->to, it->from)) {
          Trace(platform_.debug, L"ERROR: log rotation cannot move %s back to %s (error %u)",
                it->to, it->from, files.LastError());
        }
      }
      Trace(platform_.debug, L"WARNING: log rotation of %s put off: %s is in use (error %u)", base,
            from, error);
      return false;
    }
    done.push_back({std::move(from), std::move(to)});
    return true;
  };

  // With pruning, the generation at the limit makes way first, under a name
  // of its own, so that it can still come back if a later move fails.
  const std::wstring parked = base + L".prune";
  int shift_top = top;
  if (pruning && top >= kPrunedGenerations) {
    if (!move(Generation(base, kPrunedGenerations), parked, true)) return false;
    shift_top = kPrunedGenerations - 1;
  }
  for (int n = shift_top; n >= 0; --n) {
    if (!move(Generation(base, n), Generation(base, n + 1), false)) return false;
  }
  if (!move(base, Generation(base, 0), false)) return false;
  // Past the limit: gone for good. A failure here costs nothing kept; the
  // parked file is replaced at the next rotation.
  if (pruning && top >= kPrunedGenerations) {
    files.DeleteFile(parked);
    for (int n = top; n > kPrunedGenerations; --n) files.DeleteFile(Generation(base, n));
  }
  return true;
}

void LogWriter::Core::TraceDropped() {
  std::uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    std::swap(dropped, dropped_);
  }
  if (dropped != 0) {
    Trace(platform_.debug, L"WARNING: log queue full: %I64u oldest records dropped", dropped);
  }
}

}  // namespace zp::log
