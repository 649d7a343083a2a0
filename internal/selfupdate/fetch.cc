#include "internal/selfupdate/fetch.h"

#include <algorithm>
#include <cstdlib>

#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/client/curl_api.h"
#include "internal/cliutil/verify.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::selfupdate {
namespace {

const std::string& UserAgent() {
  static const std::string agent = "kelvrin/" + std::string(buildinfo::Version());
  return agent;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Hop {
  int status = 0;
  std::string reason;
  const FetchOptions* options = nullptr;
  Error sink_error;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 404 Not Found"; a later status line (after 100 Continue)
    // replaces the earlier one.
    std::string_view rest = strings::TrimSpace(line);
    size_t sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    hop->status = std::atoi(std::string(rest.substr(0, 3)).c_str());
    hop->reason = rest.size() > 4 ? std::string(strings::TrimSpace(rest.substr(4))) : "";
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  // Only a 200 answer's body is wanted: a redirect's own body, or an error
  // page, is read and dropped.
  if (hop->status != 200) return size * n;
  if (hop->options->sink) {
    if (Error e = hop->options->sink(std::string_view(data, size * n))) {
      hop->sink_error = e;
      return 0;
    }
  }
  return size * n;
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
  auto loaded = client::Curl();
  if (!loaded.ok()) return loaded.error();
  const client::CurlApi& curl = **loaded;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::string url = start_url;
  for (int redirects = 0;; redirects++) {
    if (Error e = CheckTransportURL(url)) return e;
    long ms = 0;
    if (options.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error::Format("Get %s: timeout exceeded", textfmt::Quote(url));
      ms = static_cast<long>(left.count());
    }
    CURL* h = curl.easy_init();
    if (!h) return Error("cannot start HTTP transfer");
    Hop hop;
    hop.options = &options;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl.easy_setopt(h, CURLOPT_URL, url.c_str());
    curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // No other header is added, but a User-Agent is sent as by any HTTP
    // client: the release feed refuses requests without one.
    curl.easy_setopt(h, CURLOPT_USERAGENT, UserAgent().c_str());
    curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl.easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl.easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
      curl.easy_setopt(h, CURLOPT_CAINFO, ca);
    }
    if (ms > 0) curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
    CURLcode code = curl.easy_perform(h);
    std::string next;
    if (code == CURLE_OK && IsRedirect(hop.status)) {
      char* loc = nullptr;
      if (curl.easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) next = loc;
    }
    std::string detail = errbuf[0] ? errbuf : curl.easy_strerror(code);
    curl.easy_cleanup(h);
    if (hop.sink_error) return hop.sink_error;
    if (code != CURLE_OK) return Error::Format("Get %s: %s", textfmt::Quote(url), detail);
    if (!next.empty()) {
      if (redirects >= options.max_redirects) {
        return Error::Format("Get %s: stopped after %d redirects", textfmt::Quote(next),
                             options.max_redirects);
      }
      url = next;
      continue;
    }
    FetchResult out;
    out.status = hop.status;
    std::string reason = hop.reason.empty() ? std::string(textfmt::StatusText(hop.status)) : hop.reason;
    out.status_line = std::to_string(hop.status) + (reason.empty() ? "" : " " + reason);
    out.final_url = url;
    return out;
  }
}

}  // namespace kelvrin::selfupdate
