// kelvrin-mcp as an agent meets it: the built server, the built kelvrin
// beside it, a fake service on 127.0.0.1, a real database file, and the
// official MCP TypeScript SDK client speaking to it over stdio and over
// streamable HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/store/store.h"
#include "tests/support/fake_service.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kAppToken = "app-token-e2e-7f3a9c1b55d0";

std::string SourceDir() {
  if (const char* s = std::getenv("KELVRIN_SOURCE_DIR"); s && *s) return s;
  return fs::path(__FILE__).parent_path().parent_path().parent_path().string();
}

// node on the search path and the SDK installed under <build>/mcp-sdk (or
// $KELVRIN_MCP_SDK_DIR). Empty `missing` when both are there.
struct NodeClient {
  std::string node;
  std::string sdk_dir;
  std::string missing;
};

NodeClient FindNodeClient() {
  NodeClient c;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    fs::path p = fs::path(path.substr(start, colon - start)) / "node";
    if (access(p.c_str(), X_OK) == 0) {
      c.node = p.string();
      break;
    }
    start = colon + 1;
  }
  if (const char* d = std::getenv("KELVRIN_MCP_SDK_DIR"); d && *d) {
    c.sdk_dir = d;
  } else {
    c.sdk_dir = (fs::path(ProgramPath("kelvrin-mcp")).parent_path().parent_path() / "mcp-sdk").string();
  }
  if (c.node.empty()) {
    c.missing = "node is not on the search path";
  } else if (!FileExists(c.sdk_dir + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
    c.missing = "the MCP SDK is not installed in " + c.sdk_dir +
                " (npm ci --prefix <dir> with tests/mcp/package.json and package-lock.json)";
  }
  return c;
}

#define REQUIRE_NODE_CLIENT(c)                                                             \
  do {                                                                                     \
    if (!(c).missing.empty()) {                                                            \
      const char* ci = std::getenv("CI");                                                 \
      if (ci && std::string(ci) == "true") FAIL() << (c).missing;                          \
      GTEST_SKIP() << (c).missing;                                                         \
    }                                                                                      \
  } while (0)

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class McpE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFile(sb.config_home() + "/kelvrin/config.toml",
                          "base_url = \"" + svc.base_url() + "\"\n"));
    auto st = store::Store::OpenWithContext(cliutil::Context::Background(),
                                            sb.data_home() + "/kelvrin/data.db");
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_FALSE((*st)->Upsert("offers", "o1", R"({"id":"o1","name":"Gold coins"})"));
    ASSERT_FALSE((*st)->Upsert("offers", "o2", R"({"id":"o2","name":"Silver coins"})"));
    (*st)->Close();
    svc.SetDefault(FakeResponse::Json(200, R"({"level":3})"));
  }

  std::map<std::string, std::string> Env() const { return {{"KELVRIN_APP_TOKEN", kAppToken}}; }

  // Runs the SDK client script with these calls; gives what it printed.
  json RunClient(const NodeClient& c, const std::string& mode, const std::string& target,
                 const json& calls) {
    // A copy beside the SDK's node_modules (so that its imports resolve),
    // named per process: tests may run side by side.
    std::string script = c.sdk_dir + "/mcp_client." + std::to_string(getpid()) + ".mjs";
    EXPECT_TRUE(WriteFile(script, ReadFile(SourceDir() + "/tests/mcp/mcp_client.mjs")));
    struct Remove {
      std::string path;
      ~Remove() { std::error_code ec; fs::remove(path, ec); }
    } remove{script};
    auto env = Env();
    env["MCP_CALLS"] = calls.dump();
    RunResult r = sb.Run(c.node, {script, mode, target}, {.env = env});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.out.find(kAppToken), std::string::npos) << "a credential reached a result";
    try {
      return json::parse(r.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << r.Describe();
      return json::object();
    }
  }


 public:
  static const json* CallResult(const json& out, const std::string& name, size_t nth = 0) {
    for (const json& c : out["calls"]) {
      if (c["name"] == name && nth-- == 0) return &c;
    }
    return nullptr;
  }
  static std::string Text(const json* call) {
    if (call == nullptr || !call->contains("content")) return "<no result>";
    EXPECT_EQ((*call)["content"].size(), 1u);
    return (*call)["content"][0]["text"].get<std::string>();
  }

 protected:

  FakeService svc;
  Sandbox sb;
};

json StandardCalls() {
  return json::array({
      {{"name", "kelvrin_search"}, {"arguments", {{"query", "claim reward"}, {"limit", 2}}}},
      {{"name", "kelvrin_execute"},
       {"arguments", {{"endpoint_id", "rewards.level-info"}, {"params", {{"user-id", "U1"}}}}}},
      {{"name", "sql"}, {"arguments", {{"query", "SELECT id FROM resources ORDER BY id"}}}},
      {{"name", "sql"}, {"arguments", {{"query", "DELETE FROM resources"}}}},
      {{"name", "search"}, {"arguments", {{"query", "silver"}}}},
      {{"name", "context"}, {"arguments", json::object()}},
      {{"name", "setup_guide"}, {"arguments", json::object()}},
      {{"name", "no_such_tool"}, {"arguments", json::object()}},
  });
}

void CheckStandardCalls(const json& out, const std::string& guide) {
  const json* search = McpE2ETest::CallResult(out, "kelvrin_search");
  json found = json::parse(McpE2ETest::Text(search));
  EXPECT_EQ(found["count"], 2);
  EXPECT_EQ(found["results"][0]["endpoint_id"], "rewards.claim");

  const json* exec = McpE2ETest::CallResult(out, "kelvrin_execute");
  EXPECT_EQ((*exec)["isError"], false) << exec->dump();
  EXPECT_EQ(McpE2ETest::Text(exec), R"({"level":3})");

  const json* sql = McpE2ETest::CallResult(out, "sql");
  EXPECT_EQ(json::parse(McpE2ETest::Text(sql)), json::parse(R"([{"id":"o1"},{"id":"o2"}])"));
  const json* refused = McpE2ETest::CallResult(out, "sql", 1);
  EXPECT_EQ((*refused)["isError"], true);
  EXPECT_EQ(McpE2ETest::Text(refused), "only SELECT queries are allowed");

  json hits = json::parse(McpE2ETest::Text(McpE2ETest::CallResult(out, "search")));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], "o2");

  json ctx = json::parse(McpE2ETest::Text(McpE2ETest::CallResult(out, "context")));
  EXPECT_EQ(ctx["api"], "kelvrin");

  const json* mirrored = McpE2ETest::CallResult(out, "setup_guide");
  EXPECT_EQ((*mirrored)["isError"], false) << mirrored->dump();
  EXPECT_EQ(McpE2ETest::Text(mirrored), guide);

  const json* unknown = McpE2ETest::CallResult(out, "no_such_tool");
  ASSERT_NE(unknown, nullptr);
  EXPECT_TRUE(unknown->contains("protocolError") || (*unknown)["isError"] == true) << unknown->dump();
}

void CheckListing(const json& out) {
  EXPECT_EQ(out["server"], (json{{"name", "Kelvrin"}, {"version", "2.0.1"}}));
  EXPECT_FALSE(out["instructions"].get<std::string>().empty());
  EXPECT_EQ(out["capabilities"]["tools"]["listChanged"], false);
  std::map<std::string, json> tools;
  std::vector<std::string> names;
  for (const json& t : out["tools"]) {
    names.push_back(t["name"]);
    tools[t["name"]] = t;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* n : {"kelvrin_search", "kelvrin_execute", "search", "sql", "context", "setup_guide"}) {
    EXPECT_TRUE(tools.count(n)) << n;
  }
  EXPECT_FALSE(tools.count("version"));
  EXPECT_FALSE(tools.count("agent_context"));
  EXPECT_EQ(tools["kelvrin_execute"]["required"], json::array({"endpoint_id"}));
  EXPECT_EQ(tools["kelvrin_execute"]["annotations"]["readOnlyHint"], false);
  EXPECT_EQ(tools["sql"]["annotations"]["readOnlyHint"], true);
  EXPECT_EQ(tools["sql"]["annotations"]["destructiveHint"], false);
  EXPECT_EQ(tools["setup_guide"]["annotations"]["readOnlyHint"], true);
}

TEST_F(McpE2ETest, SdkClientOverStdio) {
  NodeClient c = FindNodeClient();
  REQUIRE_NODE_CLIENT(c);
  RunResult guide = sb.Run(ProgramPath("kelvrin"), {"setup", "guide"}, {.env = Env()});
  ASSERT_EQ(guide.exit_code, 0) << guide.Describe();

  json out = RunClient(c, "stdio", ProgramPath("kelvrin-mcp"), StandardCalls());
  ASSERT_FALSE(out.contains("error")) << out.dump(2);
  CheckListing(out);
  CheckStandardCalls(out, guide.out);

  auto reqs = svc.Requests("GET", "/v1/client/level-info");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-User-Id"), "U1");
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[0].Header("X-Api-Token"), kAppToken);
}

TEST_F(McpE2ETest, SdkClientOverStreamableHttp) {
  NodeClient c = FindNodeClient();
  REQUIRE_NODE_CLIENT(c);
  RunResult guide = sb.Run(ProgramPath("kelvrin"), {"setup", "guide"}, {.env = Env()});
  ASSERT_EQ(guide.exit_code, 0) << guide.Describe();

  int port = FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Process server = sb.Start(ProgramPath("kelvrin-mcp"), {"-transport", "HTTP", "-addr", addr}, {.env = Env()});
  ASSERT_TRUE(server.WaitForStderr("kelvrin-mcp serving MCP over streamable HTTP at " + addr + "\n"));
  bool up = false;
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       !up && server.Running() && std::chrono::steady_clock::now() < deadline;) {
    up = CanConnect(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(up) << server.Stderr();

  json out = RunClient(c, "http", "http://" + addr + "/mcp", StandardCalls());
  ASSERT_FALSE(out.contains("error")) << out.dump(2);
  CheckListing(out);
  CheckStandardCalls(out, guide.out);
  EXPECT_EQ(svc.Count("GET", "/v1/client/level-info"), 1u);
  server.Kill();
}

// --- the program's own command line ------------------------------------

TEST_F(McpE2ETest, OptionsAndExitStatuses) {
  std::string mcp = ProgramPath("kelvrin-mcp");
  RunResult help = sb.Run(mcp, {"-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.err.find("MCP transport: stdio | http"), std::string::npos) << help.Describe();
  EXPECT_EQ(help.out, "");

  RunResult tcp = sb.Run(mcp, {"-transport", "tcp"});
  EXPECT_EQ(tcp.exit_code, 2);
  EXPECT_EQ(tcp.err, "unknown --transport \"tcp\" (supported: stdio, http)\n");

  RunResult bad = sb.Run(mcp, {"--nope"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -nope"), std::string::npos) << bad.Describe();

  // End of input ends a stdio server without error; an empty variable
  // means stdio, and an explicit option wins over the variable.
  for (auto env : std::vector<std::map<std::string, std::string>>{{}, {{"KELVRIN_MCP_TRANSPORT", ""}}}) {
    RunResult r = sb.Run(mcp, {}, {.stdin_text = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", .env = env});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  }
  RunResult stdio = sb.Run(mcp, {"-transport", "Stdio"}, {.stdin_text = "", .env = {{"KELVRIN_MCP_TRANSPORT", "http"}}});
  EXPECT_EQ(stdio.exit_code, 0) << stdio.Describe();
  EXPECT_EQ(stdio.out, "");
}

TEST_F(McpE2ETest, ToolSetOfTheRelease) {
  RunResult r = sb.Run(ProgramPath("kelvrin-mcp"), {},
                       {.stdin_text = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::vector<std::string> names;
  std::vector<std::string> withArgs;
  json listed = json::parse(r.out);
  for (const json& t : listed["result"]["tools"]) {
    names.push_back(t["name"]);
    if (t["inputSchema"]["properties"].contains("args")) withArgs.push_back(t["name"]);
  }
  std::vector<std::string> want = {
      "analytics", "callbacks", "callbacks_advanced_checklist", "callbacks_advanced_schema",
      "callbacks_ban_statuses", "callbacks_ban_template", "callbacks_custom_params",
      "callbacks_endpoint_template", "callbacks_general_template", "callbacks_get_url",
      "callbacks_offer_blocked_click_template", "callbacks_offer_states", "callbacks_offer_template",
      "callbacks_offer_validate_event", "callbacks_overview", "callbacks_params_list",
      "callbacks_reconciliation_checklist", "callbacks_reconciliation_template", "callbacks_set_url",
      "callbacks_sign_example", "callbacks_survey_states", "callbacks_survey_template",
      "callbacks_test_checklist", "callbacks_verify_hash", "context", "iframe", "iframe_generate_html",
      "iframe_generate_link", "iframe_generate_offer_url", "iframe_generate_url", "iframe_params_list",
      "iframe_placement_url", "iframe_runtime_messages", "iframe_validate_params", "import",
      "kelvrin_execute", "kelvrin_search", "leaderboard", "leaderboard_snippet", "leaderboard_username_url",
      "leaderboard_widget_init", "management_apps_config_fields", "management_apps_get",
      "management_apps_list", "search", "setup", "setup_bootstrap", "setup_checklist",
      "setup_clear_credentials", "setup_configure_app", "setup_credentials", "setup_guide",
      "setup_placement_guide", "setup_purge_sensitive_cache", "setup_set_token", "setup_status",
      "setup_token_guide", "skill", "skill_install", "skill_show", "sql", "streak",
      "streak_callback_template", "streak_checklist", "streak_dashboard_guide", "sync", "tail", "update",
      "webview", "webview_checklist", "webview_generate_url", "webview_snippet", "widgets",
      "widgets_events_list", "widgets_grid_snippet", "widgets_init_snippet", "widgets_install_snippet",
      "widgets_options_list", "widgets_show_snippet", "workflow", "workflow_archive", "workflow_status"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(withArgs, (std::vector<std::string>{"import", "setup_set_token", "tail"}));

  // A toolset selection keeps the five fixed tools.
  RunResult sel = sb.Run(ProgramPath("kelvrin-mcp"), {},
                         {.stdin_text = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n",
                          .env = {{"KELVRIN_MCP_TOOLSETS", " Sync , tail,"}}});
  names.clear();
  json selected = json::parse(sel.out);
  for (const json& t : selected["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"context", "kelvrin_execute", "kelvrin_search", "search", "sql",
                                             "sync", "tail"}));
}

TEST_F(McpE2ETest, SignalStopsStdioServerWithStatusOne) {
  Process p = sb.Start(ProgramPath("kelvrin-mcp"), {}, {.keep_stdin_open = true});
  p.Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  ASSERT_TRUE(p.ReadStdoutLine().has_value());
  p.Signal(SIGTERM);
  RunResult r = p.Wait();
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.err, "MCP server error: context canceled\n");
}

TEST_F(McpE2ETest, HttpAddressInUse) {
  int port = FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  Process first = sb.Start(ProgramPath("kelvrin-mcp"), {"-transport", "http", "-addr", addr});
  ASSERT_TRUE(first.WaitForStderr("serving"));
  bool up = false;
  for (auto deadline = std::chrono::steady_clock::now() + kWait; !up && std::chrono::steady_clock::now() < deadline;) {
    up = CanConnect(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(up);
  RunResult second = sb.Run(ProgramPath("kelvrin-mcp"), {"-addr", addr}, {.env = {{"KELVRIN_MCP_TRANSPORT", "http"}}});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "kelvrin-mcp serving MCP over streamable HTTP at " + addr +
                            "\nMCP server error: listen tcp " + addr + ": bind: address already in use\n");
  first.Kill();
}

TEST_F(McpE2ETest, MirroredCallsFailClearlyWithoutKelvrin) {
  // A copy of the server in a folder without kelvrin, with KELVRIN_CLI_PATH
  // naming a program that does not exist: the path is still taken.
  std::string dir = sb.root() + "/alone";
  fs::create_directories(dir);
  fs::copy_file(ProgramPath("kelvrin-mcp"), dir + "/kelvrin-mcp");
  fs::permissions(dir + "/kelvrin-mcp", fs::perms::owner_all);
  std::string missing = sb.root() + "/no/kelvrin";
  RunResult r = sb.Run(dir + "/kelvrin-mcp", {},
                       {.stdin_text = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":"
                                      "\"setup_guide\",\"arguments\":{}}}\n",
                        .env = {{"KELVRIN_CLI_PATH", missing}}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  json resp = json::parse(r.out);
  EXPECT_EQ(resp["result"]["isError"], true);
  EXPECT_EQ(resp["result"]["content"][0]["text"],
            "cli " + missing + ": fork/exec " + missing + ": no such file or directory");
}

}  // namespace
}  // namespace kelvrin::testing
