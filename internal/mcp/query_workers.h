// The worker processes that run the queries of search and sql. What a
// client sends runs there, never in the server: so no work of the engine
// (a stretch of code between its interrupt checks, a long compile, a deep
// recursion, a crash) outlives its call's deadline or reaches the server
// or another call.
//
// A worker is this very program (/proc/self/exe, never a fork of the
// threaded server) started with kWorkerArgument. The server walks to and
// checks the database's folder (sqldb::DatabasePlace) and hands the worker
// that folder, open, as its descriptor 4, with the file's name and what
// the check found of the file: the worker opens the database in that
// folder through the descriptor ("/proc/self/fd/4/<name>"), and looks up
// no name on the way again. Its socket to the server is its descriptor 3.
//
// Before it reads anything of the server's, the worker sets its limits
// (kWorkerLimits): address space, stack, files it may write, descriptors,
// no new privileges; it dies with the server (a death signal, and the end
// of its socket), and its processor time is bounded per call as a
// backstop. One call at a time: the server sends a request (worker_frames.h),
// the worker runs it on its kept read-only handle and sends the reply.
//
// The server ends a worker with SIGKILL, and reaps it, when its call's
// deadline passed by kWorkerKillMargin (the call is answered with the time
// limit's error), when the call is cancelled or its session closed, and
// when the worker sends what is not a reply; a worker that dies of any
// cause fails only its call: "query failed: query ended its worker:
// killed by SIGSEGV" (or "exited with status N", "ran out of memory in its
// address space of N MiB"). A worker ended is replaced at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/environment.h"
#include "internal/base/error.h"
#include "internal/base/sanitized.h"
#include "internal/cliutil/context.h"
#include "internal/mcp/cpu_gate.h"
#include "internal/mcp/tool/tool.h"
#include "internal/mcp/worker_frames.h"

namespace kelvrin::sqldb {
class DatabasePlace;
}

namespace kelvrin::mcp {

// The program's first argument that makes it a worker.
inline constexpr const char* kWorkerArgument = "--query-worker";

// How long past its deadline a query may take before its worker is ended:
// the worker's own interrupt at the deadline answers first, with the
// engine's words, unless the engine is working between its checks.
inline constexpr std::chrono::milliseconds kWorkerKillMargin{250};

// How long two workers stay idle at once: past it, the idle one started
// first ends (one is always kept, ready for the next call), so the workers
// of a burst do not stay, and the one kept is the freshest.
inline constexpr std::chrono::seconds kWorkerIdleEnd{2};

// How long a call waits for a worker to start, when none is ready: a
// start is no part of the query's time (its deadline counts from when a
// worker is ready for it), and is bounded on its own. A sanitized program
// starts many times slower, and a loaded machine slows it as much again.
inline constexpr std::chrono::seconds kWorkerStartLimit{base::kSanitized ? 60 : 10};

// The limits a worker sets on itself.
struct WorkerLimits {
  // The stack of the thread a query runs on: compiling the longest text
  // the server takes nests the engine's calls some 13 MiB deep.
  std::size_t query_stack;
  // Its address space: the program itself (code, libraries, the
  // allocator's and its threads' reservations), the query's stack, the
  // engine's memory bound (kMaxQueryMemory) and room for the values a
  // query reads and the answer it makes (a few of kMaxReplyBytes), and the
  // request. Not set under a sanitizer, whose shadow memory takes
  // terabytes of address space.
  std::size_t address_space;
  // Its main thread's stack.
  std::size_t main_stack;
  // Bytes it may make a file grow to: the engine's readers extend the
  // shared index of the database's log (its "-shm" file, 32 KiB for every
  // 4,096 pages of log) and write nothing else; this is the index of a log
  // some 130,000 pages long, 13 times what the store lets grow.
  std::size_t file_bytes;
  // Descriptors open at once.
  std::size_t files;
  // Processor time past a call's own time left, as a backstop of the
  // server's kill: past it (and at most 10 s more, so that the limit is
  // not set again at every call) the worker gets SIGXCPU.
  std::chrono::seconds cpu_past_deadline;
};
extern const WorkerLimits kWorkerLimits;

// The exit status of a worker that ran out of memory within its address
// space.
inline constexpr int kWorkerOutOfMemory = 3;

// The bound of one reply frame: the largest answer and room for its kind.
inline constexpr std::size_t kMaxWorkerReply = std::size_t{17} << 20;

class QueryWorkers {
 public:
  // At most `max_workers` at once (one per query turn); they are started
  // with `env` as their environment.
  QueryWorkers(std::size_t max_workers, std::shared_ptr<const base::Environment> env);
  ~QueryWorkers();
  QueryWorkers(const QueryWorkers&) = delete;
  QueryWorkers& operator=(const QueryWorkers&) = delete;

  // Runs `request` in a worker on the database at `path` while the call
  // holds `turn`: the worker's reply, or the error of the way it ended
  // (see above). "opening database: <why>" when the path is refused.
  tool::ToolResult Run(const std::string& path, const WorkerRequest& request, const cliutil::Context& ctx,
                       CpuGate::Turn turn);

  // Starts a worker for the database at `path` ahead of any call, on the
  // starter's thread (nothing when the path is refused: the first call
  // starts one then).
  void Prestart(const std::string& path);

  // Workers alive now, and the process ids of those idle (for tests and
  // benchmarks).
  std::size_t live() const;
  std::vector<pid_t> idle_pids() const;

  struct Worker;

 private:
  Result<std::shared_ptr<sqldb::DatabasePlace>> PlaceFor(const std::string& path);
  // A worker ready for a request: an idle one, the one being started, or
  // one started now; waited for until `start_until` at most.
  Result<std::unique_ptr<Worker>> Take(const std::shared_ptr<sqldb::DatabasePlace>& place, const cliutil::Context& ctx,
                                       std::chrono::steady_clock::time_point start_until);
  // One try of it; `*ended` tells that the one taken had ended.
  Result<std::unique_ptr<Worker>> TakeOnce(const std::shared_ptr<sqldb::DatabasePlace>& place,
                                           const cliutil::Context& ctx,
                                           std::chrono::steady_clock::time_point start_until, bool* ended);
  void GiveBack(std::unique_ptr<Worker> worker);
  // Ends a worker that is gone from the pool, and starts one in its place.
  void Replace(std::unique_ptr<Worker> ended, const std::shared_ptr<sqldb::DatabasePlace>& place);
  // Starts one ahead on the starter's thread when none is idle nor being
  // started (and the pool has room): so a call finds one ready.
  void AheadLocked(const std::shared_ptr<sqldb::DatabasePlace>& place);
  // Ends the workers idle past kWorkerIdleEnd but the last one, until the
  // pool ends (its own thread, started with the first worker given back).
  void EndIdle();
  // Starts one and waits for the start (not for it to be ready).
  Result<std::unique_ptr<Worker>> Start(const std::shared_ptr<sqldb::DatabasePlace>& place);
  // The start itself, on the starter's thread.
  Result<std::unique_ptr<Worker>> Spawn(const std::shared_ptr<sqldb::DatabasePlace>& place);

  const std::size_t max_;
  const std::shared_ptr<const base::Environment> env_;
  mutable std::mutex mu_;
  std::size_t live_ = 0;
  // Starts under way on the starter's thread; signalled as each ends.
  std::size_t pending_ = 0;
  std::condition_variable started_;
  std::vector<std::unique_ptr<Worker>> idle_;
  std::thread ender_;
  bool ending_ = false;
  // The ender waits with no end while fewer than two are idle; only then
  // has a worker given back anything to tell it (a wait for the oldest's
  // due time looks again by itself), so that a call wakes no third thread.
  bool ender_waits_ = false;
  std::condition_variable idle_changed_;
  // Workers started so far.
  std::uint64_t started_count_ = 0;
  std::string path_;
  std::shared_ptr<sqldb::DatabasePlace> place_;

  // Under mu_, after a worker became idle: wakes the ender when it waits
  // for a second idle one and there is one now.
  void IdleGrewLocked();
};

// What the worker's ending says: "killed by SIGSEGV", "exited with status
// 2", ... from its wait status.
std::string WorkerEnding(int wait_status);

// The worker's whole life (argv as the program got it); never returns.
[[noreturn]] void RunQueryWorker(int argc, char** argv);

}  // namespace kelvrin::mcp
