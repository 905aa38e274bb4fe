// After a kill: the processes a previous engine left restrained get back
// what it changed, as its journal describes.
#pragma once

#include "config/recovery_journal.h"
#include "platform/platform.h"
#include "process/process_enumerator.h"

namespace zp::restraint {

// For each process in the journal that still runs (same id, same creation
// time), every value the restraint changed is given back if the process
// still holds the value the restraint set; a value somebody changed since
// stays. The journal's note is cleared afterwards. Returns how many
// processes got something back.
int GiveBackRestraintsOfKilledEngine(platform::Platform& platform, config::RecoveryJournal& journal,
                                     process::ProcessEnumerator& enumerator);

}  // namespace zp::restraint
