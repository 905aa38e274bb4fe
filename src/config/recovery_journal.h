// The recovery journal: every temporary change the engine makes to the
// machine is noted here before it is made, and the note is cleared only once
// the change has been given back. A start that finds notes left behind (the
// engine was killed) gives back what they describe.
//
// Every note lives under HKEY_CURRENT_USER\Software\ProcessQuarl, except the
// idle power saver's plan name, which companion programs look for in a file
// (IdleSaverNote).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/guid.h"
#include "config/idle_saver_note.h"
#include "config/registry_values.h"
#include "platform/platform.h"
#include "platform/registry.h"

namespace zp::config {

// Core parking lifted on a plan: the plan's name and the minimum-unparked
// cores values to write back. Companion programs read these names.
inline constexpr const wchar_t* kCoreParkingSavedValue = L"PQCPRN";
inline constexpr const wchar_t* kCoreParkingPlanValue = L"PQCPPWRGUID";
inline constexpr const wchar_t* kCoreParkingAcValue = L"PQACR";
inline constexpr const wchar_t* kCoreParkingDcValue = L"PQDCR";
// The plan active before the first power-plan rule took effect.
inline constexpr const wchar_t* kFailsafePlanValue = L"FailsafeApp";
// The plan active before the engine entered its high-performance plan.
inline constexpr const wchar_t* kHighPerfPriorPlanValue = L"HighPerfPriorPlan";
// The processes under restraint, with what to give back to each.
inline constexpr const wchar_t* kRestrainedProcessesValue = L"RestrainedProcesses";
// While an activity profile is active: the plan active before it, and the
// services it stopped (UTF-16 names, each ended by a null).
inline constexpr const wchar_t* kProfilePriorPlanValue = L"KTPriorPlan";
inline constexpr const wchar_t* kProfileStoppedServicesValue = L"KTStoppedServices";

// The longest plan name the core-parking note holds, in characters.
inline constexpr std::size_t kMaxCoreParkingPlanChars = 2'046;

struct CoreParkingNote {
  std::wstring plan;  // the plan's friendly name
  // The values to write back; nullopt when the note lacks one.
  std::optional<std::uint32_t> ac;
  std::optional<std::uint32_t> dc;
};

// One restrained process: who it is (id and creation time, so a reused id
// is never mistaken for it) and, for each thing the restraint changed, the
// value it set and the value to give back.
struct RestrainedProcessNote {
  std::uint32_t pid = 0;
  std::uint64_t creation_time = 0;  // FILETIME
  bool class_changed = false;
  std::uint32_t restraint_class = 0;
  std::uint32_t prior_class = 0;
  bool prior_boost_disabled = false;
  bool affinity_changed = false;
  std::uint64_t restraint_affinity = 0;
  std::uint64_t prior_affinity = 0;
  bool io_changed = false;
  std::uint32_t restraint_io = 0;
  std::uint32_t prior_io = 0;

  friend bool operator==(const RestrainedProcessNote&, const RestrainedProcessNote&) = default;
};

// The restrained-process value is a run of fixed little-endian records of
// this many bytes: pid u32, flags u32 (1 class, 2 affinity, 4 I/O, 8 prior
// boost disabled), creation time u64, restraint class u32, prior class u32,
// restraint affinity u64, prior affinity u64, restraint I/O u32, prior I/O
// u32.
inline constexpr std::size_t kRestrainedRecordSize = 48;

std::vector<std::byte> EncodeRestrainedProcesses(std::span<const RestrainedProcessNote> notes);
// nullopt when the bytes are not a whole number of records (or none).
std::optional<std::vector<RestrainedProcessNote>> DecodeRestrainedProcesses(
    std::span<const std::byte> bytes);

class RecoveryJournal {
 public:
  explicit RecoveryJournal(platform::Platform& platform)
      : registry_(platform.registry), idle_saver_(platform) {}

  // What a read found.
  enum class Found { kNone, kNote, kMalformed };

  // Core parking. The four values are written with PQCPRN last, so a note
  // is complete only once it carries PQCPRN: true when all four were
  // written; otherwise whatever was written is taken away again.
  bool SaveCoreParking(const CoreParkingNote& note);
  // kNone without PQCPRN. kMalformed (and all four values deleted) when
  // PQCPRN is there but not 1 as a DWORD, or the plan name is missing,
  // empty, too long or not a string. kNote otherwise, with the AC and DC
  // values that could be read.
  Found ReadCoreParking(CoreParkingNote* note);
  // True when all four values are gone.
  bool DeleteCoreParking();

  // FailsafeApp: 16 bytes. A value of any other size is deleted on read.
  bool StoreFailsafePlan(const Guid& plan);
  std::optional<Guid> ReadFailsafePlan();
  bool DeleteFailsafePlan();

  // The plan to go back to after high-performance mode; the same rules.
  bool StoreHighPerfPriorPlan(const Guid& plan);
  std::optional<Guid> ReadHighPerfPriorPlan();
  bool DeleteHighPerfPriorPlan();

  // The restrained processes, rewritten whole whenever the set changes;
  // an empty set deletes the value. Reading a value of a wrong size (or
  // type) deletes it and gives no notes.
  bool StoreRestrainedProcesses(std::span<const RestrainedProcessNote> notes);
  std::vector<RestrainedProcessNote> ReadRestrainedProcesses();
  bool DeleteRestrainedProcesses();

  // The activity profile's plan to go back to; the same rules.
  bool StoreProfilePriorPlan(const Guid& plan);
  std::optional<Guid> ReadProfilePriorPlan();
  bool DeleteProfilePriorPlan();
  // The services an activity profile stopped, to be started again; an empty
  // list deletes the value. A value of another type is deleted on read.
  bool StoreProfileStoppedServices(std::span<const std::wstring> services);
  std::vector<std::wstring> ReadProfileStoppedServices();
  bool DeleteProfileStoppedServices();

  // The plan the idle power saver goes back to: its name in a file, its GUID
  // beside it in the registry.
  IdleSaverNote& idle_saver() { return idle_saver_; }

 private:
  bool StoreGuid(const wchar_t* name, const Guid& plan);
  std::optional<Guid> ReadGuid(const wchar_t* name);
  bool Delete(const wchar_t* name);

  platform::Registry& registry_;
  IdleSaverNote idle_saver_;
};

}  // namespace zp::config
