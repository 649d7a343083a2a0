// The API client of kelvrin: one per command, with cheap tier-bound copies.
//
//   auto cfg = config::Load(path, env);           // Result<shared_ptr<Config>>
//   client::Client c = client::New(*cfg, env, 30s, rate);
//   c.DryRun = flags.dry_run;
//   auto mgmt = c.WithTier("management");
//   auto r = mgmt.Do(ctx, {.method = "POST", .path = "/apps",
//                          .body = client::Body::FromJson(body)});
//   if (r.err) ...; use r.data (or r.body() for what users see), r.status
#pragma once

#include <chrono>
#include <iosfwd>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/cliutil/context.h"
#include "internal/cliutil/limiter.h"
#include "internal/client/api_error.h"
#include "internal/client/http.h"
#include "internal/config/config.h"

namespace kelvrin::client {

using Params = std::map<std::string, std::string>;
using Headers = std::map<std::string, std::string>;
using Context = cliutil::Context;

inline constexpr size_t kMaxResponseBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kUserAgent = "kelvrin/0.1.0";
// A request header that asks for a download (Request::binary); never sent.
inline constexpr std::string_view kBinaryResponseHeader = "X-Kelvrin-Binary-Response";

// A request body: none, a JSON value, or JSON text (sent compacted, keeping
// its key order and number digits).
class Body {
 public:
  Body() = default;  // no body
  static Body FromJson(const nlohmann::json& value);
  static Body FromOrderedJson(const nlohmann::ordered_json& value);
  static Body Raw(std::string_view json_text);
  bool has_value() const { return encoded_.has_value() || error_; }
  const std::optional<std::string>& encoded() const { return encoded_; }
  const Error& error() const { return error_; }

 private:
  static Body Of(Result<std::string> encoded);
  std::optional<std::string> encoded_;
  Error error_;
};

struct PaginationMetadata {
  std::string TotalCount;
  std::string Link;
  std::string Origin;
  std::string Path;
};

// One request of the client. Method and path are all most requests need:
//
//   c.Do(ctx, {.path = "/v1/offers", .params = {{"page", "2"}}});
//   c.Do(ctx, {.method = "POST", .path = "/apps", .body = Body::FromJson(app)});
//
// GETs are retried on 429 and 5xx answers and on transport failures; other
// verbs are sent once (unless `reads`). Fields are in the order designated
// initializers need; each has a default, so any of them may be left out.
struct Request {
  std::string method = "GET";
  // Below the tier's base URL; it may carry a query of its own.
  std::string path{};
  // Merged into the query, replacing a parameter of the same name; empty
  // values are left out.
  Params params{};
  // Over the configuration's headers.
  Headers headers{};
  Body body{};
  // GET: answer from the response cache when it holds a fresh entry (a
  // successful GET refreshes the entry either way, where the tier caches).
  bool use_cached = true;
  // A POST that only reads (a search): retried like a GET.
  bool reads = false;
  // A GET that changes state on the service (it creates or cancels
  // something): sent once, never retried, never answered from or written
  // to the response cache; a success empties the cache like a write does.
  bool once = false;
  // GET: fill Response::paging from the answer's paging headers. Such a GET
  // bypasses the response cache and refuses redirects.
  bool paged = false;
  // A download: the request accepts any content type and bypasses the
  // response cache. (The header X-Kelvrin-Binary-Response: true, in the
  // request's or the configuration's headers, asks the same and is never
  // sent.)
  bool binary = false;
};

// A 2xx answer whose content type is neither JSON nor text.
struct BinaryAnswer {
  std::string content_type;  // as received
  std::string bytes;
};

// Verify mode's answer to a mutating request it did not send.
struct VerifyNoop {
  std::string method;
  std::string path;  // credentials masked
};

// The answer to one request: its HTTP status and error, and what came back.
// Besides a service's JSON (or text) answer in `data`, a request may end in
// one of three outcomes of the client's own, each with `data` empty:
//   dry_run      nothing was sent, the request was printed (status 0);
//   verify_noop  verify mode did not send a mutating request (status 200);
//   binary       the service answered with a file (status 2xx).
// body() gives the JSON text users see for any of them.
struct Response {
  // The service's answer, its byte-order mark and anti-hijacking prefix removed.
  std::string data{};
  int status = 0;
  Error err{};
  // Answered from the response cache, without a request.
  bool from_cache = false;
  // Paged requests only.
  PaginationMetadata paging{};
  bool dry_run = false;
  std::optional<VerifyNoop> verify_noop{};
  std::optional<BinaryAnswer> binary{};

  bool ok() const { return !err; }
  // `data`, or the text of the client's outcome: {"dry_run": true}; the
  // synthetic verify object (__kelvrin_verify_synthetic__, method, path,
  // reason, status, in key order); the binary envelope (_binary,
  // content_type, encoding, bytes, data in base64).
  std::string body() const;
};

class Client {
 public:
  std::string BaseURL;
  std::shared_ptr<config::Config> Config;
  std::shared_ptr<HttpClient> HTTPClient;
  bool DryRun = false;
  bool NoCache = false;
  std::vector<std::string> IdentityScopes;

  // Where progress lines, warnings and the dry-run transcript go; the clock
  // of the response cache; the sleeper of retry back-offs. Tests replace them.
  std::ostream* Stderr;
  cliutil::ClockFunc Now = cliutil::SystemClock();
  cliutil::SleepFunc Sleep = cliutil::RealSleeper();

  Client();

  // A copy bound to the tier ("client", "management", "s2s"); "" gives *this.
  Client WithTier(std::string_view tier) const;
  Client WithIdentityScopes(const std::vector<std::string>& scopes) const;

  std::string RequestBaseURL() const;
  double RateLimit() const;
  std::chrono::nanoseconds ConfiguredTimeout() const;
  const std::string& Tier() const { return requestTier_; }
  const std::string& CacheDir() const { return cacheDir_; }
  // The environment the client was made with.
  const base::Environment& Env() const { return *env_; }
  void SetCacheDir(std::string dir) { cacheDir_ = std::move(dir); }

  // Sends the request (or answers it from the response cache, the dry-run
  // transcript or the verify short-circuit). Safe to call from several
  // threads on copies of one client; those copies share their connections.
  Response Do(const Context& ctx, const Request& req) const;

  // The text with every known credential (the extras, then the
  // configuration's) masked in its plain, query-escaped and path-escaped forms.
  std::string maskCredentialText(std::string_view text,
                                 const std::vector<std::string>& extra = {}) const;

  // The cache key of a GET of this client value; "" when no digest can be
  // made (libcrypto cannot be loaded), and then the cache is not used.
  std::string cacheKey(std::string_view path, const Params& params,
                       const Headers& headers = {}) const;

  // The tier's credential: value and header name, or the placeholder error.
  struct Credential {
    std::string value;
    std::string header;
  };
  Result<Credential> authForRequest() const;

 private:
  friend Client New(std::shared_ptr<config::Config> cfg, const base::Environment& env,
                    std::chrono::nanoseconds timeout, double rate);
  Response send(const Context& ctx, const Request& req) const;
  Response sendCached(const Context& ctx, const Request& req) const;
  Response sendPaged(const Context& ctx, const Request& req) const;
  Response dryRun(std::string_view method, const std::string& url, const Params& params,
                  const std::optional<std::string>& body, const Credential& cred) const;
  Credential rawCredential() const;
  bool responseCacheEnabled(const Request& req) const;
  bool wantsBinaryResponse(const Request& req) const;
  std::optional<std::string> readCache(const std::string& key) const;
  void writeCache(const std::string& key, const std::string& data) const;
  void invalidateCache() const;

  std::string cacheDir_;
  std::shared_ptr<const base::Environment> env_;
  std::shared_ptr<cliutil::AdaptiveLimiter> limiter_;
  std::string requestTier_;
  std::shared_ptr<std::map<std::string, std::shared_ptr<cliutil::AdaptiveLimiter>>> limiters_;
};

// A client for the configuration (which may be null), with the given
// time-out (0: 60 s reported, no transfer limit) and rate (<= 0: no pacing).
// The environment gives the cache's home folder, the management and s2s
// base URLs, verify mode, the trusted CAs (SSL_CERT_FILE) and, with no
// configuration, the credentials.
Client New(std::shared_ptr<config::Config> cfg, const base::Environment& env,
           std::chrono::nanoseconds timeout, double rate);

// One credential's display form: at most the scheme word and the last four
// characters.
std::string maskToken(std::string_view token);

// True when the credential is a template value such as "<your-token>".
bool authHeaderLooksLikePlaceholderCredential(std::string_view credential);
bool looksLikeCredentialPlaceholder(std::string_view value);

// Checks that a request may go to this URL: HTTPS, or plain HTTP to loopback.
Error validateRequestDestination(std::string_view url);
// True when a segment of the path (before any query) is "." or "..", with
// its dots as they are or percent-encoded.
bool hasDotSegment(std::string_view path);

bool isBinaryResponseContentType(std::string_view content_type);

// Lets the once-per-process credential-host warning print again (tests).
void ResetCredentialHostWarningForTest();
std::string sanitizeJSONResponse(std::string_view body);

}  // namespace kelvrin::client
