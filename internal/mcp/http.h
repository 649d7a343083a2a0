// The streamable-HTTP transport: one endpoint path (/mcp) on plain HTTP.
// POST carries JSON-RPC messages and gets the answer as one JSON body (202
// with no body when nothing is answered, also for a cancelled call); an
// initialize request opens a session whose id comes back in Mcp-Session-Id
// and must accompany every later request. GET with a session opens the
// server-to-client event stream, which carries keep-alive comments until
// the session ends; DELETE ends a session.
//
// Connections are served by one event loop: a connection waiting for a
// request, or holding an event stream, costs no thread and no CPU. Each tool
// call runs on a thread of its own, so long calls never hold up others. A
// running call is cancelled by a cancellation notice naming it, by the end
// of its session, when its client disconnects and when the transport stops.
//
// No client can starve the others: a request's header must arrive within a
// few seconds of its first byte, a kept-alive connection closes after a
// short idle time, a body is limited while it is read (whatever its
// transfer encoding), event streams are bounded per session (a new one ends
// the session's oldest) and in total, and a new connection beyond the cap
// closes the connection that has waited longest for a request. Sessions
// expire after a time without use and are capped in number; a session used
// within the last minute is never replaced. An unknown or expired session
// answers 404.
//
// POST must accept both application/json and text/event-stream (else 406;
// a range with q=0 refuses its types) and send application/json (else 415).
// Requests whose Origin header names a host other than a loopback name or
// the bound host are refused with 403 (a browser page must not drive a
// local server). Every other path answers 404. Refusals carry a JSON-RPC
// error body.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/mcp/server.h"

namespace kelvrin::mcp {

// Splits "host:port" or ":port" ([v6]:port too). An empty host means the
// loopback address 127.0.0.1: another interface is served only when named.
struct ListenAddr {
  std::string host;
  int port = 0;
};
Result<ListenAddr> ParseListenAddr(std::string_view addr);
// True for localhost, ::1 and the 127.0.0.0/8 addresses.
bool IsLoopbackHost(std::string_view host);

struct HttpOptions {
  // A session unused this long (no request, no running call, no open event
  // stream) expires.
  std::chrono::milliseconds session_idle = std::chrono::minutes(30);
  // Sessions at once; a new one then replaces the least recently used idle
  // session that was not used within `session_kept`, and is refused with 503
  // when there is none.
  std::size_t max_sessions = 100;
  std::chrono::milliseconds session_kept = std::chrono::minutes(1);
  // Tool calls running at once; one beyond that is refused with an error.
  std::size_t max_calls = 256;
  // Connections open at once; a new one beyond that closes the connection
  // that has waited longest for its next request (or is closed itself when
  // every connection is busy).
  std::size_t max_connections = 512;
  // Event streams of one session (a new one ends the oldest) and in all (a
  // new one beyond that is refused with 503).
  std::size_t max_session_streams = 4;
  std::size_t max_streams = 128;
  // Largest request body, whatever its transfer encoding (else 413).
  std::size_t max_body = 16u << 20;
  // A request's header must arrive within `header_time` of its first byte,
  // its body within `body_time` of the header; a connection waiting for a
  // request closes after `idle_time`; a reply must be taken within
  // `write_time`.
  std::chrono::milliseconds header_time = std::chrono::seconds(5);
  std::chrono::milliseconds body_time = std::chrono::seconds(30);
  std::chrono::milliseconds idle_time = std::chrono::seconds(5);
  std::chrono::milliseconds write_time = std::chrono::seconds(30);
  // Time between keep-alive comments on an event stream.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
  // On Stop, how long to wait for connections and calls to end.
  std::chrono::milliseconds stop_wait = std::chrono::seconds(3);
};

// True when an Accept header admits the media type ("type/subtype"): the
// most specific range naming it (by name, then "type/*", then "*/*") has a
// quality above zero.
bool Accepts(std::string_view accept, std::string_view type);

// True when a request's Origin header ("scheme://host[:port]") names a
// loopback host or the bound host.
bool OriginAllowed(std::string_view origin, std::string_view bound_host);

class HttpTransport {
 public:
  explicit HttpTransport(const Server& server, std::string path = "/mcp",
                         HttpOptions options = {});
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Binds the address (port 0: any free port). Errors read
  // "listen tcp ADDR: ..." with the address as given.
  Error Bind(std::string_view addr);
  // The bound port and host.
  int port() const;
  const std::string& host() const;
  // Serves until Stop; an error when serving could not go on. Returns
  // within about HttpOptions::stop_wait after Stop; a connection still busy
  // then is left behind (the caller ends the process).
  Error Serve();
  // Stops serving: running calls are cancelled and event streams end. Safe
  // from any thread, also before Serve (which then returns at once).
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvrin::mcp
