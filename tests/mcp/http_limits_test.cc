// kelvrin-mcp over HTTP against clients that try to take more than their
// share: many event streams, header bytes that drip, a chunked body without
// end, a flood of new sessions, batches that ask for huge replies, framing
// without end, bodies held short of their last byte, replies never read,
// clients that half-close, messages that decode to many times their size,
// headers of many tiny fields, clients that leave behind data they sent
// ahead. The built server must keep serving a new client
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
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/cliutil/context.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "tests/support/process.h"
#include "tests/mcp/deep_queries.h"
#include "tests/support/raw_http.h"
#include "tests/support/sanitizers.h"
#include "tests/support/peak_memory.h"

namespace kelvrin::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// A query that counts for ever: it ends only at its time limit or a cancel.
constexpr const char* kEndlessSql =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";
json SqlCall(int id, const std::string& sql);

constexpr const char* kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
// A new client is served while others press: while what they hold stays
// held, or while their attacks go on (WhilePressed). How soon is a speed
// goal, not a test's.

// Runs attack(t) for each t below `n` on a thread of its own, over and over
// (at least once each, a thread stopping when it returns false) until
// `during` has returned: what `during` does is done while the attack goes on.
void WhilePressed(int n, const std::function<bool(int)>& attack, const std::function<void()>& during) {
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      while (attack(t) && !done) {
      }
    });
  }
  during();
  done = true;
  for (auto& th : threads) th.join();
}

// The server's time limits that the attacks below must never meet, far
// past the length of any run however loaded or sanitized the machine: a
// query ends only at the bound a case means or when cancelled, a body is
// never cut off while a test sends it, and a reply never given up while a
// test leaves it unread. What each test sees then follows from the bounds
// it tests alone.
constexpr const char* kPastAnyRun = "1h";

// A wait for what the server's bounds make certain to come (a refusal, an
// answer the bounded work ends in), however slowly a loaded or sanitized
// machine makes it: it only bounds a hang.
constexpr std::chrono::hours kUntilItComes{1};

// The server over HTTP on a port of the loopback that the system chose, with
// the query time limit given (its other time limits past any run), serving;
// `port` receives the port.
Process StartWithQueryTimeout(const Sandbox& sb, const std::string& timeout, int* port) {
  Process server = sb.Start(ProgramPath("kelvrin-mcp"), {"-transport", "http", "-addr", "127.0.0.1:0"},
                            {.env = {{"KELVRIN_MCP_QUERY_TIMEOUT", timeout},
                                     {"KELVRIN_MCP_BODY_TIMEOUT", kPastAnyRun},
                                     {"KELVRIN_MCP_WRITE_TIMEOUT", kPastAnyRun}}});
  *port = ServingPort(server);
  EXPECT_GT(*port, 0) << server.Stderr();
  return server;
}

// Ends the server as a service manager stops it, SIGTERM, never SIGKILL: it
// goes through its own shutdown, where AddressSanitizer's leak check looks
// at what the attacks left. It ends by that signal (a stop answers running
// calls and waits for them a bounded while).
void EndServer(Process& server) {
  RunResult end = server.Terminate();
  EXPECT_FALSE(end.timed_out) << "kelvrin-mcp still ran " << kWait.count() << " ms after SIGTERM";
  EXPECT_EQ(end.signal, SIGTERM) << end.Describe();
}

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
    // Queries end only at the bound a case means, or when cancelled.
    server_ = std::make_unique<Process>(StartWithQueryTimeout(sb_, kPastAnyRun, &port_));
    ASSERT_GT(port_, 0) << "the server never accepted: " << server_->Stderr();
  }
  void TearDown() override {
    if (server_) EndServer(*server_);
  }

  // Initializes a session on the connection and gives its id.
  std::string Initialize(RawHttpConn& c) {
    EXPECT_TRUE(c.Send(McpPostText(kInitialize)));
    EXPECT_TRUE(c.ReadUntil("\r\n\r\n"));
    std::string session = SessionOf(c.received());
    EXPECT_EQ(c.Response().first, 200);
    return session;
  }

  // A new session, initialized on a connection of its own (see PingStatus).
  std::string NewSession() {
    RawHttpConn c(port_);
    return Initialize(c);
  }

  // The status of a ping in the session, on a connection of its own: a
  // kept-alive connection left waiting past the server's idle time (as long
  // as other work may take on a busy machine) is closed.
  int PingStatus(const std::string& session) {
    RawHttpConn c(port_);
    EXPECT_TRUE(c.Send(McpPostText(kPing, session)));
    return c.Response().first;
  }

  // A new client initializes and pings; both must succeed.
  void NewClientServed() {
    RawHttpConn c(port_);
    EXPECT_TRUE(c.ok());
    std::string session = Initialize(c);
    EXPECT_EQ(session.size(), 32u);
    EXPECT_TRUE(c.Send(McpPostText(kPing, session)));
    EXPECT_EQ(c.Response().first, 200);
  }

  // The server's peak resident memory in KiB.
  long PeakMemoryKiB() const {
    std::string status = ReadFile("/proc/" + std::to_string(server_->pid()) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
  }

  // Threads of the server now.
  long Threads() const {
    std::string status = ReadFile("/proc/" + std::to_string(server_->pid()) + "/status");
    size_t at = status.find("Threads:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 8);
  }

  // CPU time the server used so far, in clock ticks (user and system).
  long CpuTicks() const { return ProcessCpuTicks(server_->pid()).total(); }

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
  NewClientServed();
  // The session's first streams were ended by the newer ones.
  EXPECT_TRUE(streams.front()->ReadUntil("0\r\n\r\n"));
}

TEST_F(HttpLimitsTest, HeaderDrippersLeaveRoomForANewClient) {
  std::vector<std::unique_ptr<RawHttpConn>> drippers;
  for (int i = 0; i < 512; ++i) {
    drippers.push_back(std::make_unique<RawHttpConn>(port_));
    ASSERT_TRUE(drippers.back()->Send("POST /mcp HTTP/1.1\r\nX-Drip: ")) << i;
  }
  // They drip on while the new client is served.
  WhilePressed(
      1,
      [&](int) {
        for (auto& d : drippers) ::send(d->fd(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(milliseconds(200));  // the pace of a drip, not a wait for an event
        return true;
      },
      [&] { NewClientServed(); });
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

// A flood of new sessions past the cap is never refused; the sessions it
// ends are the least recently used, so one in use survives it, and one that
// ended learns so from a 404.
TEST_F(HttpLimitsTest, ASessionInUseSurvivesAFloodOfNewSessions) {
  RawHttpConn mine(port_);
  std::string session = Initialize(mine);
  auto other = std::make_unique<RawHttpConn>(port_);
  std::string first = Initialize(*other);
  constexpr int kFlood = 1500;  // past the cap of 1024
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_TRUE(other->Send(McpPostText(kInitialize)));
    auto [status, body] = other->Response();
    ASSERT_EQ(status, 200) << i << ": " << body;
    if (i % 100 == 0) {
      ASSERT_EQ(PingStatus(session), 200) << i;
      other = std::make_unique<RawHttpConn>(port_);  // the old one may have waited past the idle time
    }
  }
  EXPECT_EQ(PingStatus(session), 200);
  RawHttpConn last(port_);
  ASSERT_TRUE(last.Send(McpPostText(kPing, first)));
  auto [status, body] = last.Response();
  EXPECT_EQ(status, 404);
  EXPECT_EQ(json::parse(body)["error"]["message"], "Not Found: session expired; start a new one with initialize");
}

// A session costs its place in the table and what it holds: as many
// sessions as the cap, as many of them as may holding an event stream
// (128 in all), leave room for a new client, whose initialize ends the
// least recently used session and its stream.
TEST_F(HttpLimitsTest, ManySessionsHoldingStreamsGiveWayToANewOne) {
  constexpr int kSessions = 1024, kStreams = 128;
  RawHttpConn opener(port_);
  std::vector<std::string> sessions;
  std::vector<std::unique_ptr<RawHttpConn>> streams;
  for (int i = 0; i < kStreams; ++i) {
    sessions.push_back(NewSession());
    streams.push_back(std::make_unique<RawHttpConn>(port_));
    ASSERT_TRUE(streams.back()->Send(McpGetText(sessions.back()))) << i;
    ASSERT_TRUE(streams.back()->ReadUntil(": stream open")) << i;
  }
  while (sessions.size() < kSessions) sessions.push_back(Initialize(opener));
  NewClientServed();
  // The new client's session ended the oldest, whose stream ended with it.
  EXPECT_TRUE(streams.front()->ReadUntil("0\r\n\r\n"));
  EXPECT_EQ(PingStatus(sessions.front()), 404);
  // A new client's tool call works as well.
  RawHttpConn c(port_);
  std::string session = Initialize(c);
  ASSERT_TRUE(c.Send(McpPostText(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"context","arguments":{}}})",
                                 session)));
  auto [status, body] = c.Response();
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(json::parse(body).contains("result")) << body.substr(0, 200);
  EXPECT_PEAK_BELOW_KIB(PeakMemoryKiB(), 100 * 1024);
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
#if KELVRIN_UNDER_TSAN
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
  std::vector<std::string> requests;  // made before connecting
  for (const Case& k : cases) requests.push_back(McpPostText(k.body, session));
  // New clients are served while they go on.
  WhilePressed(
      6,
      [&](int t) {
        const Case& k = cases[t % 3];
        RawHttpConn c(port_);
        // Each is answered once its turn at the heavy work came and the
        // batch was read or its replies made up to the bound.
        c.WaitUntilTheLimit();
        auto [status, body] = c.Exchange(requests[t % 3]);
        if (status != 200) {
          ADD_FAILURE() << k.name << ": " << status << " " << c.ending();
          return false;
        }
        std::string message = json::parse(body)["error"].value("message", "");
        EXPECT_EQ(message.rfind(k.error, 0), 0u) << k.name << ": " << body.substr(0, 200);
        return message.rfind(k.error, 0) == 0;
      },
      [&] {
        for (int i = 0; i < 3; ++i) NewClientServed();
      });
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
  // Served while they hold their bodies: each is answered below (none was
  // closed at the body deadline first).
  NewClientServed();
  // The server refuses one once it has read enough of their heads; that
  // comes before any body is sent, since a body read gives its room back.
  ASSERT_TRUE(Eventually([&] {
    char byte;
    for (auto& c : holders) {
      if (::recv(c->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return true;
    }
    return false;
  }, kUntilItComes)) << "no announced body was refused";
  // The server's body time is past any run, so each body sent is read and
  // answered, however long sending the ones before it took.
  int held = 0, refused = 0;
  for (auto& c : holders) {
    c->WaitUntilTheLimit();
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
  constexpr int kReaders = 20;
  RawHttpConn owner(port_);
  std::string session = Initialize(owner);
  // Each asks for an answer of about 9 MB and does not read it until the new
  // client was served. Its receive buffer is fixed small, so the kernel takes
  // at most the server's send buffer (at most 4 MB) of it: at least 5 MB of
  // each stays queued in the server, 100 MB in all: well past the bound,
  // however much more of it the kernel buffers on a given machine.
  const std::string body = Batch(40, json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  std::vector<std::unique_ptr<RawHttpConn>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<RawHttpConn>(port_, 16 * 1024));
    ASSERT_TRUE(readers.back()->Send(McpPostText(body, session))) << i;
  }
  // The server gives up no reply while it is left unread (its write time is
  // past any run), so the bytes queued only grow until a reply would pass
  // the bound and is refused: the refusal comes however slowly a busy
  // machine makes the replies. (A reader that was answered that the server
  // is busy holds a short answer, whole in its buffer, seen without taking
  // any reply.) Then a new client is served beside the replies queued
  // unread, and all read at once.
  const std::string kBusy = "server busy: too many reply bytes";
  ASSERT_TRUE(Eventually(
      [&] {
        for (auto& r : readers) {
          char seen[16 * 1024];
          ssize_t n = ::recv(r->fd(), seen, sizeof seen, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0 && std::string_view(seen, static_cast<size_t>(n)).find(kBusy) != std::string_view::npos) {
            return true;
          }
        }
        return false;
      },
      kUntilItComes))
      << "no reply was refused";
  NewClientServed();
  // Each reader's wait ends with its whole answer or the refusal: the
  // replies not yet made when the reading began are made as room comes back.
  std::vector<std::pair<int, std::string>> got(kReaders);
  std::vector<std::thread> reading;
  for (int i = 0; i < kReaders; ++i) {
    reading.emplace_back([&, i] {
      readers[i]->WaitUntilTheLimit();
      got[i] = readers[i]->Response();
    });
  }
  for (auto& t : reading) t.join();
  // Some got their answer, the rest an error saying why; none was given up.
  int full = 0, busy = 0;
  for (int i = 0; i < kReaders; ++i) {
    const auto& [status, text] = got[i];
    ASSERT_EQ(status, 200) << readers[i]->ending() << ": " << readers[i]->received().substr(0, 200);
    json answer = json::parse(text);
    if (answer.is_array()) {
      ++full;
    } else if (answer["error"].value("message", "").rfind(kBusy, 0) == 0) {
      ++busy;
    } else {
      ADD_FAILURE() << text.substr(0, 200);
    }
  }
  EXPECT_GT(full, 0);
  EXPECT_GT(busy, 0);
  EXPECT_EQ(full + busy, kReaders);
  EXPECT_PEAK_BELOW_KIB(PeakMemoryKiB(), 400 * 1024);
}

TEST_F(HttpLimitsTest, QueriesAskingForHugeAnswersAreRefusedAndStallNoOne) {
  SKIP_WHEN_SLOWED();
  // 40 records of 500 KB that all hold the word "bulk".
  ASSERT_FALSE(store::testing::StoreBulkRecords(sb_.data_home() + "/kelvrin/data.db", 40, 500000));
  const std::string too_large = "result too large: the answer would pass the reply limit of " +
                                std::to_string(16u << 20) + " bytes; ";
  const std::string sql = too_large + "add LIMIT or select fewer columns";
  // A value past the engine's length limit: the limit it reached is named.
  const std::string value = "query failed: string or blob too big (one value may have at most 16777216 bytes)";
  struct Case {
    const char* name;
    json params;
    std::string want;
  } cases[] = {
      {"a blob of 200 MB", {{"name", "sql"}, {"arguments", {{"query", "SELECT zeroblob(200000000) AS b"}}}}, value},
      {"a blob past the engine's limit", {{"name", "sql"}, {"arguments", {{"query", "SELECT zeroblob(999999999) AS b"}}}},
       value},
      {"a count without end",
       {{"name", "sql"},
        {"arguments", {{"query", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c"}}}},
       sql},
      {"columns that pass together",
       {{"name", "sql"},
        {"arguments", {{"query", "SELECT zeroblob(7000000) AS a, zeroblob(7000000) AS b, zeroblob(7000000) AS c"}}}},
       sql},
      {"records past the limit", {{"name", "search"}, {"arguments", {{"query", "bulk"}, {"limit", 100}}}},
       too_large + "lower the limit or narrow the query"},
  };
  RawHttpConn owner(port_);
  std::string session = Initialize(owner);
  // Each case twice at once, in one session, over and over while a ping in
  // the same session and a new client are served.
  WhilePressed(
      10,
      [&](int t) {
        const Case& k = cases[t % 5];
        RawHttpConn c(port_);
        // Each call ends at the reply limit (its time limit is past any
        // run), once it has had its turns on the processors.
        c.WaitUntilTheLimit();
        json call{{"jsonrpc", "2.0"}, {"id", 100 + t}, {"method", "tools/call"}, {"params", k.params}};
        if (!c.Send(McpPostText(call.dump(), session))) {
          ADD_FAILURE() << k.name << ": send";
          return false;
        }
        auto [status, body] = c.Response();
        if (status != 200) {
          ADD_FAILURE() << k.name << ": " << status << " " << c.ending();
          return false;
        }
        json answer = json::parse(body);
        const std::string& want = k.want;
        EXPECT_EQ(answer["id"], 100 + t) << k.name;
        EXPECT_EQ(answer["result"]["isError"], true) << k.name << ": " << body.substr(0, 200);
        EXPECT_EQ(answer["result"]["content"][0]["text"], want) << k.name;
        return answer["result"]["content"][0]["text"] == want;
      },
      [&] {
        RawHttpConn pinger(port_);
        EXPECT_TRUE(pinger.Send(McpPostText(kPing, session)));
        EXPECT_EQ(pinger.Response().first, 200);
        NewClientServed();
      });
  // Each call holds at most one answer's worth (16 MiB) while it reads its
  // rows; without the bound one of them takes gigabytes.
  EXPECT_PEAK_BELOW_KIB(PeakMemoryKiB(), 224 * 1024);
}

// Eight sessions each ask for all the slow calls they may (32 runaway
// queries each, 256 in all, as many as there are call slots). Slots are
// left for a session running one call at a time, whose call starts at once,
// while the greedy ones are told the server is busy past their share.
TEST_F(HttpLimitsTest, ASessionRunningOneCallIsServedWhileOthersHoldEverySlot) {
  SKIP_WHEN_SLOWED();
  {
    auto st = store::Store::OpenWithContext(cliutil::Context::Background(), sb_.data_home() + "/kelvrin/data.db");
    ASSERT_TRUE(st.ok()) << st.error().message();
    (*st)->Close();
  }
  constexpr int kSessions = 8, kCalls = 32;
  // The server's slots: 256 in all, the last 64 only for a session running
  // no call. A call is refused only when it would take one of those 64, so
  // the greedy sessions start 192 calls, and a session's first call one
  // more: at least 56 and at most 64 are refused (65 if the polite call
  // held a slot at that moment), whatever order the server takes them in.
  constexpr int kShared = 256 - 64;
  constexpr int kFewestRefused = kSessions * kCalls - kShared - kSessions;
  constexpr int kMostRefused = kSessions * kCalls - kShared + 1;
  const json runaway = SqlCall(1, kEndlessSql);
  std::vector<std::unique_ptr<RawHttpConn>> calls;
  for (int s = 0; s < kSessions; ++s) {
    std::string session = NewSession();
    for (int i = 0; i < kCalls; ++i) {
      calls.push_back(std::make_unique<RawHttpConn>(port_));
      ASSERT_TRUE(calls.back()->Send(McpPostText(runaway.dump(), session)));
    }
  }
  // Reads the answers come since the last look; each must be the refusal
  // (the queries that run end only when cancelled). The count of refusals.
  std::vector<bool> answered(calls.size());
  int busy = 0;
  auto look = [&] {
    for (size_t i = 0; i < calls.size(); ++i) {
      char byte;
      if (answered[i] || ::recv(calls[i]->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) continue;
      answered[i] = true;
      auto [s, b] = calls[i]->Response();
      EXPECT_EQ(s, 200);
      std::string message = json::parse(b)["error"].value("message", "");
      EXPECT_EQ(message, "server busy: too many tool calls in progress; try again later") << b.substr(0, 200);
      busy += message == "server busy: too many tool calls in progress; try again later";
    }
    return busy;
  };
  ASSERT_TRUE(Eventually([&] { return look() >= kFewestRefused; }, kUntilItComes)) << busy << " refused";

  // The polite session's call starts, and ends, while all the others still
  // hold their slots.
  RawHttpConn polite(port_);
  std::string session = Initialize(polite);
  ASSERT_TRUE(polite.Send(McpPostText(
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"context","arguments":{}}})", session)));
  auto [status, body] = polite.Response();
  ASSERT_EQ(status, 200);
  EXPECT_TRUE(json::parse(body).contains("result")) << body.substr(0, 200);
  EXPECT_LE(look(), kMostRefused);
  EXPECT_PEAK_BELOW_KIB(PeakMemoryKiB(), 200 * 1024);
}

// One session queues all the queries it may (32), each counting without
// end; another session's one query still starts at once, on the turn a
// session never holds while another waits, and is answered while all the
// endless ones still run (taking turns first come first, it would wait for
// one of them to end, which they do only when cancelled).
TEST_F(HttpLimitsTest, AOneQuerySessionIsServedWhileAnotherQueuesEndlessOnes) {
  {
    auto st = store::Store::OpenWithContext(cliutil::Context::Background(), sb_.data_home() + "/kelvrin/data.db");
    ASSERT_TRUE(st.ok()) << st.error().message();
    (*st)->Close();
  }
  const long threads_before = Threads();
  constexpr int kCalls = 32;
  const json endless = SqlCall(1, kEndlessSql);
  RawHttpConn opener(port_);
  const std::string greedy = Initialize(opener);
  std::vector<std::unique_ptr<RawHttpConn>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<RawHttpConn>(port_));
    ASSERT_TRUE(calls.back()->Send(McpPostText(endless.dump(), greedy)));
  }
  // Every one of them runs or waits its turn (a thread each).
  ASSERT_TRUE(Eventually([&] { return Threads() - threads_before >= kCalls; }, kUntilItComes))
      << Threads() - threads_before;
  auto unanswered = [&] {
    int n = 0;
    char byte;
    for (auto& c : calls) n += ::recv(c->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    return n;
  };

  RawHttpConn polite(port_);
  const std::string session = Initialize(polite);
  ASSERT_TRUE(polite.Send(McpPostText(
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"sql","arguments":{"query":"SELECT count(*) AS n FROM resources"}}})",
      session)));
  auto [status, body] = polite.Response();
  ASSERT_EQ(status, 200);
  json answer = json::parse(body);
  EXPECT_EQ(answer["id"], 5);
  EXPECT_EQ(answer["result"]["isError"], false) << body.substr(0, 300);
  EXPECT_NE(answer["result"]["content"][0].value("text", "").find("\"n\": 0"), std::string::npos) << body.substr(0, 300);
  EXPECT_EQ(unanswered(), kCalls);
}

// The server keeps a read-only handle of the database for the next call of
// any session: what one session's call leaves on it never makes another's
// answer. Each call below fails its own way (a function it may not call, a
// search of a broken full-text index) and is told its own failure, whichever
// session's call the handle served before: the search after a refused query
// on the statement the handle keeps for searches, too.
TEST_F(HttpLimitsTest, EachCallOnAKeptHandleIsToldItsOwnFailure) {
  const std::string db = sb_.data_home() + "/kelvrin/data.db";
  {
    auto st = store::Store::OpenWithContext(cliutil::Context::Background(), db);
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_FALSE((*st)->Upsert("offers", "o1", R"({"id":"o1","name":"first offer"})"));
    (*st)->Close();
  }
  // The index's segments go; the records stay.
  store::testing::ExecRaw(db, "DELETE FROM resources_fts_data WHERE id > 10");
  const std::string broken = "search failed: database disk image is malformed";
  auto refused = [](const std::string& name) {
    return "query failed: sql: the function " + name +
           " may not be used in a query (its work is not known to end within the time limit)";
  };
  auto call = [](const std::string& tool, const std::string& query) {
    return json{{"jsonrpc", "2.0"},
                {"id", 3},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", {{"query", query}}}}}};
  };
  RawHttpConn a(port_), b(port_);
  const std::string first = Initialize(a);
  const std::string second = Initialize(b);
  struct Step {
    RawHttpConn* conn;
    const std::string* session;
    json call;
    std::string want;
  };
  const Step steps[] = {
      {&a, &first, call("search", "offer"), broken},
      {&a, &first, call("sql", "SELECT json_patch('{}', '{}')"), refused("json_patch")},
      {&b, &second, call("search", "offer"), broken},
      {&a, &first, call("sql", "SELECT load_extension('x')"), refused("load_extension")},
      {&b, &second, call("search", "offer"), broken},
      {&b, &second, call("sql", "SELECT id FROM resources"), "[\n  {\n    \"id\": \"o1\"\n  }\n]"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    ASSERT_TRUE(s.conn->Send(McpPostText(s.call.dump(), *s.session)));
    auto [status, body] = s.conn->Response();
    ASSERT_EQ(status, 200) << body;
    json answer = json::parse(body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << body;
    EXPECT_EQ(answer["result"]["content"][0]["text"], s.want) << body;
  }
}

TEST_F(HttpLimitsTest, DecodedMessagesAreBoundedAndStallNoOne) {
  SKIP_WHEN_SLOWED();
  RawHttpConn owner(port_);
  std::string session = Initialize(owner);
  // Six bodies as large as allowed, each of which would take some 560 MiB
  // decoded: each is refused as it is read (or, past the bound on bodies
  // held, before), and a new client is served meanwhile.
  // The refusal carries the id when it came before the refusal.
  const std::string body = PingOfEmptyObjects("3", 16u << 20);
  const std::string id_last = PingOfEmptyObjects("3", 16u << 20, true);
  const std::string requests[] = {McpPostText(body, session), McpPostText(id_last, session)};  // before connecting
  std::atomic<int> too_large{0};
  WhilePressed(
      6,
      [&](int t) {
        RawHttpConn c(port_);
        c.WaitUntilTheLimit();  // refused once read, after its turn at the heavy work
        auto [status, text] = c.Exchange(requests[t % 2]);
        if (status == 503) return true;  // too many bodies held
        if (status != 413) {
          ADD_FAILURE() << status << " " << c.ending() << ": " << text.substr(0, 200);
          return false;
        }
        EXPECT_EQ(json::parse(text)["id"], t % 2 ? json() : json(3));
        json error = json::parse(text)["error"];
        EXPECT_EQ(error["code"], -32600);
        EXPECT_EQ(error["message"], "Invalid Request: the message would take more than " +
                                        std::to_string(64u << 20) + " bytes decoded");
        ++too_large;
        return true;
      },
      [&] {
        for (int i = 0; i < 3; ++i) NewClientServed();
      });
  EXPECT_GT(too_large.load(), 0);
  // One at a time, neither waits for room: both are refused for their size.
  // (The room the pressing bodies held comes back as the server sees their
  // connections end, which may come after they ended here: until then a
  // body is told the server is busy.)
  for (bool last : {false, true}) {
    const std::string request = McpPostText(last ? id_last : body, session);  // before connecting
    int status = 0;
    std::string text;
    ASSERT_TRUE(Eventually(
        [&] {
          RawHttpConn c(port_);
          c.WaitUntilTheLimit();
          std::tie(status, text) = c.Exchange(request);
          return status != 503;
        },
        kUntilItComes));
    ASSERT_EQ(status, 413) << text.substr(0, 200);
    EXPECT_EQ(json::parse(text)["id"], last ? json() : json(3)) << text.substr(0, 200);
  }
  EXPECT_PEAK_BELOW_KIB(PeakMemoryKiB(), 400 * 1024);
}

TEST_F(HttpLimitsTest, ManyHeaderFieldsLeaveRoomForANewClient) {
  // 500 connections each send a header of 60 KiB in one-byte fields (within
  // the header's byte limit) and withhold the body: each is refused once
  // past the bound on fields, before they are stored.
  std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n";
  while (head.size() < (60u << 10)) head += "a:\r\n";
  head += "\r\n";
  std::vector<std::unique_ptr<RawHttpConn>> conns;
  for (int i = 0; i < 500; ++i) {
    conns.push_back(std::make_unique<RawHttpConn>(port_));
    ASSERT_TRUE(conns.back()->Send(head)) << i;
  }
  NewClientServed();
  for (int i : {0, 250, 499}) EXPECT_EQ(conns[i]->Response().first, 431) << i;
  EXPECT_PEAK_BELOW_KIB(PeakMemoryKiB(), 150 * 1024);
}

TEST_F(HttpLimitsTest, ClientsThatLeaveAfterSendingAheadHaveTheirCallsCancelled) {
  // Calls that run until cancelled fill the session's 32 call slots; each
  // client sends 200 KB ahead (more than the connection's read buffer
  // takes) and closes. The calls are cancelled, and the session's next call
  // runs.
  auto st = store::Store::OpenWithContext(cliutil::Context::Background(), sb_.data_home() + "/kelvrin/data.db");
  ASSERT_TRUE(st.ok()) << st.error().message();
  (*st)->Close();
  RawHttpConn owner(port_);
  std::string session = Initialize(owner);
  auto sql = [](const std::string& query) {
    return json{{"jsonrpc", "2.0"},
                {"id", 5},
                {"method", "tools/call"},
                {"params", {{"name", "sql"}, {"arguments", {{"query", query}}}}}}
        .dump();
  };
  const std::string runaway = sql(kEndlessSql);
  std::vector<std::unique_ptr<RawHttpConn>> callers;
  for (int i = 0; i < 32; ++i) {
    callers.push_back(std::make_unique<RawHttpConn>(port_));
    ASSERT_TRUE(callers.back()->Send(McpPostText(runaway, session))) << i;
  }
  // The session's next call: "server busy" while the 32 run. (A call that
  // needs no processor turn, which the runaway queries hold.)
  const std::string context =
      json{{"jsonrpc", "2.0"}, {"id", 6}, {"method", "tools/call"}, {"params", {{"name", "context"}, {"arguments", json::object()}}}}
          .dump();
  std::string last;
  auto busy = [&] {
    RawHttpConn c(port_);
    EXPECT_TRUE(c.Send(McpPostText(context, session)));
    auto [status, text] = c.Response();
    EXPECT_EQ(status, 200) << text;
    last = text;
    return text.find("server busy") != std::string::npos;
  };
  // The runaway calls answered: each was refused (they end only when
  // cancelled), when a probe held one of the slots for a moment.
  auto refused = [&] {
    std::size_t n = 0;
    for (auto& c : callers) {
      char seen[512];
      ssize_t got = ::recv(c->fd(), seen, sizeof seen, MSG_PEEK | MSG_DONTWAIT);
      if (got <= 0) continue;
      EXPECT_NE(std::string_view(seen, static_cast<size_t>(got)).find("server busy"), std::string_view::npos)
          << std::string_view(seen, static_cast<size_t>(got));
      ++n;
    }
    return n;
  };
  // Until the probe is refused, a runaway call is sent again for each one
  // refused.
  ASSERT_TRUE(Eventually(
      [&] {
        if (busy()) return true;
        const std::size_t n = refused();
        while (callers.size() - n < 32) {
          callers.push_back(std::make_unique<RawHttpConn>(port_));
          EXPECT_TRUE(callers.back()->Send(McpPostText(runaway, session)));
        }
        return false;
      },
      kUntilItComes))
      << "the calls never filled the session's slots: " << last;
  // Exactly the session's 32 run: every other one was refused (a refusal
  // may still be on its way when the probe's came).
  EXPECT_TRUE(Eventually([&] { return callers.size() - refused() == 32; }, kUntilItComes))
      << callers.size() - refused() << " run";
  const std::string ahead(200000, ' ');
  for (auto& c : callers) {
    ASSERT_TRUE(c->Send(ahead));
    c.reset();
  }
  EXPECT_TRUE(Eventually([&] { return !busy(); }, kUntilItComes)) << "the calls went on";
  EXPECT_PEAK_BELOW_KIB(PeakMemoryKiB(), 100 * 1024);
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


// "SELECT 1 WHERE 2 IN (1,1,...)" with `n` items, with `sep` between them.
std::string InList(int n, const std::string& sep) {
  std::string sql = "SELECT 1 WHERE 2 IN (1";
  sql.reserve(sql.size() + static_cast<size_t>(n) * (sep.size() + 1) + 1);
  for (int i = 1; i < n; ++i) sql += sep + "1";
  return sql + ")";
}

json SqlCall(int id, const std::string& sql) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", "sql"}, {"arguments", {{"query", sql}}}}}};
}

void MakeEmptyStore(const Sandbox& sb) {
  auto st = store::Store::OpenWithContext(cliutil::Context::Background(), sb.data_home() + "/kelvrin/data.db");
  ASSERT_TRUE(st.ok()) << st.error().message();
  (*st)->Close();
}

// The engine's own memory and the SQL it compiles are bounded per query.
// Three sorts of megabyte keys at once (without the bound each took the
// server to about 1 GB, three 2.7 GB), the IN list of 7,000,000 items (a
// 14 MB request whose compiling took 1.6 GB and 48 s) and a text one byte
// past the length bound: each a tool error naming its bound, in bounded
// memory, and a new client is served meanwhile.
TEST_F(HttpLimitsTest, TheEngineMemoryAndTheSqlTextOfAQueryAreBounded) {
  SKIP_WHEN_SLOWED();
  MakeEmptyStore(sb_);
  const std::string memory = "query failed: query exceeded its memory limit of 67108864 bytes";
  const std::string length = "query failed: query text exceeded its length limit of 1048576 bytes";
  struct Case {
    const char* name;
    std::string sql;
    std::string want;
  };
  const std::string sort =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<1000) "
      "SELECT x FROM c ORDER BY hex(zeroblob(500000))||x DESC";
  std::vector<Case> cases = {
      {"a sort", sort, memory},
      {"a second sort", sort, memory},
      {"a third sort", sort, memory},
      {"the IN list of a 14 MB request", InList(7000000, ","), length},
      {"one byte past the length bound", "SELECT 1" + std::string((1 << 20) - 7, ' '), length},
  };
  RawHttpConn owner(port_);
  std::string session = Initialize(owner);
  // Made before connecting: a connection silent for the server's idle time
  // (as long as making 14 MB of text may take on a busy machine) is closed.
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    requests.push_back(McpPostText(SqlCall(static_cast<int>(i), cases[i].sql).dump(), session));
  }
  // Each over and over while a new client is served.
  WhilePressed(
      static_cast<int>(cases.size()),
      [&](int i) {
        const Case& k = cases[static_cast<std::size_t>(i)];
        RawHttpConn c(port_);
        // Each ends at the bound it means (its time limit is past any run).
        c.WaitUntilTheLimit();
        auto [status, body] = c.Exchange(requests[static_cast<std::size_t>(i)]);
        if (status != 200) {
          ADD_FAILURE() << k.name << ": " << status << " " << c.ending();
          return false;
        }
        json answer = json::parse(body);
        EXPECT_EQ(answer["id"], i) << k.name;
        EXPECT_EQ(answer["result"]["isError"], true) << k.name << ": " << body.substr(0, 200);
        EXPECT_EQ(answer["result"]["content"][0]["text"], k.want) << k.name;
        return answer["result"]["content"][0]["text"] == k.want;
      },
      [&] { NewClientServed(); });
  // Three queries' 64 MiB each and the 14 MB request held a few times.
  EXPECT_PEAK_BELOW_KIB(PeakMemoryKiB(), 320 * 1024);
}

// A new session on `c`; its id.
std::string NewSession(RawHttpConn& c) {
  EXPECT_TRUE(c.Send(McpPostText(kInitialize)));
  EXPECT_TRUE(c.ReadUntil("\r\n\r\n"));
  std::string session = SessionOf(c.received());
  EXPECT_EQ(c.Response().first, 200);
  return session;
}

// A query's deadline ends it while the engine compiles: with a deadline of
// 10 ms, a list whose compiling takes a tenth of a second or more.
TEST(HttpQueryDeadlineTest, ADeadlineEndsAQueryWhileItCompiles) {
  Sandbox sb;
  MakeEmptyStore(sb);
  int port = 0;
  Process server = StartWithQueryTimeout(sb, "10ms", &port);
  RawHttpConn c(port);
  std::string session = NewSession(c);
  ASSERT_TRUE(c.Send(McpPostText(SqlCall(7, InList(100000, ", ")).dump(), session)));
  auto [status, body] = c.Response();
  ASSERT_EQ(status, 200);
  json answer = json::parse(body);
  EXPECT_EQ(answer["id"], 7);
  EXPECT_EQ(answer["result"]["isError"], true);
  EXPECT_EQ(answer["result"]["content"][0]["text"], "query failed: query exceeded its time limit: interrupted");
  EndServer(server);
}

// A call whose one LIKE does work that is the product of its arguments'
// lengths (the engine's own took a minute) ends at the 2 s limit, and
// another session's query sent after it is answered while it still runs.
TEST(HttpQueryDeadlineTest, OneCallEndsAtTheDeadlineWhateverItDoesAndOthersAreServedMeanwhile) {
  Sandbox sb;
  MakeEmptyStore(sb);
  int port = 0;
  // The plain query beside the runaway one may need a worker started
  // anew (the one started ahead is the runaway's): a sanitized program
  // takes seconds to start, so its limit leaves it the same room.
  Process server = StartWithQueryTimeout(sb, kSanitized ? "8s" : "2s", &port);
  RawHttpConn runaway(port), plain(port);
  const std::string runaway_session = NewSession(runaway);
  const std::string plain_session = NewSession(plain);
  ASSERT_TRUE(runaway.Send(McpPostText(
      SqlCall(1, "SELECT printf('%.*c', 1000000, 'a') LIKE '%' || printf('%.*c', 49990, 'a') || '_b%'").dump(),
      runaway_session)));
  ASSERT_TRUE(plain.Send(McpPostText(SqlCall(2, "SELECT 1 AS one").dump(), plain_session)));
  auto [plain_status, plain_body] = plain.Response();
  ASSERT_EQ(plain_status, 200);
  EXPECT_EQ(json::parse(plain_body)["result"]["content"][0]["text"], "[\n  {\n    \"one\": 1\n  }\n]");
  char byte;
  EXPECT_LE(::recv(runaway.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT), 0) << "the runaway call was over first";
  auto [status, body] = runaway.Response();
  ASSERT_EQ(status, 200);
  json answer = json::parse(body);
  EXPECT_EQ(answer["result"]["isError"], true);
  EXPECT_EQ(answer["result"]["content"][0]["text"], "query failed: query exceeded its time limit: interrupted");
  EndServer(server);
}

// The queries that drive the engine's recursions deepest within the
// length limits (deep_queries.h), each followed by a call that must be
// answered: none ends the server (every session's connections would be
// refused after), and each refused one names its limit.
TEST_F(HttpLimitsTest, TheDeepestQueriesAtTheLengthLimitsEndNoServer) {
  // As over standard input: the shipped build's stacks are what it measures.
  if (kSanitized) GTEST_SKIP() << "the shipped build's stacks are measured; slowed many times by a sanitizer";
  MakeEmptyStore(sb_);
  RawHttpConn owner(port_);
  std::string session = Initialize(owner);
  int id = 0;
  const auto call = [&](const std::string& sql) -> std::optional<json> {
    RawHttpConn c(port_);
    c.WaitUntilTheLimit();
    auto [status, body] = c.Exchange(McpPostText(SqlCall(id++, sql).dump(), session));
    if (status != 200) return std::nullopt;
    return json::parse(body, nullptr, false);
  };
  for (const DeepQuery& q : DeepQueries()) {
    auto answer = call(q.sql);
    ASSERT_TRUE(answer.has_value() && answer->is_object()) << q.name << ": no answer (the server ended?)";
    ExpectDeepAnswer(q, *answer);
    auto after = call("SELECT 1 AS one");
    ASSERT_TRUE(after.has_value() && after->is_object()) << "after " << q.name << ": no answer";
    EXPECT_EQ((*after)["result"]["isError"], false) << "after " << q.name;
  }
}

}  // namespace
}  // namespace kelvrin::testing
