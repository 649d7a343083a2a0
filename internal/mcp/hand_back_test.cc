#include "internal/mcp/hand_back.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelvrin::mcp {
namespace {

using std::chrono::milliseconds;

// Counts the hand-backs; a test waits for the one it expects.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Add() {
    std::lock_guard<std::mutex> lock(mu);
    ++n;
    cv.notify_all();
  }
  bool WaitFor(int want) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return n >= want; });
  }
  int now() {
    std::lock_guard<std::mutex> lock(mu);
    return n;
  }
};

TEST(HandBackWhenQuietTest, EachQuietSpellAfterCallsHandsBackOnce) {
  Counter count;
  {
    HandBackWhenQuiet handBack(milliseconds(0), [&] { count.Add(); });
    handBack.Idle();
    ASSERT_TRUE(count.WaitFor(1));
    handBack.Idle();
    ASSERT_TRUE(count.WaitFor(2));
  }
  EXPECT_EQ(count.now(), 2);
}

// Before the quiet spell has passed nothing is handed back: not without a
// call, nor while calls keep ending.
TEST(HandBackWhenQuietTest, NothingBeforeTheServerIsQuiet) {
  Counter count;
  {
    HandBackWhenQuiet never(std::chrono::hours(1), [&] { count.Add(); });
  }
  {
    HandBackWhenQuiet notYet(std::chrono::hours(1), [&] { count.Add(); });
    for (int i = 0; i < 3; ++i) notYet.Idle();
  }
  EXPECT_EQ(count.now(), 0);
}

}  // namespace
}  // namespace kelvrin::mcp
