// Cancellation for long waits and transfers. A Context is handed down by
// reference; cancelling it (from a signal handler thread, a test or a
// deadline) wakes every sleep that waits on it and makes transfers stop,
// and runs the callbacks that waiters of their own kind registered
// (OnCancel) to be woken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/error.h"

namespace kelvrin::cliutil {

// "context canceled" and "context deadline exceeded": recognise with Is().
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  Context() = default;
  // A context of work done for `owner`: a key that shared resources tell
  // their users apart by (the MCP server's session). "" is no one in
  // particular.
  explicit Context(std::string owner) : owner_(std::move(owner)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // A context that is never cancelled.
  static const Context& Background();

  const std::string& owner() const { return owner_; }

  void Cancel();
  // Ends the context at this point in time (steady clock).
  void SetDeadline(std::chrono::steady_clock::time_point deadline);

  // True once the context has ended.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once ended, else an empty error.
  Error Err() const;

  // Sleeps for `d` or until the context ends; returns Err() when it ended.
  Error SleepFor(std::chrono::nanoseconds d) const;

  // The deadline set, if any. No callback runs at it (nothing keeps time for
  // a context): a waiter that must end at the deadline waits until it.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // A callback registered with OnCancel; unregisters it when destroyed or
  // reset. Once that returns, the callback neither runs nor is running on
  // another thread (it is waited for), so whatever it touches may go. It
  // must not outlive its context.
  class CancelCallback {
   public:
    CancelCallback() = default;
    CancelCallback(CancelCallback&& o) noexcept : ctx_(o.ctx_), id_(o.id_) { o.ctx_ = nullptr; }
    CancelCallback& operator=(CancelCallback&& o) noexcept;
    CancelCallback(const CancelCallback&) = delete;
    CancelCallback& operator=(const CancelCallback&) = delete;
    ~CancelCallback() { Reset(); }
    void Reset();

   private:
    friend class Context;
    CancelCallback(const Context* ctx, uint64_t id) : ctx_(ctx), id_(id) {}
    const Context* ctx_ = nullptr;
    uint64_t id_ = 0;
  };
  // Runs `fn` once when the context is cancelled, on the cancelling thread,
  // with no lock of the context held (so `fn` may take the waiter's own
  // lock, which the waiter may hold while it asks Err()); at once, on this
  // thread, when it is cancelled already. Register it before taking a lock
  // that `fn` takes, and drop the handle after letting go of that lock.
  [[nodiscard]] CancelCallback OnCancel(std::function<void()> fn) const;

  // Waits for callbacks still running (a context may be destroyed by
  // whoever saw it end, while the canceller runs the callbacks of others).
  ~Context();

 private:
  Error ErrLocked() const;
  const std::string owner_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  // The callbacks not run yet, in the order they came; the one running and
  // whether Cancel is still running them.
  mutable std::map<uint64_t, std::function<void()>> callbacks_;
  mutable uint64_t next_callback_ = 1;
  uint64_t running_callback_ = 0;
  std::thread::id running_on_;
  bool firing_ = false;
  mutable std::condition_variable fired_;
};

// Injectable time: the clock gives "now", the sleeper waits (and returns the
// context's error when the context ends first). Tests replace both so that
// nothing really waits.
using ClockFunc = std::function<std::chrono::system_clock::time_point()>;
using SleepFunc = std::function<Error(const Context&, std::chrono::nanoseconds)>;

ClockFunc SystemClock();
SleepFunc RealSleeper();

}  // namespace kelvrin::cliutil
