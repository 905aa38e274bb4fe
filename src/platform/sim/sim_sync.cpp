// Named events and mutexes and the waits, as one simulated process sees
// them; and the handle every simulated kernel object is reached through.
#include <algorithm>

#include "platform/sim/sim_views.h"

namespace zp::sim {

using namespace platform;  // the Windows constants read better unqualified here

namespace {

using Lock = std::unique_lock<std::mutex>;

// An event reached through a handle; its state lives in the shared EventObject, so every handle
// created or opened on the same name sees the same flag.
class SimEvent final : public Event, public Handle {
 public:
  using Handle::Handle;
  bool Set() override {
    std::lock_guard<std::mutex> lk(m.mu);
    // In this file SimEvent is only made from objects created or opened with kind kEvent, so the
    // cast always finds an EventObject.
    static_cast<EventObject&>(*object).set = true;
    // Reevaluate runs while mu is still held, so other threads see the flag change and the
    // machine's recheck as one step.
    m.Reevaluate();
    return true;
  }
  bool Reset() override {
    std::lock_guard<std::mutex> lk(m.mu);
    static_cast<EventObject&>(*object).set = false;
    return true;
  }
};

class SimMutex final : public Mutex, public Handle {
 public:
  using Handle::Handle;
  // Fails for any thread other than the owner. Each Acquire by the owner needs its own Release: a
  // mutex taken twice keeps its owner after the first Release (recursion 2 to 1) and is freed only
  // by the second.
  bool Release() override {
    std::lock_guard<std::mutex> lk(m.mu);
    auto& mutex = static_cast<MutexObject&>(*object);
    SimThread* self = m.Current();
    if (mutex.owner != self) return false;
    if (--mutex.recursion > 0) return true;
    mutex.owner = nullptr;
    // Every entry for this mutex is dropped from the thread's owned list, matched by the object's
    // address.
    auto& owned = self->owned;
    owned.erase(std::remove_if(owned.begin(), owned.end(),
                               [&](const auto& o) { return o.get() == &mutex; }),
                owned.end());
    // Reevaluate is reached only once the mutex is fully released.
    m.Reevaluate();
    return true;
  }
};

// Resolves a Waitable to its kernel object; anything not derived from Handle gives null, which the
// waits turn into kWaitFailed.
std::shared_ptr<KObject> ObjectOf(Waitable& w) {
  auto* h = dynamic_cast<Handle*>(&w);
  if (!h) return nullptr;
  // Waiting on a process needs a handle opened with SYNCHRONIZE.
  if (auto* p = dynamic_cast<SimProcessHandle*>(h); p && (p->access & kSynchronize) == 0)
    return nullptr;
  return h->object;
}

}  // namespace

// The count is raised without taking mu; the handles in this file are built while their creator
// already holds it.
Handle::Handle(Machine& machine, std::shared_ptr<KObject> o) : m(machine), object(std::move(o)) {
  ++object->handles;
}

Handle::~Handle() {
  // Takes mu itself, so a thread that already holds m.mu must not destroy a handle.
  std::lock_guard<std::mutex> lk(m.mu);
  m.CloseHandle(*object);
}

// --- Sync --------------------------------------------------------------------

std::shared_ptr<KObject> SimSync::CreateNamed(std::wstring_view name, KObject::Kind kind,
                                              const std::function<std::shared_ptr<KObject>()>& make,
                                              bool* already_existed) {
  // Called with m.mu held. An empty name makes an unnamed object that is never registered, so each
  // such call gives a fresh object.
  if (already_existed) *already_existed = false;
  if (name.empty()) return make();
  const SimProcess* p = m.Find(pid);
  // Names are kept per session: the key pairs the name with the caller's session, or session 0 if
  // the caller's process is not found.
  auto key = Machine::NameKey(name, p ? p->session : 0);
  if (auto it = m.names.find(key); it != m.names.end()) {
    if (it->second->kind != kind) return nullptr;  // the name belongs to another type
    if (already_existed) *already_existed = true;
    // An existing object is returned as it is and make is not run, so creation arguments such as
    // an event's initial state do not apply to it.
    return it->second;
  }
  auto object = make();
  object->name_key = key;
  m.names[key] = object;
  return object;
}

std::shared_ptr<KObject> SimSync::OpenNamed(std::wstring_view name, KObject::Kind kind) {
  // An empty name never opens anything, and a name held by another kind of object fails the same
  // as a missing one.
  if (name.empty()) return nullptr;
  const SimProcess* p = m.Find(pid);
  auto it = m.names.find(Machine::NameKey(name, p ? p->session : 0));
  if (it == m.names.end() || it->second->kind != kind) return nullptr;
  return it->second;
}

std::unique_ptr<Event> SimSync::CreateEvent(std::wstring_view name, bool manual_reset,
                                            bool initially_set, bool* already_existed) {
  std::lock_guard<std::mutex> lk(m.mu);
  auto object = CreateNamed(
      name, KObject::Kind::kEvent,
      [&] {
        auto e = std::make_shared<EventObject>();
        e->manual_reset = manual_reset;
        e->set = initially_set;
        return std::shared_ptr<KObject>(e);
      },
      already_existed);
  if (!object) return nullptr;
  return std::make_unique<SimEvent>(m, object);
}

std::unique_ptr<Event> SimSync::OpenEvent(std::wstring_view name, std::uint32_t) {
  std::lock_guard<std::mutex> lk(m.mu);
  auto object = OpenNamed(name, KObject::Kind::kEvent);
  if (!object) return nullptr;
  return std::make_unique<SimEvent>(m, object);
}

std::unique_ptr<Mutex> SimSync::CreateMutex(std::wstring_view name, bool initially_owned,
                                            bool* already_existed) {
  std::lock_guard<std::mutex> lk(m.mu);
  // A local flag is used because already_existed may be null while the ownership test below still
  // needs the answer.
  bool existed = false;
  auto object = CreateNamed(
      name, KObject::Kind::kMutex,
      [] { return std::shared_ptr<KObject>(std::make_shared<MutexObject>()); }, &existed);
  if (already_existed) *already_existed = existed;
  if (!object) return nullptr;
  // Ownership is asked for only of a new mutex, as CreateMutexW does.
  if (initially_owned && !existed) object->Acquire(m.Current());
  return std::make_unique<SimMutex>(m, object);
}

std::unique_ptr<Mutex> SimSync::OpenMutex(std::wstring_view name, std::uint32_t) {
  std::lock_guard<std::mutex> lk(m.mu);
  auto object = OpenNamed(name, KObject::Kind::kMutex);
  if (!object) return nullptr;
  return std::make_unique<SimMutex>(m, object);
}

std::uint32_t SimSync::Wait(Waitable& object, std::uint32_t timeout_ms) {
  auto o = ObjectOf(object);
  if (!o) return kWaitFailed;
  // A unique_lock is used because Machine::WaitAny takes the lock object itself.
  Lock lk(m.mu);
  return m.WaitAny(lk, {std::move(o)}, timeout_ms);
}

std::uint32_t SimSync::WaitAny(std::span<Waitable* const> objects, std::uint32_t timeout_ms) {
  // 64 is the most objects WaitForMultipleObjects accepts; an empty list fails too.
  if (objects.empty() || objects.size() > 64) return kWaitFailed;
  std::vector<std::shared_ptr<KObject>> list;
  for (Waitable* w : objects) {
    auto o = w ? ObjectOf(*w) : nullptr;
    // One null or unresolvable entry fails the whole call before any waiting, e.g. three objects
    // whose second is a process handle without SYNCHRONIZE.
    if (!o) return kWaitFailed;
    list.push_back(std::move(o));
  }
  Lock lk(m.mu);
  return m.WaitAny(lk, std::move(list), timeout_ms);
}

}  // namespace zp::sim
