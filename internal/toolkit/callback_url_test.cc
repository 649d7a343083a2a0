/*
 * Exercises the callback URL helpers declared in callback_url.h and the two commands built on
 * them. buildCallbackTemplateURL is checked against exact expected URLs and exact refusal
 * messages, each refusal mapped to exit status 2. appObject and configValue are fed hand-written
 * JSON to pin down how they pick the app record and a configuration value. set-url and get-url run
 * end to end through RunToolkit, which returns status, stdout and the error message; get-url reads
 * a temporary TOML configuration file.
 */
#include "internal/toolkit/callback_url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/cmdcore/errors.h"
#include "internal/toolkit/toolkit_testing.h"

namespace kelvrin::toolkit {

namespace {

using testing::RunToolkit;

// The six base pairs in their fixed order with macros left unescaped; every expected URL below is
// the endpoint, "?", then this text, then any additions.
constexpr const char* kBase =
    "uid=[%USER:UID%]&val=[%VALUE:CURRENCY%]&usd=[%VALUE:USD%]&tx=[%TX%]&ref=[%REF%]&activity_type=[%"
    "ACTIVITY:TYPE%]";

// The refusal tests compare these messages exactly, so a change to the wording in the
// implementation must be made here too.
constexpr const char* kShapeMsg = "--url must be an absolute HTTPS URL without credentials, query, or fragment";
constexpr const char* kSchemeMsg = "--url requires HTTPS (HTTP is allowed only for explicit localhost fixtures)";
constexpr const char* kCustomMsg = "--custom requires a unique non-reserved lowercase key=value";

TEST(BuildCallbackTemplateURL, Builds) {
  struct Case {
    std::string endpoint, demand;
    bool appToken;
    std::vector<std::string> custom;
    std::string want;
  };
  const std::string base = kBase;
  // The endpoint is kept as typed, including upper-case scheme and host and an explicit port; only
  // surrounding whitespace such as " \t" is trimmed. The cashback and trovani-receipts demands add
  // nothing beyond the base pairs.
  const Case cases[] = {
      {"https://localhost/cb", "default", true, {}, "https://localhost/cb?" + base + "&app_token=[%APP:TOKEN%]"},
      {"https://localhost/cb", "default", false, {}, "https://localhost/cb?" + base},
      {"  https://pub.example/cb \t", "default", false, {}, "https://pub.example/cb?" + base},
      {"HTTPS://Pub.Example:8443/a/b", "cashback", false, {}, "HTTPS://Pub.Example:8443/a/b?" + base},
      {"https://x.example/cb", "offer", false, {},
       "https://x.example/cb?" + base +
           "&offer_id=[%OFFER:ID%]&offer_task_id=[%OFFER:TASK:ID%]&offer_task_state=[%OFFER:TASK:STATE%]"
           "&offer_task_type_id=[%OFFER:TASK:TYPE:ID%]"},
      // activity_type appears once, in its base position.
      {"https://x.example/cb", "survey", false, {},
       "https://x.example/cb?" + base +
           "&survey_id=[%SURVEY:ID%]&survey_reason=[%SURVEY:REASON%]&survey_loi=[%SURVEY:LOI%]&country=[%"
           "COUNTRY%]"},
      {"https://x.example/cb", "default", false, {"campaign=spring", "note=a b", "who=[%USER:UID%]", "e="},
       "https://x.example/cb?" + base + "&campaign=spring&note=a+b&who=[%USER:UID%]&e="},
      // Only a whole macro stays literal; anything else is escaped.
      {"https://x.example/cb", "default", false, {"m=[%a%]", "n=x&y=[%TX%]", "o=é~"},
       "https://x.example/cb?" + base + "&m=%5B%25a%25%5D&n=x%26y%3D%5B%25TX%25%5D&o=%C3%A9~"},
      {"http://localhost/cb", "default", false, {}, "http://localhost/cb?" + base},
      {"http://127.0.0.1:8080/cb", "default", false, {}, "http://127.0.0.1:8080/cb?" + base},
      {"http://[::1]/cb", "default", false, {}, "http://[::1]/cb?" + base},
      {"http://[::1]:3000/cb", "trovani-receipts", false, {}, "http://[::1]:3000/cb?" + base},
  };
  // ASSERT stops at the first failing case and prints the builder's own error text, so a later
  // expectation never dereferences a failed Result.
  for (const Case& c : cases) {
    auto got = buildCallbackTemplateURL(c.endpoint, c.demand, c.appToken, c.custom);
    ASSERT_TRUE(got.ok()) << c.endpoint << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.endpoint;
  }
}

TEST(BuildCallbackTemplateURL, RefusesWithUsageErrors) {
  struct Case {
    std::string endpoint, demand;
    std::vector<std::string> custom;
    std::string msg;
  };
  const Case cases[] = {
      {"https://x.example/cb?a=1", "default", {}, kShapeMsg},
      {"https://x.example/cb?", "default", {}, kShapeMsg},
      {"https://x.example/cb#top", "default", {}, kShapeMsg},
      {"https://x.example/cb#", "default", {}, kShapeMsg},
      {"https://user:pw@x.example/cb", "default", {}, kShapeMsg},
      {"https://@x.example/cb", "default", {}, kShapeMsg},
      {"x.example/cb", "default", {}, kShapeMsg},
      {"/cb", "default", {}, kShapeMsg},
      {"", "default", {}, kShapeMsg},
      {"https://", "default", {}, kShapeMsg},
      {"https://:443/cb", "default", {}, kShapeMsg},
      {"https://x.example:port/cb", "default", {}, kShapeMsg},
      {"https://x ample/cb", "default", {}, kShapeMsg},
      {"https://x.example/c%zzb", "default", {}, kShapeMsg},
      {"https://x.example/c\x01", "default", {}, kShapeMsg},
      {"http://x.example/cb", "default", {}, kSchemeMsg},
      {"http://localhost.example/cb", "default", {}, kSchemeMsg},
      {"http://127.0.0.2/cb", "default", {}, kSchemeMsg},
      {"ftp://x.example/cb", "default", {}, kSchemeMsg},
      {"https://x.example/cb", "Offer", {}, "unsupported demand"},
      {"https://x.example/cb", " offer", {}, "unsupported demand"},
      {"https://x.example/cb", "", {}, "unsupported demand"},
      {"https://x.example/cb", "default", {"Campaign=x"}, kCustomMsg},
      {"https://x.example/cb", "default", {"1abc=x"}, kCustomMsg},
      {"https://x.example/cb", "default", {"uid=x"}, kCustomMsg},
      {"https://x.example/cb", "default", {"hash=x"}, kCustomMsg},
      {"https://x.example/cb", "default", {"debug=true"}, kCustomMsg},
      {"https://x.example/cb", "default", {"novalue"}, kCustomMsg},
      {"https://x.example/cb", "default", {"=x"}, kCustomMsg},
      {"https://x.example/cb", "default", {"a=1", "a=2"}, kCustomMsg},
      {"https://x.example/cb", "offer", {"offer_id=1"}, kCustomMsg},
  };
  for (const Case& c : cases) {
    // The app token is always requested here, so "app_token" is a reserved key in every one of
    // these cases.
    auto got = buildCallbackTemplateURL(c.endpoint, c.demand, true, c.custom);
    ASSERT_FALSE(got.ok()) << c.endpoint << " " << c.demand;
    EXPECT_EQ(got.error().message(), c.msg) << c.endpoint << " " << c.demand;
    EXPECT_EQ(cmdcore::exitCodeOf(got.error()), 2) << c.endpoint;
  }
  // The app token key is reserved only while it is in use.
  EXPECT_FALSE(buildCallbackTemplateURL("https://x.example/cb", "default", true, {"app_token=1"}).ok());
  // With the app token left out, "app_token" is an ordinary custom key and is accepted.
  EXPECT_TRUE(buildCallbackTemplateURL("https://x.example/cb", "default", false, {"app_token=1"}).ok());
}

// A "data" object wins over the outer fields; a "data" that is not an object falls back to the
// whole object. A top level that is an array, string, null or number is a shape error, while
// malformed JSON ("{") only needs to fail.
TEST(AppObject, Shapes) {
  auto data = appObject(R"({"data":{"id":"a1"},"id":"outer"})");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ((*data)["id"], "a1");
  auto whole = appObject(R"({"id":"a2","data":"not an object"})");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ((*whole)["id"], "a2");
  for (const char* bad : {"[]", "\"x\"", "null", "3"}) {
    auto r = appObject(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "unexpected response shape") << bad;
  }
  EXPECT_FALSE(appObject("{").ok());
}

// The first "a" entry holds a number, so it is skipped and the next "a" entry is returned trimmed.
// A whitespace-only value yields "". With ids {"missing", "c", "a"} the result is "third": the
// order of ids decides, not the order of entries. The non-object "junk" entry is tolerated, and a
// "config" that is an object rather than an array yields "".
TEST(ConfigValue, FirstStringValueTrimmed) {
  nlohmann::json app = nlohmann::json::parse(R"({"config":[
    {"internalIdentifier":"a","value":5},
    {"internalIdentifier":"a","value":"  https://one.example/cb \n"},
    {"internalIdentifier":"b","value":"  "},
    {"internalIdentifier":"c","value":"third"},
    "junk"
  ]})");
  EXPECT_EQ(configValue(app, {"a"}), "https://one.example/cb");
  EXPECT_EQ(configValue(app, {"b"}), "");
  EXPECT_EQ(configValue(app, {"missing", "c", "a"}), "third");
  EXPECT_EQ(configValue(app, {"x"}), "");
  EXPECT_EQ(configValue(nlohmann::json::parse(R"({"config":{"a":"1"}})"), {"a"}), "");
}

// With --dry-run and no other flags the app token is included and text output is the bare URL plus
// a newline. --no-general-params drops the token, custom values are form-encoded ("x y" becomes
// "x+y"), and the JSON reports dry_run, registered false and capability "unverified";
// --workspace-uuid and --force do not change this result.
TEST(SetURL, Command) {
  auto build = [](cmdcore::rootFlags& f) {
    std::vector<std::unique_ptr<command::Command>> v;
    v.push_back(newNovelCallbacksSetURLCmd(f));
    return v;
  };
  std::string base = std::string("https://localhost/cb?") + kBase;

  auto r = RunToolkit(build, {"set-url", "--url", "https://localhost/cb", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(r.out, base + "&app_token=[%APP:TOKEN%]\n");

  r = RunToolkit(build, {"set-url", "--url", "https://localhost/cb", "--dry-run", "--no-general-params",
                         "--custom", "campaign=spring", "--custom", "a=x y", "--workspace-uuid", "w",
                         "--force", "--json"});
  EXPECT_EQ(r.status, 0) << r.message;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["templated_url"], base + "&campaign=spring&a=x+y");
  EXPECT_EQ(doc["dry_run"], true);
  EXPECT_EQ(doc["registered"], false);
  EXPECT_EQ(doc["capability"], "unverified");

  // Without --dry-run the command stops with status 1, prints nothing to stdout and directs the
  // user to the dashboard.
  r = RunToolkit(build, {"set-url", "--url", "https://localhost/cb"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.message,
            "HUMAN_ACTION_REQUIRED: callback registration capability is unverified; use Dashboard \u2192 app "
            "Integration; no API call was made");

  // A bad URL is a usage error before the capability refusal.
  r = RunToolkit(build, {"set-url", "--url", "http://pub.example/cb"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.message, kSchemeMsg);

  // Omitting --url is reported by flag parsing as a required-flag usage error, status 2.
  r = RunToolkit(build, {"set-url", "--dry-run"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.message.find("required flag"), std::string::npos) << r.message;
}

// "." or ".." as the workspace or app would leave its segment of the
// management path once normalised (".." as the app reads the workspace),
// so get-url refuses it as a usage error before any client is built.
TEST(GetURL, DotSegmentsAreRefused) {
  // The configuration stores ".." as the workspace, which the third case reaches by giving only
  // --app-uuid.
  std::string cfgPath = ::testing::TempDir() + "/callback_url_dots.toml";
  {
    std::ofstream f(cfgPath);
    f << "workspace_uuid = \"..\"\napp_uuid = \"app-1\"\n";
  }
  auto build = [&](cmdcore::rootFlags& f) {
    f.configPath = cfgPath;
    std::vector<std::unique_ptr<command::Command>> v;
    v.push_back(newNovelCallbacksGetURLCmd(f));
    return v;
  };
  // The message names where the bad value came from: the flag name, or the configuration key when
  // the stored value was used.
  const std::string tail = " cannot be \".\" or \"..\": the value would not stay one path segment";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"get-url", "--workspace-uuid", "w", "--app-uuid", ".."}, "app-uuid" + tail},
      {{"get-url", "--workspace-uuid", ".", "--app-uuid", "a"}, "workspace-uuid" + tail},
      {{"get-url", "--app-uuid", "a"}, "workspace_uuid in the configuration" + tail},
  };
  for (const Case& c : cases) {
    auto r = RunToolkit(build, c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.out, "");
  }
  // The temporary configuration file is removed once all cases have run, so repeated runs start
  // from a fresh file.
  std::remove(cfgPath.c_str());
}

}  // namespace
}  // namespace kelvrin::toolkit
