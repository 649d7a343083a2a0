// Ends statements at their deadline whatever the engine is doing, compiling
// included: one thread of the process calls sqlite3_interrupt on a watched
// connection once its deadline passes or its context ends, and again every
// 100 ms while it stays watched (the engine forgets an interrupt that comes
// just before a statement starts). Once Unwatch returns, no interrupt of
// that watch is made any more, so a connection's next statement is never
// hit by an earlier one's deadline.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/cliutil/context.h"

struct sqlite3;

namespace kelvrin::sqldb {

class Watchdog {
 public:
  // The process's watchdog; its thread starts with a watch and ends after
  // two seconds with nothing to watch, counted from when it looks next (when
  // the interrupt it last waited for was due): a watch that ends before its
  // interrupt is due wakes no thread.
  static Watchdog& Get();

  // Watches `db` until Unwatch with the id returned: it is interrupted at
  // `deadline` (none when it is the epoch), at the deadline `ctx` (when set)
  // had when the watch began, and as soon as `ctx` is cancelled. `db` and
  // `ctx` must stay until Unwatch returns. 0 when its thread cannot start:
  // nothing is watched.
  uint64_t Watch(sqlite3* db, std::chrono::steady_clock::time_point deadline, const cliutil::Context* ctx);
  void Unwatch(uint64_t id);

  static constexpr std::chrono::milliseconds kRepeat{100};

 private:
  Watchdog() = default;
  struct Impl;
  Impl* impl_ = nullptr;
};

}  // namespace kelvrin::sqldb
