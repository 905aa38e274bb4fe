// The memory trim thread: wakes every measuring interval (or when a
// companion program, or "/trimnow", signals one of its events), and once
// physical memory has stayed under pressure for ten minutes empties the
// working sets of the processes worth it, counting and reporting each.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cache/recognition.h"
#include "log/event_log.h"
#include "memory/trim_policy.h"
#include "memory/usage_counters.h"
#include "platform/platform.h"
#include "process/process_enumerator.h"
#include "process/tpa_list.h"

namespace zp::memory {

// Signalled by companion programs: a pass now; a forced pass now (also
// "/trimnow"), which trims every candidate whatever its size; a pass now.
inline constexpr const wchar_t* kTrimNowEvent = L"Local\\{92e85f59-adfa-4153-8a9d-9ac038d755d1}";
inline constexpr const wchar_t* kTrimForcedEvent = L"Local\\{9dde4822-2eba-450a-a52d-52d77747715f}";
inline constexpr const wchar_t* kTrimNowEvent2 = L"Local\\{a4ddf909-bd88-402a-86a3-9d4367f666a5}";
// Under HKLM\Software\Corvanta\Dedodezo (64-bit view): the size threshold
// in megabytes and the measuring interval in milliseconds.
inline constexpr const wchar_t* kTrimThresholdValue = L"Trimvane0";
inline constexpr const wchar_t* kTrimIntervalValue = L"Trimvane1";
// Processes at or below this id are the system's own.
inline constexpr platform::Pid kHighestSystemPid = 12;
// How long the thread looks at its stop event after each trimmed process
// and between processes.
inline constexpr std::uint32_t kAfterTrimWaitMs = 50;
inline constexpr std::uint32_t kBetweenProcessesWaitMs = 10;

// What the engine gives the thread. The thread shares what it reads, so
// that a thread the engine could not wait for (it gives up after a grace)
// never reads what the engine has freed; null leaves a part out.
struct TrimContext {
  platform::Pid own_pid = 0;
  // The engine's account (GetUserNameW); empty when unknown.
  std::wstring own_user;
  std::shared_ptr<const process::TpaList> tpa;
  // The programs left alone; null leaves none alone.
  std::shared_ptr<const cache::Recognition> recognition;
  std::shared_ptr<log::EventLog> log;
  // The pmopt1 setting, kept current by the governor cycle: measure and
  // adapt, but empty no working set and count nothing.
  std::shared_ptr<const std::atomic<bool>> dry_run;
};

class TrimEngine {
 public:
  TrimEngine(platform::Platform& platform, TrimContext context);
  TrimEngine(const TrimEngine&) = delete;
  TrimEngine& operator=(const TrimEngine&) = delete;

  // The thread's body: wakes, measures and trims until `stop` is signalled
  // (or a wait fails). Returns 0.
  std::uint32_t Run(platform::Event& stop);

  struct PassResult {
    std::uint32_t trimmed = 0;   // processes whose working set was emptied
    std::uint64_t freed_mb = 0;  // what that freed
    bool stop_seen = false;      // the stop event was seen during the pass
  };
  // One pass over every process. `load_before` is the memory load the wake
  // measured, for the summary line.
  PassResult Pass(bool forced, platform::Event& stop, std::optional<std::uint32_t> load_before);

  const TrimSchedule& schedule() const { return schedule_; }

 private:
  // Whether the process of `record` is worth trimming, and in which tier.
  struct Candidate {
    bool trim = false;
    TrimTier tier = TrimTier::kTwo;
    std::uint64_t working_set = 0;
    std::uint64_t private_bytes = 0;
  };
  Candidate Judge(process::ProcessRecord& record, platform::Pid foreground, bool forced);
  void ReportInterval();
  std::optional<std::uint32_t> ReadSetting(const wchar_t* name);
  // Waits `ms` on the stop event; true when it is signalled.
  bool StopSignalled(platform::Event& stop, std::uint32_t ms);
  platform::Pid ForegroundPid();

  platform::Platform& platform_;
  TrimContext context_;
  UsageCounters counters_;
  process::ProcessEnumerator enumerator_;
  std::uint64_t threshold_mb_ = kDefaultThresholdMb;
  TrimSchedule schedule_;
};

}  // namespace zp::memory
