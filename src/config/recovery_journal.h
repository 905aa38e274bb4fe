// The note kept beside the change ledger's journal for companion programs:
// core parking lifted on a plan.
//
// Every note lives under HKEY_CURRENT_USER\Software\ProcessQuarl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/guid.h"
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
// Notes of an earlier version, retired: the change ledger notes what they
// did. The plan active before the first power-plan rule, before
// high-performance mode and before an activity profile, the restrained
// processes, and the services a profile stopped.
inline constexpr const wchar_t* kRetiredNotes[] = {L"FailsafeApp", L"HighPerfPriorPlan",
                                                   L"KTPriorPlan", L"RestrainedProcesses",
                                                   L"KTStoppedServices"};

// The longest plan name the core-parking note holds, in characters.
inline constexpr std::size_t kMaxCoreParkingPlanChars = 2'046;

struct CoreParkingNote {
  std::wstring plan;  // the plan's friendly name
  // The values to write back; nullopt when the note lacks one.
  std::optional<std::uint32_t> ac;
  std::optional<std::uint32_t> dc;
};

class RecoveryJournal {
 public:
  explicit RecoveryJournal(platform::Platform& platform) : registry_(platform.registry) {}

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

  // Notes an earlier version kept for what the change ledger now notes: they
  // would describe changes that version made, and are deleted at start-up.
  void DeleteRetiredNotes();

 private:
  bool Delete(const wchar_t* name);

  platform::Registry& registry_;
};

}  // namespace zp::config
