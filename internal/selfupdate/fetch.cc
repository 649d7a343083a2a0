#include "internal/selfupdate/fetch.h"

#include <algorithm>
#include <cstdlib>

#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/client/api_error.h"
#include "internal/client/http.h"
#include "internal/cliutil/verify.h"
#include "internal/selfupdate/urls.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::selfupdate {
namespace {

// The bytes of an answer that is not a 200 (a redirect's own body, an error
// page) held before the transfer stops; they are never used.
constexpr size_t kDroppedBodyLimit = 64 * 1024;

const std::string& UserAgent() {
  static const std::string agent = "kelvrin/" + std::string(buildinfo::Version());
  return agent;
}

// A redirect from a hop of `start` to `next`: never from HTTPS to HTTP, and
// never off `origin` where one is given.
Error CheckRedirectTarget(const std::string& start, const std::string& next, const std::string& origin) {
  cliutil::URLParts from, to;
  if (!cliutil::ParseURL(start, &from) || !cliutil::ParseURL(next, &to)) {
    return Error::Format("invalid URL %s", next);
  }
  if (strings::EqualFold(from.scheme, "https") && !strings::EqualFold(to.scheme, "https")) {
    return Error::Format("redirect to %s downgrades HTTPS", textfmt::Quote(next));
  }
  if (origin.empty()) return Error();
  cliutil::URLParts base;
  if (!cliutil::ParseURL(origin, &base) || !sameAutoUpdateReleaseOrigin(next, base)) {
    return Error::Format("redirect to %s leaves the release origin", textfmt::Quote(next));
  }
  return Error();
}

}  // namespace

Error CheckTransportURL(const std::string& url) {
  cliutil::URLParts u;
  if (!cliutil::ParseURL(url, &u)) return Error::Format("invalid URL %s", url);
  std::string scheme = strings::ToLower(u.scheme);
  if (scheme == "https") return Error();
  if (scheme == "http" && cliutil::IsLoopbackHost(u.hostname)) return Error();
  if (scheme == "http") return Error::Format("refusing plain HTTP to %s (only loopback hosts may use http)", u.host);
  return Error::Format("unsupported URL scheme %q", u.scheme);
}

Result<FetchResult> Fetch(const std::string& start_url, const FetchOptions& options) {
  if (Error e = CheckTransportURL(start_url)) return e;
  // A client of its own: no connection is shared with another fetch.
  client::HttpClient http;
  http.Timeout = options.timeout;
  http.transport = client::NewCurlTransport({.ca_file = options.ca_file});
  std::string url = start_url;  // of the hop being made
  Error refused;                // the redirect rules' own error, returned as it is
  http.CheckRedirect = [&](const client::HttpRequest& next, const std::vector<client::HttpRequest>& via) {
    if (static_cast<int>(via.size()) > options.max_redirects) {
      refused = Error::Format("Get %s: stopped after %d redirects", textfmt::Quote(next.url),
                              options.max_redirects);
    } else {
      refused = CheckTransportURL(next.url);
    }
    if (!refused) refused = CheckRedirectTarget(start_url, next.url, options.origin);
    if (!refused) url = next.url;
    return refused;
  };

  client::HttpRequest req;
  req.method = "GET";
  req.url = start_url;
  // No other header is added, but a User-Agent is sent as by any HTTP
  // client: the release feed refuses requests without one.
  req.headers.Set("User-Agent", UserAgent());
  // Only a 200 answer's body is wanted: a redirect's own body, or an error
  // page, is read and dropped.
  req.sink = options.sink ? options.sink : [](std::string_view) { return Error(); };
  auto resp = http.Do(std::move(req), cliutil::Context::Background(), kDroppedBodyLimit);
  if (!resp.ok()) {
    if (refused) return refused;
    if (resp.error().As<client::TransportError>() == nullptr) return resp.error();  // the sink's
    return Error::Format("Get %s: %s", textfmt::Quote(url), resp.error().message());
  }
  if (resp->read_error) return Error::Format("Get %s: %s", textfmt::Quote(url), resp->read_error.message());
  FetchResult out;
  out.status = resp->status;
  std::string reason = resp->reason.empty() ? std::string(textfmt::StatusText(resp->status)) : resp->reason;
  out.status_line = std::to_string(resp->status) + (reason.empty() ? "" : " " + reason);
  out.final_url = url;
  return out;
}

}  // namespace kelvrin::selfupdate
