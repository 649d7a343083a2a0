/*
 * Paces requests and adapts the pace to the server's replies. Wait reads rate_ under mu_ to get
 * the interval, reserves the next start time in last_request_ and sleeps outside the lock.
 * OnSuccess and OnRateLimit change rate_ and ceiling_ under the same lock, so a change applies
 * from the next Wait on.
 */
#include "internal/cliutil/limiter.h"

namespace kelvrin::cliutil {

AdaptiveLimiter::AdaptiveLimiter(double rate, double floor, ClockFunc clock, SleepFunc sleeper)
    : rate_(rate), floor_(floor), clock_(std::move(clock)), sleeper_(std::move(sleeper)) {}

std::shared_ptr<AdaptiveLimiter> NewAdaptiveLimiter(double rate, double floor, ClockFunc clock,
                                                    SleepFunc sleeper) {
  // Written as !(rate > 0) so that NaN is rejected along with zero and negatives.
  if (!(rate > 0)) return nullptr;
  return std::make_shared<AdaptiveLimiter>(rate, floor, std::move(clock), std::move(sleeper));
}

Error AdaptiveLimiter::Wait(const Context& ctx) {
  std::chrono::nanoseconds wait{0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // For example, a rate of 4 gives an interval of 250 ms.
    auto interval = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate_));
    auto now = clock_();
    auto elapsed = now - last_request_;
    if (elapsed < interval) {
      wait = std::chrono::duration_cast<std::chrono::nanoseconds>(interval - elapsed);
    }
    // The slot reserved is this caller's start, so the next caller is spaced after it even before
    // this one wakes.
    last_request_ = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(wait);
  }
  if (wait.count() > 0) return sleeper_(ctx, wait);
  return Error();
}

void AdaptiveLimiter::OnSuccess() {
  std::lock_guard<std::mutex> lock(mu_);
  if (++successes_ < ramp_after_) return;
  double next = rate_ * 1.25;
  // For example, a ceiling of 4 caps 3.90625 to 3.6.
  if (ceiling_ > 0 && next > 0.9 * ceiling_) next = 0.9 * ceiling_;
  if (next < floor_) next = floor_;
  rate_ = next;
  successes_ = 0;
}

void AdaptiveLimiter::OnRateLimit() {
  std::lock_guard<std::mutex> lock(mu_);
  ceiling_ = rate_;
  rate_ = rate_ / 2;
  if (rate_ < floor_) rate_ = floor_;
  successes_ = 0;
}

double AdaptiveLimiter::Rate() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rate_;
}

double AdaptiveLimiter::Ceiling() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ceiling_;
}

}  // namespace kelvrin::cliutil
