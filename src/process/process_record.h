#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "process/tpa_list.h"

namespace zp::process {

// Outcome of the last operation on a record that reports one.
enum RecordStatus : std::uint32_t {
  kStatusOk = 0,
  kStatusCallFailed = 1,  // the call failed, or the process-status interface is missing
  kStatusPathOpenFailed = 3,
  kStatusModuleNameFailed = 4,
  kStatusOpenFailed = 5,
  kStatusModuleEnumFailed = 6,
};

// One process as the engine knows it: a private copy of its snapshot entry
// and, read lazily and cached while the process id stays the same, its full
// path and owner, plus the processor-time samples that give its CPU use.
class ProcessRecord {
 public:
  static constexpr std::size_t kImageNameCapacity = 384;  // characters, terminator included
  static constexpr std::uint32_t kMaxPathAttempts = 15;
  static constexpr std::uint32_t kMaxOwnerAttempts = 14;
  static constexpr std::wstring_view kSkippedPath = L"skipped-TPA";

  ProcessRecord(platform::Platform& platform, const TpaList& tpa);
  ~ProcessRecord();
  ProcessRecord(const ProcessRecord&) = delete;
  ProcessRecord& operator=(const ProcessRecord&) = delete;

  // Takes this process's entry from a snapshot. `entry` points at the entry
  // inside `snapshot`; the copy never reads past the snapshot's end.
  void RefreshFromEntry(const std::byte* entry, std::span<const std::byte> snapshot);
  // Takes the entry another record holds (the table's record follows the
  // enumerator's fresh one).
  void RefreshFrom(const ProcessRecord& fresh);
  void Reset();

  platform::Pid pid() const { return pid_; }
  bool valid() const { return valid_; }
  bool skipped() const { return skipped_; }
  std::uint32_t last_status() const { return last_status_; }
  const std::wstring& image_name() const { return image_name_; }
  std::uint32_t thread_count() const;
  platform::Pid parent_pid() const;
  // Processor cycles the snapshot reported; 0 (with a trace line) where the
  // system has no cycle counter for processes.
  std::uint64_t cycle_count() const;

  // Full image path, or null when it cannot be learnt (status 1, 3, 4 or 6).
  // "skipped-TPA" for a process on the TpaList, which is never opened.
  const std::wstring* FullPath();
  // Owner account name; empty when it cannot be read. Gives up after
  // kMaxOwnerAttempts failed lookups.
  const std::wstring& OwnerUserName();
  const std::wstring& owner_domain() const { return owner_domain_; }
  bool StillRunning();

  // Processor use since the previous sample, in percent of the whole machine
  // (one busy processor of four reads 25). The first sample reads 0.
  std::uint32_t CpuSample();
  std::uint32_t cpu_percent() const { return cpu_percent_; }

 private:
  void Refresh(std::span<const std::byte> entry, const std::wstring& name);
  // Both expect the record lock to be held.
  std::uint32_t SampleLocked();
  platform::ProcessTimes ReadProcessorTimes();
  void CloseQueryHandle() { query_handle_.reset(); }

  platform::Platform& platform_;
  const TpaList& tpa_;
  mutable std::mutex lock_;
  std::uint32_t last_status_ = kStatusOk;
  std::unique_ptr<platform::ProcessHandle> query_handle_;
  bool status_interface_;
  bool foreign_times_reliable_;
  bool cycle_counter_;
  std::wstring image_name_;
  std::optional<std::wstring> path_;
  std::wstring owner_user_;
  std::wstring owner_domain_;
  std::uint32_t owner_attempts_ = 0;
  std::uint32_t path_attempts_ = 0;
  std::vector<std::byte> entry_;
  bool valid_ = false;
  bool skipped_ = false;
  bool has_entry_ = false;
  std::uint32_t processor_count_;
  platform::Pid pid_ = 0;
  platform::ProcessTimes times_;
  std::uint64_t previous_kernel_ = 0;
  std::uint64_t previous_user_ = 0;
  std::uint64_t sample_time_ = 0;
  std::uint64_t previous_sample_time_ = 0;
  std::uint32_t cpu_percent_ = 0;
};

// The image name of a snapshot entry, read from the characters its name
// field points at; empty when that pointer leaves the snapshot or the name
// does not fit ProcessRecord::kImageNameCapacity with its terminator.
std::wstring EntryImageName(const std::byte* entry, std::span<const std::byte> snapshot);

}  // namespace zp::process
