#include "internal/base/kept_threads.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvrin::base {
namespace {

constexpr auto kLong = std::chrono::hours(1);

// Waits (up to a long while) until `done` holds.
bool Until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Work that waits for its release; it tells when it started and on which
// thread it ran.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int ended = 0;
  bool open = false;
  std::thread::id last;
  std::function<void()> Work() {
    return [this] {
      std::unique_lock<std::mutex> lock(mu);
      ++started;
      last = std::this_thread::get_id();
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      ++ended;
      cv.notify_all();
    };
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitEnded(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return ended >= n; });
  }
  bool WaitStarted(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return started >= n; });
  }
  std::thread::id Last() {
    std::lock_guard<std::mutex> lock(mu);
    return last;
  }
};

// Work handed over while a thread waits runs on that thread, and needs no
// new one: it runs while no thread can be started. With none waiting and
// none to be had, the work is dropped unrun with an error.
TEST(KeptThreadsTest, WorkGoesToAWaitingThreadElseToANewOne) {
  KeptThreads threads(2, kLong);
  Gate first;
  first.Open();
  ASSERT_FALSE(threads.Run(first.Work()));
  ASSERT_TRUE(first.WaitEnded(1));
  ASSERT_TRUE(Until([&] { return threads.idle() == 1; }));

  Gate second;
  FailThreadStartsForTest(1);
  ASSERT_FALSE(threads.Run(second.Work()));
  ASSERT_TRUE(second.WaitStarted(1));
  FailThreadStartsForTest(0);
  EXPECT_EQ(second.Last(), first.Last());
  EXPECT_EQ(threads.idle(), 0u);
  EXPECT_EQ(threads.alive(), 1u);

  // The one thread is busy: a new one is needed, and none can be had.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> gone = held;
  FailThreadStartsForTest(1);
  Error err = threads.Run([held = std::move(held)] { ++*held; });
  EXPECT_EQ(err.message(), "cannot start a thread: Resource temporarily unavailable");
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(threads.alive(), 1u);

  second.Open();
  ASSERT_TRUE(second.WaitEnded(1));
  ASSERT_TRUE(Until([&] { return threads.idle() == 1; }));
}

// What the work holds goes when it ends, before its thread waits.
TEST(KeptThreadsTest, AWaitingThreadHoldsNothingOfItsWork) {
  KeptThreads threads(1, kLong);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> gone = held;
  ASSERT_FALSE(threads.Run([held = std::move(held)] { ++*held; }));
  ASSERT_TRUE(Until([&] { return threads.idle() == 1; }));
  EXPECT_TRUE(gone.expired());
}

// Past the bound, threads that finish end instead of waiting; a waiting
// thread ends after its time with no work.
TEST(KeptThreadsTest, AtMostTheBoundWaitAndNoneForLong) {
  {
    KeptThreads threads(2, kLong);
    Gate gate;
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(threads.Run(gate.Work()));
    ASSERT_TRUE(gate.WaitStarted(5));
    EXPECT_EQ(threads.alive(), 5u);
    gate.Open();
    ASSERT_TRUE(gate.WaitEnded(5));
    ASSERT_TRUE(Until([&] { return threads.alive() == 2; }));
    EXPECT_EQ(threads.idle(), 2u);
    // A lower bound lets those past it go now, and keeps no more.
    threads.KeepAtMost(1);
    EXPECT_EQ(threads.idle(), 1u);
    ASSERT_TRUE(Until([&] { return threads.alive() == 1; }));
    threads.KeepAtMost(0);
    EXPECT_EQ(threads.idle(), 0u);
    ASSERT_TRUE(Until([&] { return threads.alive() == 0; }));
    Gate more;
    more.Open();
    ASSERT_FALSE(threads.Run(more.Work()));
    ASSERT_TRUE(more.WaitEnded(1));
    ASSERT_TRUE(Until([&] { return threads.alive() == 0; }));
    EXPECT_EQ(threads.idle(), 0u);
  }
  KeptThreads brief(2, std::chrono::milliseconds(1));
  Gate gate;
  gate.Open();
  ASSERT_FALSE(brief.Run(gate.Work()));
  ASSERT_TRUE(gate.WaitEnded(1));
  ASSERT_TRUE(Until([&] { return brief.alive() == 0; }));
  EXPECT_EQ(brief.idle(), 0u);
}

}  // namespace
}  // namespace kelvrin::base
