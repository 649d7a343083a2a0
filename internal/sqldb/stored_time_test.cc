/*
 * Checks ParseStoredTime against a table of texts. The accepted forms are a bare date, a space or
 * T, Z, a +02:00 offset and fractional seconds, and each must give its expected UTC instant. A bad
 * month, trailing words or no date at all must fail.
 */
#include "internal/sqldb/stored_time.h"

#include <gtest/gtest.h>

namespace kelvrin::sqldb {
namespace {

TEST(StoredTimeTest, ReadsTheFormsTheEngineStores) {
  using namespace std::chrono;
  const system_clock::time_point day{sys_days{year{2024} / 5 / 1}};
  struct Case {
    const char* text;
    bool ok;
    system_clock::time_point want;
  } cases[] = {
      {"2024-05-01", true, day},
      {"2024-05-01 10:00", true, day + hours(10)},
      {"2024-05-01T10:00:05Z", true, day + hours(10) + seconds(5)},
      {"2024-05-01 12:00:05+02:00", true, day + hours(10) + seconds(5)},
      {"2024-05-01T10:00:05.250", true, day + hours(10) + seconds(5) + milliseconds(250)},
      {"2024-13-01", false, {}},
      {"2024-05-01 NOTE", false, {}},
      {"soon", false, {}},
  };
  for (const auto& c : cases) {
    auto t = ParseStoredTime(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    // The value is compared only when it is present and expected, so a failed presence check does
    // not also dereference an empty result.
    if (t && c.ok) {
      EXPECT_EQ(*t, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace kelvrin::sqldb
