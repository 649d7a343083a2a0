// The wait after a 429, as the built program announces it: the service's
// Retry-After text, at the edges where a time in nanoseconds would overflow,
// still gives a wait between 0 and 60 s (a date centuries ahead is the
// longest wait, not the default).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_service.h"
#include "tests/support/kelvrin_env.h"
#include "tests/support/process.h"

namespace kelvrin {
namespace {

using testing::FakeResponse;
using testing::ProgramPath;
using testing::RunOptions;

TEST(RetryAfterE2E, TheAnnouncedWaitStaysWithinTheCap) {
  struct Case {
    const char* value;
    const char* wait;
  };
  const Case cases[] = {
      {"Sun Nov  6 08:49:37 2994", "1m0s"},       // asctime, after 2262
      {"Sun, 06 Nov 2994 08:49:37 GMT", "1m0s"},  // IMF, after 2262
      {"9223372036855", "1m0s"},                  // milliseconds, after 2262
      {"8999999999999999", "1m0s"},
      {"Mon, 01 Jan 0001 00:00:00 GMT", "5s"},  // long past
      {"2", "2s"},
  };
  testing::FakeService svc;
  testing::Sandbox sb;
  for (const Case& c : cases) {
    svc.Script("GET", "/v1/client/level-info",
               FakeResponse::Json(429, R"({"error":"slow down"})").Header("Retry-After", c.value));
    RunOptions opts;
    testing::AddServiceEnv(opts, svc.base_url(), {.app_token = "app-token-abcd1234"});
    testing::Process p = sb.Start(ProgramPath("kelvrin"),
                                  {"rewards", "level-info", "--user-id", "U", "--data-source",
                                   "live", "--no-cache"},
                                  opts);
    const std::string line = std::string("rate limited, waiting ") + c.wait + " (attempt 1/3";
    EXPECT_TRUE(p.WaitForStderr(line)) << c.value << "\n" << p.Stderr();
    p.Kill();
    p.Wait();
  }
}

}  // namespace
}  // namespace kelvrin
