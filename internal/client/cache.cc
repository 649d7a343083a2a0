// The GET paths of Client::Do: a five-minute response cache on disk for the
// client tier and untiered requests, and the GET that reports pagination
// headers.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/strings.h"
#include "internal/client/client.h"
#include "internal/client/crypto_api.h"
#include "internal/cliutil/atomic_file.h"
#include "internal/cliutil/in_place_write.h"
#include "internal/cliutil/verify.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::client {
namespace {

constexpr auto kCacheTTL = std::chrono::seconds(300);

// The first 8 bytes of the SHA-256 digest, as 16 hexadecimal digits; ""
// when no digest can be made (the cache is then not used).
std::string ShortDigest(std::string_view text) {
  auto sum = Sha256(text);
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
  std::string file = cacheDir_ + "/" + key + ".json";
  struct stat st {};
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (Now() - mtime > kCacheTTL) return std::nullopt;
  // An entry that a write in place left incomplete is not an answer.
  auto data = cliutil::ReadWrittenFile(file, "", [&]() -> Result<std::string> {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error("open " + file);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return Error("read " + file);
    return ss.str();
  });
  // An entry is JSON: one that still begins with the mark of a write in
  // place is no answer either, whatever lies beside it.
  if (!data.ok() || (!data->empty() && (*data)[0] == '\0')) return std::nullopt;
  return std::move(*data);
}

void Client::writeCache(const std::string& key, const std::string& data) const {
  if (cliutil::MkdirAll(cacheDir_, 0700)) return;
  std::string file = cacheDir_ + "/" + key + ".json";
  // The folder is the cache's own: a write removes what killed writes of
  // any entry left in it (each holds a response).
  if (cliutil::WriteFileAtomic(file, data, 0600, cliutil::SweepScope::kFolder)) return;
  // Date the entry by the client's clock, the one that judges its freshness.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  utimensat(AT_FDCWD, file.c_str(), times, 0);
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
