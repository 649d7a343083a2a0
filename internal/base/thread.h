// Threads that may not be had. A process under a limit on its threads or
// its address space gets no new thread at times; the C++ library then
// throws, which would end a server that did not expect it. Every thread is
// started here, and the failure comes back as an error its caller answers.
//
//   if (Error err = base::StartThread([job = std::move(job)]() mutable { job.Run(); })) {
//     ... answer "cannot start the work"; `job` is gone, unrun ...
//   }
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "internal/base/error.h"

namespace kelvrin::base {

namespace thread_internal {
// Thread starts still to fail as if none could be had (tests only).
inline std::atomic<int> g_fail_starts{0};
Error StartFailed(const char* why);
bool TakeInjectedFailure();
// Starts `run(arg)` detached on a stack of `stack_bytes`.
Error StartDetached(std::size_t stack_bytes, void* (*run)(void*), void* arg);
}  // namespace thread_internal

// Starts `work` on a thread of its own, joinable. When no thread can be
// made, `work` (and what it holds) is destroyed unrun and the error says
// why: "cannot start a thread: ...".
template <typename Work>
Result<std::thread> MakeThread(Work&& work) {
  std::decay_t<Work> mine(std::forward<Work>(work));  // gone with this call when no thread takes it
  if (thread_internal::TakeInjectedFailure()) return thread_internal::StartFailed("Resource temporarily unavailable");
  try {
    return std::thread(std::move(mine));
  } catch (const std::system_error& e) {
    return thread_internal::StartFailed(e.what());
  } catch (const std::bad_alloc&) {
    return thread_internal::StartFailed("out of memory");
  }
}

// The same, detached: the thread runs on its own until `work` returns.
template <typename Work>
Error StartThread(Work&& work) {
  auto t = MakeThread(std::forward<Work>(work));
  if (!t.ok()) return t.error();
  t->detach();
  return Error();
}

// The same, detached, on a stack of `stack_bytes` whatever the process's
// stack limit (which sets the size of the others): for work whose depth of
// calls is bounded by what it is given, not by the environment it runs in.
template <typename Work>
Error StartThreadWithStack(std::size_t stack_bytes, Work&& work) {
  using Mine = std::decay_t<Work>;
  std::unique_ptr<Mine> mine;
  try {
    mine = std::make_unique<Mine>(std::forward<Work>(work));
  } catch (const std::bad_alloc&) {
    return thread_internal::StartFailed("out of memory");
  }
  if (thread_internal::TakeInjectedFailure()) return thread_internal::StartFailed("Resource temporarily unavailable");
  auto run = [](void* p) -> void* {
    std::unique_ptr<Mine> w(static_cast<Mine*>(p));
    (*w)();
    return nullptr;
  };
  if (Error err = thread_internal::StartDetached(stack_bytes, run, mine.get())) return err;
  (void)mine.release();  // the thread's now
  return Error();
}

// Tests only: the next `n` thread starts fail as if no thread could be had.
inline void FailThreadStartsForTest(int n) { thread_internal::g_fail_starts.store(n); }

}  // namespace kelvrin::base
