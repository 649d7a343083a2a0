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
// canceller is done with it.
void Context::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  cv_.notify_all();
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
