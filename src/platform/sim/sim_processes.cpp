// Other processes, and the calling one, as one simulated process sees them:
// opening, what each handle's access allows, accounts and sessions, starts.
#include <algorithm>

#include "platform/sim/sim_views.h"

namespace zp::sim {

using namespace platform;  // the Windows constants read better unqualified here

namespace {

using Lock = std::unique_lock<std::mutex>;

constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorPartialCopy = 299;
constexpr std::uint32_t kErrorNoneMapped = 1332;
constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;

bool IsPriorityClass(std::uint32_t c) {
  for (std::uint32_t k : {kIdlePriorityClass, kBelowNormalPriorityClass, kNormalPriorityClass,
                          kAboveNormalPriorityClass, kHighPriorityClass, kRealtimePriorityClass})
    if (c == k) return true;
  return false;
}

// The program a command line starts: its quoted first token, or its first
// blank-separated token.
std::wstring ProgramOf(std::wstring_view command_line) {
  std::size_t i = command_line.find_first_not_of(L" \t");
  if (i == std::wstring_view::npos) return {};
  if (command_line[i] == L'"') {
    const std::size_t end = command_line.find(L'"', i + 1);
    return std::wstring(command_line.substr(
        i + 1, end == std::wstring_view::npos ? std::wstring_view::npos : end - i - 1));
  }
  const std::size_t end = command_line.find_first_of(L" \t", i);
  return std::wstring(
      command_line.substr(i, end == std::wstring_view::npos ? std::wstring_view::npos : end - i));
}

}  // namespace

// --- Processes ---------------------------------------------------------------

bool SimProcesses::Fail(std::uint32_t error) {
  last_error_ = error;
  return false;
}

SimProcess* SimProcesses::Checked(ProcessHandle& process, std::uint32_t access) {
  auto* h = dynamic_cast<SimProcessHandle*>(&process);
  if (!h) {
    Fail(kErrorInvalidHandle);
    return nullptr;
  }
  if ((h->access & access) == 0) {
    Fail(kErrorAccessDenied);
    return nullptr;
  }
  return h->process.get();
}

SimProcess* SimProcesses::CheckedAll(ProcessHandle& process, std::uint32_t all, std::uint32_t any) {
  SimProcess* p = Checked(process, any);
  if (!p) return nullptr;
  if ((static_cast<SimProcessHandle&>(process).access & all) != all) {
    Fail(kErrorAccessDenied);
    return nullptr;
  }
  return p;
}

Pid SimProcesses::CurrentId() {
  return pid;
}

std::uint32_t SimProcesses::LastError() {
  std::lock_guard<std::mutex> lk(m.mu);
  return last_error_;
}

std::unique_ptr<ProcessHandle> SimProcesses::Open(Pid target, std::uint32_t access) {
  std::lock_guard<std::mutex> lk(m.mu);
  if (m.options.record_open_calls) m.open_calls.push_back({pid, target, access});
  auto it = m.processes.find(target);
  if (target == 0 || it == m.processes.end() || !it->second->running) {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  if (it->second->denied_access & access) {
    Fail(kErrorAccessDenied);
    return nullptr;
  }
  last_error_ = kErrorSuccess;
  return std::make_unique<SimProcessHandle>(m, it->second, access);
}

bool SimProcesses::ExitCode(ProcessHandle& process, std::uint32_t* code) {
  std::lock_guard<std::mutex> lk(m.mu);
  const SimProcess* p =
      Checked(process, kProcessQueryInformation | kProcessQueryLimitedInformation);
  if (!p) return false;
  *code = p->running ? kStillActive : p->exit_code;
  return true;
}

bool SimProcesses::Times(ProcessHandle& process, ProcessTimes* times) {
  std::lock_guard<std::mutex> lk(m.mu);
  const SimProcess* p =
      Checked(process, kProcessQueryInformation | kProcessQueryLimitedInformation);
  if (!p) return false;
  m.Accrue();
  times->creation = p->creation;
  times->exit = p->running ? 0 : p->exit_time;
  times->kernel = 0;
  times->user = p->busy_micro_ms / kMicroMsPer100ns;
  return true;
}

bool SimProcesses::StatusInterfaceAvailable() {
  return m.options.status_interface_available;
}

bool SimProcesses::FirstModule(ProcessHandle& process, std::uint64_t* module) {
  std::lock_guard<std::mutex> lk(m.mu);
  if (!m.options.status_interface_available) return Fail(kErrorCallNotImplemented);
  const SimProcess* p = Checked(process, kProcessQueryInformation);
  if (!p) return false;
  const SimProcess* q = Checked(process, kProcessVmRead);
  if (!q) return false;
  if (p->path.empty()) return Fail(kErrorPartialCopy);
  *module = kFakeModuleHandle;
  return true;
}

bool SimProcesses::ModuleFileName(ProcessHandle& process, std::uint64_t module,
                                  std::size_t max_chars, std::wstring* path) {
  std::lock_guard<std::mutex> lk(m.mu);
  path->clear();
  if (!m.options.status_interface_available) return Fail(kErrorCallNotImplemented);
  const SimProcess* p = Checked(process, kProcessQueryInformation);
  if (!p || !Checked(process, kProcessVmRead)) return false;
  if (module != kFakeModuleHandle || max_chars == 0) return Fail(kErrorInvalidParameter);
  if (p->path.empty()) return Fail(kErrorPartialCopy);
  *path = p->path.substr(0, std::min(p->path.size(), max_chars - 1));
  return true;
}

bool SimProcesses::OwnerAccount(Pid target, std::wstring* user, std::wstring* domain) {
  std::lock_guard<std::mutex> lk(m.mu);
  user->clear();
  domain->clear();
  ++m.owner_lookups[target];
  const SimProcess* p = m.FindRunning(target);
  if (!p) return Fail(kErrorInvalidParameter);
  // Reading the token needs the process opened for (limited) query.
  if (p->denied_access & (kProcessQueryInformation | kProcessQueryLimitedInformation))
    return Fail(kErrorAccessDenied);
  if (p->user.empty()) return Fail(kErrorNoneMapped);
  *user = p->user;
  *domain = p->domain;
  return true;
}

bool SimProcesses::SessionOfProcess(Pid target, std::uint32_t* session) {
  std::lock_guard<std::mutex> lk(m.mu);
  const SimProcess* p = m.FindRunning(target);
  if (!p) return Fail(kErrorInvalidParameter);
  *session = p->session;
  return true;
}

bool SimProcesses::SessionUserName(std::uint32_t session, std::wstring* user) {
  std::lock_guard<std::mutex> lk(m.mu);
  user->clear();
  if (session == 0) return false;
  for (const auto& [id, p] : m.processes) {
    if (p->running && p->session == session) {
      *user = m.options.desktop_user;
      return true;
    }
  }
  return false;
}

namespace {
constexpr std::uint32_t kQueryAny = kProcessQueryInformation | kProcessQueryLimitedInformation;
}  // namespace

std::uint32_t SimProcesses::PriorityClass(ProcessHandle& process) {
  std::lock_guard<std::mutex> lk(m.mu);
  const SimProcess* p = Checked(process, kQueryAny);
  if (!p) return 0;
  last_error_ = kErrorSuccess;
  return p->priority_class;
}

bool SimProcesses::SetPriorityClass(ProcessHandle& process, std::uint32_t priority_class) {
  std::lock_guard<std::mutex> lk(m.mu);
  SimProcess* p = Checked(process, kProcessSetInformation);
  if (!p) return false;
  if (!IsPriorityClass(priority_class)) return Fail(kErrorInvalidParameter);
  p->priority_class = priority_class;
  last_error_ = kErrorSuccess;
  return true;
}

bool SimProcesses::PriorityBoostDisabled(ProcessHandle& process, bool* disabled) {
  std::lock_guard<std::mutex> lk(m.mu);
  const SimProcess* p = Checked(process, kQueryAny);
  if (!p) return false;
  *disabled = p->boost_disabled;
  last_error_ = kErrorSuccess;
  return true;
}

bool SimProcesses::SetPriorityBoost(ProcessHandle& process, bool disable) {
  std::lock_guard<std::mutex> lk(m.mu);
  SimProcess* p = Checked(process, kProcessSetInformation);
  if (!p) return false;
  p->boost_disabled = disable;
  last_error_ = kErrorSuccess;
  return true;
}

bool SimProcesses::AffinityMask(ProcessHandle& process, std::uint64_t* process_mask,
                                std::uint64_t* system_mask) {
  std::lock_guard<std::mutex> lk(m.mu);
  const SimProcess* p = Checked(process, kQueryAny);
  if (!p) return false;
  *process_mask = p->affinity;
  *system_mask = m.AllProcessors();
  last_error_ = kErrorSuccess;
  return true;
}

// Windows refuses an empty mask and one naming a processor the machine
// does not have.
bool SimProcesses::SetAffinityMask(ProcessHandle& process, std::uint64_t mask) {
  std::lock_guard<std::mutex> lk(m.mu);
  SimProcess* p = Checked(process, kProcessSetInformation);
  if (!p) return false;
  if (mask == 0 || (mask & ~m.AllProcessors()) != 0) return Fail(kErrorInvalidParameter);
  p->affinity = mask;
  last_error_ = kErrorSuccess;
  return true;
}

bool SimProcesses::MemoryCounters(ProcessHandle& process, std::uint64_t* working_set,
                                  std::uint64_t* pagefile_usage) {
  std::lock_guard<std::mutex> lk(m.mu);
  if (!m.options.status_interface_available) return Fail(kErrorCallNotImplemented);
  const SimProcess* p = CheckedAll(process, kProcessVmRead, kQueryAny);
  if (!p) return false;
  *working_set = p->working_set;
  *pagefile_usage = p->private_bytes;
  last_error_ = kErrorSuccess;
  return true;
}

bool SimProcesses::EmptyWorkingSet(ProcessHandle& process) {
  std::lock_guard<std::mutex> lk(m.mu);
  SimProcess* p = Checked(process, kProcessSetQuota);
  if (!p) return false;
  p->working_set = std::min(p->working_set, SimMachine::kEmptiedWorkingSet);
  ++p->emptied_working_sets;
  last_error_ = kErrorSuccess;
  return true;
}

// Like SimMachine::Exit, but from a simulated process. A process that has
// already ended cannot be terminated again (access denied, as on Windows).
bool SimProcesses::Terminate(ProcessHandle& process, std::uint32_t exit_code) {
  Lock lk(m.mu);
  SimProcess* p = Checked(process, kProcessTerminate);
  if (!p) return false;
  if (!p->running) return Fail(kErrorAccessDenied);
  last_error_ = kErrorSuccess;
  m.EndProcess(*p, exit_code);
  SimThread* self = m.Current();
  if (p->pid == pid && std::uncaught_exceptions() == 0) {
    // Terminating oneself does not return, as ExitProcess.
    const bool driver = self->driver;
    lk.unlock();
    if (driver) throw ProcessExited{exit_code};
    throw ThreadUnwind{};
  }
  // As SimMachine::Exit: the driver goes on once the threads have unwound.
  if (self->driver && !m.in_action) {
    const Pid target = p->pid;
    for (;;) {
      std::shared_ptr<SimThread> live;
      for (const auto& t : m.threads)
        if (t->pid == target && !t->driver && !t->ended) live = t;
      if (!live) break;
      m.Block(lk, self, {live}, std::nullopt);
    }
  }
  return true;
}

std::uint32_t SimProcesses::IntegrityLevel(Pid target, std::uint32_t* level) {
  std::lock_guard<std::mutex> lk(m.mu);
  const SimProcess* p = m.FindRunning(target);
  if (!p || target == 0) return last_error_ = kErrorInvalidParameter;
  // The token is opened through a handle with limited query rights.
  if (p->denied_access & kProcessQueryLimitedInformation) return last_error_ = kErrorAccessDenied;
  *level = p->integrity;
  return last_error_ = kErrorSuccess;
}

bool SimProcesses::CycleTimeAvailable() {
  return m.options.cycle_time_available;
}

std::wstring SimProcesses::OwnExecutablePath() {
  std::lock_guard<std::mutex> lk(m.mu);
  return m.Find(pid)->path;
}

bool SimProcesses::SetOwnPriorityClass(std::uint32_t priority_class) {
  std::lock_guard<std::mutex> lk(m.mu);
  if (!IsPriorityClass(priority_class)) return Fail(kErrorInvalidParameter);
  m.Find(pid)->priority_class = priority_class;
  return true;
}

std::uint32_t SimProcesses::OwnPriorityClass() {
  std::lock_guard<std::mutex> lk(m.mu);
  return m.Find(pid)->priority_class;
}

bool SimProcesses::SetOwnPriorityBoost(bool disable) {
  std::lock_guard<std::mutex> lk(m.mu);
  m.Find(pid)->boost_disabled = disable;
  return true;
}

bool SimProcesses::OwnPriorityBoostDisabled() {
  std::lock_guard<std::mutex> lk(m.mu);
  return m.Find(pid)->boost_disabled;
}

std::unique_ptr<ProcessHandle> SimProcesses::StartProgram(
    std::wstring_view verb, std::wstring_view application, std::wstring_view command_line,
    std::wstring_view folder, const SimProcess& owner, std::uint32_t creation_flags) {
  const SimProcess& caller = *m.Find(pid);
  m.launches.push_back({pid, std::wstring(verb), std::wstring(application),
                        std::wstring(command_line), std::wstring(folder), 0, creation_flags});
  const std::wstring program =
      application.empty() ? ProgramOf(command_line) : std::wstring(application);
  if (program.empty()) {
    Fail(kErrorFileNotFound);
    return nullptr;
  }
  ProcessSpec desired;
  desired.image = FileNameOf(program);
  desired.path =
      program.find_first_of(L"\\/") == std::wstring::npos
          ? (folder.empty() ? caller.current_dir : std::wstring(folder)) + L"\\" + program
          : program;
  desired.command_line = command_line.empty() ? program : std::wstring(command_line);
  desired.user = owner.user;
  desired.domain = owner.domain;
  desired.session = owner.session;
  desired.integrity = owner.integrity;
  desired.parent = pid;

  const std::wstring wanted = Lower(desired.image);
  const std::function<std::uint32_t(Platform&)>* main = nullptr;
  for (const auto& [image, program_main] : m.programs)
    if (image == wanted || image == wanted + L".exe") main = &program_main;
  const Pid started = main ? m.LaunchLocked(desired, *main) : m.SpawnLocked(desired);
  SimProcess& p = *m.Find(started);
  if (!folder.empty()) p.current_dir = std::wstring(folder);
  m.launches.back().started = started;
  last_error_ = kErrorSuccess;
  return std::make_unique<SimProcessHandle>(m, m.processes[started], 0x1FFFFFu);
}

std::unique_ptr<ProcessHandle> SimProcesses::Start(const LaunchRequest& request) {
  std::lock_guard<std::mutex> lk(m.mu);
  return StartProgram(L"", request.application, request.command_line, request.folder, *m.Find(pid),
                      request.creation_flags);
}

// Without a desktop shell there is no "Progman" window to find.
std::unique_ptr<ProcessHandle> SimProcesses::StartAsDesktopUser(const LaunchRequest& request) {
  std::lock_guard<std::mutex> lk(m.mu);
  const SimProcess* shell = m.desktop_shell == 0 ? nullptr : m.FindRunning(m.desktop_shell);
  if (!shell) {
    m.launches.push_back(
        {pid, L"desktop-user", request.application, request.command_line, request.folder, 0});
    Fail(kErrorInvalidWindowHandle);
    return nullptr;
  }
  return StartProgram(L"desktop-user", request.application, request.command_line, request.folder,
                      *shell);
}

bool SimProcesses::CanStartAsDesktopUser() {
  std::lock_guard<std::mutex> lk(m.mu);
  if (m.desktop_shell != 0 && m.FindRunning(m.desktop_shell)) return true;
  Fail(kErrorInvalidWindowHandle);
  return false;
}

std::unique_ptr<ProcessHandle> SimProcesses::ShellStart(std::wstring_view verb,
                                                        std::wstring_view file,
                                                        std::wstring_view parameters,
                                                        std::wstring_view folder) {
  std::wstring quoted = file.find(L' ') == std::wstring_view::npos
                            ? std::wstring(file)
                            : L"\"" + std::wstring(file) + L"\"";
  if (!parameters.empty()) quoted += L" " + std::wstring(parameters);
  std::lock_guard<std::mutex> lk(m.mu);
  return StartProgram(verb.empty() ? L"open" : verb, L"", quoted, folder, *m.Find(pid));
}

}  // namespace zp::sim
