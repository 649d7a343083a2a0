#include "internal/mcp/http.h"

#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <atomic>
#include <thread>

namespace kelvrin::mcp {
namespace {

using nlohmann::json;

TEST(ListenAddrTest, Forms) {
  struct Case {
    const char* in;
    const char* host;
    int port;
  } ok[] = {{"127.0.0.1:9000", "127.0.0.1", 9000}, {":7777", "127.0.0.1", 7777},
            {"[::1]:80", "::1", 80}, {"0.0.0.0:1", "0.0.0.0", 1}};
  for (const Case& c : ok) {
    auto a = ParseListenAddr(c.in);
    ASSERT_TRUE(a.ok()) << c.in;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
  for (const char* bad : {"7777", "host:", "a:b", "::1:80", "h:70000"}) {
    EXPECT_FALSE(ParseListenAddr(bad).ok()) << bad;
  }
}

TEST(ListenAddrTest, Loopback) {
  for (const char* h : {"127.0.0.1", "127.1.2.3", "localhost", "LOCALHOST", "::1"}) EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (const char* h : {"0.0.0.0", "10.0.0.1", "127.0.0", "127.0.0.1.evil", "::", ""}) EXPECT_FALSE(IsLoopbackHost(h)) << h;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.AddTool(Tool{.name = "hang", .handler = [this](const cliutil::Context& ctx, const json&) {
                          started = true;
                          Error e = ctx.SleepFor(std::chrono::seconds(60));
                          return e ? ToolResult::Failure(e.message()) : ToolResult::Text("woke");
                        }});
    server.AddTool(Tool{.name = "echo", .handler = [](const cliutil::Context&, const json& a) {
                          return ToolResult::Text(a.is_object() ? a.value("text", "") : "");
                        }});
    ASSERT_FALSE(http.Bind("127.0.0.1:0"));
    thread = std::thread([this] { http.Serve(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", http.port());
  }
  void TearDown() override {
    http.Stop();
    thread.join();
  }
  httplib::Result Post(const std::string& body, httplib::Headers headers = {}) {
    return client->Post("/mcp", headers, body, "application/json");
  }
  std::string Initialize() {
    auto r = Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    return r->get_header_value("Mcp-Session-Id");
  }

  std::atomic<bool> started{false};
  Server server{ServerInfo{"Kelvrin", "2.0.1", ""}};
  HttpTransport http{server};
  std::thread thread;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(HttpTest, SessionLifecycle) {
  std::string session = Initialize();
  ASSERT_EQ(session.size(), 32u);
  httplib::Headers h{{"Mcp-Session-Id", session}};
  auto note = Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", h);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->status, 202);
  EXPECT_EQ(note->body, "");
  auto call = Post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})", h);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 200);
  EXPECT_EQ(call->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(call->body)["result"]["content"][0]["text"], "hi");
  auto del = client->Delete("/mcp", h);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  auto after = Post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", h);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
}

TEST_F(HttpTest, RefusedRequests) {
  std::string session = Initialize();
  auto noSession = Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  ASSERT_TRUE(noSession);
  EXPECT_EQ(noSession->status, 400);
  auto bad = Post("{", {{"Mcp-Session-Id", session}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(json::parse(bad->body)["error"]["code"], kParseError);
  auto version = Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
                      {{"Mcp-Session-Id", session}, {"MCP-Protocol-Version", "1999-01-01"}});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 400);
  auto origin = Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
                     {{"Mcp-Session-Id", session}, {"Origin", "https://evil.example"}});
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->status, 403);
  auto local = Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
                    {{"Mcp-Session-Id", session}, {"Origin", "http://localhost:3000"}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
  auto get = client->Get("/mcp");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  auto other = client->Post("/other", "{}", "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST_F(HttpTest, CancellationNoticeCancelsTheCall) {
  std::string session = Initialize();
  httplib::Headers h{{"Mcp-Session-Id", session}};
  std::thread canceller([&] {
    while (!started) std::this_thread::yield();
    httplib::Client other("127.0.0.1", http.port());
    auto r = other.Post("/mcp", h,
                        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})",
                        "application/json");
    EXPECT_TRUE(r && r->status == 202);
  });
  auto call = Post(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"hang"}})", h);
  canceller.join();
  ASSERT_TRUE(call);
  EXPECT_EQ(json::parse(call->body)["result"]["content"][0]["text"], "context canceled");
}

TEST(HttpBindTest, AddressInUse) {
  Server server{ServerInfo{"t", "1", ""}};
  HttpTransport first(server);
  ASSERT_FALSE(first.Bind("127.0.0.1:0"));
  HttpTransport second(server);
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  Error err = second.Bind(addr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "listen tcp " + addr + ": bind: address already in use");
}

}  // namespace
}  // namespace kelvrin::mcp
