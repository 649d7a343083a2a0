// The engine's own memory, counted per connection. Every allocation SQLite
// makes goes through a counting allocator; while a thread works on a
// connection that has a budget (a MemoryScope), what the engine allocates
// and frees there counts against that budget, and an allocation that would
// take it past its limit is refused: the engine then fails the statement
// with SQLITE_NOMEM, which the connection reports as the memory limit.
//
// A connection is used by one thread at a time and every engine call on it
// runs inside its scope, so a budget's count is what the engine holds for
// that connection: its page cache, the statement it compiles or runs, and
// that statement's sorts and temporary tables.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvrin::sqldb {

struct SqliteApi;

class MemoryBudget {
 public:
  explicit MemoryBudget(int64_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  int64_t limit() const { return limit_; }
  // Bytes held now (the allocator's own sizes).
  int64_t used() const { return used_.load(std::memory_order_relaxed); }
  // True when an allocation was refused since the last call, which clears
  // it. (The engine goes without some allocations and answers otherwise;
  // the connection fails every statement that had one refused:
  // Conn::RefusedMemory.)
  bool TakeRefused() { return refused_.exchange(false, std::memory_order_relaxed); }

 private:
  friend struct BudgetAccess;
  const int64_t limit_;
  std::atomic<int64_t> used_{0};
  std::atomic<bool> refused_{false};
};

// Counts what the engine allocates on this thread against `budget` (none:
// nothing is counted) until destroyed; scopes nest.
class MemoryScope {
 public:
  explicit MemoryScope(MemoryBudget* budget);
  ~MemoryScope();
  MemoryScope(const MemoryScope&) = delete;
  MemoryScope& operator=(const MemoryScope&) = delete;

 private:
  MemoryBudget* previous_;
};

// Puts the counting allocator into the library. It must come before the
// library is first used (opening a connection initializes it); later it
// fails and budgets cannot be kept (CountingAllocatorInstalled says so).
// Once it is in, a further call does nothing.
void InstallCountingAllocator(const SqliteApi& api);
bool CountingAllocatorInstalled();


}  // namespace kelvrin::sqldb
