/*
 * Reads the journal's notes of processes that a previous engine left restrained and walks a fresh
 * process snapshot. Each running process whose id and creation time match a note gets back its
 * priority class (with its boost setting), affinity and I/O priority, each only as far as the note
 * marks that value as changed. The notes are deleted once the whole snapshot has been walked. When
 * the snapshot cannot be started they are kept for the next start. The count returned is the
 * number of matches where something was given back.
 */
#include "restraint/restraint_recovery.h"

#include <memory>
#include <vector>

#include "log/debug_trace.h"
#include "process/give_back.h"

namespace zp::restraint {

namespace {

// True when anything was given back.
bool GiveBack(const config::RestrainedProcessNote& note, process::ProcessRecord& record) {
  bool gave = false;
  if (note.class_changed &&
      process::GiveBackIfStillOurs(
          note.restraint_class, note.prior_class, [&] { return record.PriorityClass(); },
          [&](std::uint32_t prior) { return record.SetPriorityClass(prior); })) {
    // The boost went with the class.
    record.EnableBoost(!note.prior_boost_disabled);
    gave = true;
  }
  if (note.affinity_changed &&
      process::GiveBackIfStillOurs(
          note.restraint_affinity, note.prior_affinity, [&] { return record.Affinity(); },
          [&](std::uint64_t prior) { return record.SetAffinity(prior); })) {
    gave = true;
  }
  if (note.io_changed) {
    std::uint32_t io = 0;
    // I/O priority goes back only when it can be read and still equals the value the restraint
    // set; a failed read or a changed value leaves it as it is.
    if (record.IoPriority(&io) && io == note.restraint_io && record.SetIoPriority(note.prior_io)) {
      gave = true;
    }
  }
  return gave;
}

}  // namespace

int GiveBackRestraintsOfKilledEngine(platform::Platform& platform, config::RecoveryJournal& journal,
                                     process::ProcessEnumerator& enumerator) {
  std::vector<config::RestrainedProcessNote> notes = journal.ReadRestrainedProcesses();
  // An empty journal returns before anything is enumerated or deleted.
  if (notes.empty()) return 0;
  int given = 0;
  auto record = enumerator.First();
  // Without a snapshot nothing is known: the note waits for the next start.
  if (!record) return 0;
  for (; record; record = enumerator.Advance(std::move(record))) {
    for (const config::RestrainedProcessNote& note : notes) {
      // A reused id with another creation time is another process.
      if (note.pid != record->pid() || note.creation_time != record->creation_time()) continue;
      if (GiveBack(note, *record)) {
        ++given;
        log::Trace(platform.debug,
                   L"ZPGovernor: gave back %s (%u), left restrained by an engine that did not "
                   L"shut down",
                   record->image_name(), note.pid);
      }
    }
  }
  // Notes whose process no longer runs are dropped here too, so a process is never looked for at a
  // later start.
  journal.DeleteRestrainedProcesses();
  return given;
}

}  // namespace zp::restraint
