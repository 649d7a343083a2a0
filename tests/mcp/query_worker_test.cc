// The queries of search and sql run in worker processes that the server
// ends: the worst shapes a client can send end with their named error, a
// worker ended from outside (killed, stopped, out of its address space)
// fails only its call, and no worker outlives its call's end or the
// server. Over both transports, on the built server.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/cliutil/context.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "tests/mcp/deep_queries.h"
#include "tests/support/piped_program.h"
#include "tests/support/proc_file.h"
#include "tests/support/process.h"
#include "tests/support/process_limit.h"
#include "tests/support/raw_http.h"
#include "tests/support/sanitizers.h"

namespace kelvrin::testing {
namespace {

using nlohmann::json;

// A wait for what the server's bounds make certain to come, however slowly
// a loaded or sanitized machine makes it: it only bounds a hang.
constexpr std::chrono::hours kUntilItComes{1};
constexpr const char* kPastAnyRun = "1h";
constexpr const char* kEndlessSql =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";
const std::string kDeadline = "query failed: query exceeded its time limit: interrupted";
const std::string kOne = "[\n  {\n    \"one\": 1\n  }\n]";

json SqlCall(const std::string& sql) { return {{"name", "sql"}, {"arguments", {{"query", sql}}}}; }

std::string Request(const json& id, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}}.dump();
}

void MakeEmptyStore(const Sandbox& sb) {
  auto st = store::Store::OpenWithContext(cliutil::Context::Background(), sb.data_home() + "/kelvrin/data.db");
  ASSERT_TRUE(st.ok()) << st.error().message();
  (*st)->Close();
}

// The state letter of a process and its parent; nothing when it is gone.
struct ProcState {
  char state;
  pid_t parent;
};
std::optional<ProcState> StateOf(pid_t pid) {
  const std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(end + 1));
  ProcState s{};
  if (!(fields >> s.state >> s.parent)) return std::nullopt;
  return s;
}

// True when `pid` no longer runs and is no unreaped child of `parent`.
bool GoneFrom(pid_t pid, pid_t parent) {
  auto s = StateOf(pid);
  return !s || s->parent != parent;
}

// kelvrin-mcp over stdio.
class StdioServer : public PipedProgram {
 public:
  StdioServer(const Sandbox& sb, const std::string& query_timeout)
      : PipedProgram(ProgramPath("kelvrin-mcp"),
                     {.env = WithTimeout(sb.BaseEnv(), query_timeout), .work_dir = sb.work_dir()}) {
    EXPECT_GT(pid(), 0) << error();
  }
  static std::map<std::string, std::string> WithTimeout(std::map<std::string, std::string> env,
                                                        const std::string& t) {
    env["KELVRIN_MCP_QUERY_TIMEOUT"] = t;
    return env;
  }
  void Send(const json& id, const json& params) { ASSERT_TRUE(WriteAll(Request(id, params) + "\n")); }
  std::optional<json> AnswerTo(const json& id) {
    while (auto line = ReadLine(kUntilItComes)) {
      json m = json::parse(*line, nullptr, false);
      if (m.is_object() && m.value("id", json()) == id) return m;
    }
    return std::nullopt;
  }
  // The text of the answer to a call, and whether it is a tool error.
  std::pair<std::string, bool> Call(const json& id, const json& params) {
    Send(id, params);
    auto m = AnswerTo(id);
    if (!m) return {"no answer", true};
    return {(*m)["result"]["content"][0].value("text", ""), (*m)["result"].value("isError", false)};
  }
};

// Ends the server's input and waits for it to end of itself, with status 0.
void ExpectEndsWhenInputEnds(StdioServer& server) {
  server.CloseInput();
  auto exit = server.Wait(kUntilItComes);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 0) << exit->status;
}

// The worst shapes a client can send: the engine works between its checks
// (one row of many calls of a linear function), compiles for long (a chain
// of common table expressions at the length limit), or crashes (a JSON path
// given as a BLOB, unless it is refused as the path it is).
struct Shape {
  const char* name;
  std::string sql;
  // The error: exactly, or one of those beginning so.
  std::vector<std::string> want;
  // Asked of the server with a time limit of 2 s; else of one whose limit
  // no run reaches, so that it ends by what it does alone.
  bool runaway = true;
};
std::vector<Shape> WorstShapes() {
  std::string columns;
  for (int i = 0; i < 2000; ++i) columns += (i ? ", " : "") + std::string("length(hex(x)) AS c") + std::to_string(i);
  return {
      {"many linear calls in one row",
       "WITH t(x) AS MATERIALIZED (SELECT zeroblob(8000000)) SELECT " + columns + " FROM t",
       {kDeadline, "reading rows: query exceeded its time limit: interrupted"}},
      {"a chain of common table expressions at the length limit", CteChain(), {kDeadline}},
      {"a JSON path given as a BLOB",
       "SELECT length(json_set('{}', CAST('$' || replace(hex(zeroblob(1000000)),'00','.a') AS BLOB), 1))",
       {"query failed: json path has", "query failed: query ended its worker: "},
       false},
  };
}

bool Matches(const std::string& text, const std::vector<std::string>& want) {
  for (const std::string& w : want) {
    if (text == w || (w.back() == ' ' || w.find("json path has") != std::string::npos ? text.rfind(w, 0) == 0 : false)) {
      return true;
    }
  }
  return false;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(QueryWorkerTest, TheWorstShapesEndWithTheirErrorOverStdio) {
  Sandbox sb;
  MakeEmptyStore(sb);
  StdioServer runaway(sb, "2s");
  StdioServer unbounded(sb, kPastAnyRun);
  int id = 0;
  for (const Shape& s : WorstShapes()) {
    SCOPED_TRACE(s.name);
    StdioServer& server = s.runaway ? runaway : unbounded;
    const auto start = std::chrono::steady_clock::now();
    auto [text, failed] = server.Call(++id, SqlCall(s.sql));
    // For the record, not checked: the time from the call to its answer.
    std::printf("%s: answered after %.2f s: %s\n", s.name, SecondsSince(start), text.substr(0, 120).c_str());
    EXPECT_TRUE(failed);
    EXPECT_TRUE(Matches(text, s.want)) << text;
    auto [after, after_failed] = server.Call(++id, SqlCall("SELECT 1 AS one"));
    EXPECT_FALSE(after_failed) << after;
    EXPECT_EQ(after, kOne);
  }
  for (StdioServer* server : {&runaway, &unbounded}) {
    for (pid_t child : ChildProcesses(server->pid())) EXPECT_NE(StateOf(child)->state, 'Z') << "an unreaped worker";
    ExpectEndsWhenInputEnds(*server);
  }
}

// An HTTP server and sessions of its own.
class HttpServer {
 public:
  HttpServer(const Sandbox& sb, const std::string& query_timeout)
      : server_(sb.Start(ProgramPath("kelvrin-mcp"), {"-transport", "http", "-addr", "127.0.0.1:0"},
                         {.env = {{"KELVRIN_MCP_QUERY_TIMEOUT", query_timeout},
                                  {"KELVRIN_MCP_BODY_TIMEOUT", kPastAnyRun},
                                  {"KELVRIN_MCP_WRITE_TIMEOUT", kPastAnyRun}}})) {
    port_ = ServingPort(server_);
    EXPECT_GT(port_, 0) << server_.Stderr();
  }
  Process& process() { return server_; }
  int port() const { return port_; }
  std::string NewSession() {
    RawHttpConn c(port_);
    EXPECT_TRUE(c.Send(McpPostText(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})")));
    EXPECT_TRUE(c.ReadUntil("\r\n\r\n"));
    std::string head = c.received();
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::size_t at = head.find("mcp-session-id: ");
    std::string session = at == std::string::npos ? "" : c.received().substr(at + 16, 32);
    EXPECT_EQ(c.Response().first, 200);
    return session;
  }
  std::pair<std::string, bool> Call(const std::string& session, const json& params) {
    RawHttpConn c(port_);
    // A call ends only by what its query does, however slowly a sanitized
    // build makes it.
    c.WaitUntilTheLimit();
    if (!c.Send(McpPostText(Request(7, params), session))) return {"not sent", true};
    auto [status, body] = c.Response();
    if (status != 200) return {"status " + std::to_string(status), true};
    json m = json::parse(body, nullptr, false);
    if (!m.is_object() || !m.contains("result")) return {body.substr(0, 200), true};
    return {m["result"]["content"][0].value("text", ""), m["result"].value("isError", false)};
  }

 private:
  Process server_;
  int port_ = 0;
};

TEST(QueryWorkerTest, TheWorstShapesEndWithTheirErrorOverHttp) {
  Sandbox sb;
  MakeEmptyStore(sb);
  HttpServer runaway(sb, "2s");
  HttpServer unbounded(sb, kPastAnyRun);
  const std::string hostile[2] = {runaway.NewSession(), unbounded.NewSession()};
  const std::string others[2] = {runaway.NewSession(), unbounded.NewSession()};
  for (const Shape& s : WorstShapes()) {
    SCOPED_TRACE(s.name);
    HttpServer& server = s.runaway ? runaway : unbounded;
    const std::string& hostile_one = hostile[s.runaway ? 0 : 1];
    const std::string& other = others[s.runaway ? 0 : 1];
    const auto start = std::chrono::steady_clock::now();
    auto [text, failed] = server.Call(hostile_one, SqlCall(s.sql));
    std::printf("%s: answered after %.2f s: %s\n", s.name, SecondsSince(start), text.substr(0, 120).c_str());
    EXPECT_TRUE(failed);
    EXPECT_TRUE(Matches(text, s.want)) << text;
    auto [after, after_failed] = server.Call(other, SqlCall("SELECT 1 AS one"));
    EXPECT_FALSE(after_failed) << after;
    EXPECT_EQ(after, kOne);
  }
  for (HttpServer* server : {&runaway, &unbounded}) {
    RunResult end = server->process().Terminate();
    EXPECT_EQ(end.signal, SIGTERM) << end.Describe();
  }
}

// The state letters of a process's threads.
std::string ThreadStates(pid_t pid) {
  std::string states;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(task, ec)) {
    auto s = StateOf(static_cast<pid_t>(std::stol(t.path().filename().string())));
    if (s) states += s->state;
  }
  return states;
}

// The workers of a server (its children that are no zombies) that match.
std::vector<pid_t> WorkersOf(pid_t server, const std::function<bool(pid_t)>& match) {
  std::vector<pid_t> found;
  for (pid_t p : ChildProcesses(server)) {
    auto s = StateOf(p);
    if (s && s->state != 'Z' && match(p)) found.push_back(p);
  }
  return found;
}

// A worker started and idle: every thread of it asleep, one of them in a
// read of its socket (the thread that reads requests, which sent its word
// that it is ready before it reads).
bool Idle(pid_t worker) {
  const std::string states = ThreadStates(worker);
  if (states.empty() || states.find_first_not_of('S') != std::string::npos) return false;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(worker) + "/task", ec)) {
    if (ReadProcFile(t.path().string() + "/wchan").find("unix_stream_read") != std::string::npos) return true;
  }
  return false;
}

std::vector<pid_t> IdleWorkersOf(pid_t server, std::size_t fewest);

// Waits until one of `idle` (workers all idle and ready before the call
// was sent, of which the call takes one) runs a query: a thread of it on a
// processor or waiting for one; its id.
std::optional<pid_t> TheWorkerRunningOf(pid_t server, const std::vector<pid_t>& idle) {
  std::optional<pid_t> found;
  Eventually(
      [&] {
        auto busy = WorkersOf(server, [&](pid_t p) {
          return std::find(idle.begin(), idle.end(), p) != idle.end() &&
                 ThreadStates(p).find('R') != std::string::npos;
        });
        if (busy.size() == 1) found = busy[0];
        return found.has_value();
      },
      kUntilItComes);
  return found;
}

// Waits until the server's workers are all started and idle, and at least
// `fewest`; their ids.
std::vector<pid_t> IdleWorkersOf(pid_t server, std::size_t fewest) {
  std::vector<pid_t> idle;
  Eventually(
      [&] {
        auto all = WorkersOf(server, [](pid_t) { return true; });
        idle = WorkersOf(server, Idle);
        return idle.size() == all.size() && idle.size() >= fewest;
      },
      kUntilItComes);
  return idle;
}

// A worker ended from outside in the middle of its call fails only that
// call, with its reason; the server reaps it, and serves the next call.
TEST(QueryWorkerTest, AWorkerEndedFromOutsideFailsOnlyItsCall) {
  Sandbox sb;
  MakeEmptyStore(sb);
  StdioServer server(sb, "5s");
  int id = 0;
  // Killed (before the deadline, or gone already when the deadline came
  // first on a loaded machine), and stopped (ended at the deadline, stopped
  // as it is).
  struct Ending {
    int sig;
    std::vector<std::string> answers;
  };
  for (const Ending& e : {Ending{SIGKILL, {kDeadline, "query failed: query ended its worker: killed by SIGKILL"}},
                          Ending{SIGSTOP, {kDeadline}}}) {
    SCOPED_TRACE(strsignal(e.sig));
    const std::vector<pid_t> idle = IdleWorkersOf(server.pid(), 1);
    server.Send(++id, SqlCall(kEndlessSql));
    auto worker = TheWorkerRunningOf(server.pid(), idle);
    ASSERT_TRUE(worker.has_value());
    ::kill(*worker, e.sig);
    auto answer = server.AnswerTo(id);
    ASSERT_TRUE(answer.has_value());
    const std::string text = (*answer)["result"]["content"][0].value("text", "");
    EXPECT_NE(std::find(e.answers.begin(), e.answers.end(), text), e.answers.end()) << text;
    EXPECT_TRUE(Eventually([&] { return GoneFrom(*worker, server.pid()); }, kUntilItComes));
    auto [after, failed] = server.Call(++id, SqlCall("SELECT 1 AS one"));
    EXPECT_EQ(after, kOne);
  }
  // Out of its address space: on a server of its own, at rest, whose one
  // worker (started with it, the only one until a call takes it) has its
  // limit lowered to what it holds now, then a call that needs more.
  if (!kSanitized) {
    StdioServer fresh(sb, "5s");
    const std::vector<pid_t> idle = IdleWorkersOf(fresh.pid(), 1);
    ASSERT_EQ(idle.size(), 1U);
    const pid_t worker = idle[0];
    const std::string status = ReadProcFile("/proc/" + std::to_string(worker) + "/status");
    const std::size_t at = status.find("VmSize:");
    ASSERT_NE(at, std::string::npos);
    const long kib = std::stol(status.substr(at + 7));
    rlimit tight{static_cast<rlim_t>(kib) << 10, static_cast<rlim_t>(kib) << 10};
    ASSERT_EQ(prlimit(worker, RLIMIT_AS, &tight, nullptr), 0) << std::strerror(errno);
    auto [text, failed] =
        fresh.Call(++id, SqlCall("SELECT length(hex(zeroblob(8000000))) AS n, hex(zeroblob(4000000)) AS h"));
    EXPECT_TRUE(failed);
    EXPECT_TRUE(text.rfind("query failed: query ended its worker: ran out of memory", 0) == 0 ||
                text == "query failed: out of memory" || text == "reading rows: out of memory")
        << text.substr(0, 200);
    if (text.find("worker") != std::string::npos) {
      EXPECT_TRUE(Eventually([&] { return GoneFrom(worker, fresh.pid()); }, kUntilItComes));
    }
    auto [after, after_failed] = fresh.Call(++id, SqlCall("SELECT 1 AS one"));
    EXPECT_EQ(after, kOne);
    ExpectEndsWhenInputEnds(fresh);
  }
  ExpectEndsWhenInputEnds(server);
}

// A worker is started with the server, before any call, and one ahead
// whenever a call takes the last: a call finds one ready, and its start is
// no part of the query's time. An idle worker ended from outside is
// reaped and replaced at the next call, which is answered. Of two workers
// idle for a while, the one started first ends: after each call one
// stays, started after it.
TEST(QueryWorkerTest, AWorkerIsStartedAheadOfTheCallThatTakesIt) {
  Sandbox sb;
  MakeEmptyStore(sb);
  StdioServer server(sb, kPastAnyRun);
  std::vector<pid_t> before = IdleWorkersOf(server.pid(), 1);
  ASSERT_EQ(before.size(), 1U) << "one worker started with the server";
  int id = 0;
  for (int sig : {0, SIGKILL}) {
    SCOPED_TRACE(sig == 0 ? "idle worker left as it is" : "idle workers killed");
    // Ended before the call: every thread of it a zombie or gone, so its
    // files (its socket) are closed.
    for (pid_t w : before) {
      if (sig == 0) continue;
      ::kill(w, sig);
      EXPECT_TRUE(
          Eventually([&] { return ThreadStates(w).find_first_not_of('Z') == std::string::npos; }, kUntilItComes));
    }
    auto [text, failed] = server.Call(++id, SqlCall("SELECT 1 AS one"));
    EXPECT_FALSE(failed) << text;
    EXPECT_EQ(text, kOne);
    // The call took the only idle worker (or, killed, started its own),
    // and one was started ahead of the next call: of the two, the one
    // started first ends, and the one left is new.
    std::vector<pid_t> after;
    EXPECT_TRUE(Eventually(
        [&] {
          after = IdleWorkersOf(server.pid(), 1);
          return after.size() == 1 && std::find(before.begin(), before.end(), after[0]) == before.end();
        },
        kUntilItComes))
        << after.size() << " idle";
    for (pid_t w : before) EXPECT_TRUE(Eventually([&] { return GoneFrom(w, server.pid()); }, kUntilItComes));
    before = after;
  }
  ExpectEndsWhenInputEnds(server);
}

// A worker runs as batch work (a request's coming takes no processor from
// the server's thread that sent it) and its allocator hands freed pages
// back after a tenth of a second.
TEST(QueryWorkerTest, AWorkerRunsAsBatchWorkWithItsOwnAllocatorSetting) {
  Sandbox sb;
  MakeEmptyStore(sb);
  StdioServer server(sb, kPastAnyRun);
  const std::vector<pid_t> idle = IdleWorkersOf(server.pid(), 1);
  ASSERT_FALSE(idle.empty());
  const std::string stat = ReadProcFile("/proc/" + std::to_string(idle[0]) + "/stat");
  const std::size_t end = stat.rfind(')');
  ASSERT_NE(end, std::string::npos);
  // The scheduling policy is the stat file's 41st field, the 39th after
  // the command's name.
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  for (int i = 0; i < 39 && fields >> field; ++i) {
  }
  EXPECT_EQ(field, std::to_string(SCHED_BATCH));
  std::string environ = ReadProcFile("/proc/" + std::to_string(idle[0]) + "/environ");
  std::replace(environ.begin(), environ.end(), '\0', '\n');
  EXPECT_NE(("\n" + environ).find("\nMALLOC_CONF=dirty_decay_ms:100\n"), std::string::npos);
  ExpectEndsWhenInputEnds(server);
}

// However the server ends while its workers run queries (stopped, or
// killed with no chance to end them), none of them remains.
TEST(QueryWorkerTest, NoWorkerOutlivesTheServer) {
  Sandbox sb;
  MakeEmptyStore(sb);
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    HttpServer server(sb, kPastAnyRun);
    const pid_t pid = server.process().pid();
    std::vector<std::unique_ptr<RawHttpConn>> calls;
    const std::string session = server.NewSession();
    const std::size_t want = std::thread::hardware_concurrency() >= 2 ? 2 : 1;
    for (std::size_t i = 0; i < want; ++i) {
      calls.push_back(std::make_unique<RawHttpConn>(server.port()));
      ASSERT_TRUE(calls.back()->Send(McpPostText(Request(9, SqlCall(kEndlessSql)), session)));
    }
    std::vector<pid_t> workers;
    ASSERT_TRUE(Eventually(
        [&] {
          workers = ChildProcesses(pid);
          return workers.size() >= want;
        },
        kUntilItComes));
    server.process().Signal(sig);
    RunResult end = server.process().Terminate();
    EXPECT_EQ(end.signal, sig) << end.Describe();
    for (pid_t w : workers) {
      EXPECT_TRUE(Eventually(
          [&] {
            auto s = StateOf(w);
            return !s || s->state == 'Z' || s->parent != pid;
          },
          kUntilItComes));
      // Not running on under another parent.
      EXPECT_TRUE(Eventually(
          [&] {
            auto s = StateOf(w);
            return !s || s->state == 'Z';
          },
          kUntilItComes))
          << "worker " << w << " outlived the server";
    }
  }
}

// The server's call threads run no client text, so their stacks are small:
// under an address-space limit of 8 GiB, eight sessions holding 32 endless
// queries each (the 192 shared call slots) leave room for the threads of
// the slots kept for sessions running no call, and such a session's call
// is served.
TEST(QueryWorkerTest, TheSlotsOfSessionsRunningNoCallHoldUnderAnAddressSpaceLimit) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory takes terabytes of address space";
  Sandbox sb;
  MakeEmptyStore(sb);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096) {
    files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::optional<HttpServer> started;
  {
    ProcessLimit space(RLIMIT_AS, rlim_t{8} << 30);
    ASSERT_TRUE(space.set());
    started.emplace(sb, kPastAnyRun);
  }
  HttpServer& server = *started;
  constexpr int kSessions = 8, kCalls = 32;
  // As HttpLimitsTest.ASessionRunningOneCallIsServedWhileOthersHoldEverySlot
  // counts them: at least this many are refused once every shared slot is
  // taken.
  constexpr int kFewestRefused = kSessions * kCalls - (256 - 64) - kSessions;
  std::vector<std::unique_ptr<RawHttpConn>> calls;
  for (int s = 0; s < kSessions; ++s) {
    const std::string session = server.NewSession();
    for (int i = 0; i < kCalls; ++i) {
      calls.push_back(std::make_unique<RawHttpConn>(server.port()));
      ASSERT_TRUE(calls.back()->Send(McpPostText(Request(1, SqlCall(kEndlessSql)), session)));
    }
  }
  std::vector<bool> answered(calls.size());
  int busy = 0;
  auto look = [&] {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      char byte;
      if (answered[i] || ::recv(calls[i]->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) continue;
      answered[i] = true;
      auto [status, body] = calls[i]->Response();
      EXPECT_EQ(status, 200) << body.substr(0, 200);
      const std::string message = json::parse(body, nullptr, false).value("error", json::object()).value("message", "");
      EXPECT_EQ(message, "server busy: too many tool calls in progress; try again later") << body.substr(0, 200);
      busy += message == "server busy: too many tool calls in progress; try again later";
    }
    return busy;
  };
  ASSERT_TRUE(Eventually([&] { return look() >= kFewestRefused; }, kUntilItComes)) << busy << " refused";
  const std::string polite = server.NewSession();
  auto [text, failed] = server.Call(polite, {{"name", "context"}, {"arguments", json::object()}});
  EXPECT_FALSE(failed) << text.substr(0, 200);
  EXPECT_NE(text.find("resource"), std::string::npos) << text.substr(0, 200);
  RunResult end = server.process().Terminate();
  EXPECT_EQ(end.signal, SIGTERM) << end.Describe();
}

}  // namespace
}  // namespace kelvrin::testing
