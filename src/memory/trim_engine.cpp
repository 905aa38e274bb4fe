/*
 * Trims the working sets of other processes when a schedule says to. Run waits at idle priority on
 * the stop event, up to three named request events and the schedule's interval, and hands each
 * wake, with the current memory load, to the schedule. When the schedule asks for a trim, Pass
 * walks the process enumerator, Judge settles each process's tier and whether it is trimmed, and
 * each trim is logged. Pass then updates the shared counters and logs a summary, unless a dry run
 * is on. The stop event is polled between processes, so a long pass ends soon after a stop.
 */
#include "memory/trim_engine.h"

#include <array>

#include "config/registry_values.h"
#include "config/text.h"
#include "log/debug_trace.h"

namespace zp::memory {

using platform::kWaitObject0;
using platform::kWaitTimeout;

// Both settings are read once, here: a missing threshold falls back to kDefaultThresholdMb and a
// missing interval to kTrimIntervalMinMs.
TrimEngine::TrimEngine(platform::Platform& platform, TrimContext context)
    : platform_(platform),
      context_(std::move(context)),
      counters_(platform),
      enumerator_(platform, *context_.tpa),
      threshold_mb_(ReadSetting(kTrimThresholdValue).value_or(kDefaultThresholdMb)),
      schedule_(ReadSetting(kTrimIntervalValue).value_or(kTrimIntervalMinMs)) {}

// Traces the full key and value name first; the caller's default applies when the read yields
// nullopt.
std::optional<std::uint32_t> TrimEngine::ReadSetting(const wchar_t* name) {
  log::Trace(platform_.debug, L"Loading %s %s", std::wstring(L"HKLM\\") + config::kDedodezoKey,
             name);
  return config::ReadDword(platform_.registry, platform::RegistryRoot::kLocalMachine,
                           config::kDedodezoKey, name);
}

// Minutes are whole by integer division: an interval of 90,000 ms reports 1 minute.
void TrimEngine::ReportInterval() {
  context_.log->Log(
      {.code = log::kEventTrimInterval,
       .pid = context_.own_pid,
       .text = log::FormatTrace(L"Trimvane measurement interval is now %u minutes. #trimvane",
                                {schedule_.interval_ms() / 1000 / 60})});
}

// Any result but a timeout counts, so a failed wait is treated as a stop too.
bool TrimEngine::StopSignalled(platform::Event& stop, std::uint32_t ms) {
  return platform_.sync.Wait(stop, ms) != kWaitTimeout;
}

// 0 when there is no foreground window.
platform::Pid TrimEngine::ForegroundPid() {
  const std::uint64_t window = platform_.desktop.ForegroundWindow();
  platform::Pid pid = 0;
  if (window != 0) platform_.desktop.WindowThreadProcessId(window, &pid);
  return pid;
}

std::uint32_t TrimEngine::Run(platform::Event& stop) {
  // Trimming is for when nothing else wants the processor.
  platform_.threads.SetCurrentPriority(platform::kThreadPriorityIdle);
  platform_.threads.SetCurrentPriorityBoost(true);
  // An event that cannot be created is left out of the wait: the others,
  // and the measuring, still work.
  std::array<std::unique_ptr<platform::Event>, 3> requests = {
      platform_.sync.CreateEvent(kTrimNowEvent, false, false),
      platform_.sync.CreateEvent(kTrimForcedEvent, false, false),
      platform_.sync.CreateEvent(kTrimNowEvent2, false, false)};
  // objects and wakes stay parallel: index 0 is the stop event, whose wake entry is only a
  // placeholder, and each event that was made adds one entry to both, so a skipped event shifts
  // neither out of line.
  std::vector<platform::Waitable*> objects = {&stop};
  std::vector<TrimWake> wakes = {TrimWake::kTimeout};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!requests[i]) {
      log::Trace(platform_.debug, L"WARNING: Could not create trim event %u",
                 static_cast<std::uint32_t>(i + 1));
      continue;
    }
    objects.push_back(requests[i].get());
    // The second event, kTrimForcedEvent, asks for a forced trim; the other two for a normal one.
    wakes.push_back(i == 1 ? TrimWake::kForced : TrimWake::kRequested);
  }
  ReportInterval();
  for (;;) {
    const std::uint32_t result = platform_.sync.WaitAny(objects, schedule_.interval_ms());
    TrimWake wake = TrimWake::kTimeout;
    if (result == kWaitTimeout) {
      wake = TrimWake::kTimeout;
    } else if (result > kWaitObject0 && result < kWaitObject0 + objects.size()) {
      wake = wakes[result - kWaitObject0];
    } else {
      break;  // the stop event, or a wait that failed
    }
    const std::optional<std::uint32_t> load = platform_.system.MemoryLoad();
    const TrimSchedule::Decision decision =
        schedule_.OnWake(wake, load, platform_.clock.TickCount());
    if (decision.interval_changed) ReportInterval();
    if (!decision.trim) continue;
    // A stop seen during the pass ends the loop at once.
    if (Pass(decision.forced, stop, load).stop_seen) break;
  }
  return 0;
}

TrimEngine::Candidate TrimEngine::Judge(process::ProcessRecord& record, platform::Pid foreground,
                                        bool forced) {
  Candidate candidate;
  // The engine itself and low system pids are left alone; a default Candidate has trim false.
  if (record.pid() == context_.own_pid || record.pid() <= kHighestSystemPid) return candidate;
  if (context_.recognition != nullptr) {
    // The image list holds lower-cased names, as admission looks them up.
    if (context_.recognition->ImageListed(config::ToLower(record.image_name()))) return candidate;
    const std::wstring* path = record.FullPath();
    if (path != nullptr && context_.recognition->PublisherListed(*path)) return candidate;
  }
  candidate.trim = true;
  // Counters that cannot be read leave trim true with both sizes zero, which Pass treats as
  // nothing to trim.
  if (!record.MemoryCounters(&candidate.working_set, &candidate.private_bytes)) {
    candidate.working_set = 0;
    candidate.private_bytes = 0;
    return candidate;
  }
  if (record.pid() == foreground) {
    candidate.tier = TrimTier::kOne;
  } else {
    // Without the engine's own account the owner decides nothing, so it is
    // not looked up.
    std::optional<std::wstring_view> owner;
    if (!context_.own_user.empty()) {
      const std::wstring& name = record.OwnerUserName();
      if (!name.empty()) owner = name;
    }
    candidate.tier = TierOf(record.image_name(), owner, context_.own_user);
  }
  // Below the tier's threshold only a forced pass still trims.
  if (Megabytes(candidate.working_set) < ThresholdMb(candidate.tier, threshold_mb_) && !forced) {
    candidate.trim = false;
  }
  return candidate;
}

TrimEngine::PassResult TrimEngine::Pass(bool forced, platform::Event& stop,
                                        std::optional<std::uint32_t> load_before) {
  PassResult result;
  // Added up in bytes and turned into megabytes once: three trims of 1.5 MB
  // free 4 MB, not 3.
  std::uint64_t freed_bytes = 0;
  // A dry run judges every process but trims none, and skips the counters and the summary.
  const bool dry_run = context_.dry_run != nullptr && context_.dry_run->load();
  const platform::Pid foreground = ForegroundPid();
  // Advance takes the current record back and yields the next; the walk also ends once a stop is
  // seen.
  for (auto record = enumerator_.First(); record && !result.stop_seen;
       record = enumerator_.Advance(std::move(record))) {
    const Candidate candidate = Judge(*record, foreground, forced);
    if (!dry_run && candidate.trim &&
        (candidate.working_set != 0 || candidate.private_bytes != 0) && record->EmptyWorkingSet()) {
      // The wait comes after the trim, so a stop set now still lets this process be counted and
      // logged before the walk ends.
      if (StopSignalled(stop, kAfterTrimWaitMs)) result.stop_seen = true;
      ++result.trimmed;
      std::uint64_t after = 0;
      std::uint64_t private_after = 0;
      record->MemoryCounters(&after, &private_after);
      // A working set that grew meanwhile freed nothing.
      const std::uint64_t freed = FreedMegabytes(candidate.working_set, after);
      // Only shrinkage adds to the total.
      if (after < candidate.working_set) freed_bytes += candidate.working_set - after;
      context_.log->Log(
          {.code = log::kEventProcessTrimmed,
           .user = record->OwnerUserName(),
           .image = record->image_name(),
           .pid = record->pid(),
           .text = log::FormatTrace(
               L"Tier %u. Working set was %I64u MB, is %I64u MB after trim. %I64u MB difference. "
               L"#trimvane",
               {static_cast<std::uint32_t>(candidate.tier), Megabytes(candidate.working_set),
                Megabytes(after), freed})});
    }
    // Polled after every process, trimmed or not.
    if (StopSignalled(stop, kBetweenProcessesWaitMs)) result.stop_seen = true;
  }
  result.freed_mb = Megabytes(freed_bytes);
  if (dry_run) return result;
  // The last trim time is set on every real pass, even one that trimmed nothing; the run, process
  // and megabyte counters grow only when something was trimmed.
  counters_.SetLastTrimTime(platform_.clock.SystemTimeAsFileTime());
  if (result.trimmed != 0) {
    counters_.AddTrimvaneRuns(1);
    counters_.AddTrimvaneProcesses(result.trimmed);
    counters_.AddTrimmedMegabytes(result.freed_mb);
  }
  // A load that cannot be read is reported as 0%.
  const std::uint32_t load_now = platform_.system.MemoryLoad().value_or(0);
  context_.log->Log(
      {.code = log::kEventTrimPassDone,
       .pid = context_.own_pid,
       .text = log::FormatTrace(
           L"Full trim complete. Memory load was %u%%, is now %u%%, %u MB trimmed. #trimvane",
           {load_before.value_or(0), load_now, static_cast<std::uint32_t>(result.freed_mb)})});
  return result;
}

}  // namespace zp::memory
