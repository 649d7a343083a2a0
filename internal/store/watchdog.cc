#include "internal/store/watchdog.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "internal/base/thread.h"
#include "internal/store/sqlite_api.h"

namespace kelvrin::store {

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
    const cliutil::Context* ctx;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, Entry> entries;
  uint64_t next_id = 1;
  bool running = false;

  // Interrupts, under the lock, every watch that is due; gives the time of
  // the next look.
  Clock::time_point InterruptDue(Clock::time_point now) {
    Clock::time_point wake = Clock::time_point::max();
    for (auto& [id, e] : entries) {
      bool due = now >= e.next || (e.ctx != nullptr && e.ctx->Done());
      if (due) {
        // Loaded when the connection was opened.
        (**Sqlite()).interrupt(e.db);
        e.next = now + kRepeat;
        if (auto hook = g_interrupt_hook.load()) hook();
      }
      wake = std::min(wake, e.next);
      if (e.ctx != nullptr) wake = std::min(wake, now + kContextLook);
    }
    return wake;
  }

  // Runs while there is something to watch; ends after kIdle with
  // nothing (the next watch starts it again).
  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      Clock::time_point wake = InterruptDue(Clock::now());
      if (wake != Clock::time_point::max()) {
        cv.wait_until(lock, wake);
      } else if (!cv.wait_for(lock, kIdle, [&] { return !entries.empty(); })) {
        running = false;
        return;
      }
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
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->running) {
    if (base::StartThread([impl = impl_] { impl->Run(); })) return 0;
    impl_->running = true;
  }
  uint64_t id = impl_->next_id++;
  Clock::time_point next = deadline == Clock::time_point() ? Clock::time_point::max() : deadline;
  impl_->entries.emplace(id, Impl::Entry{db, next, ctx});
  impl_->cv.notify_one();
  return id;
}

void Watchdog::Unwatch(uint64_t id) {
  // Interrupts are made under the same lock, so none of this watch is made
  // once it is gone.
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->entries.erase(id);
}

void SetInterruptHookForTest(void (*hook)()) { g_interrupt_hook.store(hook); }

}  // namespace kelvrin::store
