// The HTTP layer of the client: a request/response pair, a transport that
// really sends (libcurl) and an HTTP client that adds the time-out and the
// redirect policy. Redirects are followed here, one hop at a time, so the
// policy sees every hop before it is made.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/cliutil/context.h"
#include "internal/client/curl_unavailable.h"

namespace kelvrin::client {

// Header list with case-insensitive names; Set replaces every earlier value.
class HeaderList {
 public:
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Clears the bytes of every name and value, then drops them: for a list
  // that held a secret.
  void Wipe();
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// "x-api-token" -> "X-Api-Token" (names with unusual bytes stay as given).
std::string CanonicalHeaderKey(std::string_view name);

struct HttpRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
  // Must reach the service at most once: sent on a new connection, never on
  // a kept-alive one (which a transport may find closed only after sending,
  // and then silently send again).
  bool once = false;
  // A download: the body of a 200 answer goes here in pieces as it arrives,
  // not into HttpResponse::body, and max_body does not bound it (other
  // answers' bodies are kept as usual). An error from the sink stops the
  // transfer and is what RoundTrip returns.
  std::function<Error(std::string_view)> sink;
  // The body of an answer outside 2xx is not read: the transfer stops at
  // its headers, and the answer comes back with an empty body.
  bool skip_error_body = false;
  // The headers carry a secret: the transport clears its own copies of
  // them before it frees them.
  bool secret_headers = false;
};

struct HttpResponse {
  int status = 0;
  // The reason phrase of the status line as received ("" when none came).
  std::string reason;
  HeaderList headers;
  std::string body;
  // More than the allowed number of body bytes arrived (body holds max+1).
  bool too_large = false;
  // The body could not be read to its end after the headers arrived.
  Error read_error;
  // Every header of the final answer arrived (not only its status line):
  // the request was answered, whatever became of its body.
  bool headers_complete = false;
};

// Sends one request (no redirects). A failure before any answer is an error
// (with a TransportError payload, or the context's error when it ended).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<HttpResponse> RoundTrip(const HttpRequest& req, const cliutil::Context& ctx,
                                         std::chrono::nanoseconds timeout, size_t max_body) = 0;
};

// What sets one transport apart from the default; each applies to every
// request it sends.
struct TransportOptions {
  // PEM file of the certificate authorities to trust instead of the
  // system's: the caller's SSL_CERT_FILE, or a pinned authority of its own.
  std::string ca_file{};
  // The proxy variables are not consulted: no proxy at all.
  bool ignore_environment = false;
  // Only https URLs are sent (others fail without a request).
  bool https_only = false;
  // Time to connect, TLS handshake included; 0: libcurl's default.
  std::chrono::nanoseconds connect_timeout{0};
  // Time for the answer's headers, counted from when the connection is
  // ready; 0: none (beyond the request's own time-out). Passing it is a
  // time-out failure.
  std::chrono::nanoseconds header_timeout{0};
};

// The libcurl transport. It keeps
// the connections it opened alive for its later requests (from any thread),
// so the copies of one client share them.
// libcurl is loaded with the first transfer; when it cannot be loaded,
// RoundTrip fails with "loading libcurl: ...", which Is(ErrCurlUnavailable()),
// and sends nothing.
std::shared_ptr<Transport> NewCurlTransport(TransportOptions options = {});

// A redirect hop about to be made: refuse it with an error.
using RedirectPolicy =
    std::function<Error(const HttpRequest& next, const std::vector<HttpRequest>& via)>;

// Refuses the 10th hop and any change of scheme or host (host compared
// without regard to case).
Error DefaultRedirectPolicy(const HttpRequest& next, const std::vector<HttpRequest>& via);

struct HttpClient {
  std::chrono::nanoseconds Timeout{0};  // 0: none
  std::shared_ptr<Transport> transport;
  RedirectPolicy CheckRedirect;

  // Sends the request and follows redirects under CheckRedirect. A refused
  // redirect is a transport failure.
  Result<HttpResponse> Do(HttpRequest req, const cliutil::Context& ctx, size_t max_body) const;
};

std::shared_ptr<HttpClient> newHTTPClient(std::chrono::nanoseconds timeout, std::string ca_file = {});

// Resolves a Location value against the URL it came from.
std::string ResolveReference(std::string_view base, std::string_view ref);

}  // namespace kelvrin::client
