// The built kelvrin-mcp after a burst of large answers, and after a burst of
// queries that each end at the engine's memory bound: once idle, it holds
// about what it held before the burst, over either transport, instead of
// keeping what the burst freed; during the burst of queries it holds about
// the bound per processor, not more. (How much, and how fast it comes
// back, is measured by bench/mcp/mcp_burst_bench.)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/store_testing.h"
#include "tests/support/peak_memory.h"
#include "tests/support/piped_program.h"
#include "tests/support/process.h"
#include "tests/support/raw_http.h"

namespace kelvrin::testing {
namespace {

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
// Answers of about 2.6 MB: 40 records of 64 KB.
constexpr int kRecords = 40;
constexpr int kClients = 16;
constexpr int kCallsEach = 3;
// What the idle server may hold beyond what it held before the burst. A
// burst of 48 such answers takes it some 80 MiB past that at its peak; a
// server that kept what the burst freed held some 34 MiB more over HTTP and
// 100 MiB more over stdio.
constexpr long kKeptKiB = 20 * 1024;

constexpr const char* kLargeAnswer = "SELECT data FROM resources";
// A GROUP BY over 5,000,000 keys of its own making, which ends at the
// engine's memory bound: the servers' query time limit (kQueryTimeLimit) is
// past any run, however slow the machine.
constexpr const char* kGroupBy =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<5000000) "
    "SELECT count(*) FROM (SELECT x||'k' AS k FROM c GROUP BY k)";
// Once idle after a burst of such queries, the server holds at most this
// much more than before it (the allocator's bookkeeping of the memory the
// queries used); one that kept what the burst freed held 200 to 600 MiB
// more.
constexpr long kKeptAfterQueriesKiB = 48 * 1024;
// What the server holds at most, beyond the memory bound of the query on
// each processor, during a burst of such queries: its own (some 15 MiB),
// the allocator's bookkeeping and sizes, and the answers. A server whose
// threads each kept their own heaps reached 1.3 GiB on eight processors.
constexpr long kBurstBeyondBoundsKiB = 128 * 1024;
constexpr long kQueryBoundKiB = 64 * 1024;
constexpr const char* kQueryTimeLimit = "1h";
// A wait for an answer the server's bounds make certain, however slowly a
// loaded machine makes it: it only bounds a hang.
constexpr std::chrono::hours kUntilItComes{1};

std::string SqlCall(int id, const char* query = kLargeAnswer) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"sql","arguments":{"query":")" + query + R"("}}})";
}

// A field of /proc/PID/status in KiB (-1: none).
long StatusKiB(pid_t pid, const std::string& field) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\n" + field + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 2);
}

long ResidentKiB(pid_t pid) { return StatusKiB(pid, "VmRSS"); }

// Starts the peak (VmHWM) again from what the process holds now.
void ResetPeak(pid_t pid) { WriteFile("/proc/" + std::to_string(pid) + "/clear_refs", "5"); }

bool Answered(const std::string& text) {
  return text.find("\"result\"") != std::string::npos && text.find("\"isError\":true") == std::string::npos;
}

// A query that ends at the engine's memory bound answers with a tool error
// that names it.
bool Ended(const std::string& text) {
  return text.find("\"result\"") != std::string::npos && text.find("\"isError\":true") != std::string::npos &&
         text.find("query exceeded its memory limit") != std::string::npos;
}

std::string SessionOf(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("mcp-session-id: ");
  return at == std::string::npos ? "" : head.substr(at + 16, 32);
}

// `calls` calls of `query` one after the other on a kept-alive connection of
// its own session; false when one was not answered with a result (or, with
// `bounded`, one that names a bound).
bool HttpClient(int port, int calls, const char* query, bool bounded) {
  RawHttpConn c(port);
  // A query waits for its processor turn and then runs to its bound: its
  // answer may come after more than the connection's own wait.
  c.WaitUntilTheLimit();
  if (!c.Send(McpPostText(kInitialize)) || !c.ReadUntil("\r\n\r\n")) return false;
  const std::string session = SessionOf(c.received());
  if (c.Response().first != 200) return false;
  for (int k = 0; k < calls; ++k) {
    if (!c.Send(McpPostText(SqlCall(2 + k, query), session))) return false;
    auto [status, body] = c.Response();
    if (status != 200 || !(bounded ? Ended(body) : Answered(body))) return false;
  }
  return true;
}

// `clients` HTTP clients at once, each as HttpClient.
bool HttpBurst(int port, int clients, int calls, const char* query, bool bounded) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      if (!HttpClient(port, calls, query, bounded)) ok = false;
    });
  }
  for (auto& t : threads) t.join();
  return ok.load();
}

// `calls` calls of `query` at once on the pipe.
bool StdioBurst(PipedProgram& server, int calls, const char* query, bool bounded) {
  std::string all;
  for (int k = 0; k < calls; ++k) all += SqlCall(2 + k, query) + "\n";
  if (!server.WriteAll(all)) return false;
  for (int k = 0; k < calls; ++k) {
    auto line = server.ReadLine(kUntilItComes);
    if (!line || !(bounded ? Ended(*line) : Answered(*line))) return false;
  }
  return true;
}

class IdleMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' allocators replace glibc's";
    ASSERT_FALSE(store::testing::StoreBulkRecords(sb_.data_home() + "/kelvrin/data.db", kRecords, 64000));
  }

  // The burst `burst` makes, after one call that loads what every call uses:
  // once idle, the server holds at most kKeptKiB more than before it.
  void ExpectHandedBack(pid_t pid, const std::function<bool(int clients)>& burst) {
    ASSERT_TRUE(burst(1));
    const long before = ResidentKiB(pid);
    ASSERT_GT(before, 0);
    ASSERT_TRUE(burst(kClients));
    long now = -1;
    EXPECT_TRUE(Eventually([&] { return (now = ResidentKiB(pid)) <= before + kKeptKiB; }))
        << "resident " << now << " KiB once idle, " << before << " KiB before the burst";
  }

  // The burst of kClients queries at the memory bound `burst` makes, after
  // one such query: at its peak the server holds at most the bound per
  // processor and kBurstBeyondBoundsKiB, and once idle at most
  // kKeptAfterQueriesKiB more than before.
  void ExpectBoundedAndHandedBack(pid_t pid, const std::function<bool(int clients)>& burst) {
    ASSERT_TRUE(burst(1));
    const long before = ResidentKiB(pid);
    ASSERT_GT(before, 0);
    ResetPeak(pid);
    ASSERT_TRUE(burst(kClients));
    const long turns = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_PEAK_BELOW_KIB(StatusKiB(pid, "VmHWM"), std::min<long>(turns, kClients) * kQueryBoundKiB + kBurstBeyondBoundsKiB)
        << "with " << turns << " processors";
    long now = -1;
    EXPECT_TRUE(Eventually([&] { return (now = ResidentKiB(pid)) <= before + kKeptAfterQueriesKiB; }))
        << "resident " << now << " KiB once idle, " << before << " KiB before the burst";
  }

  Sandbox sb_;
};

TEST_F(IdleMemoryTest, OverHttp) {
  Process server = sb_.Start(ProgramPath("kelvrin-mcp"), {"-transport", "http", "-addr", "127.0.0.1:0"},
                             {.env = {{"KELVRIN_MCP_QUERY_TIMEOUT", kQueryTimeLimit}}});
  const int port = ServingPort(server);
  ASSERT_GT(port, 0) << server.Stderr();
  ExpectHandedBack(server.pid(), [port](int clients) { return HttpBurst(port, clients, kCallsEach, kLargeAnswer, false); });
  ExpectBoundedAndHandedBack(server.pid(), [port](int clients) { return HttpBurst(port, clients, 1, kGroupBy, true); });
  server.Kill();
}

TEST_F(IdleMemoryTest, OverStdio) {
  std::map<std::string, std::string> env = sb_.BaseEnv();
  env["KELVRIN_MCP_QUERY_TIMEOUT"] = kQueryTimeLimit;
  PipedProgram server(ProgramPath("kelvrin-mcp"), {.env = env, .work_dir = sb_.work_dir(), .stderr_to_null = true});
  ASSERT_GT(server.pid(), 0) << server.error();
  ASSERT_TRUE(server.WriteAll(std::string(kInitialize) + "\n"));
  ASSERT_TRUE(server.ReadLine(kWait));
  // The calls of every client at once on the one pipe.
  ExpectHandedBack(server.pid(), [&server](int clients) { return StdioBurst(server, clients * kCallsEach, kLargeAnswer, false); });
  ExpectBoundedAndHandedBack(server.pid(), [&server](int clients) { return StdioBurst(server, clients, kGroupBy, true); });
}

}  // namespace
}  // namespace kelvrin::testing
