#include "internal/mcp/calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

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

// Sessions running calls share the slots short of the reserve; the reserve
// starts only a session's first call.
// The idle hook runs when the last registered call ends, not before.
// The busy hook runs when a call comes while none is registered.
TEST(CallTrackerTest, TheIdleHookRunsWhenTheLastCallEnds) {
  int idle = 0, busy = 0;
  CallTracker calls(256, 0, 0, [&idle] { ++idle; }, [&busy] { ++busy; });
  auto a = calls.Begin("s1", json(1));
  EXPECT_EQ(busy, 1);
  auto b = calls.Begin("s2", json(1));
  EXPECT_EQ(busy, 1);
  ASSERT_TRUE(a->Start());
  a.reset();
  EXPECT_EQ(idle, 0);
  b.reset();
  EXPECT_EQ(idle, 1);
  calls.Begin("s1", json(2)).reset();
  EXPECT_EQ(busy, 2);
  EXPECT_EQ(idle, 2);
}

TEST(CallTrackerTest, TheReserveIsForSessionsRunningNoCall) {
  CallTracker calls(6, 3, 2);
  std::vector<std::unique_ptr<CallTracker::Call>> held;
  auto start = [&](const std::string& session) {
    held.push_back(calls.Begin(session, json(held.size())));
    return held.back()->Start();
  };
  EXPECT_TRUE(start("greedy1"));
  EXPECT_TRUE(start("greedy1"));
  EXPECT_TRUE(start("greedy1"));
  EXPECT_FALSE(start("greedy1"));  // its share
  EXPECT_TRUE(start("greedy2"));   // 4 of 6: the reserve is left
  EXPECT_FALSE(start("greedy2"));  // a second call may not take the reserve
  EXPECT_TRUE(start("polite1"));   // a first call may
  EXPECT_TRUE(start("polite2"));
  EXPECT_EQ(calls.Slots(), 6u);
  EXPECT_FALSE(start("polite3"));  // every slot taken
  // A slot given back by a greedy session goes to a first call only.
  held[0]->Finish();
  EXPECT_FALSE(start("greedy2"));
  EXPECT_TRUE(start("polite3"));
  // Alone, one session runs up to its share.
  CallTracker alone(6, 3, 2);
  std::vector<std::unique_ptr<CallTracker::Call>> mine;
  for (int i = 0; i < 4; ++i) mine.push_back(alone.Begin("s", json(i)));
  EXPECT_TRUE(mine[0]->Start() && mine[1]->Start() && mine[2]->Start());
  EXPECT_FALSE(mine[3]->Start());
}

TEST(CallTrackerTest, SlotsInAllAndPerSessionAreTakenAsCallsRun) {
  CallTracker calls(3, 2);
  auto a = calls.Begin("s1", json(1));
  auto b = calls.Begin("s1", json(2));
  auto b2 = calls.Begin("s1", json(3));
  auto c = calls.Begin("s2", json(1));
  auto d = calls.Begin("s3", json(1));
  // Registering takes no slot.
  EXPECT_EQ(calls.Slots(), 0u);
  EXPECT_EQ(calls.Running("s1"), 3u);
  EXPECT_TRUE(a->Start());
  EXPECT_TRUE(b->Start());
  EXPECT_FALSE(b2->Start());  // the session's share
  EXPECT_EQ(calls.Slots("s1"), 2u);
  EXPECT_TRUE(c->Start());
  EXPECT_FALSE(d->Start());  // all slots
  a->Finish();
  EXPECT_TRUE(b2->Start());  // the session's slot came back
  EXPECT_FALSE(d->Start());
  b.reset();                 // a call's end gives its slot back
  EXPECT_TRUE(d->Start());
  EXPECT_EQ(calls.Slots(), 3u);

  calls.CancelSession("s1");
  EXPECT_TRUE(a->ctx().Done());
  EXPECT_EQ(a->ended(), CallEnd::kSessionEnded);
  EXPECT_FALSE(c->ctx().Done());
  a.reset();
  EXPECT_FALSE(calls.WaitIdle(std::chrono::milliseconds(1)));
  calls.CancelAll();
  EXPECT_TRUE(c->ctx().Done());
  EXPECT_EQ(c->ended(), CallEnd::kStopping);
  // Calls begun after shutdown start cancelled.
  auto late = calls.Begin("s4", json(1));
  ASSERT_NE(late, nullptr);
  EXPECT_TRUE(late->ctx().Done());
  std::thread ender([&] {
    b2.reset();
    c.reset();
    d.reset();
    late.reset();
  });
  EXPECT_TRUE(calls.WaitIdle(std::chrono::seconds(30)));
  ender.join();
  EXPECT_EQ(calls.Slots(), 0u);
}

// Every kind of hold gives its bytes back after the budget it was taken
// from is gone (a writer thread may drop its queue after serving ended):
// the sanitizer runs and valgrind read freed memory here otherwise.
TEST(ByteBudgetTest, HoldsOutliveTheirBudget) {
  auto budget = std::make_unique<ByteBudget>(100);
  ByteBudget::Hold holding(budget.get());
  ASSERT_TRUE(holding.Resize(60));
  ByteBudget::Hold moved(budget.get());
  ASSERT_TRUE(moved.Resize(10));
  ByteBudget::Hold taker = std::move(moved);
  ByteBudget::Hold assigned;
  assigned = std::move(taker);
  ByteBudget::Hold set(budget.get());
  set.Set(500);  // past the limit
  EXPECT_EQ(budget->used(), 570u);
  budget.reset();

  EXPECT_FALSE(holding.Resize(1000));
  EXPECT_TRUE(holding.Resize(1));
  holding = ByteBudget::Hold();
  assigned.Set(0);
  moved.Set(5);
  cliutil::Context ended;
  ended.Cancel();
  EXPECT_FALSE(set.WaitResize(1000, ended));
  EXPECT_TRUE(set.WaitResize(20, ended));
  EXPECT_EQ(set.size(), 20u);
}

// A hold waiting for room ends its wait when the room is given back, when
// its context is cancelled and at its context's deadline, with nothing that
// looks from time to time: each case waits for the one event that ends it.
TEST(ByteBudgetTest, AWaitForRoomEndsByWhatEndsIt) {
  struct Case {
    const char* name;
    // Ends the wait, once it waits (null: its context's deadline does).
    std::function<void(ByteBudget::Hold& other, cliutil::Context& ctx)> end;
    bool fits;
  } cases[] = {
      {"the room is given back", [](ByteBudget::Hold& other, cliutil::Context&) { other = ByteBudget::Hold(); }, true},
      {"part of the room, then the rest",
       [](ByteBudget::Hold& other, cliutil::Context&) {
         other.Set(50);
         other.Set(0);
       },
       true},
      {"the context is cancelled", [](ByteBudget::Hold&, cliutil::Context& ctx) { ctx.Cancel(); }, false},
      {"the context's deadline", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBudget budget(100);
    ByteBudget::Hold other(&budget);
    ASSERT_TRUE(other.Resize(90));
    cliutil::Context ctx;
    if (!c.end) ctx.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    std::thread ender;
    if (c.end) {
      ender = std::thread([&] {
        while (budget.waiting() == 0) std::this_thread::yield();
        c.end(other, ctx);
      });
    }
    ByteBudget::Hold mine(&budget);
    EXPECT_EQ(mine.WaitResize(60, ctx), c.fits);
    if (ender.joinable()) ender.join();
    EXPECT_EQ(mine.size(), c.fits ? 60u : 0u);
    EXPECT_EQ(budget.waiting(), 0u);
  }
}

// Many waits at once, each woken as room comes back: every one gets its
// turn, none is left waiting.
TEST(ByteBudgetTest, ManyWaitsAreEachWokenByTheRoomGivenBack) {
  constexpr std::size_t kWaiters = 16;
  ByteBudget budget(10);
  ByteBudget::Hold all(&budget);
  ASSERT_TRUE(all.Resize(10));
  std::atomic<std::size_t> done{0};
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      ByteBudget::Hold mine(&budget);
      EXPECT_TRUE(mine.WaitResize(10, cliutil::Context::Background()));
      ++done;
    });
  }
  while (budget.waiting() < kWaiters) std::this_thread::yield();
  all = ByteBudget::Hold();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(done.load(), kWaiters);
  EXPECT_EQ(budget.used(), 0u);
}

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.AddTool(tool::Tool{.name = "echo", .handler = [](const cliutil::Context&, const json& a) {
                          return tool::ToolResult::Text(a.value("text", ""));
                        }});
    server.AddTool(tool::Tool{.name = "wait", .handler = [](const cliutil::Context& ctx, const json&) {
                          Error e = ctx.SleepFor(std::chrono::seconds(60));
                          return e ? tool::ToolResult::Failure(e.message()) : tool::ToolResult::Text("woke");
                        }});
  }
  static json Call(int id, const char* tool, const char* text = "") {
    return json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", {{"text", text}}}}}};
  }
  Server server{ServerInfo{"t", "1", ""}};
};

TEST_F(JobTest, BatchesRegisterEachCallAndTakeASlotOnlyWhileItRuns) {
  CallTracker calls(1);
  // The notice in the batch cancels the call before it: it gets no answer.
  Job job(server, json::array({Call(1, "echo", "one"), Call(2, "echo", "two"), Notice(1), Call(3, "echo", "three"),
                               json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", "ping"}}}),
          calls, "s");
  EXPECT_TRUE(job.HasCalls());
  EXPECT_EQ(calls.Running("s"), 3u);
  EXPECT_EQ(calls.Slots(), 0u);
  auto out = job.Run();
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 3u);
  // One slot serves every member in turn.
  EXPECT_EQ((*out)[0]["id"], 2);
  EXPECT_EQ((*out)[0]["result"]["content"][0]["text"], "two");
  EXPECT_EQ((*out)[1]["id"], 3);
  EXPECT_EQ((*out)[1]["result"]["content"][0]["text"], "three");
  EXPECT_EQ((*out)[2]["id"], 4);

  Job ping(server, json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "ping"}}, calls, "s");
  EXPECT_FALSE(ping.HasCalls());
  Job empty(server, json::array(), calls, "s");
  EXPECT_EQ(empty.Run().value()["error"]["code"], kInvalidRequest);
  Job nested(server, json::array({json::array()}), calls, "s");
  EXPECT_EQ(nested.Run().value()[0]["error"]["code"], kInvalidRequest);
}

// A call whose tool keeps room for its answer runs only once the room is
// there; cancelled while it waits, it never runs and gets no answer. Its
// answer then holds exactly its bytes until the hold goes.
TEST_F(JobTest, ACallWaitsForRoomForItsAnswerBeforeItRuns) {
  std::atomic<int> ran{0};
  server.AddTool(tool::Tool{.name = "big",
                            .handler = [&ran](const cliutil::Context&, const json&) {
                              ++ran;
                              return tool::ToolResult::Text("answer");
                            },
                            .answer_room = 1000});
  ByteBudget answers(1000);
  CallTracker calls;
  ByteBudget::Hold other(&answers);
  ASSERT_TRUE(other.Resize(1));

  Job cancelled(server, Call(1, "big"), calls, "", {.answers = &answers});
  std::thread canceller([&] { cancelled.Cancel(CallEnd::kClientCancelled); });
  EXPECT_FALSE(cancelled.RunText().has_value());
  canceller.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(cancelled.TakeAnswerHold().size(), 0u);

  Job waiting(server, Call(2, "big"), calls, "", {.answers = &answers});
  std::thread freer([&] { other = ByteBudget::Hold(); });
  auto text = waiting.RunText();
  freer.join();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(ran.load(), 1);
  EXPECT_NE(text->find("\"answer\""), std::string::npos) << *text;
  ByteBudget::Hold held = waiting.TakeAnswerHold();
  EXPECT_EQ(held.size(), text->size());
  EXPECT_EQ(answers.used(), text->size());
  held = ByteBudget::Hold();
  EXPECT_EQ(answers.used(), 0u);
}

TEST_F(JobTest, BatchBounds) {
  json ping{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
  CallTracker calls;
  ByteBudget replies(1 << 20);
  struct Case {
    const char* name;
    std::size_t members;
    JobLimits limits;
    const char* error;  // the start of the one error's message; "" for an answer
  } cases[] = {
      {"within bounds", 10, {}, ""},
      {"too many members", 11, {.max_batch = 10}, "Invalid Request: a batch holds at most 10"},
      {"reply over its bound", 100, {.max_reply = 4000}, "reply too large"},
      {"queued replies over theirs", 100, {.replies = &replies}, "server busy: too many reply bytes"},
  };
  ByteBudget::Hold taken(&replies);
  ASSERT_TRUE(taken.Resize(replies.limit() - 1000));
  for (const Case& c : cases) {
    Job job(server, json::array_t(c.members, ping), calls, "s", c.limits);
    auto out = job.Run();
    ASSERT_TRUE(out.has_value()) << c.name;
    if (*c.error == 0) {
      EXPECT_EQ(out->size(), c.members) << c.name;
    } else {
      EXPECT_EQ((*out)["error"]["message"].get<std::string>().rfind(c.error, 0), 0u) << c.name << ": " << *out;
      EXPECT_EQ(job.TakeReplyHold().size(), 0u) << c.name;
    }
  }
  EXPECT_EQ(replies.used(), replies.limit() - 1000);
}

TEST_F(JobTest, AStopOrTheSessionsEndAnswersWithWhyAndEndsABatch) {
  struct Case {
    const char* name;
    std::function<void(CallTracker&, Job&)> end;
    const char* message;
  } cases[] = {
      {"session ended", [](CallTracker& c, Job&) { c.CancelSession("s"); }, "request cancelled: the session ended"},
      {"server stopping", [](CallTracker& c, Job&) { c.CancelAll(); }, "request cancelled: the server is stopping"},
  };
  for (const Case& c : cases) {
    CallTracker calls;
    Job job(server, json::array({Call(1, "wait"), Call(2, "echo", "never")}), calls, "s", {.answer_abandoned = true});
    std::thread ender([&] {
      while (calls.Slots() == 0) std::this_thread::yield();
      c.end(calls, job);
    });
    auto out = job.Run();
    ender.join();
    ASSERT_TRUE(out.has_value()) << c.name;
    ASSERT_TRUE(out->is_array()) << c.name << ": " << *out;
    EXPECT_EQ((*out)[0]["id"], 1) << c.name;
    EXPECT_EQ((*out)[0]["error"]["message"], c.message) << c.name;
    if (std::string(c.name) == "server stopping") {
      // The rest of the batch is not run.
      ASSERT_EQ(out->size(), 2u) << *out;
      EXPECT_EQ((*out)[1]["id"], nullptr);
      EXPECT_EQ((*out)[1]["error"]["message"], c.message);
    }
  }
  // Without answers to abandoned calls (stdio), a stop leaves it unanswered.
  {
    CallTracker calls;
    Job job(server, Call(6, "wait"), calls, "s");
    std::thread ender([&] {
      while (calls.Slots() == 0) std::this_thread::yield();
      calls.CancelAll();
    });
    EXPECT_FALSE(job.Run().has_value());
    ender.join();
  }
  // Cancelled by its client: no answer is due.
  CallTracker calls;
  Job job(server, Call(7, "wait"), calls, "s", {.answer_abandoned = true});
  std::thread ender([&] {
    while (calls.Slots() == 0) std::this_thread::yield();
    calls.HandleCancelNotice("s", Notice(7));
  });
  EXPECT_FALSE(job.Run().has_value());
  ender.join();
}

}  // namespace
}  // namespace kelvrin::mcp
