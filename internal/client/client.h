// The API client of kelvrin: one per command, with cheap tier-bound copies.
//
//   auto cfg = config::Load(path);                // Result<shared_ptr<Config>>
//   client::Client c = client::New(*cfg, 30s, rate);
//   c.DryRun = flags.dry_run;
//   auto mgmt = c.WithTier("management");
//   auto r = mgmt.Post(ctx, "/apps", client::Body::FromJson(body));
//   if (r.err) ...; use r.data, r.status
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
  std::optional<std::string> encoded_;
  Error error_;
};

// Raw answer, HTTP status and error of one request.
struct Response {
  std::string data;
  int status = 0;
  Error err;
};

struct PaginationMetadata {
  std::string TotalCount;
  std::string Link;
  std::string Origin;
  std::string Path;
};

struct PagedResponse {
  std::string data;
  PaginationMetadata meta;
  Error err;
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
  bool ServedFromCache() const { return servedFromCache_; }
  const std::string& Tier() const { return requestTier_; }
  const std::string& CacheDir() const { return cacheDir_; }
  void SetCacheDir(std::string dir) { cacheDir_ = std::move(dir); }

  // Reads (response cache of the client tier and untiered requests).
  Result<std::string> Get(const Context& ctx, std::string_view path, const Params& params = {});
  Result<std::string> GetWithHeaders(const Context& ctx, std::string_view path,
                                     const Params& params, const Headers& headers);
  Result<std::string> GetNoCache(const Context& ctx, std::string_view path,
                                 const Params& params = {});
  Result<std::string> GetWithHeadersNoCache(const Context& ctx, std::string_view path,
                                            const Params& params, const Headers& headers);
  PagedResponse GetWithPaginationMetadata(const Context& ctx, std::string_view path,
                                          const Params& params = {}) const;
  // A GET that changes state on the service (it creates or cancels
  // something): sent once, never retried, never answered from or written to
  // the response cache; a success empties the cache like a write does.
  Response GetOnce(const Context& ctx, std::string_view path, const Params& params,
                   const Headers& headers) const;
  // A plain GET that keeps only the status.
  std::pair<int, Error> ProbeGet(const Context& ctx, std::string_view path) const;

  // Writes: one attempt each; the Query forms read and are retried like GET.
  Response Post(const Context& ctx, std::string_view path, const Body& body) const;
  Response PostWithParams(const Context& ctx, std::string_view path, const Params& params,
                          const Body& body) const;
  Response PostWithHeaders(const Context& ctx, std::string_view path, const Body& body,
                           const Headers& headers) const;
  Response PostWithParamsAndHeaders(const Context& ctx, std::string_view path,
                                    const Params& params, const Body& body,
                                    const Headers& headers) const;
  Response PostQueryWithParams(const Context& ctx, std::string_view path, const Params& params,
                               const Body& body) const;
  Response PostQueryWithParamsAndHeaders(const Context& ctx, std::string_view path,
                                         const Params& params, const Body& body,
                                         const Headers& headers) const;
  Response Put(const Context& ctx, std::string_view path, const Body& body) const;
  Response PutWithParams(const Context& ctx, std::string_view path, const Params& params,
                         const Body& body) const;
  Response PutWithHeaders(const Context& ctx, std::string_view path, const Body& body,
                          const Headers& headers) const;
  Response PutWithParamsAndHeaders(const Context& ctx, std::string_view path,
                                   const Params& params, const Body& body,
                                   const Headers& headers) const;
  Response Patch(const Context& ctx, std::string_view path, const Body& body) const;
  Response PatchWithParams(const Context& ctx, std::string_view path, const Params& params,
                           const Body& body) const;
  Response PatchWithHeaders(const Context& ctx, std::string_view path, const Body& body,
                            const Headers& headers) const;
  Response PatchWithParamsAndHeaders(const Context& ctx, std::string_view path,
                                     const Params& params, const Body& body,
                                     const Headers& headers) const;
  Response Delete(const Context& ctx, std::string_view path) const;
  Response DeleteWithParams(const Context& ctx, std::string_view path, const Params& params) const;
  Response DeleteWithBody(const Context& ctx, std::string_view path, const Body& body) const;
  Response DeleteWithParamsAndBody(const Context& ctx, std::string_view path,
                                   const Params& params, const Body& body) const;
  Response DeleteWithHeaders(const Context& ctx, std::string_view path,
                             const Headers& headers) const;
  Response DeleteWithParamsAndHeaders(const Context& ctx, std::string_view path,
                                      const Params& params, const Headers& headers) const;
  Response DeleteWithBodyAndHeaders(const Context& ctx, std::string_view path, const Body& body,
                                    const Headers& headers) const;
  Response DeleteWithParamsAndBodyAndHeaders(const Context& ctx, std::string_view path,
                                             const Params& params, const Body& body,
                                             const Headers& headers) const;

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
  friend Client New(std::shared_ptr<config::Config> cfg, std::chrono::nanoseconds timeout,
                    double rate);
  Response doInternal(const Context& ctx, std::string_view method, std::string_view path,
                      const Params& params, const Headers& headers, const Body& body,
                      bool query_like, bool effectful = false) const;
  Response dryRun(std::string_view method, const std::string& url, const Params& params,
                  const std::optional<std::string>& body, const Credential& cred) const;
  Credential rawCredential() const;
  bool responseCacheEnabled(const Headers& headers) const;
  bool wantsBinaryResponse(const Headers& headers) const;
  std::optional<std::string> readCache(const std::string& key) const;
  void writeCache(const std::string& key, const std::string& data) const;
  void invalidateCache() const;

  std::string cacheDir_;
  std::shared_ptr<cliutil::AdaptiveLimiter> limiter_;
  bool servedFromCache_ = false;
  std::string requestTier_;
  std::shared_ptr<std::map<std::string, std::shared_ptr<cliutil::AdaptiveLimiter>>> limiters_;
};

// A client for the configuration (which may be null), with the given
// time-out (0: 60 s reported, no transfer limit) and rate (<= 0: no pacing).
Client New(std::shared_ptr<config::Config> cfg, std::chrono::nanoseconds timeout, double rate);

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
