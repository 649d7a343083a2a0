// Small stacks for tests of deep documents: a piece of a test run on a
// thread with a small stack (256 KiB), or the programs a test starts run
// with a lowered stack limit. A walk that recursed once per level would
// overflow it and crash.
#pragma once

#include <pthread.h>
#include <sys/resource.h>

#include <cstddef>
#include <functional>

#include "tests/support/process_limit.h"

namespace kelvrin::testing {

inline constexpr size_t kSmallStack = 256 * 1024;

// False when the thread could not be started.
inline bool RunOnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kSmallStack);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  bool started =
      pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)) == 0;
  if (started) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return started;
}

// While one lives, the programs the test starts run with their stack (and
// by default their threads' stacks) limited to `bytes`.
class ProgramStackLimit : public ProcessLimit {
 public:
  explicit ProgramStackLimit(rlim_t bytes) : ProcessLimit(RLIMIT_STACK, bytes) {}
};

}  // namespace kelvrin::testing
