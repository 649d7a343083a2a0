// The streamable-HTTP transport: one endpoint path (/mcp) on plain HTTP.
// POST carries JSON-RPC messages and gets the answer as one JSON body (202
// with no body for notifications and for a call its client cancelled; a
// call the server gives up is answered with a JSON-RPC error); an
// initialize request opens a session whose id comes back in Mcp-Session-Id
// and must accompany every later request. GET with a session opens the
// server-to-client event stream, which carries keep-alive comments until
// the session ends; DELETE ends a session.
//
// Connections are served by one event loop: a connection waiting for a
// request, or holding an event stream, costs no thread and no CPU. Each tool
// call, and each batch, runs on a thread of its own, so long calls and large
// batches never hold up others (batches and large bodies on a few threads at
// once). A running call is cancelled by a cancellation notice naming it, by
// the end of its session, when its client disconnects and when the
// transport stops. A client that closes its sending side while its call
// runs is still answered: it is sent an interim "102 Processing", which a
// client that is gone answers with a reset, and that cancels the call.
//
// No client can starve the others: a request's header must arrive within a
// few seconds of its first byte and hold a bounded number of fields, a kept-alive connection closes after a
// short idle time, a body is limited while it is read (whatever its
// transfer encoding), event streams are bounded per session (a new one ends
// the session's oldest) and in total, and a new connection beyond the cap
// closes the connection that has waited longest for a request. Sessions
// expire after a time without use and are capped in number: a new session
// past the cap ends the least recently used one that has no call running
// (its event streams end with it), so initialize is never refused. An
// unknown, expired or replaced session answers 404, which tells the client
// to initialize again. Call slots keep a reserve for sessions running no
// call, so a client that runs one call at a time gets it started at once
// whatever other sessions hold.
//
// POST must accept both application/json and text/event-stream (else 406;
// a range with q=0 refuses its types) and send application/json (else 415).
// Requests whose Origin header names a host other than a loopback name or
// the bound host are refused with 403 (a browser page must not drive a
// local server). Every other path answers 404. Refusals carry a JSON-RPC
// error body.
//
// The options, with the table of every limit, and the rules of a request
// that need no connection are in http_rules.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/mcp/http_rules.h"
#include "internal/mcp/server.h"

namespace kelvrin::mcp {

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
  // The bound port and host (as given), and the address bound:
  // "127.0.0.1:43117", "[::1]:43117", with the port it got.
  int port() const;
  const std::string& host() const;
  const std::string& address() const;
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
