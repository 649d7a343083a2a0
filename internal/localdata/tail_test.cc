/*
 * Tests tail with fakes in place of the API and the signals. FakeTailGetter records every
 * requested path and replays its answers in order, repeating the last one. ScriptedWaiter hands
 * out queued events and then kSignal, so a following loop always ends. kNow pins every timestamp
 * to kStamp. Other tests cover the real signal waiter on its own thread, resource-name checking,
 * and the command run without a resource through LocalTree.
 */
#include "internal/localdata/tail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "internal/localdata/localdata_testing.h"

namespace kelvrin::localdata {

namespace {

using ::testing::HasSubstr;

class FakeTailGetter : public tailGetter {
 public:
  explicit FakeTailGetter(std::vector<Result<std::string>> answers) : answers_(std::move(answers)) {}
  Result<std::string> Get(const cliutil::Context&, std::string_view path,
                          const client::Params& params) override {
    paths.emplace_back(path);
    EXPECT_TRUE(params.empty());
    // The index stops at the last answer, so with one answer and three calls every call gets
    // answers_[0].
    size_t i = std::min(paths.size() - 1, answers_.size() - 1);
    return answers_[i];
  }
  std::vector<std::string> paths;

 private:
  std::vector<Result<std::string>> answers_;
};

class ScriptedWaiter : public tailWaiter {
 public:
  explicit ScriptedWaiter(std::deque<Event> events) : events_(std::move(events)) {}
  Event Wait() override {
    // An empty queue ends any following loop with a signal.
    if (events_.empty()) return Event::kSignal;
    Event e = events_.front();
    events_.pop_front();
    return e;
  }

 private:
  std::deque<Event> events_;
};

const auto kNow = [] {
  return std::chrono::system_clock::time_point{} + std::chrono::seconds(1714557600);
};
// kStamp is kNow in the RFC 3339 form that fetchAndEmit writes, with the end of the line.
constexpr char kStamp[] = "\"timestamp\":\"2024-05-01T10:00:00Z\"}\n";

TEST(Tail, EventsPerItemAndWholeAnswers) {
  struct Case {
    std::string answer;
    std::string events;
  } cases[] = {
      {R"([{"b":2,"a":1.50},{"z":"<"}])",
       std::string("{\"data\":{\"b\":2,\"a\":1.50},\"event\":\"data\",") + kStamp +
           "{\"data\":{\"z\":\"\\u003c\"},\"event\":\"data\"," + kStamp},
      {R"({"one":true})", std::string("{\"data\":{\"one\":true},\"event\":\"data\",") + kStamp},
      {"[]", ""},
      {"[ 1, [2,3], \"a,]\" ]", std::string("{\"data\":1,\"event\":\"data\",") + kStamp +
                                    "{\"data\":[2,3],\"event\":\"data\"," + kStamp +
                                    "{\"data\":\"a,]\",\"event\":\"data\"," + kStamp},
  };
  for (const auto& c : cases) {
    FakeTailGetter g({c.answer});
    command::StringWriter out;
    ASSERT_FALSE(fetchAndEmit(cliutil::Context::Background(), g, "/offers", out, kNow)) << c.answer;
    EXPECT_EQ(out.str(), c.events);
    EXPECT_EQ(g.paths, std::vector<std::string>{"/offers"});
  }
  // A non-JSON answer is an error, and nothing is written.
  FakeTailGetter bad({std::string("<html>")});
  command::StringWriter out;
  EXPECT_TRUE(fetchAndEmit(cliutil::Context::Background(), bad, "/offers", out, kNow));
  EXPECT_EQ(out.str(), "");
}

TEST(Tail, FollowPollsOnTicksUntilASignal) {
  // The first call fails, the second gives one item, and the third fails. Two ticks and a signal
  // make three calls, so only the second call's item reaches out.
  FakeTailGetter g({Result<std::string>(Error("boom")), std::string("[{\"id\":1}]"),
                    Result<std::string>(Error("again"))});
  ScriptedWaiter w({tailWaiter::Event::kTick, tailWaiter::Event::kTick, tailWaiter::Event::kSignal});
  command::StringWriter out, err;
  Error e = runTailLoop(cliutil::Context::Background(), g, "offers", std::chrono::seconds(10), true,
                        out, err, &w, kNow);
  EXPECT_FALSE(e);
  EXPECT_EQ(g.paths.size(), 3u);
  EXPECT_EQ(out.str(), std::string("{\"data\":{\"id\":1},\"event\":\"data\",") + kStamp);
  EXPECT_EQ(err.str(),
            "Tailing offers every 10s (Ctrl+C to stop)\n"
            "warning: initial fetch failed: boom\n"
            "warning: poll failed: again\n"
            "\nShutting down gracefully...\n");
}

TEST(Tail, SinglePollSucceedsEvenWhenItFails) {
  FakeTailGetter g({Result<std::string>(Error("down"))});
  // With follow off, the queued tick is never taken, and only the initial fetch runs.
  ScriptedWaiter w({tailWaiter::Event::kTick});
  command::StringWriter out, err;
  EXPECT_FALSE(runTailLoop(cliutil::Context::Background(), g, "offers", std::chrono::seconds(10),
                           false, out, err, &w, kNow));
  EXPECT_EQ(g.paths.size(), 1u);
  EXPECT_EQ(err.str(), "warning: initial fetch failed: down\n");
}

// A zero interval still follows: the warning is printed, and the loop only waits for the signal.
TEST(Tail, NonPositiveIntervalWaitsOnlyForTheSignal) {
  FakeTailGetter g({std::string("[]")});
  ScriptedWaiter w({tailWaiter::Event::kSignal});
  command::StringWriter out, err;
  EXPECT_FALSE(runTailLoop(cliutil::Context::Background(), g, "offers", std::chrono::seconds(0),
                           true, out, err, &w, kNow));
  EXPECT_THAT(err.str(), HasSubstr("warning: --interval is not positive"));
  EXPECT_EQ(g.paths.size(), 1u);
}

TEST(Tail, SignalWaiterTakesARealSignal) {
  auto w = newSignalTailWaiter(std::chrono::hours(1));
  // The waiter has blocked SIGTERM, so the raised signal stays pending and Wait takes it long
  // before the hour-long tick.
  ASSERT_EQ(raise(SIGTERM), 0);  // blocked: stays pending for the waiter
  EXPECT_EQ(w->Wait(), tailWaiter::Event::kSignal);
  // A 1ns interval is already due at the first Wait, so a tick comes back at once.
  auto ticking = newSignalTailWaiter(std::chrono::nanoseconds(1));
  EXPECT_EQ(ticking->Wait(), tailWaiter::Event::kTick);
  // A signal nobody waited for is taken when the waiter ends.
  ASSERT_EQ(raise(SIGINT), 0);
}

// The valid names keep their slashes and marks. The refused list covers a query, a fragment, dot
// segments, empty segments, a leading or trailing slash, a percent escape, a space and a
// backslash.
TEST(Tail, ResourceNamesStayInThePath) {
  EXPECT_EQ(*resourceRequestPath("offers"), "/offers");
  EXPECT_EQ(*resourceRequestPath("v1/client/offers"), "/v1/client/offers");
  EXPECT_EQ(*resourceRequestPath("publisher-users_2.x~"), "/publisher-users_2.x~");
  for (const char* bad : {"", "offers?user_id=1", "a#b", "../admin", "a/./b", "a//b", "/a", "a/",
                          "a%2Fb", "a b", "a\\b"}) {
    EXPECT_FALSE(resourceRequestPath(bad).ok()) << bad;
  }
  EXPECT_EQ(resourceRequestPath("a?b").error().message(),
            "invalid resource name \"a?b\": only letters, digits, '-', '_', '.', '~' and '/' are "
            "allowed");
}

// With --json the list is printed and the exit status is 0; the indented output also shows the
// list order. Without --json the same call fails with status 1 and the usage message.
TEST(Tail, NoResource) {
  testing::LocalTree tree;
  tree.Add(newTailCmd(tree.flags()));
  auto json = tree.Run({"tail", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_THAT(json.out, HasSubstr("\"note\": \"tail requires a resource name; pass one of the "
                                  "listed names\""));
  EXPECT_THAT(json.out, HasSubstr("\"management-apps\",\n    \"offers\""));
  testing::LocalTree plain;
  plain.Add(newTailCmd(plain.flags()));
  auto r = plain.Run({"tail"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.message, "resource name required (e.g., 'tail messages')");
}

}  // namespace
}  // namespace kelvrin::localdata
