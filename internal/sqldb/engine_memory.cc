#include "internal/sqldb/engine_memory.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/sqldb/engine_block.h"
#include "internal/sqldb/sqlite_table.h"
#include "internal/sqldb/test_hooks.h"

namespace kelvrin::sqldb {

namespace {

// The library's own allocator methods; the counting ones keep its setup and
// do their work with the C library's allocator directly, so that a budget
// counts what the allocator holds for each block (its usable size), not
// what the engine asked for.
sqlite3_mem_methods g_base{};
std::atomic<bool> g_installed{false};
std::atomic<void (*)()> g_allocation_hook{nullptr};

thread_local MemoryBudget* t_budget = nullptr;

}  // namespace

struct BudgetAccess {
  // True when `more` bytes still fit.
  static bool Fits(MemoryBudget* b, int64_t more) {
    if (more <= 0 || b->used_.load(std::memory_order_relaxed) + more <= b->limit_) return true;
    b->refused_.store(true, std::memory_order_relaxed);
    return false;
  }
  static void Add(MemoryBudget* b, int64_t bytes) { b->used_.fetch_add(bytes, std::memory_order_relaxed); }
};

namespace {

// Each block carries, in front of what the engine gets, the size the engine
// asked for: that is the size the engine is told the block has. Were it told
// the allocator's usable size, which depends on the heap's layout, the
// engine's string builders would size their buffers by it, and a result at
// a length limit would come out as a value one time and as an error the next.
// (The layout is engine_block.h's.)
constexpr size_t kHeader = detail::kBlockHeader;

void* Base(void* p) { return detail::BlockBase(p); }

int AskedSize(void* p) {
  int64_t n;
  std::memcpy(&n, Base(p), sizeof n);
  return static_cast<int>(n);
}

// The engine's view of a block the allocator gave, `n` bytes asked.
void* Give(void* base, int n) {
  if (base == nullptr) return nullptr;
  const int64_t asked = n;
  std::memcpy(base, &asked, sizeof asked);
  return static_cast<char*>(base) + kHeader;
}

int64_t Held(void* base) { return static_cast<int64_t>(malloc_usable_size(base)); }

void* CountingMalloc(int n) {
  if (n < 0) return nullptr;
  const size_t bytes = static_cast<size_t>(n) + kHeader;
  MemoryBudget* b = t_budget;
  if (b == nullptr) return Give(std::malloc(bytes), n);
  if (auto hook = g_allocation_hook.load(std::memory_order_relaxed)) hook();
  if (!BudgetAccess::Fits(b, static_cast<int64_t>(bytes))) return nullptr;
  void* base = std::malloc(bytes);
  if (base != nullptr) BudgetAccess::Add(b, Held(base));
  return Give(base, n);
}

void CountingFree(void* p) {
  if (p == nullptr) return;
  void* base = Base(p);
  if (MemoryBudget* b = t_budget) BudgetAccess::Add(b, -Held(base));
  std::free(base);
}

void* CountingRealloc(void* p, int n) {
  if (p == nullptr) return CountingMalloc(n);
  if (n < 0) return nullptr;
  const size_t bytes = static_cast<size_t>(n) + kHeader;
  void* base = Base(p);
  MemoryBudget* b = t_budget;
  if (b == nullptr) return Give(std::realloc(base, bytes), n);
  const int64_t old = Held(base);
  if (!BudgetAccess::Fits(b, static_cast<int64_t>(bytes) - old)) return nullptr;
  void* grown = std::realloc(base, bytes);
  if (grown == nullptr) return nullptr;
  BudgetAccess::Add(b, Held(grown) - old);
  return Give(grown, n);
}

}  // namespace


MemoryScope::MemoryScope(MemoryBudget* budget) : previous_(t_budget) { t_budget = budget; }

MemoryScope::~MemoryScope() { t_budget = previous_; }

void InstallCountingAllocator(const SqliteApi& api) {
  // Once only: a second time the library's methods are already ours, and
  // taking them as the base would make each allocation call itself.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  if (g_installed.load()) return;
  sqlite3_mem_methods base{};
  if (api.config(SQLITE_CONFIG_GETMALLOC, &base) != SQLITE_OK || base.xMalloc == nullptr ||
      base.xMalloc == CountingMalloc) {
    return;
  }
  g_base = base;
  sqlite3_mem_methods counting = g_base;
  counting.xMalloc = CountingMalloc;
  counting.xFree = CountingFree;
  counting.xRealloc = CountingRealloc;
  counting.xSize = AskedSize;
  // The library's own count of the memory in use takes one lock for the
  // whole process at every allocation and free, so that queries on every
  // processor at once wait on each other for most of their time; the
  // budgets above count per query without it.
  (void)api.config(SQLITE_CONFIG_MEMSTATUS, 0);
  if (api.config(SQLITE_CONFIG_MALLOC, &counting) == SQLITE_OK) g_installed.store(true);
}

bool CountingAllocatorInstalled() { return g_installed.load(); }

void SetAllocationHookForTest(void (*hook)()) { g_allocation_hook.store(hook); }

}  // namespace kelvrin::sqldb
