#include "internal/mcp/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/kept_threads.h"
#include "internal/base/thread.h"
#include "internal/mcp/calls.h"
#include "internal/mcp/line_reader.h"
#include "internal/textfmt/controls.h"

namespace kelvrin::mcp {

using nlohmann::json;

namespace {

// How often waits that a stop may cut short look at it.
constexpr std::chrono::milliseconds kStopCheck(50);

// The answers waiting to be written and the one thread that writes them.
// The writer holds the outbox, so that a writer blocked on a host that reads
// nothing may outlive serving; it writes to a descriptor of its own, and the
// holds of the answers it still has keep their budget (ByteBudget).
class Outbox {
 public:
  // Starts the writer on `fd`, which it closes when it ends (also when
  // it cannot start). At most `max_queued` bytes wait to be written (one
  // answer larger than that waits alone).
  static Result<std::shared_ptr<Outbox>> Start(int fd, std::size_t max_queued) {
    std::shared_ptr<Outbox> box(new Outbox(fd, max_queued));
    if (Error err = base::StartThread([box] { box->Run(); })) {
      ::close(fd);
      return err;
    }
    return box;
  }

  // Queues one message, waiting while it would not fit under the bound;
  // `held`, the bytes it holds in a bound of its own, goes once it is
  // written. Dropped once the host cannot be written to any more, after
  // Close, or when `stop` ends first; false then.
  bool Push(std::string line, const cliutil::Context& stop, ByteBudget::Hold held = {}) {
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
    std::unique_lock<std::mutex> lock(mu_);
    auto fits = [&] {
      return closed_ || broken_ || queued_ == 0 || queued_ + line.size() <= max_queued_;
    };
    while (!fits()) {
      if (stop.Done()) return false;
      progress_.wait_for(lock, kStopCheck, fits);
    }
    if (closed_ || broken_ || stop.Done()) return false;
    queued_ += line.size();
    queue_.push_back(Entry{std::move(line), std::move(held)});
    // Told once the lock is let go, so that the writer it wakes does not
    // wait for it at once (the caller holds this outbox meanwhile).
    lock.unlock();
    work_.notify_one();
    return true;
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
  Outbox(int fd, std::size_t max_queued)
      : fd_(fd), max_queued_(max_queued), terminal_(textfmt::IsTerminalFd(fd)) {}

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
      Entry entry = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      bool ok = base::WriteAll(fd_, entry.line) == 0;
      const std::size_t written = entry.line.size();
      entry = Entry();  // gone before anyone sees the room it made
      lock.lock();
      queued_ -= written;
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

  const int fd_;
  const std::size_t max_queued_;
  const bool terminal_;
  mutable std::mutex mu_;
  mutable std::condition_variable work_;
  mutable std::condition_variable progress_;
  struct Entry {
    std::string line;
    ByteBudget::Hold held;
  };
  std::deque<Entry> queue_;
  std::size_t queued_ = 0;
  bool closed_ = false;
  bool broken_ = false;
};

// What the reader and the threads it starts share. Those threads hold it
// too, so that one left running after serving ended still finds it.
struct Shared {
  Shared(std::shared_ptr<Outbox> box, const StdioOptions& o)
      : out(std::move(box)),
        calls(o.max_calls, 0, 0, o.on_idle, o.on_busy),
        answers(o.max_answers),
        decoded(o.max_decoded_held) {}
  std::shared_ptr<Outbox> out;
  CallTracker calls;
  // Bytes of the answers of tool calls, from before they are built until
  // they are written.
  ByteBudget answers;
  // Estimated bytes of large decoded messages held until answered.
  ByteBudget decoded;
  // Ends at a stop: batches answer no more members, answers wait no more
  // for room.
  cliutil::Context stop;

  // Batches without tool calls being answered.
  std::mutex mu;
  std::condition_variable batch_done;
  std::size_t batches = 0;

  // Waits until fewer than `n` such batches are answered; false when
  // `limit` passed first.
  bool WaitBatchesBelow(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return batch_done.wait_for(lock, limit, [&] { return batches < n; });
  }
  void EndBatch() {
    std::lock_guard<std::mutex> lock(mu);
    --batches;
    batch_done.notify_all();
  }
};

// The answer to a request whose work finds no thread to run on.
json CannotStart(const json& id) {
  return ErrorResponse(id, kInternalError, "server busy: cannot start the work; try again later");
}

// Repeats `wait` (one bounded wait, true when done) until it is done or
// `stop` ends; true when it was done.
template <typename Wait>
bool UnlessStopped(const cliutil::Context& stop, Wait wait) {
  while (!stop.Done()) {
    if (wait()) return true;
  }
  return false;
}

// The reader of stdio: the lines of `in_fd`, each handed to `onLine` (one
// past `max_line` to `tooLong`), until the input ends (its last line is
// handed on without a line end), a read fails or `stop` ends. `wake_fd`
// (when not negative) wakes the wait to look at `stop`. The error of a
// failed read or of the stop.
template <typename OnLine, typename TooLong>
Error ReadLines(int in_fd, int wake_fd, std::size_t max_line, const cliutil::Context& stop, OnLine onLine,
                TooLong tooLong) {
  LineReader lines(max_line);
  Error result;
  char chunk[65536];
  for (;;) {
    // Every complete line read so far first: answering one may wait for
    // the host to read, and a stop ends that wait.
    for (;;) {
      if (stop.Done()) break;
      LineReader::Next next = lines.Take();
      if (next.kind == LineReader::Kind::kNone) break;
      if (next.kind == LineReader::Kind::kTooLong) {
        tooLong();
      } else {
        onLine(next.line);
      }
    }
    if (stop.Done()) {
      result = stop.Err();
      break;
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
      if (LineReader::Next last = lines.Finish(); last.kind == LineReader::Kind::kLine) {
        onLine(last.line);
      }
      break;
    }
    lines.Append(std::string_view(chunk, static_cast<size_t>(n)));
  }
  return result;
}

// The end of serving: after the input ended, the running calls and
// batches finish and their answers are written, unless a stop comes first;
// at a stop (`result` set) everything is cancelled and waited for within
// `stop_wait`. The error serving ends with.
Error FinishServing(Shared& shared, const cliutil::Context& stop, Error result,
                    std::chrono::milliseconds stop_wait) {
  Outbox& out = *shared.out;
  if (!result) {
    // The end of input: the running calls and batches finish under their
    // own limits and their answers are written, unless a stop comes first.
    bool done = UnlessStopped(stop, [&] { return shared.WaitBatchesBelow(1, kStopCheck); }) &&
                UnlessStopped(stop, [&] { return shared.calls.WaitIdle(kStopCheck); }) &&
                UnlessStopped(stop, [&] { return out.WaitQueuedAtMost(0, kStopCheck); });
    if (!done) result = stop.Err();
  }
  if (result) {
    // A stop: batches answer no further member, every call is cancelled
    // (its child processes killed, its queries interrupted; it gets no
    // answer) and waited for, within a bound. What was already answered
    // may still go out for a moment, but nothing waits on a host that does
    // not read.
    shared.stop.Cancel();
    shared.calls.CancelAll();
    auto until = std::chrono::steady_clock::now() + stop_wait;
    auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0)));
    };
    shared.calls.WaitIdle(left());
    shared.WaitBatchesBelow(1, left());
    out.WaitQueuedAtMost(0, std::chrono::milliseconds(100));
  }
  return result;
}

}  // namespace

Error ServeStdio(const Server& server, int in_fd, int out_fd, const cliutil::Context& stop,
                 int wake_fd, StdioOptions options) {
  int own_out = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 0);
  if (own_out < 0) return Error(std::string("write: ") + std::strerror(errno));
  auto box = Outbox::Start(own_out, options.max_queued);
  if (!box.ok()) return Error::Wrap("write", box.error());
  auto shared = std::make_shared<Shared>(std::move(*box), options);
  Outbox& out = *shared->out;
  // The revision agreed on by initialize ("" before it): whether batches
  // are taken.
  std::string version;

  // Answers from this thread wait for room in the queue, unless a stop
  // comes first.
  auto answer = [&](std::string text) { out.Push(std::move(text), stop); };

  // A message's tree goes off this thread when it is large, and its hold
  // after it.
  auto release = [shared](json message, std::size_t bytes, ByteBudget::Hold hold) {
    auto held = std::make_shared<ByteBudget::Hold>(std::move(hold));
    FreeElsewhere(std::move(message), bytes, [held, shared]() mutable { held.reset(); });
  };

  auto handleBatch = [&](json batch, ByteBudget::Hold hold) {
    // Every member is prepared here, in the order read, so that a
    // cancellation notice read next finds the calls; a list inside the
    // batch is answered as any other non-object member is.
    auto jobs = std::make_shared<std::vector<Job>>();
    jobs->reserve(batch.size());
    bool calls = false;
    for (json& m : batch) {
      if (IsInitializeRequest(m)) version = NegotiatedProtocolVersion(m);
      jobs->emplace_back(server, m.is_array() ? json(nullptr) : std::move(m), shared->calls, "",
                         JobLimits{.answers = &shared->answers});
      calls = calls || jobs->back().HasCalls();
    }
    if (!calls) {
      // Those without calls are answered one at a time: the next waits
      // (and with it the reading) until the one before is answered.
      if (!UnlessStopped(stop, [&] { return shared->WaitBatchesBelow(kStdioBatchesAtOnce, kStopCheck); })) {
        return;
      }
      std::lock_guard<std::mutex> lock(shared->mu);
      ++shared->batches;
    }
    // The jobs, and with them the registration of their calls, end only
    // after the answer is queued.
    // Each member's tree is freed there as soon as it is answered, and the
    // room its answer kept goes once the answer is in the batch's.
    Error started = base::CallThreads().Run([shared, jobs, calls, hold = std::move(hold)]() mutable {
      auto reply = AnswerBatch(jobs->size(), shared->stop, [&](std::size_t i) {
        auto r = (*jobs)[i].Run();
        (*jobs)[i].TakeMessage();
        (*jobs)[i].TakeAnswerHold();
        return r;
      });
      hold = ByteBudget::Hold();
      if (reply) {
        ByteBudget::Hold held(&shared->answers);
        held.Set(reply->size());
        shared->out->Push(std::move(*reply), shared->stop, std::move(held));
      }
      jobs.reset();
      if (!calls) shared->EndBatch();
    });
    if (started) {
      // Each request of the batch learns that it was not run.
      auto reply = AnswerBatch(jobs->size(), cliutil::Context::Background(), [&](std::size_t i) {
        json id = (*jobs)[i].RequestId();
        return id.is_null() ? std::nullopt : std::optional<json>(CannotStart(id));
      });
      if (reply) answer(std::move(*reply));
      jobs.reset();
      if (!calls) shared->EndBatch();
    }
  };

  auto handleLine = [&](std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    std::size_t bytes = 0;
    json refused_id;
    auto decoded = DecodeMessage(line, &bytes, &refused_id);
    if (!decoded) {
      answer(EncodeMessage(DecodeFailure(decoded.error(), refused_id)));
      return;
    }
    // A large tree counts toward the bound on decoded messages held until
    // it is answered; past it the message is refused.
    ByteBudget::Hold hold(&shared->decoded);
    if (bytes > kSmallDecodedBytes && !hold.Resize(bytes)) {
      answer(EncodeMessage(ErrorResponse(RequestID(*decoded).value_or(json()), kInternalError,
                                         "server busy: too many large messages in progress; try again later")));
      release(std::move(*decoded), bytes, std::move(hold));
      return;
    }
    if (auto refused = RefuseBatch(*decoded, BatchesFor(version))) {
      answer(EncodeMessage(*refused));
      release(std::move(*decoded), bytes, std::move(hold));
      return;
    }
    if (decoded->is_array()) {
      handleBatch(std::move(*decoded), std::move(hold));
      return;
    }
    if (IsInitializeRequest(*decoded)) version = NegotiatedProtocolVersion(*decoded);
    Job job(server, std::move(*decoded), shared->calls, "", JobLimits{.answers = &shared->answers});
    if (!job.HasCalls()) {
      if (auto r = job.Run()) answer(EncodeReply(*r));
      release(job.TakeMessage(), bytes, std::move(hold));
      return;
    }
    // Each call on a thread of its own; the job ends only after the answer
    // is queued, so whoever waits for the calls finds it there.
    const json id = job.RequestId();
    Error started = base::CallThreads().Run([shared, job = std::move(job), hold = std::move(hold)]() mutable {
      auto text = job.RunText();
      job.TakeMessage();
      hold = ByteBudget::Hold();
      if (text) shared->out->Push(std::move(*text), shared->stop, job.TakeAnswerHold());
    });
    if (started) answer(EncodeMessage(CannotStart(id)));
  };

  Error result = ReadLines(in_fd, wake_fd, options.max_line, stop, handleLine, [&] {
    answer(EncodeMessage(ErrorResponse(nullptr, kParseError, "Parse error: message too long")));
  });
  result = FinishServing(*shared, stop, std::move(result), options.stop_wait);
  out.Close();
  return result;
}

}  // namespace kelvrin::mcp
