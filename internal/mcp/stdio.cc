#include "internal/mcp/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/mcp/calls.h"
#include "internal/textfmt/controls.h"

namespace kelvrin::mcp {

using nlohmann::json;

namespace {

// How often waits that a stop may cut short look at it.
constexpr std::chrono::milliseconds kStopCheck(50);

// The answers waiting to be written and the one thread that writes them.
// The writer holds the outbox, so that a writer blocked on a host that reads
// nothing may outlive serving; it writes to a descriptor of its own.
class Outbox {
 public:
  // Starts the writer on `fd`, which it closes when it ends.
  static std::shared_ptr<Outbox> Start(int fd) {
    std::shared_ptr<Outbox> box(new Outbox(fd));
    std::thread([box] { box->Run(); }).detach();
    return box;
  }

  // Queues one message; never blocks. Dropped once the host cannot be
  // written to any more, or after Close.
  void Push(std::string line) {
    if (terminal_) {
      // A person reading the protocol on a terminal: the JSON keeps its
      // value, its control characters come out as escapes.
      std::string shown;
      textfmt::TerminalFilter filter;
      filter.Filter(line, shown);
      filter.Finish(shown);
      line = std::move(shown);
    }
    line += '\n';
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || broken_) return;
    queued_ += line.size();
    queue_.push_back(std::move(line));
    work_.notify_one();
  }

  // Bytes queued or being written.
  std::size_t Queued() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queued_;
  }

  // Waits until at most `bytes` are queued; false when `limit` passed first.
  bool WaitQueuedAtMost(std::size_t bytes, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mu_);
    return progress_.wait_for(lock, limit, [&] { return queued_ <= bytes; });
  }

  // Ends the writer after the write under way; what is still queued is
  // dropped.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    work_.notify_one();
  }

 private:
  explicit Outbox(int fd) : fd_(fd), terminal_(textfmt::IsTerminalFd(fd)) {}

  void Run() {
    // A host that closed its end makes writes fail with EPIPE; the signal
    // that comes with it stays pending on this thread, whatever the
    // process does with SIGPIPE, and goes when the thread ends.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (closed_) break;
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      bool ok = WriteAll(line);
      lock.lock();
      queued_ -= line.size();
      if (!ok) {
        // The host went away; nothing more can be said.
        broken_ = true;
        queue_.clear();
        queued_ = 0;
      }
      progress_.notify_all();
    }
    lock.unlock();
    ::close(fd_);
  }

  bool WriteAll(const std::string& data) const {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  const int fd_;
  const bool terminal_;
  mutable std::mutex mu_;
  mutable std::condition_variable work_;
  mutable std::condition_variable progress_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  bool closed_ = false;
  bool broken_ = false;
};

// What the reader and the call threads share. Call threads hold it too, so
// that one left running after serving ended still finds it.
struct Shared {
  Shared(std::shared_ptr<Outbox> box, std::size_t max_calls) : out(std::move(box)), calls(max_calls) {}
  std::shared_ptr<Outbox> out;
  CallTracker calls;
};

// Repeats `wait` (one bounded wait, true when done) until it is done or
// `stop` ends; true when it was done.
template <typename Wait>
bool UnlessStopped(const cliutil::Context& stop, Wait wait) {
  while (!stop.Done()) {
    if (wait()) return true;
  }
  return false;
}

}  // namespace

Error ServeStdio(const Server& server, int in_fd, int out_fd, const cliutil::Context& stop,
                 int wake_fd, StdioOptions options) {
  int own_out = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 0);
  if (own_out < 0) return Error(std::string("write: ") + std::strerror(errno));
  auto shared = std::make_shared<Shared>(Outbox::Start(own_out), options.max_calls);
  Outbox& out = *shared->out;

  auto handleLine = [&](std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    auto decoded = DecodeMessage(line);
    if (!decoded) {
      out.Push(EncodeMessage(ErrorResponse(nullptr, kParseError, "Parse error")));
      return;
    }
    Job job(server, std::move(*decoded), shared->calls, "");
    if (!job.HasCalls()) {
      if (auto r = job.Run()) out.Push(EncodeMessage(*r));
      return;
    }
    // The job, and with it the registration of its calls, ends only after
    // the answer is queued: whoever waits for the calls finds it there.
    std::thread([shared, job = std::move(job)]() mutable {
      if (auto r = job.Run()) shared->out->Push(EncodeMessage(*r));
    }).detach();
  };

  std::string buf;
  bool skipping = false;  // inside an over-long line
  Error result;
  char chunk[65536];
  for (;;) {
    if (stop.Done()) {
      result = stop.Err();
      break;
    }
    if (out.Queued() > options.max_queued) {
      // The host is not reading its answers: read no more until it does.
      out.WaitQueuedAtMost(options.max_queued, kStopCheck);
      continue;
    }
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int nfds = wake_fd >= 0 ? 2 : 1;
    int pr = ::poll(fds, nfds, wake_fd >= 0 ? -1 : 200);
    if (pr < 0) {
      if (errno == EINTR) continue;
      result = Error(std::string("read: ") + std::strerror(errno));
      break;
    }
    if (nfds == 2 && (fds[1].revents & (POLLIN | POLLHUP))) continue;  // re-check stop
    if (pr == 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result = Error(std::string("read: ") + std::strerror(errno));
      break;
    }
    if (n == 0) {
      if (!skipping && !buf.empty()) handleLine(buf);
      break;
    }
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      if (skipping) {
        skipping = false;
      } else {
        handleLine(std::string_view(buf).substr(start, nl - start));
      }
      start = nl + 1;
    }
    buf.erase(0, start);
    if (buf.size() > options.max_line) {
      out.Push(EncodeMessage(ErrorResponse(nullptr, kParseError, "Parse error: message too long")));
      buf.clear();
      skipping = true;
    }
  }
  if (!result) {
    // The end of input: the running calls finish under their own limits
    // and their answers are written, unless a stop comes first.
    bool done = UnlessStopped(stop, [&] { return shared->calls.WaitIdle(kStopCheck); }) &&
                UnlessStopped(stop, [&] { return out.WaitQueuedAtMost(0, kStopCheck); });
    if (!done) result = stop.Err();
  }
  if (result) {
    // A stop: every call is cancelled (its child processes killed, its
    // queries interrupted; it gets no answer) and waited for, within a
    // bound. What was already answered may still go out for a moment, but
    // nothing waits on a host that does not read.
    shared->calls.CancelAll();
    shared->calls.WaitIdle(options.stop_wait);
    out.WaitQueuedAtMost(0, std::chrono::milliseconds(100));
  }
  out.Close();
  return result;
}

}  // namespace kelvrin::mcp
