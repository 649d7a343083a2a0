#include "internal/mcp/http_sessions.h"

#include <gtest/gtest.h>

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
        limits, [this] { return now; }, [this](const std::string& id) { return busy.count(id) > 0; },
        [this](const std::string& id) { ended.push_back(id); });
  }

  SessionTable::Clock::time_point now{};
  std::set<std::string> busy;
  std::vector<std::string> ended;
};

TEST_F(SessionTableTest, IdleSessionsExpireUnlessBusy) {
  SessionTable t = Table({.max_sessions = 10, .idle = minutes(30), .kept = minutes(1)});
  std::string a = t.Open(), b = t.Open(), c = t.Open();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  busy.insert(b);
  now += minutes(20);
  EXPECT_EQ(t.Use(c), SessionTable::Found::kOpen);  // used: its idle time starts again
  now += minutes(11);
  EXPECT_EQ(t.Use(a), SessionTable::Found::kExpired);
  EXPECT_EQ(t.Use(b), SessionTable::Found::kOpen);  // busy: kept however long
  EXPECT_EQ(t.Use(c), SessionTable::Found::kOpen);
  EXPECT_EQ(t.Use("0123"), SessionTable::Found::kUnknown);
  EXPECT_EQ(ended, std::vector<std::string>{a});
  // Touch keeps a session as use does.
  busy.clear();
  now += minutes(29);
  t.Touch(b);
  now += minutes(2);
  t.Sweep();
  EXPECT_TRUE(t.Contains(b));
  EXPECT_FALSE(t.Contains(c));
}

TEST_F(SessionTableTest, TheCapReplacesTheLeastRecentlyUsedIdleSessionNotUsedWithinTheKeptTime) {
  SessionTable t = Table({.max_sessions = 3, .idle = minutes(30), .kept = minutes(1)});
  std::string a = t.Open();
  now += milliseconds(10);
  std::string b = t.Open();
  now += milliseconds(10);
  std::string c = t.Open();
  // All used within the kept time: none gives way.
  EXPECT_EQ(t.Open(), "");
  now += minutes(2);
  t.Use(a);
  busy.insert(b);
  // b is the least recently used but busy; c is next.
  std::string d = t.Open();
  EXPECT_FALSE(d.empty());
  EXPECT_EQ(ended, std::vector<std::string>{c});
  EXPECT_EQ(t.Use(c), SessionTable::Found::kExpired);
  EXPECT_TRUE(t.Contains(a) && t.Contains(b) && t.Contains(d));
  EXPECT_EQ(t.size(), 3u);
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
