// Turns on the processors for work that keeps one busy (the local-data
// queries): at most one such piece of work per processor runs at once; the
// rest wait their turn in the order they came, as long as their own time
// limit allows and until their call is cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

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
    Turn(Turn&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Turn& operator=(Turn&& o) noexcept;
    ~Turn() { Release(); }

   private:
    friend class CpuGate;
    explicit Turn(CpuGate* gate) : gate_(gate) {}
    void Release();
    CpuGate* gate_ = nullptr;
  };

  // Waits for a turn until `deadline`. The context's error when it ends
  // first, cliutil::ErrDeadlineExceeded() when the deadline passes first.
  Result<Turn> Enter(const cliutil::Context& ctx, std::chrono::steady_clock::time_point deadline);

  std::size_t turns() const { return turns_; }
  // Turns taken now, and works waiting for one.
  std::size_t taken() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  void Release();

  const std::size_t turns_;
  mutable std::mutex mu_;
  std::size_t taken_ = 0;
  std::list<Waiter*> waiting_;  // first come first
};

}  // namespace kelvrin::mcp
