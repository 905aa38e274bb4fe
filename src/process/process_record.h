#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "process/snapshot_entry.h"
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

// One process as the engine knows it: the header fields of its snapshot
// entry and, read lazily and cached while the process id stays the same, its
// full path and owner, plus the processor-time samples that give its CPU use.
// A record belongs to the thread that enumerates it (the governor's table,
// the trim thread's own walk) and is never shared, so it takes no lock.
class ProcessRecord {
 public:
  // Characters, terminator included.
  static constexpr std::size_t kImageNameCapacity = SnapshotEntry::kImageNameCapacity;
  static constexpr std::uint32_t kMaxPathAttempts = 15;
  static constexpr std::uint32_t kMaxOwnerAttempts = 14;
  static constexpr std::wstring_view kSkippedPath = L"skipped-TPA";

  ProcessRecord(platform::Platform& platform, const TpaList& tpa);
  ~ProcessRecord();
  ProcessRecord(const ProcessRecord&) = delete;
  ProcessRecord& operator=(const ProcessRecord&) = delete;
  ProcessRecord(ProcessRecord&&) noexcept = default;
  ProcessRecord& operator=(ProcessRecord&&) noexcept = default;

  // Takes this process's entry from a snapshot. The name is compared in
  // place and decoded only when it changed, so refreshing a known process
  // allocates nothing.
  void Refresh(const SnapshotEntry& entry);
  // The same for an entry inside `snapshot` taken at `taken_at` (FILETIME);
  // `snapshot` spans only the bytes the query returned.
  void RefreshFromEntry(const std::byte* entry, std::span<const std::byte> snapshot,
                        platform::FileTime taken_at) {
    Refresh(SnapshotEntry(entry, snapshot, taken_at));
  }
  // Takes the entry another record holds.
  void RefreshFrom(const ProcessRecord& fresh);

  platform::Pid pid() const { return pid_; }
  bool valid() const { return valid_; }
  bool skipped() const { return skipped_; }
  std::uint32_t last_status() const { return last_status_; }
  const std::wstring& image_name() const { return image_name_; }
  // From now on the process is treated as one on the TpaList: its path and
  // command line are not read again. Lasts until the record takes another
  // process.
  void MarkSkipped() { skipped_ = true; }
  std::uint32_t thread_count() const;
  platform::Pid parent_pid() const;
  // When the process was created (FILETIME); a process id that comes back
  // with another creation time belongs to another process.
  platform::FileTime creation_time() const;
  // Processor cycles the snapshot reported; 0 (with a trace line) where the
  // system has no cycle counter for processes.
  std::uint64_t cycle_count() const;

  // The full path learnt so far: "skipped-TPA" for a process on the
  // TpaList, empty while not known. Asks nothing of the system.
  const std::wstring& known_path() const;
  // Full image path, or null when it cannot be learnt (status 1, 3, 4 or 6).
  // "skipped-TPA" for a process on the TpaList, which is never opened.
  const std::wstring* FullPath();
  // Owner account name; empty when it cannot be read. Gives up after
  // kMaxOwnerAttempts failed lookups.
  const std::wstring& OwnerUserName();
  const std::wstring& owner_domain() const { return owner_domain_; }
  // Asks the system whether the process still runs. The governor cycle
  // does not: a process has ended when the snapshot no longer lists it.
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
  // (one busy processor of four reads 25). The first sample reads 0. The
  // times are the snapshot's, as of the moment it was taken: the same values
  // the system reports per process, without opening it.
  std::uint32_t CpuSample();
  std::uint32_t cpu_percent() const { return cpu_percent_; }

 private:
  // Whether `header` describes the process this record already holds.
  bool SameProcess(const EntryHeader& header) const;
  // Forgets everything learnt about the previous process of this record.
  void ForgetIdentity();
  std::unique_ptr<platform::ProcessHandle> OpenFor(std::uint32_t access);
  bool ReadCommandLine(std::wstring* text);
  // Starts measuring afresh from the entry just taken.
  void ResetSamples();

  // What every cycle reads and writes comes first, together: at thousands
  // of processes the cycle is bound by the cache lines it touches.
  EntryHeader header_;
  platform::FileTime entry_time_ = 0;  // when the snapshot of header_ was taken
  std::uint64_t kernel_ = 0;
  std::uint64_t user_ = 0;
  std::uint64_t previous_kernel_ = 0;
  std::uint64_t previous_user_ = 0;
  std::uint64_t sample_time_ = 0;
  std::uint64_t previous_sample_time_ = 0;
  platform::Pid pid_ = 0;
  std::uint32_t processor_count_;
  std::uint32_t cpu_percent_ = 0;
  bool has_entry_ = false;
  bool valid_ = false;
  bool skipped_ = false;
  std::optional<std::wstring> path_;

  platform::Platform* platform_;
  const TpaList* tpa_;
  std::uint32_t last_status_ = kStatusOk;
  bool status_interface_;
  bool cycle_counter_;
  bool vista_;
  std::wstring image_name_;
  std::optional<std::wstring> command_line_;
  std::wstring owner_user_;
  std::wstring owner_domain_;
  std::uint32_t owner_attempts_ = 0;
  std::uint32_t path_attempts_ = 0;
};

// The image name of a snapshot entry (SnapshotEntry::ImageName).
inline std::wstring EntryImageName(const std::byte* entry, std::span<const std::byte> snapshot) {
  return SnapshotEntry(entry, snapshot, 0).ImageName();
}

}  // namespace zp::process
