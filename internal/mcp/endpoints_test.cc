/*
 * Checks the real table against the endpoint rows and pins its counts and bindings. Also tests
 * keyword extraction, search ranking and limit parsing, and parameter formatting. The execute
 * tests run against a fake HTTP service with a small hand-built table. ExecuteTest::SetUp writes
 * the service URL into a global that FakeClient reads, so FakeClient only works while a fixture is
 * live. One test also sets and unsets a variable in the shared g_env.
 */
#include "internal/mcp/endpoints.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/client/client.h"
#include "internal/config/config.h"
#include "internal/endpoints/endpoint.h"
#include "internal/management/management.h"
#include "internal/mcp/server.h"
#include "tests/support/fake_service.h"

namespace kelvrin::mcp {

namespace {

using nlohmann::json;
using kelvrin::testing::FakeResponse;
using kelvrin::testing::FakeService;

// A linear lookup that returns nullptr when no row has the id.
const codeOrchEndpoint* Row(const std::vector<codeOrchEndpoint>& table, std::string_view id) {
  for (const auto& r : table) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

// The strictly increasing ids prove both the sort and that no two rows share an id. Each row must
// match its source row field for field.
TEST(EndpointTableTest, BuiltFromTheEndpointRowsInIdOrder) {
  const auto& table = codeOrchTable();
  std::vector<endpoints::EndpointDef> rows(endpoints::endpointTable().begin(), endpoints::endpointTable().end());
  for (const endpoints::EndpointDef& def : management::managementAppsEndpointRows()) rows.push_back(def);
  ASSERT_EQ(table.size(), rows.size());
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].ID, table[i].ID);
  for (const endpoints::EndpointDef& def : rows) {
    const codeOrchEndpoint* row = Row(table, endpoints::endpointID(def));
    ASSERT_NE(row, nullptr) << endpoints::endpointID(def);
    EXPECT_EQ(row->Method, def.method);
    EXPECT_EQ(row->Path, def.path);
    EXPECT_EQ(row->Tier, def.tier);
    EXPECT_EQ(row->Summary, def.short_help);
  }
  // For rewards.claim, the user-id header binding comes first, ahead of any query flags.
  const codeOrchEndpoint* claim = Row(table, "rewards.claim");
  ASSERT_NE(claim, nullptr);
  EXPECT_EQ(claim->Positional, (std::vector<std::string>{"rewardType", "rewardId"}));
  ASSERT_FALSE(claim->QueryParams.empty());
  EXPECT_EQ(claim->QueryParams[0].PublicName, "user-id");
  EXPECT_EQ(claim->QueryParams[0].WireName, "X-User-Id");
  const codeOrchEndpoint* revenue = Row(table, "reports.app-revenue");
  ASSERT_NE(revenue, nullptr);
  ASSERT_EQ(revenue->QueryParams.size(), 3u);
  EXPECT_EQ(revenue->QueryParams[1].PublicName, "start-date");
  EXPECT_EQ(revenue->QueryParams[1].WireName, "startDate");
  const codeOrchEndpoint* settings = Row(table, "apps.settings");
  ASSERT_NE(settings, nullptr);
  ASSERT_EQ(settings->QueryParams.size(), 1u);
  EXPECT_EQ(settings->QueryParams[0].WireName, "color_scheme");
}

// These pinned totals (60 rows, 46/5/9 by tier, 44 rows with a leading user-id binding) and the
// binding lists change whenever an endpoint row is added or edited, and must be updated with it.
TEST(EndpointTableTest, TiersAndBindingsOfTheRelease) {
  std::map<std::string, int> tiers;
  int withUser = 0;
  std::string bindings;
  for (const codeOrchEndpoint& row : codeOrchTable()) {
    ++tiers[row.Tier];
    if (!row.QueryParams.empty() && row.QueryParams[0].WireName == "X-User-Id") ++withUser;
    if (row.ID == "offers.list" || row.ID == "surveys.list" || row.ID == "surveys.open-click" ||
        row.ID == "management-apps.list" || row.ID == "publisher-offers.list" || row.ID == "reports.publisher-report") {
      bindings += row.ID + ":";
      for (const auto& b : row.QueryParams) bindings += " " + b.PublicName + "=" + b.WireName;
      bindings += "\n";
    }
  }
  EXPECT_EQ(codeOrchTable().size(), 60u);
  EXPECT_EQ(tiers, (std::map<std::string, int>{{"client", 46}, {"management", 5}, {"s2s", 9}}));
  EXPECT_EQ(withUser, 44);
  EXPECT_EQ(bindings,
            "management-apps.list: page=page per-page=per_page\n"
            "offers.list: user-id=X-User-Id offer-ids=offer_ids limit=limit is-game=is_game tags=tags devices=devices "
            "client-ip=client_ip client-user-agent=client_user_agent android-advertiser-id=android_advertiser_id "
            "ios-id=ios_id in-app=in_app\n"
            "publisher-offers.list: page=page per-page=per_page\n"
            "reports.publisher-report: from=from to=to\n"
            "surveys.list: user-id=X-User-Id platform=platform os=os sdk=sdk tags=tags client-ip=client_ip "
            "client-user-agent=client_useragent username=username maid=maid network-blacklist=network_blacklist "
            "algo=algo email=email\n"
            "surveys.open-click: user-id=X-User-Id survey-id=survey_id\n");
}

// "claim-xp" loses "xp" to length and "Claim" repeats. The path gives "client", "level" and
// "rewardid", while "v1" and the repeated words are dropped.
TEST(EndpointTableTest, Keywords) {
  EXPECT_EQ(codeOrchKeywords("rewards", "claim-xp", "Claim the user's XP reward", "/v1/client/level-rewards/{rewardId}/claim"),
            (std::vector<std::string>{"rewards", "claim", "user's", "reward", "client", "level", "rewardid"}));
  // Words of one or two bytes and stop words go; "v1" is two bytes.
  EXPECT_EQ(codeOrchKeywords("a to of the xy abc", "", "", ""), (std::vector<std::string>{"abc"}));
}

std::vector<std::string> Ids(const json& results) {
  std::vector<std::string> out;
  for (const json& r : results["results"]) out.push_back(r["endpoint_id"]);
  return out;
}

// The exact scores depend on the live row keywords. Equal scores must keep id order, so
// publisher-users.profile sorts before users.balance.
TEST(EndpointSearchTest, RanksByScoreThenTableOrder) {
  const auto& table = codeOrchTable();
  tool::ToolResult r = handleCodeOrchSearch(table, json{{"query", "claim reward"}});
  ASSERT_FALSE(r.is_error) << r.text;
  json j = json::parse(r.text);
  ASSERT_GE(j["results"].size(), 2u);
  EXPECT_EQ(j["results"][0]["endpoint_id"], "rewards.claim");
  EXPECT_EQ(j["results"][0]["score"], 7);
  EXPECT_EQ(j["results"][1]["endpoint_id"], "rewards.claim-xp");
  EXPECT_EQ(j["results"][1]["score"], 6);
  EXPECT_EQ(j["count"], j["results"].size());
  // Compact, keys sorted.
  EXPECT_EQ(r.text.find('\n'), std::string::npos);
  // rfind at position 0 is a prefix test, so "count" must be the first key.
  EXPECT_EQ(r.text.rfind("{\"count\":", 0), 0u);

  j = json::parse(handleCodeOrchSearch(table, json{{"query", "get user balance"}}).text);
  std::vector<std::string> ids = Ids(j);
  auto profile = std::find(ids.begin(), ids.end(), "publisher-users.profile");
  auto balance = std::find(ids.begin(), ids.end(), "users.balance");
  ASSERT_NE(profile, ids.end());
  ASSERT_NE(balance, ids.end());
  EXPECT_LT(profile, balance);
  EXPECT_EQ(j["results"][profile - ids.begin()]["score"], j["results"][balance - ids.begin()]["score"]);
}

// A null argument, an empty object, blank text and a numeric query all fail with the same message.
TEST(EndpointSearchTest, QueryAndLimitEdges) {
  const auto& table = codeOrchTable();
  for (const json& args : {json(nullptr), json::object(), json{{"query", "  "}}, json{{"query", 5}}}) {
    tool::ToolResult r = handleCodeOrchSearch(table, args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, "query is required");
  }
  // Every word here is short or a stop word, so no row scores and the answer is an empty list.
  EXPECT_EQ(handleCodeOrchSearch(table, json{{"query", "a to of xy"}}).text, R"({"count":0,"results":[]})");
  auto count = [&](json limit) {
    json args{{"query", "user"}};
    if (!limit.is_null()) args["limit"] = limit;
    return json::parse(handleCodeOrchSearch(table, args).text)["count"].get<int>();
  };
  int all = count(1000);
  ASSERT_GT(all, 10);
  // 0.5 truncates to 0, giving no results, and 3.9 gives 3. A negative number, a string or a null
  // keeps the default of 10.
  EXPECT_EQ(count(0.5), 0);
  EXPECT_EQ(count(3.9), 3);
  EXPECT_EQ(count(-2), 10);
  EXPECT_EQ(count("7"), 10);
  EXPECT_EQ(count(nullptr), 10);
}

// --- execute against a fake service ---------------------------------------

std::string g_base_url;
// Shared by every FakeClient client. ManagementAnswersAreRebuiltFromTheWhitelist sets and clears a
// variable in it.
base::Environment g_env;  // the environment of FakeClient's clients

// Builds a client on the fake service with made-up tokens. The tests check that the app token is
// sent as X-Api-Token on a client-tier row, that the management key is sent as X-Api-Key on a
// management-tier row, and that the token never appears in an error.
Result<client::Client> FakeClient() {
  auto cfg = std::make_shared<config::Config>();
  cfg->BaseURL = g_base_url;
  cfg->KelvrinAppToken = "app-token-abcdef123456";
  cfg->KelvrinAPIKey = "mgmt-key-abcdef123456";
  client::Client c = client::New(cfg, g_env, std::chrono::seconds(60), 0);
  c.NoCache = true;
  return c;
}

// A maker that always fails. It shows that local checks run before the client is made, and that
// its message is returned unchanged.
Result<client::Client> BrokenConfig() { return Error("loading config: parsing config x: bad"); }

// Hand-built rows, independent of the real table. update-config is marked client tier here, so its
// answers skip sanitizing. It carries a "dry"/"dryRun" query binding and an array body.
std::vector<codeOrchEndpoint> TestTable() {
  std::vector<codeOrchEndpoint> t;
  t.push_back({.ID = "rewards.claim", .Method = "POST", .Path = "/v1/client/claim/{rewardType}/reward/{rewardId}",
               .Tier = "client", .Summary = "Claim", .Positional = {"rewardType", "rewardId"},
               .QueryParams = {{"user-id", "X-User-Id"}}});
  t.push_back({.ID = "surveys.list", .Method = "GET", .Path = "/v1/surveys", .Tier = "client",
               .Summary = "List", .QueryParams = {{"user-id", "X-User-Id"}, {"client-ip", "client_ip"}, {"is-game", "is_game"}}});
  t.push_back({.ID = "things.delete", .Method = "DELETE", .Path = "/v1/things/{id}", .Tier = "client",
               .Summary = "Delete", .Positional = {"id"}});
  t.push_back({.ID = "management-apps.get", .Method = "GET", .Path = "/workspaces/{workspaceUuid}/apps/{appUuid}",
               .Tier = "management", .Summary = "Get", .Positional = {"workspaceUuid", "appUuid"}});
  t.push_back({.ID = "management-apps.update-config", .Method = "PATCH",
               .Path = "/v1/workspaces/{workspaceUuid}/apps/{appUuid}/config", .Tier = "client",
               .Summary = "Update", .Positional = {"workspaceUuid", "appUuid"},
               .QueryParams = {{"dry", "dryRun"}}, .BodyIsArray = true});
  return t;
}

// Each test gets its own FakeService and table. SetUp publishes the service URL before any Exec
// call.
class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override { g_base_url = svc.base_url(); }
  tool::ToolResult Exec(const json& args) {
    return handleCodeOrchExecute(table, cliutil::Context::Background(), args, &FakeClient);
  }
  FakeService svc;
  std::vector<codeOrchEndpoint> table = TestTable();
};

// Numbers of the message that a double would change reach the service with
// their own digits, in the path and in the body.
TEST_F(ExecuteTest, NumbersKeepTheirDigits) {
  // The big id must reach the path with all its digits.
  svc.Script("POST", "/v1/client/claim/x/reward/12345678901234567890",
             FakeResponse::Json(200, R"({"ok":true})"));
  // DecodeMessage parses the raw text, so the number literals keep their original form.
  auto args = DecodeMessage(
      R"({"endpoint_id":"rewards.claim","params":{"rewardType":"x","rewardId":12345678901234567890,)"
      R"("user-id":"U","big":12345678901234567890,"pi":3.14159265358979323846264,"n":1.50}})");
  ASSERT_TRUE(args.ok());
  tool::ToolResult r = Exec(*args);
  ASSERT_FALSE(r.is_error) << r.text;
  auto reqs = svc.Requests("POST", "/v1/client/claim/x/reward/12345678901234567890");
  ASSERT_EQ(reqs.size(), 1u);
  // The placeholders and user-id are gone from the body. Keys come out sorted, and 1.50 arrives as
  // 1.5.
  EXPECT_EQ(reqs[0].body, R"({"big":12345678901234567890,"n":1.5,"pi":3.14159265358979323846264})");
}

TEST_F(ExecuteTest, FillsPlaceholdersAndSendsUserIdAsHeader) {
  svc.Script("POST", "/v1/client/claim/x/reward/7", FakeResponse::Json(200, R"({"ok":true})"));
  // A rewardId of 7.0 must fill the path as "7". The unbound "note" goes to the body and the query
  // stays empty.
  tool::ToolResult r = Exec(json{{"endpoint_id", "rewards.claim"},
                           {"params", {{"rewardType", "x"}, {"rewardId", 7.0}, {"user-id", "U"}, {"note", "hi"}}}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, R"({"ok":true})");
  auto reqs = svc.Requests("POST", "/v1/client/claim/x/reward/7");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-User-Id"), "U");
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(json::parse(reqs[0].body), (json{{"note", "hi"}}));
  EXPECT_EQ(reqs[0].Header("X-Api-Token"), "app-token-abcdef123456");
}

TEST_F(ExecuteTest, PathValuesStayInTheirSegment) {
  svc.SetDefault(FakeResponse::Json(200, "{}"));
  // The '/' and '?' must be escaped so they stay inside the id segment.
  Exec(json{{"endpoint_id", "things.delete"}, {"params", {{"id", "a/b?c"}}}});
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].path, "/v1/things/a%2Fb%3Fc");
}

// A dot segment would move the request to another endpoint once the path
// is normalised (".." on an app id would address the workspace), so such a
// value is a tool error and nothing is sent, whatever the configuration.
TEST_F(ExecuteTest, DotSegmentValuesAreRefused) {
  // Each case also runs with BrokenConfig. Getting the same message proves the segment check comes
  // before any client is made.
  svc.SetDefault(FakeResponse::Json(200, "{}"));
  struct Case {
    const char* id;
    json params;
    std::string want;
  } cases[] = {
      {"things.delete", {{"id", ".."}}, "id cannot be \".\" or \"..\": the value would not stay one path segment"},
      {"management-apps.get", {{"workspaceUuid", "w"}, {"appUuid", ".."}},
       "appUuid cannot be \".\" or \"..\": the value would not stay one path segment"},
      {"rewards.claim", {{"rewardType", "."}, {"rewardId", 1}},
       "rewardType cannot be \".\" or \"..\": the value would not stay one path segment"},
  };
  for (const Case& c : cases) {
    tool::ToolResult r = Exec(json{{"endpoint_id", c.id}, {"params", c.params}});
    EXPECT_TRUE(r.is_error) << c.id;
    EXPECT_EQ(r.text, c.want);
    tool::ToolResult broken = handleCodeOrchExecute(table, cliutil::Context::Background(),
                                              json{{"endpoint_id", c.id}, {"params", c.params}}, &BrokenConfig);
    EXPECT_EQ(broken.text, c.want);
  }
  EXPECT_TRUE(svc.Requests().empty());
  // Dots inside a longer value are ordinary characters.
  tool::ToolResult ok = Exec(json{{"endpoint_id", "things.delete"}, {"params", {{"id", "..."}}}});
  EXPECT_FALSE(ok.is_error) << ok.text;
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/things/...");
}

TEST_F(ExecuteTest, GetParametersBecomeQueryEntriesUnderWireNames) {
  svc.Script("GET", "/v1/surveys", FakeResponse::Json(200, "[1]"));
  // The user id becomes the header, is-game is sent as is_game=false, and the unbound "extra"
  // keeps its own name. The empty client-ip is absent from the query the service sees.
  tool::ToolResult r = Exec(json{{"endpoint_id", "surveys.list"},
                           {"params", {{"user-id", "U9"}, {"client-ip", ""}, {"is-game", false}, {"extra", 2.5}}}});
  ASSERT_FALSE(r.is_error) << r.text;
  auto reqs = svc.Requests("GET", "/v1/surveys");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "extra=2.5&is_game=false");
  EXPECT_EQ(reqs[0].Header("X-User-Id"), "U9");
}

TEST_F(ExecuteTest, ArrayBodyAndBoundQueryOnAChange) {
  svc.SetDefault(FakeResponse::Json(200, "{}"));
  // dryRun is given by its wire name and still moves to the query. The "body" array becomes the
  // whole request body.
  Exec(json{{"endpoint_id", "management-apps.update-config"},
            {"params", {{"workspaceUuid", "w"}, {"appUuid", "a"}, {"dryRun", true}, {"body", json::array({1, 2})}}}});
  // Here "body" is an object, not an array, so the full params object is sent.
  Exec(json{{"endpoint_id", "management-apps.update-config"},
            {"params", {{"workspaceUuid", "w"}, {"appUuid", "a"}, {"body", {{"k", "v"}}}}}});
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].path, "/v1/workspaces/w/apps/a/config");
  EXPECT_EQ(reqs[0].query, "dryRun=true");
  EXPECT_EQ(json::parse(reqs[0].body), json::array({1, 2}));
  EXPECT_EQ(json::parse(reqs[1].body), (json{{"body", {{"k", "v"}}}}));
}

TEST_F(ExecuteTest, TheReadOnlyTokenIsNeverPatched) {
  svc.SetDefault(FakeResponse::Json(200, "{}"));
  const json token = {{"internalIdentifier", "api.client.token"}, {"value", "abcdefgh"}};
  // The token entry is refused whether it is wrapped in an array, nested under data.config, or
  // given as a bare object.
  const json bodies[] = {
      json::array({token}),
      json{{"data", {{"config", json::array({token})}}}},
      token,
  };
  for (const json& body : bodies) {
    tool::ToolResult r = Exec(json{{"endpoint_id", "management-apps.update-config"},
                             {"params", {{"workspaceUuid", "w"}, {"appUuid", "a"}, {"body", body}}}});
    EXPECT_TRUE(r.is_error) << body.dump();
    EXPECT_EQ(r.text, "api.client.token is read-only; read the existing public App Token with management-apps get");
  }
  // A flat internalIdentifier in params is refused too, and no call reaches the service.
  tool::ToolResult flat =
      Exec(json{{"endpoint_id", "management-apps.update-config"},
                {"params", {{"workspaceUuid", "w"}, {"appUuid", "a"}, {"internalIdentifier", "api.client.token"}}}});
  EXPECT_TRUE(flat.is_error);
  EXPECT_TRUE(svc.Requests().empty());
}

TEST_F(ExecuteTest, ManagementAnswersAreRebuiltFromTheWhitelist) {
  // This points the management tier at the fake service. The Unset comes before any assertion, so
  // a failure cannot leave the variable set for later tests.
  g_env.Set("KELVRIN_MANAGEMENT_BASE_URL", svc.base_url());
  svc.Script("GET", "/workspaces/w/apps/a",
             FakeResponse::Json(200, R"({"id":"a","appSecret":"very-private","data":{"id":"a"}})"));
  tool::ToolResult r = Exec(json{{"endpoint_id", "management-apps.get"},
                           {"params", {{"workspaceUuid", "w"}, {"appUuid", "a"}}}});
  g_env.Unset("KELVRIN_MANAGEMENT_BASE_URL");
  ASSERT_FALSE(r.is_error) << r.text;
  // appSecret must be stripped from the answer while the id survives.
  EXPECT_EQ(r.text.find("very-private"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("\"id\":\"a\""), std::string::npos) << r.text;
  auto reqs = svc.Requests("GET", "/workspaces/w/apps/a");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), "mgmt-key-abcdef123456");
}

TEST_F(ExecuteTest, Failures) {
  svc.Script("POST", "/v1/client/claim/x/reward/1", FakeResponse::Json(404, R"({"error":"gone"})"));
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {json::object(), "endpoint_id is required (call kelvrin_search first)"},
      {json{{"endpoint_id", ""}}, "endpoint_id is required (call kelvrin_search first)"},
      {json{{"endpoint_id", "users.list"}},
       "unknown endpoint_id \"users.list\" \u2014 call kelvrin_search to discover valid ids"},
  };
  for (const Case& c : cases) {
    tool::ToolResult r = Exec(c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, c.want);
  }
  // A 404 becomes a tool error that names the status, and the error must not contain the app
  // token.
  tool::ToolResult api = Exec(json{{"endpoint_id", "rewards.claim"}, {"params", {{"rewardType", "x"}, {"rewardId", 1}}}});
  EXPECT_TRUE(api.is_error);
  EXPECT_NE(api.text.find("HTTP 404"), std::string::npos) << api.text;
  EXPECT_EQ(api.text.find("app-token-abcdef123456"), std::string::npos);
  // With no params, the placeholders would stay literal, but the failing maker stops the call
  // first and its message is returned unwrapped.
  tool::ToolResult cfg = handleCodeOrchExecute(table, cliutil::Context::Background(),
                                         json{{"endpoint_id", "rewards.claim"}}, &BrokenConfig);
  EXPECT_TRUE(cfg.is_error);
  EXPECT_EQ(cfg.text, "loading config: parsing config x: bad");
}

TEST_F(ExecuteTest, ParamsOfAnotherShapeCountAsEmpty) {
  svc.SetDefault(FakeResponse::Json(200, "{}"));
  // A string params value counts as empty, so the DELETE still goes out with "{id}" left in the
  // path.
  Exec(json{{"endpoint_id", "things.delete"}, {"params", "id=1"}});
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/things/{id}");  // the placeholder stays
}

TEST(FormatParamTest, Values) {
  EXPECT_EQ(formatMCPParamValue(json(true)), "true");
  EXPECT_EQ(formatMCPParamValue(json("a b")), "a b");
  EXPECT_EQ(formatMCPParamValue(json(7.0)), "7");
  EXPECT_EQ(formatMCPParamValue(json(1e21)), "1000000000000000000000");
  EXPECT_EQ(formatMCPParamValue(json(0.25)), "0.25");
  // Null and arrays fall to the generic text form.
  EXPECT_EQ(formatMCPParamValue(json(nullptr)), "<nil>");
  EXPECT_EQ(formatMCPParamValue(json::array({1.0, "x"})), "[1 x]");
  json params{{"start-date", "2024-01-01"}, {"endDate", "b c"}, {"other", 1}};
  // start-date is found by its public name and endDate by its wire name. The binding with an empty
  // public name matches nothing, so "none" is absent. The query is sorted, with the space encoded
  // as '+', and only the unbound "other" is left in params.
  EXPECT_EQ(codeOrchSplitQuery({{"start-date", "startDate"}, {"end-date", "endDate"}, {"", "none"}}, params),
            "endDate=b+c&startDate=2024-01-01");
  EXPECT_EQ(params, (json{{"other", 1}}));
}

}  // namespace
}  // namespace kelvrin::mcp
