#include "internal/mcp/cpu_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace kelvrin::mcp
