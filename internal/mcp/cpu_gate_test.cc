#include "internal/mcp/cpu_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace kelvrin::mcp {
namespace {

using std::chrono::steady_clock;
const auto kLong = std::chrono::minutes(5);

TEST(CpuGateTest, OneTurnPerProcessorByDefault) {
  CpuGate gate;
  EXPECT_EQ(gate.turns(), std::max(1u, std::thread::hardware_concurrency()));
}

// Turns taken past the count wait: until one is given back, until their
// deadline, or until their call is cancelled.
TEST(CpuGateTest, TheRestWaitTheirTurnWithinTheirLimit) {
  CpuGate gate(2);
  cliutil::Context ctx;
  auto a = gate.Enter(ctx, steady_clock::now() + kLong);
  auto b = gate.Enter(ctx, steady_clock::now() + kLong);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(gate.taken(), 2u);

  // The deadline passes first.
  auto late = gate.Enter(ctx, steady_clock::now() + std::chrono::milliseconds(30));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(cliutil::ErrDeadlineExceeded()));

  // The call is cancelled while it waits.
  cliutil::Context cancelled;
  std::atomic<bool> waiting{false};
  std::thread canceller([&] {
    while (!waiting) std::this_thread::yield();
    cancelled.Cancel();
  });
  waiting = true;
  auto gone = gate.Enter(cancelled, steady_clock::now() + kLong);
  canceller.join();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(cliutil::ErrCanceled()));
  EXPECT_EQ(gate.taken(), 2u);

  // A turn given back goes to a waiter.
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    auto c = gate.Enter(ctx, steady_clock::now() + kLong);
    entered = c.ok();
  });
  { auto done = std::move(*a); }
  waiter.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(gate.taken(), 1u);  // b's; the waiter's went with it
}

// Turns go to the waiters in the order they came; one that left gives
// its place up.
TEST(CpuGateTest, WaitersAreServedFirstComeFirst) {
  CpuGate gate(1);
  cliutil::Context ctx;
  auto held = gate.Enter(ctx, steady_clock::now() + kLong);
  ASSERT_TRUE(held);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  cliutil::Context leaves;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto turn = gate.Enter(i == 1 ? leaves : ctx, steady_clock::now() + kLong);
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(turn ? i : -i);
    });
    ASSERT_TRUE(testing::Eventually([&] { return gate.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  leaves.Cancel();
  ASSERT_TRUE(testing::Eventually([&] { return gate.waiting() == 3u; }));
  { auto done = std::move(*held); }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{-1, 0, 2, 3}));
  EXPECT_EQ(gate.taken(), 0u);
}

}  // namespace
}  // namespace kelvrin::mcp
