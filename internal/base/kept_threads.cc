/*
 * Keeps finished threads waiting for their next task. Hand gives a task to the most recently idle
 * thread's Slot, or else starts a new thread that runs Loop. Each Loop owns a Slot on its stack
 * and lists its address in the shared State's idle vector while it waits. Handing over, KeepAtMost
 * and the timeout each take the Slot out under the one mutex. The pool and every thread hold
 * State, so it lasts until the last of them ends.
 */
#include "internal/base/kept_threads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kelvrin::base {

namespace {

// A waiting thread's place: the work handed to it, or none yet.
struct Slot {
  std::condition_variable cv;
  std::unique_ptr<KeptThreads::Task> task;
  // Set by LetGo when the thread is to end without work.
  bool go = false;  // told to end
};

// Tells the waiting threads past the first `keep` to end (under the lock).
void LetGo(std::vector<Slot*>& idle, std::size_t keep) {
  while (idle.size() > keep) {
    Slot* s = idle.front();
    // The oldest waiting threads go first; the most recently idle ones stay.
    idle.erase(idle.begin());
    s->go = true;
    s->cv.notify_one();
  }
}

}  // namespace

struct KeptThreads::State {
  State(std::size_t max_idle, std::chrono::milliseconds idle_for, std::size_t stack_bytes)
      : max_idle(max_idle), idle_for(idle_for), stack_bytes(stack_bytes) {}
  std::size_t max_idle;
  std::chrono::milliseconds idle_for;
  const std::size_t stack_bytes;
  mutable std::mutex mu;
  std::vector<Slot*> idle;  // the most recently idle last
  // Raised in Hand before a thread starts, and lowered by the thread as Loop ends or by Hand when
  // the start failed.
  std::size_t alive = 0;
};

namespace {

void Loop(const std::shared_ptr<KeptThreads::State>& st, std::unique_ptr<KeptThreads::Task> task) {
  Slot slot;
  std::unique_lock<std::mutex> lock(st->mu, std::defer_lock);
  for (;;) {
    task->Run();
    task.reset();  // what the work held goes before the wait
    lock.lock();
    // Once the idle bound is reached, the thread ends instead of waiting; with a bound of 0, each
    // thread ends after its task.
    if (st->idle.size() >= st->max_idle) break;
    st->idle.push_back(&slot);
    const auto until = std::chrono::steady_clock::now() + st->idle_for;
    while (!slot.task && !slot.go) {
      // The deadline is set before the loop, so a spurious wakeup does not lengthen the wait.
      if (slot.cv.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    // A task that arrives just as the wait times out is still taken here. Without one, the slot
    // must leave the idle list before its stack frame goes; after LetGo it is already out, and
    // erase does nothing.
    if (!slot.task) {
      std::erase(st->idle, &slot);
      break;
    }
    task = std::move(slot.task);
    lock.unlock();
  }
  // Every break leaves the lock held, so alive is lowered under it; unique_lock releases it on
  // return.
  --st->alive;
}

}  // namespace

KeptThreads::KeptThreads(std::size_t max_idle, std::chrono::milliseconds idle_for, std::size_t stack_bytes)
    : state_(std::make_shared<State>(max_idle, idle_for, stack_bytes)) {}

KeptThreads::~KeptThreads() { KeepAtMost(0); }

void KeptThreads::KeepAtMost(std::size_t n, std::chrono::milliseconds idle_for) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->max_idle = n;
  if (idle_for.count() >= 0) state_->idle_for = idle_for;
  LetGo(state_->idle, n);
}

Error KeptThreads::Hand(std::unique_ptr<Task> task) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->idle.empty()) {
      Slot* s = state_->idle.back();
      state_->idle.pop_back();
      s->task = std::move(task);
      s->cv.notify_one();
      return Error();
    }
    // Counted before the thread starts, so alive() includes it at once; undone below if the start
    // fails.
    ++state_->alive;
  }
  // The thread holds its own share of State, so State outlives the pool's destruction.
  auto loop = [st = state_, task = std::move(task)]() mutable { Loop(st, std::move(task)); };
  Error err = state_->stack_bytes > 0 ? StartThreadWithStack(state_->stack_bytes, std::move(loop))
                                      : StartThread(std::move(loop));
  if (err) {
    std::lock_guard<std::mutex> lock(state_->mu);
    --state_->alive;
  }
  return err;
}

std::size_t KeptThreads::idle() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->idle.size();
}

std::size_t KeptThreads::alive() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->alive;
}

KeptThreads& CallThreads() {
  // Allocated and never deleted, so its destructor never runs, even at exit.
  static auto* const threads = new KeptThreads(kKeptCallThreads, kKeptCallThreadIdle, kCallThreadStack);
  return *threads;
}

}  // namespace kelvrin::base
