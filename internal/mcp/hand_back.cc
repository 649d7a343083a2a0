#include "internal/mcp/hand_back.h"

#include <algorithm>
#include <utility>

#include "internal/base/allocator.h"
#include "internal/base/thread.h"

namespace kelvrin::mcp {

HandBackWhenQuiet::HandBackWhenQuiet(std::chrono::milliseconds quiet, std::function<void()> hand_back, Clock clock)
    : quiet_(quiet),
      hand_back_(hand_back ? std::move(hand_back) : std::function<void()>(base::HandBackFreedMemory)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  std::lock_guard<std::mutex> lock(mu_);
  Start();
}

bool HandBackWhenQuiet::Start() {
  if (thread_) return true;
  auto started = base::MakeThread([this] { Run(); });
  if (!started.ok()) return false;
  thread_.emplace(std::move(*started));
  return true;
}

HandBackWhenQuiet::~HandBackWhenQuiet() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_) thread_->join();
}

// The thread is woken only from a wait with nothing due. In a timed wait
// it looks again when the time is up, and then finds the latest Idle's
// period (later, so it waits on) or a Busy's drop (so it waits for an
// Idle): a call that starts and ends within the period wakes nothing.
void HandBackWhenQuiet::Idle() {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!Start()) return;  // no hand-back this time
    due_ = true;
    last_idle_ = clock_();
    wake = waits_for_idle_;
    waits_for_idle_ = false;
  }
  if (wake) wake_.notify_all();
}

void HandBackWhenQuiet::Busy() {
  std::lock_guard<std::mutex> lock(mu_);
  due_ = false;
}

void HandBackWhenQuiet::Wake() { wake_.notify_all(); }

std::size_t HandBackWhenQuiet::Looks() {
  std::lock_guard<std::mutex> lock(mu_);
  return looks_;
}

bool HandBackWhenQuiet::WaitLooks(std::size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  return looked_.wait_for(lock, std::chrono::seconds(30), [&] { return looks_ > n; });
}

void HandBackWhenQuiet::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const auto now = clock_();
    if (due_ && now >= last_idle_ + quiet_) {
      due_ = false;
      lock.unlock();
      hand_back_();
      lock.lock();
      continue;
    }
    ++looks_;
    looked_.notify_all();
    if (due_) {
      // Each Idle meanwhile starts the quiet period again; a Busy drops it.
      wake_.wait_for(lock, std::max(last_idle_ + quiet_ - now, std::chrono::steady_clock::duration(0)));
    } else {
      waits_for_idle_ = true;
      wake_.wait(lock);
      waits_for_idle_ = false;
    }
  }
}

}  // namespace kelvrin::mcp
