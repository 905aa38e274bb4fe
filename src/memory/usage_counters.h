// Running totals of what the engine did, kept as per-user registry values
// for companion programs. Every read-modify-write runs under one named
// mutex shared by every thread and process that updates them; two change
// events tell readers after each update.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/platform.h"

namespace zp::memory {

inline constexpr const wchar_t* kCountersKey = L"Software\\Corvanta";
inline constexpr const wchar_t* kCountersChanged = L"{6680f2d7-15ad-4957-a4a4-c254c176f4fd}";
inline constexpr const wchar_t* kCountersChanged2 = L"{6680f2d7-15ad-4957-a4a4-c254c176f4fd}-2";
// The day of the month of the last trim (for companion programs), and its
// whole date (yyyymmdd), which decides when "today" begins again.
inline constexpr const wchar_t* kLastDayValue = L"TrimvaneLastDateDay";
inline constexpr const wchar_t* kLastDateValue = L"TrimvaneLastDate";
inline constexpr const wchar_t* kCountersMutex = L"{63e5d1a5-8f85-462f-a3f3-cc3f80f33155}";
// How long an update waits for the mutex. A companion program that hangs
// while it holds the mutex must not stall the engine's thread: past this the
// update is written without the mutex, and later updates only try the mutex
// (no wait) until it is free again.
inline constexpr std::uint32_t kCountersMutexWaitMs = 1000;

class UsageCounters {
 public:
  explicit UsageCounters(platform::Platform& platform);
  ~UsageCounters();
  UsageCounters(const UsageCounters&) = delete;
  UsageCounters& operator=(const UsageCounters&) = delete;

  bool AddRestraints(std::uint32_t amount) { return Add(L"Restraints", amount); }
  bool AddDuration(std::uint64_t ms) { return Add(L"Duration", ms); }
  bool AddThreads(std::uint32_t amount) { return Add(L"Threads", amount); }
  bool AddTrimvaneRuns(std::uint64_t amount) { return Add(L"TrimvaneRuns", amount); }
  bool AddTrimvaneProcesses(std::uint64_t amount) { return Add(L"TrimvaneProcesses", amount); }
  bool AddEnergySaverMode(std::uint64_t amount) { return Add(L"EnergySaverMode", amount); }
  bool AddHighPerfMode(std::uint64_t amount) { return Add(L"HPMode", amount); }
  // An activity profile was entered.
  bool AddProfileInducement() { return Add(L"VolturnInducementCount", 1); }
  // Runs the daily reset, then adds to today's and the overall total.
  bool AddTrimmedMegabytes(std::uint64_t megabytes);
  // Written without the mutex; both events are signalled either way.
  bool SetLastRestraintTime(platform::FileTime time) { return SetTime(L"LastRestraintTime", time); }
  bool SetLastTrimTime(platform::FileTime time) { return SetTime(L"LastTrimTime", time); }
  // A new day of the month deletes TrimvaneMegabytesToday; true when it
  // recorded a new day.
  bool DailyReset();

  // `count` ended restraints of one process: their number, their total
  // duration, the process's threads once per restraint, and the time.
  void RecordRestraints(std::uint32_t count, std::uint64_t duration_ms, std::uint32_t threads);

  // A value as a 64-bit number (a 4-byte value fills the low half); 0 when
  // missing.
  std::uint64_t Read(std::wstring_view name);

 private:
  bool Add(std::wstring_view name, std::uint64_t amount);
  // Takes the update mutex within the bound above; false when the update
  // goes on without it.
  bool Lock(std::wstring_view name);
  bool Write(std::wstring_view name, std::uint64_t value);
  std::optional<std::uint32_t> ReadDword(std::wstring_view name);
  bool SetTime(std::wstring_view name, platform::FileTime time);
  void Signal();

  platform::Platform& platform_;
  std::unique_ptr<platform::Event> changed_;
  std::unique_ptr<platform::Event> changed2_;
  std::unique_ptr<platform::Mutex> mutex_;
  // The last wait for the mutex timed out.
  bool mutex_stuck_ = false;
};

}  // namespace zp::memory
