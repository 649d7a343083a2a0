#include "internal/sqldb/watchdog.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "internal/base/thread.h"
#include "internal/sqldb/sqlite_api.h"
#include "internal/sqldb/test_hooks.h"

namespace kelvrin::sqldb {

namespace {

using Clock = std::chrono::steady_clock;

// How long the thread stays with nothing to watch before it ends.
constexpr std::chrono::seconds kIdle(2);

std::atomic<void (*)()> g_interrupt_hook{nullptr};

}  // namespace

struct Watchdog::Impl {
  struct Entry {
    sqlite3* db;
    Clock::time_point next;  // the next interrupt by time; max when none
    // Makes the watch due when its context is cancelled.
    cliutil::Context::CancelCallback cancelled;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, Entry> entries;
  uint64_t next_id = 1;
  bool running = false;
  // When the thread's wait ends: max while it waits for a change alone,
  // min while it looks. A change that makes something due before then
  // wakes it; any other it finds when it looks again, so a query that
  // ends before the time the thread waits for wakes nothing.
  Clock::time_point waits_until = Clock::time_point::min();

  // Under mu: wakes the thread when `next` comes before its wait ends.
  void DueBy(Clock::time_point next) {
    if (next < waits_until) cv.notify_one();
  }

  // Interrupts, under the lock, every watch that is due; gives the time of
  // the next look.
  Clock::time_point InterruptDue(Clock::time_point now) {
    Clock::time_point wake = Clock::time_point::max();
    for (auto& [id, e] : entries) {
      if (now >= e.next) {
        // Loaded when the connection was opened.
        (**Sqlite()).interrupt(e.db);
        e.next = now + kRepeat;
        if (auto hook = g_interrupt_hook.load()) hook();
      }
      wake = std::min(wake, e.next);
    }
    return wake;
  }

  // Runs while there is something to watch; ends after kIdle with
  // nothing (the next watch starts it again).
  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      Clock::time_point wake = InterruptDue(Clock::now());
      waits_until = wake;
      if (wake != Clock::time_point::max()) {
        cv.wait_until(lock, wake);
      } else if (!entries.empty()) {
        cv.wait(lock);  // watches of a context alone: its cancel or the last watch's end wakes this
      } else if (!cv.wait_for(lock, kIdle, [&] { return !entries.empty(); })) {
        running = false;
        waits_until = Clock::time_point::min();
        return;
      }
      waits_until = Clock::time_point::min();
    }
  }
};

Watchdog& Watchdog::Get() {
  // Never destroyed: its thread may run until the process ends.
  static Watchdog* const watchdog = [] {
    auto* w = new Watchdog();
    w->impl_ = new Impl();
    return w;
  }();
  return *watchdog;
}

uint64_t Watchdog::Watch(sqlite3* db, Clock::time_point deadline, const cliutil::Context* ctx) {
  Clock::time_point next = deadline == Clock::time_point() ? Clock::time_point::max() : deadline;
  // No callback runs at the context's own deadline: it is the watch's too.
  if (ctx != nullptr) {
    if (auto ends = ctx->Deadline()) next = std::min(next, *ends);
  }
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->running) {
      if (base::StartThread([impl = impl_] { impl->Run(); })) return 0;
      impl_->running = true;
    }
    id = impl_->next_id++;
    impl_->entries.emplace(id, Impl::Entry{db, next, {}});
    impl_->DueBy(next);
  }
  if (ctx == nullptr) return id;
  // Registered without the lock, which the callback takes (at once when the
  // context is cancelled already); a watch that is gone by then is left so.
  cliutil::Context::CancelCallback cancelled = ctx->OnCancel([impl = impl_, id] {
    std::lock_guard<std::mutex> lock(impl->mu);
    auto e = impl->entries.find(id);
    if (e == impl->entries.end()) return;
    e->second.next = Clock::time_point::min();
    impl->DueBy(e->second.next);
  });
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (auto e = impl_->entries.find(id); e != impl_->entries.end()) e->second.cancelled = std::move(cancelled);
  return id;
}

void Watchdog::Unwatch(uint64_t id) {
  cliutil::Context::CancelCallback cancelled;
  {
    // Interrupts are made under the same lock, so none of this watch is made
    // once it is gone.
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto e = impl_->entries.find(id);
    if (e == impl_->entries.end()) return;
    cancelled = std::move(e->second.cancelled);
    impl_->entries.erase(e);
    // The last one gone: the idle time starts when the thread looks next,
    // at once when it waits with no end.
    if (impl_->entries.empty() && impl_->waits_until == Clock::time_point::max()) impl_->cv.notify_one();
  }
  // Let go without the lock: a callback still running takes it (and finds
  // the watch gone).
}

void SetInterruptHookForTest(void (*hook)()) { g_interrupt_hook.store(hook); }

}  // namespace kelvrin::sqldb
