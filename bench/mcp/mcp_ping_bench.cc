// Ping through the built kelvrin-mcp, as hosts send it:
//   - over stdio, one request after the other on the pipes;
//   - over HTTP, one request after the other on one kept-alive connection;
//   - over HTTP, sixteen clients at once, each on its own kept-alive
//     connection, for a few seconds: pings answered per second.
// Prints the median and 90th percentile of each latency. Traffic stays on
// 127.0.0.1.
//
//   mcp_ping_bench [--pings N] [--mcp PATH]
//
// Google Benchmark options (--benchmark_*), which scripts/bench.sh may pass
// to every benchmark, are ignored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/piped_program.h"
#include "tests/support/raw_http.h"

extern char** environ;

namespace {

namespace kt = kelvrin::testing;
using Clock = std::chrono::steady_clock;

// The environment this benchmark runs in, for the programs it starts.
std::map<std::string, std::string> OwnEnv() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

// The server on two pipes, its errors thrown away.
std::unique_ptr<kt::PipedProgram> Start(const std::string& mcp, std::vector<std::string> args) {
  auto p = std::make_unique<kt::PipedProgram>(mcp, kt::PipedOptions{.args = std::move(args), .env = OwnEnv(), .stderr_to_null = true});
  if (p->pid() < 0) std::fprintf(stderr, "mcp_ping_bench: %s\n", p->error().c_str());
  return p;
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `end` is in `buf` (kept across calls); false at end of input.
bool ReadUntil(int fd, std::string& buf, const std::string& end) {
  while (buf.find(end) == std::string::npos) {
    char tmp[8192];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  return true;
}

void Report(const char* name, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-34s failed\n", name);
    return;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-34s p50 %8.3f ms   p90 %8.3f ms   (%zu pings)\n", name, ms[ms.size() / 2], ms[ms.size() * 9 / 10],
              ms.size());
}

std::vector<double> StdioPings(const std::string& mcp, int n) {
  auto c = Start(mcp, {});
  std::vector<double> ms;
  if (c->pid() < 0) return ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!c->WriteAll("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n")) break;
    if (!c->ReadLine(std::chrono::seconds(30))) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string Post(const std::string& body, const std::string& session) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Accept: application/json, text/event-stream\r\n" +
         (session.empty() ? "" : "Mcp-Session-Id: " + session + "\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request and its answer on a kept-alive connection; the answer's head.
bool RoundTrip(int fd, std::string& buf, const std::string& request, std::string* head) {
  if (!WriteAll(fd, request) || !ReadUntil(fd, buf, "\r\n\r\n")) return false;
  size_t end = buf.find("\r\n\r\n") + 4;
  std::string h = buf.substr(0, end);
  std::string lower = h;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t cl = lower.find("content-length:");
  size_t length = cl == std::string::npos ? 0 : std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
  while (buf.size() < end + length) {
    char tmp[8192];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  buf.erase(0, end + length);
  if (head) *head = h;
  return h.compare(9, 3, "200") == 0;
}

// A session opened on the connection; empty on failure.
std::string Initialize(int fd, std::string& buf) {
  std::string head;
  if (!RoundTrip(fd, buf, Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", ""), &head)) return "";
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("mcp-session-id: ");
  return at == std::string::npos ? "" : head.substr(at + 16, 32);
}


}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int pings = 2000;
  std::string mcp = KELVRIN_MCP_BINARY;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--pings" && i + 1 < argc) {
      pings = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--mcp" && i + 1 < argc) {
      mcp = argv[++i];
    } else if (a.rfind("--benchmark_", 0) != 0) {
      std::fprintf(stderr, "usage: mcp_ping_bench [--pings N] [--mcp PATH]\n");
      return 2;
    }
  }

  Report("stdio ping", StdioPings(mcp, pings));

  int port = kt::FreeLoopbackPort();
  auto server = Start(mcp, {"-transport", "http", "-addr", "127.0.0.1:" + std::to_string(port)});
  int fd = -1;
  for (int i = 0; i < 500 && fd < 0; ++i) {
    fd = Connect(port);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<double> ms;
  std::string buf;
  std::string session = fd < 0 ? "" : Initialize(fd, buf);
  if (!session.empty()) {
    const std::string ping = Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", session);
    for (int i = 0; i < pings; ++i) {
      auto t0 = Clock::now();
      if (!RoundTrip(fd, buf, ping, nullptr)) break;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  if (fd >= 0) close(fd);
  Report("http ping, one kept-alive conn", ms);

  // Sixteen clients, each with its own session and connection.
  constexpr int kClients = 16;
  constexpr auto kFor = std::chrono::seconds(3);
  std::atomic<long> answered{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> clients;
  auto until = Clock::now() + kFor;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      int cfd = Connect(port);
      std::string cbuf;
      std::string s = cfd < 0 ? "" : Initialize(cfd, cbuf);
      if (s.empty()) {
        failed = true;
      } else {
        const std::string ping = Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", s);
        while (Clock::now() < until && RoundTrip(cfd, cbuf, ping, nullptr)) ++answered;
      }
      if (cfd >= 0) close(cfd);
    });
  }
  for (auto& t : clients) t.join();
  if (failed) {
    std::printf("%-34s failed\n", "http pings/s, 16 clients");
  } else {
    std::printf("%-34s %8.0f pings/s\n", "http pings/s, 16 clients",
                static_cast<double>(answered) / std::chrono::duration<double>(kFor).count());
  }
  server.reset();
  return 0;
}
