#include "internal/mcp/query_workers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include "internal/base/errno_text.h"
#include "internal/base/fd.h"
#include "internal/base/spawn.h"
#include "internal/base/thread.h"
#include "internal/sqldb/db_place.h"
#include "internal/trustedfs/errors.h"

namespace kelvrin::mcp {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct QueryWorkers::Worker {
  pid_t pid = -1;
  base::OwnedFd socket{-1};
  std::shared_ptr<sqldb::DatabasePlace> place;
  bool reaped = false;
  int status = 0;
  // Whether its word that it is ready (an empty frame) was read.
  bool ready = false;
  // Since when it is idle.
  Clock::time_point idle_since;
  // Its place in the order of starts: of two idle, the one started first
  // (whose memory has grown with the most queries) ends first.
  std::uint64_t born = 0;
};

namespace {

// Workers are started from one thread that lives as long as the process:
// a worker's death signal comes when the thread that started it ends, and
// a call's thread may end long before the server.
class Starter {
 public:
  static Starter& Get() {
    static auto* const starter = new Starter();  // never destroyed: its thread runs to the end
    return *starter;
  }

  // Runs `start` on the starter's thread, and waits for it.
  Error Run(const std::function<void()>& start) {
    bool done = false;
    std::unique_lock<std::mutex> lock(mu_);
    if (Error err = Running()) return err;
    jobs_.push_back([&] {
      start();
      std::lock_guard<std::mutex> held(mu_);
      done = true;
      cv_.notify_all();
    });
    cv_.notify_all();
    cv_.wait(lock, [&] { return done; });
    return Error();
  }

  // Runs `job` on the starter's thread, later.
  Error Post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (Error err = Running()) return err;
    jobs_.push_back(std::move(job));
    cv_.notify_all();
    return Error();
  }

 private:
  Error Running() {
    if (!running_) {
      if (Error err = base::StartThread([this] { Loop(); })) return err;
      running_ = true;
    }
    return Error();
  }
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
};

// Waits for the worker's end (it was sent SIGKILL, or ended by itself).
void Reap(QueryWorkers::Worker& w) {
  if (w.reaped || w.pid <= 0) return;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(w.pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  w.reaped = true;
  w.status = got == w.pid ? status : 0;
}

void Kill(QueryWorkers::Worker& w) {
  if (!w.reaped && w.pid > 0) ::kill(w.pid, SIGKILL);
  Reap(w);
}

// A worker whose socket ended: it ended by itself, or is about to; its
// own cause is kept unless it lingers past a moment.
void ReapEnded(QueryWorkers::Worker& w) {
  const auto until = Clock::now() + milliseconds(1000);
  while (!w.reaped && Clock::now() < until) {
    int status = 0;
    pid_t got = ::waitpid(w.pid, &status, WNOHANG);
    if (got == w.pid) {
      w.reaped = true;
      w.status = status;
      return;
    }
    if (got < 0 && errno != EINTR) break;
    ::usleep(1000);
  }
  Kill(w);
}

// The empty frame a worker sends once it is ready for requests.
constexpr char kReadyFrame[4] = {0, 0, 0, 0};

enum class Readiness { kReady, kStarting, kEnded };

// Reads the worker's word that it is ready, if it came; waits for it until
// `until` (or no longer than `look` at once, nothing when `look` is 0).
Readiness LookReady(QueryWorkers::Worker& w, std::chrono::milliseconds look) {
  if (w.ready) return Readiness::kReady;
  pollfd p{w.socket.get(), POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(look.count()));
  if (n < 0 && errno != EINTR) return Readiness::kEnded;
  if (n <= 0) return Readiness::kStarting;
  char got[sizeof kReadyFrame];
  // The frame comes in one write of four bytes, and the worker sends
  // nothing else before a request.
  ssize_t k = ::recv(w.socket.get(), got, sizeof got, MSG_DONTWAIT | MSG_WAITALL);
  if (k < 0 && (errno == EAGAIN || errno == EINTR)) return Readiness::kStarting;
  if (k != static_cast<ssize_t>(sizeof got) || memcmp(got, kReadyFrame, sizeof got) != 0) return Readiness::kEnded;
  w.ready = true;
  return Readiness::kReady;
}

// False for a worker that ended as it started. One that ended once ready
// is found by the request it then cannot take (Outcome::kGone), which
// costs a call no look of its own.
bool NotEndedAsItStarted(QueryWorkers::Worker& w) {
  if (w.ready) return true;
  return LookReady(w, milliseconds(0)) != Readiness::kEnded;
}

// kGone: the worker had ended before it took any of the request (its
// socket refused the first bytes), so it ran nothing of the call.
enum class Outcome { kReply, kDeadline, kCancelled, kEnded, kGone, kMalformed };

// A cancellation is looked for this often while a query runs; a receive
// from a worker waits no longer at once.
constexpr milliseconds kLook{50};

// Sends the request and reads the reply, until the reply is whole, the
// deadline (`until`) passes, the context ends, or the worker does.
Outcome Exchange(QueryWorkers::Worker& w, const std::string& frame, Clock::time_point until,
                 const cliutil::Context& ctx, tool::ToolResult* result) {
  std::size_t sent = 0;
  FrameReader reader(kMaxWorkerReply);
  char buf[65536];
  for (;;) {
    if (ctx.Done()) return Outcome::kCancelled;
    const auto now = Clock::now();
    if (now >= until) return Outcome::kDeadline;
    const auto wait = std::min(kLook, std::chrono::ceil<milliseconds>(until - now));
    if (sent < frame.size()) {
      // Sent at once while the socket takes it; waited for when it is full.
      ssize_t k = ::send(w.socket.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) {
        sent += static_cast<std::size_t>(k);
        continue;
      }
      if (k < 0 && errno != EAGAIN && errno != EINTR) return sent == 0 ? Outcome::kGone : Outcome::kEnded;
      pollfd p{w.socket.get(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) return Outcome::kEnded;
      continue;
    }
    // A whole look's wait in the receive itself (the socket's receive
    // timeout is kLook): one system call, not a poll and then a read.
    int flags = 0;
    if (wait < kLook) {
      pollfd p{w.socket.get(), POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (n < 0 && errno != EINTR) return Outcome::kEnded;
      if (n <= 0) continue;
      flags = MSG_DONTWAIT;
    }
    ssize_t k = ::recv(w.socket.get(), buf, sizeof buf, flags);
    if (k < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Outcome::kEnded;
    }
    if (k == 0) return Outcome::kEnded;
    reader.Add(std::string_view(buf, static_cast<std::size_t>(k)));
    std::string payload;
    switch (reader.Next(&payload)) {
      case FrameReader::State::kMore:
        continue;
      case FrameReader::State::kTooLong:
        return Outcome::kMalformed;
      case FrameReader::State::kDone: {
        if (reader.held() != 0) return Outcome::kMalformed;
        auto reply = DecodeReply(std::move(payload));
        if (!reply) return Outcome::kMalformed;
        *result = std::move(*reply);
        return Outcome::kReply;
      }
    }
  }
}

}  // namespace

std::string WorkerEnding(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("killed by SIG") + abbrev : "killed by signal " + std::to_string(sig);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kWorkerOutOfMemory) {
    return "ran out of memory in its address space of " + std::to_string(kWorkerLimits.address_space >> 20) + " MiB";
  }
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

namespace {

// A worker's allocator hands back the pages its query freed after a tenth
// of a second rather than the server's second: eight workers each keeping
// a second of what their queries freed held a burst's peak some 50 MiB
// above one process running the eight queries, while a tenth keeps the
// pages of one call after another for reuse.
std::shared_ptr<const base::Environment> WorkerEnvironment(const std::shared_ptr<const base::Environment>& env) {
  auto worker = std::make_shared<base::Environment>(env ? *env : base::Environment());
  worker->Set("MALLOC_CONF", "dirty_decay_ms:100");  // read by jemalloc as it starts
  return worker;
}

}  // namespace

QueryWorkers::QueryWorkers(std::size_t max_workers, std::shared_ptr<const base::Environment> env)
    : max_(std::max<std::size_t>(max_workers, 1)), env_(WorkerEnvironment(env)) {}

QueryWorkers::~QueryWorkers() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ending_ = true;
    idle_changed_.notify_all();
  }
  if (ender_.joinable()) ender_.join();
  std::vector<std::unique_ptr<Worker>> all;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A start on the starter's thread holds this pool until it ends.
    started_.wait(lock, [&] { return pending_ == 0; });
    all.swap(idle_);
    live_ -= all.size();
  }
  for (auto& w : all) Kill(*w);
}

std::size_t QueryWorkers::live() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

std::vector<pid_t> QueryWorkers::idle_pids() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<pid_t> pids;
  for (const auto& w : idle_) pids.push_back(w->pid);
  return pids;
}

Result<std::shared_ptr<sqldb::DatabasePlace>> QueryWorkers::PlaceFor(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (place_ && path_ == path && place_->StillNamedBy()) return place_;
  }
  auto found = sqldb::DatabasePlace::Find(path, false);
  if (!found.ok()) return found.error();
  std::lock_guard<std::mutex> lock(mu_);
  path_ = path;
  place_ = *found;
  return *found;
}

void QueryWorkers::Prestart(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++pending_;
  }
  Error posted = Starter::Get().Post([this, path] {
    auto place = PlaceFor(path);
    std::lock_guard<std::mutex> lock(mu_);
    --pending_;
    started_.notify_all();
    if (place.ok()) AheadLocked(*place);
  });
  if (posted) {
    std::lock_guard<std::mutex> lock(mu_);
    --pending_;
    started_.notify_all();
  }
}

void QueryWorkers::AheadLocked(const std::shared_ptr<sqldb::DatabasePlace>& place) {
  if (!idle_.empty() || pending_ != 0 || live_ >= max_ || place != place_) return;
  ++live_;
  ++pending_;
  Error posted = Starter::Get().Post([this, place] {
    auto started = Spawn(place);
    std::vector<std::unique_ptr<Worker>> gone;
    {
      std::lock_guard<std::mutex> lock(mu_);
      --pending_;
      if (started.ok() && place == place_) {
        (*started)->idle_since = Clock::now();
        idle_.push_back(std::move(*started));
        IdleGrewLocked();
      } else {
        --live_;
        if (started.ok()) gone.push_back(std::move(*started));
      }
      started_.notify_all();
    }
    for (auto& w : gone) Kill(*w);
  });
  if (posted) {
    --live_;
    --pending_;
  }
}

Result<std::unique_ptr<QueryWorkers::Worker>> QueryWorkers::Take(const std::shared_ptr<sqldb::DatabasePlace>& place,
                                                                 const cliutil::Context& ctx,
                                                                 Clock::time_point start_until) {
  // One found ended as it was taken (ended from outside while idle, say)
  // is the pool's loss, not the call's: one more is taken or started.
  bool ended = false;
  auto taken = TakeOnce(place, ctx, start_until, &ended);
  if (!taken.ok() && ended) taken = TakeOnce(place, ctx, start_until, &ended);
  return taken;
}

Result<std::unique_ptr<QueryWorkers::Worker>> QueryWorkers::TakeOnce(const std::shared_ptr<sqldb::DatabasePlace>& place,
                                                                     const cliutil::Context& ctx,
                                                                     Clock::time_point start_until, bool* ended) {
  std::unique_ptr<Worker> mine;
  std::vector<std::unique_ptr<Worker>> gone;
  {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const std::size_t went = gone.size();
      // Those of another place (the file changed since they started), and
      // any that ended while idle, go; the most recently idle is taken.
      while (!idle_.empty()) {
        std::unique_ptr<Worker> w = std::move(idle_.back());
        idle_.pop_back();
        if (w->place == place && NotEndedAsItStarted(*w)) {
          mine = std::move(w);
          break;
        }
        gone.push_back(std::move(w));
      }
      for (auto it = idle_.begin(); it != idle_.end();) {
        if ((*it)->place != place) {
          gone.push_back(std::move(*it));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      live_ -= gone.size() - went;
      // A start already under way is waited for rather than doubled.
      if (mine || pending_ == 0 || place != place_) break;
      if (ctx.Done()) {
        lock.unlock();
        for (auto& w : gone) Kill(*w);
        return ctx.Err();
      }
      if (Clock::now() >= start_until) break;
      started_.wait_until(lock, std::min(start_until, Clock::now() + milliseconds(50)));
    }
    if (!mine) ++live_;  // the one started below
    // The next call finds one started.
    AheadLocked(place);
  }
  for (auto& w : gone) Kill(*w);
  if (!mine) {
    auto started = Start(place);
    if (!started.ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      --live_;
      return started.error();
    }
    mine = std::move(*started);
  }
  // Its start is outside the call's time: waited for on its own bound.
  while (!mine->ready) {
    Readiness r = Readiness::kStarting;
    if (ctx.Done()) {
      GiveBack(std::move(mine));
      return ctx.Err();
    }
    const auto now = Clock::now();
    if (now < start_until) {
      r = LookReady(*mine, std::min(milliseconds(50), std::chrono::ceil<milliseconds>(start_until - now)));
    }
    if (r == Readiness::kReady) break;
    if (r == Readiness::kStarting && Clock::now() < start_until) continue;
    *ended = r == Readiness::kEnded;
    if (*ended) {
      ReapEnded(*mine);
    } else {
      Kill(*mine);
    }
    const std::string why = *ended ? "it ended as it started: " + WorkerEnding(mine->status)
                                  : "it was not ready within " + std::to_string(kWorkerStartLimit.count()) + " s";
    Replace(std::move(mine), place);
    return Error("cannot start a query worker: " + why);
  }
  return mine;
}

void QueryWorkers::GiveBack(std::unique_ptr<Worker> worker) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < max_) {
      worker->idle_since = Clock::now();
      idle_.push_back(std::move(worker));
      if (!ender_.joinable() && !ending_) {
        // Without its thread, idle workers stay (as many as the pool holds).
        auto made = base::MakeThread([this] { EndIdle(); });
        if (made.ok()) ender_ = std::move(*made);
      }
      IdleGrewLocked();
      return;
    }
    --live_;
  }
  Kill(*worker);
}

void QueryWorkers::IdleGrewLocked() {
  if (ender_waits_ && idle_.size() >= 2) idle_changed_.notify_all();
}

void QueryWorkers::EndIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!ending_) {
    // Workers are given back at the end: the first idle longest.
    if (idle_.size() < 2) {
      ender_waits_ = true;
      idle_changed_.wait(lock);
      ender_waits_ = false;
      continue;
    }
    // Two have been idle since the later of the first two was given back.
    const Clock::time_point due = idle_[1]->idle_since + kWorkerIdleEnd;
    if (Clock::now() < due) {
      idle_changed_.wait_until(lock, due);
      continue;
    }
    auto first = std::min_element(idle_.begin(), idle_.end(),
                                  [](const auto& a, const auto& b) { return a->born < b->born; });
    std::unique_ptr<Worker> w = std::move(*first);
    idle_.erase(first);
    --live_;
    lock.unlock();
    Kill(*w);
    w.reset();
    lock.lock();
  }
}

void QueryWorkers::Replace(std::unique_ptr<Worker> ended, const std::shared_ptr<sqldb::DatabasePlace>& place) {
  ended.reset();
  std::lock_guard<std::mutex> lock(mu_);
  --live_;
  AheadLocked(place);
}

Result<std::unique_ptr<QueryWorkers::Worker>> QueryWorkers::Start(const std::shared_ptr<sqldb::DatabasePlace>& place) {
  Result<std::unique_ptr<Worker>> started = Error("cannot start a query worker");
  if (Error err = Starter::Get().Run([&] { started = Spawn(place); })) {
    return Error("cannot start a query worker: " + err.message());
  }
  return started;
}

Result<std::unique_ptr<QueryWorkers::Worker>> QueryWorkers::Spawn(const std::shared_ptr<sqldb::DatabasePlace>& place) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Error("cannot start a query worker: socketpair: " + base::ErrnoText(errno));
  }
  base::OwnedFd mine(pair[0]);
  base::OwnedFd theirs_low(pair[1]);
  const timeval look{0, static_cast<suseconds_t>(std::chrono::microseconds(kLook).count())};
  if (::setsockopt(mine.get(), SOL_SOCKET, SO_RCVTIMEO, &look, sizeof look) != 0) {
    return Error("cannot start a query worker: setsockopt: " + base::ErrnoText(errno));
  }
  // Above the descriptors they become in the worker, so that no move onto
  // 3 or 4 takes the other's source.
  base::OwnedFd theirs(::fcntl(theirs_low.get(), F_DUPFD_CLOEXEC, 8));
  if (theirs.get() < 0) return Error("cannot start a query worker: dup: " + base::ErrnoText(errno));
  auto handed = place->folder().HandDown(8);
  if (!handed.ok()) {
    return Error("cannot start a query worker: dup: " + base::ErrnoText(trustedfs::ErrnoOf(handed.error())));
  }
  base::OwnedFd folder = std::move(*handed);
  theirs_low = base::OwnedFd(-1);
  const sqldb::DatabasePlace::Identity id = place->identity();
  std::vector<std::string> args = {
      "kelvrin-mcp",
      kWorkerArgument,
      std::to_string(::getpid()),
      place->folder().path(),
      place->name(),
      id.known ? "1" : "0",
      std::to_string(id.dev),
      std::to_string(id.ino),
      std::to_string(id.ctime.tv_sec),
      std::to_string(id.ctime.tv_nsec),
  };
  base::ChildFiles files(base::ChildFiles::kNull, base::ChildFiles::kNull, STDERR_FILENO, {theirs.get(), folder.get()});
  if (int e = files.error()) return Error("cannot start a query worker: " + base::ErrnoText(e));
  pid_t pid = -1;
  // A group of its own: a terminal's signals go to the server, which ends
  // its workers itself.
  const int rc = base::SpawnInOwnGroup("/proc/self/exe", args, *env_, files, &pid);
  if (rc != 0) return Error("cannot start a query worker: " + base::ErrnoText(rc));
  auto w = std::make_unique<Worker>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    w->born = ++started_count_;
  }
  w->pid = pid;
  w->socket = std::move(mine);
  w->place = place;
  return w;
}

tool::ToolResult QueryWorkers::Run(const std::string& path, const WorkerRequest& request,
                                   const cliutil::Context& ctx, CpuGate::Turn turn) {
  const std::string prefix(FailurePrefix(request.tool));
  auto place = PlaceFor(path);
  if (!place.ok()) return tool::ToolResult::Failure("opening database: " + place.error().message());
  const std::string frame = Frame(EncodeRequest(request));
  const auto start_until = Clock::now() + kWorkerStartLimit;
  std::unique_ptr<Worker> w;
  tool::ToolResult result;
  Outcome outcome = Outcome::kGone;
  for (int tries = 0; outcome == Outcome::kGone; ++tries) {
    if (tries == 2) {
      outcome = Outcome::kEnded;
      break;
    }
    if (w) {
      // Ended while idle (killed from outside, say): the pool's loss, not
      // the call's; it takes another.
      ReapEnded(*w);
      Replace(std::move(w), *place);
    }
    auto taken = Take(*place, ctx, start_until);
    if (!taken.ok()) return tool::ToolResult::Failure(prefix + taken.error().message());
    w = std::move(*taken);
    // The query's time counts from here, where a worker is ready for it;
    // the worker counts the same time from the request's coming.
    const auto deadline = Clock::now() + request.left;
    outcome = Exchange(*w, frame, deadline + kWorkerKillMargin, ctx, &result);
  }
  if (outcome == Outcome::kReply) {
    GiveBack(std::move(w));
    return result;
  }
  switch (outcome) {
    case Outcome::kEnded:
    case Outcome::kGone:
      ReapEnded(*w);
      result = tool::ToolResult::Failure(prefix + "query ended its worker: " + WorkerEnding(w->status));
      break;
    case Outcome::kMalformed:
      Kill(*w);
      result = tool::ToolResult::Failure(prefix + "query ended its worker: it sent a malformed reply");
      break;
    case Outcome::kDeadline:
      Kill(*w);
      result = tool::ToolResult::Failure(prefix + "query exceeded its time limit: interrupted");
      break;
    case Outcome::kCancelled:
      Kill(*w);
      result = tool::ToolResult::Failure(prefix + ctx.Err().message());
      break;
    case Outcome::kReply:
      break;
  }
  // The turn is free at once; the replacement starts on the starter's
  // thread.
  turn = CpuGate::Turn();
  Replace(std::move(w), *place);
  return result;
}

}  // namespace kelvrin::mcp
