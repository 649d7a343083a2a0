// Turns on the processors for work that keeps one busy (the local-data
// queries): at most one such piece of work per processor runs at once; the
// rest wait their turn, as long as their own time limit allows and until
// their call is cancelled.
//
// Turns are shared out by session (the owner of the work's context), so
// that one session's queue never holds back another session's query:
//  - one session holds at most all turns but one, so that a turn is always
//    left for a session that comes while it presses (work of no session,
//    owner "", is a server's only client: it may hold every turn);
//  - a turn that frees goes to the waiting session that holds the fewest,
//    among those the one served least recently; a session's own works go
//    in the order they came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/cliutil/context.h"

namespace kelvrin::mcp {

class CpuGate {
 public:
  // `turns` at once; 0 means one per processor.
  explicit CpuGate(std::size_t turns = 0);
  CpuGate(const CpuGate&) = delete;
  CpuGate& operator=(const CpuGate&) = delete;

  // A turn taken; given back when destroyed.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept : gate_(o.gate_), session_(std::move(o.session_)) { o.gate_ = nullptr; }
    Turn& operator=(Turn&& o) noexcept;
    ~Turn() { Release(); }

   private:
    friend class CpuGate;
    Turn(CpuGate* gate, std::string session) : gate_(gate), session_(std::move(session)) {}
    void Release();
    CpuGate* gate_ = nullptr;
    std::string session_;
  };

  // Waits for a turn of the context's owner until `deadline`. The
  // context's error when it ends first, cliutil::ErrDeadlineExceeded() when
  // the deadline passes first.
  Result<Turn> Enter(const cliutil::Context& ctx, std::chrono::steady_clock::time_point deadline);

  std::size_t turns() const { return turns_; }
  // Turns taken now, and works waiting for one (in all, or of a session).
  std::size_t taken() const;
  std::size_t taken(std::string_view session) const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  struct Session {
    std::size_t running = 0;
    std::uint64_t served = 0;  // when it was last given a turn (0: never)
    std::uint64_t since = 0;   // when its first waiter came
    std::deque<Waiter*> waiting;  // in the order they came
  };
  using Sessions = std::map<std::string, Session, std::less<>>;

  void Release(const std::string& session);
  // Gives the free turns to the waiters they are due to.
  void Grant();
  bool MayTake(const Sessions::value_type& s) const;
  void Forget(Sessions::iterator s);

  const std::size_t turns_;
  mutable std::mutex mu_;
  std::size_t taken_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t clock_ = 0;
  // Sessions holding a turn or waiting for one.
  Sessions sessions_;
};

}  // namespace kelvrin::mcp
