// Threads kept for the next piece of work. Starting a thread for every
// small piece of work (a server's call) costs more than the work: the
// thread, its stack and the allocator's cache for it are made and torn down
// each time. A thread of these runs its work, then waits a while for the
// next piece; work handed over meanwhile runs on it at once, and only when
// no thread waits is a new one started (which may fail as StartThread's
// does: the work is then destroyed unrun and the error says why).
//
// At most `max_idle` threads wait at once (one that finds the bound reached
// ends), and a thread that waited `idle_for` with no work ends. Waiting
// threads hold nothing of the work they ran (it is destroyed before they
// wait) and no lock; they never delay the end of the process, and the state
// they share is owned by them too, so it outlives whatever ends first.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/thread.h"

namespace kelvrin::base {

class KeptThreads {
 public:
  // `stack_bytes`: the stack of each thread (0: the process's default,
  // which its stack limit sets).
  KeptThreads(std::size_t max_idle, std::chrono::milliseconds idle_for, std::size_t stack_bytes = 0);
  // Lets the waiting threads end (the running ones end when done).
  ~KeptThreads();
  KeptThreads(const KeptThreads&) = delete;
  KeptThreads& operator=(const KeptThreads&) = delete;

  // Runs `work` on a waiting thread, else on a new one. On error (no thread
  // could be had) `work` is destroyed unrun.
  template <typename Work>
  Error Run(Work&& work) {
    std::unique_ptr<Task> task;
    try {
      task = std::make_unique<TaskOf<std::decay_t<Work>>>(std::forward<Work>(work));
    } catch (const std::bad_alloc&) {
      return thread_internal::StartFailed("out of memory");
    }
    return Hand(std::move(task));
  }

  // From now on at most `n` threads wait, each `idle_for` when given;
  // those waiting past the bound end now.
  void KeepAtMost(std::size_t n, std::chrono::milliseconds idle_for = std::chrono::milliseconds(-1));

  // Threads waiting for work now, and threads of this set alive (waiting,
  // running work or about to end).
  std::size_t idle() const;
  std::size_t alive() const;

  struct Task {
    virtual ~Task() = default;
    virtual void Run() = 0;
  };
  struct State;

 private:
  template <typename Work>
  struct TaskOf final : Task {
    template <typename W>
    explicit TaskOf(W&& w) : work(std::forward<W>(w)) {}
    void Run() override { work(); }
    Work work;
  };
  Error Hand(std::unique_ptr<Task> task);

  std::shared_ptr<State> state_;
};

// The threads that the MCP server's calls run on: at most
// kKeptCallThreads wait, each for kKeptCallThreadIdle. Never destroyed.
// Each has a stack of kCallThreadStack, whatever the process's stack limit:
// no call runs client text in the server (its queries run in worker
// processes, on a stack of kQueryThreadStack), so a call nests no deeper
// than the server's own code, and the server's 256 call slots hold their
// stacks within an address space of a few GiB. Only what a call touches is
// ever memory.
inline constexpr std::size_t kKeptCallThreads = 8;
inline constexpr std::chrono::milliseconds kKeptCallThreadIdle{5000};
inline constexpr std::size_t kCallThreadStack = std::size_t{8} << 20;
// The stack of the thread that runs a query of client text: compiling the
// longest query text the server takes nests the engine's calls up to some
// 13 MiB deep (a chain of 47,000 common table expressions, each naming the
// one before it), and the runtime recursions a query drives are bounded
// far below it (sqldb::kMaxJsonPathComponents,
// sqldb::kMaxQueryTermsPerStep).
inline constexpr std::size_t kQueryThreadStack = std::size_t{64} << 20;
KeptThreads& CallThreads();

}  // namespace kelvrin::base
