#include "process/process_record.h"

#include <algorithm>
#include <cstring>

#include "log/debug_trace.h"
#include "platform/nt_layout.h"
#include "process/native_calls.h"

namespace zp::process {

namespace nt = platform::nt;
namespace pe = platform::nt::process_entry;

std::wstring EntryImageName(const std::byte* entry, std::span<const std::byte> snapshot) {
  const auto length = nt::Load<std::uint16_t>(entry, pe::kImageNameLength);
  const auto address = nt::Load<std::uint64_t>(entry, pe::kImageNameBuffer);
  const std::size_t chars = length / 2;
  if (chars == 0 || chars >= ProcessRecord::kImageNameCapacity) return {};
  const auto begin = reinterpret_cast<std::uintptr_t>(snapshot.data());
  const auto end = begin + snapshot.size();
  if (address < begin || address > end || end - address < length) return {};
  const std::byte* text = snapshot.data() + (address - begin);
  std::wstring name(chars, L'\0');
  for (std::size_t i = 0; i < chars; ++i) {
    name[i] = static_cast<wchar_t>(nt::Load<std::uint16_t>(text, 2 * i));
  }
  // The name ends at its first terminator, as a C string copy would end it.
  if (const auto nul = name.find(L'\0'); nul != std::wstring::npos) name.resize(nul);
  return name;
}

ProcessRecord::ProcessRecord(platform::Platform& platform, const TpaList& tpa)
    : platform_(platform),
      tpa_(tpa),
      status_interface_(platform.processes.StatusInterfaceAvailable()),
      foreign_times_reliable_(platform.processes.ForeignTimesReliable()),
      cycle_counter_(platform::IsVistaOrLater(platform.system.Version()) &&
                     platform.processes.CycleTimeAvailable()),
      vista_(platform::IsVistaOrLater(platform.system.Version())),
      processor_count_(platform.system.ProcessorCount()) {
  if (!status_interface_) last_status_ = kStatusCallFailed;
}

ProcessRecord::~ProcessRecord() = default;

void ProcessRecord::RefreshFromEntry(const std::byte* entry, std::span<const std::byte> snapshot,
                                     platform::FileTime taken_at) {
  const auto offset = static_cast<std::size_t>(entry - snapshot.data());
  std::size_t size = nt::Load<std::uint32_t>(entry, pe::kNextEntryOffset);
  if (size == 0) {
    size = nt::Load<std::uint16_t>(entry, pe::kImageNameLength) + pe::kLastEntryExtra +
           nt::thread_entry::kSize * nt::Load<std::uint32_t>(entry, pe::kNumberOfThreads);
  }
  size = std::min(size, snapshot.size() - offset);
  Refresh(snapshot.subspan(offset, size), EntryImageName(entry, snapshot), taken_at);
}

void ProcessRecord::RefreshFrom(const ProcessRecord& fresh) {
  std::vector<std::byte> entry;
  std::wstring name;
  platform::FileTime taken_at = 0;
  {
    std::lock_guard guard(fresh.lock_);
    entry = fresh.entry_;
    name = fresh.image_name_;
    taken_at = fresh.entry_time_;
  }
  Refresh(entry, name, taken_at);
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

void ProcessRecord::Refresh(std::span<const std::byte> entry, const std::wstring& name,
                            platform::FileTime taken_at) {
  std::lock_guard guard(lock_);
  CloseQueryHandle();
  const platform::Pid previous = has_entry_ ? pid_ : 0xFFFFFFFFu;
  // The header and the first thread are always readable, even from a
  // truncated entry.
  entry_.assign(entry.begin(), entry.end());
  const std::size_t minimum = pe::kThreads + platform::nt::thread_entry::kSize;
  if (entry_.size() < minimum) entry_.resize(minimum, std::byte{0});
  has_entry_ = true;
  entry_time_ = taken_at;
  pid_ = static_cast<platform::Pid>(nt::Load<std::uint64_t>(entry_.data(), pe::kUniqueProcessId));
  if (name != image_name_ || pid_ != previous) {
    image_name_ = name;
    skipped_ = !image_name_.empty() && tpa_.Contains(image_name_);
  }
  if (pid_ != previous) {
    // Another process now: whatever was learnt about the old one (path,
    // owner, the attempts spent on them) is void, or one process would be
    // judged by another's identity. The next CPU sample measures from this
    // snapshot: its times and its moment. The snapshot entry carries the
    // same processor times the system would report, so the baseline costs
    // no open of the process (the enumerator's scratch record changes
    // process for every entry of every snapshot).
    ForgetIdentity();
    times_ = {};
    times_.creation = nt::Load<std::uint64_t>(entry_.data(), pe::kCreateTime);
    times_.user = nt::Load<std::uint64_t>(entry_.data(), pe::kUserTime);
    times_.kernel = nt::Load<std::uint64_t>(entry_.data(), pe::kKernelTime);
    previous_user_ = times_.user;
    previous_kernel_ = times_.kernel;
    previous_sample_time_ = 0;
    sample_time_ = taken_at;
    cpu_percent_ = 0;
  }
  valid_ = true;
}

std::uint32_t ProcessRecord::thread_count() const {
  std::lock_guard guard(lock_);
  return nt::Load<std::uint32_t>(entry_.data(), pe::kNumberOfThreads);
}

platform::Pid ProcessRecord::parent_pid() const {
  std::lock_guard guard(lock_);
  return static_cast<platform::Pid>(
      nt::Load<std::uint64_t>(entry_.data(), pe::kInheritedFromUniqueProcessId));
}

std::uint64_t ProcessRecord::cycle_count() const {
  if (!cycle_counter_) {
    log::Trace(platform_.debug, L"QueryProcessCycleTime NOT AVAILABLE - estimating");
    return 0;
  }
  std::lock_guard guard(lock_);
  return nt::Load<std::uint64_t>(entry_.data(), pe::kCycleTime);
}

const std::wstring* ProcessRecord::FullPath() {
  if (skipped_) {
    static const std::wstring kSkipped(kSkippedPath);
    return &kSkipped;
  }
  if (path_) return &*path_;
  if (++path_attempts_ > kMaxPathAttempts) return nullptr;
  if (!status_interface_) {
    last_status_ = kStatusCallFailed;
    return nullptr;
  }
  auto handle =
      platform_.processes.Open(pid_, platform::kProcessQueryInformation | platform::kProcessVmRead);
  if (!handle) {
    last_status_ = kStatusPathOpenFailed;
    return nullptr;
  }
  std::uint64_t module = 0;
  if (!platform_.processes.FirstModule(*handle, &module)) {
    // A process that has only just started may not list its modules yet.
    platform_.clock.Sleep(1);
    if (!platform_.processes.FirstModule(*handle, &module)) {
      last_status_ = kStatusModuleEnumFailed;
      return nullptr;
    }
  }
  std::wstring path;
  if (!platform_.processes.ModuleFileName(*handle, module, 2'047, &path)) {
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
  platform_.processes.OwnerAccount(pid_, &owner_user_, &owner_domain_);
  return owner_user_;
}

bool ProcessRecord::StillRunning() {
  if (pid_ < 9) return true;
  auto handle = platform_.processes.Open(pid_, platform::kProcessQueryInformation);
  if (!handle) return false;
  std::uint32_t code = 0;
  if (!platform_.processes.ExitCode(*handle, &code)) return false;
  return code == platform::kStillActive && thread_count() != 0;
}

platform::ProcessTimes ProcessRecord::ReadProcessorTimes() {
  if (!foreign_times_reliable_) {
    // The system cannot tell another process's times; the snapshot can.
    platform::ProcessTimes times = times_;
    times.creation = nt::Load<std::uint64_t>(entry_.data(), pe::kCreateTime);
    times.user = nt::Load<std::uint64_t>(entry_.data(), pe::kUserTime);
    times.kernel = nt::Load<std::uint64_t>(entry_.data(), pe::kKernelTime);
    return times;
  }
  if (!query_handle_) {
    query_handle_ = platform_.processes.Open(
        pid_, platform::kProcessQueryInformation | platform::kProcessVmRead);
    if (!query_handle_) return times_;
  }
  platform::ProcessTimes times;
  if (!platform_.processes.Times(*query_handle_, &times)) return times_;
  return times;
}

std::uint32_t ProcessRecord::CpuSample() {
  std::lock_guard guard(lock_);
  return SampleLocked();
}

std::uint32_t ProcessRecord::SampleLocked() {
  previous_sample_time_ = sample_time_;
  previous_kernel_ = times_.kernel;
  previous_user_ = times_.user;
  // Times read from the snapshot are as of the snapshot's moment.
  sample_time_ = foreign_times_reliable_ ? platform_.clock.SystemTimeAsFileTime() : entry_time_;
  const bool first = previous_sample_time_ == 0;
  if (has_entry_) times_ = ReadProcessorTimes();
  // Deltas are taken on the low 32 bits, as the counters are sampled often
  // enough that they cannot wrap more than once in between.
  const std::uint32_t busy =
      static_cast<std::uint32_t>(times_.user) - static_cast<std::uint32_t>(previous_user_) +
      (static_cast<std::uint32_t>(times_.kernel) - static_cast<std::uint32_t>(previous_kernel_));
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
  auto handle = platform_.processes.Open(pid_, access);
  last_status_ = handle ? kStatusOk : kStatusOpenFailed;
  return handle;
}

std::uint32_t ProcessRecord::PriorityClass() {
  auto handle = OpenFor(platform::kProcessQueryInformation);
  if (!handle) return 0;
  const std::uint32_t value = platform_.processes.PriorityClass(*handle);
  if (value == 0) last_status_ = kStatusCallFailed;
  return value;
}

bool ProcessRecord::SetPriorityClass(std::uint32_t priority_class) {
  auto handle = OpenFor(platform::kProcessSetInformation);
  if (!handle) return false;
  const bool ok = platform_.processes.SetPriorityClass(*handle, priority_class);
  if (!ok) last_status_ = kStatusCallFailed;
  return ok;
}

bool ProcessRecord::Terminate(std::uint32_t exit_code) {
  auto handle = OpenFor(platform::kProcessTerminate);
  if (!handle) return false;
  const bool ok = platform_.processes.Terminate(*handle, exit_code);
  if (!ok) last_status_ = kStatusCallFailed;
  return ok;
}

bool ProcessRecord::EnableBoost(bool enable) {
  auto handle = OpenFor(platform::kProcessSetInformation);
  if (!handle) return false;
  const bool ok = platform_.processes.SetPriorityBoost(*handle, !enable);
  if (!ok) last_status_ = kStatusCallFailed;
  return ok;
}

bool ProcessRecord::BoostEnabled() {
  auto handle = OpenFor(platform::kProcessQueryInformation);
  if (!handle) return true;
  bool disabled = false;
  if (!platform_.processes.PriorityBoostDisabled(*handle, &disabled)) {
    last_status_ = kStatusCallFailed;
    return true;
  }
  return !disabled;
}

bool ProcessRecord::MemoryCounters(std::uint64_t* working_set, std::uint64_t* private_bytes) {
  auto handle = OpenFor(platform::kProcessQueryInformation | platform::kProcessVmRead);
  if (!handle) return false;
  if (!platform_.processes.MemoryCounters(*handle, working_set, private_bytes)) {
    *working_set = 0;
    *private_bytes = 0;
    last_status_ = kStatusCallFailed;
    return false;
  }
  return true;
}

bool ProcessRecord::EmptyWorkingSet() {
  auto handle = OpenFor(platform::kProcessSetQuota);
  return handle && platform_.processes.EmptyWorkingSet(*handle);
}

std::uint64_t ProcessRecord::Affinity() {
  auto handle = OpenFor(platform::kProcessQueryInformation);
  std::uint64_t mask = 0;
  std::uint64_t system = 0;
  if (!handle || !platform_.processes.AffinityMask(*handle, &mask, &system)) return 0;
  return mask;
}

bool ProcessRecord::SetAffinity(std::uint64_t mask) {
  auto handle = OpenFor(platform::kProcessSetInformation);
  return handle && platform_.processes.SetAffinityMask(*handle, mask);
}

bool ProcessRecord::CanBeOpened() {
  return OpenFor(platform::kProcessQueryInformation) != nullptr;
}

namespace {

// The native interface opens a process by its client id: the process and
// its first thread, as the snapshot lists them.
platform::Tid FirstThreadOf(const std::vector<std::byte>& entry) {
  return static_cast<platform::Tid>(nt::Load<std::uint64_t>(
      entry.data(), pe::kThreads + platform::nt::thread_entry::kClientIdThread));
}

}  // namespace

bool ProcessRecord::IoPriority(std::uint32_t* value) {
  std::lock_guard guard(lock_);
  platform::NtStatus status = 0;
  auto handle = platform_.native.OpenProcessByClientId(pid_, FirstThreadOf(entry_),
                                                       platform::kProcessQueryInformation, &status);
  if (!handle) return false;
  const auto priority = QueryIoPriority(platform_.native, *handle);
  *value = priority.value_or(0);
  return priority.has_value();
}

bool ProcessRecord::SetIoPriority(std::uint32_t value) {
  std::lock_guard guard(lock_);
  platform::NtStatus status = 0;
  auto handle = platform_.native.OpenProcessByClientId(pid_, FirstThreadOf(entry_),
                                                       platform::kProcessSetInformation, &status);
  return handle && process::SetIoPriority(platform_.native, *handle, value);
}

std::uint32_t ProcessRecord::MemoryPriority() {
  if (!vista_) return 0xFFFFFFFFu;
  auto handle = OpenFor(platform::kProcessQueryInformation);
  if (!handle) return 0xFFFFFFFFu;
  return QueryPagePriority(platform_.native, *handle).value_or(0xFFFFFFFFu);
}

bool ProcessRecord::SetMemoryPriority(std::uint32_t value) {
  if (!vista_) return false;
  auto handle = OpenFor(platform::kProcessSetInformation);
  return handle && SetPagePriority(platform_.native, *handle, value);
}

bool ProcessRecord::ReadCommandLine(std::wstring* text) {
  text->clear();
  if (skipped_) return false;
  platform::NtStatus status = 0;
  auto handle = platform_.native.OpenProcessByClientId(
      pid_, FirstThreadOf(entry_), platform::kProcessQueryInformation | platform::kProcessVmRead,
      &status);
  if (!handle) return false;
  auto line = process::ReadCommandLine(platform_.native, *handle);
  if (!line) return false;
  *text = std::move(*line);
  return true;
}

const std::wstring& ProcessRecord::CommandLine() {
  static const std::wstring kEmpty;
  if (command_line_) return *command_line_;
  std::lock_guard guard(lock_);
  std::wstring text;
  if (!ReadCommandLine(&text) || text.empty()) return kEmpty;
  command_line_ = std::move(text);
  return *command_line_;
}

}  // namespace zp::process
