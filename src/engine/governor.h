#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/hash_cache.h"
#include "cache/recognition.h"
#include "config/recovery_journal.h"
#include "config/settings.h"
#include "engine/engine_process.h"
#include "engine/governed_process.h"
#include "engine/hidden_window.h"
#include "engine/process_table.h"
#include "ledger/change_ledger.h"
#include "ledger/ledger_journal.h"
#include "ledger/machine_state.h"
#include "log/event_log.h"
#include "log/log_writer.h"
#include "memory/trim_engine.h"
#include "memory/usage_counters.h"
#include "platform/platform.h"
#include "power/idle_saver.h"
#include "power/plan_names.h"
#include "power/vista_power.h"
#include "process/identity.h"
#include "process/process_enumerator.h"
#include "process/system_cpu_meter.h"
#include "process/tpa_list.h"
#include "profiles/kinetra.h"
#include "profiles/profile_chooser.h"
#include "profiles/profile_watcher.h"
#include "restraint/foreground.h"
#include "restraint/process_ender.h"
#include "restraint/restraint_engine.h"
#include "restraint/rules.h"
#include "restraint/watchdog.h"
#include "services/service_manager.h"

namespace zp::engine {

// The governor thread: prepares the engine once, then runs the governor
// cycle until the exit event is signalled, then gives back what it changed.
// A cycle is one call of RunCycle, so tests can run the engine a cycle at a
// time; the thread only loops it.
class Governor {
 public:
  // Thread exit codes.
  static constexpr std::uint32_t kOk = 0;
  static constexpr std::uint32_t kUnsupportedSystem = 1;
  static constexpr std::uint32_t kNoInstanceMutex = 2;
  static constexpr std::uint32_t kNoExitEvent = 3;
  // Another engine created the instance mutex first; this one ends quietly.
  static constexpr std::uint32_t kAlreadyRunning = 4;
  // The processor measurement answered in a layout the engine cannot read.
  static constexpr std::uint32_t kMeasurementFault = 5;

  Governor(platform::Platform& platform, EngineProcess& process);
  ~Governor();
  Governor(const Governor&) = delete;
  Governor& operator=(const Governor&) = delete;

  // The whole life of the governor thread; returns its exit code.
  std::uint32_t Run();

  // Start-up; kOk or the thread exit code to end with.
  std::uint32_t Startup();
  // One cycle: wait out the interval, then govern. False once the exit event
  // has been seen, or the processor measurement has failed for good; the
  // loop ends there.
  bool RunCycle();
  void Shutdown();

  const ProcessTable& table() const { return table_; }
  const PidSet& unmanaged() const { return unmanaged_; }
  std::uint64_t cycles() const { return cycles_; }
  std::uint32_t interval_ms() const { return interval_ms_; }
  // Percent of the machine busy at the last cycle; nullopt while not known.
  std::optional<std::uint32_t> total_cpu_load() const { return total_cpu_load_; }
  bool measurement_fault() const { return measurement_fault_; }
  const std::wstring& own_user() const { return own_user_; }
  bool runs_as_system_account() const { return system_account_; }
  const process::ProcessorTopology* topology() const { return topology_.get(); }
  config::CSettings& settings() { return *settings_; }
  restraint::RestraintEngine& restraint() { return *restraint_; }
  memory::UsageCounters& counters() { return *counters_; }
  restraint::ForegroundBooster& foreground() { return *foreground_; }
  // The power layer of the cycle, which owns high-performance mode.
  power::CVistaPower& power() { return *power_; }
  power::IdleSaver& idle_saver() { return *idle_saver_; }
  // Managed processes on PowerSaver_Exclusions; the idle saver waits while
  // any runs.
  std::uint32_t power_saver_blockers() const { return power_saver_blockers_; }
  config::RecoveryJournal& journal() { return *journal_; }
  // Every temporary change the engine makes; null before start-up.
  ledger::ChangeLedger* ledger() { return ledger_.get(); }
  restraint::RulePass& rules() { return *rules_; }
  services::CMyServiceManager& services() { return *services_; }
  // The activity profiles; null before start-up.
  profiles::CKinetra* kinetra() { return kinetra_.get(); }
  // An activity profile was active at the end of the last cycle.
  bool profile_active() const { return profile_active_; }
  std::uint32_t reloads() const { return reloads_; }
  // The memory trim thread's work, while the thread runs (or is ending).
  memory::TrimEngine* trim_engine() { return trim_engine_.get(); }
  bool trim_thread_running() const { return trim_thread_ != nullptr; }
  // The hidden window's supervisor; null before start-up.
  WindowSupervisor* window_supervisor() { return window_.get(); }
  // The log file's writer; null before start-up.
  log::LogWriter* log_writer() { return log_writer_.get(); }

 private:
  // Cycle steps, in order.
  void ClearCycleFlags();
  // Waits up to `ms` for the exit event; true when it is signalled.
  bool ExitRequested(std::uint32_t ms);
  void ReloadConfiguration();
  void RunIdleSaver();
  // Starts or stops the trim thread as `amm` says, in the first cycle and
  // after a reload, and until a stop asked for has taken effect.
  void StepTrimThread();
  void StartTrimThread();
  // Signals the thread and waits up to `ms`; true once it has ended. A
  // thread still running is never terminated: it is looked at again later.
  bool StopTrimThread(std::uint32_t ms);
  // Shutdown: the thread is stopped and waited for a little longer.
  void EndTrimThread();
  static constexpr std::uint32_t kTrimStopWaitMs = 750;
  static constexpr std::uint32_t kTrimShutdownWaitMs = 250;
  static constexpr std::uint32_t kTrimShutdownGraceMs = 5000;
  // False when the document could not be read: the settings in force stay.
  bool LoadConfiguration();
  void AdmitNewProcesses();
  // A process the table does not know yet: admitted, or remembered as
  // unmanaged until the rules change.
  void Consider(const process::SnapshotEntry& entry);
  // `*not_yet` is set when the refusal may be only because the process is
  // still starting (no name or path yet).
  bool Admit(process::ProcessRecord& record, std::wstring* owner, bool* not_yet);
  // How long a process counts as starting (FILETIME units: 5 s).
  static constexpr std::uint64_t kStartingFileTime = 50'000'000;
  // A new process beyond its program's instance limit, ended before it is
  // admitted; false when it may run (or could not be ended).
  bool EndedByInstanceLimit(const std::wstring& name, const std::wstring& owner);
  // Managed processes (and those admitted in this pass) of program `name`
  // run by `owner`, or by anyone.
  std::uint32_t CountInstances(const std::wstring& name, const std::wstring& owner,
                               bool all_users) const;
  bool PrepareTablePass();
  void WalkTable();
  void GovernProcess(GovernedProcess& entry);
  // Marks and counts the entry as a power-saver blocker, or no longer one.
  void CheckPowerSaverBlocker(GovernedProcess& entry);
  // Signals the power-plan change event when the active plan differs from
  // the one seen at the end of the last cycle.
  void NotePlanChange();
  // Hands the log an event about a governed process when its switch is on.
  void LogProcessEvent(bool wanted, std::uint32_t code, const GovernedProcess& entry,
                       const wchar_t* format, std::uint64_t value);
  void RemoveEndedProcesses();
  // Activity profiles: matches of new processes (and of all after a load)
  // before the walk, a process's vote during it, the switch after it.
  void RefreshTriggerMatches();
  void ConsiderTrigger(const GovernedProcess& entry);
  void SwitchProfiles();
  void FinishCycle();
  // Shutdown: every subsystem gives back what it changed.
  void GiveBackAll();

  void ReadOwnUserName();
  // The profile manager: what a killed engine's profile changed is given
  // back, the documents are loaded and the watcher thread is started.
  void StartProfiles();
  // The log file's writer, with the folder and switches the settings name.
  void StartLogWriter();
  // Shutdown: the watcher is ended and waited for; the manager goes only
  // after it.
  void StopProfileWatcher();
  // The power layer, which the configuration needs to resolve plan names.
  void OpenPower();
  // The engine's own plans.
  void StartPower();
  // What a killed engine left changed is given back by the ledger, once this
  // engine holds the instance mutex; notes kept for companion programs that
  // are no longer true go.
  void RecoverChanges();

  platform::Platform& platform_;
  EngineProcess& process_;
  std::unique_ptr<memory::UsageCounters> counters_;
  std::unique_ptr<config::CSettings> settings_;
  std::shared_ptr<log::LogWriter> log_writer_;
  // Shared with the trim thread, which may outlive the governor.
  const std::shared_ptr<process::TpaList> shared_tpa_ = std::make_shared<process::TpaList>();
  process::TpaList& tpa_ = *shared_tpa_;
  std::unique_ptr<process::ProcessorTopology> topology_;
  std::unique_ptr<process::ProcessEnumerator> enumerator_;
  std::unique_ptr<process::SystemCpuMeter> cpu_meter_;
  std::unique_ptr<process::Sessions> sessions_;
  std::unique_ptr<restraint::RestraintEngine> restraint_;
  std::unique_ptr<restraint::ForegroundBooster> foreground_;
  std::unique_ptr<power::CVistaPower> power_;
  // Plan names in the user's language, read once at start-up; a new
  // language or document takes effect at the next start.
  std::unique_ptr<config::CPowerProfileMap> plan_texts_;
  // How the configuration resolves the plans its rules name.
  std::unique_ptr<power::PowerPlanNames> plan_names_;
  std::unique_ptr<power::IdleSaver> idle_saver_;
  std::unique_ptr<config::RecoveryJournal> journal_;
  std::unique_ptr<ledger::PlatformMachineState> machine_state_;
  std::unique_ptr<ledger::RegistryLedgerJournal> ledger_journal_;
  std::unique_ptr<ledger::ChangeLedger> ledger_;
  std::unique_ptr<services::CMyServiceManager> services_;
  std::unique_ptr<restraint::ProcessEnder> ender_;
  std::unique_ptr<restraint::RulePass> rules_;
  std::unique_ptr<restraint::Watchdog> watchdog_;
  // Outcomes of recognition per image name, kept between runs, and the
  // lists that decide them.
  std::shared_ptr<cache::HashCache> recognised_cache_;
  std::shared_ptr<cache::HashCache> not_recognised_cache_;
  // Holds both caches for as long as it lives (the trim thread shares it).
  std::shared_ptr<cache::Recognition> recognition_;

  // Where events worth keeping are logged.
  // The log writer once it runs; shared with the trim thread.
  std::shared_ptr<log::EventLog> event_log_ = std::make_shared<log::NoEventLog>();
  // What a thread uses is shared with the thread's body, so that a thread
  // that cannot be waited for frees it itself whenever it ends.
  std::unique_ptr<WindowSupervisor> window_;
  platform::Guid last_active_plan_{};  // all zeros until the first cycle
  std::shared_ptr<memory::TrimEngine> trim_engine_;
  std::shared_ptr<platform::Event> trim_stop_;
  std::unique_ptr<platform::Thread> trim_thread_;
  // pmopt1, as the trim thread reads it.
  const std::shared_ptr<std::atomic<bool>> trim_dry_run_ =
      std::make_shared<std::atomic<bool>>(false);
  bool trim_review_ = true;
  // A stop was asked for and the thread has not ended yet.
  bool trim_stopping_ = false;

  std::shared_ptr<profiles::CKinetra> kinetra_;
  std::unique_ptr<profiles::ProfileChooser> chooser_;
  std::shared_ptr<platform::Event> watcher_stop_;
  std::shared_ptr<profiles::ProfileFileWatcher> watcher_;
  std::unique_ptr<platform::Thread> watcher_thread_;
  // The load the trigger matches below were worked out for; 0: none.
  std::uint64_t matched_generation_ = 0;
  // Managed processes whose children trigger a profile, and which: a few
  // at most, so a child's parent is found without touching the table.
  struct ParentTrigger {
    platform::Pid pid;
    const std::wstring* profile;
  };
  std::vector<ParentTrigger> parent_triggers_;
  bool profile_active_ = false;

  std::unique_ptr<platform::Event> plan_change_event_;
  std::unique_ptr<platform::Event> restraint_notification_event_;
  std::unique_ptr<platform::Event> restraint_event_;

  platform::Pid own_pid_ = 0;
  std::wstring computer_name_;
  std::wstring own_user_;
  bool system_account_ = false;

  ProcessTable table_;
  // Processes refused admission, not looked at again until a reload.
  PidSet unmanaged_;
  PidSet unmanaged_next_;  // collected during the pass
  // The record the next process considered for admission is read into;
  // it moves into the table when the process is admitted.
  std::optional<process::ProcessRecord> candidate_;
  // Counts successful snapshots; entries carry the last that listed them.
  std::uint64_t snapshot_serial_ = 0;
  bool snapshot_taken_ = false;
  std::uint32_t interval_ms_ = 1000;
  bool first_cycle_ = true;
  bool reloaded_ = false;
  std::uint32_t cycles_since_reload_ = 0;
  std::uint64_t cycles_ = 0;
  std::uint32_t reloads_ = 0;
  std::optional<std::uint32_t> total_cpu_load_;
  bool measurement_fault_ = false;
  // What every subsystem knows of this cycle, built once before the walk.
  restraint::CycleFacts facts_;
  bool last_ooc_on_ = true;
  // This cycle applies every rule to every process again.
  bool reevaluate_ = false;
  bool watchdog_rules_ = false;  // WatchdogRules2 has rules
  std::uint32_t power_saver_blockers_ = 0;

  // Per-cycle flags.
  bool restraint_began_ = false;
  bool process_admitted_ = false;
  bool process_ended_ = false;
};

}  // namespace zp::engine
