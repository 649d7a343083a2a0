// A raw HTTP/1.1 connection to a server on 127.0.0.1, for what a client
// library hides: bodies that never end, header bytes that drip, the
// connection's own socket. Reads wait at most kWait (unless told otherwise),
// and never past the end of the test's waits (tests/support/time_limit.h).
//
//   RawHttpConn c(port);
//   c.Send("POST /mcp HTTP/1.1\r\n...");
//   auto [status, body] = c.Response();
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvrin::testing {

class RawHttpConn {
 public:
  explicit RawHttpConn(int port);
  // With a fixed receive buffer of about `receive_buffer` bytes, so that the
  // kernel's buffer autotuning (up to tens of MB on loopback) cannot take a
  // reply this end leaves unread.
  RawHttpConn(int port, int receive_buffer);
  ~RawHttpConn();
  RawHttpConn(const RawHttpConn&) = delete;
  RawHttpConn& operator=(const RawHttpConn&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  // Sends all of `data`; false when the connection refused it.
  bool Send(std::string_view data);
  // Reads until `text` arrived; false when the connection ended first.
  bool ReadUntil(std::string_view text);
  // Reads until the server closes the connection; false when it stayed
  // open for kWait.
  bool Closed();
  // Reads one whole response with a Content-Length body (or none): its
  // status (-1 when none came) and body.
  std::pair<int, std::string> Response();
  // Sends `request` from another thread while it reads the response, for a
  // request so large that the server may answer before it has taken all of
  // it (a refusal), then drop the rest and close: a client that sent it all
  // before reading could lose the answer to the close. Once the server
  // answered early the connection is of no further use.
  std::pair<int, std::string> Exchange(std::string_view request);
  // Why the last read ended without data: "closed by the server", "nothing
  // came within the wait", "nothing came before the test's time limit
  // neared", or the system's reason ("Connection reset by peer").
  const std::string& ending() const { return ending_; }
  // What was read and not yet taken by Response.
  const std::string& received() const { return in_; }
  // From now on reads wait until the test's time limit nears (a tenth of
  // it before; see tests/support/time_limit.h), not kWait: for a reply
  // whose end the server's own deadline guarantees (it is written, or
  // given up at the server's write time), which a busy machine may take
  // longer to make than kWait. A hang then still ends in time for the
  // test to fail saying what it waited for.
  void WaitUntilTheLimit() { wait_until_the_limit_ = true; }

 private:
  bool ReadSome();

  int fd_ = -1;
  bool ok_ = false;
  bool wait_until_the_limit_ = false;
  bool eof_ = false;
  std::string in_;
  std::string ending_;
};

// A port on 127.0.0.1 that nothing listens on right now (the system's pick
// of a free one). Aborts the test program when there is none. Anything may
// take it the moment after: a server under test binds ":0" instead and says
// its port (ServingPort), and a port that must refuse is a RefusingPort.
int FreeLoopbackPort();

// A port on 127.0.0.1 that refuses every connection for as long as this
// lives: bound, so that no other server (of this test or another) can take
// it, and never listening. Aborts the test program when there is none.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Waits until a server on 127.0.0.1:`port` accepts connections; false when
// `running` (if given) says the server ended first, or after kWait.
bool WaitUntilAccepts(int port, const std::function<bool()>& running = {});

class Process;
// The address kelvrin-mcp started over HTTP with "-addr 127.0.0.1:0" (or
// ":0") serves at, read from the line it says once bound: the system picked
// the port as it bound it, so nothing else can take it first as it can a
// FreeLoopbackPort. The port once it accepts there; 0 when the server ended
// or said no such line within kWait.
int ServingPort(Process& server);

// A POST of a JSON-RPC body to /mcp with the headers the transport asks for.
std::string McpPostText(const std::string& body, const std::string& session = "");
// A GET of the session's event stream.
std::string McpGetText(const std::string& session);
// The text of a ping with the id (JSON text) whose params hold empty
// objects, about `bytes` long: its tree would take some 30 times that. The
// id is its second member, or with `id_last` its last, after the objects.
std::string PingOfEmptyObjects(std::string_view id, std::size_t bytes, bool id_last = false);

}  // namespace kelvrin::testing
