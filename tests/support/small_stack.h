// Runs a piece of a test on a thread with a small stack (256 KiB): a walk of
// a deep document that recursed once per level would overflow it and crash
// the test program.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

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

}  // namespace kelvrin::testing
