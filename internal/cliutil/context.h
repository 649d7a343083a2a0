// Cancellation for long waits and transfers. A Context is handed down by
// reference; cancelling it (from a signal handler thread, a test or a
// deadline) wakes every sleep that waits on it and makes transfers stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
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

 private:
  Error ErrLocked() const;
  const std::string owner_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Injectable time: the clock gives "now", the sleeper waits (and returns the
// context's error when the context ends first). Tests replace both so that
// nothing really waits.
using ClockFunc = std::function<std::chrono::system_clock::time_point()>;
using SleepFunc = std::function<Error(const Context&, std::chrono::nanoseconds)>;

ClockFunc SystemClock();
SleepFunc RealSleeper();

}  // namespace kelvrin::cliutil
