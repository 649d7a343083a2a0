#include "internal/mcp/hand_back.h"

#include <utility>

#include "internal/base/allocator.h"

namespace kelvrin::mcp {

HandBackWhenQuiet::HandBackWhenQuiet(std::chrono::milliseconds quiet, std::function<void()> hand_back)
    : quiet_(quiet), hand_back_(hand_back ? std::move(hand_back) : std::function<void()>(base::HandBackFreedMemory)) {
  thread_ = std::thread([this] { Run(); });
}

HandBackWhenQuiet::~HandBackWhenQuiet() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HandBackWhenQuiet::Idle() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    due_ = true;
    last_idle_ = std::chrono::steady_clock::now();
  }
  wake_.notify_all();
}

void HandBackWhenQuiet::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return due_ || stopping_; });
    // Each Idle meanwhile starts the quiet period again.
    while (!stopping_ && std::chrono::steady_clock::now() < last_idle_ + quiet_) {
      wake_.wait_until(lock, last_idle_ + quiet_);
    }
    if (stopping_) return;
    due_ = false;
    lock.unlock();
    hand_back_();
    lock.lock();
  }
}

}  // namespace kelvrin::mcp
