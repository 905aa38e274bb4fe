#include "process/process_record.h"

#include "log/debug_trace.h"
#include "process/native_calls.h"

namespace zp::process {

ProcessRecord::ProcessRecord(platform::Platform& platform, const TpaList& tpa)
    : processor_count_(platform.system.ProcessorCount()),
      platform_(&platform),
      tpa_(&tpa),
      status_interface_(platform.processes.StatusInterfaceAvailable()),
      cycle_counter_(platform::IsVistaOrLater(platform.system.Version()) &&
                     platform.processes.CycleTimeAvailable()),
      vista_(platform::IsVistaOrLater(platform.system.Version())) {
  if (!status_interface_) last_status_ = kStatusCallFailed;
}

ProcessRecord::~ProcessRecord() = default;

void ProcessRecord::RefreshFrom(const ProcessRecord& fresh) {
  const bool same_process = SameProcess(fresh.header_);
  header_ = fresh.header_;
  has_entry_ = fresh.has_entry_;
  entry_time_ = fresh.entry_time_;
  pid_ = header_.pid;
  if (!same_process) {
    image_name_ = fresh.image_name_;
    skipped_ = fresh.skipped_;
    ForgetIdentity();
    ResetSamples();
  }
  valid_ = true;
}

bool ProcessRecord::SameProcess(const EntryHeader& header) const {
  return has_entry_ && header.pid == pid_ && header.creation_time == header_.creation_time;
}

void ProcessRecord::ForgetIdentity() {
  path_.reset();
  command_line_.reset();
  owner_user_.clear();
  owner_domain_.clear();
  owner_attempts_ = 0;
  path_attempts_ = 0;
  last_status_ = status_interface_ ? kStatusOk : kStatusCallFailed;
}

void ProcessRecord::Refresh(const SnapshotEntry& entry) {
  const EntryHeader header = entry.Header();
  // A process keeps its image name for life: only another one (another id,
  // or the same id with another creation time) can bring another name.
  const bool same_process = SameProcess(header);
  header_ = header;
  has_entry_ = true;
  entry_time_ = entry.taken_at();
  pid_ = header_.pid;
  if (!same_process) {
    if (!entry.ImageNameIs(image_name_)) entry.ReadImageName(&image_name_);
    // Tested again even for the same name: a skip marked on the previous
    // process must not carry over to another one.
    skipped_ = !image_name_.empty() && tpa_->Contains(image_name_);
    // Whatever was learnt about the old process (path, owner, the attempts
    // spent on them) is void, or one process would be judged by another's
    // identity.
    ForgetIdentity();
    ResetSamples();
  }
  valid_ = true;
}

void ProcessRecord::ResetSamples() {
  // The next CPU sample measures from this snapshot: its times and its
  // moment.
  kernel_ = previous_kernel_ = header_.kernel_time;
  user_ = previous_user_ = header_.user_time;
  previous_sample_time_ = 0;
  sample_time_ = entry_time_;
  cpu_percent_ = 0;
}

std::uint32_t ProcessRecord::thread_count() const {
  return header_.thread_count;
}

platform::Pid ProcessRecord::parent_pid() const {
  return header_.parent_pid;
}

platform::FileTime ProcessRecord::creation_time() const {
  return header_.creation_time;
}

std::uint64_t ProcessRecord::cycle_count() const {
  if (!cycle_counter_) {
    log::Trace(platform_->debug, L"QueryProcessCycleTime NOT AVAILABLE - estimating");
    return 0;
  }
  return header_.cycle_time;
}

namespace {
const std::wstring kSkipped(ProcessRecord::kSkippedPath);
const std::wstring kNoPath;
}  // namespace

const std::wstring& ProcessRecord::known_path() const {
  if (skipped_) return kSkipped;
  return path_ ? *path_ : kNoPath;
}

const std::wstring* ProcessRecord::FullPath() {
  if (skipped_) return &kSkipped;
  if (path_) return &*path_;
  if (++path_attempts_ > kMaxPathAttempts) return nullptr;
  if (!status_interface_) {
    last_status_ = kStatusCallFailed;
    return nullptr;
  }
  auto handle = platform_->processes.Open(
      pid_, platform::kProcessQueryInformation | platform::kProcessVmRead);
  if (!handle) {
    last_status_ = kStatusPathOpenFailed;
    return nullptr;
  }
  std::uint64_t module = 0;
  if (!platform_->processes.FirstModule(*handle, &module)) {
    // A process that has only just started may not list its modules yet.
    platform_->clock.Sleep(1);
    if (!platform_->processes.FirstModule(*handle, &module)) {
      last_status_ = kStatusModuleEnumFailed;
      return nullptr;
    }
  }
  std::wstring path;
  if (!platform_->processes.ModuleFileName(*handle, module, 2'047, &path)) {
    last_status_ = kStatusModuleNameFailed;
    return nullptr;
  }
  last_status_ = kStatusOk;
  path_ = std::move(path);
  return &*path_;
}

const std::wstring& ProcessRecord::OwnerUserName() {
  if (!owner_user_.empty()) return owner_user_;
  if (++owner_attempts_ > kMaxOwnerAttempts) return owner_user_;
  platform_->processes.OwnerAccount(pid_, &owner_user_, &owner_domain_);
  return owner_user_;
}

bool ProcessRecord::StillRunning() {
  if (pid_ < 9) return true;
  auto handle = platform_->processes.Open(pid_, platform::kProcessQueryInformation);
  if (!handle) return false;
  std::uint32_t code = 0;
  if (!platform_->processes.ExitCode(*handle, &code)) return false;
  return code == platform::kStillActive && thread_count() != 0;
}

std::uint32_t ProcessRecord::CpuSample() {
  previous_sample_time_ = sample_time_;
  previous_kernel_ = kernel_;
  previous_user_ = user_;
  // The snapshot's times are as of the snapshot's moment.
  sample_time_ = entry_time_;
  const bool first = previous_sample_time_ == 0;
  if (has_entry_) {
    kernel_ = header_.kernel_time;
    user_ = header_.user_time;
  }
  // Deltas are taken on the low 32 bits, as the counters are sampled often
  // enough that they cannot wrap more than once in between.
  const std::uint32_t busy =
      static_cast<std::uint32_t>(user_) - static_cast<std::uint32_t>(previous_user_) +
      (static_cast<std::uint32_t>(kernel_) - static_cast<std::uint32_t>(previous_kernel_));
  const std::uint64_t elapsed = sample_time_ - previous_sample_time_;
  const double share = elapsed == 0 ? 0.0 : busy * 100.0 / static_cast<double>(elapsed);
  if (first || share == 0.0 || processor_count_ == 0) {
    cpu_percent_ = 0;
  } else {
    cpu_percent_ = static_cast<std::uint32_t>(share / processor_count_) & 0xFFu;
  }
  return cpu_percent_;
}

}  // namespace zp::process

namespace zp::process {

std::unique_ptr<platform::ProcessHandle> ProcessRecord::OpenFor(std::uint32_t access) {
  auto handle = platform_->processes.Open(pid_, access);
  last_status_ = handle ? kStatusOk : kStatusOpenFailed;
  return handle;
}

std::uint32_t ProcessRecord::PriorityClass() {
  auto handle = OpenFor(platform::kProcessQueryInformation);
  if (!handle) return 0;
  const std::uint32_t value = platform_->processes.PriorityClass(*handle);
  if (value == 0) last_status_ = kStatusCallFailed;
  return value;
}

bool ProcessRecord::SetPriorityClass(std::uint32_t priority_class) {
  auto handle = OpenFor(platform::kProcessSetInformation);
  if (!handle) return false;
  const bool ok = platform_->processes.SetPriorityClass(*handle, priority_class);
  if (!ok) last_status_ = kStatusCallFailed;
  return ok;
}

bool ProcessRecord::Terminate(std::uint32_t exit_code) {
  auto handle = OpenFor(platform::kProcessTerminate);
  if (!handle) return false;
  const bool ok = platform_->processes.Terminate(*handle, exit_code);
  if (!ok) last_status_ = kStatusCallFailed;
  return ok;
}

bool ProcessRecord::EnableBoost(bool enable) {
  auto handle = OpenFor(platform::kProcessSetInformation);
  if (!handle) return false;
  const bool ok = platform_->processes.SetPriorityBoost(*handle, !enable);
  if (!ok) last_status_ = kStatusCallFailed;
  return ok;
}

bool ProcessRecord::BoostEnabled() {
  auto handle = OpenFor(platform::kProcessQueryInformation);
  if (!handle) return true;
  bool disabled = false;
  if (!platform_->processes.PriorityBoostDisabled(*handle, &disabled)) {
    last_status_ = kStatusCallFailed;
    return true;
  }
  return !disabled;
}

bool ProcessRecord::MemoryCounters(std::uint64_t* working_set, std::uint64_t* private_bytes) {
  auto handle = OpenFor(platform::kProcessQueryInformation | platform::kProcessVmRead);
  if (!handle) return false;
  if (!platform_->processes.MemoryCounters(*handle, working_set, private_bytes)) {
    *working_set = 0;
    *private_bytes = 0;
    last_status_ = kStatusCallFailed;
    return false;
  }
  return true;
}

bool ProcessRecord::EmptyWorkingSet() {
  auto handle = OpenFor(platform::kProcessSetQuota);
  return handle && platform_->processes.EmptyWorkingSet(*handle);
}

std::uint64_t ProcessRecord::Affinity() {
  auto handle = OpenFor(platform::kProcessQueryInformation);
  std::uint64_t mask = 0;
  std::uint64_t system = 0;
  if (!handle || !platform_->processes.AffinityMask(*handle, &mask, &system)) return 0;
  return mask;
}

bool ProcessRecord::SetAffinity(std::uint64_t mask) {
  auto handle = OpenFor(platform::kProcessSetInformation);
  return handle && platform_->processes.SetAffinityMask(*handle, mask);
}

bool ProcessRecord::CanBeOpened() {
  return OpenFor(platform::kProcessQueryInformation) != nullptr;
}

bool ProcessRecord::IoPriority(std::uint32_t* value) {
  platform::NtStatus status = 0;
  auto handle = platform_->native.OpenProcessByClientId(
      pid_, header_.first_thread, platform::kProcessQueryInformation, &status);
  if (!handle) return false;
  const auto priority = QueryIoPriority(platform_->native, *handle);
  *value = priority.value_or(0);
  return priority.has_value();
}

bool ProcessRecord::SetIoPriority(std::uint32_t value) {
  platform::NtStatus status = 0;
  auto handle = platform_->native.OpenProcessByClientId(pid_, header_.first_thread,
                                                        platform::kProcessSetInformation, &status);
  return handle && process::SetIoPriority(platform_->native, *handle, value);
}

std::uint32_t ProcessRecord::MemoryPriority() {
  if (!vista_) return 0xFFFFFFFFu;
  auto handle = OpenFor(platform::kProcessQueryInformation);
  if (!handle) return 0xFFFFFFFFu;
  return QueryPagePriority(platform_->native, *handle).value_or(0xFFFFFFFFu);
}

bool ProcessRecord::SetMemoryPriority(std::uint32_t value) {
  if (!vista_) return false;
  auto handle = OpenFor(platform::kProcessSetInformation);
  return handle && SetPagePriority(platform_->native, *handle, value);
}

bool ProcessRecord::ReadCommandLine(std::wstring* text) {
  text->clear();
  if (skipped_) return false;
  platform::NtStatus status = 0;
  auto handle = platform_->native.OpenProcessByClientId(
      pid_, header_.first_thread, platform::kProcessQueryInformation | platform::kProcessVmRead,
      &status);
  if (!handle) return false;
  auto line = process::ReadCommandLine(platform_->native, *handle);
  if (!line) return false;
  *text = std::move(*line);
  return true;
}

const std::wstring& ProcessRecord::CommandLine() {
  static const std::wstring kEmpty;
  if (command_line_) return *command_line_;
  std::wstring text;
  if (!ReadCommandLine(&text) || text.empty()) return kEmpty;
  command_line_ = std::move(text);
  return *command_line_;
}

}  // namespace zp::process
