// kelvrin-mcp over HTTP against clients that try to take more than their
// share: many event streams, header bytes that drip, a chunked body without
// end, a flood of new sessions, batches that ask for huge replies, framing
// without end, bodies held short of their last byte, replies never read,
// clients that half-close. The built server must keep serving a new client
// at once, in bounded memory, and never replace a session in use.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/raw_http.h"
#include "tests/support/peak_memory.h"

namespace kelvrin::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr const char* kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
// The bound within which a new client must be served while others press;
// the second while others keep the server's processors busy as well. The
// faults they catch stall a new client for the 30 s of a deadline or more;
// the bounds leave room for a loaded machine, and stretch by
// KELVRIN_TEST_TIME_SCALE where everything runs slower (ThreadSanitizer).
milliseconds TimeScaled(milliseconds d) {
  const char* t = std::getenv("KELVRIN_TEST_TIME_SCALE");
  const int scale = t && std::atoi(t) > 1 ? std::atoi(t) : 1;
  return d * scale;
}
const milliseconds kServedWithin = TimeScaled(milliseconds(5000));
const milliseconds kServedWithinWork = TimeScaled(milliseconds(10000));

std::string SessionOf(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("mcp-session-id: ");
  return at == std::string::npos ? "" : head.substr(at + 16, 32);
}

class HttpLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hundreds of connections at once, on both ends (the server inherits it).
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur < 4096) {
      r.rlim_cur = std::min<rlim_t>(4096, r.rlim_max);
      setrlimit(RLIMIT_NOFILE, &r);
    }
    port_ = FreeLoopbackPort();
    server_ = std::make_unique<Process>(
        sb_.Start(ProgramPath("kelvrin-mcp"), {"-transport", "http", "-addr", "127.0.0.1:" + std::to_string(port_)}));
    ASSERT_TRUE(server_->WaitForStderr("serving MCP"));
    ASSERT_TRUE(WaitUntilAccepts(port_, [&] { return server_->Running(); }))
        << "the server never accepted: " << server_->Stderr();
  }
  void TearDown() override {
    if (server_) server_->Kill();
  }

  // Initializes a session on the connection and gives its id.
  std::string Initialize(RawHttpConn& c) {
    EXPECT_TRUE(c.Send(McpPostText(kInitialize)));
    EXPECT_TRUE(c.ReadUntil("\r\n\r\n"));
    std::string session = SessionOf(c.received());
    EXPECT_EQ(c.Response().first, 200);
    return session;
  }

  // How long a new client takes to initialize and ping; both must succeed.
  milliseconds NewClientServed() {
    auto start = std::chrono::steady_clock::now();
    RawHttpConn c(port_);
    EXPECT_TRUE(c.ok());
    std::string session = Initialize(c);
    EXPECT_EQ(session.size(), 32u);
    EXPECT_TRUE(c.Send(McpPostText(kPing, session)));
    EXPECT_EQ(c.Response().first, 200);
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  }

  // The server's peak resident memory in KiB.
  long PeakMemoryKiB() const {
    std::string status = ReadFile("/proc/" + std::to_string(server_->pid()) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
  }

  // CPU time the server used so far, in clock ticks (user and system).
  long CpuTicks() const {
    std::string stat = ReadFile("/proc/" + std::to_string(server_->pid()) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return -1;
    std::istringstream fields(stat.substr(at + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
  }

  Sandbox sb_;
  std::unique_ptr<Process> server_;
  int port_ = 0;
};

TEST_F(HttpLimitsTest, ManyStreamsOfOneSessionLeaveRoomForANewClient) {
  RawHttpConn owner(port_);
  std::string session = Initialize(owner);
  std::vector<std::unique_ptr<RawHttpConn>> streams;
  for (int i = 0; i < 512; ++i) {
    streams.push_back(std::make_unique<RawHttpConn>(port_));
    ASSERT_TRUE(streams.back()->Send(McpGetText(session))) << i;
  }
  ASSERT_TRUE(streams.back()->ReadUntil(": stream open"));
  EXPECT_LT(NewClientServed(), kServedWithin);
  // The session's first streams were ended by the newer ones.
  EXPECT_TRUE(streams.front()->ReadUntil("0\r\n\r\n"));
}

TEST_F(HttpLimitsTest, HeaderDrippersLeaveRoomForANewClient) {
  std::vector<std::unique_ptr<RawHttpConn>> drippers;
  for (int i = 0; i < 512; ++i) {
    drippers.push_back(std::make_unique<RawHttpConn>(port_));
    ASSERT_TRUE(drippers.back()->Send("POST /mcp HTTP/1.1\r\nX-Drip: ")) << i;
  }
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop) {
      for (auto& d : drippers) ::send(d->fd(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(milliseconds(200));
    }
  });
  std::this_thread::sleep_for(milliseconds(500));
  milliseconds took = NewClientServed();
  stop = true;
  drip.join();
  EXPECT_LT(took, kServedWithin);
}

TEST_F(HttpLimitsTest, AChunkedBodyPastTheLimitIsRefusedInBoundedMemory) {
  RawHttpConn c(port_);
  std::string session = Initialize(c);
  ASSERT_TRUE(c.Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Accept: application/json, text/event-stream\r\nMcp-Session-Id: " + session +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // 64 MiB of a ping's padding, in chunks of 1 MiB, sent while the answer is read.
  std::thread writer([&] {
    const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
    for (int i = 0; i < 64; ++i) {
      if (::send(c.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) return;
    }
    ::send(c.fd(), "0\r\n\r\n", 5, MSG_NOSIGNAL);
  });
  auto [status, body] = c.Response();
  writer.join();
  EXPECT_EQ(status, 413);
  EXPECT_EQ(json::parse(body)["error"]["code"], -32600);
  EXPECT_PEAK_BELOW_KIB(PeakMemoryKiB(), 100 * 1024);
}

TEST_F(HttpLimitsTest, AKeptAliveConnectionHasNoNagleWait) {
  RawHttpConn c(port_);
  std::string session = Initialize(c);
  ASSERT_TRUE(c.Send(McpPostText(kPing, session)));
  ASSERT_EQ(c.Response().first, 200);
  // The server's end of this connection, borrowed from the server process.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, server_->pid(), 0));
  if (pidfd < 0) GTEST_SKIP() << "pidfd_open: " << std::strerror(errno);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  getsockname(c.fd(), reinterpret_cast<sockaddr*>(&mine), &len);
  int found = -1;
  bool borrowed_any = false;
  std::string fds = "/proc/" + std::to_string(server_->pid()) + "/fd";
  DIR* dir = opendir(fds.c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, std::atoi(e->d_name), 0));
    if (fd < 0) continue;
    borrowed_any = true;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    if (found < 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 &&
        peer.sin_family == AF_INET && peer.sin_port == mine.sin_port) {
      found = fd;
      continue;
    }
    close(fd);
  }
  closedir(dir);
  close(pidfd);
  if (!borrowed_any) GTEST_SKIP() << "pidfd_getfd is not permitted here";
  ASSERT_GE(found, 0);
  int nodelay = 0;
  socklen_t olen = sizeof nodelay;
  EXPECT_EQ(getsockopt(found, IPPROTO_TCP, TCP_NODELAY, &nodelay, &olen), 0);
  EXPECT_NE(nodelay, 0);
  close(found);
}

TEST_F(HttpLimitsTest, IdleKeptAliveConnectionsCostNoCpu) {
  RawHttpConn first(port_);
  std::string session = Initialize(first);
  std::vector<std::unique_ptr<RawHttpConn>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawHttpConn>(port_));
    ASSERT_TRUE(idle.back()->Send(McpPostText(kPing, session)));
    ASSERT_EQ(idle.back()->Response().first, 200) << i;
  }
  long before = CpuTicks();
  std::this_thread::sleep_for(milliseconds(2000));
  long used = CpuTicks() - before;
  // A poll of every connection every few milliseconds would take a good
  // part of a core here (tens of ticks); waiting on the kernel takes none.
  EXPECT_LT(used, 10) << "clock ticks in 2 s with 200 idle connections";
}

TEST_F(HttpLimitsTest, ASessionInUseSurvivesAFloodOfNewSessions) {
  RawHttpConn mine(port_);
  std::string session = Initialize(mine);
  std::atomic<bool> stop{false};
  std::vector<int> pings;
  std::thread pinger([&] {
    while (!stop) {
      mine.Send(McpPostText(kPing, session));
      pings.push_back(mine.Response().first);
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  int opened = 0, refused = 0;
  RawHttpConn other(port_);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(other.Send(McpPostText(kInitialize)));
    auto [status, body] = other.Response();
    if (status == 200) {
      ++opened;
    } else {
      ASSERT_EQ(status, 503) << body;
      EXPECT_EQ(json::parse(body)["error"]["code"], -32600);
      ++refused;
    }
  }
  stop = true;
  pinger.join();
  EXPECT_GT(refused, 0);
  EXPECT_EQ(opened + refused, 200);
  ASSERT_FALSE(pings.empty());
  EXPECT_EQ(pings, std::vector<int>(pings.size(), 200));
  ASSERT_TRUE(mine.Send(McpPostText(kPing, session)));
  EXPECT_EQ(mine.Response().first, 200);
}

// A batch of `n` copies of the message.
std::string Batch(int n, const json& message) {
  std::string one = message.dump();
  std::string out = "[";
  out.reserve(n * (one.size() + 1) + 2);
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += one;
  }
  return out + "]";
}


// Attacks that keep the server's processors busy for seconds take minutes
// under ThreadSanitizer, past the server's deadlines; the in-process tests
// of the transport take the same paths there.
#if defined(__SANITIZE_THREAD__)
#define SKIP_WHEN_SLOWED() GTEST_SKIP() << "heavy under ThreadSanitizer"
#else
#define SKIP_WHEN_SLOWED() (void)0
#endif

TEST_F(HttpLimitsTest, BatchesAskingForHugeRepliesAreRefusedAndStallNoOne) {
  SKIP_WHEN_SLOWED();
  RawHttpConn owner(port_);
  std::string session = Initialize(owner);
  const json list{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // the start of the one error's message
  } cases[] = {
      {"100 tools/list (a 25 MB answer)", Batch(100, list), "reply too large"},
      {"5,000 tools/list", Batch(5000, list), "Invalid Request: a batch holds at most"},
      {"a million members", Batch(1000000, json(1)), "Invalid Request: a batch holds at most"},
  };
  std::vector<std::thread> attackers;
  for (int t = 0; t < 6; ++t) {
    attackers.emplace_back([&, t] {
      const Case& k = cases[t % 3];
      RawHttpConn c(port_);
      if (!c.Send(McpPostText(k.body, session))) return ADD_FAILURE() << k.name << ": send";
      auto [status, body] = c.Response();
      if (status != 200) return ADD_FAILURE() << k.name << ": " << status;
      std::string message = json::parse(body)["error"].value("message", "");
      EXPECT_EQ(message.rfind(k.error, 0), 0u) << k.name << ": " << body.substr(0, 200);
    });
  }
  // A new client is served while they are answered.
  milliseconds worst{0};
  for (int i = 0; i < 3; ++i) worst = std::max(worst, NewClientServed());
  for (auto& t : attackers) t.join();
  EXPECT_LT(worst, kServedWithinWork);
  EXPECT_PEAK_BELOW_KIB(PeakMemoryKiB(), 400 * 1024);
}

TEST_F(HttpLimitsTest, FramingBytesCountAndBodiesHeldInAllAreBounded) {
  SKIP_WHEN_SLOWED();
  RawHttpConn owner(port_);
  std::string session = Initialize(owner);
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Accept: application/json, text/event-stream\r\nMcp-Session-Id: " + session + "\r\n";
  {
    // A chunk extension of 64 MiB: refused once the read buffer is full.
    RawHttpConn c(port_);
    ASSERT_TRUE(c.Send(head + "Transfer-Encoding: chunked\r\n\r\n1;x="));
    std::thread writer([&] {
      const std::string piece(1 << 20, 'a');
      for (int i = 0; i < 64; ++i) {
        if (::send(c.fd(), piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) return;
      }
    });
    EXPECT_EQ(c.Response().first, 413);
    writer.join();
  }
  // Connections that each announce a 15 MB body: past the bound on body
  // bytes held in all, one is refused at once rather than buffered.
  const std::string ping = kPing;
  const std::size_t size = 15u << 20;
  std::vector<std::unique_ptr<RawHttpConn>> holders;
  for (int i = 0; i < 12; ++i) {
    holders.push_back(std::make_unique<RawHttpConn>(port_));
    ASSERT_TRUE(holders.back()->Send(head + "Content-Length: " + std::to_string(size) + "\r\n\r\n" + ping.substr(0, 1)));
  }
  EXPECT_LT(NewClientServed(), kServedWithin);
  int held = 0, refused = 0;
  for (auto& c : holders) {
    std::thread writer([&] { c->Send(ping.substr(1) + std::string(size - ping.size(), ' ')); });
    auto [status, body] = c->Response();
    writer.join();
    held += status == 200;
    refused += status == 503 || c->received().rfind("HTTP/1.1 503", 0) == 0;
  }
  EXPECT_GT(held, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(held + refused, 12);
  EXPECT_PEAK_BELOW_KIB(PeakMemoryKiB(), 250 * 1024);
}

TEST_F(HttpLimitsTest, UnreadRepliesAreBoundedAndStallNoOne) {
  SKIP_WHEN_SLOWED();
  // Past the bound on reply bytes queued in all (64 MiB) by some.
  constexpr int kReaders = 14;
  RawHttpConn owner(port_);
  std::string session = Initialize(owner);
  // Each asks for an answer of about 9 MB and does not read it until the new
  // client was served. Its receive buffer is fixed small, so the kernel takes
  // at most the server's send buffer (at most 4 MB) of it: at least 5 MB of
  // each stays queued in the server, 70 MB in all.
  const std::string body = Batch(40, json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  std::vector<std::unique_ptr<RawHttpConn>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<RawHttpConn>(port_, 16 * 1024));
    ASSERT_TRUE(readers.back()->Send(McpPostText(body, session))) << i;
  }
  milliseconds worst{0};
  for (int i = 0; i < 5; ++i) worst = std::max(worst, NewClientServed());
  EXPECT_LT(worst, kServedWithinWork);
  // Some got their answer, the rest an error saying why; each reads it now.
  int full = 0, busy = 0;
  for (auto& r : readers) {
    auto [status, text] = r->Response();
    ASSERT_EQ(status, 200);
    json answer = json::parse(text);
    if (answer.is_array()) {
      ++full;
    } else if (answer["error"].value("message", "").rfind("server busy: too many reply bytes", 0) == 0) {
      ++busy;
    }
  }
  EXPECT_GT(full, 0);
  EXPECT_GT(busy, 0);
  EXPECT_EQ(full + busy, kReaders);
  EXPECT_PEAK_BELOW_KIB(PeakMemoryKiB(), 400 * 1024);
}

TEST_F(HttpLimitsTest, AHalfClosedClientsCallIsAnswered) {
  RawHttpConn owner(port_);
  std::string session = Initialize(owner);
  RawHttpConn c(port_);
  ASSERT_TRUE(c.Send(McpPostText(
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"no-such-tool","arguments":{}}})", session)));
  ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
  EXPECT_TRUE(c.Closed());
  EXPECT_NE(c.received().find("HTTP/1.1 200 OK"), std::string::npos) << c.received();
  EXPECT_NE(c.received().find(R"("id":7)"), std::string::npos) << c.received();
}

}  // namespace
}  // namespace kelvrin::testing
