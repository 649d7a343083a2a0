// Plain GET requests of the updater, each through a client of its own: a
// time-out that covers the whole exchange (every redirect and the body),
// redirects followed one hop at a time, each checked before it is
// requested (plain HTTP only to loopback hosts, never from HTTPS to HTTP,
// and, where an origin is given, never off it). The body goes to a sink, so large
// downloads never have to be held in memory.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvrin::selfupdate {

struct FetchOptions {
  std::chrono::milliseconds timeout{0};
  int max_redirects = 10;
  // Receives the body of a 200 answer in pieces (other answers' bodies are
  // dropped); an error stops the transfer and is what Fetch returns.
  std::function<Error(std::string_view)> sink;
  // The trusted CAs (the caller's SSL_CERT_FILE); empty: the system's.
  std::string ca_file;
  // When set, a URL whose scheme and host (with port) every redirect keeps:
  // a redirect elsewhere is refused before it is requested.
  std::string origin;
};

struct FetchResult {
  int status = 0;
  std::string status_line;  // "404 Not Found"
  std::string final_url;    // after redirects
};

Result<FetchResult> Fetch(const std::string& url, const FetchOptions& options);

// A URL is acceptable to send to: https, or http to a loopback host.
Error CheckTransportURL(const std::string& url);

}  // namespace kelvrin::selfupdate
