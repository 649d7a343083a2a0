// The built kelvrin-mcp after a burst of large answers: once idle, it holds
// about what it held before the burst, over either transport, instead of
// keeping what the burst freed. (How much, and how fast it comes back, is
// measured by bench/mcp/mcp_burst_bench.)
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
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

std::string SqlCall(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"sql","arguments":{"query":"SELECT data FROM resources"}}})";
}

long ResidentKiB(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

bool Answered(const std::string& text) {
  return text.find("\"result\"") != std::string::npos && text.find("\"isError\":true") == std::string::npos;
}

std::string SessionOf(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("mcp-session-id: ");
  return at == std::string::npos ? "" : head.substr(at + 16, 32);
}

// `calls` calls one after the other on a kept-alive connection of its own
// session; false when one was not answered with a result.
bool HttpClient(int port, int calls) {
  RawHttpConn c(port);
  if (!c.Send(McpPostText(kInitialize)) || !c.ReadUntil("\r\n\r\n")) return false;
  const std::string session = SessionOf(c.received());
  if (c.Response().first != 200) return false;
  for (int k = 0; k < calls; ++k) {
    if (!c.Send(McpPostText(SqlCall(2 + k), session))) return false;
    auto [status, body] = c.Response();
    if (status != 200 || !Answered(body)) return false;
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

  Sandbox sb_;
};

TEST_F(IdleMemoryTest, OverHttp) {
  Process server = sb_.Start(ProgramPath("kelvrin-mcp"), {"-transport", "http", "-addr", "127.0.0.1:0"});
  const int port = ServingPort(server);
  ASSERT_GT(port, 0) << server.Stderr();
  ExpectHandedBack(server.pid(), [port](int clients) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        if (!HttpClient(port, kCallsEach)) ok = false;
      });
    }
    for (auto& t : threads) t.join();
    return ok.load();
  });
  server.Kill();
}

TEST_F(IdleMemoryTest, OverStdio) {
  PipedProgram server(ProgramPath("kelvrin-mcp"), {.env = sb_.BaseEnv(), .work_dir = sb_.work_dir(), .stderr_to_null = true});
  ASSERT_GT(server.pid(), 0) << server.error();
  ASSERT_TRUE(server.WriteAll(std::string(kInitialize) + "\n"));
  ASSERT_TRUE(server.ReadLine(kWait));
  ExpectHandedBack(server.pid(), [&server](int clients) {
    // The calls of every client at once on the one pipe.
    std::string all;
    const int calls = clients * kCallsEach;
    for (int k = 0; k < calls; ++k) all += SqlCall(2 + k) + "\n";
    if (!server.WriteAll(all)) return false;
    for (int k = 0; k < calls; ++k) {
      auto line = server.ReadLine(kWait);
      if (!line || !Answered(*line)) return false;
    }
    return true;
  });
}

}  // namespace
}  // namespace kelvrin::testing
