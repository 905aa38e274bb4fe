// The engine's one hidden window. It lives on an idle-priority thread of its
// own and does three things: it lets Windows end the engine cleanly at
// log-off, it measures how responsive the desktop is (its timer arrives late
// when the processors are busy), and it answers the companion programs'
// queries about the last hour of responsiveness, memory load and processor
// use. A supervisor thread builds it, and tears it down and builds it again
// when a companion signals the rebuild event; the history outlives rebuilds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/responsiveness.h"
#include "platform/platform.h"

namespace zp::engine {

inline constexpr const wchar_t* kWindowClassName = L"zurBackgroundClass3";
inline constexpr const wchar_t* kWindowName = L"zurBackgroundWindow3";
// Exists while the window exists.
inline constexpr const wchar_t* kWindowPresentEvent =
    L"Local\\{c8727b4d-5f18-4de7-9e9d-0b0641c57e71}";
// Ends the supervisor.
inline constexpr const wchar_t* kWindowStopEvent = L"Local\\{ce6c1983-83d0-45db-891c-1db345c17fa6}";
// A companion's request to tear the window down and build it again.
inline constexpr const wchar_t* kWindowRebuildEvent =
    L"Local\\{751f922b-cafb-4602-ba53-137ef88f82ac}";

inline constexpr std::uint32_t kWindowClassStyle = 3;      // redraw on either size change
inline constexpr std::uint32_t kWindowBackground = 6;      // system colour index 5, plus one
inline constexpr std::uint32_t kWindowStyle = 0x00CF0000;  // overlapped window, never shown
inline constexpr std::uint64_t kResponsivenessTimer = 35216;
inline constexpr std::uint32_t kResponsivenessTimerMs = 72;

// The companions' queries.
// wParam and lParam: the high and low halves of a FILETIME. Time 0 answers
// the current responsiveness; another time the history sample that covers
// it (processor use × 2^24 + memory load × 2^16 + responsiveness), or the
// history's negative lookup result.
inline constexpr std::uint32_t kQueryHistory = platform::kWmUser + 1;
// The high and the low half of the time in the history's last place.
inline constexpr std::uint32_t kQueryLastSlotHigh = platform::kWmUser + 2;
inline constexpr std::uint32_t kQueryLastSlotLow = platform::kWmUser + 3;
// The newest sample, packed as above; 0 while there is none.
inline constexpr std::uint32_t kQueryNewest = platform::kWmUser + 4;

// The time a history query names: each parameter carries 32 bits, whatever
// the sender's sign extension put above them.
std::uint64_t QueryTime(std::uint64_t wparam, std::int64_t lparam);

// What a companion reads from a running engine's window: the responsiveness
// now, in percent; nullopt when no window answers within `timeout_ms`.
std::optional<std::uint32_t> QueryEngineResponsiveness(platform::Platform& platform,
                                                       std::uint32_t timeout_ms);

class WindowSupervisor {
 public:
  explicit WindowSupervisor(platform::Platform& platform);
  // Does not stop the threads; Stop does.
  ~WindowSupervisor();
  WindowSupervisor(const WindowSupervisor&) = delete;
  WindowSupervisor& operator=(const WindowSupervisor&) = delete;

  // Creates the stop and rebuild events and starts the supervisor, which
  // builds the window at once. False when either cannot be made; the engine
  // then governs without the window.
  bool Start();
  // Signals the stop event and waits for the supervisor and the newest
  // window thread; a window thread that has not ended within the wait and
  // a grace is left to end with the engine, never ended by force.
  void Stop();

  // The window now, 0 while there is none.
  std::uint64_t window() const;
  std::uint32_t responsiveness() const;
  const ResponsivenessHistory& history() const;

  static constexpr std::uint32_t kDestroyWaitMs = 1000;
  static constexpr std::uint32_t kStopWaitMs = 1500;
  static constexpr std::uint32_t kStopGraceMs = 5000;
  static constexpr std::uint32_t kSamplerPeriodMs = 1000;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<platform::Thread> thread_;
};

}  // namespace zp::engine
