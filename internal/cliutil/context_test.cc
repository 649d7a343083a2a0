#include "internal/cliutil/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelvrin::cliutil {
namespace {

TEST(ContextTest, CancelWakesSleepersAndEndsForGood) {
  Context ctx;
  std::thread sleeper([&] { EXPECT_TRUE(ctx.SleepFor(std::chrono::minutes(5)).Is(ErrCanceled())); });
  ctx.Cancel();
  sleeper.join();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.SleepFor(std::chrono::minutes(5)).Is(ErrCanceled()));
}

TEST(ContextTest, WhoSeesTheEndMayDestroyTheContext) {
  // The owner destroys the context as soon as it sees it end, while the
  // canceller may still be inside Cancel: the canceller must be done with it
  // by then (sanitizer builds report a use after free or a race otherwise).
  for (int i = 0; i < 100; ++i) {
    auto* ctx = new Context();
    std::thread canceller([ctx] { ctx->Cancel(); });
    while (!ctx->Done()) std::this_thread::yield();
    delete ctx;
    canceller.join();
  }
}


// A waiter of its own kind (its own lock and condition variable, asking
// Done() while it holds its lock) is woken by the callback it registered:
// the callback takes the waiter's lock with none of the context's held.
TEST(ContextTest, ACancelCallbackWakesAWaiterOfItsOwnKind) {
  for (bool cancelled_first : {false, true}) {
    Context ctx;
    std::mutex mu;
    std::condition_variable cv;
    if (cancelled_first) ctx.Cancel();
    auto woken = ctx.OnCancel([&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::thread canceller([&] { ctx.Cancel(); });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ctx.Done(); });
    }
    canceller.join();
  }
}

// A callback runs once, at the first Cancel, on the cancelling thread; one
// registered after the cancel runs at once; one let go before never runs.
TEST(ContextTest, CancelCallbacksRunOnceAndNotAfterTheyAreLetGo) {
  Context ctx;
  int ran = 0, dropped = 0;
  std::thread::id ran_on;
  auto kept = ctx.OnCancel([&] {
    ++ran;
    ran_on = std::this_thread::get_id();
  });
  auto gone = ctx.OnCancel([&] { ++dropped; });
  gone.Reset();
  std::thread canceller([&] {
    ctx.Cancel();
    ctx.Cancel();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
  });
  canceller.join();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  // The deadline runs none (nothing keeps time for it): it is told instead.
  Context timed;
  const auto at = std::chrono::steady_clock::now();
  auto none = timed.OnCancel([&] { ++late; });
  timed.SetDeadline(at);
  EXPECT_TRUE(timed.Err().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(timed.Deadline(), at);
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(Context().Deadline().has_value());
}

// Letting go of a callback that runs on another thread waits until it has
// returned; a callback may let go of itself.
TEST(ContextTest, LettingGoOfARunningCallbackWaitsForIt) {
  Context ctx;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false, finished = false;
  auto slow = ctx.OnCancel([&] {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  Context::CancelCallback self;
  self = ctx.OnCancel([&] { self.Reset(); });
  std::thread canceller([&] { ctx.Cancel(); });
  std::thread letting_go([&] {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return started; });
    }
    slow.Reset();
    std::lock_guard lock(mu);
    EXPECT_TRUE(finished) << "let go while it still ran";
  });
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  letting_go.join();
  canceller.join();
}

// Whoever sees the end may let go of its callbacks and destroy the context
// while the canceller still runs other callbacks (sanitizer builds report a
// use after free or a race otherwise).
TEST(ContextTest, WhoSeesTheEndMayDestroyTheContextWhileCallbacksRun) {
  for (int i = 0; i < 100; ++i) {
    auto* ctx = new Context();
    std::atomic<int> ran{0};
    auto first = ctx->OnCancel([&] { ++ran; });
    auto second = ctx->OnCancel([&] { ++ran; });
    std::thread canceller([ctx] { ctx->Cancel(); });
    while (!ctx->Done()) std::this_thread::yield();
    first.Reset();
    second.Reset();
    delete ctx;
    canceller.join();
    EXPECT_LE(ran.load(), 2);
  }
}

}  // namespace
}  // namespace kelvrin::cliutil
