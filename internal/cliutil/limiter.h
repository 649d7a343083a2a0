// Adaptive request pacing and the reading of Retry-After.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/cliutil/context.h"

namespace kelvrin::cliutil {

// A request pacer: requests start at least 1/rate seconds apart. It halves
// its rate on HTTP 429 (remembering the rate that was too fast as the
// ceiling) and speeds up by a quarter after a run of successes, staying below
// 90% of the ceiling once one is known and never going below the floor.
// Safe for concurrent use; the lock is never held while sleeping.
class AdaptiveLimiter {
 public:
  AdaptiveLimiter(double rate, double floor, ClockFunc clock = SystemClock(),
                  SleepFunc sleeper = RealSleeper());

  // Blocks until the next request may start. Returns the context's error
  // when it ends during the wait.
  Error Wait(const Context& ctx = Context::Background());
  void OnSuccess();
  void OnRateLimit();
  double Rate() const;
  double Ceiling() const;

 private:
  mutable std::mutex mu_;
  double rate_;
  double floor_;
  double ceiling_ = 0;
  int successes_ = 0;
  int ramp_after_ = 10;
  std::chrono::system_clock::time_point last_request_{};
  ClockFunc clock_;
  SleepFunc sleeper_;
};

// No pacer (nullptr) when rate <= 0.
std::shared_ptr<AdaptiveLimiter> NewAdaptiveLimiter(double rate, double floor,
                                                    ClockFunc clock = SystemClock(),
                                                    SleepFunc sleeper = RealSleeper());

// Helpers that accept an absent pacer.
inline Error LimiterWait(AdaptiveLimiter* l, const Context& ctx) {
  return l ? l->Wait(ctx) : Error();
}
inline void LimiterOnSuccess(AdaptiveLimiter* l) {
  if (l) l->OnSuccess();
}
inline void LimiterOnRateLimit(AdaptiveLimiter* l) {
  if (l) l->OnRateLimit();
}
inline double LimiterRate(const AdaptiveLimiter* l) { return l ? l->Rate() : 0; }

// The wait before retrying after HTTP 429, from the Retry-After value
// (nullopt: no response or no header). Always above 0 and at most 60 s.
std::chrono::nanoseconds RetryAfter(std::optional<std::string_view> header,
                                    std::chrono::system_clock::time_point now =
                                        std::chrono::system_clock::now());

}  // namespace kelvrin::cliutil
