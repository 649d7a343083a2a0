#include "internal/cliutil/context.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelvrin::cliutil
