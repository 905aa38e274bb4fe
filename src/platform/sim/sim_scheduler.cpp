// The baton-passing scheduler: which simulated thread runs, waits and their
// results, virtual time jumps, thread start and end.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <sstream>
#include <stdexcept>

#include "platform/sim/sim_internal.h"

namespace zp::sim {

using platform::kInfinite;
using platform::kWaitAbandoned0;
using platform::kWaitFailed;
using platform::kWaitObject0;
using platform::kWaitTimeout;

namespace {

std::string NameOf(const KObject& o) {
  if (!o.name_key) return {};
  std::string prefix = o.name_key->first == kGlobalNamespace ? "Global\\" : "Local\\";
  return " \"" + prefix + Narrow(o.name_key->second) + "\"";
}

}  // namespace

std::string EventObject::Describe() const {
  return std::string(manual_reset ? "manual-reset" : "auto-reset") + " event" + NameOf(*this);
}

std::string MutexObject::Describe() const {
  std::string s = "mutex" + NameOf(*this);
  if (owner) s += " owned by thread " + std::to_string(owner->tid);
  return s;
}

std::string SimThread::Describe() const {
  return "thread " + std::to_string(tid) + (driver ? " (the driver)" : "");
}

std::string SimProcess::Describe() const {
  return "process " + std::to_string(pid) + " (" + Narrow(image) + ")";
}

// Returns whether the mutex was abandoned before this acquisition. The owner taking it again only
// counts recursion and returns false without adding it to owned twice. A new owner records it in
// owned so ThreadEnded can release it, and the abandoned flag is reported once and then cleared.
bool MutexObject::Acquire(SimThread* t) {
  if (owner == t) {
    ++recursion;
    return false;
  }
  owner = t;
  recursion = 1;
  t->owned.push_back(std::static_pointer_cast<MutexObject>(shared_from_this()));
  const bool was_abandoned = abandoned;
  abandoned = false;
  return was_abandoned;
}

// Maps the calling OS thread to its SimThread through by_os_id, which ThreadTop fills; calling
// from an unregistered thread throws logic_error.
SimThread* SimMachine::Impl::Current() const {
  auto it = by_os_id.find(std::this_thread::get_id());
  if (it == by_os_id.end())
    throw std::logic_error("simulated machine called from a thread it does not run");
  return it->second;
}

// Takes t out of the blocked map and clears its wait state if it was blocked, stores the wait
// result and queues it; it does not run it.
void SimMachine::Impl::MakeReady(SimThread* t, std::uint32_t result) {
  if (t->blocked) {
    blocked.erase(t->block_seq);
    t->blocked = false;
    t->waiting_on.clear();
    t->deadline.reset();
    t->polling = false;
  }
  t->result = result;
  ready.push_back(t);
}

void SimMachine::Impl::Reevaluate() {
  // One pass in blocking order is enough: satisfying a wait only ever makes
  // objects less signalled (an auto-reset event clears, a mutex gets an
  // owner), never more.
  for (auto it = blocked.begin(); it != blocked.end();) {
    SimThread* t = it->second;
    ++it;  // MakeReady below erases t's own entry
    for (std::size_t i = 0; i < t->waiting_on.size(); ++i) {
      KObject& o = *t->waiting_on[i];
      if (!o.SignalledFor(t)) continue;
      const bool abandoned = o.Acquire(t);
      // The result is the base code plus the index of the first signalled object in the thread's
      // list, so the third object gives kWaitObject0 + 2, and earlier objects win ties.
      MakeReady(t, (abandoned ? kWaitAbandoned0 : kWaitObject0) + static_cast<std::uint32_t>(i));
      break;
    }
  }
}

// The driver and ended threads are never killed, and a second kill keeps the first code. A blocked
// victim is woken with kWaitFailed so CheckKilled unwinds it when it resumes; a ready or running
// one notices at its next check.
void SimMachine::Impl::Kill(SimThread* t, std::uint32_t code) {
  if (t->ended || t->driver) return;
  if (!t->killed) {
    t->killed = true;
    t->kill_code = code;
  }
  if (t->blocked) MakeReady(t, kWaitFailed);
}

std::optional<std::uint32_t> SimMachine::Impl::CheckKilled(SimThread* self) {
  if (!self->killed) return std::nullopt;
  // Destructors running because of the unwinding must not throw again: their
  // blocking calls fail at once instead.
  if (std::uncaught_exceptions() > 0 || self->finishing) return kWaitFailed;
  // ThreadUnwind unwinds the body and is caught and dropped in ThreadTop.
  throw ThreadUnwind{};
}

std::string SimMachine::Impl::DescribeDeadlock() const {
  std::ostringstream out;
  out << "simulated deadlock at tick " << now_ms << ": every thread waits without a time-out";
  for (const auto& [seq, t] : blocked) {
    out << "\n  thread " << t->tid;
    if (t->driver) {
      out << " (the driver)";
    } else if (const SimProcess* p = Find(t->pid)) {
      out << " of " << p->Describe();
    }
    if (t->waiting_on.empty()) {
      out << " sleeps";
    } else {
      out << " waits on ";
      for (std::size_t i = 0; i < t->waiting_on.size(); ++i)
        out << (i ? ", " : "") << t->waiting_on[i]->Describe();
    }
  }
  return out.str();
}

// Called with the lock held once the caller has stopped running, and loops until a thread is
// chosen. With the ready queue empty it jumps virtual time to the earliest deadline or scheduled
// action, runs due actions, re-evaluates waits and wakes due time-outs. With nothing left to
// happen it reports a deadlock to a blocked driver, or leaves running null.
void SimMachine::Impl::Dispatch(std::unique_lock<std::mutex>& lk, SimThread* caller) {
  // A driver polling in RunUntil looks again each time another thread stops.
  if (driver->blocked && driver->polling && caller != driver) MakeReady(driver, kWaitTimeout);
  for (;;) {
    if (!ready.empty()) {
      running = ready.front();
      ready.pop_front();
      running->cv.notify_one();
      return;
    }
    std::optional<std::uint64_t> next;
    for (const auto& [seq, t] : blocked)
      if (t->deadline && (!next || *t->deadline < *next)) next = t->deadline;
    if (!actions.empty() && (!next || actions.begin()->first < *next))
      next = actions.begin()->first;
    if (!next) {
      if (driver->blocked) {
        // The driver is woken with kWaitFailed and the description, which Resume turns into a
        // Deadlock exception.
        driver->deadlock = DescribeDeadlock();
        MakeReady(driver, kWaitFailed);
        continue;
      }
      running = nullptr;  // nothing can ever run again
      return;
    }
    // max keeps the clock from moving back when the chosen deadline has already passed.
    now_ms = std::max(now_ms, *next);

    // Actions run with the lock released so they can call into the machine; in_action marks that
    // window. An exception is kept in failures for the driver instead of escaping the scheduler,
    // and the action is destroyed before relocking, so its destruction also happens unlocked.
    while (!actions.empty() && actions.begin()->first <= now_ms) {
      auto node = actions.extract(actions.begin());
      std::function<void()> action = std::move(node.mapped().second);
      std::exception_ptr error;
      in_action = true;
      lk.unlock();
      try {
        action();
      } catch (...) {
        error = std::current_exception();
      }
      action = nullptr;
      lk.lock();
      in_action = false;
      if (error) failures.push_back(error);
    }
    // Actions may have signalled objects, so waits are retried before time-outs go out: a thread
    // whose object became signalled at this tick gets the object, not kWaitTimeout.
    Reevaluate();

    // Time-outs due now, in blocking order; the driver last, so that what a
    // simulated thread does at the very tick the driver wakes is already done.
    std::vector<SimThread*> due;
    bool driver_due = false;
    for (const auto& [seq, t] : blocked) {
      if (!t->deadline || *t->deadline > now_ms) continue;
      if (t->driver) {
        driver_due = true;
      } else {
        due.push_back(t);
      }
    }
    for (SimThread* t : due) MakeReady(t, kWaitTimeout);
    // A polling driver is woken on every pass even with no deadline due, so RunUntil can re-check
    // its condition after time moves.
    if (driver_due || (driver->blocked && driver->polling)) MakeReady(driver, kWaitTimeout);
  }
}

// Parks self until an object is acquired, the deadline passes, it is killed or a deadlock is
// found. block_seq orders the blocked map so re-evaluation and time-outs go in blocking order, and
// result starts as kWaitFailed until something sets it.
std::uint32_t SimMachine::Impl::Block(std::unique_lock<std::mutex>& lk, SimThread* self,
                                      std::vector<std::shared_ptr<KObject>> objects,
                                      std::optional<std::uint64_t> deadline, bool polling) {
  self->blocked = true;
  self->block_seq = ++next_seq;
  self->waiting_on = std::move(objects);
  self->deadline = deadline;
  self->polling = polling;
  self->result = kWaitFailed;
  blocked[self->block_seq] = self;
  running = nullptr;
  Dispatch(lk, self);
  return Resume(lk, self);
}

std::uint32_t SimMachine::Impl::Resume(std::unique_lock<std::mutex>& lk, SimThread* self) {
  // Sleeps on its own condition variable until Dispatch makes it the running thread. A pending
  // deadlock is thrown first, then a kill is handled, and only the driver rethrows collected
  // failures, one per resume.
  self->cv.wait(lk, [&] { return running == self; });
  if (self->deadlock) {
    std::string what = std::move(*self->deadlock);
    self->deadlock.reset();
    throw Deadlock(what);
  }
  if (auto r = CheckKilled(self)) return *r;
  if (self->driver) RethrowFailure();
  return self->result;
}

void SimMachine::Impl::Yield(std::unique_lock<std::mutex>& lk, SimThread* self) {
  // With nothing else ready, yielding returns at once and time does not advance; otherwise self
  // goes to the back of the queue.
  if (ready.empty()) return;
  ready.push_back(self);
  running = nullptr;
  Dispatch(lk, self);
  Resume(lk, self);
}

void SimMachine::Impl::RethrowFailure() {
  if (failures.empty() || shutting_down) return;
  std::exception_ptr e = failures.front();
  failures.erase(failures.begin());
  // Failures are rethrown in the order recorded; during shutdown they are left for Shutdown to
  // print.
  std::rethrow_exception(e);
}

std::uint32_t SimMachine::Impl::WaitAny(std::unique_lock<std::mutex>& lk,
                                        std::vector<std::shared_ptr<KObject>> objects,
                                        std::uint32_t timeout_ms) {
  SimThread* self = Current();
  if (auto r = CheckKilled(self)) return *r;
  // An object already signalled is acquired without blocking, the first in list order winning, and
  // a zero time-out never blocks.
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (!objects[i]->SignalledFor(self)) continue;
    const bool abandoned = objects[i]->Acquire(self);
    return (abandoned ? kWaitAbandoned0 : kWaitObject0) + static_cast<std::uint32_t>(i);
  }
  if (timeout_ms == 0) return kWaitTimeout;
  std::optional<std::uint64_t> deadline;
  // The deadline is on the virtual clock: at now_ms 100 a 50 ms wait times out at tick 150, and
  // kInfinite gives no deadline at all.
  if (timeout_ms != kInfinite) deadline = now_ms + timeout_ms;
  return Block(lk, self, std::move(objects), deadline);
}

void SimMachine::Impl::Sleep(std::unique_lock<std::mutex>& lk, std::uint64_t ms) {
  SimThread* self = Current();
  if (CheckKilled(self)) return;
  // Every sleep is added to the total, even one of 0 ms, which only yields; a positive sleep
  // blocks on no objects until now_ms + ms.
  total_sleep_ms += ms;
  if (ms == 0) {
    Yield(lk, self);
    return;
  }
  Block(lk, self, {}, now_ms + ms);
}

std::shared_ptr<SimThread> SimMachine::Impl::StartThread(Pid pid,
                                                         std::function<std::uint32_t()> body,
                                                         bool main_thread) {
  auto t = std::make_shared<SimThread>();
  t->tid = NewTid();
  t->pid = pid;
  t->main_thread = main_thread;
  t->body = std::move(body);
  threads.push_back(t);
  // The thread is queued before its OS thread exists; ThreadTop waits until Dispatch chooses it,
  // so its body never runs alongside another simulated thread.
  ready.push_back(t.get());
  t->os = std::thread([this, raw = t.get()] { ThreadTop(raw); });
  return t;
}

void SimMachine::Impl::ThreadTop(SimThread* t) {
  std::unique_lock<std::mutex> lk(mu);
  by_os_id[std::this_thread::get_id()] = t;
  t->cv.wait(lk, [&] { return running == t; });
  std::function<std::uint32_t()> body = std::move(t->body);
  // A thread killed before it first ran skips its body entirely.
  const bool run = !t->killed;
  std::uint32_t code = 0;
  std::exception_ptr failure;
  lk.unlock();
  if (run) {
    try {
      code = body();
    } catch (const ThreadUnwind&) {
    } catch (...) {
      failure = std::current_exception();
    }
  }
  t->finishing = true;
  body = nullptr;  // its captures may hold handles, which take the lock
  lk.lock();
  std::vector<platform::WindowProcedure> procedures = TakeWindowsOf(*t);
  if (!procedures.empty()) {
    lk.unlock();
    procedures.clear();  // as the body
    lk.lock();
  }
  // The kill code overrides the body's return value; an escaped exception then overrides both with
  // kUnhandledExceptionCode and is queued for the driver.
  if (t->killed) code = t->kill_code;
  if (failure) {
    failures.push_back(failure);
    code = kUnhandledExceptionCode;
  }
  // The process ends only if it is still running and this was its main thread or the body threw.
  if (SimProcess* p = FindRunning(t->pid); p && (t->main_thread || failure)) {
    EndProcess(*p, code);
  }
  ThreadEnded(t, code);
  by_os_id.erase(std::this_thread::get_id());
  running = nullptr;
  // Hands the baton on and returns, ending the OS thread, which Shutdown later joins.
  Dispatch(lk, t);
}

// Owned mutexes are released with no owner and marked abandoned, so the next Acquire reports it;
// Reevaluate then hands them to any waiters.
void SimMachine::Impl::ThreadEnded(SimThread* t, std::uint32_t code) {
  t->ended = true;
  t->exit_code = code;
  for (const auto& m : t->owned) {
    m->owner = nullptr;
    m->recursion = 0;
    m->abandoned = true;
  }
  t->owned.clear();
  Reevaluate();
}

// Kills every simulated thread, then blocks the driver on one live thread at a time until all have
// ended, so each unwinds through ThreadTop. Collected failures are printed to stderr rather than
// rethrown. Ended threads are joined; any still unended are detached.
void SimMachine::Impl::Shutdown() {
  std::unique_lock<std::mutex> lk(mu);
  shutting_down = true;
  for (const auto& t : threads) Kill(t.get(), 0);
  for (;;) {
    std::shared_ptr<SimThread> live;
    for (const auto& t : threads)
      if (!t->driver && !t->ended) live = t;
    if (!live) break;
    try {
      Block(lk, driver, {live}, std::nullopt);
    } catch (const Deadlock&) {
      break;  // cannot happen while every other thread unwinds; do not hang
    }
  }
  // A fault nobody collected must not vanish with the machine.
  for (const auto& failure : failures) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "simulated thread ended by an exception: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "simulated thread ended by an exception\n");
    }
  }
  failures.clear();
  lk.unlock();
  for (const auto& t : threads) {
    if (!t->os.joinable()) continue;
    if (t->ended) {
      t->os.join();
    } else {
      t->os.detach();
    }
  }
}

}  // namespace zp::sim
