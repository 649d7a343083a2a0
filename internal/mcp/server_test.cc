#include "internal/mcp/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/mcp/stdio.h"

namespace kelvrin::mcp {
namespace {

using nlohmann::json;

std::unique_ptr<Server> NewTestServer() {
  auto sp = std::make_unique<Server>(ServerInfo{"Kelvrin", "2.0.1", "Read the context first."});
  Server& s = *sp;
  s.AddTool(Tool{.name = "echo",
                 .description = "Echoes",
                 .params = {{"text", "string", "What to echo", true}, {"opts", "object", "", false}},
                 .annotations = ToolAnnotations::ReadOnly(),
                 .handler = [](const cliutil::Context&, const json& args) {
                   if (!args.is_object() || !args.contains("text")) return ToolResult::Failure("text is required");
                   return ToolResult::Text(args["text"].get<std::string>());
                 }});
  s.AddTool(Tool{.name = "boom",
                 .description = "Throws",
                 .handler = [](const cliutil::Context&, const json&) -> ToolResult {
                   throw std::runtime_error("bad");
                 }});
  return sp;
}

json Call(const Server& s, std::string_view text) {
  auto out = s.HandleText(text, cliutil::Context::Background());
  if (!out) return json("no answer");
  return json::parse(*out);
}

TEST(ServerTest, InitializeNegotiatesVersionAndNamesTheServer) {
  auto sp = NewTestServer();
  Server& s = *sp;
  json r = Call(s, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(r["id"], 1);
  EXPECT_EQ(r["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(r["result"]["serverInfo"], (json{{"name", "Kelvrin"}, {"version", "2.0.1"}}));
  EXPECT_EQ(r["result"]["capabilities"], (json{{"tools", {{"listChanged", false}}}}));
  EXPECT_EQ(r["result"]["instructions"], "Read the context first.");
  // An unknown revision gets the newest one this server speaks.
  r = Call(s, R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"1999-01-01"}})");
  EXPECT_EQ(r["id"], "a");
  EXPECT_EQ(r["result"]["protocolVersion"], SupportedProtocolVersions().front());
}

TEST(ServerTest, ToolsListInNameOrderWithSchemaAndHints) {
  auto sp = NewTestServer();
  Server& s = *sp;
  json r = Call(s, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  json tools = r["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "boom");
  EXPECT_EQ(tools[0]["annotations"], (json{{"readOnlyHint", false}, {"destructiveHint", true},
                                           {"idempotentHint", false}, {"openWorldHint", true}}));
  EXPECT_EQ(tools[0]["inputSchema"], (json{{"type", "object"}, {"properties", json::object()}}));
  EXPECT_EQ(tools[1]["name"], "echo");
  EXPECT_EQ(tools[1]["annotations"]["readOnlyHint"], true);
  EXPECT_EQ(tools[1]["annotations"]["destructiveHint"], false);
  EXPECT_EQ(tools[1]["inputSchema"],
            json::parse(R"({"type":"object","required":["text"],"properties":{
              "text":{"type":"string","description":"What to echo"},
              "opts":{"type":"object","properties":{}}}})"));
}

TEST(ServerTest, ToolResultsHoldOneTextAndTheErrorFlag) {
  auto sp = NewTestServer();
  Server& s = *sp;
  json ok = Call(s, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})");
  EXPECT_EQ(ok["result"], json::parse(R"({"content":[{"type":"text","text":"hi"}],"isError":false})"));
  json failed = Call(s, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo"}})");
  EXPECT_EQ(failed["result"], json::parse(R"({"content":[{"type":"text","text":"text is required"}],"isError":true})"));
  json thrown = Call(s, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"boom","arguments":{}}})");
  EXPECT_EQ(thrown["result"]["isError"], true);
  EXPECT_EQ(thrown["result"]["content"][0]["text"], "internal error: bad");
}

TEST(ServerTest, ProtocolErrors) {
  auto sp = NewTestServer();
  Server& s = *sp;
  struct Case {
    const char* in;
    json id;
    int code;
  } cases[] = {
      {"{not json", nullptr, kParseError},
      {"[]", nullptr, kInvalidRequest},
      {"42", nullptr, kInvalidRequest},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 1, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", 1, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", nullptr, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", 1, kMethodNotFound},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}})", 1, kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})", 1, kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":"x"})", 1, kInvalidParams},
  };
  for (const Case& c : cases) {
    json r = Call(s, c.in);
    EXPECT_EQ(r["id"], c.id) << c.in;
    EXPECT_EQ(r["error"]["code"], c.code) << c.in;
    EXPECT_EQ(r["jsonrpc"], "2.0") << c.in;
  }
}

TEST(ServerTest, NotificationsAndResponsesGetNoAnswer) {
  auto sp = NewTestServer();
  Server& s = *sp;
  EXPECT_EQ(Call(s, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), json("no answer"));
  EXPECT_EQ(Call(s, R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo"}})"), json("no answer"));
  EXPECT_EQ(Call(s, R"({"jsonrpc":"2.0","id":9,"result":{}})"), json("no answer"));
}

TEST(ServerTest, BatchAnswersEachRequestInOrder) {
  auto sp = NewTestServer();
  Server& s = *sp;
  json r = Call(s, R"([{"jsonrpc":"2.0","id":1,"method":"ping"},
                       {"jsonrpc":"2.0","method":"notifications/initialized"},
                       5,
                       {"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}}])");
  ASSERT_TRUE(r.is_array());
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_EQ(r[1]["error"]["code"], kInvalidRequest);
  EXPECT_EQ(r[2]["result"]["content"][0]["text"], "x");
  EXPECT_EQ(Call(s, R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])"), json("no answer"));
}

TEST(ServerTest, LaterRegistrationReplacesTool) {
  auto sp = NewTestServer();
  Server& s = *sp;
  s.AddTool(Tool{.name = "echo", .description = "second", .handler = {}});
  ASSERT_EQ(s.Tools().size(), 2u);
  EXPECT_EQ(s.FindTool("echo")->description, "second");
}

// --- stdio ---------------------------------------------------------------

struct Pipes {
  int in[2];
  int out[2];
  Pipes() {
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
  }
  ~Pipes() {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  void Send(std::string_view s) { ASSERT_EQ(write(in[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseInput() {
    close(in[1]);
    in[1] = -1;
  }
  std::vector<json> ReadAll() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    std::vector<json> msgs;
    size_t start = 0, nl;
    while ((nl = all.find('\n', start)) != std::string::npos) {
      msgs.push_back(json::parse(all.substr(start, nl - start)));
      start = nl + 1;
    }
    EXPECT_EQ(start, all.size()) << "output ends without a line feed";
    return msgs;
  }
};

TEST(StdioTest, LinesInLinesOutUntilEndOfInput) {
  auto sp = NewTestServer();
  Server& s = *sp;
  Pipes p;
  p.Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n\n   \n");
  p.Send("oops\n");
  p.Send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  p.Send("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"text\":\"a\\nb\"}}}");
  p.CloseInput();  // the last line has no line feed and still counts
  cliutil::Context stop;
  Error err = ServeStdio(s, p.in[0], p.out[1], stop);
  EXPECT_FALSE(err) << err.message();
  close(p.out[1]);
  p.out[1] = -1;
  std::vector<json> msgs = p.ReadAll();
  ASSERT_EQ(msgs.size(), 3u);
  std::map<std::string, json> byID;
  for (const json& m : msgs) byID[m["id"].dump()] = m;
  EXPECT_EQ(byID["1"]["result"], json::object());
  EXPECT_EQ(byID["null"]["error"]["code"], kParseError);
  EXPECT_EQ(byID["2"]["result"]["content"][0]["text"], "a\nb");
}

TEST(StdioTest, CallsRunConcurrentlyOnTheWorkerPool) {
  // Five calls block until all five run at once: only a pool of five
  // workers lets them finish.
  std::atomic<int> running{0};
  std::mutex mu;
  std::condition_variable cv;
  Server s(ServerInfo{"t", "1", ""});
  s.AddTool(Tool{.name = "wait", .handler = [&](const cliutil::Context&, const json&) {
                   std::unique_lock<std::mutex> lock(mu);
                   ++running;
                   cv.notify_all();
                   bool all = cv.wait_for(lock, std::chrono::seconds(30), [&] { return running.load() >= 5; });
                   return all ? ToolResult::Text("ok") : ToolResult::Failure("alone");
                 }});
  Pipes p;
  for (int i = 0; i < 5; ++i) {
    p.Send("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) +
           ",\"method\":\"tools/call\",\"params\":{\"name\":\"wait\"}}\n");
  }
  p.CloseInput();
  cliutil::Context stop;
  EXPECT_FALSE(ServeStdio(s, p.in[0], p.out[1], stop));
  close(p.out[1]);
  p.out[1] = -1;
  std::vector<json> msgs = p.ReadAll();
  ASSERT_EQ(msgs.size(), 5u);
  for (const json& m : msgs) EXPECT_EQ(m["result"]["content"][0]["text"], "ok");
}

TEST(StdioTest, StopCancelsRunningCallsAndReportsTheCancellation) {
  Server s(ServerInfo{"t", "1", ""});
  std::atomic<bool> started{false};
  s.AddTool(Tool{.name = "hang", .handler = [&](const cliutil::Context& ctx, const json&) {
                   started = true;
                   Error e = ctx.SleepFor(std::chrono::seconds(60));
                   return e ? ToolResult::Failure(e.message()) : ToolResult::Text("woke");
                 }});
  Pipes p;
  int wake[2];
  ASSERT_EQ(pipe(wake), 0);
  p.Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"hang\"}}\n");
  cliutil::Context stop;
  std::thread stopper([&] {
    while (!started) std::this_thread::yield();
    stop.Cancel();
    char b = 1;
    EXPECT_EQ(write(wake[1], &b, 1), 1);
  });
  Error err = ServeStdio(s, p.in[0], p.out[1], stop, wake[0]);
  stopper.join();
  EXPECT_EQ(err.message(), "context canceled");
  close(p.out[1]);
  p.out[1] = -1;
  std::vector<json> msgs = p.ReadAll();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["result"]["isError"], true);
  close(wake[0]);
  close(wake[1]);
}

TEST(StdioTest, CancelledNotificationCancelsThatCall) {
  Server s(ServerInfo{"t", "1", ""});
  std::atomic<bool> started{false};
  s.AddTool(Tool{.name = "hang", .handler = [&](const cliutil::Context& ctx, const json&) {
                   started = true;
                   Error e = ctx.SleepFor(std::chrono::seconds(60));
                   return e ? ToolResult::Failure(e.message()) : ToolResult::Text("woke");
                 }});
  Pipes p;
  p.Send("{\"jsonrpc\":\"2.0\",\"id\":\"c1\",\"method\":\"tools/call\",\"params\":{\"name\":\"hang\"}}\n");
  std::thread sender([&] {
    while (!started) std::this_thread::yield();
    p.Send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":\"c1\"}}\n");
    p.CloseInput();
  });
  cliutil::Context stop;
  EXPECT_FALSE(ServeStdio(s, p.in[0], p.out[1], stop));
  sender.join();
  close(p.out[1]);
  p.out[1] = -1;
  std::vector<json> msgs = p.ReadAll();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["result"]["content"][0]["text"], "context canceled");
}

}  // namespace
}  // namespace kelvrin::mcp
