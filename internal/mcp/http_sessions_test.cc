#include "internal/mcp/http_sessions.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kelvrin::mcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

class SessionTableTest : public ::testing::Test {
 protected:
  SessionTable Table(SessionTable::Limits limits) {
    return SessionTable(
        limits, [this] { return now; },
        [this](const std::string& id) {
          if (calling.count(id)) return SessionTable::Holds::kCall;
          return streaming.count(id) ? SessionTable::Holds::kStream : SessionTable::Holds::kNothing;
        },
        [this](const std::string& id) { ended.push_back(id); });
  }

  SessionTable::Clock::time_point now{};
  std::set<std::string> calling;    // sessions with a call running
  std::set<std::string> streaming;  // sessions with an event stream open
  std::vector<std::string> ended;
};

TEST_F(SessionTableTest, IdleSessionsExpireUnlessBusy) {
  SessionTable t = Table({.max_sessions = 10, .idle = minutes(30)});
  std::string a = t.Open(), b = t.Open(), c = t.Open(), d = t.Open();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  calling.insert(b);
  streaming.insert(d);
  now += minutes(20);
  EXPECT_EQ(t.Use(c), SessionTable::Found::kOpen);  // used: its idle time starts again
  now += minutes(11);
  EXPECT_EQ(t.Use(a), SessionTable::Found::kExpired);
  EXPECT_EQ(t.Use(b), SessionTable::Found::kOpen);  // a call running: kept however long
  EXPECT_EQ(t.Use(d), SessionTable::Found::kOpen);  // a stream open: kept however long
  EXPECT_EQ(t.Use(c), SessionTable::Found::kOpen);
  EXPECT_EQ(t.Use("0123"), SessionTable::Found::kUnknown);
  EXPECT_EQ(ended, std::vector<std::string>{a});
  // Touch keeps a session as use does.
  calling.clear();
  streaming.clear();
  now += minutes(29);
  t.Touch(b);
  now += minutes(2);
  t.Sweep();
  EXPECT_TRUE(t.Contains(b));
  EXPECT_FALSE(t.Contains(c));
  EXPECT_FALSE(t.Contains(d));
}

// A full table never refuses a new session: the least recently used
// session without a running call ends for it, however recently it was
// used, and its client learns so from a 404 (kExpired).
TEST_F(SessionTableTest, PastTheCapTheLeastRecentlyUsedSessionWithoutACallGivesWay) {
  struct Case {
    const char* name;
    std::vector<std::string> calling;    // of a, b, c
    std::vector<std::string> streaming;  // of a, b, c
    const char* ends;                    // "" when none can
  } cases[] = {
      {"all idle: the least recently used", {}, {}, "a"},
      {"a call running pins it", {"a"}, {}, "b"},
      {"an open stream does not pin", {}, {"a"}, "a"},
      {"calls pin, streams do not", {"a"}, {"b", "c"}, "b"},
      {"every session has a call running", {"a", "b", "c"}, {}, ""},
  };
  for (const Case& k : cases) {
    calling.clear();
    streaming.clear();
    ended.clear();
    SessionTable t = Table({.max_sessions = 3, .idle = minutes(30)});
    std::map<std::string, std::string> id;
    for (const char* name : {"a", "b", "c"}) {
      id[name] = t.Open();
      now += milliseconds(10);  // well within any idle time
    }
    for (const auto& n : k.calling) calling.insert(id[n]);
    for (const auto& n : k.streaming) streaming.insert(id[n]);
    std::string d = t.Open();
    EXPECT_EQ(d.size(), 32u) << k.name;
    EXPECT_TRUE(t.Contains(d)) << k.name;
    if (*k.ends == 0) {
      EXPECT_TRUE(ended.empty()) << k.name;
      EXPECT_EQ(t.size(), 4u) << k.name;  // past the cap by the sessions running calls
      continue;
    }
    EXPECT_EQ(ended, std::vector<std::string>{id[k.ends]}) << k.name;
    EXPECT_EQ(t.Use(id[k.ends]), SessionTable::Found::kExpired) << k.name;
    EXPECT_EQ(t.size(), 3u) << k.name;
  }
}

// Use keeps a session out of the way: the order is that of last use.
TEST_F(SessionTableTest, UseAndTouchMoveASessionToTheEndOfTheLine) {
  SessionTable t = Table({.max_sessions = 3, .idle = minutes(30)});
  std::string a = t.Open(), b = t.Open(), c = t.Open();
  EXPECT_EQ(t.Use(a), SessionTable::Found::kOpen);
  t.Touch(b);
  std::string d = t.Open();
  EXPECT_EQ(ended, std::vector<std::string>{c});
  std::string e = t.Open();
  EXPECT_EQ(ended, (std::vector<std::string>{c, a}));
  EXPECT_TRUE(t.Contains(b) && t.Contains(d) && t.Contains(e));
}

TEST_F(SessionTableTest, EndByTheClientIsNotExpiry) {
  SessionTable t = Table({});
  std::string a = t.Open();
  EXPECT_TRUE(t.End(a));
  EXPECT_FALSE(t.End(a));
  EXPECT_EQ(ended, std::vector<std::string>{a});
  EXPECT_EQ(t.Use(a), SessionTable::Found::kUnknown);
}

}  // namespace
}  // namespace kelvrin::mcp
