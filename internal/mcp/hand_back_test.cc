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

// A clock that stands still until the test moves it.
struct FakeClock {
  std::mutex mu;
  std::chrono::steady_clock::time_point now{};
  void Set(milliseconds t) {
    std::lock_guard<std::mutex> lock(mu);
    now = std::chrono::steady_clock::time_point{} + t;
  }
  HandBackWhenQuiet::Clock Func() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu);
      return now;
    };
  }
};

// The time moves to `t`; returns once the thread has looked at it.
void MoveTo(FakeClock& clock, HandBackWhenQuiet& handBack, milliseconds t) {
  clock.Set(t);
  std::size_t looks = handBack.Looks();
  handBack.Wake();
  ASSERT_TRUE(handBack.WaitLooks(looks));
}

// A call that starts inside the quiet period drops the hand-back it would
// have ended; the quiet period after that call hands back once.
TEST(HandBackWhenQuietTest, ACallStartingInsideTheQuietPeriodDropsItsHandBack) {
  Counter count;
  FakeClock clock;
  {
    HandBackWhenQuiet handBack(std::chrono::seconds(1), [&] { count.Add(); }, clock.Func());
    handBack.Idle();                                   // t = 0: the last call ended
    MoveTo(clock, handBack, milliseconds(500));
    handBack.Busy();                                   // t = 0.5 s: a call starts
    MoveTo(clock, handBack, milliseconds(5000));       // it runs long past the quiet period
    EXPECT_EQ(count.now(), 0);
    handBack.Idle();                                   // t = 5 s: it ends
    MoveTo(clock, handBack, milliseconds(5999));
    EXPECT_EQ(count.now(), 0);
    clock.Set(milliseconds(6000));
    handBack.Wake();
    ASSERT_TRUE(count.WaitFor(1));
    MoveTo(clock, handBack, milliseconds(60000));
  }
  EXPECT_EQ(count.now(), 1);
}

}  // namespace
}  // namespace kelvrin::mcp
