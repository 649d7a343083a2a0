// Memory a burst of calls freed goes back to the kernel once the server is
// quiet. The allocator keeps what calls free for the calls to come; a server
// that then waits for hours would hold the memory of its busiest moment.
//
//   HandBackWhenQuiet handBack;
//   CallTracker calls(..., [&handBack] { handBack.Idle(); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kelvrin::mcp {

// How long the server stays without a call before it hands memory back: a
// client that makes one call after another is not idle, and the last
// answers are written and freed meanwhile.
inline constexpr std::chrono::milliseconds kQuietBeforeHandBack = std::chrono::seconds(1);

class HandBackWhenQuiet {
 public:
  // `hand_back` runs on a thread of its own, once per quiet period: `quiet`
  // after the last Idle with none after it.
  explicit HandBackWhenQuiet(std::chrono::milliseconds quiet = kQuietBeforeHandBack,
                             std::function<void()> hand_back = nullptr);
  // Waits for a hand-back that runs right now; one not yet due is dropped.
  ~HandBackWhenQuiet();
  HandBackWhenQuiet(const HandBackWhenQuiet&) = delete;
  HandBackWhenQuiet& operator=(const HandBackWhenQuiet&) = delete;

  // The last running call ended (from any thread; quick, takes no other
  // lock, so it may run under the caller's own).
  void Idle();

 private:
  void Run();

  const std::chrono::milliseconds quiet_;
  const std::function<void()> hand_back_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point last_idle_;
  std::thread thread_;
};

}  // namespace kelvrin::mcp
