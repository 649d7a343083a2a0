/*
 * Gives tests a raw TCP client for talking HTTP to a loopback server, plus helpers that find, hold
 * or refuse loopback ports and build MCP request text. RawHttpConn connects when built; Send
 * writes, and ReadSome appends received bytes to a buffer that ReadUntil, Closed and Response
 * consume, leaving in ending_ why reading stopped. Response takes one head-plus-body response off
 * the front of that buffer, so responses sent back to back are read in turn. ServingPort reads the
 * port a started server announces on stderr and waits until that port accepts connections.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "internal/base/strings.h"
#include "tests/support/process.h"
#include "tests/support/time_limit.h"

namespace kelvrin::testing {

RawHttpConn::RawHttpConn(int port) : RawHttpConn(port, 0) {}

RawHttpConn::RawHttpConn(int port, int receive_buffer) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting: the window it advertises is then fixed.
  if (fd_ >= 0 && receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

namespace {

// A socket bound to a port of 127.0.0.1 the system picked; *port is set.
int BindAnyLoopbackPort(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding port 0 lets the system choose, and getsockname reads the chosen port back; any failure
  // aborts the test program instead of returning a bad descriptor.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::fprintf(stderr, "kelvrin test support: no free port on 127.0.0.1: %s\n", std::strerror(errno));
    std::abort();
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int FreeLoopbackPort() {
  int port = 0;
  // The socket is closed at once, so the port is free only until something else binds it.
  close(BindAnyLoopbackPort(&port));
  return port;
}

// The socket is bound but never listens, so connections to this port are refused for as long as
// the object lives.
RefusingPort::RefusingPort() : fd_(BindAnyLoopbackPort(&port_)) {}

RefusingPort::~RefusingPort() { close(fd_); }

std::string RefusingPort::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

RawHttpConn::~RawHttpConn() {
  if (fd_ >= 0) close(fd_);
}

bool RawHttpConn::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a peer that has closed give an error here instead of a SIGPIPE that would
    // end the test program.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawHttpConn::ReadSome() {
  // After the peer has closed, no further recv is tried.
  if (eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  // Until the test's limit nears; without a limit of the test's, the
  // longest wait of a run that scripts/stress.sh lets write nothing.
  const bool limited = WaitsEnd() != std::chrono::steady_clock::time_point::max();
  const std::chrono::milliseconds until_the_limit =
      limited ? std::chrono::hours(24) : std::chrono::milliseconds(std::chrono::minutes(6));
  const auto wait = Bounded(wait_until_the_limit_ ? until_the_limit : kWait);
  int ready;
  // A signal that interrupts poll restarts it with the whole wait again.
  do {
    ready = poll(&p, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  // Zero means the wait ran out; ending_ keeps the reason for the test's message.
  if (ready <= 0) {
    ending_ = wait_until_the_limit_ ? "nothing came before the test's time limit neared" : "nothing came within the wait";
    return false;
  }
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    ending_ = n == 0 ? "closed by the server" : std::strerror(errno);
    eof_ = true;
    return false;
  }
  in_.append(buf, static_cast<size_t>(n));
  return true;
}

bool RawHttpConn::ReadUntil(std::string_view text) {
  while (in_.find(text) == std::string::npos) {
    if (!ReadSome()) return false;
  }
  return true;
}

bool RawHttpConn::Closed() {
  while (ReadSome()) {
  }
  return eof_;
}

std::pair<int, std::string> RawHttpConn::Response() {
  if (!ReadUntil("\r\n\r\n")) return {-1, ""};
  size_t end = in_.find("\r\n\r\n") + 4;
  const std::string head = strings::ToLower(std::string_view(in_).substr(0, end));
  size_t cl = head.find("\r\ncontent-length:");
  // The offset 17 skips "\r\ncontent-length:", and strtoul skips the spaces after it; with no such
  // header the body counts as empty.
  size_t length = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 17, nullptr, 10);
  while (in_.size() < end + length && ReadSome()) {
  }
  // Twelve characters are the least needed to hold "HTTP/1.1 200", whose status begins at offset
  // 9.
  if (head.size() < 12 || in_.size() < end + length) return {-1, ""};
  int status = std::atoi(head.c_str() + 9);
  std::string body = in_.substr(end, length);
  // Dropping the consumed bytes leaves any following response at the front for the next call.
  in_.erase(0, end + length);
  return {status, body};
}

std::pair<int, std::string> RawHttpConn::Exchange(std::string_view request) {
  std::atomic<bool> sent{false};
  std::thread writer([&] {
    Send(request);
    sent = true;
  });
  // Reading starts while the writer is still sending, so a large request and the server's reply do
  // not each wait for the other to finish.
  auto response = Response();
  // A server that answered early may take no more: the writer would wait
  // for ever.
  if (!sent) ::shutdown(fd_, SHUT_RDWR);
  writer.join();
  return response;
}

std::string McpPostText(const std::string& body, const std::string& session) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Accept: application/json, text/event-stream\r\n" +
         (session.empty() ? "" : "Mcp-Session-Id: " + session + "\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string McpGetText(const std::string& session) {
  return "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + session +
         "\r\n\r\n";
}

std::string PingOfEmptyObjects(std::string_view id, std::size_t bytes, bool id_last) {
  std::string text = R"({"jsonrpc":"2.0",)";
  if (!id_last) text += R"("id":)" + std::string(id) + ",";
  text += R"("method":"ping","params":[{})";
  const std::string end = id_last ? R"(],"id":)" + std::string(id) + "}" : "]}";
  text.reserve(bytes + 16);
  while (text.size() + 3 + end.size() <= bytes) text += ",{}";
  return text + end;
}

bool WaitUntilAccepts(int port, const std::function<bool()>& running) {
  bool up = false;
  Eventually([&] {
    up = RawHttpConn(port).ok();
    // A null `running` means only a successful connection stops the retries.
    return up || (running && !running());
  });
  return up;
}

int ServingPort(Process& server) {
  const std::string says = "kelvrin-mcp serving MCP over streamable HTTP at 127.0.0.1:";
  if (!server.WaitForStderr(says)) return 0;
  std::string err;
  size_t at = 0, end = 0;
  // The line is written at once, but may arrive in pieces.
  Eventually([&] {
    err = server.Stderr();
    at = err.find(says) + says.size();
    end = err.find('\n', at);
    return end != std::string::npos || !server.Running();
  });
  // Only one to five digits directly followed by the line end, such as "8080\n", are taken;
  // anything else gives 0.
  if (end == std::string::npos || end == at || end - at > 5 ||
      err.find_first_not_of("0123456789", at) != end) {
    return 0;
  }
  const int port = std::atoi(err.c_str() + at);
  // A port is returned only once it accepts a connection, and 0 if the server stops first.
  return port > 0 && WaitUntilAccepts(port, [&] { return server.Running(); }) ? port : 0;
}

}  // namespace kelvrin::testing
