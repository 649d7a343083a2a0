/*
 * Checks the pacer's rate changes, its spacing of waits and its cancellation, then RetryAfter over
 * a table of header values and over clocks near the ends of the time range. FakeTime stands in for
 * the clock and the sleeper, so that waits are recorded rather than slept. Its clock reads a fixed
 * instant, so every wait follows from the reservations alone. The RetryAfter table pins one `now`
 * and builds its HTTP dates from it, so that each expected wait is exact.
 */
#include "internal/cliutil/limiter.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

namespace kelvrin::cliutil {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// A clock that only moves when told to, and a sleeper that records waits.
struct FakeTime {
  std::mutex mu;
  // This is the same instant as unix_now in the RetryAfter table.
  TimePoint now = TimePoint(std::chrono::seconds(1'700'000'000));
  std::vector<std::chrono::nanoseconds> slept;

  ClockFunc Clock() {
    // The lock is needed because the limiter's threads read the clock while others record sleeps.
    return [this] {
      std::lock_guard<std::mutex> l(mu);
      return now;
    };
  }
  SleepFunc Sleeper() {
    // The sleeper records how long it was asked to wait and returns at once without error.
    return [this](const Context&, std::chrono::nanoseconds d) {
      std::lock_guard<std::mutex> l(mu);
      slept.push_back(d);
      return Error();
    };
  }
};

TEST(AdaptiveLimiter, NoRateNoPacer) {
  EXPECT_EQ(NewAdaptiveLimiter(0, 0.5), nullptr);
  EXPECT_EQ(NewAdaptiveLimiter(-1, 0.5), nullptr);
  AdaptiveLimiter* none = nullptr;
  EXPECT_FALSE(LimiterWait(none, Context::Background()));
  LimiterOnSuccess(none);
  LimiterOnRateLimit(none);
  EXPECT_EQ(LimiterRate(none), 0);
}

// The rate halves from 4 to 2, then rises by a quarter after each ten successes: 2.5, 3.125, then
// 3.90625 capped to 3.6. That is 90% of the ceiling, and the rate stays there afterwards.
TEST(AdaptiveLimiter, BacksOffAndRampsUpBelowCeiling) {
  auto l = NewAdaptiveLimiter(4, 0.5);
  l->OnRateLimit();
  EXPECT_DOUBLE_EQ(l->Rate(), 2);
  EXPECT_DOUBLE_EQ(l->Ceiling(), 4);
  auto ten = [&] {
    for (int i = 0; i < 10; i++) l->OnSuccess();
  };
  ten();
  EXPECT_DOUBLE_EQ(l->Rate(), 2.5);
  ten();
  EXPECT_DOUBLE_EQ(l->Rate(), 3.125);
  ten();
  EXPECT_DOUBLE_EQ(l->Rate(), 3.6);
  ten();
  EXPECT_DOUBLE_EQ(l->Rate(), 3.6);
}

TEST(AdaptiveLimiter, FloorHoldsAndCountResets) {
  auto l = NewAdaptiveLimiter(0.2, 0.2);
  l->OnRateLimit();
  EXPECT_DOUBLE_EQ(l->Rate(), 0.2);
  EXPECT_DOUBLE_EQ(l->Ceiling(), 0.2);
  for (int i = 0; i < 10; i++) l->OnSuccess();
  EXPECT_DOUBLE_EQ(l->Rate(), 0.2);  // 0.25 capped to 0.18, lifted to the floor

  auto m = NewAdaptiveLimiter(1, 0.5);
  for (int i = 0; i < 9; i++) m->OnSuccess();
  // Nine successes are not yet a run, so the rate is unchanged.
  EXPECT_DOUBLE_EQ(m->Rate(), 1);
  m->OnSuccess();
  EXPECT_DOUBLE_EQ(m->Rate(), 1.25);
  for (int i = 0; i < 9; i++) m->OnSuccess();
  m->OnRateLimit();  // resets the count
  // Halving 1.25 gives 0.625, which is still above the floor of 0.5.
  EXPECT_DOUBLE_EQ(m->Rate(), 0.625);
  m->OnSuccess();
  // After the reset, a single success does not reach the ten that are needed.
  EXPECT_DOUBLE_EQ(m->Rate(), 0.625);
}

TEST(AdaptiveLimiter, ConcurrentCallersQueueOneIntervalApart) {
  FakeTime t;
  auto l = NewAdaptiveLimiter(1, 0.5, t.Clock(), t.Sleeper());
  EXPECT_FALSE(l->Wait());  // the first request never waits
  std::vector<std::thread> threads;
  // The two threads may reserve in either order, so the recorded waits are sorted before they are
  // compared.
  for (int i = 0; i < 2; i++) threads.emplace_back([&] { EXPECT_FALSE(l->Wait()); });
  for (auto& th : threads) th.join();
  ASSERT_EQ(t.slept.size(), 2u);
  std::sort(t.slept.begin(), t.slept.end());
  // With the clock frozen, each reservation moves last_request_ one interval further, so the waits
  // are 1 s and then 2 s.
  EXPECT_EQ(t.slept[0], std::chrono::nanoseconds(1s));
  EXPECT_EQ(t.slept[1], std::chrono::nanoseconds(2s));
}

TEST(AdaptiveLimiter, WaitEndsWithCancelledContext) {
  // last_request_ starts at the epoch, so the first Wait finds the interval long past. The second
  // Wait has to sleep and ends with the cancelled context.
  auto l = NewAdaptiveLimiter(0.001, 0.001);  // 1000 s interval, real sleeper
  Context ctx;
  EXPECT_FALSE(l->Wait(ctx));
  ctx.Cancel();
  Error err = l->Wait(ctx);
  EXPECT_TRUE(err.Is(ErrCanceled()));
}

// Formats t as UTC with strftime, producing the three date forms used in the table.
std::string HTTPDate(TimePoint t, const char* fmt) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

TEST(RetryAfter, Table) {
  const TimePoint now = TimePoint(std::chrono::seconds(1'700'000'000));
  const int64_t unix_now = 1'700'000'000;
  const char* imf = "%a, %d %b %Y %H:%M:%S GMT";
  const char* rfc850 = "%A, %d-%b-%y %H:%M:%S UTC";
  const char* asctime = "%a %b %e %H:%M:%S %Y";
  struct Case {
    std::optional<std::string> value;
    std::chrono::nanoseconds want;
  } cases[] = {
      {std::nullopt, 5s},
      {"", 5s},
      {"  ", 5s},
      {"3", 3s},
      {" 3 ", 3s},
      {"+3", 3s},
      {"60", 60s},
      {"0", 5s},
      {"-7", 5s},
      {"61", 60s},
      {"120", 60s},
      {std::to_string(unix_now + 30), 30s},
      {std::to_string((unix_now + 30) * 1000), 30s},
      {std::to_string(unix_now - 30), 60s},
      {std::to_string(unix_now + 3600), 60s},
      {"99999999999999999999", 5s},  // overflows: neither number nor date
      {"9223372036854775807", 60s},
      {HTTPDate(now + 10s, imf), 10s},
      {HTTPDate(now + 1h, imf), 60s},
      {HTTPDate(now - 10s, imf), 5s},
      {HTTPDate(now + 20s, rfc850), 20s},
      {HTTPDate(now + 7s, asctime), 7s},
      {"Sun Nov  6 08:49:37 1994", 5s},
      {"soon", 5s},
      {"Mon, 32 Jan 2024 00:00:00 GMT", 5s},
      // Edges where a time point in nanoseconds would overflow: millisecond
      // stamps past the year 2262, seconds and dates far ahead or behind.
      {"9223372036854", 60s},
      {"9223372036855", 60s},
      {"8999999999999999", 60s},
      {"9000000000000000", 60s},
      {"9223372036854775", 60s},
      {"999999999999", 60s},  // seconds in the year 33658
      {"Sat, 01 Jan 2263 00:00:00 GMT", 60s},
      {"Sun, 06 Nov 2994 08:49:37 GMT", 60s},
      {"Sun Nov  6 08:49:37 2994", 60s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 60s},
      {"Mon, 01 Jan 0001 00:00:00 GMT", 5s},
      {"Thu Jan  1 00:00:00 1000", 5s},
      {"Mon, 29 Feb 2100 00:00:00 GMT", 5s},  // not a leap year
      {HTTPDate(now + 59s, imf), 59s},
      {HTTPDate(now + 61s, imf), 60s},
      {std::to_string((unix_now + 59) * 1000 + 500), 59500ms},
      {std::to_string((unix_now + 60) * 1000 + 1), 60s},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> v;
    // The stored string is viewed as a string_view, and a case with no value passes nullopt as "no
    // header".
    if (c.value) v = *c.value;
    EXPECT_EQ(RetryAfter(v, now), c.want) << (c.value ? *c.value : "<none>");
  }
}

// The same edges seen from clocks far from today: the wait stays between
// 0 and 60 s and nothing overflows (the sanitizer build checks that).
TEST(RetryAfter, FarClocks) {
  using Dur = TimePoint::duration;
  // The clocks sit one tick inside each end of the time point's range, and at the epoch.
  const TimePoint clocks[] = {TimePoint(Dur::max() - Dur(1)), TimePoint(Dur::min() + Dur(1)),
                              TimePoint(Dur::zero())};
  const char* values[] = {"9223372036854775807", "1000000000000", "1000000000",
                          "Sun, 06 Nov 2994 08:49:37 GMT", "Mon, 01 Jan 0001 00:00:00 GMT",
                          "Sun Nov  6 08:49:37 1994", "Sunday, 06-Nov-94 08:49:37 GMT"};
  for (const TimePoint& now : clocks) {
    for (const char* v : values) {
      // Only the bounds are checked, because the exact wait depends on the clock.
      auto wait = RetryAfter(std::string_view(v), now);
      EXPECT_GT(wait, 0s) << v;
      EXPECT_LE(wait, 60s) << v;
    }
  }
}

}  // namespace
}  // namespace kelvrin::cliutil
