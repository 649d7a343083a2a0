#include "internal/cliutil/context.h"

namespace kelvrin::cliutil {

const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

const Context& Context::Background() {
  static const Context* background = new Context();
  return *background;
}

// Both wake the sleepers while still holding the lock: a thread that sees
// the context end (and then may destroy it) can only do so after the
// canceller is done with it. The callbacks run without the lock (they take
// their waiters' locks, which a waiter may hold while it asks Err()); the
// destructor waits for them.
void Context::Cancel() {
  std::unique_lock<std::mutex> lock(mu_);
  const bool first = !cancelled_;
  cancelled_ = true;
  cv_.notify_all();
  if (!first || callbacks_.empty()) return;
  firing_ = true;
  running_on_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    auto next = callbacks_.extract(callbacks_.begin());
    running_callback_ = next.key();
    lock.unlock();
    next.mapped()();
    next = {};
    lock.lock();
    running_callback_ = 0;
    fired_.notify_all();
  }
  firing_ = false;
  fired_.notify_all();
}

Context::~Context() {
  std::unique_lock<std::mutex> lock(mu_);
  fired_.wait(lock, [&] { return !firing_; });
}

Context::CancelCallback Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cancelled_) {
      const uint64_t id = next_callback_++;
      callbacks_.emplace(id, std::move(fn));
      return CancelCallback(this, id);
    }
  }
  fn();
  return CancelCallback();
}

Context::CancelCallback& Context::CancelCallback::operator=(CancelCallback&& o) noexcept {
  if (this != &o) {
    Reset();
    ctx_ = std::exchange(o.ctx_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

void Context::CancelCallback::Reset() {
  const Context* ctx = std::exchange(ctx_, nullptr);
  if (ctx == nullptr) return;
  std::unique_lock<std::mutex> lock(ctx->mu_);
  auto unrun = ctx->callbacks_.extract(id_);
  if (!unrun.empty()) {
    // Never run: it goes (and what it holds is let go) outside the lock.
    lock.unlock();
    return;
  }
  // Running on another thread: waited for. On this one (the callback lets
  // go of itself) it is done with what it touches once it returns.
  if (ctx->running_callback_ == id_ && ctx->running_on_ == std::this_thread::get_id()) return;
  ctx->fired_.wait(lock, [&] { return ctx->running_callback_ != id_; });
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> lock(mu_);
  return deadline_;
}

void Context::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(mu_);
  deadline_ = deadline;
  cv_.notify_all();
}

Error Context::ErrLocked() const {
  if (cancelled_) return ErrCanceled();
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return ErrDeadlineExceeded();
  return Error();
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ErrLocked();
}

Error Context::SleepFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lock(mu_);
  auto until = std::chrono::steady_clock::now() + d;
  if (deadline_ && *deadline_ < until) {
    until = *deadline_;
  }
  cv_.wait_until(lock, until, [&] { return cancelled_; });
  return ErrLocked();
}

ClockFunc SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

SleepFunc RealSleeper() {
  return [](const Context& ctx, std::chrono::nanoseconds d) { return ctx.SleepFor(d); };
}

}  // namespace kelvrin::cliutil
