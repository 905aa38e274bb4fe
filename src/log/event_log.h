// Where subsystems hand the events worth keeping in the log file: a process
// trimmed, a trim pass over, the trim interval changed, and the cycle's own
// events. Handing an event over never blocks on the file; the log writer
// queues it and its own thread writes it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"

namespace zp::log {

// Event codes.
inline constexpr std::uint32_t kEventProcessTrimmed = 81;
inline constexpr std::uint32_t kEventTrimPassDone = 83;
inline constexpr std::uint32_t kEventTrimInterval = 85;
// A disallowed process ended by the rule pass (value 1), or not (value 0).
inline constexpr std::uint32_t kEventDisallowedEnded = 91;
// A new process ended for going past its program's instance limit (value:
// the limit).
inline constexpr std::uint32_t kEventInstanceLimitEnded = 93;

// The cycle's own events about a governed process, each behind its switch
// in the settings: a process admitted (LogProcessExecutions), gone
// (LogProcessTerminations), restrained (LogOutOfControlProcessesRestrained;
// value: its processor use in percent).
inline constexpr std::uint32_t kEventProcessStarted = 95;
inline constexpr std::uint32_t kEventProcessEnded = 97;
inline constexpr std::uint32_t kEventProcessRestrained = 99;

struct LogEvent {
  std::uint32_t code = 0;
  std::wstring user;   // the process's owner, where the event is about one
  std::wstring image;  // the process's image name, likewise
  std::uint64_t value = 0;
  platform::Pid pid = 0;
  std::wstring text;  // the line a reader sees
  std::uint64_t value2 = 0;
};

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Takes the event; true, whatever becomes of it.
  virtual bool Log(const LogEvent& event) = 0;
};

// Takes every event and keeps none: for a part of the engine that has no
// log file (yet).
class NoEventLog final : public EventLog {
 public:
  bool Log(const LogEvent&) override { return true; }
};

}  // namespace zp::log
