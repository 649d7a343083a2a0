// kelvrin-mcp as an agent meets it: the built server, the built kelvrin
// beside it, a fake service on 127.0.0.1, a real database file, and the
// official MCP TypeScript SDK client speaking to it over stdio and over
// streamable HTTP.
#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/store/store.h"
#include "tests/support/fake_service.h"
#include "tests/support/piped_program.h"
#include "tests/support/process.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The credential every started program gets through Env(). RunClient checks that it never appears
// in what the client prints, and SdkClientOverStdio checks that the fake service received it in
// the X-Api-Token header.
constexpr const char* kAppToken = "app-token-e2e-7f3a9c1b55d0";

// A non-empty KELVRIN_SOURCE_DIR wins. Otherwise the root is three levels above this file's
// compile-time path, for example /src/tests/mcp/mcp_e2e_test.cc, then /src/tests/mcp, then
// /src/tests, then /src.
std::string SourceDir() {
  if (const char* s = std::getenv("KELVRIN_SOURCE_DIR"); s && *s) return s;
  return fs::path(__FILE__).parent_path().parent_path().parent_path().string();
}

// node on the search path and the SDK installed under <build>/mcp-sdk (or
// $KELVRIN_MCP_SDK_DIR). Empty `missing` when both are there.
struct NodeClient {
  // The full path of the first executable node found on PATH, or empty when there is none.
  std::string node;
  // Where the SDK's node_modules is expected; ScriptCopy writes its script copies into this
  // folder.
  std::string sdk_dir;
  // Empty when both node and the SDK are present; otherwise the reason, used as the skip or
  // failure message.
  std::string missing;
};

// Works through PATH entry by entry and stops at the first entry whose "node" is executable, then
// finds the SDK folder. Node is checked first, so when both are absent only node is reported.
NodeClient FindNodeClient() {
  NodeClient c;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  size_t start = 0;
  // The condition is <=, not <, so the entry after the last colon is also tried. "/a:/b" yields
  // "/a" and "/b". "/a:" yields a final empty entry, which becomes the relative path "node".
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    // With no colon left, the entry runs to the end of PATH.
    if (colon == std::string::npos) colon = path.size();
    fs::path p = fs::path(path.substr(start, colon - start)) / "node";
    if (access(p.c_str(), X_OK) == 0) {
      c.node = p.string();
      break;
    }
    // After the last entry, start becomes size()+1, which ends the loop.
    start = colon + 1;
  }
  // The variable is honoured only when it is non-empty.
  if (const char* d = std::getenv("KELVRIN_MCP_SDK_DIR"); d && *d) {
    c.sdk_dir = d;
  } else {
    // Two levels above the program: /b/bin/kelvrin-mcp gives /b/bin, then /b, so the SDK is
    // expected in /b/mcp-sdk.
    c.sdk_dir = (fs::path(ProgramPath("kelvrin-mcp")).parent_path().parent_path() / "mcp-sdk").string();
  }
  if (c.node.empty()) {
    c.missing = "node is not on the search path";
  } else if (!FileExists(c.sdk_dir + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
    c.missing = "the MCP SDK is not installed in " + c.sdk_dir +
                " (npm ci --prefix <dir> with tests/mcp/package.json and package-lock.json)";
  }
  // The caller decides through REQUIRE_NODE_CLIENT what a non-empty `missing` means.
  return c;
}

// Skips the test when node or the SDK is absent, but fails it when CI is exactly "true"; any other
// value, such as "1", still skips. FAIL and GTEST_SKIP return from the enclosing function, so the
// macro belongs in a test body. The do/while(0) lets it stand as one statement.
#define REQUIRE_NODE_CLIENT(c)                                                             \
  do {                                                                                     \
    if (!(c).missing.empty()) {                                                            \
      const char* ci = std::getenv("CI");                                                 \
      if (ci && std::string(ci) == "true") FAIL() << (c).missing;                          \
      GTEST_SKIP() << (c).missing;                                                         \
    }                                                                                      \
  } while (0)

// A copy of a client script of tests/mcp beside the SDK's node_modules (so
// that its imports resolve), named per process: tests may run side by side.
struct ScriptCopy {
  // The copy is named <name>.<pid>.mjs inside the SDK folder. That lets node resolve the SDK
  // imports from there, and the pid keeps test processes running side by side from overwriting
  // each other's copies.
  ScriptCopy(const NodeClient& c, const std::string& name)
      : path(c.sdk_dir + "/" + name + "." + std::to_string(getpid()) + ".mjs") {
    EXPECT_TRUE(WriteFile(path, ReadFile(SourceDir() + "/tests/mcp/" + name + ".mjs")));
  }
  // Removal uses an error_code, so a copy that is already gone neither throws from the destructor
  // nor fails the test.
  ~ScriptCopy() {
    std::error_code ec;
    fs::remove(path, ec);
  }
  std::string path;
};

// One JSON-RPC tools/call request ended by "\n". Over stdio each message is one line, so the
// newline is what lets the server take the request.
std::string ToolCallLine(int id, const std::string& name, const json& arguments) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", name}, {"arguments", arguments}}}}
             .dump() +
         "\n";
}

// A mirrored command that follows the service until it is stopped.
const json kTailArgs = {{"args", "offers"}, {"interval", "1s"}};

class McpE2ETest : public ::testing::Test {
 protected:
  // Points kelvrin's config at the fake service and seeds two offers in the real database. The sql
  // and search expectations in CheckStandardCalls rest on these rows.
  void SetUp() override {
    ASSERT_TRUE(WriteFile(sb.config_home() + "/kelvrin/config.toml",
                          "base_url = \"" + svc.base_url() + "\"\n"));
    // The store is opened directly on the sandbox's data file. That is the same path the programs
    // started later use.
    auto st = store::Store::OpenWithContext(cliutil::Context::Background(),
                                            sb.data_home() + "/kelvrin/data.db");
    ASSERT_TRUE(st.ok()) << st.error().message();
    // Upsert gives back something true only on failure, so ASSERT_FALSE means the row went in.
    ASSERT_FALSE((*st)->Upsert("offers", "o1", R"({"id":"o1","name":"Gold coins"})"));
    ASSERT_FALSE((*st)->Upsert("offers", "o2", R"({"id":"o2","name":"Silver coins"})"));
    (*st)->Close();
    // Any request without its own answer gets {"level":3}. This is the text kelvrin_execute must
    // pass through unchanged.
    svc.SetDefault(FakeResponse::Json(200, R"({"level":3})"));
  }

  // Only the token. Callers that need more take a copy and add to it, as RunClient and the
  // run-limit tests do.
  std::map<std::string, std::string> Env() const { return {{"KELVRIN_APP_TOKEN", kAppToken}}; }

  // The kelvrin processes running for this test's user (by the program and
  // the sandbox's HOME in their environment), wherever they were started.
  std::vector<pid_t> KelvrinChildren() const {
    // /proc/PID/exe reads as the resolved path, so the program's path is resolved the same way.
    // The unresolved path is used only if realpath fails.
    char real[PATH_MAX];
    std::string want = realpath(ProgramPath("kelvrin").c_str(), real) ? real : ProgramPath("kelvrin");
    // Matching HOME keeps this user's children apart from kelvrin processes of other tests or
    // users running the same binary.
    std::string home = "HOME=" + sb.home();
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* e = readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      // Only entries that are entirely digits are processes, which skips names such as "self".
      // strtol must consume the whole name.
      if (end == e->d_name || *end != '\0') continue;
      std::string dir = std::string("/proc/") + e->d_name;
      char exe[PATH_MAX];
      // readlink does not add a NUL, so the name is built from the n bytes it returned. A result
      // of 0 or less, for a process that ended or cannot be read, skips the entry.
      ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
      if (n <= 0 || std::string(exe, static_cast<size_t>(n)) != want) continue;
      std::string env = ReadFile(dir + "/environ");
      // environ is NUL-separated. HOME=<home> must be a whole entry, either in the middle
      // ("...\0HOME=/s/h\0...") or first ("HOME=/s/h\0..."). The trailing NUL keeps HOME=/s/h2
      // from matching /s/h.
      if (env.find(std::string(1, '\0') + home + std::string(1, '\0')) == std::string::npos &&
          env.rfind(home + std::string(1, '\0'), 0) != 0) {
        continue;
      }
      out.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return out;
  }
  // Waits until `n` of them run (`within` only bounds a hang).
  bool WaitForChildren(size_t n, std::chrono::milliseconds within = kWait) const {
    // Waits for the exact count, not at least n. Waiting for 15 while 16 run fails once `within`
    // has passed.
    return Eventually([&] { return KelvrinChildren().size() == n; }, within);
  }

  // kelvrin-mcp over HTTP on a loopback port the system picks, once it
  // accepts.
  Process StartHttpServer(std::vector<std::string> extra, std::string* url) {
    // With port 0 the system picks a free port, and ServingPort reads the one it got.
    std::vector<std::string> args = {"-transport", "http", "-addr", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    Process server = sb.Start(ProgramPath("kelvrin-mcp"), args, {.env = Env()});
    const int port = ServingPort(server);
    // EXPECT rather than ASSERT: a gtest ASSERT can only be used in a function returning void, and
    // this one returns the Process.
    EXPECT_GT(port, 0) << server.Stderr();
    *url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    // Kept for RawClient and the RawHttpConn connections that later steps open to the same server.
    port_ = port;
    return server;
  }

  // Raw JSON-RPC over HTTP, as a host without the SDK would send it.
  std::unique_ptr<httplib::Client> RawClient() const {
    // A fresh client on each call. The kWait read timeout keeps a missing answer from hanging the
    // test.
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(kWait);
    return c;
  }
  static httplib::Headers McpHeaders(const std::string& session = "") {
    // POSTs to the streamable HTTP endpoint say they accept both a JSON answer and an event
    // stream.
    httplib::Headers h{{"Accept", "application/json, text/event-stream"}};
    // initialize is sent without a session; every later request carries the one it returned.
    if (!session.empty()) h.emplace("Mcp-Session-Id", session);
    return h;
  }
  std::string RawInitialize() const {
    auto r = RawClient()->Post("/mcp", McpHeaders(),
                               R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
                               "application/json");
    EXPECT_TRUE(r && r->status == 200);
    // Returns the empty string when there is no answer, so callers check for a non-empty session.
    return r ? r->get_header_value("Mcp-Session-Id") : "";
  }

  // Stays 0 until StartHttpServer runs.
  int port_ = 0;

  // Runs the SDK client script with these calls; gives what it printed.
  json RunClient(const NodeClient& c, const std::string& mode, const std::string& target,
                 const json& calls) {
    ScriptCopy script(c, "mcp_client");
    auto env = Env();
    // The script reads the calls to make from MCP_CALLS as a JSON array.
    env["MCP_CALLS"] = calls.dump();
    RunResult r = sb.Run(c.node, {script.path, mode, target}, {.env = env});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    // Nothing the client printed, including tool results and errors, may contain the credential.
    EXPECT_EQ(r.out.find(kAppToken), std::string::npos) << "a credential reached a result";
    try {
      // The script's whole standard output must be a single JSON document.
      return json::parse(r.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << r.Describe();
      // An empty object after a failure that has already been reported.
      return json::object();
    }
  }

 public:
  // Returns the nth call (counting from 0) with this name in the script's output, or nullptr.
  // Non-matching calls do not decrement nth, because && short-circuits. With nth 1, the first
  // "sql" tests 1==0 and drops nth to 0, and the second "sql" matches.
  static const json* CallResult(const json& out, const std::string& name, size_t nth = 0) {
    for (const json& c : out["calls"]) {
      if (c["name"] == name && nth-- == 0) return &c;
    }
    return nullptr;
  }
  static std::string Text(const json* call) {
    // A readable placeholder instead of a throw, so a missing call shows up as an ordinary
    // mismatch.
    if (call == nullptr || !call->contains("content")) return "<no result>";
    // Every answer checked here carries exactly one content item, and its text is what gets
    // compared.
    EXPECT_EQ((*call)["content"].size(), 1u);
    return (*call)["content"][0]["text"].get<std::string>();
  }

 protected:

  FakeService svc;
  Sandbox sb;
};

json StandardCalls() {
  // Covers every kind of tool: fixed, API, SQL, local search, mirrored, and an unknown name. The
  // SELECT must come before the DELETE, because CheckStandardCalls finds them as the 0th and 1st
  // "sql" calls.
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
  // The limit of 2 caps the count, and the best match must be the claim endpoint.
  EXPECT_EQ(found["count"], 2);
  EXPECT_EQ(found["results"][0]["endpoint_id"], "rewards.claim");

  const json* exec = McpE2ETest::CallResult(out, "kelvrin_execute");
  EXPECT_EQ((*exec)["isError"], false) << exec->dump();
  // The service's body comes back unchanged as the result text.
  EXPECT_EQ(McpE2ETest::Text(exec), R"({"level":3})");

  const json* sql = McpE2ETest::CallResult(out, "sql");
  // The two offers seeded in SetUp, in id order.
  EXPECT_EQ(json::parse(McpE2ETest::Text(sql)), json::parse(R"([{"id":"o1"},{"id":"o2"}])"));
  const json* refused = McpE2ETest::CallResult(out, "sql", 1);
  EXPECT_EQ((*refused)["isError"], true);
  // The sql tool refuses anything but SELECT as a tool error with this exact text.
  EXPECT_EQ(McpE2ETest::Text(refused), "only SELECT queries are allowed");

  json hits = json::parse(McpE2ETest::Text(McpE2ETest::CallResult(out, "search")));
  ASSERT_EQ(hits.size(), 1u);
  // "silver" matches only "Silver coins", so o2 is the only hit.
  EXPECT_EQ(hits[0]["id"], "o2");

  json ctx = json::parse(McpE2ETest::Text(McpE2ETest::CallResult(out, "context")));
  EXPECT_EQ(ctx["api"], "kelvrin");

  const json* mirrored = McpE2ETest::CallResult(out, "setup_guide");
  EXPECT_EQ((*mirrored)["isError"], false) << mirrored->dump();
  // The mirrored setup_guide must print exactly what running kelvrin setup guide directly printed.
  EXPECT_EQ(McpE2ETest::Text(mirrored), guide);

  const json* unknown = McpE2ETest::CallResult(out, "no_such_tool");
  ASSERT_NE(unknown, nullptr);
  // An unknown tool passes whether the server answers with a protocol error or a tool error.
  EXPECT_TRUE(unknown->contains("protocolError") || (*unknown)["isError"] == true) << unknown->dump();
}

void CheckListing(const json& out) {
  // The server's name and version, as the script printed them from the initialize answer.
  EXPECT_EQ(out["server"], (json{{"name", "Kelvrin"}, {"version", "2.0.1"}}));
  EXPECT_FALSE(out["instructions"].get<std::string>().empty());
  EXPECT_EQ(out["capabilities"]["tools"]["listChanged"], false);
  std::map<std::string, json> tools;
  std::vector<std::string> names;
  for (const json& t : out["tools"]) {
    names.push_back(t["name"]);
    tools[t["name"]] = t;
  }
  // The tool list must come sorted by name.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* n : {"kelvrin_search", "kelvrin_execute", "search", "sql", "context", "setup_guide"}) {
    EXPECT_TRUE(tools.count(n)) << n;
  }
  // These two names must not be listed as tools.
  EXPECT_FALSE(tools.count("version"));
  EXPECT_FALSE(tools.count("agent_context"));
  // Only endpoint_id is required by kelvrin_execute. Its annotations mark it as able to change
  // things, while sql and setup_guide are read-only.
  EXPECT_EQ(tools["kelvrin_execute"]["required"], json::array({"endpoint_id"}));
  EXPECT_EQ(tools["kelvrin_execute"]["annotations"]["readOnlyHint"], false);
  EXPECT_EQ(tools["sql"]["annotations"]["readOnlyHint"], true);
  EXPECT_EQ(tools["sql"]["annotations"]["destructiveHint"], false);
  EXPECT_EQ(tools["setup_guide"]["annotations"]["readOnlyHint"], true);
}

TEST_F(McpE2ETest, SdkClientOverStdio) {
  NodeClient c = FindNodeClient();
  REQUIRE_NODE_CLIENT(c);
  // The reference output for the mirrored setup_guide, taken from kelvrin itself with the same
  // environment.
  RunResult guide = sb.Run(ProgramPath("kelvrin"), {"setup", "guide"}, {.env = Env()});
  ASSERT_EQ(guide.exit_code, 0) << guide.Describe();

  json out = RunClient(c, "stdio", ProgramPath("kelvrin-mcp"), StandardCalls());
  ASSERT_FALSE(out.contains("error")) << out.dump(2);
  CheckListing(out);
  CheckStandardCalls(out, guide.out);

  // Exactly one call reached the service. The user-id parameter travels as the X-User-Id header,
  // with no query string, and the token travels as X-Api-Token.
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

  // "HTTP" in capitals: this test also shows that the transport name is accepted regardless of
  // case.
  Process server = sb.Start(ProgramPath("kelvrin-mcp"), {"-transport", "HTTP", "-addr", "127.0.0.1:0"}, {.env = Env()});
  const int port = ServingPort(server);
  ASSERT_GT(port, 0) << server.Stderr();
  std::string addr = "127.0.0.1:" + std::to_string(port);

  json out = RunClient(c, "http", "http://" + addr + "/mcp", StandardCalls());
  ASSERT_FALSE(out.contains("error")) << out.dump(2);
  CheckListing(out);
  CheckStandardCalls(out, guide.out);
  // Only kelvrin_execute reaches the service, and it does so once.
  EXPECT_EQ(svc.Count("GET", "/v1/client/level-info"), 1u);
  server.Kill();
}

// --- the program's own command line ------------------------------------

TEST_F(McpE2ETest, OptionsAndExitStatuses) {
  std::string mcp = ProgramPath("kelvrin-mcp");
  // Help goes to standard error with status 0 and nothing on standard output.
  RunResult help = sb.Run(mcp, {"-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.err.find("MCP transport: stdio | http"), std::string::npos) << help.Describe();
  EXPECT_EQ(help.out, "");

  RunResult tcp = sb.Run(mcp, {"-transport", "tcp"});
  // An unknown transport and an unknown flag are both option errors, with status 2.
  EXPECT_EQ(tcp.exit_code, 2);
  EXPECT_EQ(tcp.err, "unknown --transport \"tcp\" (supported: stdio, http)\n");

  RunResult bad = sb.Run(mcp, {"--nope"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -nope"), std::string::npos) << bad.Describe();

  // End of input ends a stdio server without error; an empty variable
  // means stdio, and an explicit option wins over the variable.
  for (auto env : std::vector<std::map<std::string, std::string>>{{}, {{"KELVRIN_MCP_TRANSPORT", ""}}}) {
    // The ping is answered, then end of input ends the server with status 0, whether the variable
    // is unset or empty.
    RunResult r = sb.Run(mcp, {}, {.stdin_text = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", .env = env});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  }
  // The flag, here in mixed case, wins over KELVRIN_MCP_TRANSPORT=http. An empty input then ends
  // the stdio server at once without output.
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
  // Names are kept in the order listed. Tools whose input schema has an "args" property are
  // collected separately.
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
  // The exact set and order of the release's tools. Adding or renaming a tool means changing this
  // list.
  EXPECT_EQ(names, want);
  // Only these three tools take free-form args.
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
  // Standard input stays open so the server keeps waiting for requests until the signal.
  Process p = sb.Start(ProgramPath("kelvrin-mcp"), {}, {.keep_stdin_open = true});
  p.Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  // The ping answer shows the server is up and reading before it is signalled.
  ASSERT_TRUE(p.ReadStdoutLine().has_value());
  p.Signal(SIGTERM);
  RunResult r = p.Wait();
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // A signalled stdio server ends with status 1 and reports a cancelled context.
  EXPECT_EQ(r.err, "MCP server error: context canceled\n");
}

TEST_F(McpE2ETest, HttpAddressInUse) {
  Process first = sb.Start(ProgramPath("kelvrin-mcp"), {"-transport", "http", "-addr", "127.0.0.1:0"});
  const int port = ServingPort(first);
  ASSERT_GT(port, 0) << first.Stderr();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  // The transport comes from the variable and the address is the one the first server holds.
  RunResult second = sb.Run(ProgramPath("kelvrin-mcp"), {"-addr", addr}, {.env = {{"KELVRIN_MCP_TRANSPORT", "http"}}});
  EXPECT_EQ(second.exit_code, 1);
  // It never says it serves.
  EXPECT_EQ(second.err, "MCP server error: listen tcp " + addr + ": bind: address already in use\n");
  first.Kill();
}

// The server says where it serves once it is bound, with the port it got:
// a client learns the port the system chose for ":0".
TEST_F(McpE2ETest, HttpAnyFreePortIsTold) {
  // ":0" has no host, yet the announcement still names 127.0.0.1.
  for (std::string addr : {"127.0.0.1:0", ":0"}) {
    SCOPED_TRACE(addr);
    Process server = sb.Start(ProgramPath("kelvrin-mcp"), {"-transport", "http", "-addr", addr});
    const std::string says = "kelvrin-mcp serving MCP over streamable HTTP at 127.0.0.1:";
    ASSERT_TRUE(server.WaitForStderr(says)) << server.Stderr();
    // Waits for the whole line, so that the port's digits are complete before they are read.
    ASSERT_TRUE(Eventually([&] { return server.Stderr().find('\n') != std::string::npos; }));
    const std::string line = server.Stderr().substr(0, server.Stderr().find('\n'));
    const std::string digits = line.substr(says.size());
    ASSERT_FALSE(digits.empty());
    // The rest of the line must be digits only, for example "41873".
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << line;
    const int port = std::atoi(digits.c_str());
    ASSERT_GT(port, 0) << line;
    RawHttpConn c(port);
    // An initialize answered on that port proves the announced port is the one the server serves.
    ASSERT_TRUE(c.Send(McpPostText(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})")));
    EXPECT_EQ(c.Response().first, 200) << server.Stderr();
    server.Kill();
  }
}

TEST_F(McpE2ETest, MirroredCallsFailClearlyWithoutKelvrin) {
  // A copy of the server in a folder without kelvrin, with KELVRIN_CLI_PATH
  // naming a program that does not exist: the path is still taken.
  std::string dir = sb.root() + "/alone";
  fs::create_directories(dir);
  // The copy has no kelvrin beside it, and KELVRIN_CLI_PATH names a path that does not exist.
  fs::copy_file(ProgramPath("kelvrin-mcp"), dir + "/kelvrin-mcp");
  fs::permissions(dir + "/kelvrin-mcp", fs::perms::owner_all);
  std::string missing = sb.root() + "/no/kelvrin";
  RunResult r = sb.Run(dir + "/kelvrin-mcp", {},
                       {.stdin_text = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":"
                                      "\"setup_guide\",\"arguments\":{}}}\n",
                        .env = {{"KELVRIN_CLI_PATH", missing}}});
  // A failing mirrored call is a tool error within a normal answer. The server itself still ends
  // with status 0 at end of input.
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  json resp = json::parse(r.out);
  EXPECT_EQ(resp["result"]["isError"], true);
  EXPECT_EQ(resp["result"]["content"][0]["text"],
            "cli " + missing + ": fork/exec " + missing + ": no such file or directory");
}

// --- load, cancellation and shutdown ----------------------------------------

TEST_F(McpE2ETest, SdkClientUnderLoadOverHttp) {
  NodeClient c = FindNodeClient();
  REQUIRE_NODE_CLIENT(c);
  std::string url;
  Process server = StartHttpServer({}, &url);
  // The script takes the URL, the number of calls, the tool, and that tool's arguments as JSON.
  ScriptCopy script(c, "mcp_load");
  // Sixteen calls that run until stopped: twice the library's old pool.
  Process load = sb.Start(c.node, {script.path, url, "16", "tail", kTailArgs.dump()},
                          {.keep_stdin_open = true, .env = Env()});
  // Each step starts or ends sixteen programs (and Node.js itself first):
  // on a loaded machine that can take longer than the usual bound on a
  // hang, so the steps have a longer one.
  const auto step = 4 * kWait;
  // The script prints a word after each stage and waits for "go" on its standard input before the
  // next stage.
  ASSERT_EQ(load.ReadStdoutLine(step), "started") << load.Stderr();
  ASSERT_TRUE(WaitForChildren(16, step)) << KelvrinChildren().size();
  load.Write("go\n");
  // The script pinged with a bound, then cancelled one call: its child ends.
  ASSERT_EQ(load.ReadStdoutLine(step), "cancelled") << load.Stderr();
  // Only the cancelled call's child ends; the other fifteen keep running.
  EXPECT_TRUE(WaitForChildren(15, step)) << KelvrinChildren().size();
  load.Write("go\n");
  // Ending the session ends the other fifteen.
  ASSERT_EQ(load.ReadStdoutLine(step), "deleted") << load.Stderr();
  EXPECT_TRUE(WaitForChildren(0, step)) << KelvrinChildren().size();
  load.Write("go\n");
  load.CloseStdin();
  RunResult r = load.Wait(step);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Parses the last line only. rfind starts at size()-2 to skip the final newline and finds the
  // one before the JSON line. With a single line, rfind gives npos, and npos+1 wraps to 0, so the
  // whole output is parsed.
  json out = json::parse(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1));
  EXPECT_EQ(out["ping"]["ok"], true) << out.dump();
  EXPECT_TRUE(out["cancelled"].contains("error")) << out.dump();
  // The fifteen calls that were not cancelled each report an outcome.
  EXPECT_EQ(out["outcomes"].size(), 15u);
  EXPECT_TRUE(server.Running());
  server.Signal(SIGTERM);
  // An HTTP server stopped by SIGTERM ends by the signal rather than with an exit status.
  EXPECT_EQ(server.Wait().signal, SIGTERM);
}

// The socket inodes among a process's open descriptors.
std::set<std::string> SocketsOf(pid_t pid) {
  std::set<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  // Each descriptor is a symlink, and sockets read as "socket:[inode]". Errors, such as a process
  // that has ended, leave entries out, which can give an empty set.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("socket:", 0) == 0) out.insert(target);
  }
  return out;
}

TEST_F(McpE2ETest, ConnectionsTheServerClosesEndWhileCallsRun) {
  // A call's child gets nothing of the server's but its output pipes: a
  // socket it held would stay open after the server closed it, and the
  // client's next request on the kept-alive connection would wait unread.
  std::string url;
  Process server = StartHttpServer({}, &url);
  const std::string session = RawInitialize();
  ASSERT_FALSE(session.empty());
  RawHttpConn idle(port_);
  // A ping opens a kept-alive connection that then sits idle.
  ASSERT_TRUE(idle.Send(McpPostText(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", session)));
  ASSERT_EQ(idle.Response().first, 200);
  RawHttpConn call(port_);
  // The tail call runs on a second connection and keeps its child alive for the rest of the test.
  ASSERT_TRUE(call.Send(McpPostText(ToolCallLine(3, "tail", kTailArgs), session)));
  ASSERT_TRUE(WaitForChildren(1));
  const std::vector<pid_t> children = KelvrinChildren();
  ASSERT_EQ(children.size(), 1u);
  const std::set<std::string> mine = SocketsOf(server.pid());
  ASSERT_FALSE(mine.empty());
  // Any socket inode the child shares with the server would mean the child inherited one of the
  // server's connections.
  for (const std::string& s : SocketsOf(children[0])) EXPECT_EQ(mine.count(s), 0u) << s << " is the server's";
  // The kept-alive connection closes after its idle time, the call running.
  EXPECT_TRUE(idle.Closed());
  // The connection closed while the call's child kept running.
  EXPECT_EQ(KelvrinChildren().size(), 1u);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait().signal, SIGTERM);
  // After the server ends, its child ends as well.
  EXPECT_TRUE(WaitForChildren(0)) << KelvrinChildren().size();
}

TEST_F(McpE2ETest, EndOfInputLetsRunningCallsFinishAndAnswersThem) {
  // A host that pipes its requests in and closes its input at once still
  // gets every answer: a call the service answers after 4 s, and a mirrored
  // command stopped by its 4 s run limit (its child ends with it).
  svc.SetDefault(FakeResponse::Json(200, R"({"level":4})").Delay(std::chrono::seconds(4)));
  Process p = sb.Start(ProgramPath("kelvrin-mcp"), {"-run-timeout", "4s"}, {.keep_stdin_open = true, .env = Env()});
  p.Write(ToolCallLine(1, "kelvrin_execute", {{"endpoint_id", "rewards.level-info"}, {"params", {{"user-id", "U1"}}}}));
  p.Write(ToolCallLine(2, "tail", kTailArgs));
  // Input is closed only once tail's child exists, which shows that both calls had started.
  ASSERT_TRUE(WaitForChildren(1));
  p.CloseStdin();
  RunResult r = p.Wait(std::chrono::seconds(30));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  std::map<int, json> byID;
  // Answers may arrive in either order, so they are keyed by id.
  for (size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    json m = json::parse(r.out.substr(start, nl - start));
    byID[m["id"].get<int>()] = m;
  }
  ASSERT_EQ(byID.size(), 2u) << r.Describe();
  EXPECT_EQ(byID[1]["result"]["content"][0]["text"], R"({"level":4})") << byID[1].dump();
  EXPECT_EQ(byID[2]["result"]["isError"], true);
  EXPECT_NE(byID[2]["result"]["content"][0]["text"].get<std::string>().find("stopped after its time limit of 4s"),
            std::string::npos)
      << byID[2].dump();
  // Checked right after the server exits: the tail's child has already ended.
  EXPECT_TRUE(KelvrinChildren().empty());
}

// kelvrin-mcp over stdio for a host that writes its requests and never reads
// an answer: standard output is a pipe nobody reads.
class UnreadServer : public PipedProgram {
 public:
  UnreadServer(const Sandbox& sb, const std::map<std::string, std::string>& extra_env)
      : PipedProgram(ProgramPath("kelvrin-mcp"), {.env = WithEnv(sb.BaseEnv(), extra_env), .work_dir = sb.work_dir()}) {
    EXPECT_GT(pid(), 0) << error();
  }
  void Write(const std::string& text) { ASSERT_TRUE(WriteAll(text)); }
  // True when the unread pipe is full.
  bool OutputFull() const {
    int n = UnreadBytes(out());
    // Full means the unread bytes reach the pipe's capacity. n > 0 keeps an empty pipe, or a
    // failed count, from counting as full.
    return n > 0 && n >= PipeCapacity(out());
  }

 private:
  static std::map<std::string, std::string> WithEnv(std::map<std::string, std::string> env,
                                                    const std::map<std::string, std::string>& extra) {
    // The environment is taken by value, so the overlay works on a copy. A key in extra replaces
    // the base's value.
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }
};

TEST_F(McpE2ETest, SigtermEndsAStdioServerWhoseHostStoppedReading) {
  // Answers larger than the pipe (the tool list) fill it; a running tail
  // keeps following the service. The signal still ends the server at once,
  // with the status of a stop, and the tail goes with it.
  UnreadServer server(sb, Env());
  server.Write(ToolCallLine(1, "tail", kTailArgs));
  ASSERT_TRUE(WaitForChildren(1));
  // Eight tool lists, each larger than the pipe, and a ping give the server more output than the
  // pipe can hold.
  for (int i = 0; i < 8; ++i) server.Write("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(100 + i) + ",\"method\":\"tools/list\"}\n");
  server.Write("{\"jsonrpc\":\"2.0\",\"id\":200,\"method\":\"ping\"}\n");
  ASSERT_TRUE(Eventually([&] { return server.OutputFull(); })) << "the pipe never filled";
  // The server ends by itself while its output stays unread: were it to
  // wait on the host, it would never end.
  kill(server.pid(), SIGTERM);
  // kWait bounds the wait. A server blocked on writing to its host would not end within it.
  auto exit = server.Wait(kWait);
  ASSERT_TRUE(exit.has_value()) << "still running " << kWait.count() << " ms after SIGTERM";
  // Ended by its own exit with status 1, not killed by the signal.
  EXPECT_TRUE(WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 1) << exit->status;
  EXPECT_TRUE(WaitForChildren(0)) << KelvrinChildren().size();
}

TEST_F(McpE2ETest, CancelledCallGetsNoResponseAndItsChildEnds) {
  Process p = sb.Start(ProgramPath("kelvrin-mcp"), {}, {.keep_stdin_open = true, .env = Env()});
  p.Write(ToolCallLine(7, "tail", kTailArgs));
  ASSERT_TRUE(WaitForChildren(1));
  // A notification has no id. Request 7 is abandoned, and its child must end.
  p.Write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"x"}})" "\n");
  EXPECT_TRUE(WaitForChildren(0));
  p.Write(R"({"jsonrpc":"2.0","id":8,"method":"ping"})" "\n");
  p.CloseStdin();
  RunResult r = p.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  // Exact equality shows that only the ping was answered and request 7 got no response.
  EXPECT_EQ(r.out, "{\"id\":8,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST_F(McpE2ETest, SigtermStopsARunawayQuery) {
  Process p = sb.Start(ProgramPath("kelvrin-mcp"), {}, {.keep_stdin_open = true, .env = Env()});
  // A recursive CTE without a stop condition, which runs until it is stopped.
  p.Write(ToolCallLine(1, "sql", {{"query", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
                                             "SELECT count(*) FROM c"}}));
  p.Write(R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  ASSERT_TRUE(p.ReadStdoutLine().has_value());  // the query is under way
  p.Signal(SIGTERM);
  RunResult r = p.Wait();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.err, "MCP server error: context canceled\n");
}

// Over HTTP, SIGTERM ends the server by the signal, with no error message, and takes tail's child
// with it.
TEST_F(McpE2ETest, SigtermOverHttpLeavesNoChild) {
  std::string url;
  Process server = StartHttpServer({}, &url);
  std::string session = RawInitialize();
  std::thread caller([&] {
    // Blocks until the server closes the connection. It is joined only after the server has ended.
    RawClient()->Post("/mcp", McpHeaders(session), ToolCallLine(1, "tail", kTailArgs), "application/json");
  });
  ASSERT_TRUE(WaitForChildren(1));
  server.Signal(SIGTERM);
  RunResult r = server.Wait();
  caller.join();
  EXPECT_FALSE(r.timed_out);
  // Ended by the signal, as a stopped service is, after its clean-up.
  EXPECT_EQ(r.signal, SIGTERM) << r.Describe();
  EXPECT_EQ(r.err.find("MCP server error"), std::string::npos) << r.err;
  // Killed at the latest as the server ends; on a busy machine it may end
  // a moment after the server, reaped by another parent.
  EXPECT_TRUE(WaitForChildren(0)) << KelvrinChildren().size();
}

TEST_F(McpE2ETest, HttpEventStreamAndSessionExpiry) {
  std::string url;
  // GET with a session opens an event stream; ending the session ends it.
  // (Sessions keep their default idle time here, so that a slow moment
  // between the requests never ends this one.)
  Process server = StartHttpServer({}, &url);
  std::string session = RawInitialize();
  std::atomic<bool> opened{false};
  std::string contentType;
  std::thread reader([&] {
    httplib::Headers h{{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}};
    auto r = RawClient()->Get(
        "/mcp", h,
        [&](const httplib::Response& res) {
          contentType = res.get_header_value("Content-Type");
          return true;
        },
        [&](const char* data, size_t n) {
          // Content with ": stream open" shows the event stream is established, so the session can
          // be ended.
          if (std::string_view(data, n).find(": stream open") != std::string_view::npos) opened = true;
          return true;
        });
    EXPECT_TRUE(r && r->status == 200);
  });
  EXPECT_TRUE(Eventually([&] { return opened.load(); }));
  // Deleting the session ends its event stream, and that is what lets the reader thread return.
  auto del = RawClient()->Delete("/mcp", McpHeaders(session));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  reader.join();
  EXPECT_EQ(contentType, "text/event-stream");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait().signal, SIGTERM);

  // A session left unused past its idle time answers 404.
  server = StartHttpServer({"-session-idle", "300ms"}, &url);
  std::string idle = RawInitialize();
  // Three times the 300 ms idle time, so the session has surely expired.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  auto r = RawClient()->Post("/mcp", McpHeaders(idle), R"({"jsonrpc":"2.0","id":2,"method":"ping"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // The expired session is refused with a message that tells the client to initialize again.
  EXPECT_EQ(json::parse(r->body)["error"]["message"], "Not Found: session expired; start a new one with initialize");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait().signal, SIGTERM);
}

TEST_F(McpE2ETest, MirroredRunPastItsLimitIsStoppedAndSaysSo) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {{{"-run-timeout", "1s"}, {}}, {{}, {{"KELVRIN_MCP_RUN_TIMEOUT", "1s"}}}};
  for (const Case& c : cases) {
    auto env = Env();
    env.insert(c.env.begin(), c.env.end());
    RunResult r = sb.Run(ProgramPath("kelvrin-mcp"), c.args,
                         {.stdin_text = ToolCallLine(1, "tail", kTailArgs), .env = env});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    json resp = json::parse(r.out);
    EXPECT_EQ(resp["result"]["isError"], true);
    std::string text = resp["result"]["content"][0]["text"];
    // The message names both ways to change the limit.
    EXPECT_NE(text.find(": stopped after its time limit of 1s (KELVRIN_MCP_RUN_TIMEOUT or -run-timeout changes it)"),
              std::string::npos)
        << text;
    EXPECT_TRUE(KelvrinChildren().empty());
  }
  RunResult bad = sb.Run(ProgramPath("kelvrin-mcp"), {}, {.env = {{"KELVRIN_MCP_RUN_TIMEOUT", "soon"}}});
  // A value that is not a duration is an option error with status 2.
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("invalid KELVRIN_MCP_RUN_TIMEOUT \"soon\""), std::string::npos) << bad.err;
}

TEST_F(McpE2ETest, NegativeLimitsAreOptionErrors) {
  // Only 0 means "no limit"; a negative one is a mistake, not another way
  // to say it.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{"-run-timeout", "-1s"}, {}, "invalid value \"-1s\" for flag -run-timeout: must not be negative (0 means no limit)\n"},
      {{"--session-idle=-90s"}, {}, "invalid value \"-1m30s\" for flag -session-idle: must not be negative (0 means no limit)\n"},
      {{}, {{"KELVRIN_MCP_RUN_TIMEOUT", "-1s"}}, "invalid KELVRIN_MCP_RUN_TIMEOUT \"-1s\": must not be negative (0 means no limit)\n"},
      {{"-transport", "http"}, {{"KELVRIN_MCP_SESSION_IDLE", " -5m "}}, "invalid KELVRIN_MCP_SESSION_IDLE \"-5m\": must not be negative (0 means no limit)\n"},
  };
  for (const Case& c : cases) {
    // Empty input ends any server that did start, so a missed error cannot hang the test.
    RunResult r = sb.Run(ProgramPath("kelvrin-mcp"), c.args, {.stdin_text = "", .env = c.env});
    EXPECT_EQ(r.exit_code, 2) << r.Describe();
    // Only the start of standard error is compared, so the message may be followed by more text.
    EXPECT_EQ(r.err.substr(0, c.message.size()), c.message) << r.Describe();
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace kelvrin::testing
