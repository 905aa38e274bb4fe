#include "engine/governor.h"

#include "config/pattern.h"
#include "config/text.h"
#include "log/debug_trace.h"

namespace zp::engine {

using platform::kWaitObject0;

Governor::Governor(platform::Platform& platform, EngineProcess& process)
    : platform_(platform), process_(process) {}

Governor::~Governor() {
  // A governor that never shut down (a test that ran only cycles) still
  // ends its threads before what they use goes.
  EndTrimThread();
  StopProfileWatcher();
}

std::uint32_t Governor::Run() {
  const std::uint32_t code = Startup();
  if (code != kOk) return code;
  while (!process_.exiting.load() && RunCycle()) {
  }
  Shutdown();
  if (measurement_fault_) {
    // Told only now, once everything the engine changed has been given back.
    platform_.system.MessageBox(
        L"Windows OS compatibility failure. Exiting for safety. Please contact ZPGovernor "
        L"support and tell us which version of Windows this computer runs.",
        L"ZPGovernor", platform::kMbIconError);
    return kMeasurementFault;
  }
  return kOk;
}

std::uint32_t Governor::Startup() {
  counters_ = std::make_unique<memory::UsageCounters>(platform_);
  services_ = std::make_unique<services::CMyServiceManager>(platform_);
  topology_ = std::make_unique<process::ProcessorTopology>(platform_);
  if (platform_.system.Version().major < 5) return kUnsupportedSystem;
  own_pid_ = platform_.processes.CurrentId();
  platform_.system.ComputerName(&computer_name_);
  settings_ = std::make_unique<config::CSettings>(platform_, topology_->logical_processor_count());

  plan_change_event_ = platform_.sync.CreateEvent(kPlanChangeEvent, false, false);
  recognised_cache_ = std::make_shared<cache::HashCache>(platform_, true);
  not_recognised_cache_ = std::make_shared<cache::HashCache>(platform_, false);
  recognised_cache_->Load();
  not_recognised_cache_->Load();
  // The recognition refers to both caches: whoever shares it keeps them.
  recognition_ = std::shared_ptr<cache::Recognition>(
      new cache::Recognition(platform_, *recognised_cache_, *not_recognised_cache_),
      [yes = recognised_cache_, no = not_recognised_cache_](cache::Recognition* recognition) {
        delete recognition;
      });
  recognition_->LoadLists();
  enumerator_ = std::make_unique<process::ProcessEnumerator>(platform_, tpa_);
  cpu_meter_ = std::make_unique<process::SystemCpuMeter>(platform_);
  restraint_notification_event_ =
      platform_.sync.CreateEvent(kRestraintNotificationEvent, false, false);
  std::wstring named_config;
  {
    std::lock_guard guard(process_.general_lock);
    named_config = process_.config_path;
  }
  if (named_config.empty()) settings_->ResolveConfigPath();

  // Two engines started at the same moment may both have passed the early
  // test; whichever creates the mutex first governs.
  bool already_existed = false;
  process_.instance_mutex = platform_.sync.CreateMutex(kInstanceMutexLocal, true, &already_existed);
  if (!process_.instance_mutex) return kNoInstanceMutex;
  if (already_existed) {
    process_.instance_mutex.reset();
    return kAlreadyRunning;
  }
  process_.exit_event = platform_.sync.CreateEvent(kExitEventLocal, true, false);
  if (!process_.exit_event) return kNoExitEvent;
  enumerator_->SetStopObject(process_.exit_event.get());
  // Only the engine that holds the instance mutex may act on the journal: a
  // second start must not give back what the running engine changed.
  journal_ = std::make_unique<config::RecoveryJournal>(platform_);
  RecoverChanges();
  StartProfiles();

  settings_->location().MigrateOldLocation();
  OpenPower();
  if (!named_config.empty()) settings_->UseNamedConfigFile(named_config, false);
  LoadConfiguration();
  StartLogWriter();
  window_ = std::make_unique<WindowSupervisor>(platform_);
  window_->Start();
  process_.compat_restart = platform::IsVistaOrLater(platform_.system.Version());
  ReadOwnUserName();

  sessions_ = std::make_unique<process::Sessions>(platform_);
  restraint_ = std::make_unique<restraint::RestraintEngine>(
      platform_, *settings_, *topology_, own_pid_, *counters_, restraint_notification_event_.get(),
      *ledger_, *journal_);
  foreground_ = std::make_unique<restraint::ForegroundBooster>(platform_, *settings_, *ledger_);
  last_ooc_on_ = settings_->OocOn;
  restraint_event_ = platform_.sync.CreateEvent(kRestraintEvent, false, false);
  StartPower();
  ender_ = std::make_unique<restraint::ProcessEnder>(platform_, *services_, own_pid_,
                                                     process::IsElevated(platform_));
  rules_ =
      std::make_unique<restraint::RulePass>(platform_, *settings_, *ender_, power_.get(), *ledger_,
                                            process_.gaming_event.get(), log_writer_.get());
  watchdog_ = std::make_unique<restraint::Watchdog>(platform_, *settings_, *ender_,
                                                    cpu_meter_->processor_count());
  // The ledger has put back the plan a killed engine's saver left.
  idle_saver_->Recover();
  log::Trace(platform_.debug, L"ZPGovernor: governing as %s on %s, cycle %u ms, %u processors",
             own_user_, computer_name_, interval_ms_, cpu_meter_->processor_count());
  return kOk;
}

void Governor::StartLogWriter() {
  std::wstring folder;
  {
    std::lock_guard guard(process_.general_lock);
    folder = process_.log_folder;
  }
  if (folder.empty()) folder = settings_->log_folder();
  log_writer_ = std::make_shared<log::LogWriter>(
      platform_, log::LogWriterOptions{.folder = std::move(folder),
                                       .pruning = settings_->LogPruning,
                                       .emit_csv = settings_->LogEmitCSV,
                                       .disabled = settings_->LogDisable});
  if (!log_writer_->Start()) log::Trace(platform_.debug, L"ERROR: Could not start the log writer.");
  event_log_ = log_writer_;
}

void Governor::StartProfiles() {
  kinetra_ = std::make_shared<profiles::CKinetra>(platform_, ledger_.get());
  chooser_ = std::make_unique<profiles::ProfileChooser>(*kinetra_);
  // What an earlier run published is not true of this one.
  kinetra_->registry().ClearStale();
  // "/exit" during the first load ends it: the engine is not kept from
  // ending by a document, however large.
  platform::Event* exit = process_.exit_event.get();
  const auto exiting = [this, exit] {
    return exit != nullptr && platform_.sync.Wait(*exit, 0) == kWaitObject0;
  };
  if (!kinetra_->LoadAllJSON(exiting)) log::Trace(platform_.debug, L"ERROR loading profiles");
  std::wstring document;
  kinetra_->GetProfilesJsonPath(false, &document);
  // The watcher ends on an event of the governor's own, set at shutdown
  // once the exit event is: the governor can end it even when the process
  // is being torn down and the exit event is gone.
  watcher_stop_ = platform_.sync.CreateEvent(L"", true, false);
  watcher_ = std::make_shared<profiles::ProfileFileWatcher>(
      platform_, watcher_stop_.get(), std::move(document),
      [kinetra = kinetra_, stop = watcher_stop_, &platform = platform_] {
        // The governor's end stops a reload under way; without the event
        // the reload runs to its end.
        return kinetra->LoadAllJSON(
            [&platform, stop] { return stop && platform.sync.Wait(*stop, 0) == kWaitObject0; });
      });
  watcher_thread_ = platform_.threads.Create(
      [watcher = watcher_, stop = watcher_stop_] { return watcher->Run(); });
  if (!watcher_thread_) {
    log::Trace(platform_.debug, L"ERROR: Could not create Kinetra watch thread.");
  }
}

void Governor::StopProfileWatcher() {
  if (!watcher_thread_) return;
  if (watcher_stop_) watcher_stop_->Set();
  if (platform_.sync.Wait(*watcher_thread_, 5000) != kWaitObject0) {
    log::Trace(platform_.debug, L"WARNING: Time out waiting for thread to terminate!");
    // The thread holds the watcher and the profile manager itself; they go
    // when it ends.
  }
  watcher_thread_.reset();
}

void Governor::OpenPower() {
  power_ = std::make_unique<power::CVistaPower>(platform_, ledger_.get());
  plan_texts_ = std::make_unique<config::CPowerProfileMap>(platform_);
  plan_names_ = std::make_unique<power::PowerPlanNames>(*power_, plan_texts_.get());
  settings_->SetPlanNames(*plan_names_);
}

void Governor::StartPower() {
  std::wstring active;
  power_->GetActivePowerSchemeName(&active);
  // Fresh copies of the engine's own plans at every start, named in the
  // user's language.
  power_->InstallCustomPowerProfiles(power::ProfileMapPlanTexts(*plan_texts_));
  idle_saver_ =
      std::make_unique<power::IdleSaver>(platform_, *settings_, *power_, *counters_, *ledger_);
}

void Governor::RecoverChanges() {
  machine_state_ = std::make_unique<ledger::PlatformMachineState>(platform_);
  ledger_journal_ =
      std::make_unique<ledger::RegistryLedgerJournal>(platform_, process::IsElevated(platform_));
  ledger_ = std::make_unique<ledger::ChangeLedger>(platform_, *machine_state_, *ledger_journal_);
  ledger_->Recover();
  // Core parking is the ledger's to give back; the note beside it is only
  // for companion programs, and true only while the ledger still has core
  // parking to give back.
  config::CoreParkingNote parking;
  if (journal_->ReadCoreParking(&parking) == config::RecoveryJournal::Found::kNote &&
      !ledger_->Has(ledger::Kind::kPowerSetting)) {
    journal_->DeleteCoreParking();
  }
  journal_->DeleteRetiredNotes();
}

void Governor::ReadOwnUserName() {
  std::wstring name;
  const bool vista = platform::IsVistaOrLater(platform_.system.Version());
  if (!platform_.system.UserName(&name) || name.empty()) {
    own_user_ = L"System";
    system_account_ = vista;
    return;
  }
  if (name.size() > 257) name.resize(257);
  own_user_ = name;
  const std::wstring lowered = config::ToLower(name);
  system_account_ =
      lowered == L"system" || lowered == L"local service" || lowered == L"network service";
}

bool Governor::RunCycle() {
  ClearCycleFlags();
  if (ExitRequested(interval_ms_)) return false;
  // Give-backs that failed, and a killed engine's notes that could not be
  // acted on yet, are tried again.
  ledger_->Settle();
  ReloadConfiguration();
  RunIdleSaver();
  StepTrimThread();
  foreground_->Housekeeping();
  foreground_->Detect();
  AdmitNewProcesses();
  if (!PrepareTablePass()) return false;
  {
    // A reload of the profile documents never runs while this pass uses
    // the profiles.
    const profiles::ProfilesLock profiles = kinetra_->Lock();
    RefreshTriggerMatches();
    WalkTable();
    RemoveEndedProcesses();
    SwitchProfiles();
  }
  NotePlanChange();
  FinishCycle();
  return true;
}

void Governor::NotePlanChange() {
  if (!power_ || !power_->IsLoaded()) return;
  platform::Guid active{};
  if (!power_->GetActivePowerScheme(&active)) return;
  if (active == last_active_plan_) return;
  last_active_plan_ = active;
  if (plan_change_event_) plan_change_event_->Set();
}

void Governor::ClearCycleFlags() {
  restraint_began_ = false;
  process_admitted_ = false;
  process_ended_ = false;
  foreground_->BeginCycle();
}

bool Governor::ExitRequested(std::uint32_t ms) {
  // The interval is waited out on the exit event itself, so "/exit" is seen
  // at once whatever the interval.
  if (!process_.exit_event) {
    platform_.clock.Sleep(ms);
    return false;
  }
  return platform_.sync.Wait(*process_.exit_event, ms) == kWaitObject0;
}

bool Governor::LoadConfiguration() {
  const bool loaded = settings_->Load();
  interval_ms_ = static_cast<std::uint32_t>(settings_->UpdateSpeedCore);
  return loaded;
}

void Governor::ReloadConfiguration() {
  // A document that cannot be read changed nothing; the next cycle tries
  // again.
  if (!settings_->ShouldReload(cycles_since_reload_) || !LoadConfiguration()) {
    ++cycles_since_reload_;
    reloaded_ = false;
    return;
  }
  log::Trace(platform_.debug, L"ZPGovernor: configuration reloaded, cycle %u ms", interval_ms_);
  if (log_writer_) {
    log_writer_->Configure(settings_->LogPruning, settings_->LogEmitCSV, settings_->LogDisable);
  }
  ++reloads_;
  reloaded_ = true;
  // Rules may now admit what was refused before.
  unmanaged_.clear();
  if (last_ooc_on_ && !settings_->OocOn) {
    for (GovernedProcess& entry : table_) restraint_->GiveBack(entry.View(), entry.restraint);
  }
  last_ooc_on_ = settings_->OocOn;
  restraint_->Reloaded();
  cycles_since_reload_ = 0;
}

void Governor::RunIdleSaver() {
  // The counts are those of the last walk: this cycle's has not run yet.
  idle_saver_->Step({.blockers = power_saver_blockers_,
                     .high_performance_running = facts_.high_performance_running,
                     .profile_active = profile_active_});
}

void Governor::StepTrimThread() {
  trim_dry_run_->store(settings_->pmopt1, std::memory_order_relaxed);
  if (reloaded_) trim_review_ = true;
  if (!trim_review_) return;
  if (settings_->amm) {
    // A thread still ending is not joined by a second one.
    if (trim_stopping_ && !StopTrimThread(0)) return;
    if (!trim_thread_) StartTrimThread();
    trim_review_ = false;
    return;
  }
  if (StopTrimThread(kTrimStopWaitMs)) trim_review_ = false;
}

void Governor::StartTrimThread() {
  trim_stop_ = platform_.sync.CreateEvent(L"", false, false);
  if (!trim_stop_) {
    log::Trace(platform_.debug, L"ERROR: Could not create the trim thread's stop event");
    return;
  }
  std::wstring user;
  if (!platform_.system.UserName(&user)) user.clear();
  trim_engine_ = std::make_shared<memory::TrimEngine>(
      platform_, memory::TrimContext{.own_pid = own_pid_,
                                     .own_user = std::move(user),
                                     .tpa = shared_tpa_,
                                     .recognition = recognition_,
                                     .log = event_log_,
                                     .dry_run = trim_dry_run_});
  trim_thread_ = platform_.threads.Create(
      [engine = trim_engine_, stop = trim_stop_] { return engine->Run(*stop); });
  if (!trim_thread_) {
    log::Trace(platform_.debug, L"ERROR: Could not create the trim thread");
    trim_engine_.reset();
    trim_stop_.reset();
  }
}

bool Governor::StopTrimThread(std::uint32_t ms) {
  if (!trim_thread_) return true;
  trim_stop_->Set();
  if (platform_.sync.Wait(*trim_thread_, ms) != kWaitObject0) {
    // Ending a thread by force could leave a heap or registry lock held and
    // hang what follows; it is looked at again in later cycles.
    if (!trim_stopping_) log::Trace(platform_.debug, L"WARNING: The trim thread has not ended yet");
    trim_stopping_ = true;
    return false;
  }
  trim_thread_.reset();
  trim_stop_.reset();
  trim_engine_.reset();
  trim_stopping_ = false;
  return true;
}

void Governor::EndTrimThread() {
  // Checks the stop event between processes, so it ends within one
  // process's work; a thread that does not is left its objects rather than
  // have them freed under it.
  if (StopTrimThread(kTrimShutdownWaitMs) || StopTrimThread(kTrimShutdownGraceMs)) return;
  log::Trace(platform_.debug, L"WARNING: Time out waiting for thread to terminate!");
  // The thread holds its engine (and with it all it reads) and its stop
  // event itself.
  trim_thread_.reset();
  trim_stop_.reset();
  trim_engine_.reset();
  trim_stopping_ = false;
}

void Governor::AdmitNewProcesses() {
  unmanaged_next_.clear();
  std::size_t cursor = 0;
  const bool taken =
      enumerator_->WalkSnapshot([this, &cursor](const process::SnapshotEntry& entry) {
        const std::uint32_t pid = entry.pid();
        if (GovernedProcess* known = table_.FindNext(pid, &cursor)) {
          // An id that comes back with another creation time belongs to another
          // process: the managed one has ended, and the newcomer is judged on its
          // own once the old entry is gone.
          if (entry.creation_time() == known->record.creation_time()) {
            known->record.Refresh(entry);
            known->seen_in_snapshot = snapshot_serial_ + 1;
          }
          return;
        }
        if (unmanaged_.contains(pid)) {
          unmanaged_next_.Collect(pid);
          return;
        }
        Consider(entry);
      });
  snapshot_taken_ = taken;
  if (!taken) return;  // nothing learnt: what was refused stays refused
  ++snapshot_serial_;
  table_.JoinAdded();
  unmanaged_next_.Seal();
  unmanaged_.swap(unmanaged_next_);
}

void Governor::Consider(const process::SnapshotEntry& entry) {
  if (!candidate_) candidate_.emplace(platform_, tpa_);
  candidate_->Refresh(entry);
  std::wstring owner;
  bool not_yet = false;
  if (!Admit(*candidate_, &owner, &not_yet)) {
    // A process caught while it starts is listed for a moment without its
    // name, and its path cannot be read yet: refused for good, it would go
    // ungoverned for its whole life. It is judged again while it is young.
    if (not_yet && entry.taken_at() < entry.creation_time() + kStartingFileTime) {
      // A record keeps the name it read for its process's life: the next
      // look starts afresh.
      candidate_.reset();
      return;
    }
    unmanaged_next_.Collect(entry.pid());
    return;
  }
  std::wstring name = candidate_->image_name();
  if (process::DisplayNameNeedsCommandLine(name)) {
    name = process::DisplayName(name, candidate_->CommandLine());
  }
  if (EndedByInstanceLimit(name, owner)) {
    unmanaged_next_.Collect(entry.pid());
    return;
  }
  GovernedProcess governed(std::move(name), std::move(owner), std::move(*candidate_));
  candidate_.reset();
  governed.seen_in_snapshot = snapshot_serial_ + 1;
  CheckPowerSaverBlocker(governed);
  LogProcessEvent(settings_->LogProcessExecutions, log::kEventProcessStarted, governed,
                  L"ZPGovernor: %s (%u) started", 0);
  table_.Add(std::move(governed));
  process_admitted_ = true;
}

void Governor::LogProcessEvent(bool wanted, std::uint32_t code, const GovernedProcess& entry,
                               const wchar_t* format, std::uint64_t value) {
  if (!wanted || settings_->LogDisable || event_log_ == nullptr) return;
  event_log_->Log({.code = code,
                   .user = entry.owner,
                   .image = entry.name,
                   .value = value,
                   .pid = entry.record.pid(),
                   .text = log::FormatTrace(format, {entry.name, entry.record.pid()})});
}

bool Governor::Admit(process::ProcessRecord& record, std::wstring* owner, bool* not_yet) {
  if (record.pid() < 9) return false;
  if (!platform_.processes.Open(record.pid(), platform::kProcessQueryInformation)) return false;
  if (record.image_name().empty()) {
    *not_yet = true;
    return false;
  }
  // The record tested the name against the protected list when it took it.
  if (settings_->IgnoreProtectedProcesses && record.skipped()) return false;

  *owner = record.OwnerUserName();
  if (owner->empty()) *owner = sessions_->UserOfProcess(record.pid(), 512);
  if (settings_->ManageOnlyCurrentUser && !config::EqualsIgnoreCase(*owner, own_user_)) {
    return false;
  }
  // The record keeps the path it learnt here.
  const std::wstring* path = record.FullPath();
  if (path == nullptr) {
    *not_yet = true;
    return false;
  }
  // Programs that misbehave when governed are left alone altogether.
  return !recognition_->IsRecognised(record, config::ToLower(record.image_name()), *path);
}

bool Governor::EndedByInstanceLimit(const std::wstring& name, const std::wstring& owner) {
  const config::CNameNumberList& limits = settings_->InstanceLimitedProcesses;
  if (!limits.Present()) return false;
  const bool all_users = settings_->ApplyInstanceCountLimitsToAllUsers;
  for (const config::CNameNumberList::Entry& limit : limits.Entries()) {
    if (!config::MatchPattern(limit.name, name)) continue;
    if (static_cast<std::int64_t>(CountInstances(name, owner, all_users)) < limit.number) continue;
    const process::ProcessView view{candidate_->pid(), name, candidate_->known_path(), owner,
                                    *candidate_};
    if (!ender_->Terminate(view, 0)) return false;
    if (settings_->LogInstanceLimitTerminations && !settings_->LogDisable) {
      const std::wstring line = log::FormatTrace(
          L"ZPGovernor: %s (%u) ended: more than %d instances", {name, view.pid, limit.number});
      platform_.debug.Write(line);
      if (log_writer_) {
        log_writer_->Log({.code = log::kEventInstanceLimitEnded,
                          .user = owner,
                          .image = name,
                          .value = static_cast<std::uint64_t>(limit.number),
                          .pid = view.pid,
                          .text = line});
      }
    }
    return true;
  }
  return false;
}

std::uint32_t Governor::CountInstances(const std::wstring& name, const std::wstring& owner,
                                       bool all_users) const {
  std::uint32_t count = 0;
  const auto tally = [&](const GovernedProcess& entry) {
    if (entry.ended || entry.rules.terminated) return;
    if (!config::EqualsIgnoreCase(entry.name, name)) return;
    if (all_users || config::EqualsIgnoreCase(entry.owner, owner)) ++count;
  };
  for (const GovernedProcess& entry : table_) tally(entry);
  for (const GovernedProcess& entry : table_.pending()) tally(entry);
  return count;
}

bool Governor::PrepareTablePass() {
  // Services come and go with processes: the table of who hosts what is
  // read afresh after any process arrived.
  if (first_cycle_ || process_admitted_) services_->MarkServiceCacheStale();
  // A newcomer gets its rules through its own marks; the others are looked
  // at again only when the rules may have changed, so a value the user set
  // by hand stays when another program starts.
  reevaluate_ = first_cycle_ || reloaded_ || settings_->ForcedMode;
  watchdog_rules_ = settings_->WatchdogRules2.Count() != 0;
  rules_->BeginCycle();
  first_cycle_ = false;
  total_cpu_load_ = cpu_meter_->TotalLoad();
  if (cpu_meter_->faulted()) {
    // Every later measurement would be wrong: end the engine, but through
    // the normal shutdown, so that whatever it changed is given back.
    log::Trace(platform_.debug,
               L"ERROR: Processor performance information in an unexpected layout; ending");
    measurement_fault_ = true;
    return false;
  }
  facts_.total_use = total_cpu_load_;
  facts_.foreground_pid = foreground_->foreground_pid();
  facts_.reloaded = reloaded_;
  return true;
}

void Governor::WalkTable() {
  // Without a snapshot nothing is known of this cycle: no process is taken
  // for ended, and none is measured.
  if (!snapshot_taken_) return;
  for (GovernedProcess& entry : table_) GovernProcess(entry);
}

void Governor::GovernProcess(GovernedProcess& entry) {
  // A trigger counts in its last cycle too, as the profile is left only
  // once no trigger is seen.
  if (settings_->Kinetra) ConsiderTrigger(entry);
  // A process has ended when the snapshot no longer lists it (or lists its
  // id for a newer process), or lists it without a thread left. Nothing is
  // asked of the process itself.
  if (entry.seen_in_snapshot != snapshot_serial_ || entry.record.thread_count() == 0) {
    restraint_->ProcessEnded(entry.View(&table_), entry.restraint);
    // Nothing of an ended process is given back.
    ledger_->ForgetProcess(entry.pid, entry.record.creation_time());
    if (entry.power_saver_blocker) {
      entry.power_saver_blocker = false;
      --power_saver_blockers_;
    }
    if (rules_->ProcessEnded(entry.rules)) settings_->events().NotifyChanged();
    facts_.high_performance_running = rules_->high_performance_running() != 0;
    entry.ended = true;
    process_ended_ = true;
    LogProcessEvent(settings_->LogProcessTerminations, log::kEventProcessEnded, entry,
                    L"ZPGovernor: %s (%u) ended", 0);
    return;
  }
  if (entry.record.known_path().empty() && entry.path_retries < 5) {
    ++entry.path_retries;
    entry.record.FullPath();
  }
  foreground_->Govern(entry.View(&table_));
  // A new entry was checked as it was admitted; the rules change only with
  // a reload.
  if (reloaded_ || settings_->ForcedMode) CheckPowerSaverBlocker(entry);
  rules_->Apply(entry.View(&table_), entry.rules, {.reevaluate = reevaluate_});
  facts_.high_performance_running = rules_->high_performance_running() != 0;
  // A process a rule has ended is left alone until it is gone.
  if (entry.rules.terminated) return;
  const process::ProcessView view = entry.View(&table_);
  std::uint32_t use = 0;
  if (settings_->OocOn || watchdog_rules_) use = entry.record.CpuSample();
  if (watchdog_rules_) {
    watchdog_->Evaluate(view, entry.watchdog, use, settings_->rule_generation());
  }
  if (restraint_->Govern(view, entry.restraint, use, facts_)) {
    restraint_began_ = true;
    LogProcessEvent(settings_->LogOutOfControlProcessesRestrained, log::kEventProcessRestrained,
                    entry, L"ZPGovernor: %s (%u) restrained", use);
  }
}

void Governor::CheckPowerSaverBlocker(GovernedProcess& entry) {
  const config::CPatternList& exclusions = settings_->PowerSaver_Exclusions;
  const bool blocker = exclusions.MatchesProbe(entry.name, entry.owner) ||
                       (!entry.record.known_path().empty() &&
                        exclusions.MatchesProbe(entry.record.known_path(), entry.owner));
  if (blocker == entry.power_saver_blocker) return;
  entry.power_saver_blocker = blocker;
  if (blocker) {
    ++power_saver_blockers_;
  } else {
    --power_saver_blockers_;
  }
}

void Governor::RemoveEndedProcesses() {
  table_.RemoveEnded();
  if (process_ended_) {
    std::erase_if(parent_triggers_,
                  [this](const ParentTrigger& parent) { return !table_.contains(parent.pid); });
  }
}

void Governor::RefreshTriggerMatches() {
  chooser_->BeginCycle();
  facts_.profile_trigger = kinetra_->current_trigger_name();
  if (!settings_->Kinetra) {
    // Matches are worked out afresh once profiles are on again.
    matched_generation_ = 0;
    parent_triggers_.clear();
    return;
  }
  // A process keeps its name for life: only new processes, or a new load
  // of the documents, need matching.
  if (matched_generation_ == kinetra_->generation() && !process_admitted_) return;
  matched_generation_ = kinetra_->generation();
  parent_triggers_.clear();
  for (GovernedProcess& entry : table_) {
    kinetra_->Match(entry.name, &entry.trigger);
    if (entry.trigger.profile_of_children != nullptr) {
      parent_triggers_.push_back({entry.pid, entry.trigger.profile_of_children});
    }
  }
}

void Governor::ConsiderTrigger(const GovernedProcess& entry) {
  const profiles::TriggerMatch& match = entry.trigger;
  if (match.never) return;
  const std::wstring* profile = match.profile;
  if (profile == nullptr) {
    const platform::Pid parent_pid = entry.record.parent_pid();
    for (const ParentTrigger& parent : parent_triggers_) {
      if (parent.pid == parent_pid) {
        profile = parent.profile;
        break;
      }
    }
    if (profile == nullptr) return;
  }
  chooser_->Consider(entry.name, profile, settings_->DisabledKTProfiles);
}

void Governor::SwitchProfiles() {
  // A cycle without a snapshot saw no process: no trigger is gone.
  if (snapshot_taken_) {
    std::optional<std::wstring> manual;
    if (kinetra_->IsManualTriggerSignalled()) {
      manual = kinetra_->registry().ReadManualEngageProfile().value_or(std::wstring());
    }
    chooser_->Decide(manual);
  }
  profile_active_ = kinetra_->IsProfileActive();
}

void Governor::FinishCycle() {
  ++cycles_;
  if (restraint_began_ && restraint_event_) restraint_event_->Set();
}

void Governor::GiveBackAll() {
  foreground_->GiveBackAll();
  for (GovernedProcess& entry : table_) restraint_->GiveBack(entry.View(), entry.restraint);
}

void Governor::Shutdown() {
  process_.exiting = true;
  const bool parking_given_back = !restraint_ || restraint_->GiveBackCoreParking();
  if (kinetra_) {
    const profiles::ProfilesLock profiles = kinetra_->Lock();
    kinetra_->LeaveCurrentKinetraProfile();
  }
  if (idle_saver_) idle_saver_->SwitchBack();
  if (power_ && power_->in_high_perf()) power_->LeaveHighPerfMode();
  if (rules_) rules_->GiveBackAll();
  if (recognised_cache_) recognised_cache_->Save();
  if (not_recognised_cache_) not_recognised_cache_->Save();
  EndTrimThread();
  if (window_) window_->Stop();
  if (!parking_given_back) {
    log::Trace(platform_.debug, L"WARNING: core parking is given back at the next start");
  }
  GiveBackAll();
  // Whatever an owner still holds, latest first; what cannot be given back
  // stays noted for the next start.
  if (ledger_) ledger_->ReleaseEverything();
  process_.instance_mutex.reset();
  if (process_.exit_event) {
    process_.exit_event->Set();
  } else {
    log::Trace(platform_.debug,
               L"ERROR: Unable to signal exit event. Potentially problematic scenario.");
  }
  if (!watcher_thread_)
    log::Trace(platform_.debug, L"ERROR: Should have a KT watch thread handle!");
  StopProfileWatcher();
  table_.clear();
  // Last, so that what giving back logged is written too.
  if (log_writer_ && !log_writer_->Stop()) {
    log::Trace(platform_.debug, L"WARNING: the log file misses records of this run");
  }
  log::Trace(platform_.debug, L"ZPGovernor: governor stopped after %u cycles",
             static_cast<std::uint32_t>(cycles_));
}

}  // namespace zp::engine
