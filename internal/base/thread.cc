/*
 * Out-of-line parts of the thread starters: the error text, a detached pthread start on a chosen
 * stack, and the count of failures injected by tests.
 */
#include "internal/base/thread.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace kelvrin::base::thread_internal {

Error StartFailed(const char* why) { return Error(std::string("cannot start a thread: ") + why); }

Error StartDetached(std::size_t stack_bytes, void* (*run)(void*), void* arg) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return StartFailed(std::strerror(rc));
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, run, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return StartFailed(std::strerror(rc));
  return Error();
}

bool TakeInjectedFailure() {
  int n = g_fail_starts.load(std::memory_order_relaxed);
  while (n > 0) {
    // On failure compare_exchange_weak reloads n, so a racing taker makes this retry; the count
    // never goes below zero.
    if (g_fail_starts.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

}  // namespace kelvrin::base::thread_internal
