#include "internal/mcp/stdio.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace kelvrin::mcp {

using nlohmann::json;

namespace {

struct Job {
  json message;
  std::string key;  // request id text, "" when the call cannot be cancelled
  std::unique_ptr<cliutil::Context> ctx = std::make_unique<cliutil::Context>();
};

class StdioSession {
 public:
  StdioSession(const Server& server, int out_fd, StdioOptions options)
      : server_(server), out_fd_(out_fd), options_(options) {}

  void Start() {
    for (int i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { Work(); });
  }

  // Queues a job, waiting while the queue is full. False when stopping.
  bool Push(std::unique_ptr<Job> job, const cliutil::Context& stop) {
    std::unique_lock<std::mutex> lock(mu_);
    while (queue_.size() >= options_.queue) {
      if (stop.Done()) return false;
      // Woken by a worker taking a job; the bound only lets a stop through.
      space_.wait_for(lock, std::chrono::milliseconds(200));
    }
    queue_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }

  void Cancel(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = running_.find(key);
    if (it != running_.end()) it->second->Cancel();
    for (auto& job : queue_) {
      if (job->key == key) job->ctx->Cancel();
    }
  }

  // Ends the pool: with `cancel`, queued jobs are dropped and running calls
  // cancelled; otherwise the queue is worked off first.
  void Finish(bool cancel) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      if (cancel) {
        queue_.clear();
        for (auto& [key, ctx] : running_) ctx->Cancel();
        for (auto* ctx : running_anon_) ctx->Cancel();
      }
      ready_.notify_all();
    }
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  void Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(write_mu_);
    std::string data = line + "\n";
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t n = ::write(out_fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // the client went away; nothing more can be said
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  void Work() {
    for (;;) {
      std::unique_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
        if (!job->key.empty()) {
          running_[job->key] = job->ctx.get();
        } else {
          running_anon_.push_back(job->ctx.get());
        }
      }
      auto response = server_.Handle(job->message, *job->ctx);
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!job->key.empty()) {
          running_.erase(job->key);
        } else {
          std::erase(running_anon_, job->ctx.get());
        }
      }
      if (response) Write(EncodeMessage(*response));
    }
  }

  const Server& server_;
  int out_fd_;
  StdioOptions options_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::map<std::string, cliutil::Context*> running_;
  std::vector<cliutil::Context*> running_anon_;
  bool closed_ = false;
  std::vector<std::thread> workers_;
  std::mutex write_mu_;
};

// The key under which a request can be cancelled.
std::string IDKey(const json& id) { return EncodeMessage(id); }

}  // namespace

Error ServeStdio(const Server& server, int in_fd, int out_fd, const cliutil::Context& stop,
                 int wake_fd, StdioOptions options) {
  StdioSession session(server, out_fd, options);
  session.Start();

  auto handleLine = [&](std::string_view line) -> bool {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line.find_first_not_of(" \t") == std::string_view::npos) return true;
    auto decoded = DecodeMessage(line);
    if (!decoded) {
      session.Write(EncodeMessage(ErrorResponse(nullptr, kParseError, "Parse error")));
      return true;
    }
    json& msg = *decoded;
    if (msg.is_object() && !msg.contains("id") && msg.value("method", json()) == "notifications/cancelled") {
      auto params = msg.find("params");
      if (params != msg.end() && params->is_object() && params->contains("requestId")) {
        session.Cancel(IDKey((*params)["requestId"]));
      }
      return true;
    }
    auto job = std::make_unique<Job>();
    if (auto id = RequestID(msg)) job->key = IDKey(*id);
    job->message = std::move(msg);
    return session.Push(std::move(job), stop);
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
    bool stopped = false;
    for (;;) {
      size_t nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      if (skipping) {
        skipping = false;
      } else if (!handleLine(std::string_view(buf).substr(start, nl - start))) {
        stopped = true;
        break;
      }
      start = nl + 1;
    }
    buf.erase(0, start);
    if (stopped) continue;  // the loop head sees the stop
    if (buf.size() > options.max_line) {
      session.Write(EncodeMessage(ErrorResponse(nullptr, kParseError, "Parse error: message too long")));
      buf.clear();
      skipping = true;
    }
  }
  session.Finish(static_cast<bool>(result));
  return result;
}

}  // namespace kelvrin::mcp
