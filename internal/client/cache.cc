// The GET paths of Client::Do: a five-minute response cache on disk for the
// client tier and untiered requests, and the GET that reports pagination
// headers.
#include <cstdio>

#include "internal/base/strings.h"
#include "internal/client/client.h"
#include "internal/base/crypto_api.h"
#include "internal/client/cache_folder.h"
#include "internal/cliutil/verify.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::client {
namespace {

constexpr auto kCacheTTL = std::chrono::seconds(300);

// The first 8 bytes of the SHA-256 digest, as 16 hexadecimal digits; ""
// when no digest can be made (the cache is then not used).
std::string ShortDigest(std::string_view text) {
  auto sum = base::Sha256(text);
  if (!sum.ok()) return "";
  char hex[17];
  for (int i = 0; i < 8; i++) {
    std::snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned char>((*sum)[i]));
  }
  return std::string(hex, 16);
}

// The call's map decides when it names the marker at all, else the
// configuration's.
std::optional<bool> BinaryWish(const std::map<std::string, std::string>& headers) {
  std::optional<bool> wish;
  for (const auto& [k, v] : headers) {
    if (!strings::EqualFold(k, kBinaryResponseHeader)) continue;
    wish = wish.value_or(false) || strings::EqualFold(v, "true");
  }
  return wish;
}

// A transport that notes the origin, path and paging headers of each round trip.
class PaginationTransport : public Transport {
 public:
  PaginationTransport(std::shared_ptr<Transport> base, std::shared_ptr<PaginationMetadata> meta)
      : base_(std::move(base)), meta_(std::move(meta)) {}

  Result<HttpResponse> RoundTrip(const HttpRequest& req, const cliutil::Context& ctx,
                                 std::chrono::nanoseconds timeout, size_t max_body) override {
    cliutil::URLParts u;
    cliutil::ParseURL(req.url, &u);
    *meta_ = PaginationMetadata{"", "", u.scheme + "://" + u.host, u.path};
    auto resp = base_->RoundTrip(req, ctx, timeout, max_body);
    if (resp.ok()) {
      auto join = [](const std::vector<std::string>& values) {
        std::string out;
        for (size_t i = 0; i < values.size(); i++) out += (i ? ", " : "") + values[i];
        return out;
      };
      meta_->TotalCount = join(resp->headers.Values("X-Total-Count"));
      meta_->Link = join(resp->headers.Values("Link"));
    }
    return resp;
  }

 private:
  std::shared_ptr<Transport> base_;
  std::shared_ptr<PaginationMetadata> meta_;
};

}  // namespace

bool Client::wantsBinaryResponse(const Request& req) const {
  if (req.binary) return true;
  if (auto wish = BinaryWish(req.headers)) return *wish;
  if (Config) {
    if (auto wish = BinaryWish(Config->Headers)) return *wish;
  }
  return false;
}

bool Client::responseCacheEnabled(const Request& req) const {
  return requestTier_ != "management" && requestTier_ != "s2s" && !wantsBinaryResponse(req) &&
         !NoCache && !DryRun && !cacheDir_.empty();
}

std::string Client::cacheKey(std::string_view path, const Params& params,
                             const Headers& headers) const {
  std::string text(path);
  text += "|base_url=" + BaseURL;
  text += "|tier=" + requestTier_ + "|tier_base_url=" + RequestBaseURL();
  if (Config) {
    text += "|auth_source=" + Config->AuthSource;
    auto cred = authForRequest();
    if (cred.ok() && !cred->value.empty()) {
      std::string digest = ShortDigest(cred->header + "=" + cred->value);
      if (digest.empty()) return "";
      text += "|auth=" + digest;
    }
    if (!Config->Path.empty()) text += "|config_path=" + Config->Path;
  }
  // Escaped pairs keep {a:"b",c:"d"} and {a:"bc=d"} apart.
  for (const auto& [k, v] : params) {
    text += "|param=" + textfmt::QueryEscape(k) + "=" + textfmt::QueryEscape(v);
  }
  // Answers for different end users never share an entry.
  for (const auto& [k, v] : headers) {
    if (strings::EqualFold(k, "X-User-Id")) text += "|user_id=" + textfmt::QueryEscape(v);
  }
  return ShortDigest(text);
}

std::optional<std::string> Client::readCache(const std::string& key) const {
  auto folder = CacheFolder::Open(cacheDir_, false);
  if (!folder.ok()) return std::nullopt;
  auto entry = (*folder)->Read(key + ".json");
  if (!entry || Now() - entry->written > kCacheTTL) return std::nullopt;
  // An entry is JSON: one that begins with the mark of a write in place
  // (which older versions made) is no answer.
  if (!entry->data.empty() && entry->data[0] == '\0') return std::nullopt;
  return std::move(entry->data);
}

void Client::writeCache(const std::string& key, const std::string& data) const {
  // Another user's folder or link on the way: the cache is not used.
  auto folder = CacheFolder::Open(cacheDir_, true);
  if (!folder.ok()) return;
  // Dated by the client's clock, the one that judges its freshness; what
  // killed writes left in the folder goes once no write could still be
  // running (an entry's write takes nothing like an entry's lifetime).
  const auto now = Now();
  (void)(*folder)->Write(key + ".json", data, now, now - kCacheTTL);
}

Response Client::Do(const Context& ctx, const Request& req) const {
  if (req.method != "GET" || req.once) return send(ctx, req);
  if (req.paged) return sendPaged(ctx, req);
  return sendCached(ctx, req);
}

Response Client::sendCached(const Context& ctx, const Request& req) const {
  // A placeholder credential is refused even when a fresh entry exists.
  if (req.use_cached) {
    if (auto cred = authForRequest(); !cred.ok()) return Response{"", 0, cred.error()};
  }
  std::string key;
  if (responseCacheEnabled(req)) key = cacheKey(req.path, req.params, req.headers);
  if (req.use_cached && !key.empty()) {
    if (auto hit = readCache(key)) return Response{std::move(*hit), 200, Error(), true};
  }
  Response r = send(ctx, req);
  // The cache holds JSON answers; a file that came without being asked for
  // is not kept either.
  if (!r.err && !r.binary && !key.empty()) writeCache(key, r.data);
  return r;
}

Response Client::sendPaged(const Context& ctx, const Request& req) const {
  if (!HTTPClient) return Response{"", 0, Error("pagination client is unavailable")};
  auto meta = std::make_shared<PaginationMetadata>();
  Client copy = *this;
  auto http = std::make_shared<HttpClient>(*HTTPClient);
  http->transport = std::make_shared<PaginationTransport>(
      HTTPClient->transport ? HTTPClient->transport : NewCurlTransport({.ca_file = env_->Get("SSL_CERT_FILE")}), meta);
  http->CheckRedirect = [](const HttpRequest&, const std::vector<HttpRequest>&) {
    return Error("pagination redirect refused");
  };
  copy.HTTPClient = http;
  Response r = copy.send(ctx, req);
  r.paging = *meta;
  return r;
}

}  // namespace kelvrin::client
