// Ctrl-C during a request: the built program, waiting on a service that
// never answers, gets SIGINT and ends by it, for a command of each kind
// whose requests run on the context of its run (endpoint reads and
// changes, the management commands and their discovery, the callback URL
// helper, doctor's probe, feedback, and --deliver's post to a webhook after
// a command that succeeded).
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/fake_service.h"
#include "tests/support/kelvrin_env.h"
#include "tests/support/process.h"

namespace kelvrin {
namespace {

using testing::FakeResponse;
using testing::FakeService;
using testing::Sandbox;

TEST(InterruptE2E, CtrlCEndsAWaitingRequest) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"endpoint read", "GET", "/v1/client/level-info", {"rewards", "level-info", "--user-id", "U1"}},
      {"management read", "GET", "/workspaces/ws-1/apps/app-1",
       {"management-apps", "get", "--workspace-uuid", "ws-1", "--app-uuid", "app-1"}},
      {"management change", "POST", "/workspaces/ws-1/apps",
       {"management-apps", "create", "--workspace-uuid", "ws-1", "--name", "Shop"}},
      {"management discovery", "GET", "/workspaces/ws-1/apps",
       {"management-apps", "list", "--workspace-uuid", "ws-1", "--all"}},
      {"callback URL helper", "GET", "/workspaces/ws-1/apps/app-2",
       {"callbacks", "get-url", "--workspace-uuid", "ws-1", "--app-uuid", "app-2"}},
      {"doctor's probe", "GET", "/v2/client/surveys", {"doctor"}},
      {"feedback", "POST", "/feedback", {"feedback", "--send", "it hangs"}},
      // The read is answered; the webhook (on the same service) is not.
      {"--deliver's webhook", "POST", "/hook",
       {"rewards", "level-info", "--user-id", "U1", "--deliver", "webhook:{hook}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    svc.SetDefault(FakeResponse::Json(200, "{}"));
    svc.Script(c.method, c.path, FakeResponse::Json(200, "{}").Hold());
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (size_t at = a.find("{hook}"); at != std::string::npos) a.replace(at, 6, svc.url("/hook"));
    }
    Sandbox sb;
    testing::RunOptions opts;
    testing::AddServiceEnv(opts, svc.base_url(), {.app_token = "app-token-abcd1234"});
    opts.env["KELVRIN_MANAGEMENT_BASE_URL"] = svc.base_url();
    opts.env["KELVRIN_API_KEY"] = "mgmt-key-123456";
    opts.env["KELVRIN_FEEDBACK_ENDPOINT"] = svc.url("/feedback");
    auto p = sb.Start(testing::ProgramPath("kelvrin"), args, opts);
    ASSERT_TRUE(svc.WaitForHeld(1, testing::kWait)) << p.Wait(testing::kWait).Describe();
    p.Signal(SIGINT);
    // The exit is the event waited for; the bound only limits a hang.
    testing::RunResult r = p.Wait(testing::kWait);
    EXPECT_FALSE(r.timed_out) << r.Describe();
    EXPECT_EQ(r.signal, SIGINT) << r.Describe();
    EXPECT_EQ(svc.Count(c.method, c.path), 1u);
  }
}

}  // namespace
}  // namespace kelvrin
