#include "internal/mcp/cpu_gate.h"

#include <algorithm>
#include <thread>

namespace kelvrin::mcp {

namespace {

// How often a waiter looks at its context: the context has no way to wake
// it, so a cancelled wait ends within this.
constexpr std::chrono::milliseconds kCancelCheck(20);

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
  if (!gate_) return;
  {
    std::lock_guard<std::mutex> lock(gate_->mu_);
    --gate_->taken_;
  }
  gate_->cv_.notify_one();
  gate_ = nullptr;
}

Result<CpuGate::Turn> CpuGate::Enter(const cliutil::Context& ctx, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // A waiter that leaves without a turn passes on the wake-up it may have
  // taken.
  auto leave = [&](Error err) {
    if (taken_ < turns_) cv_.notify_one();
    return err;
  };
  for (;;) {
    if (Error err = ctx.Err()) return leave(err);
    if (taken_ < turns_) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return leave(cliutil::ErrDeadlineExceeded());
    cv_.wait_until(lock, std::min(deadline, now + kCancelCheck));
  }
  ++taken_;
  return Turn(this);
}

std::size_t CpuGate::taken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return taken_;
}

}  // namespace kelvrin::mcp
