/*
 * Drives the callbacks command group through RunToolkit, starting each run at the group itself,
 * and checks what users see. It pins the exact order of the 23 subcommands, their read-only
 * annotations, the behaviour with no subcommand, the URL template commands' statuses and messages,
 * and the guidance commands' text and JSON output. Expected URLs reuse the same base pairs as the
 * builder's tests.
 */
#include "internal/toolkit/callbacks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/toolkit/endpoints_const.h"
#include "internal/toolkit/toolkit_testing.h"

namespace kelvrin::toolkit {

namespace {

using testing::RunToolkit;

// Gives RunToolkit one root, the whole group, so each argument list below starts with "callbacks".
std::vector<std::unique_ptr<command::Command>> callbacksGroup(cmdcore::rootFlags& f) {
  std::vector<std::unique_ptr<command::Command>> v;
  v.push_back(newNovelCallbacksCmd(f));
  return v;
}

// Unlike the builder tests' constant, this one starts with "?" and is appended directly to the
// endpoint.
const char* const kBase =
    "?uid=[%USER:UID%]&val=[%VALUE:CURRENCY%]&usd=[%VALUE:USD%]&tx=[%TX%]&ref=[%REF%]&activity_type=[%"
    "ACTIVITY:TYPE%]";

TEST(CallbacksGroup, SubcommandsInOrder) {
  cmdcore::rootFlags flags;
  auto group = newNovelCallbacksCmd(flags);
  std::vector<std::string> names;
  for (const auto& c : group->children()) names.push_back(c->Name());
  const std::vector<std::string> want = {
      "overview",         "test-url",           "set-url",
      "get-url",          "endpoint-template",  "verify-hash",
      "sign-example",     "params-list",        "test-checklist",
      "custom-params",    "general-template",   "reconciliation-template",
      "reconciliation-checklist", "advanced-checklist", "advanced-schema",
      "offer-template",   "offer-states",       "offer-blocked-click-template",
      "offer-validate-event", "survey-template", "survey-states",
      "ban-template",     "ban-statuses",
  };
  EXPECT_EQ(names, want);
  EXPECT_EQ(group->short_help, "callbacks subcommands: endpoint-template");
  EXPECT_EQ(group->annotations["mcp:read-only"], "true");
  // endpoint-template must be marked "false", set-url and test-url must carry no read-only
  // annotation at all, and every other subcommand "true".
  for (const auto& c : group->children()) {
    const std::string& n = c->Name();
    if (n == "endpoint-template") {
      EXPECT_EQ(c->annotations["mcp:read-only"], "false");
    } else if (n == "set-url" || n == "test-url") {
      EXPECT_EQ(c->annotations.count("mcp:read-only"), 0u) << n;
    } else {
      EXPECT_EQ(c->annotations["mcp:read-only"], "true") << n;
    }
    if (n == "test-url") {
      EXPECT_EQ(c->example, "  kelvrin callbacks test-url --url https://example.com/callback --dry-run");
    }
  }
}

// Text mode lists the subcommands with status 0; under --json the same situation is an error
// document with status 2 that lists all 23 names.
TEST(CallbacksGroup, WithoutSubcommand) {
  auto r = RunToolkit(callbacksGroup, {"callbacks"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("ban-statuses"), std::string::npos);
  r = RunToolkit(callbacksGroup, {"callbacks", "--json"});
  EXPECT_EQ(r.status, 2);
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["error"], "subcommand required");
  EXPECT_EQ(doc["valid_subcommands"].size(), 23u);
}

TEST(CallbacksGroup, URLTemplates) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string message;
  };
  const std::string humanAction =
      "HUMAN_ACTION_REQUIRED: this advanced callback recipe is not verified for V1; use the general "
      "reward/reconciliation recipe";
  // Status 2 marks usage errors (missing or non-HTTPS URL) and status 1 the unverified recipes,
  // which are refused even for "x" or "not a url"; output stays empty on every failure.
  const Case cases[] = {
      {{"general-template", "--url", "https://localhost/cb"}, 0, std::string("https://localhost/cb") + kBase + "\n", ""},
      {{"reconciliation-template", "--url", "https://localhost/cb"}, 0,
       std::string("https://localhost/cb") + kBase + "\n", ""},
      {{"general-template", "--url", "http://pub.example/cb"}, 2, "",
       "--url requires HTTPS (HTTP is allowed only for explicit localhost fixtures)"},
      {{"general-template"}, 2, "", "--url is required"},
      {{"offer-template"}, 2, "", "--url is required"},
      {{"offer-template", "--url", "https://pub.example/cb"}, 1, "", humanAction},
      {{"survey-template", "--url", "not a url"}, 1, "", humanAction},
      {{"offer-blocked-click-template", "--url", "x"}, 1, "", humanAction},
      {{"ban-template", "--url", "x"}, 1, "", humanAction},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"callbacks"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunToolkit(callbacksGroup, args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.message;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.message, c.message) << c.args[0];
  }
  // In JSON the template's "url" and "text" must be identical strings, and "registered" false.
  auto r = RunToolkit(callbacksGroup, {"callbacks", "general-template", "--url", "https://localhost/cb", "--json"});
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["registered"], false);
  EXPECT_EQ(doc["url"], doc["text"]);
}

TEST(CallbacksGroup, Guidance) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Text output prints only selected fields: params-list shows category and list, and an unknown
  // category such as "Survey" shows []. custom-params and advanced-schema print just their "text"
  // line.
  const Case cases[] = {
      {{"params-list", "--category", "survey"},
       "category: survey\nparameters: [TYPE [%SURVEY:ID%] [%SURVEY:LOI%] [%SURVEY:REASON%]]\n"},
      {{"params-list", "--category", "Survey"}, "category: Survey\nparameters: []\n"},
      {{"custom-params", "--param", "a b&c=d"},
       "Add custom key=value query parameters to the iframe URL; Kelvrin returns them in callbacks.\n"},
      {{"advanced-schema", "--type", "anything"},
       "Advanced callbacks can be scoped by offer, survey, ban, leaderboard, or promotion type.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"callbacks"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunToolkit(callbacksGroup, args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }

  // The full table prints as one line beginning "parameters: map[ban:[", so the categories appear
  // sorted by key.
  auto r = RunToolkit(callbacksGroup, {"callbacks", "params-list"});
  EXPECT_EQ(r.out.rfind("parameters: map[ban:[", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);

  // In JSON an unknown category gives a null parameter list rather than an error, and the category
  // is echoed as typed.
  r = RunToolkit(callbacksGroup, {"callbacks", "params-list", "--category", "Survey", "--json"});
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_TRUE(doc["parameters"].is_null());
  EXPECT_EQ(doc["category"], "Survey");

  r = RunToolkit(callbacksGroup, {"callbacks", "params-list", "--json"});
  doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["parameters"]["mandatory"],
            nlohmann::json({"[%USER:UID%]", "[%TX%]", "[%VALUE:CURRENCY%]", "[%VALUE:USD%]", "hash"}));
  EXPECT_EQ(doc["parameters"].size(), 5u);

  // The --param value appears unescaped, spaces and "&" included, after the fixed token and uid
  // placeholders.
  r = RunToolkit(callbacksGroup, {"callbacks", "custom-params", "--param", "a b&c=d", "--json"});
  doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["opening_url_example"], std::string(kOfferwallOrigin) + "/?token=YOUR_TOKEN&uid=USERID&a b&c=d");
  EXPECT_EQ(doc["callback_note"], "Kelvrin returns custom iframe query parameters in callbacks.");
  r = RunToolkit(callbacksGroup, {"callbacks", "custom-params", "--json"});
  EXPECT_EQ(nlohmann::json::parse(r.out)["opening_url_example"],
            std::string(kOfferwallOrigin) + "/?token=YOUR_TOKEN&uid=USERID&campaign=spring");

  // An explicit empty --type is reported as "offer".
  r = RunToolkit(callbacksGroup, {"callbacks", "advanced-schema", "--type", "", "--json"});
  doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["type"], "offer");
  EXPECT_EQ(doc["recommended_fields"], nlohmann::json({"UID", "TX", "VAL", "RAW", "TYPE", "hash"}));
}

}  // namespace
}  // namespace kelvrin::toolkit
