// kelvrin-mcp over stdio attacked as a careless or hostile host would: batches
// that ask for huge replies, lines without an end, a host that never reads
// its answers, a stop in the middle of a batch. Each case bounds the
// server's peak memory and has it answer a plain request afterwards.
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/kept_threads.h"
#include "internal/cliutil/context.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "tests/mcp/deep_queries.h"
#include "tests/support/piped_program.h"
#include "tests/support/proc_file.h"
#include "tests/support/raw_http.h"
#include "tests/support/process.h"
#include "tests/support/process_limit.h"
#include "tests/support/peak_memory.h"
#include "tests/support/sanitizers.h"

namespace kelvrin::testing {
namespace {

using nlohmann::json;

// Generous bounds of the server's peak resident memory in KiB. It idles at
// some 8 MiB; answers queued for the host are bounded by 16 MiB, one reply
// by 16 MiB (built in pieces of a quarter MiB: the tool list), one line by
// 64 MiB. Without those bounds the cases below take hundreds of MiB.
constexpr long kQueuePeakKiB = 48 << 10;
constexpr long kBatchPeakKiB = 96 << 10;
constexpr long kLongLinePeakKiB = 112 << 10;
// Ten queries at once whose answers would pass the reply limit: each holds
// at most one answer's worth (16 MiB) while it reads its rows. Without the
// bound one of them takes gigabytes.
constexpr long kHugeAnswersPeakKiB = 224 << 10;
// A line as long as allowed and its tree up to the 64 MiB bound; and two
// trees of some 50 MiB held by running calls (past them, the 128 MiB bound
// on decoded messages held refuses).
constexpr long kDecodedPeakKiB = 192 << 10;
constexpr long kHeldPeakKiB = 256 << 10;
// Three queries that each make the engine hold its 64 MiB bound, and a
// line of 14 MB held a few times (without the bound a sort of megabyte
// keys takes the server to about 1 GB, three 2.7 GB).
constexpr long kEnginePeakKiB = 320 << 10;

std::string Request(const json& id, const std::string& method, const json& params = nullptr) {
  json m{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return m.dump();
}

std::string Repeat(const std::string& member, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + member;
  return out + "]";
}

std::map<std::string, std::string> WithVariables(std::map<std::string, std::string> base,
                                                 const std::map<std::string, std::string>& more) {
  for (const auto& [name, value] : more) base[name] = value;
  return base;
}

// A query time limit far past the length of any run, however loaded or
// sanitized the machine: a query ends only at the bound a case means, or
// when cancelled, unless the test gives the server a limit of its own.
constexpr const char* kPastAnyRun = "1h";

// A wait for what the server's bounds make certain to come (an answer, a
// refusal), however slowly a loaded or sanitized machine makes it: it only
// bounds a hang.
constexpr std::chrono::hours kUntilItComes{1};

// kelvrin-mcp on two pipes, read only when the test says so; `env` adds to
// (or replaces) the sandbox's variables and the query limit above.
class StdioServer : public PipedProgram {
 public:
  explicit StdioServer(const Sandbox& sb, const std::map<std::string, std::string>& env = {})
      : PipedProgram(ProgramPath("kelvrin-mcp"),
                     {.env = WithVariables(WithVariables(sb.BaseEnv(), {{"KELVRIN_MCP_QUERY_TIMEOUT", kPastAnyRun}}), env),
                      .work_dir = sb.work_dir(),
                      .keep_input_read_end = true}) {
    EXPECT_GT(pid(), 0) << error();
  }

  // Writes all of `text`, waiting while the server reads nothing.
  void Write(std::string_view text) { ASSERT_TRUE(WriteAll(text)) << std::strerror(errno); }

  // The next line of output; nothing when the output ended (or, in a hang,
  // kUntilItComes passed).
  std::optional<std::string> ReadLine() { return PipedProgram::ReadLine(kUntilItComes); }
  // Reads lines until the answer with `id`, which it returns decoded.
  std::optional<json> AnswerTo(const json& id) {
    while (auto line = ReadLine()) {
      json m = json::parse(*line, nullptr, false);
      if (m.is_object() && m.value("id", json()) == id) return m;
    }
    return std::nullopt;
  }

  // True when the pipe holds as much unread data as it can (within one
  // line of the size the server's writes come in).
  static bool Full(int read_end) {
    int n = UnreadBytes(read_end);
    return n > 0 && n + 4096 >= PipeCapacity(read_end);
  }
  bool InputFull() const { return Full(in_read_end()); }
  bool OutputFull() const { return Full(out()); }

  // The server's peak resident memory so far.
  long HighWaterKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  // CPU time the server used so far, in clock ticks.
  long CpuTicks() const { return ProcessCpuTicks(pid()).total(); }

  // Waits for the server to end (kUntilItComes bounds a hang).
  std::optional<Exit> Wait() { return PipedProgram::Wait(kUntilItComes); }
};

using testing::Eventually;

// The end of every case: a plain request is answered, the server's peak
// memory is within its bound, the input ends, the server exits with 0. (The
// server's own high-water mark: the peak a spawned program reports when it
// ends starts from what this test program held when it started it, which
// the cases run before may have made large.)
void ServesOnAndEndsWithin(StdioServer& server, long peak_kib) {
  server.Write(Request("after", "ping") + "\n");
  auto pong = server.AnswerTo("after");
  ASSERT_TRUE(pong.has_value()) << "no answer to a ping after the attack";
  EXPECT_EQ((*pong)["result"], json::object());
  EXPECT_PEAK_BELOW_KIB(server.HighWaterKiB(), peak_kib);
  server.CloseInput();
  while (server.ReadLine()) {
  }
  auto exit = server.Wait();
  ASSERT_TRUE(exit.has_value()) << "still running after its input ended";
  EXPECT_TRUE(WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 0) << exit->status;
}

TEST(StdioLimitsTest, BatchAttacks) {
  const std::string list = Request(1, "tools/list");
  struct Case {
    const char* name;
    std::string before;  // sent and answered first (initialize)
    std::string batch;
    int code;
    std::string message;
  } cases[] = {
      {"5,000 tool lists", "", Repeat(list, 5000), -32600, "Invalid Request: a batch holds at most 100 messages"},
      {"a million ones", "", Repeat("1", 1000000), -32600, "Invalid Request: a batch holds at most 100 messages"},
      {"100 tool lists", "", Repeat(list, 100), -32603,
       "reply too large: the answer would pass " + std::to_string(16u << 20) + " bytes"},
      {"a batch after 2025-06-18", Request(0, "initialize", {{"protocolVersion", "2025-06-18"}}),
       Repeat(Request(2, "ping"), 2), -32600, "Invalid Request: batches are not part of this protocol version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    StdioServer server(sb);
    if (!c.before.empty()) {
      server.Write(c.before + "\n");
      ASSERT_TRUE(server.AnswerTo(0).has_value());
    }
    server.Write(c.batch + "\n");
    auto line = server.ReadLine();
    ASSERT_TRUE(line.has_value());
    json r = json::parse(*line);
    EXPECT_EQ(r["id"], nullptr);
    EXPECT_EQ(r["error"]["code"], c.code);
    EXPECT_EQ(r["error"]["message"], c.message);
    ServesOnAndEndsWithin(server, kBatchPeakKiB);
  }
}

TEST(StdioLimitsTest, AHostThatNeverReads) {
  // 300 tool lists (74 MB of answers) in one read, then empty lines until
  // the input pipe is full: the server stops taking input once 16 MiB of
  // answers wait, and its memory stays there however long the host does not
  // read. Then the host reads everything, and all is answered.
  Sandbox sb;
  StdioServer server(sb);
  constexpr int kLists = 300;
  std::string lists;
  for (int i = 0; i < kLists; ++i) lists += Request(i, "tools/list") + "\n";
  std::thread writer([&] {
    server.Write(lists);
    server.Write(std::string(512u << 10, '\n'));
  });
  // Both pipes full, and the server idle: it has done all it will do for a
  // host that does not read. (Idle is judged by its CPU time standing still
  // for a while; taken too early, the case only proves less.)
  long ticks = -1;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] {
    long now = server.CpuTicks();
    if (now != ticks) {
      ticks = now;
      since = std::chrono::steady_clock::now();
    }
    return server.OutputFull() && server.InputFull() &&
           std::chrono::steady_clock::now() - since > std::chrono::milliseconds(300);
  }, kUntilItComes)) << "the server never stopped";
  EXPECT_PEAK_BELOW_KIB(server.HighWaterKiB(), kQueuePeakKiB);
  int answered = 0;
  for (int i = 0; i < kLists; ++i) answered += server.AnswerTo(i).has_value() ? 1 : 0;
  writer.join();
  EXPECT_EQ(answered, kLists);
  ServesOnAndEndsWithin(server, kQueuePeakKiB);
}

TEST(StdioLimitsTest, LongLines) {
  // Lines without an end as long as allowed or longer: the first is
  // answered with a parse error when it ends, the second as too long while
  // it is still coming, and serving goes on.
  struct Case {
    std::size_t bytes;
    const char* message;
  } cases[] = {{60u << 20, "Parse error"}, {70u << 20, "Parse error: message too long"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Sandbox sb;
    StdioServer server(sb);
    std::thread writer([&] {
      std::string block(1u << 20, 'x');
      for (std::size_t sent = 0; sent < c.bytes; sent += block.size()) server.Write(block);
      server.Write("\n");
    });
    auto line = server.ReadLine();
    writer.join();
    ASSERT_TRUE(line.has_value());
    json r = json::parse(*line);
    EXPECT_EQ(r["error"]["code"], -32700);
    EXPECT_EQ(r["error"]["message"], c.message);
    ServesOnAndEndsWithin(server, kLongLinePeakKiB);
  }
}

void CreateStore(const Sandbox& sb) {
  auto st = store::Store::OpenWithContext(cliutil::Context::Background(), sb.data_home() + "/kelvrin/data.db");
  ASSERT_TRUE(st.ok()) << st.error().message();
  (*st)->Close();
}

std::string RunawayQuery(const json& id) {
  return Request(id, "tools/call",
                 {{"name", "sql"},
                  {"arguments", {{"query", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
                                           "SELECT count(*) FROM c"}}}});
}

TEST(StdioLimitsTest, DecodedMessages) {
  for (bool id_last : {false, true}) {
    // A line of 60 MiB (within the line limit) whose tree would take some
    // 2 GB: refused as it is read, and the next ping is answered. The
    // refusal carries the id when it came before the refusal.
    SCOPED_TRACE(id_last ? "one line of 60 MiB, its id last" : "one line of 60 MiB");
    Sandbox sb;
    StdioServer server(sb);
    std::thread writer([&] {
      const std::string text = PingOfEmptyObjects("7", 1u << 20, id_last);
      const std::size_t end = text.rfind(']');
      const std::string more = text.substr(text.find(",{}"), (1u << 20) / 3 * 3 - 300);  // whole ",{}"s
      server.Write(text.substr(0, end));
      for (std::size_t sent = text.size(); sent < (60u << 20); sent += more.size()) server.Write(more);
      server.Write(text.substr(end) + "\n");
    });
    auto line = server.ReadLine();
    writer.join();
    ASSERT_TRUE(line.has_value());
    json r = json::parse(*line);
    EXPECT_EQ(r["id"], id_last ? json() : json(7));
    EXPECT_EQ(r["error"]["code"], -32600);
    EXPECT_EQ(r["error"]["message"],
              "Invalid Request: the message would take more than " + std::to_string(64u << 20) + " bytes decoded");
    ServesOnAndEndsWithin(server, kDecodedPeakKiB);
  }
  {
    // Six lines that each batch a slow call with 1.5 MiB of empty objects
    // (some 50 MiB decoded): two are held while their calls run, the rest
    // are refused at once; a plain ping is answered meanwhile.
    SCOPED_TRACE("six batches of slow calls");
    Sandbox sb;
    CreateStore(sb);
    StdioServer server(sb);
    for (int i = 0; i < 6; ++i) {
      std::string batch = "[";
      batch += RunawayQuery(i) + "," + PingOfEmptyObjects("\"junk\"", 3u << 19) + "]\n";
      server.Write(batch);
    }
    // The calls that run never end by themselves (their time limit is past
    // any run): a line of theirs before the pong would fail below, so the
    // pong that comes first was answered while they ran.
    server.Write(Request("quick", "ping") + "\n");
    int busy = 0;
    bool pong = false;
    while (!pong || busy < 4) {
      auto line = server.ReadLine();
      ASSERT_TRUE(line.has_value());
      json r = json::parse(*line);
      if (r.is_object() && r["id"] == "quick") {
        pong = true;
      } else if (r.is_object() && r["error"]["message"] ==
                                      "server busy: too many large messages in progress; try again later") {
        ++busy;
      } else {
        ADD_FAILURE() << line->substr(0, 300);
      }
    }
    // The two that run are cancelled; the server ends when its input does.
    for (int i = 0; i < 6; ++i) {
      server.Write(json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", i}}}}
                       .dump() +
                   "\n");
    }
    ServesOnAndEndsWithin(server, kHeldPeakKiB);
  }
}

TEST(StdioLimitsTest, SigtermDuringABigBatch) {
  // A batch of 100 queries that never end on their own: the signal stops
  // the one running and the ones after never start; the server exits with
  // the status of a stop.
  Sandbox sb;
  auto st = store::Store::OpenWithContext(cliutil::Context::Background(), sb.data_home() + "/kelvrin/data.db");
  ASSERT_TRUE(st.ok()) << st.error().message();
  (*st)->Close();
  StdioServer server(sb);
  const std::string runaway =
      Request(1, "tools/call",
              {{"name", "sql"},
               {"arguments", {{"query", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
                                        "SELECT count(*) FROM c"}}}});
  server.Write(Repeat(runaway, 100) + "\n" + Request("p", "ping") + "\n");
  ASSERT_TRUE(server.AnswerTo("p").has_value());  // the batch is under way
  EXPECT_PEAK_BELOW_KIB(server.HighWaterKiB(), kBatchPeakKiB);
  kill(server.pid(), SIGTERM);
  auto exit = server.Wait();
  ASSERT_TRUE(exit.has_value()) << "still running after SIGTERM";
  EXPECT_TRUE(WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 1) << exit->status;
}

// The queries that ask for answers far past the reply limit.
struct HugeQuery {
  const char* name;
  const char* tool;
  json arguments;
  const char* hint;  // none: a value past the engine's length limit
};
std::vector<HugeQuery> HugeQueries() {
  return {
      // A value past the engine's length limit: the limit it reached is named.
      {"a blob of 200 MB", "sql", {{"query", "SELECT zeroblob(200000000) AS b"}}, nullptr},
      {"a blob past the engine's limit", "sql", {{"query", "SELECT zeroblob(999999999) AS b"}}, nullptr},
      {"a count without end", "sql",
       {{"query", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c"}},
       "add LIMIT or select fewer columns"},
      {"columns that pass together", "sql",
       {{"query", "SELECT zeroblob(7000000) AS a, zeroblob(7000000) AS b, zeroblob(7000000) AS c"}},
       "add LIMIT or select fewer columns"},
      {"records past the limit", "search", {{"query", "bulk"}, {"limit", 100}}, "lower the limit or narrow the query"},
  };
}

// The refusal of a huge query: that of its hint, or (none) that of a value
// past the engine's length limit.
std::string ResultTooLarge(const char* hint) {
  if (hint == nullptr) return "query failed: string or blob too big (one value may have at most 16777216 bytes)";
  return "result too large: the answer would pass the reply limit of " + std::to_string(16u << 20) + " bytes; " +
         hint;
}

TEST(StdioLimitsTest, QueriesAskingForHugeAnswers) {
  // Every query at once, twice over, then a ping: each is answered with a
  // tool error naming the limit and carrying its own id, the ping while
  // the calls run, and the server's memory stays near one answer's worth
  // per call (without the bound one of them takes gigabytes).
  Sandbox sb;
  // 40 records of 500 KB that all hold the word "bulk".
  ASSERT_FALSE(store::testing::StoreBulkRecords(sb.data_home() + "/kelvrin/data.db", 40, 500000));
  // Queries end at their time limit only after the test.
  StdioServer server(sb);
  const std::vector<HugeQuery> queries = HugeQueries();
  // A call that runs until cancelled goes first, where it leaves a
  // processor turn for the others: the ping is answered while it runs.
  // (Not under ThreadSanitizer, where a processor kept busy for the whole
  // case slows the others past the reader's waits.)
  const bool beside = std::thread::hardware_concurrency() >= 2 && !KELVRIN_UNDER_TSAN;
  std::string calls = beside ? RunawayQuery("endless") + "\n" : "";
  std::size_t n = 0;
  for (int round = 0; round < 2; ++round) {
    for (const HugeQuery& q : queries) {
      calls += Request(static_cast<int>(n++), "tools/call", {{"name", q.tool}, {"arguments", q.arguments}}) + "\n";
    }
  }
  server.Write(calls);
  server.Write(Request("ping", "ping") + "\n");
  std::vector<std::optional<json>> answers(n);
  bool pinged = false;
  std::size_t got = 0;
  while (got < n || !pinged) {
    auto line = server.ReadLine();
    ASSERT_TRUE(line.has_value()) << "answers missing: " << n - got;
    json m = json::parse(*line);
    if (m["id"] == "ping") {
      pinged = true;
      continue;
    }
    ASSERT_NE(m["id"], "endless") << "the call without end ended: " << line->substr(0, 300);
    ASSERT_TRUE(m["id"].is_number()) << *line;
    std::size_t id = m["id"].get<std::size_t>();
    ASSERT_LT(id, n);
    ASSERT_FALSE(answers[id].has_value());
    answers[id] = std::move(m);
    ++got;
  }
  if (beside) {
    server.Write(json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", "endless"}}}}
                     .dump() +
                 "\n");
  }
  for (std::size_t i = 0; i < n; ++i) {
    const HugeQuery& q = queries[i % queries.size()];
    SCOPED_TRACE(q.name);
    const json& result = (*answers[i])["result"];
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["content"][0]["text"], ResultTooLarge(q.hint));
  }
  ServesOnAndEndsWithin(server, kHugeAnswersPeakKiB);
}

// 48 queries at once, each answering 15 MB, read as fast as the server
// writes: the answers count from before they are built, so the server
// holds some 128 MiB of them (eight answers' room) however many wait (it
// peaked at 224 MiB, its tables and the queries' engine memory too). With
// the answers counted only once queued, 64 such queries took 1.2 to
// 1.5 GiB, 16 some 400 MiB.
constexpr long kManyLargeAnswersPeakKiB = 384 << 10;

TEST(StdioLimitsTest, ManyLargeAnswersAtOnceAreHeldInBounds) {
#if KELVRIN_UNDER_TSAN
  // Minutes of queries under ThreadSanitizer, past the reader's waits; the
  // in-process tests of the transport take the same paths there.
  GTEST_SKIP() << "heavy under ThreadSanitizer";
#endif
  Sandbox sb;
  ASSERT_FALSE(store::testing::StoreBulkRecords(sb.data_home() + "/kelvrin/data.db", 30, 500000));
  StdioServer server(sb);
  constexpr int kCalls = 48;
  std::string calls;
  for (int i = 0; i < kCalls; ++i) {
    calls += Request(i, "tools/call", {{"name", "sql"}, {"arguments", {{"query", "SELECT data FROM resources"}}}}) +
             "\n";
  }
  server.Write(calls);
  std::vector<bool> answered(kCalls, false);
  for (int got = 0; got < kCalls; ++got) {
    auto line = server.ReadLine();
    ASSERT_TRUE(line.has_value()) << "answers missing: " << kCalls - got;
    // Each answer whole (15 MB of rows) and no tool error; only its id is
    // decoded (the first member of the reply's object).
    EXPECT_GT(line->size(), 15000000u);
    EXPECT_NE(line->find("\"isError\":false"), std::string::npos) << line->substr(0, 300);
    ASSERT_EQ(line->rfind("{\"id\":", 0), 0u) << line->substr(0, 300);
    json id = json::parse(line->substr(6, line->find(',') - 6), nullptr, false);
    ASSERT_TRUE(id.is_number_integer()) << line->substr(0, 300);
    int i = id.get<int>();
    ASSERT_TRUE(i >= 0 && i < kCalls && !answered[static_cast<size_t>(i)]) << i;
    answered[static_cast<size_t>(i)] = true;
  }
  ServesOnAndEndsWithin(server, kManyLargeAnswersPeakKiB);
}

void MakeEmptyStore(const Sandbox& sb);

// Pings and small queries, some 100 MiB at most.
constexpr long kNoThreadPeakKiB = 160 << 10;

// A field of /proc/<pid>/status in KiB ("VmSize:", say); -1 when missing.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// Under a limit on its address space that leaves no room for the stack of
// one more thread (as a service manager's memory limit may), tool calls and
// batches holding them are each answered with an error, the server serving
// on; once there is room again, calls run as before.
TEST(StdioLimitsTest, CallsThatFindNoThreadAreAnsweredAndTheServerServesOn) {
  Sandbox sb;
  MakeEmptyStore(sb);
  // A call starts on a thread that waits for work, else on a new one. No
  // call ran before the limit (a ping is answered on the reading thread), so
  // none waits; and the C library keeps no stacks of ended threads for
  // reuse (its cache is set to none), so a new thread needs a new stack,
  // which the limit leaves no room for.
  //
  // A new thread's stack is as large as the stack limit the server starts
  // with (8 MiB here, whatever limit this test was given), and the room
  // left below is half of that: the heap can grow, no stack fits. Under
  // AddressSanitizer nothing freed is held back from reuse (its quarantine
  // would grow the heap by all the calls allocate) and no thread is given
  // a second stack for its frames (11 MiB each, taken when a thread first
  // needs one, which no limit that refuses a stack can leave room for), so
  // the room left is what the calls need at once, as in any other build.
  constexpr rlim_t kStackKiB = 8 << 10;
  std::map<std::string, std::string> env{{"GLIBC_TUNABLES", "glibc.pthread.stack_cache_size=0"}};
  if (KELVRIN_UNDER_ASAN) env["ASAN_OPTIONS"] = SanitizerSettings()["ASAN_OPTIONS"] + ":quarantine_size_mb=0:detect_stack_use_after_return=0";
  std::optional<StdioServer> started;
  {
    ProcessLimit stack(RLIMIT_STACK, kStackKiB << 10);
    ASSERT_TRUE(stack.set());
    started.emplace(sb, env);
  }
  StdioServer& server = *started;
  server.Write(Request("p", "ping") + "\n");
  ASSERT_TRUE(server.AnswerTo("p").has_value());
  const long size_kib = StatusKiB(server.pid(), "VmSize:");
  ASSERT_GT(size_kib, 0);
  rlimit tight{static_cast<rlim_t>(size_kib + kStackKiB / 2) << 10, RLIM_INFINITY};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_AS, &tight, nullptr), 0) << std::strerror(errno);

  const json call = {{"name", "sql"}, {"arguments", {{"query", "SELECT 1 AS one"}}}};
  constexpr int kCalls = 64;
  // Every call finds no thread: none started, so none ended to wait for
  // the next. Each is answered with the error, and so is each request of
  // the batch.
  const std::string cannot = "server busy: cannot start the work; try again later";
  std::string calls;
  for (int i = 0; i < kCalls; ++i) calls += Request(i, "tools/call", call) + "\n";
  calls += "[" + Request("b1", "tools/call", call) + "," + Request("b2", "ping") + "]\n";
  server.Write(calls);
  int refused = 0;
  std::optional<json> batch;
  std::vector<bool> answered(kCalls, false);
  for (int got = 0; got < kCalls + 1; ++got) {
    auto line = server.ReadLine();
    ASSERT_TRUE(line.has_value()) << "answers missing: " << kCalls + 1 - got;
    json m = json::parse(*line);
    if (m.is_array()) {
      batch = std::move(m);
      continue;
    }
    ASSERT_TRUE(m["id"].is_number_integer()) << *line;
    int i = m["id"].get<int>();
    ASSERT_TRUE(i >= 0 && i < kCalls && !answered[static_cast<size_t>(i)]) << *line;
    answered[static_cast<size_t>(i)] = true;
    EXPECT_EQ(m.value("error", json::object()).value("message", ""), cannot) << *line;
    refused += m.contains("error") && m["error"]["message"] == cannot;
  }
  EXPECT_EQ(refused, kCalls);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 2u) << batch->dump();
  for (const json& m : *batch) EXPECT_EQ(m.value("error", json::object()).value("message", ""), cannot) << m.dump();
  server.Write(Request("alive", "ping") + "\n");
  ASSERT_TRUE(server.AnswerTo("alive").has_value());

  rlimit none{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_AS, &none, nullptr), 0) << std::strerror(errno);
  server.Write(Request("later", "tools/call", call) + "\n");
  auto later = server.AnswerTo("later");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ((*later)["result"]["isError"], false) << later->dump();
  EXPECT_NE((*later)["result"]["content"][0]["text"].get<std::string>().find("\"one\": 1"), std::string::npos)
      << later->dump();
  ServesOnAndEndsWithin(server, kNoThreadPeakKiB);
}

// As many runaway queries as the host may run at once are all taken (each
// runs or waits its turn, a thread each); the host's cancellation notices
// end the waiting ones as well as the running ones, and the server serves
// on. (That they take turns on the processors is the gate's to show, in
// its own and the local-data tools' tests.)
TEST(StdioLimitsTest, RunawayQueriesAllEndAtTheirCancellationNotices) {
  Sandbox sb;
  auto st = store::Store::OpenWithContext(cliutil::Context::Background(), sb.data_home() + "/kelvrin/data.db");
  ASSERT_TRUE(st.ok()) << st.error().message();
  (*st)->Close();
  StdioServer server(sb);
  const std::string proc = "/proc/" + std::to_string(server.pid());
  auto threads = [&] {
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    }
    return -1L;
  };
  server.Write(Request("p", "ping") + "\n");
  ASSERT_TRUE(server.AnswerTo("p").has_value());
  const long before = threads();
  constexpr int kQueries = 100;  // the transport's bound on calls at once
  for (int i = 0; i < kQueries; ++i) {
    server.Write(Request(i, "tools/call",
                         {{"name", "sql"},
                          {"arguments", {{"query", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
                                                   "SELECT count(*) FROM c"}}}}) +
                 "\n");
  }
  ASSERT_TRUE(Eventually([&] { return threads() - before >= kQueries; }, kUntilItComes)) << threads() - before;
  for (int i = 0; i < kQueries; ++i) {
    server.Write(json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", i}}}}.dump() +
                 "\n");
  }
  // Each call's thread ends, or waits for the next call: the server keeps
  // at most kKeptCallThreads of them.
  ASSERT_TRUE(
      Eventually([&] { return threads() - before <= static_cast<long>(base::kKeptCallThreads); }, kUntilItComes))
      << threads() - before;
  ServesOnAndEndsWithin(server, kBatchPeakKiB);
}


// "SELECT 1 WHERE 2 IN (1,1,...)" with `n` items, with `sep` between them.
std::string InList(int n, const std::string& sep) {
  std::string sql = "SELECT 1 WHERE 2 IN (1";
  sql.reserve(sql.size() + static_cast<size_t>(n) * (sep.size() + 1) + 1);
  for (int i = 1; i < n; ++i) sql += sep + "1";
  return sql + ")";
}

json SqlCall(const std::string& sql) { return {{"name", "sql"}, {"arguments", {{"query", sql}}}}; }

void MakeEmptyStore(const Sandbox& sb) {
  auto st = store::Store::OpenWithContext(cliutil::Context::Background(), sb.data_home() + "/kelvrin/data.db");
  ASSERT_TRUE(st.ok()) << st.error().message();
  (*st)->Close();
}

// The engine's own memory and the SQL it compiles are bounded per query:
// three sorts of megabyte keys at once, the IN list of 7,000,000 items (a
// 14 MB line whose compiling took 1.9 GB and 48 s) and a text one byte past
// the length bound are each a tool error naming the bound, in bounded
// memory.
TEST(StdioLimitsTest, TheEngineMemoryAndTheSqlTextOfAQueryAreBounded) {
#if KELVRIN_UNDER_TSAN
  // Compiling the 14 MB line and the sorts take minutes there, past the
  // reader's waits; the engine's bounds are tested in its own package.
  GTEST_SKIP() << "heavy under ThreadSanitizer";
#endif
  Sandbox sb;
  MakeEmptyStore(sb);
  StdioServer server(sb);
  const std::string memory = "query failed: query exceeded its memory limit of 67108864 bytes";
  const std::string length = "query failed: query text exceeded its length limit of 1048576 bytes";
  const std::string sort =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<1000) "
      "SELECT x FROM c ORDER BY hex(zeroblob(500000))||x DESC";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {sort, memory},
      {sort, memory},
      {sort, memory},
      {InList(7000000, ","), length},
      {"SELECT 1" + std::string((1 << 20) - 7, ' '), length},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    server.Write(Request(static_cast<int>(i), "tools/call", SqlCall(cases[i].first)) + "\n");
  }
  for (std::size_t got = 0; got < cases.size(); ++got) {
    auto line = server.ReadLine();
    ASSERT_TRUE(line.has_value()) << "answers missing: " << cases.size() - got;
    json m = json::parse(*line);
    ASSERT_TRUE(m["id"].is_number()) << *line;
    std::size_t id = m["id"].get<std::size_t>();
    ASSERT_LT(id, cases.size());
    EXPECT_EQ(m["result"]["isError"], true) << *line;
    EXPECT_EQ(m["result"]["content"][0]["text"], cases[id].second) << id;
  }
  // The server's own high-water mark: the peak a spawned program reports
  // when it ends starts from this test program's, which the 14 MB request
  // made large.
  EXPECT_PEAK_BELOW_KIB(server.HighWaterKiB(), kEnginePeakKiB);
  ServesOnAndEndsWithin(server, std::numeric_limits<long>::max());
}

// A query's deadline ends it while the engine compiles: with a deadline of
// 10 ms, a list whose compiling takes a tenth of a second or more.
TEST(StdioLimitsTest, ADeadlineEndsAQueryWhileItCompiles) {
  Sandbox sb;
  MakeEmptyStore(sb);
  StdioServer server(sb, {{"KELVRIN_MCP_QUERY_TIMEOUT", "10ms"}});
  server.Write(Request(7, "tools/call", SqlCall(InList(100000, ", "))) + "\n");
  auto answer = server.AnswerTo(7);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["result"]["isError"], true);
  EXPECT_EQ((*answer)["result"]["content"][0]["text"], "query failed: query exceeded its time limit: interrupted");
  EXPECT_PEAK_BELOW_KIB(server.HighWaterKiB(), kQueuePeakKiB);
  ServesOnAndEndsWithin(server, std::numeric_limits<long>::max());
}

}  // namespace
}  // namespace kelvrin::testing

namespace kelvrin::testing {
namespace {

// The processor time a process has used, all its threads, as the kernel
// counts it (in clock ticks, 10 ms here); nothing when it cannot be read.
std::optional<std::chrono::milliseconds> ProcessCpu(pid_t pid) {
  const std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the program's name (which may hold spaces): state,
  // then eleven more before user and system time.
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 1));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  long long user = 0;
  long long system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  return std::chrono::milliseconds((user + system) * 1000 / ticks);
}

// What a call that answers may cost the server in processor time: the
// linear work of these calls (50-350 ms on a machine at load 80) many times
// over, and as many times more as a sanitizer slows the server (about 2x
// under AddressSanitizer, up to 15x under ThreadSanitizer). Load hardly
// moves a process's own processor time; a function turned quadratic
// (instr's window search made position by position, each still metered)
// takes a minute and a half in the plain build, as many times more there.
constexpr std::chrono::milliseconds kLinearCallCpu{3000 * (kUnderTsan ? 15 : kUnderAsan ? 4 : 1)};

// One call whose work inside the engine is the product of its arguments'
// lengths ends at the 2 s limit all the same (the engine's own functions
// ran for a minute and more, holding their processor turn), or answers when
// its work is now linear (instr, replace, trim, a pattern of literals and
// stars); a search of too many words is refused; and a plain query sent
// beside each runaway one is answered while it still runs. The calls that
// answer are asked of a server whose time limit no run reaches, so that
// their answer never races a clock; what holds them to their linear work
// is the server's own processor time for each, which load cannot flip.
TEST(StdioLimitsTest, OneCallEndsAtTheDeadlineWhateverItDoes) {
  Sandbox sb;
  MakeEmptyStore(sb);
  // The plain query beside a runaway one may need a worker started anew
  // (the one started ahead is the runaway's): a sanitized program takes
  // seconds to start, so its limit leaves it the same room.
  StdioServer runaway(sb, {{"KELVRIN_MCP_QUERY_TIMEOUT", kSanitized ? "8s" : "2s"}});
  StdioServer answering(sb);
  const std::string a4m = "printf('%.*c', 4000000, 'a')";
  const std::string a1m = "printf('%.*c', 1000000, 'a')";
  const std::string a49k = "printf('%.*c', 49990, 'a')";
  const std::string deadline = "query failed: query exceeded its time limit: interrupted";
  std::string many_words;
  for (int i = 0; i < 40000; ++i) {
    many_words += 'w';
    many_words += std::to_string(i);
    many_words += ' ';
  }
  struct Case {
    const char* name;
    json call;
    std::string want;     // the text of the answer
    bool runs_to_the_end;  // it ends at the deadline: a query beside it is answered first
    std::string or_done = "";  // also right: the answer of a machine that finishes it in time
  };
  const Case cases[] = {
      // (The engine's own take a minute over these.)
      // (Made quadratic, instr and replace would take a minute here,
      // like and glob some seconds.)
      {"instr", SqlCall("SELECT instr(" + a4m + ", " + a1m + " || 'b') AS n"), "[\n  {\n    \"n\": 0\n  }\n]",
       false},
      {"replace", SqlCall("SELECT length(replace(" + a4m + ", " + a1m + " || 'b', 'x')) AS n"),
       "[\n  {\n    \"n\": 4000000\n  }\n]", false},
      {"like", SqlCall("SELECT " + a4m + " LIKE '%' || " + a49k + " || 'b' AS m"), "[\n  {\n    \"m\": 0\n  }\n]",
       false},
      {"glob", SqlCall("SELECT " + a4m + " GLOB '*' || " + a49k + " || 'b' AS m"), "[\n  {\n    \"m\": 0\n  }\n]",
       false},
      {"like with a single-character wildcard between stars",
       SqlCall("SELECT " + a1m + " LIKE '%' || " + a49k + " || '_b%'"), deadline, true},
      {"glob with a set between stars", SqlCall("SELECT " + a1m + " GLOB '*[a]' || " + a49k + " || 'b*'"), deadline,
       true},
      {"like with a single-character wildcard held to the end",
       SqlCall("SELECT " + a1m + " LIKE '%' || " + a49k + " || '_b' AS m"), "[\n  {\n    \"m\": 0\n  }\n]", false},
      {"json_patch", SqlCall("SELECT json_patch('{}', '{}')"),
       "query failed: sql: the function json_patch may not be used in a query (its work is not known to end within "
       "the time limit)",
       false},
      {"trim", SqlCall("SELECT length(trim(" + a4m + ", printf('%.*c', 1000000, 'b') || 'a')) AS n"),
       "[\n  {\n    \"n\": 0\n  }\n]", false},
      {"a full-text query of many words",
       SqlCall("SELECT count(*) FROM resources_fts WHERE resources_fts MATCH '" + many_words + "'"), deadline, true,
       "[\n  {\n    \"count(*)\": 0\n  }\n]"},
      {"search", {{"name", "search"}, {"arguments", {{"query", many_words}}}},
       "search failed: the query has 40000 words, more than the limit of 256", false},
  };
  const bool beside = std::thread::hardware_concurrency() >= 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool answers = c.want.rfind("[", 0) == 0;
    StdioServer& server = answers ? answering : runaway;
    const auto cpu_before = ProcessCpu(server.pid());
    ASSERT_TRUE(cpu_before.has_value());
    const auto start = std::chrono::steady_clock::now();
    server.Write(Request(1, "tools/call", c.call) + "\n");
    if (beside) server.Write(Request("plain", "tools/call", SqlCall("SELECT 1 AS one")) + "\n");
    bool plain_first = false;
    std::optional<json> answer;
    for (int got = 0; got < (beside ? 2 : 1);) {
      auto line = server.ReadLine();
      ASSERT_TRUE(line.has_value()) << "answers missing";
      json m = json::parse(*line);
      if (m["id"] == "plain") {
        EXPECT_EQ(m["result"]["content"][0]["text"], "[\n  {\n    \"one\": 1\n  }\n]");
        plain_first = !answer.has_value();
        ++got;
      } else if (m["id"] == 1) {
        answer = std::move(m);
        // For the record, not checked: how long the call took.
        const auto took = std::chrono::steady_clock::now() - start;
        std::printf("%s: answered after %.2f s\n", c.name, std::chrono::duration<double>(took).count());
        ++got;
      }
    }
    const auto cpu_after = ProcessCpu(server.pid());
    ASSERT_TRUE(cpu_after.has_value());
    std::printf("%s: the server used %lld ms of processor time\n", c.name,
                static_cast<long long>((*cpu_after - *cpu_before).count()));
    if (answers) {
      EXPECT_LT(*cpu_after - *cpu_before, kLinearCallCpu) << "work no longer linear";
    }
    const std::string text = (*answer)["result"]["content"][0]["text"];
    const bool done = !c.or_done.empty() && text == c.or_done;
    const std::string& want = done ? c.or_done : c.want;
    if (want == deadline) {
      // Ended while compiling ("query failed: ...") or while reading its
      // rows ("reading rows: ..."): where the deadline finds it.
      EXPECT_TRUE(text.ends_with(": query exceeded its time limit: interrupted")) << text;
    } else {
      EXPECT_EQ(text, want);
    }
    EXPECT_EQ((*answer)["result"].value("isError", false), want.rfind("[", 0) != 0);
    if (beside && c.runs_to_the_end && !done) {
      EXPECT_TRUE(plain_first) << "the plain query waited for the runaway one";
    }
  }
  ServesOnAndEndsWithin(runaway, std::numeric_limits<long>::max());
  ServesOnAndEndsWithin(answering, std::numeric_limits<long>::max());
}

// The queries that drive the engine's recursions deepest within the
// length limits (deep_queries.h), each followed by a call that must be
// answered: none ends the server, whatever its own stack limit (a call's
// thread has a stack of its own size), and each refused one names its
// limit.
TEST(StdioLimitsTest, TheDeepestQueriesAtTheLengthLimitsEndNoServer) {
  // What it shows is the shipped build's: its stack frames, measured at the
  // worst the length limits allow. A sanitizer's frames are others, and
  // compiling the megabyte texts takes many minutes there.
  if (kSanitized) GTEST_SKIP() << "the shipped build's stacks are measured; slowed many times by a sanitizer";
  Sandbox sb;
  MakeEmptyStore(sb);
  std::optional<StdioServer> started;
  {
    // A small stack limit of the process's own: the calls' threads do not
    // take their stacks from it.
    ProcessLimit stack(RLIMIT_STACK, 1 << 20);
    ASSERT_TRUE(stack.set());
    started.emplace(sb);
  }
  StdioServer& server = *started;
  int id = 0;
  for (const DeepQuery& q : DeepQueries()) {
    server.Write(Request(id, "tools/call", SqlCall(q.sql)) + "\n");
    auto answer = server.AnswerTo(id++);
    ASSERT_TRUE(answer.has_value()) << q.name << ": no answer (the server ended?)";
    ExpectDeepAnswer(q, *answer);
    server.Write(Request(id, "tools/call", SqlCall("SELECT 1 AS one")) + "\n");
    auto after = server.AnswerTo(id++);
    ASSERT_TRUE(after.has_value()) << "after " << q.name << ": no answer";
    EXPECT_EQ((*after)["result"]["isError"], false) << "after " << q.name;
  }
  ServesOnAndEndsWithin(server, std::numeric_limits<long>::max());
}

}  // namespace
}  // namespace kelvrin::testing
