// The streamable-HTTP transport: one endpoint path (/mcp) on plain HTTP.
// POST carries JSON-RPC messages and gets the answer as one JSON body (202
// with no body when nothing is answered); an initialize request opens a
// session whose id comes back in Mcp-Session-Id and must accompany every
// later request; DELETE ends a session and cancels its running calls, as a
// cancellation notice cancels the one call it names. This server sends nothing of its
// own accord, so GET (the server-to-client event stream) answers 405 as the
// protocol allows. Requests whose Origin header names a host other than a
// loopback name or the bound host are refused with 403 (a browser page must
// not drive a local server). Every other path answers 404.
#pragma once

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

class HttpTransport {
 public:
  explicit HttpTransport(const Server& server, std::string path = "/mcp");
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Binds the address (port 0: any free port). Errors read
  // "listen tcp ADDR: ..." with the address as given.
  Error Bind(std::string_view addr);
  // The bound port and host.
  int port() const;
  const std::string& host() const;
  // Serves until Stop; an error when serving could not go on.
  Error Serve();
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvrin::mcp
