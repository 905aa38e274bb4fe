// What a subsystem may know of one managed process: who it is and its
// record. Subsystems get this view and their own state for the process,
// never the engine's whole entry or table.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"
#include "process/process_record.h"

namespace zp::process {

struct ProcessView {
  platform::Pid pid;
  const std::wstring& name;   // display name used for rule matching
  const std::wstring& path;   // full image path; empty while not known
  const std::wstring& owner;  // owner account, or the session's user, or empty
  ProcessRecord& record;
  // Display name of the parent when the engine manages it, else empty.
  std::wstring_view parent_name;
  // The process triggered high-performance mode; such a process is never
  // restrained.
  bool high_performance = false;
};

}  // namespace zp::process
