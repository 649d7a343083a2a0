// Endpoint commands run as a user would: the built program against a fake
// service on 127.0.0.1, with HOME in a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/store/store.h"
#include "tests/support/kelvrin_e2e.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

using testing::FakeResponse;
using testing::ProgramPath;
using testing::RunOptions;
using testing::RunResult;
using strings::Contains;

// Drives the built kelvrin program through the rewards command group, checking exit codes,
// standard output, standard error and the requests that the fake service recorded. Each test
// scripts or handles routes on svc_ before calling Run, then reads svc_.Requests or Count
// afterwards, so a route must be scripted before the run that needs it. Runs within one test share
// the sandbox sb_, so the response cache and the local store written by one Run are seen by the
// next, and several tests depend on that. The last four characters of kToken are what a dry run
// shows after the mask.
constexpr char kToken[] = "app-token-abcd1234";

// The fixture hands kToken to the base class as the app token; tests then expect it verbatim in
// X-Api-Token, and masked as ****1234 in dry-run transcripts.
class EndpointsE2E : public testing::KelvrinServiceTest {
 protected:
  EndpointsE2E() : KelvrinServiceTest({.creds = {.app_token = kToken}}) {}
};

// Check order and statuses: nothing is sent when a check fails.
TEST_F(EndpointsE2E, InputChecks) {
  // One invocation: args[0] is always "rewards" and args[1] the subcommand; help selects whether
  // stdout must hold the usage text or be empty.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // the last line on standard error
    bool help;        // the command's help on standard output first
  };
  // For claim the rows show the check order: a missing <rewardId> is reported first, even under
  // --dry-run, then user-id, then reward-type. A command given no arguments at all gets its own
  // message plus the help. Only the missing --code of activate-referral-code exits 1; every other
  // row exits 2.
  const Case cases[] = {
      {{"rewards", "level-info"}, 2, "Error: no arguments given, and this command requires input\n", true},
      {{"rewards", "level-info", "--json"}, 2, "Error: required flag \"user-id\" not set\n", false},
      {{"rewards", "level-info", "stray"}, 2, "Error: required flag \"user-id\" not set\n", false},
      {{"rewards", "claim"}, 2, "Error: no arguments given, and this command requires input\n", true},
      {{"rewards", "claim", "--user-id", "U"}, 2, "Error: missing required argument: <rewardId>\n", true},
      {{"rewards", "claim", "--dry-run"}, 2, "Error: missing required argument: <rewardId>\n", true},
      {{"rewards", "claim-xp", "--user-id", "U"}, 2, "Error: missing required argument: <rewardId>\n", true},
      {{"rewards", "promotion-progress", "--user-id", "U"}, 2, "Error: missing required argument: <goalId>\n",
       true},
      {{"rewards", "claim", "R", "--reward-type", "T"}, 2, "Error: required flag \"user-id\" not set\n", false},
      {{"rewards", "claim", "R", "--user-id", "U"}, 2, "Error: required flag \"reward-type\" not set\n", false},
      {{"rewards", "claim", "R"}, 2, "Error: required flag \"user-id\" not set\n", false},
      {{"rewards", "activate-referral-code", "--user-id", "U"}, 1, "Error: required flag \"code\" not set\n",
       false},
      {{"rewards", "activate-referral-code", "--code", "C"}, 2, "Error: required flag \"user-id\" not set\n",
       false},
  };
  for (const Case& c : cases) {
    // The label is the subcommand plus the third argument when present, e.g. "claim --user-id", so
    // failing rows can be told apart.
    std::string label = c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : "");
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << label << "\n" << r.Describe();
    EXPECT_EQ(r.err, c.err) << label;
    if (c.help) {
      // The usage text must name the subcommand, e.g. "Usage:\n  kelvrin rewards claim".
      EXPECT_TRUE(Contains(r.out, "Usage:\n  kelvrin rewards " + c.args[1])) << label << "\n" << r.out;
    } else {
      EXPECT_EQ(r.out, "") << label;
    }
  }
  // Checked once after all rows: no row may have reached the service.
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(EndpointsE2E, ConfigurationErrorComesAfterTheChecks) {
  // A config file that cannot be parsed, selected through KELVRIN_CONFIG below.
  ASSERT_TRUE(testing::WriteFile(sb_.root() + "/bad.toml", "this is [not toml\n"));
  RunOptions opts;
  opts.env["KELVRIN_CONFIG"] = sb_.root() + "/bad.toml";
  // A missing user-id still exits 2, so the input check runs before the configuration is read.
  RunResult r = Run({"rewards", "level-info"}, opts);
  EXPECT_EQ(r.exit_code, 2) << r.Describe();
  // With valid input the parse failure surfaces as exit 10, and still nothing is sent.
  r = Run({"rewards", "level-info", "--user-id", "U"}, opts);
  EXPECT_EQ(r.exit_code, 10) << r.Describe();
  EXPECT_TRUE(Contains(r.err, "parsing config")) << r.err;
  EXPECT_TRUE(svc_.Requests().empty());
}

// The read from end to end: header, no query, the JSON wrapper.
TEST_F(EndpointsE2E, ReadSendsTheUserOnlyInItsHeader) {
  svc_.Script("GET", "/v1/client/level-info", FakeResponse::Json(200, R"({"level":3,"xp":120,"z":"<b>"})"));
  RunResult r = Run({"rewards", "level-info", "--user-id", "user 1"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The service body is nested under results, with meta.source "live" for a fresh fetch, indented
  // two spaces.
  EXPECT_EQ(r.out,
            "{\n  \"meta\": {\n    \"source\": \"live\"\n  },\n  \"results\": {\n    \"level\": 3,\n"
            "    \"xp\": 120,\n    \"z\": \"\\u003cb\\u003e\"\n  }\n}\n");
  EXPECT_EQ(r.err, "");
  auto reqs = svc_.Requests("GET", "/v1/client/level-info");
  ASSERT_EQ(reqs.size(), 1u);
  // The user id, space included, travels verbatim in X-User-Id; the empty query shows it is not
  // also sent as a parameter.
  EXPECT_EQ(reqs[0].Header("X-User-Id"), "user 1");
  EXPECT_EQ(reqs[0].Header("X-Api-Token"), kToken);
  EXPECT_EQ(reqs[0].query, "");

  // --select narrows the answer inside the wrapper; --quiet alone prints nothing.
  r = Run({"rewards", "level-info", "--user-id", "user 1", "--select", "level"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Source is now "cache": the first run's answer for the same user was kept, and --select leaves
  // only the level key.
  EXPECT_EQ(r.out, "{\n  \"meta\": {\n    \"source\": \"cache\"\n  },\n  \"results\": {\n    \"level\": 3\n  }\n}\n");
  r = Run({"rewards", "level-info", "--user-id", "user 1", "--quiet"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
  // Adding --json to --quiet brings the wrapper back on a successful read.
  r = Run({"rewards", "level-info", "--user-id", "user 1", "--quiet", "--json"});
  EXPECT_TRUE(Contains(r.out, "\"results\"")) << r.out;

  // An empty --user-id passes the check and sends no header.
  r = Run({"rewards", "current-streak", "--user-id", ""});
  // Exit 3 because the streak route is unscripted and the fake service answers it with 404.
  EXPECT_EQ(r.exit_code, 3) << r.Describe();
  auto streak = svc_.Requests("GET", "/v1/client/promotions/streak");
  ASSERT_EQ(streak.size(), 1u);
  // The empty value is dropped rather than sent as an empty header.
  EXPECT_FALSE(streak[0].HasHeader("X-User-Id"));
}

TEST_F(EndpointsE2E, TwoUsersNeverShareACachedAnswer) {
  // The handler echoes X-User-Id back, so each answer shows which user it was fetched for.
  svc_.Handle("GET", "/v1/client/level-info", [](const testing::RecordedRequest& req) {
    return FakeResponse::Json(200, "{\"user\":\"" + req.Header("X-User-Id") + "\"}");
  });
  const std::string a = "{\n  \"meta\": {\n    \"source\": \"live\"\n  },\n  \"results\": {\n    \"user\": \"A\"\n  }\n}\n";
  const std::string b = "{\n  \"meta\": {\n    \"source\": \"live\"\n  },\n  \"results\": {\n    \"user\": \"B\"\n  }\n}\n";
  RunResult r = Run({"rewards", "level-info", "--user-id", "A"});
  EXPECT_EQ(r.out, a) << r.Describe();
  r = Run({"rewards", "level-info", "--user-id", "B"});
  EXPECT_EQ(r.out, b) << r.Describe();
  // Two fetches: B did not receive A's cached answer, so the cache is keyed per user.
  EXPECT_EQ(svc_.Count("GET", "/v1/client/level-info"), 2u);
  // The same user again within five minutes: the response cache answers.
  r = Run({"rewards", "level-info", "--user-id", "A"});
  EXPECT_TRUE(Contains(r.out, "\"source\": \"cache\"") && Contains(r.out, "\"user\": \"A\"")) << r.out;
  EXPECT_EQ(svc_.Count("GET", "/v1/client/level-info"), 2u);
  // --no-cache reaches the service.
  r = Run({"rewards", "level-info", "--user-id", "A", "--no-cache"});
  // The forced fetch is marked live again and matches a exactly; the count rises to 3.
  EXPECT_EQ(r.out, a);
  EXPECT_EQ(svc_.Count("GET", "/v1/client/level-info"), 3u);
}

TEST_F(EndpointsE2E, APostEmptiesTheCache) {
  svc_.Script("GET", "/v1/client/level-info", FakeResponse::Json(200, R"({"level":1})"));
  svc_.Script("POST", "/v1/client/promotions/wheel/spin", FakeResponse::Json(200, R"({"prize":5})"));
  ASSERT_EQ(Run({"rewards", "level-info", "--user-id", "A"}).exit_code, 0);
  ASSERT_EQ(Run({"rewards", "level-info", "--user-id", "A"}).exit_code, 0);
  // The second read came from cache, so only one request so far.
  EXPECT_EQ(svc_.Count("GET", "/v1/client/level-info"), 1u);
  // A dry run sends nothing and keeps the cache.
  ASSERT_EQ(Run({"rewards", "spin-wheel", "--user-id", "A", "--dry-run"}).exit_code, 0);
  ASSERT_EQ(Run({"rewards", "level-info", "--user-id", "A"}).exit_code, 0);
  // Still one: the dry-run spin left the cache in place.
  EXPECT_EQ(svc_.Count("GET", "/v1/client/level-info"), 1u);
  ASSERT_EQ(Run({"rewards", "spin-wheel", "--user-id", "A"}).exit_code, 0);
  RunResult r = Run({"rewards", "level-info", "--user-id", "A"});
  // After a real POST the next read goes live and the count reaches 2, although the spin used a
  // different route.
  EXPECT_TRUE(Contains(r.out, "\"source\": \"live\"")) << r.out;
  EXPECT_EQ(svc_.Count("GET", "/v1/client/level-info"), 2u);
}

TEST_F(EndpointsE2E, ClaimFillsBothPlaceholdersEscaped) {
  // The reward type fills the first placeholder and the id the second, each percent-escaped: the
  // space becomes %20 and the slash %2F, so a/b stays one path segment.
  svc_.Script("POST", "/v1/client/claim/x%20y/reward/a%2Fb", FakeResponse::Json(201, R"({"claimed":true})"));
  // The trailing "extra" argument is accepted and leaves the request unchanged.
  RunResult r = Run({"rewards", "claim", "a/b", "--reward-type", "x y", "--user-id", "U", "extra"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // POST answers use another wrapper than reads: the service body under data, plus action, path,
  // resource, status and success, keys in alphabetical order.
  EXPECT_EQ(r.out,
            "{\n  \"action\": \"post\",\n  \"data\": {\n    \"claimed\": true\n  },\n"
            "  \"path\": \"/v1/client/claim/x%20y/reward/a%2Fb\",\n  \"resource\": \"rewards\",\n"
            "  \"status\": 201,\n  \"success\": true\n}\n");
  auto reqs = svc_.Requests("POST", "/v1/client/claim/x%20y/reward/a%2Fb");
  ASSERT_EQ(reqs.size(), 1u);
  // With no body flags the POST still sends an empty JSON object.
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[0].Header("X-User-Id"), "U");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // No request hit an unscripted route, which would show a wrongly built path.
  EXPECT_TRUE(svc_.UnscriptedRequests().empty());

  // claim-xp and promotion-progress fill their one placeholder.
  svc_.Script("POST", "/v1/client/level-rewards/r%3F1/claim", FakeResponse::Json(200, "{}"));
  // The question mark is escaped as %3F so it is not taken as the start of a query.
  EXPECT_EQ(Run({"rewards", "claim-xp", "r?1", "--user-id", "U"}).exit_code, 0);
  svc_.Script("GET", "/v1/client/promotions/progress/g%201", FakeResponse::Json(200, R"({"p":1})"));
  EXPECT_EQ(Run({"rewards", "promotion-progress", "g 1", "--user-id", "U"}).exit_code, 0);
  EXPECT_TRUE(svc_.UnscriptedRequests().empty());
}

TEST_F(EndpointsE2E, DryRunTranscript) {
  // Neither --user-id nor --reward-type is given: a dry run skips those flag checks, while the
  // positional reward id is still required.
  RunResult r = Run({"rewards", "claim", "R", "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The transcript goes to stderr; the empty reward type leaves an empty segment (claim//reward),
  // and the token shows only its last four characters.
  EXPECT_EQ(r.err, "POST " + svc_.base_url() +
                       "/v1/client/claim//reward/R\n  Body:\n{}\n  X-Api-Token: ****1234\n\n"
                       "(dry run - no request sent)\n");
  // Status 0 and success false mark that no answer exists; data holds only the dry_run marker.
  EXPECT_EQ(r.out,
            "{\n  \"action\": \"post\",\n  \"data\": {\n    \"dry_run\": true\n  },\n  \"dry_run\": true,\n"
            "  \"path\": \"/v1/client/claim//reward/R\",\n  \"resource\": \"rewards\",\n  \"status\": 0,\n"
            "  \"success\": false\n}\n");

  r = Run({"rewards", "level-info", "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // A GET transcript has no Body section.
  EXPECT_EQ(r.err, "GET " + svc_.base_url() + "/v1/client/level-info\n  X-Api-Token: ****1234\n\n"
                   "(dry run - no request sent)\n");
  // Reads report the dry run through meta.source instead of top-level keys.
  EXPECT_EQ(r.out, "{\n  \"meta\": {\n    \"source\": \"dry_run\"\n  },\n  \"results\": {\n    \"dry_run\": true\n  }\n}\n");
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(EndpointsE2E, MutationBodies) {
  // Scripted once and reused by every row, since a script stays in place across runs.
  svc_.Script("POST", "/v1/client/promotions/referral-code/activate", FakeResponse::Json(200, "{}"));
  const std::string route = "/v1/client/promotions/referral-code/activate";
  struct Case {
    std::vector<std::string> extra;
    std::optional<std::string> in;
    int exit_code;
    std::string body;  // sent body; "" when nothing is sent
    std::string err_prefix;
  };
  // --code C1 becomes {"code":"C1"} and an empty --code is left out. --stdin replaces the flag
  // body entirely, keeping key order and the number text 1.50 while dropping whitespace. JSON null
  // is sent as is, but an array, empty input or a truncated object exits 1 before sending.
  const Case cases[] = {
      {{"--code", "C1"}, std::nullopt, 0, R"({"code":"C1"})", ""},
      {{"--code", ""}, std::nullopt, 0, "{}", ""},
      {{"--stdin", "--code", "C1"}, R"({"b": 2, "a": 1.50})", 0, R"({"b":2,"a":1.50})", ""},
      {{"--stdin"}, "null", 0, "null", ""},
      {{"--stdin"}, "[]", 1, "", "Error: parsing stdin JSON: "},
      {{"--stdin"}, "", 1, "", "Error: parsing stdin JSON: "},
      {{"--stdin"}, "{", 1, "", "Error: parsing stdin JSON: "},
  };
  for (const Case& c : cases) {
    // Cleared per row so each row sees only its own request.
    svc_.ClearRequests();
    std::vector<std::string> args = {"rewards", "activate-referral-code", "--user-id", "U"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunOptions opts;
    if (c.in) opts.stdin_text = *c.in;
    RunResult r = Run(args, opts);
    // E.g. "--stdin {" or "--code -" when no stdin is given.
    std::string label = c.extra[0] + " " + c.in.value_or("-");
    EXPECT_EQ(r.exit_code, c.exit_code) << label << "\n" << r.Describe();
    auto reqs = svc_.Requests("POST", route);
    if (c.body.empty()) {
      EXPECT_TRUE(reqs.empty()) << label;
      // Only the prefix is compared because the parser's own message follows it.
      EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << label;
    } else {
      ASSERT_EQ(reqs.size(), 1u) << label;
      EXPECT_EQ(reqs[0].body, c.body) << label;
      EXPECT_EQ(reqs[0].Header("X-User-Id"), "U");
    }
  }
}

TEST_F(EndpointsE2E, PartialFailure) {
  svc_.Script("POST", "/v1/client/promotions/wheel/spin",
              FakeResponse::Json(200, R"({"partialFailureError":{"code":3,"message":"two failed"},)"
                                      R"("results":[{"resourceName":"r/1","id":"s1"},{"resourceName":""}]})"));
  // --select results.id keeps only id in each result, so the second element, which has none,
  // becomes {}.
  RunResult r = Run({"rewards", "spin-wheel", "--user-id", "U", "--select", "results.id"});
  // Exit 6 despite HTTP 200: a non-zero code in partialFailureError fails the command.
  EXPECT_EQ(r.exit_code, 6) << r.Describe();
  // r/1 is the only non-empty resourceName, which matches both the count of one success here and
  // resource_names in the output.
  EXPECT_EQ(r.err,
            "warning: partial failure detected in rewards response: two failed\n"
            "         succeeded: 1 operation(s)\n"
            "Error: partial failure in rewards response: two failed\n");
  // The partial_failure block keeps the source field name, message, code and resource names, in
  // that order rather than alphabetically like the wrapper.
  EXPECT_EQ(r.out,
            "{\n  \"action\": \"post\",\n  \"data\": {\n    \"results\": [\n      {\n        \"id\": \"s1\"\n"
            "      },\n      {}\n    ]\n  },\n  \"partial_failure\": {\n    \"field\": \"partialFailureError\",\n"
            "    \"message\": \"two failed\",\n    \"code\": 3,\n    \"resource_names\": [\n      \"r/1\"\n    ]\n"
            "  },\n  \"path\": \"/v1/client/promotions/wheel/spin\",\n  \"resource\": \"rewards\",\n"
            "  \"status\": 200,\n  \"success\": false\n}\n");

  // With a failure, --json --quiet prints nothing, though the same pair printed the wrapper on a
  // successful read.
  r = Run({"rewards", "spin-wheel", "--user-id", "U", "--json", "--quiet"});
  EXPECT_EQ(r.exit_code, 6) << r.Describe();
  EXPECT_EQ(r.out, "");

  // --allow-partial-failure turns exit to 0 and success to true, but the warning still goes to
  // stderr.
  r = Run({"rewards", "spin-wheel", "--user-id", "U", "--allow-partial-failure", "--compact"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "\"success\": true")) << r.out;
  EXPECT_TRUE(Contains(r.err, "warning: partial failure detected")) << r.err;

  // A zero code with a blank message is no partial failure.
  svc_.Script("POST", "/v1/client/promotions/wheel/spin",
              FakeResponse::Json(200, R"({"partialFailureError":{"code":0,"message":"  "}})"));
  // Code 0 with a whitespace-only message counts as no failure: exit 0 and an empty stderr.
  r = Run({"rewards", "spin-wheel", "--user-id", "U"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.err, "");
}

TEST_F(EndpointsE2E, HTTPFailuresAreClassified) {
  struct Case {
    int http;
    int exit_code;
  };
  // Mapping: 404 to 3, 401 and 403 to 4, 429 to 7, and 400, 409 and 500 to 5.
  const Case cases[] = {{404, 3}, {401, 4}, {403, 4}, {409, 5}, {429, 7}, {500, 5}, {400, 5}};
  for (const Case& c : cases) {
    // POSTs are sent once: no retry, no wait.
    svc_.Script("POST", "/v1/client/promotions/referral-code/generate", FakeResponse::Json(c.http, "{}"));
    RunResult r = Run({"rewards", "generate-referral-code", "--user-id", "U"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.http << "\n" << r.Describe();
    EXPECT_TRUE(Contains(r.err, "returned HTTP " + std::to_string(c.http))) << r.err;
  }
  // One request per case, so no POST was retried.
  EXPECT_EQ(svc_.Count("POST", "/v1/client/promotions/referral-code/generate"), std::size(cases));

  // Reads are classified the same way. (A GET's 429 and 5xx retries wait
  // for seconds in the real program, so they are left to the client's tests.)
  RunResult r = Run({"rewards", "referral-bonus", "--user-id", "U"});  // unscripted: 404
  // The unscripted route answers 404, giving exit 3 and a not-found hint.
  EXPECT_EQ(r.exit_code, 3) << r.Describe();
  EXPECT_TRUE(Contains(r.err, "hint: resource not found")) << r.err;
  // 409 under --idempotent is a no-op success.
  svc_.Script("POST", "/v1/client/promotions/welcome-bonus", FakeResponse::Json(409, "{}"));
  // --json makes the already_exists marker visible in stdout.
  r = Run({"rewards", "claim-welcome-bonus", "--user-id", "U", "--idempotent", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "\"already_exists\"")) << r.out;
}

// Mutation answers are written back into the local store, except when a
// partial failure is not allowed, in a dry run and in verify mode.
TEST_F(EndpointsE2E, MutationWriteBack) {
  // Opens the store read-only at each call, so it sees what the last run wrote; it returns an
  // explanatory string when the open fails and "" when the id is absent.
  auto stored = [this](const std::string& id) -> std::string {
    auto st = store::Store::OpenReadOnly(sb_.data_home() + "/kelvrin/data.db");
    if (!st) return "(no store: " + st.error().message() + ")";
    auto got = (*st)->Get("rewards", id);
    return got ? *got : "";
  };
  svc_.Script("POST", "/v1/client/promotions/wheel/spin", FakeResponse::Json(200, R"({"id":"spin-1","prize":5})"));
  ASSERT_EQ(Run({"rewards", "spin-wheel", "--user-id", "U"}).exit_code, 0);
  // The answer is stored under its id field, spin-1.
  EXPECT_NE(stored("spin-1").find("\"prize\""), std::string::npos) << stored("spin-1");

  svc_.Script("POST", "/v1/client/promotions/wheel/spin",
              FakeResponse::Json(200, R"({"id":"spin-2","partialFailureError":{"code":1,"message":"m"}})"));
  EXPECT_EQ(Run({"rewards", "spin-wheel", "--user-id", "U"}).exit_code, 6);
  // Exit 6 without --allow-partial-failure, and nothing is written for spin-2.
  EXPECT_EQ(stored("spin-2"), "");
  EXPECT_EQ(Run({"rewards", "spin-wheel", "--user-id", "U", "--allow-partial-failure"}).exit_code, 0);
  // The same answer with the flag is written.
  EXPECT_NE(stored("spin-2"), "");
}

TEST_F(EndpointsE2E, VerifyModeAnswersWithoutSending) {
  RunOptions opts;
  opts.env["KELVRIN_VERIFY"] = "1";
  RunResult r = Run({"rewards", "spin-wheel-welcome", "--user-id", "U"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // No request is made, yet the POST wrapper carries status 200, success false and the verify_noop
  // marker.
  EXPECT_TRUE(Contains(r.out, "\"verify_noop\": true")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"success\": false")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"status\": 200")) << r.out;
  EXPECT_TRUE(svc_.Requests().empty());
}

// The store answers a read when the service cannot be reached, per user.
TEST_F(EndpointsE2E, OfflineReadAnswersFromTheStore) {
  // Echoes the user so the stored answer shows whose it is.
  svc_.Handle("GET", "/v1/client/promotions/welcome-bonus", [](const testing::RecordedRequest& req) {
    return FakeResponse::Json(200, "{\"bonus\":\"" + req.Header("X-User-Id") + "\"}");
  });
  // This live run stores A's answer for the offline read below.
  ASSERT_EQ(Run({"rewards", "welcome-bonus", "--user-id", "A"}).exit_code, 0);

  // A port nobody listens on.
  testing::RefusingPort refusing;
  std::string dead = refusing.url();

  RunOptions opts;
  opts.env["KELVRIN_BASE_URL_OVERRIDE"] = dead;
  // Runs through sb_ directly so the base URL can point at the refusing port; the lambda copies
  // opts and adds the token without changing opts. --no-cache forces a network attempt instead of
  // a cache hit.
  RunResult r = sb_.Run(ProgramPath("kelvrin"), {"rewards", "welcome-bonus", "--user-id", "A", "--no-cache"},
                        [&] {
                          RunOptions o = opts;
                          o.env["KELVRIN_APP_TOKEN"] = kToken;
                          return o;
                        }());
  // The unreachable service falls back to the store: exit 0, source local, reason api_unreachable,
  // with A's saved bonus.
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "\"source\": \"local\"")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"reason\": \"api_unreachable\"")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"bonus\": \"A\"")) << r.out;

  // Another user has nothing stored.
  opts.env["KELVRIN_APP_TOKEN"] = kToken;
  // B was never fetched, so there is no local data and the run exits 5.
  r = sb_.Run(ProgramPath("kelvrin"), {"rewards", "welcome-bonus", "--user-id", "B", "--no-cache"}, opts);
  EXPECT_EQ(r.exit_code, 5) << r.Describe();
  EXPECT_TRUE(Contains(r.err, "API unreachable and no local data")) << r.err;
}

TEST_F(EndpointsE2E, GroupWithoutSubcommand) {
  // The bare group prints its description and exits 0.
  RunResult r = Run({"rewards"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "Levels, XP, promotions, wheel spins, welcome bonuses, and referrals")) << r.out;
  // --json with no subcommand exits 2 and prints a one-line object listing all thirteen
  // subcommands alphabetically, unlike the indented output elsewhere.
  r = Run({"rewards", "--json"});
  EXPECT_EQ(r.exit_code, 2) << r.Describe();
  EXPECT_EQ(r.out,
            "{\"error\":\"subcommand required\",\"valid_subcommands\":[\"activate-referral-code\",\"claim\","
            "\"claim-welcome-bonus\",\"claim-xp\",\"current-streak\",\"generate-referral-code\",\"level-info\","
            "\"promotion-progress\",\"referral-bonus\",\"referral-info\",\"spin-wheel\",\"spin-wheel-welcome\","
            "\"welcome-bonus\"]}\n");
  // --dry-run alone prints nothing and exits 0.
  r = Run({"rewards", "--dry-run"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
}

// On a terminal: the provenance note on standard error, then the answer.
TEST_F(EndpointsE2E, TerminalOutput) {
  svc_.Script("GET", "/v1/client/level-info", FakeResponse::Json(200, R"({"level":3})"));
  svc_.Script("POST", "/v1/client/promotions/wheel/spin",
              FakeResponse::Json(200, R"({"data":[{"id":"p1","name":"Gold"},{"id":"p2","name":"Silver"}]})"));
  RunOptions opts;
  // Base URL and token are set explicitly for the terminal runs.
  opts.env = {{"KELVRIN_BASE_URL_OVERRIDE", svc_.base_url()}, {"KELVRIN_APP_TOKEN", kToken}};

  RunResult r = testing::RunKelvrinOnTerminal(sb_, {"rewards", "level-info", "--user-id", "A"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // For this single-object answer the provenance note reads "0 results (live)" on stderr.
  EXPECT_EQ(r.err, "0 results (live)\n");
  EXPECT_TRUE(Contains(testing::PlainText(r.screen), "\"level\": 3")) << r.screen;

  r = testing::RunKelvrinOnTerminal(sb_, {"rewards", "spin-wheel", "--user-id", "A"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::string screen = testing::PlainText(r.screen);
  EXPECT_TRUE(Contains(screen, "Gold") && Contains(screen, "Silver")) << screen;
  // The list under data is shown by its names, without the wrapper's action key.
  EXPECT_FALSE(Contains(screen, "\"action\"")) << screen;
}

}  // namespace
}  // namespace kelvrin
