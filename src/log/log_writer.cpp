#include "log/log_writer.h"

#include <algorithm>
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

}  // namespace

LogWriter::LogWriter(platform::Platform& platform, LogWriterOptions options)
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

LogWriter::~LogWriter() {
  Stop();
}

bool LogWriter::Start() {
  if (thread_) return true;
  if (!wake_ || !stop_ || !give_up_) return false;
  thread_ = platform_.threads.Create([this] { return Run(); });
  return thread_ != nullptr;
}

bool LogWriter::Stop() {
  if (!thread_) return true;
  stop_->Set();
  bool clean = platform_.sync.Wait(*thread_, kStopWaitMs) == kWaitObject0;
  if (!clean) {
    Trace(platform_.debug, L"WARNING: the log writer did not finish within %u ms; giving up",
          kStopWaitMs);
    give_up_->Set();
    // Every wait of the writer ends once it is told to give up.
    platform_.sync.Wait(*thread_, platform::kInfinite);
  }
  thread_.reset();
  std::size_t left = 0;
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    left = queue_.size();
    queue_.clear();
  }
  if (left != 0) {
    Trace(platform_.debug, L"WARNING: %u log records were not written", left);
    clean = false;
  }
  return clean;
}

bool LogWriter::Log(const LogEvent& event) {
  if (disabled_.load()) return true;
  const Record record = EncodeRecord(event, platform_.clock.SystemTimeAsFileTime(), own_pid_);
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(record);
  }
  if (wake_) wake_->Set();
  return true;
}

void LogWriter::Configure(bool pruning, bool emit_csv, bool disabled) {
  pruning_ = pruning;
  emit_csv_ = emit_csv;
  disabled_ = disabled;
}

std::uint32_t LogWriter::Run() {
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

void LogWriter::Drain() {
  for (;;) {
    const Batch batch = WriteBatch();
    // A busy file is tried again until Stop gives up on it.
    if (batch == Batch::kBusy) continue;
    if (batch != Batch::kWritten || QueueEmpty()) break;
  }
  TraceDropped();
}

bool LogWriter::QueueEmpty() {
  std::lock_guard<std::mutex> lock(queue_lock_);
  return queue_.empty();
}

bool LogWriter::GivenUpWithin(std::uint32_t ms) {
  return platform_.sync.Wait(*give_up_, ms) == kWaitObject0;
}

bool LogWriter::TakeFileMutex() {
  if (!file_mutex_) return !GivenUpWithin(0);
  platform::Waitable* const objects[] = {file_mutex_.get(), give_up_.get()};
  const std::uint32_t result = platform_.sync.WaitAny(objects, platform::kInfinite);
  // An engine that ended while appending left the mutex abandoned; its
  // last record may be short, but the mutex is this writer's now.
  return result == kWaitObject0 || result == kWaitAbandoned0;
}

std::unique_ptr<platform::File> LogWriter::OpenForAppend(const std::wstring& path, bool retry,
                                                         std::uint32_t* error) {
  for (int attempt = 1;; ++attempt) {
    auto file = platform_.files.Open(path, platform::kGenericWrite, 0, platform::kOpenAlways,
                                     platform::kFileAttributeTemporary);
    if (file) return file;
    *error = platform_.files.LastError();
    if (*error != platform::kErrorSharingViolation || !retry || attempt >= kOpenAttempts) {
      return nullptr;
    }
    if (GivenUpWithin(kOpenRetryMs)) return nullptr;
  }
}

LogWriter::Batch LogWriter::WriteBatch() {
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
  std::size_t written = 0;
  for (const Record& record : batch) {
    std::uint32_t done = 0;
    if (!file->SeekToEnd() ||
        !file->Write(record.data(), static_cast<std::uint32_t>(kRecordSize), &done) ||
        done != kRecordSize) {
      break;
    }
    ++written;
  }
  if (written < batch.size()) {
    error = platform_.files.LastError();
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

void LogWriter::WriteCsv(const std::deque<Record>& batch) {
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
  std::uint64_t size = 0;
  std::string text;
  if (file->Size(&size) && size == 0) text = kUtf8Bom + CsvHeader();
  for (const std::string& line : csv_pending_) text += line;
  std::uint32_t done = 0;
  if (file->SeekToEnd() &&
      file->Write(text.data(), static_cast<std::uint32_t>(text.size()), &done) &&
      done == text.size()) {
    csv_pending_.clear();
  } else {
    Trace(platform_.debug, L"WARNING: writing CSV copy %s failed (error %u)", csv_path_,
          platform_.files.LastError());
  }
  const bool sized = file->Size(&size);
  file.reset();
  if (sized && size >= kRotateBytes) Rotate(csv_path_);
}

bool LogWriter::Rotate(const std::wstring& base) {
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

void LogWriter::TraceDropped() {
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
