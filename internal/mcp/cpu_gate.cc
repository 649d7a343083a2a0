#include "internal/mcp/cpu_gate.h"

#include <algorithm>
#include <thread>

namespace kelvrin::mcp {

namespace {

// How often a waiter looks at its context: the context has no way to wake
// it, so a cancelled wait ends within this.
constexpr std::chrono::milliseconds kCancelCheck(100);

}  // namespace

CpuGate::CpuGate(std::size_t turns)
    : turns_(turns ? turns : std::max(1u, std::thread::hardware_concurrency())) {}

CpuGate::Turn& CpuGate::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    Release();
    gate_ = o.gate_;
    o.gate_ = nullptr;
  }
  return *this;
}

void CpuGate::Turn::Release() {
  if (gate_) gate_->Release();
  gate_ = nullptr;
}

// A turn given back goes straight to the first waiter.
void CpuGate::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (waiting_.empty()) {
    --taken_;
    return;
  }
  Waiter* next = waiting_.front();
  waiting_.pop_front();
  next->granted = true;
  next->cv.notify_one();
}

Result<CpuGate::Turn> CpuGate::Enter(const cliutil::Context& ctx, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  if (Error err = ctx.Err()) return err;
  if (waiting_.empty() && taken_ < turns_) {
    ++taken_;
    return Turn(this);
  }
  Waiter me;
  auto place = waiting_.insert(waiting_.end(), &me);
  for (;;) {
    if (me.granted) return Turn(this);
    Error err = ctx.Err();
    auto now = std::chrono::steady_clock::now();
    if (!err && now >= deadline) err = cliutil::ErrDeadlineExceeded();
    if (err) {
      waiting_.erase(place);
      return err;
    }
    me.cv.wait_until(lock, std::min(deadline, now + kCancelCheck));
  }
}

std::size_t CpuGate::taken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return taken_;
}

std::size_t CpuGate::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_.size();
}

}  // namespace kelvrin::mcp
