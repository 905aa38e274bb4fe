// Events, mutexes, waits and threads of the calling process.
#include <string>
#include <vector>

#include "platform/win32/backend.h"

namespace zp::platform::win32 {
namespace {

// Null for an empty name: the object is then unnamed.
const wchar_t* NameOrNull(const std::wstring& name) {
  return name.empty() ? nullptr : name.c_str();
}

class Win32Event final : public Event, public HandleCarrier {
 public:
  explicit Win32Event(UniqueHandle handle) : handle_(std::move(handle)) {}
  HANDLE NativeHandle() const override { return handle_.Get(); }
  bool Set() override { return ::SetEvent(handle_.Get()) != FALSE; }
  bool Reset() override { return ::ResetEvent(handle_.Get()) != FALSE; }

 private:
  UniqueHandle handle_;
};

class Win32Mutex final : public Mutex, public HandleCarrier {
 public:
  explicit Win32Mutex(UniqueHandle handle) : handle_(std::move(handle)) {}
  HANDLE NativeHandle() const override { return handle_.Get(); }
  bool Release() override { return ::ReleaseMutex(handle_.Get()) != FALSE; }

 private:
  UniqueHandle handle_;
};

class Win32Sync final : public Sync {
 public:
  std::unique_ptr<Event> CreateEvent(std::wstring_view name, bool manual_reset, bool initially_set,
                                     bool* already_existed) override {
    const std::wstring owned(name);
    // A new object need not clear the last error, so clear it first.
    ::SetLastError(ERROR_SUCCESS);
    UniqueHandle handle(::CreateEventW(nullptr, manual_reset, initially_set, NameOrNull(owned)));
    const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    if (!handle) return nullptr;
    if (already_existed != nullptr) *already_existed = existed;
    return std::make_unique<Win32Event>(std::move(handle));
  }

  std::unique_ptr<Event> OpenEvent(std::wstring_view name, std::uint32_t access) override {
    UniqueHandle handle(::OpenEventW(access, FALSE, std::wstring(name).c_str()));
    if (!handle) return nullptr;
    return std::make_unique<Win32Event>(std::move(handle));
  }

  std::unique_ptr<Mutex> CreateMutex(std::wstring_view name, bool initially_owned,
                                     bool* already_existed) override {
    const std::wstring owned(name);
    ::SetLastError(ERROR_SUCCESS);
    UniqueHandle handle(::CreateMutexW(nullptr, initially_owned, NameOrNull(owned)));
    const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    if (!handle) return nullptr;
    if (already_existed != nullptr) *already_existed = existed;
    return std::make_unique<Win32Mutex>(std::move(handle));
  }

  std::unique_ptr<Mutex> OpenMutex(std::wstring_view name, std::uint32_t access) override {
    UniqueHandle handle(::OpenMutexW(access, FALSE, std::wstring(name).c_str()));
    if (!handle) return nullptr;
    return std::make_unique<Win32Mutex>(std::move(handle));
  }

  std::uint32_t Wait(Waitable& object, std::uint32_t timeout_ms) override {
    const HANDLE handle = HandleOf(object);
    if (handle == nullptr) return kWaitFailed;
    return ::WaitForSingleObject(handle, timeout_ms);
  }

  std::uint32_t WaitAny(std::span<Waitable* const> objects, std::uint32_t timeout_ms) override {
    if (objects.empty() || objects.size() > MAXIMUM_WAIT_OBJECTS) {
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return kWaitFailed;
    }
    std::vector<HANDLE> handles;
    handles.reserve(objects.size());
    for (Waitable* object : objects) {
      const HANDLE handle = object == nullptr ? nullptr : HandleOf(*object);
      if (handle == nullptr) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return kWaitFailed;
      }
      handles.push_back(handle);
    }
    return ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                    timeout_ms);
  }
};

class Win32Thread final : public Thread, public HandleCarrier {
 public:
  Win32Thread(UniqueHandle handle, Tid id) : handle_(std::move(handle)), id_(id) {}
  HANDLE NativeHandle() const override { return handle_.Get(); }
  Tid Id() const override { return id_; }
  bool ExitCode(std::uint32_t* code) override {
    // Asked through the handle's state rather than STILL_ACTIVE, which a
    // thread may also return as its real exit code.
    if (::WaitForSingleObject(handle_.Get(), 0) != WAIT_OBJECT_0) return false;
    DWORD value = 0;
    if (!::GetExitCodeThread(handle_.Get(), &value)) return false;
    *code = value;
    return true;
  }
  bool Terminate(std::uint32_t exit_code) override {
    return ::TerminateThread(handle_.Get(), exit_code) != FALSE;
  }
  bool SetPriority(int priority) override {
    return ::SetThreadPriority(handle_.Get(), priority) != FALSE;
  }
  int Priority() override { return ::GetThreadPriority(handle_.Get()); }

 private:
  UniqueHandle handle_;
  Tid id_;
};

using ThreadBody = std::function<std::uint32_t()>;

DWORD WINAPI RunThreadBody(LPVOID parameter) {
  // The thread owns its closure. A thread ended by Terminate leaks it, which
  // is the price of terminating a thread at all.
  const std::unique_ptr<ThreadBody> body(static_cast<ThreadBody*>(parameter));
  return (*body)();
}

class Win32Threads final : public Threads {
 public:
  std::unique_ptr<Thread> Create(std::function<std::uint32_t()> body) override {
    auto closure = std::make_unique<ThreadBody>(std::move(body));
    DWORD id = 0;
    UniqueHandle handle(::CreateThread(nullptr, 0, &RunThreadBody, closure.get(), 0, &id));
    if (!handle) return nullptr;
    closure.release();  // now the thread's
    return std::make_unique<Win32Thread>(std::move(handle), id);
  }
  std::unique_ptr<Thread> Open(Tid tid, std::uint32_t access) override {
    UniqueHandle handle(::OpenThread(access, FALSE, tid));
    if (!handle) return nullptr;
    return std::make_unique<Win32Thread>(std::move(handle), tid);
  }
  Tid CurrentId() override { return ::GetCurrentThreadId(); }
  bool SetCurrentPriority(int priority) override {
    return ::SetThreadPriority(::GetCurrentThread(), priority) != FALSE;
  }
  int CurrentPriority() override { return ::GetThreadPriority(::GetCurrentThread()); }
  bool SetCurrentPriorityBoost(bool disable) override {
    return ::SetThreadPriorityBoost(::GetCurrentThread(), disable) != FALSE;
  }
};

}  // namespace

HANDLE HandleOf(const Waitable& object) {
  const auto* carrier = dynamic_cast<const HandleCarrier*>(&object);
  if (carrier == nullptr) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return carrier->NativeHandle();
}

std::unique_ptr<Sync> MakeSync() {
  return std::make_unique<Win32Sync>();
}
std::unique_ptr<Threads> MakeThreads() {
  return std::make_unique<Win32Threads>();
}

}  // namespace zp::platform::win32
