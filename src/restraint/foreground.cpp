/*
 * Raises the priority of whichever process owns the foreground window, and optionally that
 * window's thread, then lowers it again when focus moves on. Each cycle the caller should call
 * BeginCycle, then Housekeeping and Detect, then Govern for each process. Detect records the new
 * owner and sets changed_, and Govern acts on it at most once per cycle. The process boost is a
 * ledger claim keyed by pid and creation time. The thread boost is set directly, and its previous
 * priority is kept in boosted_prior_priority_ so it can be put back.
 */
#include "restraint/foreground.h"

#include "log/debug_trace.h"

namespace zp::restraint {

ForegroundBooster::ForegroundBooster(platform::Platform& platform,
                                     const config::CSettings& settings,
                                     ledger::ChangeLedger& ledger)
    : platform_(platform), settings_(settings), ledger_(ledger) {}

void ForegroundBooster::GiveBackProcess() {
  // Both kNone and 0 mean that no process is boosted, so nothing is released.
  if (boosted_pid_ != kNone && boosted_pid_ != 0) {
    // A class somebody else set while the program was in front stays as
    // they set it; a restraint above the boost gets the boost's give-back.
    ledger_.Release(
        ledger::Owner::kForegroundBoost,
        ledger::Target::Process(boosted_pid_, boosted_created_, ledger::Attribute::kPriorityClass));
  }
  boosted_pid_ = kNone;
  boosted_created_ = 0;
}

void ForegroundBooster::GiveBackThread() {
  if (boosted_tid_ != kNone && boosted_tid_ != 0) {
    // If the thread can no longer be opened, for example because it has ended, the boost is simply
    // forgotten.
    if (auto thread = platform_.threads.Open(boosted_tid_, platform::kThreadSetInformation)) {
      thread->SetPriority(boosted_prior_priority_);
    }
  }
  boosted_tid_ = kNone;
  boosted_prior_priority_ = platform::kThreadPriorityNormal;
}

void ForegroundBooster::Housekeeping() {
  // This undoes a boost only when its setting has been switched off since the boost was made.
  if (boosted_pid_ != kNone && !settings_.BoostForegroundProcess) GiveBackProcess();
  if (boosted_tid_ != kNone && !settings_.BoostForegroundThread) GiveBackThread();
}

void ForegroundBooster::Detect() {
  if (!settings_.OocOn && !settings_.BoostForegroundProcess && !settings_.BoostForegroundThread) {
    return;
  }
  const std::uint64_t window = platform_.desktop.ForegroundWindow();
  // No foreground window, or the same window as last time, leaves changed_ false, so Govern does
  // nothing this cycle.
  if (window == 0 || window == last_window_) return;
  platform::Pid pid = 0;
  const platform::Tid tid = platform_.desktop.WindowThreadProcessId(window, &pid);
  if (pid == 0 || tid == 0) {
    log::Trace(platform_.debug, L"ERROR: Unexpected return frmo GetWindowThreadProcessId");
    return;
  }
  // last_window_ is recorded only after a good lookup, so a failed lookup is tried again next
  // cycle.
  last_window_ = window;
  foreground_pid_ = pid;
  foreground_tid_ = tid;
  changed_ = true;
}

void ForegroundBooster::Govern(const process::ProcessView& process) {
  // The boost needs the process setting even for the thread part. A process that is already
  // boosted is not claimed a second time.
  if (process.pid != foreground_pid_ || !changed_ || last_window_ == 0 || handled_ ||
      !settings_.BoostForegroundProcess || foreground_pid_ == boosted_pid_) {
    return;
  }
  handled_ = true;
  GiveBackProcess();
  // An excluded program keeps neither boost, but the previous process has already been given back.
  if (settings_.ForegroundBoostExclusions.AnyQualifiedMatch(process.name, process.owner)) return;
  if (auto handle = platform_.processes.Open(
          process.pid, platform::kProcessQueryInformation | platform::kProcessSetInformation)) {
    // Only a normal class is raised, so a class the user or another program chose is left alone.
    if (platform_.processes.PriorityClass(*handle) == platform::kNormalPriorityClass &&
        ledger_.Claim(ledger::Owner::kForegroundBoost,
                      ledger::Target::Process(process.pid, process.record.creation_time(),
                                              ledger::Attribute::kPriorityClass),
                      ledger::Value::Number(platform::kAboveNormalPriorityClass)) !=
            ledger::ClaimResult::kFailed) {
      boosted_pid_ = process.pid;
      boosted_created_ = process.record.creation_time();
    }
  }
  if (settings_.BoostForegroundThread && foreground_tid_ != boosted_tid_) {
    GiveBackThread();
    if (auto thread = platform_.threads.Open(
            foreground_tid_, platform::kThreadSetInformation | platform::kThreadQueryInformation)) {
      // Only a normal thread is raised, which is why the saved priority is always normal.
      if (thread->Priority() == platform::kThreadPriorityNormal) {
        boosted_tid_ = foreground_tid_;
        boosted_prior_priority_ = platform::kThreadPriorityNormal;
        thread->SetPriority(platform::kThreadPriorityAboveNormal);
      }
    }
  }
}

void ForegroundBooster::GiveBackAll() {
  GiveBackProcess();
  GiveBackThread();
}

}  // namespace zp::restraint
