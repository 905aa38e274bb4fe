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

  // Takes this process's entry from a snapshot taken at `taken_at`
  // (FILETIME). `entry` points at the entry inside `snapshot`, which spans
  // only the bytes the query returned; the copy never reads past its end.
  void RefreshFromEntry(const std::byte* entry, std::span<const std::byte> snapshot,
                        platform::FileTime taken_at);
  // Takes the entry another record holds (the table's record follows the
  // enumerator's fresh one).
  void RefreshFrom(const ProcessRecord& fresh);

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

  // Operations on the process. Each opens it for exactly the access it
  // needs and closes it again; failures leave kStatusOpenFailed (the process
  // could not be opened) or kStatusCallFailed in last_status().
  // The priority class; 0 when the process cannot be opened.
  std::uint32_t PriorityClass();
  // True when the class was set.
  bool SetPriorityClass(std::uint32_t priority_class);
  bool Terminate(std::uint32_t exit_code);
  // Dynamic priority boost: enabled unless the system says it is disabled.
  bool EnableBoost(bool enable);
  bool BoostEnabled();
  // Working set and private bytes; false, outputs untouched, when the process
  // cannot be opened; false with outputs 0 when the call fails.
  bool MemoryCounters(std::uint64_t* working_set, std::uint64_t* private_bytes);
  bool EmptyWorkingSet();
  // The process affinity mask; 0 on any failure.
  std::uint64_t Affinity();
  bool SetAffinity(std::uint64_t mask);
  bool CanBeOpened();
  // I/O priority through the native interface: false when it cannot be read
  // (0 in *value when the query failed, untouched when the open did).
  bool IoPriority(std::uint32_t* value);
  bool SetIoPriority(std::uint32_t value);
  // Memory (page) priority; only on systems that have it (0xFFFFFFFF
  // otherwise and on failure).
  std::uint32_t MemoryPriority();
  bool SetMemoryPriority(std::uint32_t value);
  // The command line read from the process's memory; empty when it cannot
  // be read (then tried again next time). Cached once read.
  const std::wstring& CommandLine();

  // Processor use since the previous sample, in percent of the whole machine
  // (one busy processor of four reads 25). The first sample reads 0.
  std::uint32_t CpuSample();
  std::uint32_t cpu_percent() const { return cpu_percent_; }

 private:
  void Refresh(std::span<const std::byte> entry, const std::wstring& name,
               platform::FileTime taken_at);
  // Forgets everything learnt about the previous process of this record.
  void ForgetIdentity();
  std::unique_ptr<platform::ProcessHandle> OpenFor(std::uint32_t access);
  bool ReadCommandLine(std::wstring* text);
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
  bool vista_;
  std::wstring image_name_;
  std::optional<std::wstring> path_;
  std::optional<std::wstring> command_line_;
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
  platform::FileTime entry_time_ = 0;  // when the snapshot of entry_ was taken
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
