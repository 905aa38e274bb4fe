/*
 * Reads and writes each kind of target through the platform and sorts the result into kOk, kGone,
 * kUnknown or kFailed for the ledger. Power calls are made only when PowerAvailable holds. A
 * setting written to the plan that is active at that moment only raises `reapply_`, and Flush then
 * runs powercfg a single time for all such writes. Process attributes go through a handle opened
 * for each call. Services go through `services_`. ProcessRuns takes one process snapshot as a set
 * of id and creation-time pairs, and once `snapshot_` holds that set, later calls answer from it.
 */
#include "ledger/machine_state.h"

#include "process/native_calls.h"
#include "process/process_enumerator.h"
#include "process/tpa_list.h"

namespace zp::ledger {

using platform::kErrorSuccess;

PlatformMachineState::PlatformMachineState(platform::Platform& platform)
    : platform_(platform),
      vista_(platform::IsVistaOrLater(platform.system.Version())),
      services_(platform) {}

PlatformMachineState::~PlatformMachineState() = default;

// Both the system version test made at construction and the power interface must allow it.
bool PlatformMachineState::PowerAvailable() {
  return vista_ && platform_.power.Available();
}

MachineState::Read PlatformMachineState::Get(const Target& target, Value* value) {
  *value = {};
  switch (target.kind) {
    case Kind::kActivePlan:
      if (!PowerAvailable()) return Read::kUnknown;
      return platform_.power.ActivePlan(&value->plan) == kErrorSuccess ? Read::kOk : Read::kUnknown;
    case Kind::kPowerSetting: {
      if (!PowerAvailable()) return Read::kUnknown;
      std::uint32_t setting = 0;
      const std::uint32_t error = platform_.power.ReadValueIndex(
          target.source, target.plan, target.subgroup, target.setting, &setting);
      // A missing plan or setting is reported as kGone, so the ledger can tell it apart from a
      // read that merely failed.
      if (error == platform::kErrorFileNotFound) return Read::kGone;
      if (error != kErrorSuccess) return Read::kUnknown;
      value->number = setting;
      return Read::kOk;
    }
    case Kind::kProcess:
      return GetProcess(target, value);
    case Kind::kService:
      return GetService(target, value);
  }
  return Read::kUnknown;
}

MachineState::Write PlatformMachineState::Set(const Target& target, const Value& value) {
  switch (target.kind) {
    case Kind::kActivePlan: {
      if (!PowerAvailable()) return Write::kFailed;
      const std::uint32_t error = platform_.power.SetActivePlan(value.plan);
      // Activating a plan that does not exist is kGone; every other error is kFailed.
      if (error == platform::kErrorFileNotFound) return Write::kGone;
      return error == kErrorSuccess ? Write::kOk : Write::kFailed;
    }
    case Kind::kPowerSetting: {
      if (!PowerAvailable()) return Write::kFailed;
      const std::uint32_t error =
          platform_.power.WriteValueIndex(target.source, target.plan, target.subgroup,
                                          target.setting, static_cast<std::uint32_t>(value.number));
      if (error == platform::kErrorFileNotFound) return Write::kGone;
      if (error != kErrorSuccess) return Write::kFailed;
      // A value written to the active plan takes effect only once the plan
      // is applied again; once for all values written together.
      platform::Guid active{};
      // The active plan is read after the write. If that read fails, `reapply_` stays as it was.
      if (platform_.power.ActivePlan(&active) == kErrorSuccess && active == target.plan) {
        reapply_ = true;
      }
      return Write::kOk;
    }
    case Kind::kProcess:
      return SetProcess(target, value);
    case Kind::kService:
      return SetService(target, value);
  }
  return Write::kFailed;
}

// The flag is cleared before the command starts and the start's result is not checked, so a later
// Flush runs it only after another write to the active plan.
void PlatformMachineState::Flush() {
  if (!reapply_) return;
  reapply_ = false;
  platform::StartWithCommandLine(platform_.processes,
                                 platform_.system.SystemFolder() + L"\\powercfg.exe",
                                 L"-setactive scheme_current", L"");
}

MachineState::Read PlatformMachineState::GetProcess(const Target& target, Value* value) {
  auto handle = platform_.processes.Open(target.pid, platform::kProcessQueryInformation);
  // Any failure to open the process is reported as kGone.
  if (!handle) return Read::kGone;
  switch (target.attribute) {
    case Attribute::kPriorityClass: {
      const std::uint32_t priority_class = platform_.processes.PriorityClass(*handle);
      // A priority class of 0 means the query failed.
      if (priority_class == 0) return Read::kUnknown;
      value->number = priority_class;
      return Read::kOk;
    }
    case Attribute::kAffinity: {
      std::uint64_t mask = 0;
      // The system mask is read alongside and then discarded; only the process mask is the value.
      std::uint64_t system = 0;
      if (!platform_.processes.AffinityMask(*handle, &mask, &system)) return Read::kUnknown;
      value->number = mask;
      return Read::kOk;
    }
    case Attribute::kIoPriority: {
      const auto io = process::QueryIoPriority(platform_.native, *handle);
      if (!io) return Read::kUnknown;
      value->number = *io;
      return Read::kOk;
    }
    case Attribute::kMemoryPriority: {
      const auto page = process::QueryPagePriority(platform_.native, *handle);
      if (!page) return Read::kUnknown;
      value->number = *page;
      return Read::kOk;
    }
    case Attribute::kBoostDisabled: {
      bool disabled = false;
      if (!platform_.processes.PriorityBoostDisabled(*handle, &disabled)) return Read::kUnknown;
      value->number = disabled ? 1 : 0;
      return Read::kOk;
    }
    // kNone has nothing to read and falls through to kUnknown.
    case Attribute::kNone:
      break;
  }
  return Read::kUnknown;
}

MachineState::Write PlatformMachineState::SetProcess(const Target& target, const Value& value) {
  auto handle = platform_.processes.Open(target.pid, platform::kProcessSetInformation);
  if (!handle) return Write::kGone;
  // Every attribute except affinity takes the low 32 bits; affinity is written with the full
  // 64-bit mask.
  const auto number32 = static_cast<std::uint32_t>(value.number);
  bool done = false;
  switch (target.attribute) {
    case Attribute::kPriorityClass:
      done = platform_.processes.SetPriorityClass(*handle, number32);
      break;
    case Attribute::kAffinity:
      done = platform_.processes.SetAffinityMask(*handle, value.number);
      break;
    case Attribute::kIoPriority:
      done = process::SetIoPriority(platform_.native, *handle, number32);
      break;
    case Attribute::kMemoryPriority:
      done = process::SetPagePriority(platform_.native, *handle, number32);
      break;
    case Attribute::kBoostDisabled:
      // Any nonzero number passes true, in line with GetProcess reading a disabled boost as 1.
      done = platform_.processes.SetPriorityBoost(*handle, value.number != 0);
      break;
    case Attribute::kNone:
      break;
  }
  return done ? Write::kOk : Write::kFailed;
}

MachineState::Read PlatformMachineState::GetService(const Target& target, Value* value) {
  bool missing = false;
  const std::optional<std::uint32_t> state = services_.ServiceState(target.service, &missing);
  // `missing` separates a service that does not exist (kGone) from a query that failed (kUnknown).
  if (!state) return missing ? Read::kGone : Read::kUnknown;
  // Running and start-pending both read as 1; every other state reads as 0, so a service that is
  // stopping counts as stopped.
  value->number =
      *state == platform::kServiceRunning || *state == platform::kServiceStartPending ? 1 : 0;
  return Read::kOk;
}

MachineState::Write PlatformMachineState::SetService(const Target& target, const Value& value) {
  // 0 asks for the service to stop; any other number asks for it to run.
  if (value.number == 0) {
    return services_.StopWhenStarted(target.service) ? Write::kOk : Write::kFailed;
  }
  // Somebody disabled it meanwhile: it is not the engine's to start.
  if (services_.IsServiceDisabled(target.service)) return Write::kGone;
  return services_.StartAfterStop(target.service) ? Write::kOk : Write::kFailed;
}

// nullopt when no snapshot can be taken. Otherwise true only when both the id and the creation
// time match: an id now used by a process with another creation time counts as not running.
std::optional<bool> PlatformMachineState::ProcessRuns(platform::Pid pid,
                                                      platform::FileTime created) {
  if (!snapshot_) {
    // Creation times come from the snapshot: some systems report the
    // caller's own times for another process's handle.
    const process::TpaList tpa;
    process::ProcessEnumerator enumerator(platform_, tpa);
    std::set<std::pair<platform::Pid, platform::FileTime>> seen;
    const bool taken = enumerator.WalkSnapshot([&](const process::SnapshotEntry& entry) {
      seen.emplace(entry.pid(), entry.creation_time());
    });
    if (!taken) return std::nullopt;
    snapshot_ = std::move(seen);
  }
  return snapshot_->contains({pid, created});
}

}  // namespace zp::ledger
