// Memory a burst of calls freed goes back to the kernel once the server is
// quiet. The allocator keeps what calls free for the calls to come; a server
// that then waits for hours would hold the memory of its busiest moment.
//
//   HandBackWhenQuiet handBack;
//   CallTracker calls(..., [&handBack] { handBack.Idle(); }, [&handBack] { handBack.Busy(); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kelvrin::mcp {

// How long the server stays without a call before it hands memory back: a
// client that makes one call after another is not idle, and the last
// answers are written and freed meanwhile.
inline constexpr std::chrono::milliseconds kQuietBeforeHandBack = std::chrono::seconds(1);

class HandBackWhenQuiet {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `hand_back` runs on a thread of its own, once per quiet period: `quiet`
  // after an Idle with no Busy or Idle after it, as `clock` tells the time
  // (the steady clock when unset). Its thread starts here; when it cannot,
  // each Idle tries again, and while none can start the hand-backs are
  // skipped (memory is kept for the calls to come, as it would be anyway).
  explicit HandBackWhenQuiet(std::chrono::milliseconds quiet = kQuietBeforeHandBack,
                             std::function<void()> hand_back = nullptr, Clock clock = nullptr);
  // Waits for a hand-back that runs right now; one not yet due is dropped.
  ~HandBackWhenQuiet();
  HandBackWhenQuiet(const HandBackWhenQuiet&) = delete;
  HandBackWhenQuiet& operator=(const HandBackWhenQuiet&) = delete;

  // The last running call ended. Both are called from any thread; quick,
  // they take no other lock, so they may run under the caller's own.
  void Idle();
  // A call started while none ran: a hand-back not yet made is dropped.
  void Busy();

  // For a clock that a test moves: the thread looks at the time again, and
  // Looks() counts each time it has looked and found nothing due.
  void Wake();
  std::size_t Looks();
  // Waits until Looks() has passed `n`; false after a long while.
  bool WaitLooks(std::size_t n);

 private:
  void Run();
  // Starts the thread unless it runs (under the lock); false when it cannot.
  bool Start();

  const std::chrono::milliseconds quiet_;
  const std::function<void()> hand_back_;
  const Clock clock_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable looked_;
  bool due_ = false;
  bool waits_for_idle_ = false;  // the thread waits with nothing due
  bool stopping_ = false;
  std::size_t looks_ = 0;
  std::chrono::steady_clock::time_point last_idle_;
  std::optional<std::thread> thread_;
};

}  // namespace kelvrin::mcp
