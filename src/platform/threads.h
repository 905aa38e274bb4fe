#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/sync.h"
#include "platform/types.h"

namespace zp::platform {

// A thread of the calling process. It is a Waitable (signalled once the
// thread has ended); destroying the object closes the handle and does not
// stop the thread.
class Thread : public Waitable {
 public:
  virtual Tid Id() const = 0;
  // False while the thread still runs.
  virtual bool ExitCode(std::uint32_t* code) = 0;
  virtual bool Terminate(std::uint32_t exit_code) = 0;
  virtual bool SetPriority(int priority) = 0;
  // GetThreadPriority; kThreadPriorityErrorReturn on failure.
  virtual int Priority() = 0;
};

inline constexpr int kThreadPriorityErrorReturn = 0x7FFFFFFF;
inline constexpr std::uint32_t kThreadSetInformation = 0x0020;
inline constexpr std::uint32_t kThreadQueryInformation = 0x0040;

class Threads {
 public:
  virtual ~Threads() = default;
  // Starts `body` on a new thread; its return value is the thread's exit
  // code. Null when the thread cannot be created.
  virtual std::unique_ptr<Thread> Create(std::function<std::uint32_t()> body) = 0;
  // OpenThread on any thread of the machine; null on failure. Destroying the
  // object closes the handle.
  virtual std::unique_ptr<Thread> Open(Tid tid, std::uint32_t access) = 0;
  virtual Tid CurrentId() = 0;
  virtual bool SetCurrentPriority(int priority) = 0;
  virtual int CurrentPriority() = 0;
  // Dynamic priority boost of the calling thread.
  virtual bool SetCurrentPriorityBoost(bool disable) = 0;
};

}  // namespace zp::platform
