// The one request procedure of the client.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>

#include "internal/base/base64.h"
#include "internal/base/strings.h"
#include "internal/client/cache_folder.h"
#include "internal/client/client.h"
#include "internal/cliutil/verify.h"
#include "internal/jsontext/json.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::client {
namespace {

bool IsMutatingVerb(std::string_view m) {
  return m == "PUT" || m == "POST" || m == "PATCH" || m == "DELETE";
}

// Reads and safe verbs get 4 attempts, everything else one; send forces one attempt for a request
// marked once.
int AttemptsFor(std::string_view method, bool query_like) {
  if (query_like || method == "GET" || method == "HEAD" || method == "OPTIONS") return 4;
  return 1;
}


std::string HostnameOf(std::string_view host_or_url) {
  std::string s(host_or_url);
  if (s.find("://") == std::string::npos) s = "https://" + s;
  cliutil::URLParts u;
  if (!cliutil::ParseURL(s, &u)) return "";
  return u.hostname;
}

// A process-wide flag; exchange lets exactly one thread print the warning, once per process until
// the test reset.
std::atomic<bool> g_credential_host_warned{false};

void warnIfCredentialLeavesGeneratedHost(std::ostream& err, std::string_view request_host) {
  std::string api = HostnameOf(config::kPublicAPIBaseURL);
  std::string dashboard = HostnameOf(config::kDashboardOrigin);
  std::string req = HostnameOf(request_host);
  // No warning when a hostname is unknown or the request goes to the API or dashboard host,
  // compared without regard to case.
  if (api.empty() || req.empty() || strings::EqualFold(api, req) || strings::EqualFold(req, dashboard)) return;
  if (g_credential_host_warned.exchange(true)) return;
  err << "warning: sending credentials to " << req << ", not " << api
      << ", because the base URL is overridden\n";
  err.flush();
}

}  // namespace

void ResetCredentialHostWarningForTest() { g_credential_host_warned = false; }

namespace {

// Turns any exception thrown while encoding into an error value, which Body then holds.
template <class Json>
Result<std::string> encodeBody(const Json& value) {
  try {
    return jsontext::Encode(value);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

// A Body holds either the encoded text or the encoding error; send checks the error before using
// the text.
Body Body::Of(Result<std::string> encoded) {
  Body b;
  if (encoded.ok()) {
    b.encoded_ = std::move(*encoded);
  } else {
    b.error_ = encoded.error();
  }
  return b;
}

Body Body::FromJson(const nlohmann::json& value) { return Of(encodeBody(value)); }

Body Body::FromOrderedJson(const nlohmann::ordered_json& value) { return Of(encodeBody(value)); }

// Raw text is compacted, so text that is not JSON fails here and the failure surfaces as
// "marshaling body" in send.
Body Body::Raw(std::string_view json_text) { return Of(jsontext::Compact(json_text)); }

// Only the part before '?' or '#' is checked. "/v1/../admin" and "/v1/%2e%2E/x" are dot segments,
// while "/v1/.../x" and "/a.b" are not; an empty segment, as from "//" or a trailing '/', is not.
bool hasDotSegment(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    // "." and "..", also with their dots percent-encoded, as servers
    // decode those before resolving the path.
    size_t dots = 0;
    bool onlyDots = !seg.empty();
    for (size_t i = 0; i < seg.size() && onlyDots;) {
      if (seg[i] == '.') {
        i++;
      } else if (seg.size() - i >= 3 && seg[i] == '%' && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
        i += 3;
      } else {
        onlyDots = false;
        break;
      }
      dots++;
    }
    // A segment of one or two dots matches; three or more, counted with encoded ones, do not.
    if (onlyDots && dots <= 2) return true;
    start = end + 1;
  }
  return false;
}

Error validateRequestDestination(std::string_view url) {
  cliutil::URLParts u;
  // Any byte below 0x20 or DEL anywhere in the URL makes it invalid before parsing.
  bool control = std::any_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (control || !cliutil::ParseURL(url, &u) || u.host.empty() || u.hostname.empty() ||
      u.has_userinfo || u.has_fragment) {
    return Error("invalid API destination");
  }
  if (u.scheme == "https") return Error();
  // Plain HTTP is accepted only for a loopback hostname; https is accepted for any host.
  if (u.scheme == "http" && cliutil::IsLoopbackHost(u.hostname)) return Error();
  return Error("API destination must use HTTPS (HTTP is allowed only for loopback tests)");
}

// "application/json; charset=utf-8" is not binary and "image/png" is; an empty type, any text/
// type and +json or +xml suffixes are not binary either.
bool isBinaryResponseContentType(std::string_view content_type) {
  std::string ct(strings::TrimSpace(strings::ToLower(content_type)));
  if (size_t semi = ct.find(';'); semi != std::string::npos) ct = std::string(strings::TrimSpace(std::string_view(ct).substr(0, semi)));
  if (ct.empty()) return false;
  for (const char* t :
       {"application/json", "text/json", "*/*", "application/xml", "application/xhtml+xml",
        "application/javascript", "application/ecmascript", "application/x-www-form-urlencoded",
        "application/graphql"}) {
    if (ct == t) return false;
  }
  auto ends = [&](std::string_view suffix) {
    return ct.size() >= suffix.size() && ct.compare(ct.size() - suffix.size(), suffix.size(),
                                                    suffix) == 0;
  };
  if (ct.rfind("text/", 0) == 0 || ends("+json") || ends("+xml")) return false;
  return true;
}

std::string sanitizeJSONResponse(std::string_view body) {
  // The UTF-8 byte order mark is removed first, then at most one of these prefixes and the
  // whitespace after it.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  // ")]}'\n" is tried before ")]}'", so the newline goes with it; a body with no prefix is
  // returned as it is after the BOM check.
  for (std::string_view prefix : {")]}'\n", ")]}'", "{}&&", "for(;;);", "while(1);"}) {
    if (body.substr(0, prefix.size()) == prefix) {
      body.remove_prefix(prefix.size());
      size_t b = body.find_first_not_of(" \t\r\n");
      return b == std::string_view::npos ? std::string() : std::string(body.substr(b));
    }
  }
  return std::string(body);
}

// Prints the request to Stderr instead of sending it: method and URL, each non-empty parameter,
// the body, and the credential header, with the credential masked in URL and parameters.
Response Client::dryRun(std::string_view method, const std::string& url, const Params& params,
                        const std::optional<std::string>& body, const Credential& cred) const {
  std::vector<std::string> extra = {cred.value};
  std::string out = std::string(method) + " " + maskCredentialText(url, extra) + "\n";
  bool first = true;
  for (const auto& [name, value] : params) {
    // Empty parameters are skipped, as withQuery leaves them out of the real query.
    if (value.empty()) continue;
    out += "  " + std::string(first ? "?" : "&") + name + "=" + maskCredentialText(value, extra) +
           "\n";
    first = false;
  }
  if (body) {
    // The body is indented as it is written (a deep one grows many times
    // over); one that is not JSON is shown as it is.
    out += "  Body:\n";
    *Stderr << out;
    out.clear();
    auto write = [this](std::string_view piece) {
      Stderr->write(piece.data(), static_cast<std::streamsize>(piece.size()));
      return Stderr->good() ? Error() : Error("writing the dry run");
    };
    // A document that is not JSON is refused before anything is written.
    if (jsontext::IndentStreamed(*body, write, "  ", "  ") && Stderr->good()) *Stderr << *body;
    out += "\n";
  }
  // Only a masked form of the credential value is shown.
  if (!cred.value.empty()) out += "  " + cred.header + ": " + maskToken(cred.value) + "\n";
  out += "\n(dry run - no request sent)\n";
  *Stderr << out;
  Stderr->flush();
  // The returned Response has dry_run set, so its body() is {"dry_run": true}.
  return Response{.dry_run = true};
}

// The synthetic bodies take precedence in this order: dry run, verify no-op, binary envelope, and
// only then the received data.
std::string Response::body() const {
  if (dry_run) return R"({"dry_run": true})";
  if (verify_noop) {
    nlohmann::json synthetic = {
        {"__kelvrin_verify_synthetic__", true},
        {"method", verify_noop->method},
        {"path", verify_noop->path},
        {"reason", "verify_short_circuit"},
        {"status", "noop"},
    };
    return jsontext::Encode(synthetic);
  }
  if (binary) {
    // A binary answer is wrapped in an ordered JSON envelope with its byte count and base64 data.
    nlohmann::ordered_json envelope = {
        {"_binary", true},
        {"content_type", binary->content_type},
        {"encoding", "base64"},
        {"bytes", binary->bytes.size()},
        {"data", base::EncodeBase64(binary->bytes)},
    };
    return jsontext::Encode(envelope);
  }
  return data;
}

void Client::invalidateCache() const {
  if (!cacheDir_.empty()) CacheFolder::Empty(cacheDir_);
}

namespace {

// The URL of `path` under `base`, refused where the path would move the
// request (and its credential) to another endpoint or host.
Result<std::string> requestURL(const std::string& base, const std::string& path) {
  // Path values are escaped by their callers, but "." and ".." survive
  // escaping and the transport resolves them, which would send the request
  // (and its credential) to another endpoint than the one named.
  if (hasDotSegment(path)) {
    return Error("invalid API path: a \".\" or \"..\" segment would move the request to another endpoint");
  }
  // The path only extends the base URL: after a base that ends at its host,
  // a path that does not begin a path, query or fragment would run on into
  // the host or port ("@other.example", "2/x") and carry the credential
  // elsewhere.
  const size_t authority = base.find("://");
  const bool baseHasPath =
      authority != std::string::npos && base.find_first_of("/?#", authority + 3) != std::string::npos;
  // After a bare host, "@other.example/x" or "2/x" would change the authority, so the path must
  // begin with '/', '?' or '#'.
  if (!baseHasPath && !path.empty() && path[0] != '/' && path[0] != '?' && path[0] != '#') {
    return Error("invalid API path: it must begin with \"/\"");
  }
  std::string url = base + std::string(path);
  // The joined URL is checked as a whole, so a base that is not https or loopback http is refused
  // here too.
  if (Error e = validateRequestDestination(url)) return e;
  return url;
}

// The URL with the parameters merged into its own query (those with an
// empty value left out).
std::string withQuery(const std::string& url, const Params& params) {
  // With no parameters the URL, and any query it has, passes through untouched.
  if (params.empty()) return url;
  size_t q = url.find('?');
  textfmt::QueryValues values;
  if (q != std::string::npos) {
    // Existing query values are kept; a parameter of the same name with a non-empty value replaces
    // all of them.
    for (auto& [k, v] : cliutil::ParseQuery(std::string_view(url).substr(q + 1))) values[k].push_back(std::move(v));
  }
  for (const auto& [k, v] : params) {
    if (!v.empty()) values[k] = {v};
  }
  std::string query = textfmt::EncodeQuery(values);
  // With no '?' in the URL, substr(0, npos) keeps the whole URL.
  std::string target = url.substr(0, q);
  if (!query.empty()) target += "?" + query;
  return target;
}

// The HTTP request of one attempt: the body, the credential (warned about
// once when it leaves the API's host), the configured and the caller's
// headers, checked so that none can start another header.
Result<HttpRequest> httpRequest(const std::string& m, const std::string& target, bool once,
                                const std::optional<std::string>& encoded, const Client::Credential& cred,
                                const std::string& host, const config::Config* cfg, const Headers& headers,
                                bool binary, std::ostream& err) {
  HttpRequest req;
  req.method = m;
  req.url = target;
  req.once = once;
  if (encoded) {
    req.body = encoded;
    // Each Set replaces any earlier header of that name, so in this order caller headers override
    // configured ones, which override the credential and Content-Type.
    req.headers.Set("Content-Type", "application/json");
  }
  if (!cred.value.empty()) {
    warnIfCredentialLeavesGeneratedHost(err, host);
    req.headers.Set(cred.header, cred.value);
  }
  if (cfg != nullptr) {
    for (const auto& [k, v] : cfg->Headers) req.headers.Set(k, v);
  }
  for (const auto& [k, v] : headers) req.headers.Set(k, v);
  // This header is removed before sending, whichever set above supplied it.
  req.headers.Del(kBinaryResponseHeader);
  for (const auto& [k, v] : req.headers.items()) {
    // A line break in a header would start a header of its own.
    if (k.empty() || k.find_first_of(":\r\n\0 \t", 0, 6) != std::string::npos) {
      return Error::Format("creating request: invalid header field name %s", textfmt::Quote(k));
    }
    if (v.find_first_of("\r\n\0", 0, 3) != std::string::npos) {
      return Error::Format("creating request: invalid header field value for %s", textfmt::Quote(k));
    }
  }
  // Defaults are added only when no header of that name exists in any case.
  if (!req.headers.Has("User-Agent")) req.headers.Set("User-Agent", kUserAgent);
  if (!req.headers.Has("Accept")) req.headers.Set("Accept", binary ? "*/*" : "application/json");
  return req;
}

}  // namespace

Response Client::send(const Context& ctx, const Request& request) const {
  const std::string& m = request.method;
  const std::string& path = request.path;
  const Params& params = request.params;
  const Headers& headers = request.headers;
  const Body& body = request.body;
  const bool query_like = request.reads;
  const bool effectful = request.once;
  // When the environment forbids mutation, a mutating request that is not a read returns a
  // synthetic 200 no-op without touching the network, with the credential masked in its path.
  if (!query_like && IsMutatingVerb(m) && !cliutil::CanMutate(*env_)) {
    return Response{.status = 200,
                    .verify_noop = VerifyNoop{m, maskCredentialText(path, {rawCredential().value})}};
  }

  auto checked = requestURL(RequestBaseURL(), path);
  if (!checked.ok()) return Response{"", 0, checked.error()};
  const std::string& url = *checked;

  std::optional<std::string> encoded;
  if (body.has_value()) {
    if (body.error()) return Response{"", 0, Error::Wrap("marshaling body", body.error())};
    encoded = body.encoded();
  }

  auto cred = authForRequest();
  if (!cred.ok()) return Response{"", 0, cred.error()};

  if (DryRun) return dryRun(m, url, params, encoded, *cred);

  const std::string target = withQuery(url, params);
  cliutil::URLParts parts;
  // The parse result is ignored; on failure parts.host stays empty and the credential warning is
  // skipped.
  cliutil::ParseURL(target, &parts);

  const bool binary = wantsBinaryResponse(request);
  const int attempts = effectful ? 1 : AttemptsFor(m, query_like);
  Error last_err;
  for (int i = 0; i < attempts; i++) {
    if (Error e = cliutil::LimiterWait(limiter_.get(), ctx)) return Response{"", 0, e};

    // A request that is effectful, or mutating and not a read, goes out once on a fresh
    // connection.
    auto req = httpRequest(m, target, effectful || (!query_like && IsMutatingVerb(m)), encoded, *cred,
                           parts.host, Config.get(), headers, binary, *Stderr);
    if (!req.ok()) return Response{"", 0, req.error()};

    auto resp = HTTPClient ? HTTPClient->Do(*req, ctx, kMaxResponseBytes)
                           : Result<HttpResponse>(Error("no HTTP client"));
    // After a failure before any answer, a context error ends at once, missing libcurl ends at
    // once, and anything else is kept and retried while attempts remain.
    if (!resp.ok()) {
      if (Error e = ctx.Err()) return Response{"", 0, e};
      // Without libcurl nothing was sent, and trying again cannot help.
      if (resp.error().Is(ErrCurlUnavailable())) return Response{"", 0, resp.error()};
      last_err = Error::WithCause(m + " request failed before a confirmed response; outcome may be unknown",
                                  resp.error());
      continue;
    }
    // A body cut off after the headers is not retried.
    if (resp->read_error) {
      return Response{"", 0, Error::Wrap("reading response", resp->read_error)};
    }
    if (resp->too_large || resp->body.size() > kMaxResponseBytes) {
      return Response{"", resp->status, Error("API response exceeds size limit")};
    }
    const int status = resp->status;
    if (status >= 200 && status <= 299) {
      cliutil::LimiterOnSuccess(limiter_.get());
      // A successful non-GET, or any effectful request, empties the response cache.
      if ((m != "GET" || effectful) && !DryRun) invalidateCache();
      std::string content_type = resp->headers.Get("Content-Type");
      if (isBinaryResponseContentType(content_type)) {
        return Response{.status = status,
                        .binary = BinaryAnswer{std::move(content_type), std::move(resp->body)}};
      }
      return Response{sanitizeJSONResponse(resp->body), status, Error()};
    }

    Error api_err = MakeAPIError(m, maskCredentialText(path, {cred->value}), status,
                                 std::string(textfmt::StatusText(status)));
    const bool attempts_left = i + 1 < attempts;
    std::chrono::nanoseconds wait{0};
    // On 429 with attempts left, the limiter slows down and the wait comes from Retry-After.
    if (status == 429 && attempts_left) {
      cliutil::LimiterOnRateLimit(limiter_.get());
      wait = cliutil::RetryAfter(resp->headers.Get("Retry-After"), Now());
      char line[256];
      std::snprintf(line, sizeof line,
                    "rate limited, waiting %s (attempt %d/%d, rate adjusted to %.1f req/s)\n",
                    textfmt::FormatDuration(wait).c_str(), i + 1, 3,
                    cliutil::LimiterRate(limiter_.get()));
      *Stderr << line;
      Stderr->flush();
    } else if (status < 500 || !attempts_left) {
      return Response{"", status, api_err};
    } else {
      // Server errors back off 1 s, 2 s and 4 s for attempts 0, 1 and 2.
      wait = std::chrono::seconds(1LL << i);
      char line[256];
      std::snprintf(line, sizeof line, "server error %d, retrying in %s (attempt %d/%d)\n", status,
                    textfmt::FormatDuration(wait).c_str(), i + 1, 3);
      *Stderr << line;
      Stderr->flush();
    }
    // The sleep ends early with the context's error when it is cancelled.
    if (Error e = Sleep(ctx, wait)) return Response{"", 0, e};
    last_err = api_err;
  }
  // Reached only when the final attempt failed before any answer; last_err then holds that wrapped
  // transport error, and the status is 0.
  return Response{"", 0, last_err};
}

}  // namespace kelvrin::client
