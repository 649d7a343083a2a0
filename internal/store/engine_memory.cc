#include "internal/store/engine_memory.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>

#include "internal/store/sqlite_api.h"
#include "internal/store/test_hooks.h"

namespace kelvrin::store {

namespace {

// The library's own allocator methods; the counting ones keep its setup and
// do their work with the C library's allocator directly, so that a size is
// what the allocator holds for the block (its usable size), not what the
// engine asked for.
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

int HeldSize(void* p) { return static_cast<int>(malloc_usable_size(p)); }

void* CountingMalloc(int n) {
  MemoryBudget* b = t_budget;
  if (b == nullptr) return std::malloc(static_cast<size_t>(n));
  if (auto hook = g_allocation_hook.load(std::memory_order_relaxed)) hook();
  if (!BudgetAccess::Fits(b, n)) return nullptr;
  void* p = std::malloc(static_cast<size_t>(n));
  if (p != nullptr) BudgetAccess::Add(b, HeldSize(p));
  return p;
}

void CountingFree(void* p) {
  MemoryBudget* b = t_budget;
  if (b != nullptr && p != nullptr) BudgetAccess::Add(b, -static_cast<int64_t>(HeldSize(p)));
  std::free(p);
}

void* CountingRealloc(void* p, int n) {
  MemoryBudget* b = t_budget;
  if (b == nullptr) return std::realloc(p, static_cast<size_t>(n));
  const int old = p != nullptr ? HeldSize(p) : 0;
  if (!BudgetAccess::Fits(b, static_cast<int64_t>(n) - old)) return nullptr;
  void* q = std::realloc(p, static_cast<size_t>(n));
  if (q != nullptr) BudgetAccess::Add(b, static_cast<int64_t>(HeldSize(q)) - old);
  return q;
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
  counting.xSize = HeldSize;
  // The library's own count of the memory in use takes one lock for the
  // whole process at every allocation and free, so that queries on every
  // processor at once wait on each other for most of their time; the
  // budgets above count per query without it.
  (void)api.config(SQLITE_CONFIG_MEMSTATUS, 0);
  if (api.config(SQLITE_CONFIG_MALLOC, &counting) == SQLITE_OK) g_installed.store(true);
}

bool CountingAllocatorInstalled() { return g_installed.load(); }

void SetAllocationHookForTest(void (*hook)()) { g_allocation_hook.store(hook); }

}  // namespace kelvrin::store
