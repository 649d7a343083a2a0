#include "internal/mcp/calls.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace kelvrin::mcp {
namespace {

using nlohmann::json;

json Notice(const json& id) {
  return json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}};
}

TEST(CallTrackerTest, CancellationNoticesReachTheCallTheyName) {
  struct Case {
    const char* name;
    std::string session;  // of the notice
    json message;
    bool handled;    // recognised as a notice
    bool cancels;    // the call "a" of session s1, request id 5
  } cases[] = {
      {"number id", "s1", Notice(5), true, true},
      {"same number written as double", "s1", Notice(5.0), true, true},
      {"string id of the same digits", "s1", Notice("5"), true, false},
      {"another session", "s2", Notice(5), true, false},
      {"another id", "s1", Notice(6), true, false},
      {"no params", "s1", json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}}, true, false},
      {"a request, not a notice", "s1",
       json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 5}}}},
       false, false},
      {"another notice", "s1", json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, false, false},
  };
  for (const Case& c : cases) {
    CallTracker calls;
    auto call = calls.Begin("s1", json(5));
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(calls.HandleCancelNotice(c.session, c.message), c.handled) << c.name;
    EXPECT_EQ(call->ctx().Done(), c.cancels) << c.name;
  }
}

TEST(CallTrackerTest, SessionsShutdownAndTheLimit) {
  CallTracker calls(3);
  auto a = calls.Begin("s1", json(1));
  auto b = calls.Begin("s1", json(2));
  auto c = calls.Begin("s2", json(1));
  EXPECT_EQ(calls.Begin("s2", json(2)), nullptr);  // the limit
  EXPECT_EQ(calls.Running("s1"), 2u);
  calls.CancelSession("s1");
  EXPECT_TRUE(a->ctx().Done());
  EXPECT_TRUE(b->ctx().Done());
  EXPECT_FALSE(c->ctx().Done());
  a.reset();
  EXPECT_EQ(calls.Running("s1"), 1u);
  EXPECT_FALSE(calls.WaitIdle(std::chrono::milliseconds(1)));
  calls.CancelAll();
  EXPECT_TRUE(c->ctx().Done());
  // Calls begun after shutdown start cancelled.
  auto late = calls.Begin("s3", json(1));
  ASSERT_NE(late, nullptr);
  EXPECT_TRUE(late->ctx().Done());
  std::thread ender([&] {
    b.reset();
    c.reset();
    late.reset();
  });
  EXPECT_TRUE(calls.WaitIdle(std::chrono::seconds(30)));
  ender.join();
}

TEST(JobTest, BatchesRegisterEachCallAndDropTheCancelledOnes) {
  Server server(ServerInfo{"t", "1", ""});
  server.AddTool(Tool{.name = "echo", .handler = [](const cliutil::Context&, const json& a) {
                        return ToolResult::Text(a.value("text", ""));
                      }});
  auto call = [](int id, const char* text) {
    return json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", "echo"}, {"arguments", {{"text", text}}}}}};
  };
  CallTracker calls(2);
  // The notice in the batch cancels the call before it: it gets no answer.
  Job job(server, json::array({call(1, "one"), call(2, "two"), Notice(1), call(3, "three"),
                               json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", "ping"}}}),
          calls, "s");
  EXPECT_TRUE(job.HasCalls());
  EXPECT_EQ(calls.Running("s"), 2u);
  auto out = job.Run();
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0]["id"], 2);
  EXPECT_EQ((*out)[0]["result"]["content"][0]["text"], "two");
  // The third call found the limit taken.
  EXPECT_EQ((*out)[1]["id"], 3);
  EXPECT_EQ((*out)[1]["error"]["code"], kInternalError);
  EXPECT_EQ((*out)[2]["id"], 4);

  Job ping(server, json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "ping"}}, calls, "s");
  EXPECT_FALSE(ping.HasCalls());
  Job empty(server, json::array(), calls, "s");
  EXPECT_EQ(empty.Run().value()["error"]["code"], kInvalidRequest);
  Job nested(server, json::array({json::array()}), calls, "s");
  EXPECT_EQ(nested.Run().value()[0]["error"]["code"], kInvalidRequest);
}

}  // namespace
}  // namespace kelvrin::mcp
