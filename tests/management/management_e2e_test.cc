// The callback-test and management-app commands run as a user would: the
// built program against a fake service on 127.0.0.1, with HOME in a
// temporary folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/store/store.h"
#include "tests/support/kelvrin_e2e.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

using testing::FakeResponse;
using testing::ProgramPath;
using testing::RunOptions;
using testing::RunResult;
using strings::Contains;

// Sent as X-Api-Key on management requests. It must never show up in previews or on stderr.
constexpr char kAPIKey[] = "kvrwk_e2e-management-key-0001";
constexpr char kS2SToken[] = "s2s-token-abcd1234";
// Prefix that Path puts before every management route.
constexpr char kPrefix[] = "/api/public/v1";  // the management base URL's path
// The exact, whole stderr of any callback test run without --dry-run.
constexpr char kRefusal[] =
    "Error: HUMAN_ACTION_REQUIRED: callback testing API is not verified for this release; use Dashboard "
    "Callback Tester and retain sanitized staging evidence\n";

// Concatenates the views in order, building paths and Link headers without temporaries.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

class ManagementE2E : public testing::KelvrinServiceTest {
 protected:
  // Gives the program the S2S token and the API key, and mounts the management API under kPrefix
  // on the fake service.
  ManagementE2E()
      : KelvrinServiceTest({.creds = {.s2s_token = kS2SToken, .api_key = kAPIKey}, .management_path = kPrefix}) {}
  // Joins kPrefix and p into the full route the fake service sees, e.g. "/workspaces/ws-1/apps".
  static std::string Path(std::string_view p) { return join({kPrefix, p}); }

  // Rows of the local store of a resource type (0 when there is no store).
  int64_t StoredRows(std::string_view type) {
    // Returns 0 if the store cannot be opened or the count fails, so an absent database reads as
    // empty.
    auto st = store::Store::OpenReadOnly(sb_.data_home() + "/kelvrin/data.db");
    if (!st) return 0;
    auto n = (*st)->Count(type);
    return n ? *n : 0;
  }
};

// --- callback tests -----------------------------------------------------------

TEST_F(ManagementE2E, CallbackTestsRefuseOutsideADryRun) {
  // Six invocations across both mountings, some with flags that would fail validation. The refusal
  // still comes first for each.
  const std::vector<std::vector<std::string>> runs = {
      {"callbacks-api", "perform-test", "--body-json", "{}"},
      {"callbacks-api", "perform-test", "--stdin"},
      {"callbacks-api", "perform-test"},
      {"callbacks-api", "test-url", "--url", "https://example.com/cb", "--data", "{}"},
      {"callbacks-api", "test-url", "--custom-fields", "[1]"},
      {"callbacks", "test-url", "--url", "https://example.com/cb"},
  };
  for (const auto& args : runs) {
    RunOptions opts;
    // Stdin is offered but never read, because the refusal precedes input handling.
    opts.stdin_text = "{\"never\":\"read\"}";
    RunResult r = Run(args, opts);
    EXPECT_EQ(r.exit_code, 2) << r.Describe();
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_EQ(r.err, kRefusal) << args[1];
  }
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(ManagementE2E, CallbackTestsPreviewUnderDryRun) {
  // The preview is a planned POST with status 0 and success false. Stderr shows the target URL but
  // never the token.
  RunResult r = Run({"callbacks-api", "perform-test", "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out,
            "{\n  \"action\": \"post\",\n  \"data\": {\n    \"dry_run\": true\n  },\n  \"dry_run\": true,\n"
            "  \"path\": \"/v1/publishers/callbacks/perform-test\",\n  \"resource\": \"callbacks-api\",\n"
            "  \"status\": 0,\n  \"success\": false\n}\n");
  EXPECT_TRUE(Contains(r.err, "POST " + svc_.base_url() + "/v1/publishers/callbacks/perform-test")) << r.err;
  EXPECT_FALSE(Contains(r.err, kS2SToken)) << r.err;

  // The preview echoes the URL and the custom fields on stderr.
  r = Run({"callbacks-api", "test-url", "--dry-run", "--url", "https://example.com/cb", "--custom-fields",
           R"({"campaign":"x"})"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.err, "\"url\": \"https://example.com/cb\"")) << r.err;
  EXPECT_TRUE(Contains(r.err, "\"custom_fields\": {")) << r.err;
  EXPECT_TRUE(Contains(r.out, "\"path\": \"/v1/publishers/callbacks/test\"")) << r.out;

  RunOptions opts;
  opts.stdin_text = R"({"data":{"amount":5}})";
  // A --stdin body replaces the --url value, so the word "ignored" never appears.
  r = Run({"callbacks-api", "test-url", "--dry-run", "--stdin", "--url", "ignored"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.err, "\"amount\": 5")) << r.err;
  EXPECT_FALSE(Contains(r.err, "ignored")) << r.err;

  // The second mounting is the same command.
  r = Run({"callbacks", "test-url", "--url", "https://example.com/callback", "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "\"resource\": \"callbacks-api\"")) << r.out;
  EXPECT_TRUE(Contains(r.err, "\"url\": \"https://example.com/callback\"")) << r.err;

  EXPECT_TRUE(svc_.Requests().empty());
  EXPECT_EQ(StoredRows("callbacks-api"), 0);
}

TEST_F(ManagementE2E, CallbackTestPayloadChecks) {
  // err is compared as a prefix only, because some messages go on with parser detail.
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    int exit_code;
    std::string err;  // prefix of standard error
  };
  // Field-shape errors exit 2. Failures to parse stdin or --body-json exit 1. A payload padded
  // with 70000 characters also fails as a stdin parse error.
  const Case cases[] = {
      {{"test-url", "--custom-fields", "[1]"}, "", 2, "Error: custom_fields must be a JSON object\n"},
      {{"test-url", "--tags", "null"}, "", 2, "Error: tags must be a JSON object\n"},
      {{"test-url", "--data", "{bad"}, "", 2, "Error: data must be a JSON object\n"},
      {{"test-url", "--stdin"}, R"({"tags":"x"})", 2, "Error: tags must be a JSON object\n"},
      {{"test-url", "--stdin"}, "null", 2, "Error: callback test payload must be a JSON object\n"},
      {{"perform-test", "--stdin"}, "null", 2, "Error: callback test payload must be a JSON object\n"},
      {{"perform-test", "--stdin"}, "[]", 1, "Error: parsing stdin JSON"},
      {{"perform-test", "--body-json", "[]"}, "", 1, "Error: --body-json must be a JSON object, got JSON array\n"},
      {{"perform-test", "--stdin"}, R"({"pad":")" + std::string(70000, 'x') + R"("})", 1,
       "Error: parsing stdin JSON"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"callbacks-api"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Every case runs under --dry-run, so a check that wrongly passed would print a preview rather
    // than send.
    args.push_back("--dry-run");
    RunOptions opts;
    // Leaves stdin unset when the case gives no text.
    if (!c.stdin_text.empty()) opts.stdin_text = c.stdin_text;
    RunResult r = Run(args, opts);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << " " << c.args[1] << "\n" << r.Describe();
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
  }
  EXPECT_TRUE(svc_.Requests().empty());
}

// --- management reads ------------------------------------------------------------

constexpr char kAppAnswer[] =
    R"({"uuid":"app-1","name":"Shop","appSecret":"SECRET-app","createdAt":"2026-01-01T00:00:00Z",)"
    R"("config":[{"internalIdentifier":"general.name","value":"Shop"},)"
    R"({"internalIdentifier":"api.client.token","value":"pub_token_1234"},)"
    R"({"internalIdentifier":"app.private.key","value":"SECRET-config"}]})";

TEST_F(ManagementE2E, GetPrintsOnlyTheSanitisedApp) {
  svc_.Script("GET", Path("/workspaces/ws-1/apps/app-1"), FakeResponse::Json(200, kAppAnswer));
  RunResult r = Run({"management-apps", "get", "--workspace-uuid", "ws-1", "--app-uuid", "app-1"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Only uuid, createdAt and two config entries remain. The top-level name, appSecret and the
  // app.private.key entry are dropped, and keys are printed sorted inside a meta/results envelope.
  EXPECT_EQ(r.out,
            "{\n  \"meta\": {\n    \"source\": \"live\"\n  },\n  \"results\": {\n    \"config\": [\n"
            "      {\n        \"internalIdentifier\": \"general.name\",\n        \"value\": \"Shop\"\n      },\n"
            "      {\n        \"internalIdentifier\": \"api.client.token\",\n        \"value\": \"pub_token_1234\"\n"
            "      }\n    ],\n    \"createdAt\": \"2026-01-01T00:00:00Z\",\n    \"uuid\": \"app-1\"\n  }\n}\n");
  EXPECT_FALSE(Contains(r.out + r.err, "SECRET")) << r.out << r.err;
  auto reqs = svc_.Requests("GET", Path("/workspaces/ws-1/apps/app-1"));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), kAPIKey);

  // Live every time: no cached answer, nothing in the store.
  r = Run({"management-apps", "get", "--workspace-uuid", "ws-1", "--app-uuid", "app-1"});
  EXPECT_TRUE(Contains(r.out, "\"source\": \"live\"")) << r.out;
  EXPECT_EQ(svc_.Requests("GET", Path("/workspaces/ws-1/apps/app-1")).size(), 2u);
  EXPECT_EQ(StoredRows("management-apps"), 0);
}

TEST_F(ManagementE2E, GetRefusesAnswersItCannotTrust) {
  struct Case {
    std::string answer;
    std::string err;
  };
  // A wrong uuid, a missing one, or one present only under data or id is a mismatch. A non-string
  // config value, or a token value with the same prefix as the API key, makes the answer invalid.
  const Case cases[] = {
      {R"({"uuid":"app-2","config":[]})", "Error: management app response did not match the selected app\n"},
      {R"({"config":[]})", "Error: management app response did not match the selected app\n"},
      {R"({"data":{"uuid":"app-1"},"id":"app-1"})", "Error: management app response did not match the selected app\n"},
      {R"({"uuid":"app-1","config":[{"internalIdentifier":"general.name","value":5}]})",
       "Error: invalid management app response\n"},
      {R"({"uuid":"app-1","config":[{"internalIdentifier":"api.client.token","value":"kvrwk_leaked_key"}]})",
       "Error: invalid management app response\n"},
  };
  for (const Case& c : cases) {
    svc_.Script("GET", Path("/workspaces/ws-1/apps/app-1"), FakeResponse::Json(200, c.answer));
    RunResult r = Run({"management-apps", "get", "--workspace-uuid", "ws-1", "--app-uuid", "app-1"});
    EXPECT_EQ(r.exit_code, 1) << c.answer << "\n" << r.Describe();
    EXPECT_EQ(r.out, "") << c.answer;
    EXPECT_EQ(r.err, c.err) << c.answer;
  }
  // An empty --app-uuid requests an empty segment and never matches.
  svc_.Script("GET", Path("/workspaces/ws-1/apps/"), FakeResponse::Json(200, R"({"uuid":""})"));
  RunResult r = Run({"management-apps", "get", "--workspace-uuid", "ws-1", "--app-uuid", ""});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();

  // No local answers for management reads.
  size_t before = svc_.Requests().size();
  // Management reads have no local source: exit 5, with no request sent.
  r = Run({"management-apps", "get", "--workspace-uuid", "ws-1", "--app-uuid", "app-1", "--data-source", "local"});
  EXPECT_EQ(r.exit_code, 5) << r.Describe();
  r = Run({"management-apps", "list", "--workspace-uuid", "ws-1", "--data-source", "local"});
  EXPECT_EQ(r.exit_code, 5) << r.Describe();
  EXPECT_EQ(svc_.Requests().size(), before);
}

TEST_F(ManagementE2E, InputChecks) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // Usage and flag-value errors exit 2. A missing name or body-json exits 1, like the --body-json
  // parse errors. --dry-run skips neither the workspace check nor the read-only token check.
  const Case cases[] = {
      {{"get"}, 2, "Error: no arguments given, and this command requires input\n"},
      {{"get", "--app-uuid", "a"}, 2, "Error: required flag \"workspace-uuid\" not set\n"},
      {{"delete", "--workspace-uuid", "w"}, 2, "Error: required flag \"app-uuid\" not set\n"},
      {{"create", "--workspace-uuid", "w"}, 1, "Error: required flag \"name\" not set\n"},
      {{"update-config", "--workspace-uuid", "w", "--app-uuid", "a"}, 1,
       "Error: required flag \"body-json\" not set\n"},
      {{"list", "--all", "--workspace-uuid", std::string(81, 'w')}, 2,
       "Error: workspace UUID must contain 1\u201380 letters, digits, underscores or hyphens, including at least one "
       "letter or digit\n"},
      {{"list", "--all", "--workspace-uuid", "KVRWK_abc"}, 2,
       "Error: workspace UUID must contain 1\u201380 letters, digits, underscores or hyphens, including at least one "
       "letter or digit\n"},
      {{"list", "--all", "--workspace-uuid", "w", "--per-page", "0"}, 2,
       "Error: discovery --per-page must be between 1 and 100\n"},
      {{"list", "--all", "--workspace-uuid", "w", "--per-page", "101"}, 2,
       "Error: discovery --per-page must be between 1 and 100\n"},
      {{"list", "--all", "--workspace-uuid", "w", "--page", "1"}, 2,
       "Error: --all starts at page 1 and cannot be combined with --page\n"},
      {{"list", "--with-names", "--workspace-uuid", "w", "--page", "0"}, 2,
       "Error: discovery --page must be a positive integer at most 1000000\n"},
      {{"list", "--with-names", "--workspace-uuid", "w", "--page", "1000001"}, 2,
       "Error: discovery --page must be a positive integer at most 1000000\n"},
      {{"list", "--all", "--dry-run"}, 2,
       "Error: workspace UUID must contain 1\u201380 letters, digits, underscores or hyphens, including at least one "
       "letter or digit\n"},
      {{"update-config", "--workspace-uuid", "w", "--app-uuid", "a", "--dry-run", "--body-json",
        R"([{"internalIdentifier":"api.client.token","value":"abcdefgh"}])"},
       2, "Error: api.client.token is read-only; read the existing public App Token with management-apps get\n"},
      {{"update-config", "--workspace-uuid", "w", "--app-uuid", "a", "--body-json", "[5]"}, 1,
       "Error: parsing --body-json: entry 0 must be an object with internalIdentifier and value\n"},
      {{"update-config", "--workspace-uuid", "w", "--app-uuid", "a", "--body-json", "true"}, 1,
       "Error: parsing --body-json: body must be a JSON array of {internalIdentifier, value} entries or a JSON "
       "object, got boolean\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"management-apps"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << "\n" << r.Describe();
    // Compares from the last "Error: " to the end, or the whole stderr if there is none, so
    // earlier lines on stderr do not matter.
    std::string last = r.err.substr(r.err.rfind("Error: ") == std::string::npos ? 0 : r.err.rfind("Error: "));
    EXPECT_EQ(last, c.err) << c.args[0];
  }
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(ManagementE2E, DiscoveryFlagsComeBeforeTheConfiguration) {
  // A configuration file that cannot be parsed.
  ASSERT_TRUE(testing::WriteFile(sb_.root() + "/bad.toml", "this is [not toml\n"));
  RunOptions opts;
  opts.env["KELVRIN_CONFIG"] = sb_.root() + "/bad.toml";
  // An out-of-range --per-page fails as a usage error (exit 2) before the configuration is read.
  // Valid flags reach the configuration, which fails with exit 10.
  RunResult r = Run({"management-apps", "list", "--all", "--workspace-uuid", "ws-1", "--per-page", "500"}, opts);
  EXPECT_EQ(r.exit_code, 2) << r.Describe();
  r = Run({"management-apps", "list", "--all", "--workspace-uuid", "ws-1"}, opts);
  EXPECT_EQ(r.exit_code, 10) << r.Describe();
  r = Run({"management-apps", "list", "--all"}, opts);
  EXPECT_EQ(r.exit_code, 2) << r.Describe();
  EXPECT_TRUE(Contains(r.err, "required flag \"workspace-uuid\" not set")) << r.err;
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(ManagementE2E, ListOnePage) {
  // The answer offers a next link and a token.
  svc_.Script("GET", Path("/workspaces/ws-1/apps"),
              FakeResponse::Json(200, R"({"data":[{"uuid":"a","name":"A","token":"SECRET-t"}],"links":{"next":"x"},"total":1})"));
  RunResult r = Run({"management-apps", "list", "--workspace-uuid", "ws-1"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Each listed app is reduced to its uuid. Without --all, the next link is not followed.
  EXPECT_EQ(r.out,
            "{\n  \"meta\": {\n    \"source\": \"live\"\n  },\n  \"results\": [\n    {\n      \"uuid\": \"a\"\n"
            "    }\n  ]\n}\n");
  auto reqs = svc_.Requests("GET", Path("/workspaces/ws-1/apps"));
  ASSERT_EQ(reqs.size(), 1u);
  // The default list request sends only per_page=100.
  EXPECT_EQ(reqs[0].query, "per_page=100");

  // Without --all, --page and --per-page are forwarded unchecked.
  r = Run({"management-apps", "list", "--workspace-uuid", "ws-1", "--page", "word", "--per-page", "-5"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  reqs = svc_.Requests("GET", Path("/workspaces/ws-1/apps"));
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Param("page"), "word");
  EXPECT_EQ(reqs[1].Param("per_page"), "-5");

  // --per-page 0 drops the query entirely.
  r = Run({"management-apps", "list", "--workspace-uuid", "ws-1", "--per-page", "0"});
  reqs = svc_.Requests("GET", Path("/workspaces/ws-1/apps"));
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].query, "");
}

TEST_F(ManagementE2E, DiscoveryDryRunSendsNothing) {
  RunOptions opts;
  // The configuration file does not exist, and the dry run still succeeds without it.
  opts.env["KELVRIN_CONFIG"] = sb_.root() + "/missing.toml";
  RunResult r = Run({"management-apps", "list", "--all", "--with-names", "--dry-run", "--workspace-uuid", "ws-1"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out,
            "{\n  \"dry_run\": true,\n  \"complete\": false,\n  \"workspace_uuid\": \"ws-1\",\n  \"all\": true,\n"
            "  \"with_names\": true,\n  \"note\": \"No requests made; live discovery is required before choosing an "
            "existing app or Create new.\"\n}\n");
  EXPECT_TRUE(svc_.Requests().empty());

  // A start page is a decimal integer; leading zeros are no reason to refuse it.
  r = Run({"management-apps", "list", "--with-names", "--dry-run", "--workspace-uuid", "ws-1", "--page",
           "+00000000000000000000003"},
          opts);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
}

TEST_F(ManagementE2E, DiscoveryWithNames) {
  const std::string list = Path("/workspaces/ws-1/apps");
  // Builds an absolute Link header naming the given page with rel="next".
  auto next = [&](int page) {
    return join({"<", svc_.base_url(), list, "?page=", std::to_string(page), "&per_page=2>; rel=\"next\""});
  };
  // Page 1 returns two apps, a total of 3 and a link to page 2. Any other page returns app-3
  // alone.
  svc_.Handle("GET", list, [&](const testing::RecordedRequest& req) {
    std::string page = req.Param("page");
    if (page == "1") {
      return FakeResponse::Json(200, R"({"data":[{"uuid":"app-1"},{"uuid":"app-2"}]})")
          .Header("X-Total-Count", "3")
          .Header("Link", next(2));
    }
    return FakeResponse::Json(200, R"({"data":[{"uuid":"app-3"}]})").Header("X-Total-Count", "3");
  });
  svc_.Script("GET", list + "/app-1",
              FakeResponse::Json(200, R"({"uuid":"app-1","secret":"SECRET-x","config":[{"internalIdentifier":"general.name","value":"Shop"}]})"));
  svc_.Script("GET", list + "/app-2", FakeResponse::Json(200, R"({"uuid":"app-2","config":[]})"));
  svc_.Script("GET", list + "/app-3",
              FakeResponse::Json(200, R"({"uuid":"app-3","config":[{"internalIdentifier":"general.name","value":"Game"}]})"));

  RunResult r = Run({"management-apps", "list", "--workspace-uuid=ws-1", "--all", "--with-names", "--per-page", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "\"name\": \"Shop\",\n      \"name_status\": \"loaded\"")) << r.out;
  // app-2 has no general.name entry, so its name is a placeholder with status not_set.
  EXPECT_TRUE(Contains(r.out, "\"name\": \"(unnamed app)\",\n      \"name_status\": \"not_set\"")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"complete\": true")) << r.out;
  // Two list pages were followed through the Link header, and the total comes from X-Total-Count.
  EXPECT_TRUE(Contains(r.out, "\"pages\": 2")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"total_count\": 3")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"failures\": []")) << r.out;
  EXPECT_FALSE(Contains(r.out, "SECRET")) << r.out;
  auto pages = svc_.Requests("GET", list);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].Param("per_page"), "2");
  // Each app's details are fetched once.
  EXPECT_EQ(svc_.Count("GET", list + "/app-3"), 1u);

  // A details failure: everything is printed, then the command fails.
  svc_.Script("GET", list + "/app-2", FakeResponse::Json(404, R"({"error":"gone"})"));
  r = Run({"management-apps", "list", "--workspace-uuid=ws-1", "--all", "--with-names", "--per-page", "2"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "\"code\": \"APP_DETAILS_UNAVAILABLE\",\n        \"uuid\": \"app-2\"")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"complete\": false")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"name\": \"Game\"")) << r.out;
  EXPECT_TRUE(Contains(r.err,
                       "Error: app discovery incomplete; see sanitized meta.failures; do not treat partial results "
                       "as all apps\n"))
      << r.err;
  EXPECT_EQ(StoredRows("management-apps"), 0);
}

// On a terminal: a table of the apps, the summary line, and one issue line
// per failure on standard error.
TEST_F(ManagementE2E, DiscoveryOnATerminal) {
  const std::string list = Path("/workspaces/ws-1/apps");
  // A bare array listing. app-2's details name a different uuid, so that app shows as unavailable.
  svc_.Script("GET", list, FakeResponse::Json(200, R"([{"uuid":"app-1"},{"uuid":"app-2"}])"));
  svc_.Script("GET", list + "/app-1",
              FakeResponse::Json(200, R"({"uuid":"app-1","config":[{"internalIdentifier":"general.name","value":"Shop"}]})"));
  svc_.Script("GET", list + "/app-2", FakeResponse::Json(200, R"({"uuid":"other"})"));
  testing::TerminalOptions term;
  term.stderr_on_terminal = false;
  // Wide enough that the table and the summary line are not wrapped.
  term.cols = 200;
  RunOptions opts;
  // Sets the management URL and the key directly in the run options passed to StartOnTerminal.
  opts.env = {{"KELVRIN_MANAGEMENT_BASE_URL", svc_.base_url() + kPrefix}, {"KELVRIN_API_KEY", kAPIKey}};

  RunResult r = sb_.StartOnTerminal(ProgramPath("kelvrin"),
                                    {"management-apps", "list", "--workspace-uuid", "ws-1", "--with-names"}, opts, term)
                    .Wait();
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  std::string screen = testing::PlainText(r.screen);
  EXPECT_TRUE(Contains(screen, "NAME")) << screen;
  EXPECT_TRUE(Contains(screen, "NAME STATUS")) << screen;
  EXPECT_TRUE(Contains(screen, "Shop")) << screen;
  EXPECT_TRUE(Contains(screen, "unavailable")) << screen;
  EXPECT_TRUE(Contains(screen,
                       "2 apps; complete: false. Discovery is incomplete. Retry with --all --with-names before "
                       "presenting all existing apps and the Create new choice."))
      << screen;
  // Without --all, the failure is reported at page 0. The loopback credential warning is removed
  // before matching.
  EXPECT_TRUE(Contains(testing::WithoutLoopbackCredentialWarning(r.err), "Discovery issue: APP_DETAILS_UNAVAILABLE (page 0, app app-2)\n"))
      << r.err;

  // A page failure names its page and no app.
  svc_.Script("GET", list, FakeResponse::Json(200, R"({"uuid":"app-1"})"));
  r = sb_.StartOnTerminal(ProgramPath("kelvrin"), {"management-apps", "list", "--workspace-uuid", "ws-1", "--all"},
                          opts, term)
          .Wait();
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Contains(testing::WithoutLoopbackCredentialWarning(r.err), "Discovery issue: INVALID_PAGE (page 1, app )\n")) << r.err;
  EXPECT_TRUE(Contains(testing::PlainText(r.screen), "0 apps; complete: false.")) << r.screen;
}

// --- management mutations ------------------------------------------------------

TEST_F(ManagementE2E, Mutations) {
  const std::string app = Path("/workspaces/ws-1/apps/app-1");
  svc_.Script("PATCH", app, FakeResponse::Json(200, kAppAnswer));
  // Entries with keys in either order are sent with internalIdentifier first. 1.50 goes out
  // exactly as written.
  RunResult r = Run({"management-apps", "update-config", "--workspace-uuid", "ws-1", "--app-uuid", "app-1",
                     "--body-json",
                     R"([{"value":"New name","internalIdentifier":"general.name"},{"internalIdentifier":"general.currency.factor","value":1.50}])"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto reqs = svc_.Requests("PATCH", app);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"([{"internalIdentifier":"general.name","value":"New name"},{"internalIdentifier":"general.currency.factor","value":1.50}])");
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), kAPIKey);
  EXPECT_TRUE(Contains(r.out, "\"action\": \"patch\"")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"resource\": \"management-apps\"")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"success\": true")) << r.out;
  // The public token stays in the printed answer, and every secret is removed.
  EXPECT_TRUE(Contains(r.out, "pub_token_1234")) << r.out;
  EXPECT_FALSE(Contains(r.out, "SECRET")) << r.out;

  RunOptions opts;
  opts.stdin_text = R"([{"internalIdentifier":"api.client.token","value":"abcdefgh"}])";
  // The read-only token sent through stdin is refused with exit 2. No second PATCH is made.
  r = Run({"management-apps", "update-config", "--workspace-uuid", "ws-1", "--app-uuid", "app-1", "--stdin"}, opts);
  EXPECT_EQ(r.exit_code, 2) << r.Describe();
  EXPECT_EQ(svc_.Requests("PATCH", app).size(), 1u);

  svc_.Script("DELETE", app, FakeResponse::Json(200, R"({"uuid":"app-1","deleted":true,"secret":"SECRET-d"})"));
  r = Run({"management-apps", "delete", "--workspace-uuid", "ws-1", "--app-uuid", "app-1"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "\"action\": \"delete\"")) << r.out;
  // The delete answer is reduced to its uuid.
  EXPECT_TRUE(Contains(r.out, "\"data\": {\n    \"uuid\": \"app-1\"\n  }")) << r.out;
  EXPECT_FALSE(Contains(r.out, "SECRET")) << r.out;

  svc_.Script("DELETE", app, FakeResponse::Json(404, R"({"error":"gone"})"));
  r = Run({"management-apps", "delete", "--workspace-uuid", "ws-1", "--app-uuid", "app-1"});
  // A 404 on delete exits 3. With --ignore-missing it exits 0 and prints no action result.
  EXPECT_EQ(r.exit_code, 3) << r.Describe();
  r = Run({"management-apps", "delete", "--workspace-uuid", "ws-1", "--app-uuid", "app-1", "--ignore-missing"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_FALSE(Contains(r.out, "\"action\"")) << r.out;

  svc_.Script("POST", Path("/workspaces/ws-1/apps"), FakeResponse::Json(201, R"({"uuid":"app-9","name":"New"})"));
  r = Run({"management-apps", "create", "--workspace-uuid", "ws-1", "--name", "New"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  reqs = svc_.Requests("POST", Path("/workspaces/ws-1/apps"));
  ASSERT_EQ(reqs.size(), 1u);
  // create posts only the name.
  EXPECT_EQ(reqs[0].body, R"({"name":"New"})");
  EXPECT_TRUE(Contains(r.out, "\"status\": 201")) << r.out;
  EXPECT_EQ(StoredRows("management-apps"), 0);
}

TEST_F(ManagementE2E, UpdateConfigSendsTheNumbersAsWritten) {
  const std::string app = Path("/workspaces/ws-1/apps/app-1");
  svc_.Script("PATCH", app, FakeResponse::Json(200, kAppAnswer));
  // Integers beyond 64 bits, long decimals, a trailing zero, an exponent and negative zero must
  // all reach the service as written, not reformatted.
  const std::string digits[] = {"12345678901234567890", "3.14159265358979323846264", "1.50", "1e3", "-0",
                                "100"};
  size_t sent = 0;
  for (const std::string& d : digits) {
    std::string body = R"([{"internalIdentifier":"general.currency.factor","value":)" + d + "}]";
    for (bool viaStdin : {false, true}) {
      RunOptions opts;
      std::vector<std::string> args = {"management-apps", "update-config", "--workspace-uuid", "ws-1",
                                       "--app-uuid", "app-1"};
      if (viaStdin) {
        opts.stdin_text = body;
        args.push_back("--stdin");
      } else {
        args.insert(args.end(), {"--body-json", body});
      }
      RunResult r = Run(args, opts);
      ASSERT_EQ(r.exit_code, 0) << d << "\n" << r.Describe();
      auto reqs = svc_.Requests("PATCH", app);
      // sent counts the PATCHes across all iterations, so each run must add exactly one.
      ASSERT_EQ(reqs.size(), ++sent);
      EXPECT_EQ(reqs.back().body, body) << d;
    }
  }
}

TEST_F(ManagementE2E, UpdateConfigRefusesTheTokenAtAnyDepth) {
  // The token identifier nested under other keys, inside a value, or under 5000 levels of arrays
  // is still found.
  const std::string bodies[] = {
      R"({"data":{"config":[{"internalIdentifier":"api.client.token","value":"abcdefgh"}]}})",
      R"({"entries":[{"internalIdentifier":"api.client.token"}]})",
      R"([{"internalIdentifier":"general.name","value":{"nested":[{"internalIdentifier":"api.client.token"}]}}])",
      R"({"batch":)" + std::string(5000, '[') + R"({"internalIdentifier":"api.client.token"})" +
          std::string(5000, ']') + "}",
  };
  for (const std::string& body : bodies) {
    for (bool dryRun : {false, true}) {
      std::vector<std::string> args = {"management-apps", "update-config", "--workspace-uuid", "ws-1",
                                       "--app-uuid", "app-1", "--body-json", body};
      // The refusal does not depend on --dry-run.
      if (dryRun) args.push_back("--dry-run");
      RunResult r = Run(args);
      EXPECT_EQ(r.exit_code, 2) << body.substr(0, 80) << "\n" << r.Describe();
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(Contains(r.err,
                           "Error: api.client.token is read-only; read the existing public App Token with "
                           "management-apps get\n"))
          << r.err;
    }
  }
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(ManagementE2E, MutationGuardsPrintNothing) {
  struct Case {
    std::string answer;
    std::vector<std::string> extra;
    std::string err;
  };
  const std::string partial =
      "Error: management mutation returned a partial failure; review its result in the dashboard\n";
  const std::string unreadable =
      "Error: management mutation response was not readable; reconcile its outcome in the dashboard\n";
  // A partial failure fails even with --allow-partial-failure or --json. A non-string config value
  // or a non-JSON body is unreadable. Every case exits 1 with nothing on stdout and nothing
  // stored.
  const Case cases[] = {
      {R"({"uuid":"app-9","partialFailureError":{"code":3,"message":"two failed"}})", {}, partial},
      {R"({"uuid":"app-9","partialFailureError":{"code":3,"message":"two failed"}})", {"--allow-partial-failure"},
       partial},
      {R"({"uuid":"app-9","partialFailureError":{"code":3,"message":"two failed"}})", {"--json"}, partial},
      {R"({"uuid":"app-9","config":[{"internalIdentifier":"general.name","value":false}]})", {}, unreadable},
      {"not json", {}, unreadable},
  };
  for (const Case& c : cases) {
    svc_.Script("POST", Path("/workspaces/ws-1/apps"), FakeResponse::Json(200, c.answer));
    std::vector<std::string> args = {"management-apps", "create", "--workspace-uuid", "ws-1", "--name", "New"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << c.answer << "\n" << r.Describe();
    EXPECT_EQ(r.out, "") << c.answer;
    EXPECT_EQ(r.err, c.err) << c.answer;
  }
  EXPECT_EQ(StoredRows("management-apps"), 0);
}

TEST_F(ManagementE2E, MutationDryRun) {
  RunResult r = Run({"management-apps", "create", "--dry-run", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Without a workspace, the planned path keeps an empty segment.
  EXPECT_EQ(r.out,
            "{\n  \"action\": \"post\",\n  \"data\": {\n    \"dry_run\": true\n  },\n  \"dry_run\": true,\n"
            "  \"path\": \"/workspaces//apps\",\n  \"resource\": \"management-apps\",\n  \"status\": 0,\n"
            "  \"success\": false\n}\n");
  EXPECT_FALSE(Contains(r.err, kAPIKey)) << r.err;

  // Verify mode: the synthetic answer keeps only its marker.
  RunOptions opts;
  // In verify mode, create answers from a synthetic result carrying only its marker and sends
  // nothing.
  opts.env["KELVRIN_VERIFY"] = "1";
  r = Run({"management-apps", "create", "--workspace-uuid", "ws-1", "--name", "New"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "\"data\": {\n    \"__kelvrin_verify_synthetic__\": true\n  }")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\"verify_noop\": true")) << r.out;
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(ManagementE2E, ConfigFieldsOffline) {
  RunOptions opts;
  // config-fields needs no API key and no service.
  opts.unset_env = {"KELVRIN_API_KEY"};
  RunResult r = sb_.Run(ProgramPath("kelvrin"), {"management-apps", "config-fields", "--select", "internalIdentifier,read_only"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "\"internalIdentifier\": \"api.client.token\",\n    \"read_only\": true")) << r.out;
  size_t rows = 0;
  // Counts each occurrence of "internalIdentifier". With --select, it appears once per row, giving
  // 15 rows.
  for (size_t at = r.out.find("internalIdentifier"); at != std::string::npos; at = r.out.find("internalIdentifier", at + 1)) {
    rows++;
  }
  EXPECT_EQ(rows, 15u);
  EXPECT_TRUE(svc_.Requests().empty());
}

}  // namespace
}  // namespace kelvrin
