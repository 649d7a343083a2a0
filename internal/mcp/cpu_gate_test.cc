#include "internal/mcp/cpu_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <string>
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
  bool was_waiting = false;
  std::thread canceller([&] {
    // Once the call waits (were it cancelled before, it would never wait).
    was_waiting = testing::Eventually([&] { return gate.waiting() == 1u; });
    cancelled.Cancel();
  });
  auto gone = gate.Enter(cancelled, steady_clock::now() + kLong);
  canceller.join();
  EXPECT_TRUE(was_waiting);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(cliutil::ErrCanceled()));
  EXPECT_EQ(gate.taken(), 2u);

  // A turn given back goes to a waiter.
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    auto c = gate.Enter(ctx, steady_clock::now() + kLong);
    entered = c.ok();
  });
  EXPECT_TRUE(testing::Eventually([&] { return gate.waiting() == 1u; }));
  { auto done = std::move(*a); }
  waiter.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(gate.taken(), 1u);  // b's; the waiter's went with it
}

// Turns go to the waiters in the order they came; one that left gives
// its place up. Each waiter served writes its name down while it holds the
// one turn and gives it back after: the list is the order the gate served
// in, whatever order the threads run in.
TEST(CpuGateTest, WaitersAreServedFirstComeFirst) {
  CpuGate gate(1);
  cliutil::Context ctx;
  auto held = gate.Enter(ctx, steady_clock::now() + kLong);
  ASSERT_TRUE(held);
  std::mutex mu;
  std::vector<int> served;
  std::vector<std::thread> waiters;
  cliutil::Context leaves;
  Error left;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto turn = gate.Enter(i == 1 ? leaves : ctx, steady_clock::now() + kLong);
      if (!turn) {
        left = turn.error();
        return;
      }
      std::lock_guard<std::mutex> lock(mu);
      served.push_back(i);
    });
    ASSERT_TRUE(testing::Eventually([&] { return gate.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  leaves.Cancel();
  waiters[1].join();
  EXPECT_TRUE(left.Is(cliutil::ErrCanceled()));
  EXPECT_EQ(gate.waiting(), 3u);
  { auto done = std::move(*held); }
  for (int i : {0, 2, 3}) waiters[i].join();
  EXPECT_EQ(served, (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(gate.taken(), 0u);
}

// Works of many sessions waiting for one turn: each given back at once
// when it comes; the order they came in is what each test names.
class Waiters {
 public:
  explicit Waiters(CpuGate& gate) : gate_(gate) {}
  ~Waiters() {
    for (auto& t : threads_) t.join();
  }
  // A work of the session comes: it waits, or has its turn, when this
  // returns.
  void Add(const std::string& session, std::string name) {
    const std::size_t before = gate_.waiting() + Order().size();
    threads_.emplace_back([this, session, name = std::move(name)] {
      cliutil::Context ctx(session);
      auto turn = gate_.Enter(ctx, steady_clock::now() + kLong);
      std::lock_guard<std::mutex> lock(mu_);
      order_.push_back(turn ? name : "!" + name);
      turns_.push_back(turn ? std::move(*turn) : CpuGate::Turn());
      done_.notify_all();
    });
    ASSERT_TRUE(testing::Eventually([&] { return gate_.waiting() + Order().size() == before + 1; }));
  }
  // Waits until `n` of them have had their turn.
  void Served(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return order_.size() >= n; });
  }
  void GiveBack(std::size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    turns_[i] = CpuGate::Turn();
  }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> lock(mu_);
    return order_;
  }

 private:
  CpuGate& gate_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<std::string> order_;
  std::vector<CpuGate::Turn> turns_;  // in the order they were given
};

// One session holds all turns but one, however many it asks for: the last
// goes to another session at once. Work of no session (a server with one
// client) may take them all.
TEST(CpuGateTest, OneSessionLeavesATurnToOthers) {
  CpuGate gate(3);
  cliutil::Context a("a"), b("b"), none;
  std::vector<CpuGate::Turn> held;
  auto take = [&](const cliutil::Context& ctx) {
    auto turn = gate.Enter(ctx, steady_clock::now() + kLong);
    ASSERT_TRUE(turn);
    held.push_back(std::move(*turn));
  };
  for (int i = 0; i < 2; ++i) take(a);
  EXPECT_EQ(gate.taken("a"), 2u);
  {
    Waiters more(gate);
    more.Add("a", "a3");
    EXPECT_EQ(gate.taken(), 2u);  // the third turn is free, but not a's
    auto other = gate.Enter(b, steady_clock::now() + kLong);
    ASSERT_TRUE(other);
    EXPECT_EQ(gate.taken(), 3u);
    { auto done = std::move(*other); }
    EXPECT_EQ(gate.waiting(), 1u);  // still all a may hold
    held.pop_back();
    more.Served(1);
    EXPECT_EQ(more.Order(), (std::vector<std::string>{"a3"}));
    more.GiveBack(0);
  }
  held.clear();
  EXPECT_EQ(gate.taken(), 0u);
  for (int i = 0; i < 3; ++i) take(none);
  EXPECT_EQ(gate.taken(), 3u);
  held.clear();
  // With one turn there is nothing to leave: each session takes it in turn.
  CpuGate one(1);
  EXPECT_TRUE(one.Enter(a, steady_clock::now() + kLong));
}

// A turn that frees goes to the session waiting that holds the fewest,
// then to the one served least recently; a session's works go in the
// order they came.
TEST(CpuGateTest, TurnsGoRoundTheSessions) {
  {
    SCOPED_TRACE("one turn: round the sessions, not first come first");
    CpuGate gate(1);
    cliutil::Context x("x");
    auto held = gate.Enter(x, steady_clock::now() + kLong);
    ASSERT_TRUE(held);
    Waiters w(gate);
    for (std::string name : {"a1", "a2", "a3", "b1", "c1", "b2"}) w.Add(name.substr(0, 1), name);
    { auto done = std::move(*held); }
    for (std::size_t i = 0; i < 6; ++i) {
      w.Served(i + 1);
      w.GiveBack(i);
    }
    EXPECT_EQ(w.Order(), (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3"}));
  }
  {
    SCOPED_TRACE("four turns: the session holding the fewest first");
    CpuGate gate(4);
    Waiters w(gate);
    for (std::string name : {"a1", "a2", "a3", "b1"}) w.Add(name.substr(0, 1), name);
    EXPECT_EQ(gate.taken(), 4u);
    w.Add("a", "a4");
    w.Add("b", "b2");
    w.GiveBack(0);  // a1: a holds 2, b 1
    w.Served(5);
    w.GiveBack(1);  // a2: a holds 1, b 2
    w.Served(6);
    EXPECT_EQ(w.Order(), (std::vector<std::string>{"a1", "a2", "a3", "b1", "b2", "a4"}));
    for (std::size_t i = 2; i < 6; ++i) w.GiveBack(i);
  }
}

}  // namespace
}  // namespace kelvrin::mcp
