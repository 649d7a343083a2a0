#include "internal/mcp/stdio.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// What the reader and the call threads share. Call threads hold it too, so
// that one left running after serving ended still finds it.
struct Shared {
  explicit Shared(int fd, std::size_t max_calls) : out_fd(fd), calls(max_calls) {}

  void Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(write_mu);
    std::string data;
    if (textfmt::IsTerminalFd(out_fd)) {
      // A person reading the protocol on a terminal: the JSON keeps its
      // value, its control characters come out as escapes.
      textfmt::TerminalFilter filter;
      filter.Filter(line, data);
      filter.Finish(data);
    } else {
      data = line;
    }
    data += "\n";
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t n = ::write(out_fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // the client went away; nothing more can be said
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  int out_fd;
  std::mutex write_mu;
  CallTracker calls;
};

}  // namespace

Error ServeStdio(const Server& server, int in_fd, int out_fd, const cliutil::Context& stop,
                 int wake_fd, StdioOptions options) {
  auto shared = std::make_shared<Shared>(out_fd, options.max_calls);

  auto handleLine = [&](std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    auto decoded = DecodeMessage(line);
    if (!decoded) {
      shared->Write(EncodeMessage(ErrorResponse(nullptr, kParseError, "Parse error")));
      return;
    }
    Job job(server, std::move(*decoded), shared->calls, "");
    if (!job.HasCalls()) {
      if (auto r = job.Run()) shared->Write(EncodeMessage(*r));
      return;
    }
    std::thread([shared, job = std::move(job)]() mutable {
      if (auto r = job.Run()) shared->Write(EncodeMessage(*r));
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
      shared->Write(EncodeMessage(ErrorResponse(nullptr, kParseError, "Parse error: message too long")));
      buf.clear();
      skipping = true;
    }
  }
  // The end of input lets running calls finish for a moment; a stop does
  // not. Then every call is cancelled (its child processes killed, its
  // queries interrupted) and waited for, within a bound.
  if (!result) {
    auto until = std::chrono::steady_clock::now() + options.drain;
    while (!stop.Done() && !shared->calls.WaitIdle(std::chrono::milliseconds(50)) &&
           std::chrono::steady_clock::now() < until) {
    }
    if (stop.Done()) result = stop.Err();
  }
  shared->calls.CancelAll();
  shared->calls.WaitIdle(options.stop_wait);
  return result;
}

}  // namespace kelvrin::mcp
