#include "internal/mcp/cpu_gate.h"

#include <algorithm>
#include <thread>
#include <tuple>

namespace kelvrin::mcp {

CpuGate::CpuGate(std::size_t turns)
    : turns_(turns ? turns : std::max(1u, std::thread::hardware_concurrency())) {}

CpuGate::Turn& CpuGate::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    Release();
    gate_ = o.gate_;
    session_ = std::move(o.session_);
    o.gate_ = nullptr;
  }
  return *this;
}

void CpuGate::Turn::Release() {
  if (gate_) gate_->Release(session_);
  gate_ = nullptr;
}

bool CpuGate::MayTake(const Sessions::value_type& s) const {
  return s.first.empty() || s.second.running + 1 < turns_ || turns_ == 1;
}

void CpuGate::Forget(Sessions::iterator s) {
  if (s->second.running == 0 && s->second.waiting.empty()) sessions_.erase(s);
}

void CpuGate::Grant() {
  while (taken_ < turns_ && waiting_ > 0) {
    auto due = sessions_.end();
    auto rank = [](const Session& s) { return std::tie(s.running, s.served, s.since); };
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.waiting.empty() || !MayTake(*it)) continue;
      if (due == sessions_.end() || rank(it->second) < rank(due->second)) due = it;
    }
    if (due == sessions_.end()) return;
    Session& s = due->second;
    Waiter* next = s.waiting.front();
    s.waiting.pop_front();
    --waiting_;
    ++s.running;
    ++taken_;
    s.served = ++clock_;
    if (!s.waiting.empty()) s.since = clock_;
    next->granted = true;
    next->cv.notify_one();
  }
}

void CpuGate::Release(const std::string& session) {
  std::lock_guard<std::mutex> lock(mu_);
  --taken_;
  auto s = sessions_.find(session);
  if (s != sessions_.end()) {
    --s->second.running;
    Forget(s);
  }
  Grant();
}

Result<CpuGate::Turn> CpuGate::Enter(const cliutil::Context& ctx, std::chrono::steady_clock::time_point deadline) {
  Waiter me;
  // A cancel wakes the waiter. Registered before the gate's lock is taken
  // (the callback takes it, at once when the context is cancelled already),
  // and let go after it is let go (on the way out, in the reverse order).
  cliutil::Context::CancelCallback woken = ctx.OnCancel([this, &me] {
    std::lock_guard<std::mutex> lock(mu_);
    me.cv.notify_one();
  });
  // No callback runs at the context's own deadline: the wait ends there.
  if (auto ends = ctx.Deadline(); ends && *ends < deadline) deadline = *ends;
  std::unique_lock<std::mutex> lock(mu_);
  if (Error err = ctx.Err()) return err;
  const std::string& owner = ctx.owner();
  auto s = sessions_.try_emplace(owner).first;
  if (s->second.waiting.empty()) s->second.since = ++clock_;
  s->second.waiting.push_back(&me);
  ++waiting_;
  Grant();
  for (;;) {
    if (me.granted) return Turn(this, owner);
    Error err = ctx.Err();
    if (!err && std::chrono::steady_clock::now() >= deadline) err = cliutil::ErrDeadlineExceeded();
    if (err) {
      // The session holds or waits while this waiter does: it is there.
      s = sessions_.find(owner);
      auto& queue = s->second.waiting;
      queue.erase(std::find(queue.begin(), queue.end(), &me));
      --waiting_;
      Forget(s);
      return err;
    }
    me.cv.wait_until(lock, deadline);
  }
}

std::size_t CpuGate::taken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return taken_;
}

std::size_t CpuGate::taken(std::string_view session) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto s = sessions_.find(session);
  return s == sessions_.end() ? 0 : s->second.running;
}

std::size_t CpuGate::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

}  // namespace kelvrin::mcp
