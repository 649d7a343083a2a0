/*
 * Reads the limit that the guard passes in two environment variables and works out, once per
 * process, the moment every wait must end by. Bounded clips each wait to that moment.
 */
#include "tests/support/time_limit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kelvrin::testing {

namespace {

using Clock = std::chrono::steady_clock;

long long Variable(const char* name) {
  const char* v = std::getenv(name);
  // Unset, or text that atoll cannot read, gives 0, which counts as no limit.
  return v == nullptr ? 0 : std::atoll(v);
}

}  // namespace

Clock::time_point WaitsEnd() {
  static const Clock::time_point end = [] {
    const long long ends_ms = Variable("KELVRIN_TEST_LIMIT_ENDS_MS");
    const long long limit_s = Variable("KELVRIN_TEST_LIMIT_SECONDS");
    if (ends_ms <= 0 || limit_s <= 0) return Clock::time_point::max();
    // The limit in seconds times 100 gives a tenth of it in milliseconds. With an end of 60000 ms
    // and a limit of 30 s, waits end at 57000 ms on the steady clock.
    return Clock::time_point(std::chrono::milliseconds(ends_ms)) - std::chrono::milliseconds(limit_s * 100);
  }();
  return end;
}

std::chrono::milliseconds Bounded(std::chrono::milliseconds wanted) {
  const Clock::time_point end = WaitsEnd();
  if (end == Clock::time_point::max()) return wanted;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  if (left.count() <= 0) {
    // Shared across threads, so only the first wait that finds no time left prints the message.
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      std::fprintf(stderr,
                   "kelvrin test support: this test is within a tenth of its time limit of %lld s: every wait "
                   "ends at once\n",
                   Variable("KELVRIN_TEST_LIMIT_SECONDS"));
    }
    return std::chrono::milliseconds(0);
  }
  return wanted < left ? wanted : left;
}

}  // namespace kelvrin::testing
