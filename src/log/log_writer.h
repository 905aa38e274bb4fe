// The log file writer: events are encoded into fixed records and queued by
// whoever hands them over; one thread of the writer appends the queue to
// "<folder>\yelbgvr.log" in batches. Every process that appends to the file
// takes the named mutex kLogMutexName first and opens the file without
// sharing, so records of several engines never interleave. The file is
// opened only for a batch and closed at once, so readers can look between
// batches. Past kRotateBytes it becomes generation 0 ("yelbgvr.log.0", the
// newest) and the older generations move up by one; with pruning, at most
// generations 0 to kPrunedGenerations stay. With the CSV copy on, each
// record is also appended as a line to "yelbgvr.log.csv", which rotates the
// same way.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/event_log.h"
#include "log/log_record.h"
#include "platform/platform.h"

namespace zp::log {

inline constexpr const wchar_t* kLogMutexName = L"Global\\ZurLoggerMutex";
inline constexpr const wchar_t* kLogFileName = L"yelbgvr.log";
// 8,192 records: a batch that reaches it is written whole, then rotated.
inline constexpr std::uint64_t kRotateBytes = 8192ull * kRecordSize;
inline constexpr int kPrunedGenerations = 10;
inline constexpr std::size_t kQueueCapacity = 8192;
// How long Stop waits for the writer to write out its queue, and then for
// a writer told to give up to end.
inline constexpr std::uint32_t kStopWaitMs = 10000;
inline constexpr std::uint32_t kGiveUpWaitMs = 2000;
// Opens of a file another process holds: this many, this far apart.
inline constexpr int kOpenAttempts = 10;
inline constexpr std::uint32_t kOpenRetryMs = 200;
// The pause after a failed open that waiting will not mend.
inline constexpr std::uint32_t kOpenFailurePauseMs = 1000;
// The pause after a wake that found nothing to write.
inline constexpr std::uint32_t kEmptyWakePauseMs = 100;

struct LogWriterOptions {
  std::wstring folder;    // without a trailing backslash
  bool pruning = true;    // LogPruning
  bool emit_csv = false;  // LogEmitCSV
  bool disabled = false;  // LogDisable: events are taken and not kept
  std::size_t capacity = kQueueCapacity;
};

class LogWriter final : public EventLog {
 public:
  // Reads the timestamp pattern and opens (or creates) the named mutex.
  LogWriter(platform::Platform& platform, LogWriterOptions options);
  // Stops the writer first.
  ~LogWriter() override;
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Starts the writer thread; false when it or its events cannot be made.
  bool Start();
  // Asks the writer to write out its queue and end, and waits up to
  // kStopWaitMs. A writer still busy then (the file held by another process
  // all along) is told to give up what it still holds and is waited for up
  // to kGiveUpWaitMs more; one stuck even then (a write that does not
  // return) is left to end by itself, with what it uses, and is never
  // killed. True when the queue was written out. Safe to call twice.
  bool Stop();

  // Queues the event (unless disabled) and wakes the writer. Never waits
  // for the file. A full queue loses its oldest record.
  bool Log(const LogEvent& event) override;

  // The switches a reloaded configuration may change.
  void Configure(bool pruning, bool emit_csv, bool disabled);

  const std::wstring& log_path() const;
  const std::wstring& csv_path() const;
  const DateTimeFormat& date_time_format() const;
  bool running() const { return thread_ != nullptr; }

 private:
  // Everything the writer's thread uses. The thread shares it, so a thread
  // that Stop leaves behind never uses what the LogWriter freed.
  class Core;

  platform::Platform& platform_;
  std::shared_ptr<Core> core_;
  std::unique_ptr<platform::Thread> thread_;
};

}  // namespace zp::log
