#include "internal/mcp/http.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <string>
#include <vector>

#include "internal/base/kept_threads.h"
#include "internal/base/thread.h"
#include "internal/cliutil/url.h"
#include "internal/mcp/http_conn.h"
#include "tests/support/raw_http.h"
#include "tests/support/process.h"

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
  for (const char* h : {"127.0.0.1", "127.1.2.3", "localhost", "LOCALHOST", "::1"}) EXPECT_TRUE(cliutil::IsLoopbackHost(h)) << h;
  for (const char* h : {"0.0.0.0", "10.0.0.1", "127.0.0", "127.0.0.1.evil", "::", ""}) EXPECT_FALSE(cliutil::IsLoopbackHost(h)) << h;
}

using testing::Eventually;

const httplib::Headers kAccept{{"Accept", "application/json, text/event-stream"}};

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.AddTool(tool::Tool{.name = "hang", .handler = [this](const cliutil::Context& ctx, const json&) {
                          ++started;
                          Error e = ctx.SleepFor(std::chrono::seconds(60));
                          if (e) ++cancelled;
                          return e ? tool::ToolResult::Failure(e.message()) : tool::ToolResult::Text("woke");
                        }});
    server.AddTool(tool::Tool{.name = "echo", .handler = [](const cliutil::Context&, const json& a) {
                          return tool::ToolResult::Text(a.is_object() ? a.value("text", "") : "");
                        }});
    Start(HttpOptions{});
  }
  void TearDown() override { StopServing(); }

  void Start(HttpOptions options) {
    StopServing();
    // A stop waits for every cancelled call however slow the machine (not
    // only its usual bound): the calls use this fixture, and the tests look
    // at what they saw once serving ends.
    options.stop_wait = testing::kWait;
    http = std::make_unique<HttpTransport>(server, "/mcp", options);
    ASSERT_FALSE(http->Bind("127.0.0.1:0"));
    thread = std::thread([this] { EXPECT_FALSE(http->Serve()); });
    client = NewClient();
  }
  void StopServing() {
    if (!http) return;
    http->Stop();
    thread.join();
    http.reset();
  }
  std::unique_ptr<httplib::Client> NewClient() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", http->port());
    c->set_read_timeout(std::chrono::seconds(30));
    return c;
  }

  // The headers with the Accept header that POST needs, and `extra`.
  static httplib::Headers With(httplib::Headers h, const httplib::Headers& extra = {}) {
    h.insert(kAccept.begin(), kAccept.end());
    h.insert(extra.begin(), extra.end());
    return h;
  }
  static httplib::Headers Plus(httplib::Headers h, const httplib::Headers& extra) {
    h.insert(extra.begin(), extra.end());
    return h;
  }
  httplib::Result Post(const std::string& body, httplib::Headers headers = {}) {
    return client->Post("/mcp", With(headers), body, "application/json");
  }
  std::string Initialize() {
    auto r = Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    EXPECT_TRUE(r);
    if (!r) return "";
    EXPECT_EQ(r->status, 200);
    return r->get_header_value("Mcp-Session-Id");
  }
  // Starts `n` hang calls of the session, each on its own connection, and
  // waits until they all run. The threads keep the answers.
  void StartHangCalls(const std::string& session, int n) {
    int before = started;
    // Read here: the callers may outlast the transport, which StopServing
    // destroys once their calls run.
    int port = http->port();
    for (int i = 0; i < n; ++i) {
      callers.emplace_back([this, session, i, port] {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
        c->set_read_timeout(std::chrono::seconds(30));
        auto r = c->Post("/mcp", With({{"Mcp-Session-Id", session}}),
                         R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + i) +
                             R"(,"method":"tools/call","params":{"name":"hang"}})",
                         "application/json");
        std::lock_guard<std::mutex> lock(mu);
        answers.push_back(r ? r->status : -1);
        bodies.push_back(r ? r->body : "");
      });
    }
    ASSERT_TRUE(Eventually([&] { return started == before + n; }));
  }
  void JoinCallers() {
    for (auto& t : callers) t.join();
    callers.clear();
  }

  // A clock for the sessions that moves only by Advance.
  std::function<std::chrono::steady_clock::time_point()> Clock() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(fake_now.load())); };
  }
  void Advance(std::chrono::nanoseconds d) { fake_now += d.count(); }

  std::atomic<long long> fake_now{std::chrono::hours(1) / std::chrono::nanoseconds(1)};
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  Server server{ServerInfo{"Kelvrin", "2.0.1", ""}};
  std::unique_ptr<HttpTransport> http;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;
  std::vector<std::thread> callers;
  std::mutex mu;
  std::vector<int> answers;
  std::vector<std::string> bodies;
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
  EXPECT_EQ(json::parse(after->body)["error"]["code"], kInvalidRequest);
}

TEST_F(HttpTest, BatchesFollowTheProtocolVersionHeader) {
  std::string session = Initialize();
  const std::string batch = R"([{"jsonrpc":"2.0","id":2,"method":"ping"},{"jsonrpc":"2.0","id":3,"method":"ping"}])";
  struct Case {
    const char* version;  // nullptr: no header
    bool answered;        // the members answered, or the one refusal
  } cases[] = {{nullptr, true}, {"2025-03-26", true}, {"2025-06-18", false}};
  for (const Case& c : cases) {
    httplib::Headers h{{"Mcp-Session-Id", session}};
    if (c.version) h.insert({"MCP-Protocol-Version", c.version});
    auto r = Post(batch, h);
    ASSERT_TRUE(r) << (c.version ? c.version : "none");
    EXPECT_EQ(r->status, 200);
    json answer = json::parse(r->body);
    if (c.answered) {
      EXPECT_TRUE(answer.is_array() && answer.size() == 2) << r->body;
    } else {
      EXPECT_EQ(answer["error"]["message"], "Invalid Request: batches are not part of this protocol version")
          << r->body;
    }
  }
}

TEST_F(HttpTest, RefusedRequests) {
  std::string session = Initialize();
  httplib::Headers h{{"Mcp-Session-Id", session}};
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string content_type;
    std::string body;
    int status;
  } cases[] = {
      {"no session", kAccept, "application/json", ping, 400},
      {"unknown session", With({{"Mcp-Session-Id", "feed"}}), "application/json", ping, 404},
      {"bad JSON", With(h), "application/json", "{", 400},
      {"unknown protocol version", With(h, {{"MCP-Protocol-Version", "1999-01-01"}}), "application/json", ping, 400},
      {"foreign origin", With(h, {{"Origin", "https://evil.example"}}), "application/json", ping, 403},
      {"Accept of other types", Plus(h, {{"Accept", "text/html"}}), "application/json", ping, 406},
      {"Accept without the event stream", Plus(h, {{"Accept", "application/json"}}), "application/json", ping, 406},
      {"wrong Content-Type", With(h), "text/plain", ping, 415},
      {"local origin", With(h, {{"Origin", "http://localhost:3000"}}), "application/json", ping, 200},
      {"wildcard Accept", Plus(h, {{"Accept", "*/*"}}), "application/json; charset=utf-8", ping, 200},
  };
  for (const Case& c : cases) {
    auto r = client->Post("/mcp", c.headers, c.body, c.content_type);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    if (c.status != 200) {
      json body = json::parse(r->body);
      EXPECT_EQ(body["jsonrpc"], "2.0") << c.name;
      EXPECT_TRUE(body["error"]["code"].is_number()) << c.name;
    }
  }
  auto other = client->Post("/mcp-other", With({}), "{}", "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  auto put = client->Put("/mcp", With(h), "{}", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 405);
}

TEST_F(HttpTest, CancellationNoticeCancelsTheCallWhichGetsNoAnswer) {
  std::string session = Initialize();
  httplib::Headers h{{"Mcp-Session-Id", session}};
  std::thread canceller([&] {
    ASSERT_TRUE(Eventually([&] { return started == 1; }));
    auto other = NewClient();
    auto r = other->Post("/mcp", With(h),
                         R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})",
                         "application/json");
    EXPECT_TRUE(r && r->status == 202);
  });
  auto call = Post(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"hang"}})", h);
  canceller.join();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 202);
  EXPECT_EQ(call->body, "");
  EXPECT_EQ(cancelled, 1);
}

TEST_F(HttpTest, LongCallsLeaveTheServerResponsiveAndEndWithTheirSession) {
  // More long calls than any fixed pool of the library would have threads.
  std::string session = Initialize();
  httplib::Headers h{{"Mcp-Session-Id", session}};
  StartHangCalls(session, 16);
  auto ping = NewClient()->Post("/mcp", With(h), R"({"jsonrpc":"2.0","id":"p","method":"ping"})", "application/json");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  // A second session is opened and served as well.
  auto c = NewClient();
  auto init = c->Post("/mcp", kAccept, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", "application/json");
  ASSERT_TRUE(init);
  EXPECT_EQ(init->status, 200);
  auto del = NewClient()->Delete("/mcp", h);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  JoinCallers();
  EXPECT_EQ(cancelled, 16);
  // Each is told that its session ended: a JSON answer, never a bodiless
  // success.
  EXPECT_EQ(answers, std::vector<int>(16, 200));
  for (const auto& body : bodies) {
    EXPECT_EQ(json::parse(body)["error"]["message"], "request cancelled: the session ended") << body;
  }
}

TEST_F(HttpTest, ADroppedConnectionCancelsItsCall) {
  std::string session = Initialize();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(http->port()));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hang"}})";
  std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Accept: application/json, text/event-stream\r\nMcp-Session-Id: " + session +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(Eventually([&] { return started == 1; }));
  close(fd);
  EXPECT_TRUE(Eventually([&] { return cancelled == 1; }));
}

TEST_F(HttpTest, GetOpensAnEventStreamUntilTheSessionEnds) {
  HttpOptions options;
  options.keep_alive = std::chrono::milliseconds(20);
  Start(options);
  std::string session = Initialize();
  httplib::Headers h{{"Mcp-Session-Id", session}};
  std::atomic<bool> opened{false};
  std::string received;
  std::string contentType;
  std::thread reader([&] {
    auto c = NewClient();
    httplib::Headers headers = Plus(h, {{"Accept", "text/event-stream"}});
    auto r = c->Get(
        "/mcp", headers,
        [&](const httplib::Response& res) {
          contentType = res.get_header_value("Content-Type");
          return true;
        },
        [&](const char* data, size_t n) {
          received.append(data, n);
          if (received.find("keep-alive") != std::string::npos) opened = true;
          return true;
        });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  });
  ASSERT_TRUE(Eventually([&] { return opened.load(); }));
  auto del = NewClient()->Delete("/mcp", h);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  reader.join();  // the stream ended with the session
  EXPECT_EQ(contentType, "text/event-stream");
  EXPECT_EQ(received.rfind(": stream open\n\n", 0), 0u) << received;

  // Without a session, or one unknown, or without the event stream in
  // Accept, there is no stream.
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {{{{"Accept", "text/event-stream"}}, 400},
               {{{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}}, 404},
               {{{"Accept", "application/json"}, {"Mcp-Session-Id", Initialize()}}, 406}};
  for (const Case& c : cases) {
    auto r = client->Get("/mcp", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
}

TEST_F(HttpTest, IdleSessionsExpireAndTheCapReplacesTheOldest) {
  HttpOptions options;
  options.session_idle = std::chrono::minutes(30);
  options.max_sessions = 2;
  options.clock = Clock();
  Start(options);
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  std::string first = Initialize();
  Advance(std::chrono::minutes(31));
  auto r = Post(ping, {{"Mcp-Session-Id", first}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(json::parse(r->body)["error"]["message"],
            "Not Found: session expired; start a new one with initialize");

  // With the cap reached, a new session ends the least recently used one
  // that has no call running; an open event stream does not keep a session
  // and ends with it; and when every session has a call running the new
  // one is opened all the same.
  HttpOptions capped;
  capped.max_sessions = 2;
  Start(capped);
  std::string a = Initialize();
  std::string b = Initialize();
  testing::RawHttpConn stream(http->port());
  ASSERT_TRUE(stream.Send(testing::McpGetText(a)));
  ASSERT_TRUE(stream.ReadUntil(": stream open"));
  StartHangCalls(b, 1);
  std::string c = Initialize();
  EXPECT_EQ(c.size(), 32u);
  EXPECT_TRUE(stream.ReadUntil("0\r\n\r\n"));  // the stream's end
  auto gone = Post(ping, {{"Mcp-Session-Id", a}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(json::parse(gone->body)["error"]["message"],
            "Not Found: session expired; start a new one with initialize");
  EXPECT_EQ(Post(ping, {{"Mcp-Session-Id", b}})->status, 200);
  StartHangCalls(c, 1);
  std::string d = Initialize();
  EXPECT_EQ(d.size(), 32u);
  for (const std::string& id : {b, c, d}) EXPECT_EQ(Post(ping, {{"Mcp-Session-Id", id}})->status, 200);
  StopServing();
  JoinCallers();
}

// A call the server gives up is answered with an error that says why,
// never with a bodiless success.
TEST_F(HttpTest, StopAnswersRunningCallsWithAnError) {
  std::string session = Initialize();
  StartHangCalls(session, 3);
  StopServing();
  JoinCallers();
  EXPECT_EQ(cancelled, 3);
  ASSERT_EQ(answers, std::vector<int>(3, 200));
  for (const auto& body : bodies) {
    EXPECT_EQ(json::parse(body)["error"]["message"], "request cancelled: the server is stopping") << body;
  }
}

// However recently every session was used, a new one is opened: the
// least recently used gives way, and its client is told to start again.
TEST_F(HttpTest, ATableOfSessionsInUseStillTakesANewOne) {
  HttpOptions options;
  options.max_sessions = 2;
  options.clock = Clock();
  Start(options);
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  std::string a = Initialize();
  Advance(std::chrono::milliseconds(5));
  std::string b = Initialize();
  Advance(std::chrono::milliseconds(5));
  EXPECT_EQ(Post(ping, {{"Mcp-Session-Id", a}})->status, 200);
  Advance(std::chrono::milliseconds(5));
  auto opened = Post(init);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(Post(ping, {{"Mcp-Session-Id", b}})->status, 404);
  EXPECT_EQ(Post(ping, {{"Mcp-Session-Id", a}})->status, 200);
  EXPECT_EQ(Post(ping, {{"Mcp-Session-Id", opened->get_header_value("Mcp-Session-Id")}})->status, 200);
}

// One session's calls take at most its share of the call slots, and a
// batch takes one slot at a time: another session's call still runs.
TEST_F(HttpTest, OneSessionsCallsLeaveSlotsForAnother) {
  HttpOptions options;
  options.max_calls = 4;
  options.max_session_calls = 2;
  options.reserved_calls = 1;
  Start(options);
  std::string greedy = Initialize();
  StartHangCalls(greedy, 2);
  // Past its share, the session is told the server is busy.
  auto refused = Post(R"({"jsonrpc":"2.0","id":50,"method":"tools/call","params":{"name":"hang"}})",
                      {{"Mcp-Session-Id", greedy}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 200);
  EXPECT_EQ(json::parse(refused->body)["error"]["message"],
            "server busy: too many tool calls in progress; try again later");
  // A batch of many calls from a second session runs them one at a time.
  std::string batcher = Initialize();
  int port = http->port();
  callers.emplace_back([this, batcher, port] {
    json batch = json::array();
    for (int i = 0; i < 64; ++i) {
      batch.push_back({{"jsonrpc", "2.0"}, {"id", 200 + i}, {"method", "tools/call"}, {"params", {{"name", "hang"}}}});
    }
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::seconds(30));
    c.Post("/mcp", With({{"Mcp-Session-Id", batcher}}), batch.dump(), "application/json");
  });
  ASSERT_TRUE(Eventually([&] { return started == 3; }));
  // A third session's call is served.
  std::string other = Initialize();
  auto echo = Post(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})",
                   {{"Mcp-Session-Id", other}});
  ASSERT_TRUE(echo);
  EXPECT_EQ(json::parse(echo->body)["result"]["content"][0]["text"], "hi") << echo->body;
  StopServing();
  JoinCallers();
}

// A client that sends its call and closes its sending side still gets the
// answer (after an interim 102); one that pipelines its next request and
// then leaves has its call cancelled.
TEST_F(HttpTest, AHalfClosedClientIsAnsweredAndAGoneOnesCallCancelled) {
  std::string session = Initialize();
  const std::string echo = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"half"}}})";
  const std::string hang = R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"hang"}})";
  const std::string ping = R"({"jsonrpc":"2.0","id":5,"method":"ping"})";
  {
    testing::RawHttpConn c(http->port());
    ASSERT_TRUE(c.Send(testing::McpPostText(echo, session)));
    ASSERT_EQ(shutdown(c.fd(), SHUT_WR), 0);
    ASSERT_TRUE(c.ReadUntil("\"half\""));
    EXPECT_NE(c.received().find("HTTP/1.1 200 OK"), std::string::npos) << c.received();
  }
  {
    testing::RawHttpConn c(http->port());
    ASSERT_TRUE(c.Send(testing::McpPostText(hang, session)));
    ASSERT_TRUE(Eventually([&] { return started == 1; }));
    ASSERT_TRUE(c.Send(testing::McpPostText(ping, session)));
  }
  EXPECT_TRUE(Eventually([&] { return cancelled == 1; }));
}

// Every byte of a request counts: framing that Beast keeps out of its body
// and header limits (chunk extensions, leading zeros, trailers, tiny
// chunks) is bounded by the read buffer and the request's byte limit.
TEST_F(HttpTest, LimitsOfOneRequest) {
  HttpOptions options;
  options.max_body = 1000;
  options.header_limit = 1024;
  Start(options);
  std::string session = Initialize();
  const std::string big(ReadBufferBytes(options) + 1, 'a');
  std::string tiny_chunks;
  for (int i = 0; i < 900; ++i) tiny_chunks += "1\r\n \r\n";
  // One-byte fields: each costs the server a node of its own.
  auto fields = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "a:\r\n";
    return out;
  };
  const std::size_t room = options.max_header_fields - 5;  // the request's own fields
  const std::string ping_text = R"({"jsonrpc":"2.0","id":9,"method":"ping"})";
  char ping_size[16];
  std::snprintf(ping_size, sizeof ping_size, "%zx\r\n", ping_text.size());
  const std::string ping = ping_size + ping_text + "\r\n";
  struct Case {
    const char* name;
    std::string body;  // after the chunked POST's header
    int status;
    std::string more_fields = "";  // in the header
  } cases[] = {
      {"chunk extension", "1;x=" + big + "\r\n \r\n0\r\n\r\n", 413},
      {"leading zeros", std::string(big.size(), '0') + "1\r\n \r\n0\r\n\r\n", 413},
      {"trailer section", "1\r\n \r\n0\r\nX-T: " + big + "\r\n\r\n", 413},
      {"tiny chunks of a small body", tiny_chunks + "0\r\n\r\n", 413},
      {"a header over its limit", "", 431, "X-Big: " + std::string(2000, 'h') + "\r\n"},
      {"as many header fields as allowed", ping + "0\r\n\r\n", 200, fields(room)},
      {"one header field more", ping + "0\r\n\r\n", 431, fields(room + 1)},
      {"as many trailer fields as allowed", ping + "0\r\n" + fields(room) + "\r\n", 200},
      {"one trailer field more", ping + "0\r\n" + fields(room + 1) + "\r\n", 431},
  };
  for (const Case& c : cases) {
    testing::RawHttpConn conn(http->port());
    std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Accept: application/json, text/event-stream\r\nMcp-Session-Id: " + session +
                       "\r\nTransfer-Encoding: chunked\r\n" + c.more_fields + "\r\n";
    std::thread writer([&] {
      std::string all = head + c.body;
      ::send(conn.fd(), all.data(), all.size(), MSG_NOSIGNAL);
    });
    auto [status, body] = conn.Response();
    writer.join();
    EXPECT_EQ(status, c.status) << c.name << ": " << body;
  }
  // A ping within the limits still passes.
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", {{"Mcp-Session-Id", session}})->status, 200);
}

// The slots of heavy work go in the order the works came: a client that
// gives its slot back and asks again at once waits behind one that waited,
// and a stop ends every wait.
TEST(HeavyWorkGateTest, SlotsGoInTheOrderWorksCameAndAStopEndsTheWaits) {
  http_internal::Core::Gate gate(1);
  CallTracker calls;
  std::mutex mu;
  std::vector<std::string> order;
  auto record = [&](const char* who) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(who);
  };
  auto held = gate.Enter(calls);
  ASSERT_EQ(held.use_count(), 1);
  std::thread waiter([&] {
    auto slot = gate.Enter(calls);
    record("waiter");
  });
  ASSERT_TRUE(kelvrin::testing::Eventually([&] { return gate.waiting() == 1; }));
  std::thread again([&] {
    held.reset();
    auto slot = gate.Enter(calls);
    record("again");
  });
  waiter.join();
  again.join();
  EXPECT_EQ(order, (std::vector<std::string>{"waiter", "again"}));
  EXPECT_EQ(gate.waiting(), 0u);

  held = gate.Enter(calls);
  std::vector<std::thread> stopped;
  std::atomic<int> without_slot{0};
  for (int i = 0; i < 3; ++i) {
    stopped.emplace_back([&] { without_slot += gate.Enter(calls).use_count() == 0; });
  }
  ASSERT_TRUE(kelvrin::testing::Eventually([&] { return gate.waiting() == 3; }));
  calls.CancelAll();
  gate.Wake();
  for (auto& t : stopped) t.join();
  EXPECT_EQ(without_slot.load(), 3);
}

TEST(AcceptsTest, Ranges) {
  struct Case {
    const char* accept;
    const char* type;
    bool admitted;
  } cases[] = {
      {"application/json, text/event-stream", "application/json", true},
      {"application/json, text/event-stream", "text/event-stream", true},
      {"text/html", "application/json", false},
      {"", "application/json", false},
      {"*/*", "text/event-stream", true},
      {"application/*", "application/json", true},
      {"APPLICATION/JSON", "application/json", true},
      {"application/json;q=0.5", "application/json", true},
      {"application/json;q=0.001", "application/json", true},
      // q=0 refuses, and the most specific range decides.
      {"application/json;q=0, text/event-stream;q=0", "application/json", false},
      {"application/json;q=0, text/event-stream;q=0", "text/event-stream", false},
      {"application/json; charset=utf-8; Q=0.000", "application/json", false},
      {"*/*, application/json;q=0", "application/json", false},
      {"application/json, */*;q=0", "application/json", true},
      {"text/*;q=0, */*", "text/event-stream", false},
      {"*/*;q=0", "text/event-stream", false},
      {"*/*;q=0, */*", "text/event-stream", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Accepts(c.accept, c.type), c.admitted) << c.accept << " / " << c.type;
}

TEST(OriginTest, Hosts) {
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://localhost:3000", true},     {"http://127.0.0.1", true},
      {"http://[::1]:8080/x", true},       {"https://LOCALHOST", true},
      {"http://10.0.0.7:7777", true},      {"https://evil.example", false},
      {"http://localhost.evil.example", false}, {"localhost", false},
      {"null", false},                     {"http://[::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(OriginAllowed(c.origin, "10.0.0.7"), c.allowed) << c.origin;
}

using testing::McpGetText;
using testing::McpPostText;
using RawConn = testing::RawHttpConn;

TEST_F(HttpTest, BodiesOverTheLimitAreRefusedWhileRead) {
  HttpOptions options;
  options.max_body = 1024;
  Start(options);
  std::string session = Initialize();
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Accept: application/json, text/event-stream\r\nMcp-Session-Id: " + session + "\r\n";
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  struct Case {
    const char* name;
    std::string request;  // never finished when refused: no body end is waited for
    int status;
  } cases[] = {
      {"chunked past the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + "3e8\r\n" + std::string(1000, ' ') +
                                     "\r\n3e8\r\n" + std::string(1000, ' ') + "\r\n",
       413},
      {"declared length past the limit", head + "Content-Length: 2048\r\n\r\n{", 413},
      {"chunked within the limit", head + "Transfer-Encoding: chunked\r\n\r\n" + "5\r\n" + ping.substr(0, 5) +
                                       "\r\n" + [&] {
                                         char n[16];
                                         std::snprintf(n, sizeof n, "%zx", ping.size() - 5);
                                         return std::string(n);
                                       }() + "\r\n" + ping.substr(5) + "\r\n0\r\n\r\n",
       200},
  };
  for (const Case& c : cases) {
    RawConn conn(http->port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    auto [status, body] = conn.Response();
    EXPECT_EQ(status, c.status) << c.name << ": " << conn.received();
    if (c.status == 413) {
      EXPECT_EQ(json::parse(body)["error"]["code"], kInvalidRequest) << c.name;
      EXPECT_TRUE(conn.Closed()) << c.name;
    }
  }
}

TEST_F(HttpTest, SlowSilentAndIdleConnectionsAreClosed) {
  // Silent from the start, and silent after a kept-alive answer. On a
  // loaded machine the time allowed can pass between connecting and
  // sending; then the same is tried with a longer one.
  HttpOptions options;
  std::unique_ptr<RawConn> silent, kept;
  for (options.idle_time = std::chrono::milliseconds(300);; options.idle_time *= 4) {
    ASSERT_LE(options.idle_time, testing::kWait) << "the request never got its answer";
    options.header_time = options.idle_time;
    silent.reset();
    kept.reset();
    Start(options);
    silent = std::make_unique<RawConn>(http->port());
    kept = std::make_unique<RawConn>(http->port());
    if (kept->Send(McpPostText(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})")) &&
        kept->Response().first == 200) {
      break;
    }
  }
  EXPECT_TRUE(silent->Closed());
  EXPECT_TRUE(kept->Closed());
  // A header dripping a byte at a time is closed although every byte comes
  // well within any per-read limit (the whole header would take many times
  // the time allowed).
  RawConn drip(http->port());
  const std::string request = McpPostText(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  const int pace = static_cast<int>(options.header_time.count() / 4);
  bool closed = false;
  for (size_t i = 0; i < request.size() && !closed; ++i) {
    closed = !drip.Send(request.substr(i, 1));
    pollfd p{drip.fd(), POLLIN, 0};
    closed = closed || (poll(&p, 1, pace) > 0 && drip.Closed());
  }
  EXPECT_TRUE(closed);
}

TEST_F(HttpTest, ANewConnectionPastTheCapClosesTheLongestWaiting) {
  HttpOptions options;
  options.max_connections = 8;
  Start(options);
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::make_unique<RawConn>(http->port()));
    ASSERT_TRUE(waiting.back()->Send("POST /mcp HTTP/1.1\r\nHo"));
  }
  std::string session = Initialize();
  EXPECT_EQ(session.size(), 32u);
  EXPECT_TRUE(waiting.front()->Closed());
}

TEST_F(HttpTest, EventStreamsAreBoundedPerSessionAndInAll) {
  HttpOptions options;
  options.max_session_streams = 2;
  options.max_streams = 3;
  Start(options);
  std::string a = Initialize();
  std::string b = Initialize();
  std::vector<std::unique_ptr<RawConn>> streams;
  auto open = [&](const std::string& session) {
    streams.push_back(std::make_unique<RawConn>(http->port()));
    EXPECT_TRUE(streams.back()->Send(McpGetText(session)));
    return streams.back()->ReadUntil(": stream open");
  };
  ASSERT_TRUE(open(a));
  ASSERT_TRUE(open(a));
  ASSERT_TRUE(open(a));
  // The session's oldest stream ended (its last chunk came) when the third opened.
  EXPECT_TRUE(streams[0]->ReadUntil("0\r\n\r\n"));
  ASSERT_TRUE(open(b));
  // Three streams are open in all: one more is refused.
  RawConn refused(http->port());
  ASSERT_TRUE(refused.Send(McpGetText(b)));
  auto [status, body] = refused.Response();
  EXPECT_EQ(status, 503);
  EXPECT_EQ(json::parse(body)["error"]["code"], kInvalidRequest);
  // A stream whose client leaves frees its place (once the server saw it go).
  streams.back().reset();
  EXPECT_TRUE(Eventually([&] {
    RawConn again(http->port());
    return again.Send(McpGetText(b)) && again.ReadUntil("\r\n") && again.received().starts_with("HTTP/1.1 200");
  }));
}

// The server's end of a connection of this process: the socket whose peer
// is the client's end.
int ServerEnd(int client_fd) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  getsockname(client_fd, reinterpret_cast<sockaddr*>(&mine), &len);
  DIR* dir = opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == client_fd) continue;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 && peer.sin_family == AF_INET &&
        peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
      found = fd;
    }
  }
  closedir(dir);
  return found;
}

TEST_F(HttpTest, AKeptAliveConnectionServesManyRequestsWithoutNagle) {
  std::string session = Initialize();
  RawConn conn(http->port());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(conn.Send(McpPostText(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", session)));
    ASSERT_EQ(conn.Response().first, 200) << i;
  }
  int server_end = ServerEnd(conn.fd());
  ASSERT_GE(server_end, 0);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(server_end, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
}

// A call runs on a thread that waits for work: it needs no new thread, so
// it runs while none can be started.
TEST_F(HttpTest, ACallRunsOnAWaitingThread) {
  base::CallThreads().KeepAtMost(base::kKeptCallThreads, std::chrono::hours(1));
  struct Restore {
    ~Restore() { base::CallThreads().KeepAtMost(base::kKeptCallThreads, base::kKeptCallThreadIdle); }
  } restore;
  std::string session = Initialize();
  RawConn conn(http->port());
  ASSERT_FALSE(base::CallThreads().Run([] {}));
  ASSERT_TRUE(testing::Eventually([] { return base::CallThreads().idle() >= 1; }));
  base::FailThreadStartsForTest(1000);
  ASSERT_TRUE(conn.Send(McpPostText(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})", session)));
  auto [status, body] = conn.Response();
  base::FailThreadStartsForTest(0);
  EXPECT_EQ(status, 200) << body;
  EXPECT_NE(body.find(R"("text":"x")"), std::string::npos) << body;
}

// A call whose work finds no thread is answered 503, and the next request
// on the same kept-alive connection is read and served whole: the watch on
// the client set up for the work ends with it.
TEST_F(HttpTest, ARequestRightAfterWorkThatCouldNotStartIsServed) {
  // No thread waits for work either.
  base::CallThreads().KeepAtMost(0);
  struct Restore {
    ~Restore() { base::CallThreads().KeepAtMost(base::kKeptCallThreads); }
  } restore;
  std::string session = Initialize();
  RawConn conn(http->port());
  for (int i = 0; i < 20; ++i) {
    base::FailThreadStartsForTest(1);
    ASSERT_TRUE(conn.Send(McpPostText(
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})",
        session)));
    auto [status, body] = conn.Response();
    base::FailThreadStartsForTest(0);
    ASSERT_EQ(status, 503) << i << ": " << body;
    ASSERT_TRUE(conn.Send(McpPostText(R"({"jsonrpc":"2.0","id":4,"method":"ping"})", session)));
    ASSERT_EQ(conn.Response().first, 200) << i;
  }
  // A client that ends its side after its request, as it may, gets the
  // answer and the close, and nothing meant for a call of its that runs.
  base::FailThreadStartsForTest(1);
  ASSERT_TRUE(conn.Send(McpPostText(
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})", session)));
  const int refused = conn.Response().first;
  base::FailThreadStartsForTest(0);
  ASSERT_EQ(refused, 503);
  ASSERT_TRUE(conn.Send(McpPostText(R"({"jsonrpc":"2.0","id":6,"method":"ping"})", session)));
  ASSERT_EQ(::shutdown(conn.fd(), SHUT_WR), 0);
  EXPECT_EQ(conn.Response().first, 200);
  EXPECT_TRUE(conn.Closed());
  EXPECT_EQ(conn.received(), "");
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
