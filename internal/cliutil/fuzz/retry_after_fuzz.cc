// Fuzz target of the Retry-After reading: any header text, read at a clock
// taken from the first eight bytes (any time point at all) and at the real
// clock. The wait is always above 0 and at most 60 s, and nothing overflows
// (the sanitizers report any signed overflow as a finding).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "internal/cliutil/limiter.h"
#include "tests/fuzz/require.h"

using kelvrin::fuzz::Require;

namespace {

void Check(std::string_view value, std::chrono::system_clock::time_point now) {
  const auto wait = kelvrin::cliutil::RetryAfter(value, now);
  Require(wait > std::chrono::nanoseconds::zero(), "the wait is above 0");
  Require(wait <= std::chrono::seconds(60), "the wait is at most 60 s");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(text, std::chrono::system_clock::now());
  if (size >= 8) {
    int64_t ticks = 0;
    std::memcpy(&ticks, data, sizeof ticks);
    const auto now = std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ticks));
    Check(text.substr(8), now);
  }
  return 0;
}
