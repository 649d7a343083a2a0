#include "internal/base/thread.h"

#include <string>

namespace kelvrin::base::thread_internal {

Error StartFailed(const char* why) { return Error(std::string("cannot start a thread: ") + why); }

bool TakeInjectedFailure() {
  int n = g_fail_starts.load(std::memory_order_relaxed);
  while (n > 0) {
    if (g_fail_starts.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

}  // namespace kelvrin::base::thread_internal
