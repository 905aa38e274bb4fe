#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/types.h"

namespace zp::platform {

// Anything a thread can wait on. Destroying the object closes the handle.
class Waitable {
 public:
  virtual ~Waitable() = default;
};

class Event : public Waitable {
 public:
  virtual bool Set() = 0;
  virtual bool Reset() = 0;
};

class Mutex : public Waitable {
 public:
  virtual bool Release() = 0;
};

// Named events and mutexes, and waits. Names keep their namespace prefix:
// "Local\x" and a bare "x" are the same object in the caller's session,
// "Global\x" is another one. An empty name makes an unnamed object.
class Sync {
 public:
  virtual ~Sync() = default;
  // Creates the event or opens the existing one of that name (then
  // *already_existed is set and the reset mode and state are those of the
  // existing object). Null on failure.
  virtual std::unique_ptr<Event> CreateEvent(std::wstring_view name, bool manual_reset,
                                             bool initially_set,
                                             bool* already_existed = nullptr) = 0;
  // Opens an existing event; null when none of that name exists or the
  // access is refused.
  virtual std::unique_ptr<Event> OpenEvent(std::wstring_view name, std::uint32_t access) = 0;
  virtual std::unique_ptr<Mutex> CreateMutex(std::wstring_view name, bool initially_owned,
                                             bool* already_existed = nullptr) = 0;
  virtual std::unique_ptr<Mutex> OpenMutex(std::wstring_view name, std::uint32_t access) = 0;

  // kWaitObject0, kWaitAbandoned0, kWaitTimeout or kWaitFailed.
  virtual std::uint32_t Wait(Waitable& object, std::uint32_t timeout_ms) = 0;
  // Waits for any one of the objects: kWaitObject0 + index of the first
  // signalled one, kWaitAbandoned0 + index, kWaitTimeout or kWaitFailed.
  virtual std::uint32_t WaitAny(std::span<Waitable* const> objects, std::uint32_t timeout_ms) = 0;
};

}  // namespace zp::platform
