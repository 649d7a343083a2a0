// The request procedure against a fake service on 127.0.0.1.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/client/client.h"
#include "internal/base/environment.h"
#include "internal/trustedfs/in_place_write.h"
#include "tests/support/fake_service.h"
#include "tests/support/process.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::client {
namespace {

using namespace std::chrono_literals;
using kelvrin::testing::FakeResponse;
using kelvrin::testing::FakeService;
namespace fs = std::filesystem;

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X's in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/kelvrin-client-XXXXXX";
    // dir_ holds the new directory for the whole test. It contains the config path and the
    // response cache, and TearDown removes it along with everything below it.
    dir_ = mkdtemp(tmpl);
    cfg_ = std::make_shared<config::Config>();
    // The three credentials differ so that each test can tell from the request alone which one was
    // sent.
    cfg_->BaseURL = svc_.base_url() + "/";
    cfg_->Path = (dir_ / "config.toml").string();
    cfg_->KelvrinAppToken = "app-token-0001";
    cfg_->KelvrinAPIKey = "api-key-0002";
    cfg_->KelvrinS2SToken = "s2s-token-0003";
  }
  // remove_all also deletes the cache directory under dir_, so no cache entry outlives its test.
  void TearDown() override { fs::remove_all(dir_); }

  // The environment is copied into the shared config just before New runs. An env_.Set therefore
  // reaches only clients made after it, which is why several tests call Make again after changing
  // a variable. A rate of 0 means no pacing, and the progress text then shows 0.0 req/s.
  Client Make(double rate = 0) {
    cfg_->Env = env_;
    Client c = New(cfg_, env_, 10s, rate);
    c.Stderr = &err_;
    // The cache lives in dir_/http. Tests check whether that directory exists to learn whether
    // anything was cached, or whether a change emptied the cache.
    c.SetCacheDir((dir_ / "http").string());
    // Now returns now_, so a test ages cache entries by advancing now_ instead of waiting.
    c.Now = [this] { return now_; };
    // Each back-off wait is recorded and returns at once with the context's error. Retries cost no
    // time, their delays can be compared exactly, and a cancelled context still ends the wait with
    // its error.
    c.Sleep = [this](const Context& ctx, std::chrono::nanoseconds d) {
      slept_.push_back(d);
      return ctx.Err();
    };
    return c;
  }
  // The progress lines, without the credential-host warning.
  std::string Progress() const {
    // rfind(prefix, 0) == 0 is a prefix test: each line that starts with the warning is dropped,
    // and every other line is kept with its newline put back.
    std::string out;
    std::istringstream in(err_.str());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("warning: sending credentials", 0) != 0) out += line + "\n";
    }
    return out;
  }

  FakeService svc_;
  base::Environment env_;
  fs::path dir_;
  std::shared_ptr<config::Config> cfg_;
  std::ostringstream err_;
  std::vector<std::chrono::nanoseconds> slept_;
  // Starts from the real clock. Only differences from this point matter to the cache's freshness
  // checks.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

TEST_F(RequestTest, EachTierSendsItsHeaderToItsBase) {
  // The management base ends in a slash and the s2s base has surrounding spaces and no slash. Both
  // still yield "/mgmt/v1/m" and "/s2s/v1/s" below, so the client trims the value and joins it to
  // the path either way.
  env_.Set("KELVRIN_MANAGEMENT_BASE_URL", svc_.base_url() + "/mgmt/");
  env_.Set("KELVRIN_S2S_BASE_URL", " " + svc_.base_url() + "/s2s ");
  for (const char* p : {"/v1/c", "/mgmt/v1/m", "/s2s/v1/s", "/v1/u"}) {
    svc_.Script("GET", p, FakeResponse::Json(200, "{}"));
  }
  Client c = Make();
  ASSERT_TRUE(
      c.WithTier("client").Do(Context::Background(), {.path = "/v1/c", .use_cached = false}).ok());
  ASSERT_TRUE(c.WithTier("management").Do(Context::Background(), {.path = "/v1/m"}).ok());
  ASSERT_TRUE(c.WithTier("s2s").Do(Context::Background(), {.path = "/v1/s"}).ok());
  // cfg_ is shared with the client, so this late change is seen by the untiered client. Its
  // request carries the value under X-Api-Token.
  cfg_->AuthHeaderVal = "legacy-0004";
  ASSERT_TRUE(c.Do(Context::Background(), {.path = "/v1/u", .use_cached = false}).ok());
  struct Want {
    const char* path;
    const char* header;
    const char* value;
  } wants[] = {{"/v1/c", "X-Api-Token", "app-token-0001"},
               {"/mgmt/v1/m", "X-Api-Key", "api-key-0002"},
               {"/s2s/v1/s", "X-S2S-Token", "s2s-token-0003"},
               {"/v1/u", "X-Api-Token", "legacy-0004"}};
  // For each tier the request reached its own path exactly once. It carried exactly one of the
  // three credential headers, plus the default User-Agent and Accept.
  for (const auto& w : wants) {
    auto reqs = svc_.Requests("GET", w.path);
    ASSERT_EQ(reqs.size(), 1u) << w.path;
    EXPECT_EQ(reqs[0].Header(w.header), w.value) << w.path;
    int credential_headers = 0;
    for (const char* h : {"X-Api-Token", "X-Api-Key", "X-S2S-Token"}) {
      credential_headers += reqs[0].HasHeader(h);
    }
    EXPECT_EQ(credential_headers, 1) << w.path;
    EXPECT_EQ(reqs[0].Header("User-Agent"), "kelvrin/0.1.0");
    EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  }
}

TEST_F(RequestTest, HeadersParamsAndBody) {
  svc_.Script("POST", "/v1/p", FakeResponse::Json(201, R"({"ok":true})"));
  // The configured lower-case "x-api-token" replaces the tier's token, and the call's "X-EXTRA"
  // replaces the configured "X-Extra". Header names match regardless of case, and call headers win
  // over configured ones, which win over the tier's.
  cfg_->Headers = {{"x-api-token", "configured"}, {"X-Extra", "cfg"}};
  Client c = Make().WithTier("client");
  // The query is merged and sorted. From "z=1&a=2" plus params b="x y", e="", a="3", the empty e
  // is dropped, a=3 replaces a=2 and the space becomes "+", giving "a=3&b=x+y&z=1".
  auto r = c.Do(Context::Background(), {.method = "POST",
                                        .path = "/v1/p?z=1&a=2",
                                        .params = {{"b", "x y"}, {"e", ""}, {"a", "3"}},
                                        .headers = {{"X-EXTRA", "call"}, {"User-Agent", "mine"}},
                                        .body = Body::FromJson(nlohmann::json{{"k", "<v>"}})});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.data, R"({"ok":true})");
  auto req = svc_.Requests("POST", "/v1/p").at(0);
  EXPECT_EQ(req.query, "a=3&b=x+y&z=1");
  // A CR LF inside a header value is refused while the request is built. The count below stays at
  // 1, so nothing was sent.
  auto bad =
      c.Do(Context::Background(),
           {.method = "POST", .path = "/v1/p", .headers = {{"X-Note", "a\r\nX-Injected: 1"}}});
  EXPECT_EQ(bad.err.message(), "creating request: invalid header field value for \"X-Note\"");
  EXPECT_EQ(svc_.Count("POST", "/v1/p"), 1u);
  EXPECT_EQ(req.Header("X-Api-Token"), "configured");
  EXPECT_EQ(req.Header("X-Extra"), "call");
  EXPECT_EQ(req.Header("User-Agent"), "mine");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"k":"\u003cv\u003e"})");
}

TEST_F(RequestTest, ServerErrorsAreRetriedForReadsOnly) {
  // Three 503 answers, then a 200. The read succeeds after three retries, each announced on stderr
  // with a doubling wait of 1s, 2s and 4s, where "n/3" counts retries and not requests.
  svc_.Script("GET", "/v1/r", {FakeResponse::Json(503, "{}"), FakeResponse::Json(503, "{}"),
                               FakeResponse::Json(503, "{}"), FakeResponse::Json(200, "[1]")});
  Client c = Make();
  auto r = c.Do(Context::Background(), {.path = "/v1/r", .use_cached = false});
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.data, "[1]");
  const std::string three_lines =
      "server error 503, retrying in 1s (attempt 1/3)\n"
      "server error 503, retrying in 2s (attempt 2/3)\n"
      "server error 503, retrying in 4s (attempt 3/3)\n";
  EXPECT_EQ(Progress(), three_lines);
  EXPECT_EQ(slept_, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s}));

  // Clears the captured stderr so Progress shows only the next phase.
  err_.str("");
  svc_.Script("GET", "/v1/down", FakeResponse::Json(503, "{}"));
  // With only 503 answers, the first try plus three retries makes four requests. The APIError that
  // follows keeps the status code, and its message holds the method, the path and the reason
  // phrase.
  auto down = c.Do(Context::Background(), {.path = "/v1/down", .use_cached = false});
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.err.message(), "GET /v1/down returned HTTP 503: Service Unavailable");
  EXPECT_EQ(down.err.As<APIError>()->StatusCode, 503);
  EXPECT_EQ(Progress(), three_lines);
  EXPECT_EQ(svc_.Count("GET", "/v1/down"), 4u);

  err_.str("");
  svc_.Script("POST", "/v1/down", FakeResponse::Json(503, "{}"));
  // A POST is not retried. The status is still returned, one request is made and no progress line
  // is written.
  auto post = c.Do(Context::Background(), {.method = "POST", .path = "/v1/down"});
  EXPECT_EQ(post.status, 503);
  EXPECT_EQ(post.err.message(), "POST /v1/down returned HTTP 503: Service Unavailable");
  EXPECT_EQ(Progress(), "");
  EXPECT_EQ(svc_.Count("POST", "/v1/down"), 1u);

  // A query-like POST reads, so it is retried.
  svc_.Script("POST", "/v1/q", {FakeResponse::Json(500, "{}"), FakeResponse::Json(200, "{}")});
  // reads=true makes this POST retryable: a 500, then a 200, two requests and no error.
  EXPECT_FALSE(c.Do(Context::Background(), {.method = "POST", .path = "/v1/q", .reads = true}).err);
  EXPECT_EQ(svc_.Count("POST", "/v1/q"), 2u);
}

TEST_F(RequestTest, EffectfulReadsAreSentOnceAndNeverCached) {
  int n = 0;
  svc_.Handle("GET", "/v1/click", [&](const auto&) {
    return FakeResponse::Json(200, "{\"n\":" + std::to_string(++n) + "}");
  });
  Client c = Make().WithTier("client");
  const Context& ctx = Context::Background();
  // A cached entry for the same request is neither read nor refreshed.
  EXPECT_EQ(c.Do(ctx, {.path = "/v1/click", .params = {{"a", "1"}}}).data, R"({"n":1})");
  ASSERT_TRUE(fs::exists(dir_ / "http"));
  // once=true sends the request even though a fresh entry for the same path and parameters exists,
  // and it gets the next counter value instead of n=1.
  Response once = c.Do(ctx, {.path = "/v1/click", .params = {{"a", "1"}}, .once = true});
  ASSERT_FALSE(once.err) << once.err.message();
  EXPECT_EQ(once.data, R"({"n":2})");
  EXPECT_EQ(c.Do(ctx, {.path = "/v1/click", .params = {{"a", "1"}}, .once = true}).data,
            R"({"n":3})");
  // Every call of this block reached the service. Neither once read was served from the cache.
  EXPECT_EQ(svc_.Count("GET", "/v1/click"), 3u);
  EXPECT_FALSE(fs::exists(dir_ / "http"));  // a change empties the cache

  struct Case {
    FakeResponse answer;
    int status;
  };
  // For an ordinary read each of these statuses would be retried. A once read reports it after a
  // single request, with no progress line and no sleep.
  const Case failures[] = {{FakeResponse::Json(503, "{}"), 503}, {FakeResponse::Json(500, "{}"), 500},
                           {FakeResponse::Json(429, "{}"), 429}};
  for (const Case& f : failures) {
    err_.str("");
    slept_.clear();
    // Each failure is followed by a 200, so a retry would show up as a success and as an extra
    // request.
    svc_.Script("GET", "/v1/once", {f.answer, FakeResponse::Json(200, "{}")});
    // Count is cumulative over the loop, so only the difference from before measures this
    // iteration.
    size_t before = svc_.Count("GET", "/v1/once");
    Response r = c.Do(ctx, {.path = "/v1/once", .once = true});
    EXPECT_EQ(r.status, f.status);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.As<APIError>()->StatusCode, f.status);
    EXPECT_EQ(svc_.Count("GET", "/v1/once") - before, 1u);
    EXPECT_EQ(Progress(), "");
    EXPECT_TRUE(slept_.empty());
  }
}

TEST_F(RequestTest, RateLimitedReadsWaitForRetryAfter) {
  // Retry-After: 2 sets the wait to exactly 2s. The next answer is a 200, so the read succeeds
  // after one wait.
  svc_.Script("GET", "/v1/limited",
              {FakeResponse::Json(429, "{}").Header("Retry-After", "2"), FakeResponse::Json(200, "{}")});
  Client c = Make();
  ASSERT_TRUE(c.Do(Context::Background(), {.path = "/v1/limited", .use_cached = false}).ok());
  EXPECT_EQ(Progress(), "rate limited, waiting 2s (attempt 1/3, rate adjusted to 0.0 req/s)\n");
  EXPECT_EQ(slept_, (std::vector<std::chrono::nanoseconds>{2s}));

  // With a rate the tier's pacer halves, for every copy of the tier.
  err_.str("");
  slept_.clear();
  svc_.Script("GET", "/v1/always", FakeResponse::Json(429, "{}"));
  // A rate of 1000 req/s. With no Retry-After each 429 waits 5s and halves the rate: 1000 → 500 →
  // 250 → 125. The first try plus three retries makes four requests.
  Client paced = Make(1000);
  Client a = paced.WithTier("client");
  auto r = a.Do(Context::Background(), {.path = "/v1/always", .use_cached = false});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.As<APIError>()->StatusCode, 429);
  EXPECT_EQ(Progress(),
            "rate limited, waiting 5s (attempt 1/3, rate adjusted to 500.0 req/s)\n"
            "rate limited, waiting 5s (attempt 2/3, rate adjusted to 250.0 req/s)\n"
            "rate limited, waiting 5s (attempt 3/3, rate adjusted to 125.0 req/s)\n");
  EXPECT_EQ(svc_.Count("GET", "/v1/always"), 4u);
  // The halving was done through the copy named a, yet a fresh client-tier copy of paced reports
  // 125, so the pacer belongs to the tier. The s2s tier and the untiered client keep 1000.
  EXPECT_DOUBLE_EQ(paced.WithTier("client").RateLimit(), 125);
  EXPECT_DOUBLE_EQ(paced.WithTier("s2s").RateLimit(), 1000);
  EXPECT_DOUBLE_EQ(paced.RateLimit(), 1000);
}

TEST_F(RequestTest, AnswerSizeCap) {
  // A body of exactly kMaxResponseBytes is accepted whole. One byte more is refused.
  const std::string exact(kMaxResponseBytes, 'a');
  svc_.Script("GET", "/v1/exact", FakeResponse::Text(200, exact));
  svc_.Script("GET", "/v1/over", FakeResponse::Text(200, exact + "b"));
  Client c = Make();
  auto ok = c.Do(Context::Background(), {.path = "/v1/exact", .use_cached = false});
  ASSERT_TRUE(ok.ok()) << ok.err.message();
  EXPECT_EQ(ok.data.size(), kMaxResponseBytes);
  auto r = c.WithTier("client").Do(Context::Background(), {.method = "POST", .path = "/v1/over"});
  svc_.Script("POST", "/v1/over", FakeResponse::Text(200, exact + "b"));
  // The size error keeps the 200 status that the service sent.
  r = c.Do(Context::Background(), {.method = "POST", .path = "/v1/over"});
  EXPECT_EQ(r.err.message(), "API response exceeds size limit");
  EXPECT_EQ(r.status, 200);
}

TEST_F(RequestTest, BinaryAnswersComeInAnEnvelope) {
  svc_.Script("GET", "/v1/file", FakeResponse::Bytes(200, std::string("%PDF\0\xff", 6), "application/pdf"));
  Client c = Make();
  // The binary-response header's value is matched without regard to case ("TRUE" here, "true"
  // below). The answer comes back as a JSON envelope holding the content type, the encoding, the
  // byte count and the encoded data.
  auto r = c.Do(Context::Background(),
                {.path = "/v1/file", .headers = {{"x-kelvrin-binary-response", "TRUE"}}});
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(
      r.body(),
      R"({"_binary":true,"content_type":"application/pdf","encoding":"base64","bytes":6,"data":"JVBERgD/"})");
  auto req = svc_.Requests("GET", "/v1/file").at(0);
  // The marker header stays inside the client and is not sent. The request accepts any type
  // instead of JSON.
  EXPECT_FALSE(req.HasHeader("X-Kelvrin-Binary-Response"));
  EXPECT_EQ(req.Header("Accept"), "*/*");
  EXPECT_FALSE(fs::exists(dir_ / "http"));  // binary answers are not cached

  // Lengths that need one and two padding characters, and the top letters.
  for (const auto& [body, data] : std::vector<std::pair<std::string, std::string>>{
           {"%PDF", "JVBERg=="}, {std::string("%PDF\0", 5), "JVBERgA="}, {"\xfb\xff\xbf", "+/+/"}}) {
    svc_.Script("GET", "/v1/pad", FakeResponse::Bytes(200, body, "application/pdf"));
    auto p = c.Do(Context::Background(),
                  {.path = "/v1/pad", .headers = {{"x-kelvrin-binary-response", "true"}}});
    ASSERT_TRUE(p.ok()) << p.err.message();
    // Only the data member of the envelope is checked.
    EXPECT_NE(p.body().find("\"data\":\"" + data + "\""), std::string::npos) << p.body();
  }

  // A text/csv answer is treated as text. The bytes before "a,b" (a byte-order mark, a guard line
  // and a space) are stripped from the data.
  svc_.Script("GET", "/v1/csv", FakeResponse::Bytes(200, "\xEF\xBB\xBF)]}'\n a,b", "text/csv"));
  EXPECT_EQ(c.Do(Context::Background(), {.path = "/v1/csv", .use_cached = false}).data, "a,b");
}

// The client's outcomes come back typed, with no answer text of their own:
// callers learn what happened without reading a body.
TEST_F(RequestTest, OutcomesAreTyped) {
  svc_.Script("GET", "/v1/file", FakeResponse::Bytes(200, std::string("PK\x03\x04", 4), "application/zip"));
  svc_.Script("GET", "/v1/json", FakeResponse::Json(200, R"({"dry_run":true})"));
  Client c = Make();

  // A download asked for by the request's member: any type accepted, no cache.
  auto file = c.Do(Context::Background(), {.path = "/v1/file", .binary = true});
  ASSERT_TRUE(file.ok()) << file.err.message();
  ASSERT_TRUE(file.binary.has_value());
  EXPECT_EQ(file.binary->bytes, std::string("PK\x03\x04", 4));
  EXPECT_EQ(file.binary->content_type, "application/zip");
  EXPECT_EQ(file.data, "");
  EXPECT_FALSE(file.dry_run);
  EXPECT_EQ(svc_.Requests("GET", "/v1/file").at(0).Header("Accept"), "*/*");
  // A file that came unasked is returned the same way and never cached.
  auto unasked = c.Do(Context::Background(), {.path = "/v1/file"});
  ASSERT_TRUE(unasked.binary.has_value());
  EXPECT_EQ(svc_.Requests("GET", "/v1/file").at(1).Header("Accept"), "application/json");
  EXPECT_FALSE(c.Do(Context::Background(), {.path = "/v1/file"}).from_cache);
  EXPECT_EQ(svc_.Count("GET", "/v1/file"), 3u);

  // A service answer that looks like the client's outcomes is just an answer.
  auto look_alike = c.Do(Context::Background(), {.path = "/v1/json", .use_cached = false});
  EXPECT_FALSE(look_alike.dry_run);
  EXPECT_FALSE(look_alike.verify_noop.has_value());
  EXPECT_EQ(look_alike.body(), look_alike.data);

  c.DryRun = true;
  // A dry-run PUT is marked dry_run and carries no data.
  auto dry = c.Do(Context::Background(), {.method = "PUT", .path = "/v1/x"});
  EXPECT_TRUE(dry.dry_run);
  EXPECT_EQ(dry.data, "");
  c.DryRun = false;
  env_.Set("KELVRIN_VERIFY", "1");
  // KELVRIN_VERIFY is picked up only when a client is made, so the client is rebuilt. The PUT then
  // comes back as verify_noop with its method and path, and nothing is sent.
  c = Make();
  auto noop = c.Do(Context::Background(), {.method = "PUT", .path = "/v1/x"});
  ASSERT_TRUE(noop.verify_noop.has_value());
  EXPECT_EQ(noop.verify_noop->method, "PUT");
  EXPECT_EQ(noop.verify_noop->path, "/v1/x");
  EXPECT_EQ(noop.data, "");
  EXPECT_EQ(svc_.Count("PUT", "/v1/x"), 0u);
}

TEST_F(RequestTest, ResponseCache) {
  int n = 0;
  svc_.Handle("GET", "/v1/c", [&](const auto&) {
    return FakeResponse::Json(200, "{\"n\":" + std::to_string(++n) + "}");
  });
  Client c = Make().WithTier("client");
  const Context& ctx = Context::Background();
  // The first read goes to the service. The second, with the same path and parameters, is served
  // from the cache, so the service counts one request.
  Response first = c.Do(ctx, {.path = "/v1/c", .params = {{"a", "1"}}});
  EXPECT_EQ(first.data, R"({"n":1})");
  EXPECT_FALSE(first.from_cache);
  Response second = c.Do(ctx, {.path = "/v1/c", .params = {{"a", "1"}}});
  EXPECT_EQ(second.data, R"({"n":1})");
  EXPECT_TRUE(second.from_cache);
  EXPECT_EQ(svc_.Count("GET", "/v1/c"), 1u);
  // The cache directory is private to its owner (0700), and each entry is a .json file readable
  // only by its owner (0600).
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "http").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(dir_ / "http")) {
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(e.path().extension(), ".json");
  }

  // Misses: another parameter, user, token, base URL.
  EXPECT_EQ(c.Do(ctx, {.path = "/v1/c", .params = {{"a", "2"}}}).data, R"({"n":2})");
  // A per-call X-User-Id header is part of the cache key, so it misses and fetches n=3.
  EXPECT_EQ(
      c.Do(ctx, {.path = "/v1/c", .params = {{"a", "1"}}, .headers = {{"X-User-Id", "u9"}}}).data,
      R"({"n":3})");
  // cfg_ is shared, so a changed token is seen at once and misses (n=4). It is restored before the
  // next case.
  cfg_->KelvrinAppToken = "app-token-other";
  EXPECT_EQ(c.Do(ctx, {.path = "/v1/c", .params = {{"a", "1"}}}).data, R"({"n":4})");
  cfg_->KelvrinAppToken = "app-token-0001";
  Client other_base = c;
  other_base.BaseURL = svc_.base_url() + "/";  // same server, another configured text
  // The key includes the base URL text as configured, so the same server under another text misses
  // (n=5).
  EXPECT_EQ(other_base.Do(ctx, {.path = "v1/c", .params = {{"a", "1"}}}).data, R"({"n":5})");

  // Stale after five minutes.
  now_ += 301s;
  Response stale = c.Do(ctx, {.path = "/v1/c", .params = {{"a", "1"}}});
  EXPECT_EQ(stale.data, R"({"n":6})");
  EXPECT_FALSE(stale.from_cache);

  // Management and s2s reads, --no-cache and dry runs never touch entries.
  svc_.Script("GET", "/v1/m", FakeResponse::Json(200, "{}"));
  // The management base must be set before Make for the management tier to reach this service.
  // Both reads reach the service, so nothing was cached.
  env_.Set("KELVRIN_MANAGEMENT_BASE_URL", svc_.base_url());
  Client m = Make().WithTier("management");
  ASSERT_TRUE(m.Do(ctx, {.path = "/v1/m"}).ok());
  ASSERT_TRUE(m.Do(ctx, {.path = "/v1/m"}).ok());
  EXPECT_EQ(svc_.Count("GET", "/v1/m"), 2u);
  // A NoCache copy fetches n=7 without writing an entry, and the plain client still reads n=6.
  Client nc = c;
  nc.NoCache = true;
  EXPECT_EQ(nc.Do(ctx, {.path = "/v1/c", .params = {{"a", "1"}}}).data, R"({"n":7})");
  EXPECT_EQ(c.Do(ctx, {.path = "/v1/c", .params = {{"a", "1"}}}).data,
            R"({"n":6})");  // still the old entry

  // A placeholder token is refused even with a fresh entry.
  cfg_->KelvrinAppToken = "<YOUR_TOKEN>";
  auto refused = c.Do(ctx, {.path = "/v1/c", .params = {{"a", "1"}}});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.err.Is(ErrAuthPlaceholderCredential()));
  cfg_->KelvrinAppToken = "app-token-0001";

  // A read that skips the cache still refreshes the entry that cached reads use.
  EXPECT_EQ(c.Do(ctx, {.path = "/v1/c", .params = {{"a", "1"}}, .use_cached = false}).data,
            R"({"n":8})");
  EXPECT_EQ(c.Do(ctx, {.path = "/v1/c", .params = {{"a", "1"}}}).data, R"({"n":8})");

  // A dry-run PATCH leaves the cache; a successful one empties it.
  svc_.Script("PATCH", "/v1/c", FakeResponse::Json(200, "{}"));
  // A dry-run PATCH sends nothing and keeps the cache. A real, successful PATCH removes the cache
  // directory, so the next read fetches n=9 and creates the directory again.
  Client dry = c;
  dry.DryRun = true;
  EXPECT_FALSE(dry.Do(ctx, {.method = "PATCH", .path = "/v1/c"}).err);
  EXPECT_TRUE(fs::exists(dir_ / "http"));
  EXPECT_FALSE(c.Do(ctx, {.method = "PATCH", .path = "/v1/c"}).err);
  EXPECT_FALSE(fs::exists(dir_ / "http"));
  EXPECT_EQ(c.Do(ctx, {.path = "/v1/c", .params = {{"a", "1"}}}).data, R"({"n":9})");
  // A failed POST does not.
  svc_.Script("POST", "/v1/fail", FakeResponse::Json(400, "{}"));
  EXPECT_TRUE(c.Do(ctx, {.method = "POST", .path = "/v1/fail"}).err);
  EXPECT_TRUE(fs::exists(dir_ / "http"));
}

// An entry that a write in place of it holds (marked, its copy locked, as
// a writer stopped there keeps it) is a miss, never waited for: the answer
// comes from the service, and its write does not wait either.
TEST_F(RequestTest, ResponseCacheNeverWaitsForAWriteOfAnEntry) {
  int n = 0;
  svc_.Handle("GET", "/v1/c", [&](const auto&) { return FakeResponse::Json(200, "{\"n\":" + std::to_string(++n) + "}"); });
  Client c = Make().WithTier("client");
  // Stores the single entry for /v1/c with n=1.
  ASSERT_EQ(c.Do(Context::Background(), {.path = "/v1/c"}).data, R"({"n":1})");
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir_ / "http")) entries.push_back(e.path());
  ASSERT_EQ(entries.size(), 1u);
  const fs::path entry = entries[0];
  // The path where an in-place write keeps the entry's new content, beside the entry.
  const std::string kept = trustedfs::NewContentPath(entry).value();
  // The entry is rewritten to begin with a zero byte and so looks mid-write, while the kept copy
  // holds the full old JSON.
  ASSERT_TRUE(kelvrin::testing::WriteFile(entry, std::string("\0\"n\":1}", 7)));
  ASSERT_TRUE(kelvrin::testing::WriteFile(kept, R"({"n":1})"));
  // Holding an exclusive flock on the kept copy stands for a writer that stopped before finishing.
  int running = open(kept.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  ASSERT_EQ(flock(running, LOCK_EX), 0);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Response> got;
  // The read runs on its own thread and stores its result under mu. The main thread waits at most
  // kWait for it.
  std::thread reader([&] {
    Response r = c.Do(Context::Background(), {.path = "/v1/c"});
    std::lock_guard lock(mu);
    got = std::move(r);
    cv.notify_all();
  });
  bool answered;
  {
    std::unique_lock lock(mu);
    answered = cv.wait_for(lock, kelvrin::testing::kWait, [&] { return got.has_value(); });
  }
  close(running);  // lets a read that waited go, so that the thread ends
  reader.join();
  // Checked only after the join, so a read that waited still lets the test end cleanly.
  ASSERT_TRUE(answered) << "a cached read waited for the write of its entry";
  // The read was a miss and went to the service (n=2).
  EXPECT_EQ(got->data, R"({"n":2})");
  EXPECT_FALSE(got->from_cache);
}

TEST_F(RequestTest, VerifyModeSendsNoMutation) {
  svc_.Script("POST", "/v1/w", FakeResponse::Json(200, R"({"real":true})"));
  svc_.Script("GET", "/v1/w", FakeResponse::Json(200, R"({"real":true})"));
  env_.Set("KELVRIN_VERIFY", "1");
  Client c = Make();
  // Under verify mode a POST is answered locally with status 200 and a body marking the short
  // circuit, and the service sees no POST. A GET and a POST marked reads=true are still sent.
  auto r = c.Do(Context::Background(), {.method = "POST", .path = "/v1/w"});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body().find("verify_short_circuit"), std::string::npos);
  EXPECT_EQ(svc_.Count("POST", "/v1/w"), 0u);
  EXPECT_EQ(c.Do(Context::Background(), {.path = "/v1/w", .use_cached = false}).data,
            R"({"real":true})");
  EXPECT_FALSE(c.Do(Context::Background(), {.method = "POST", .path = "/v1/w", .reads = true}).err);
  EXPECT_EQ(svc_.Count("POST", "/v1/w"), 1u);

  // With a non-local login-proof origin the POST is still short-circuited, and the count stays 1.
  // With a localhost origin it is sent.
  env_.Set("KELVRIN_LOGIN_PROOF_ORIGIN", "https://example.com");
  c = Make();
  c.Do(Context::Background(), {.method = "POST", .path = "/v1/w"});
  EXPECT_EQ(svc_.Count("POST", "/v1/w"), 1u);
  env_.Set("KELVRIN_LOGIN_PROOF_ORIGIN", "http://localhost:4000");
  c = Make();
  EXPECT_EQ(c.Do(Context::Background(), {.method = "POST", .path = "/v1/w"}).data,
            R"({"real":true})");
  // Unset first, so that only the live-HTTP flag accounts for the third POST.
  env_.Unset("KELVRIN_LOGIN_PROOF_ORIGIN");
  env_.Set("KELVRIN_VERIFY_LIVE_HTTP", "1");
  c = Make();
  EXPECT_EQ(c.Do(Context::Background(), {.method = "POST", .path = "/v1/w"}).data,
            R"({"real":true})");
  EXPECT_EQ(svc_.Count("POST", "/v1/w"), 3u);
}

// A dot segment would be resolved by the transport and send the request
// (with its credential) to another endpoint, so such a path is refused.
TEST_F(RequestTest, DotSegmentPathsAreRefused) {
  struct Case {
    const char* path;
    bool dot;
  } cases[] = {
      {"/v1/client/user/history/..", true}, {"/v1/things/.", true},
      {"/workspaces/w/apps/../x", true},    {"/v1/x/%2e%2E?a=1", true},
      {"/v1/x/.%2e/y", true},               {"/v1/x/...", false},
      {"/v1/x/a.b/.c/d..", false},          {"/v1/x?next=../..", false},
      {"/v1/x/%252e%252e", false},          {"", false},
      {"/v1/x/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hasDotSegment(c.path), c.dot) << c.path;

  // Any request would be answered, so an empty request list proves that the refusal came before
  // sending. It holds for a GET, for a DELETE, and even in a dry run.
  svc_.SetDefault(FakeResponse::Json(200, "{}"));
  const std::string want = "invalid API path: a \".\" or \"..\" segment would move the request to another endpoint";
  Client c = Make();
  auto got =
      c.Do(Context::Background(), {.path = "/v1/client/user/history/..", .use_cached = false});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err.message(), want);
  EXPECT_EQ(c.Do(Context::Background(), {.method = "DELETE", .path = "/workspaces/w/apps/.."})
                .err.message(),
            want);
  c.DryRun = true;
  EXPECT_EQ(c.Do(Context::Background(), {.method = "DELETE", .path = "/workspaces/w/apps/."})
                .err.message(),
            want);
  EXPECT_TRUE(svc_.Requests().empty());
  c.DryRun = false;
  // A "..." segment is an ordinary name and is sent.
  EXPECT_TRUE(c.Do(Context::Background(), {.path = "/v1/x/...", .use_cached = false}).ok());
  EXPECT_EQ(svc_.Requests().size(), 1u);
}

// The path extends the base URL; one that does not begin with "/", "?" or
// "#" would run on into its host or port and take the credential there (a
// finding of the client answer fuzz target).
TEST_F(RequestTest, PathsThatWouldChangeTheHostAreRefused) {
  svc_.SetDefault(FakeResponse::Json(200, "{}"));
  const std::string want = "invalid API path: it must begin with \"/\"";
  Client c = Make();
  // Each path is refused for a GET and for a POST with a body, and none reaches the service.
  for (const char* path : {"@evil.example/v1/x", "2/v1/x", ".evil.example/x", "v1/x"}) {
    Response got = c.Do(Context::Background(), {.path = path, .use_cached = false});
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_EQ(got.err.message(), want) << path;
    EXPECT_EQ(c.Do(Context::Background(), {.method = "POST", .path = path, .body = Body::Raw("{}")}).err.message(),
              want)
        << path;
  }
  EXPECT_TRUE(svc_.Requests().empty());
  // A path, a query alone and the empty path all extend the base URL safely and are sent.
  for (const char* path : {"/v1/x", "?a=1", ""}) {
    EXPECT_TRUE(c.Do(Context::Background(), {.path = path, .use_cached = false}).ok()) << path;
  }
}

TEST_F(RequestTest, RedirectsStayOnTheOrigin) {
  svc_.Script("GET", "/v1/moved", FakeResponse::Json(302, "").Header("Location", "/v1/here"));
  svc_.Script("GET", "/v1/here", FakeResponse::Json(200, R"({"here":1})"));
  std::string localhost = "http://localhost:" + std::to_string(svc_.port());
  svc_.Script("GET", "/v1/away", FakeResponse::Json(302, "").Header("Location", localhost + "/v1/here"));
  Client c = Make();
  // A same-origin redirect is followed, and the credential is kept on the target.
  EXPECT_EQ(c.Do(Context::Background(), {.path = "/v1/moved", .use_cached = false}).data,
            R"({"here":1})");
  EXPECT_EQ(svc_.Requests("GET", "/v1/here").at(0).Header("X-Api-Token"), "app-token-0001");
  // The cross-origin redirect is refused with a wrapping error whose cause names the refusal.
  // /v1/away is requested four times, so the refusal is retried as a read that failed before a
  // confirmed response. /v1/here is never reached again.
  auto away = c.Do(Context::Background(), {.path = "/v1/away", .use_cached = false});
  ASSERT_FALSE(away.ok());
  EXPECT_EQ(away.err.message(),
            "GET request failed before a confirmed response; outcome may be unknown");
  EXPECT_EQ(away.err.Cause().message(), "cross-origin or downgrade redirect refused");
  EXPECT_EQ(svc_.Count("GET", "/v1/away"), 4u);
  EXPECT_EQ(svc_.Count("GET", "/v1/here"), 1u);
}

TEST_F(RequestTest, PaginationMetadata) {
  // The two Link headers are joined with ", ". The total count is kept as text, and the response
  // records the origin and path of the answer.
  svc_.Script("GET", "/v1/apps", FakeResponse::Json(200, "[]")
                                     .Header("Link", "<a>; rel=\"next\"")
                                     .Header("Link", "<b>; rel=\"last\"")
                                     .Header("X-Total-Count", "42"));
  svc_.Script("GET", "/v1/loop", FakeResponse::Json(301, "").Header("Location", "/v1/apps"));
  Client c = Make();
  auto r =
      c.Do(Context::Background(), {.path = "/v1/apps", .params = {{"page", "2"}}, .paged = true});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.paging.Link, "<a>; rel=\"next\", <b>; rel=\"last\"");
  EXPECT_EQ(r.paging.TotalCount, "42");
  EXPECT_EQ(r.paging.Origin, svc_.base_url());
  EXPECT_EQ(r.paging.Path, "/v1/apps");
  // A paged read is not cached.
  EXPECT_FALSE(fs::exists(dir_ / "http"));
  // A paged read refuses a redirect. That refusal is also retried, four requests in all.
  auto loop = c.Do(Context::Background(), {.path = "/v1/loop", .paged = true});
  EXPECT_EQ(loop.err.Cause().message(), "pagination redirect refused");
  EXPECT_EQ(svc_.Count("GET", "/v1/loop"), 4u);
}

TEST_F(RequestTest, WithoutLibcurlNothingIsSentOrRetried) {
  struct NoCurl : Transport {
    int calls = 0;
    Result<HttpResponse> RoundTrip(const HttpRequest&, const cliutil::Context&,
                                   std::chrono::nanoseconds, size_t) override {
      calls++;
      // The transport's error carries ErrCurlUnavailable as its cause.
      return Error::WithCause("loading libcurl: libcurl.so.4: cannot open", ErrCurlUnavailable());
    }
  };
  auto transport = std::make_shared<NoCurl>();
  Client c = Make();
  // The HttpClient is copied before its transport is replaced, so the original shared client is
  // left as it was.
  c.HTTPClient = std::make_shared<HttpClient>(*c.HTTPClient);
  c.HTTPClient->transport = transport;
  auto r = c.Do(Context::Background(), {.path = "/v1/x", .use_cached = false});
  ASSERT_FALSE(r.ok());
  // The libcurl error comes back with its own message and without the "outcome may be unknown"
  // wrapping. The single transport call shows it is not retried.
  EXPECT_EQ(r.err.message(), "loading libcurl: libcurl.so.4: cannot open");
  EXPECT_EQ(transport->calls, 1);
}

TEST_F(RequestTest, TransportFailuresAndCancellation) {
  kelvrin::testing::RefusingPort refusing;
  cfg_->BaseURL = refusing.url();
  Client c = Make();
  // The connection is refused, so no status arrives (0). The error is a TransportError marked as a
  // network failure, and its text names the refused connection.
  auto r = c.Do(Context::Background(), {.method = "DELETE", .path = "/v1/x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.message(),
            "DELETE request failed before a confirmed response; outcome may be unknown");
  const auto* t = r.err.As<TransportError>();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->network);
  EXPECT_NE(t->message.find("connection refused"), std::string::npos) << t->message;

  // Cancelled during the back-off wait: the context's error, at once.
  cfg_->BaseURL = svc_.base_url();
  svc_.Script("GET", "/v1/slow", FakeResponse::Json(500, "{}"));
  Context ctx;
  Client d = Make();
  // The first 500 leads to a back-off wait. This Sleep cancels the context and then really sleeps,
  // so SleepFor returns the canceled error and no second request is made.
  d.Sleep = [&](const Context& cx, std::chrono::nanoseconds dur) {
    ctx.Cancel();
    return cx.SleepFor(dur);
  };
  auto got = d.Do(ctx, {.path = "/v1/slow", .use_cached = false});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.err.Is(cliutil::ErrCanceled()));
  EXPECT_EQ(svc_.Count("GET", "/v1/slow"), 1u);
}

TEST_F(RequestTest, CancelStopsATransferInFlight) {
  // Hold keeps the request at the service without an answer. The canceller waits until the service
  // holds one request, then cancels mid-transfer.
  svc_.Script("GET", "/v1/held", FakeResponse::Json(200, "{}").Hold());
  Context ctx;
  std::thread canceller([&] {
    EXPECT_TRUE(svc_.WaitForHeld(1, kelvrin::testing::kWait));
    ctx.Cancel();
  });
  auto r = Make().Do(ctx, {.path = "/v1/held", .use_cached = false});
  canceller.join();
  // Released only after Do has returned, so the cancellation and not an answer ended the transfer.
  svc_.ReleaseHeld();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err.Is(cliutil::ErrCanceled())) << r.err.message();
  EXPECT_EQ(svc_.Count("GET", "/v1/held"), 1u);
}

// One client keeps its connections across requests, shared by its copies
// and threads; a request that must reach the service at most once always
// opens its own. (The service keeps an idle connection open far longer than
// any pause of a loaded machine, so the client alone decides the count.)
TEST_F(RequestTest, ConnectionsAreKeptAcrossRequests) {
  struct Case {
    const char* name;
    std::function<void(const Client&)> run;
    size_t min_connections;
    size_t max_connections;
  };
  const Context& ctx = Context::Background();
  // Each read uses distinct parameters, and NoCache is set below, so every read reaches the
  // service.
  auto read = [&](const Client& c, int i) {
    Response r = c.Do(ctx, {.path = "/v1/page", .params = {{"n", std::to_string(i)}}});
    EXPECT_FALSE(r.err) << r.err.message();
  };
  const Case cases[] = {
      {"sequential reads of one client and its tier copies",
       [&](const Client& c) {
         // Odd i uses c and even i uses its s2s copy. The s2s base is set to the same service, so
         // all 30 reads can share one connection.
         for (int i = 0; i < 30; i++) read(i % 2 ? c : c.WithTier("s2s"), i);
       },
       1, 1},
      {"concurrent reads of four threads",
       [&](const Client& c) {
         std::vector<std::thread> threads;
         for (int t = 0; t < 4; t++) {
           threads.emplace_back([&, t] {
             Client copy = c.WithTier("client");
             for (int i = 0; i < 10; i++) read(copy, t * 100 + i);
           });
         }
         for (auto& t : threads) t.join();
       },
       1, 4},  // as many as ran at once
      {"writes and state-changing reads",
       [&](const Client& c) {
         read(c, 0);
         for (const char* m : {"POST", "PUT", "DELETE"}) {
           EXPECT_FALSE(c.Do(ctx, {.method = m, .path = "/v1/page"}).err) << m;
         }
         EXPECT_FALSE(c.Do(ctx, {.path = "/v1/page", .once = true}).err);
       },
       5, 5},
  };
  for (const Case& tc : cases) {
    FakeService::Options options;
    // The service closes no connection on its own within the test, so the count depends only on
    // the client.
    options.keep_alive_max_requests = 1000;
    options.keep_alive_idle = std::chrono::duration_cast<std::chrono::seconds>(kelvrin::testing::kWait);
    FakeService svc(options);
    svc.SetDefault(FakeResponse::Json(200, "{}"));
    cfg_->BaseURL = svc.base_url();
    // Without this, the s2s copies would not reach this service.
    env_.Set("KELVRIN_S2S_BASE_URL", svc.base_url());
    Client c = Make();
    c.NoCache = true;
    tc.run(c);
    EXPECT_GE(svc.Connections(), tc.min_connections) << tc.name;
    EXPECT_LE(svc.Connections(), tc.max_connections) << tc.name;
  }
}

TEST_F(RequestTest, ErrorsAndWarningsMaskCredentials) {
  ResetCredentialHostWarningForTest();
  // The app token appears inside the path itself.
  svc_.Script("GET", "/v1/users/app-token-0001", FakeResponse::Json(404, "{}"));
  Client c = Make().WithTier("client");
  auto r = c.Do(Context::Background(), {.path = "/v1/users/app-token-0001", .use_cached = false});
  ASSERT_FALSE(r.ok());
  // In the error the credential inside the path shows only its last four characters.
  EXPECT_EQ(r.err.message(), "GET /v1/users/****0001 returned HTTP 404: Not Found");
  // A second request adds no line, so the credential-host warning is written once until it is
  // reset.
  c.Do(Context::Background(), {.path = "/v1/users/app-token-0001", .use_cached = false});
  EXPECT_EQ(err_.str(),
            "warning: sending credentials to 127.0.0.1, not api.kelvrin.com, because the base URL "
            "is overridden\n");
}

}  // namespace
}  // namespace kelvrin::client

namespace kelvrin::client {
namespace {

// A download's sink takes the body of the 200 answer at the end of the
// redirects, in pieces, and nothing of any other answer; its error ends
// the transfer and is the result.
TEST(HttpSink, TakesTheBodyOfA200AnswerOnly) {
  FakeService svc;
  // 3 MiB, well past one piece of the transfer.
  std::string big(3 * 1024 * 1024, 'z');  // more than one piece
  svc.Script("GET", "/moved", FakeResponse::Text(302, "redirect page").Header("Location", "/file"));
  svc.Script("GET", "/file", FakeResponse::Bytes(200, big).Header("Content-Type", "application/zip"));
  svc.Script("GET", "/missing", FakeResponse::Text(404, "not here"));
  HttpClient http;
  http.transport = NewCurlTransport();
  http.CheckRedirect = DefaultRedirectPolicy;
  std::string got;
  int pieces = 0;
  HttpRequest req;
  req.method = "GET";
  req.url = svc.base_url() + "/moved";
  req.sink = [&](std::string_view chunk) {
    got.append(chunk);
    pieces++;
    return Error();
  };
  // The bound of 16 limits only the body kept in the response. The sink receives all 3 MiB, and
  // the body stays empty and not too large. The 302 page is never passed to the sink.
  auto r = http.Do(req, Context::Background(), 16);  // the bound is not the sink's
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->too_large);
  EXPECT_EQ(got.size(), big.size());
  EXPECT_GT(pieces, 1);

  got.clear();
  // A 404 body goes into the response body, within the bound of 1024, and the sink gets nothing.
  req.url = svc.base_url() + "/missing";
  r = http.Do(req, Context::Background(), 1024);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "not here");
  EXPECT_EQ(got, "");

  req.url = svc.base_url() + "/file";
  // An error returned by the sink becomes the result of Do itself.
  req.sink = [](std::string_view) { return Error("disk full"); };
  r = http.Do(req, Context::Background(), 1024);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "disk full");
}


// Runs one request on a transport; the response, or the error's message.
Result<HttpResponse> Send(Transport& t, const std::string& url, size_t max_body = 1024,
                          bool skip_error_body = false) {
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  // The bound and the skip flag go straight to RoundTrip, with a 10s timeout.
  req.skip_error_body = skip_error_body;
  return t.RoundTrip(req, Context::Background(), 10s, max_body);
}

// Sets an environment variable for one scope (none: unset), as libcurl
// reads the proxy variables from the process itself.
class ScopedEnv {
 public:
  // The old value, if any, is saved so the destructor can restore it. A null value unsets the
  // variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept. Every use here passes a string literal.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TransportOptions, TrustProxiesAndScheme) {
  FakeService tls(FakeService::Options{.tls = true});
  tls.SetDefault(FakeResponse::Json(200, "{}"));
  FakeService plain;
  plain.SetDefault(FakeResponse::Json(200, "{}"));
  // With SSL_CERT_FILE unset, the test CA is trusted only through ca_file.
  ScopedEnv no_cert("SSL_CERT_FILE", nullptr);
  kelvrin::testing::RefusingPort refusing;
  // The environment's proxy points at a refusing port, so any request that goes through it fails.
  // Both spellings of the no-proxy variable are cleared so that loopback is not exempted.
  ScopedEnv proxy("http_proxy", refusing.url().c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

  struct Case {
    const char* name;
    TransportOptions options;
    bool to_tls;
    bool sent;
  };
  const Case cases[] = {
      {"the system's CAs do not know the test CA", {.ignore_environment = true}, true, false},
      {"the CA file is trusted", {.ca_file = tls.ca_file(), .ignore_environment = true}, true, true},
      {"the environment's proxy is used by default", {}, false, false},
      {"no proxy without the environment", {.ignore_environment = true}, false, true},
      {"https only refuses http", {.ignore_environment = true, .https_only = true}, false, false},
      {"https only sends https", {.ca_file = tls.ca_file(), .ignore_environment = true, .https_only = true},
       true, true},
  };
  for (const Case& c : cases) {
    FakeService& svc = c.to_tls ? tls : plain;
    // Cleared per case, so the request count belongs to this case alone.
    svc.ClearRequests();
    auto t = NewCurlTransport(c.options);
    auto r = Send(*t, svc.url("/x"));
    EXPECT_EQ(r.ok(), c.sent) << c.name << ": " << (r.ok() ? "" : r.error().message());
    EXPECT_EQ(svc.Requests().size(), c.sent ? 1u : 0u) << c.name;
  }
}

TEST(TransportOptions, HeaderTimeoutEndsAWaitForTheAnswer) {
  FakeService svc;
  svc.Script("GET", "/slow", FakeResponse::Json(200, "{}").Hold());
  // The answer is held, so only the 50ms header timeout ends the wait. The error is a
  // TransportError marked as a timeout.
  auto t = NewCurlTransport({.header_timeout = 50ms});
  auto r = Send(*t, svc.url("/slow"));
  svc.ReleaseHeld();
  ASSERT_FALSE(r.ok());
  const auto* te = r.error().As<TransportError>();
  ASSERT_NE(te, nullptr) << r.error().message();
  EXPECT_TRUE(te->timeout) << r.error().message();
}

// One answer, as given, on a plain loopback connection that then closes.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string answer) : answer_(std::move(answer)) {
    // Binds to port 0 on loopback so the kernel picks a free port, which getsockname then reads
    // back.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 1);
    // Accepts a single connection, reads until the blank line that ends the request headers,
    // writes the given answer unchanged and closes.
    thread_ = std::thread([this] {
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      (void)!write(conn, answer_.data(), answer_.size());
      close(conn);
    });
  }
  // The join waits for the one connection, so each server must be sent a request, or the
  // destructor blocks in accept.
  ~OneAnswerServer() {
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// What came of an answer: whether all its headers arrived, whether its body
// broke off, and the bound and the skipping of error bodies.
TEST(TransportOptions, WhatCameOfTheAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    size_t max_body;
    bool skip_error_body;
    bool headers_complete, read_error, too_large;
    std::string body;
  };
  // Headers with no blank line after them are incomplete and a read error. A body cut at 2 of 5
  // bytes is a read error. A body at the bound is fine, and one byte past it is too_large with all
  // 5 bytes kept. Skipping error bodies drops a 404's body but keeps a 2xx body.
  const Case cases[] = {
      {"status line only", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 64, false, false, true, false, ""},
      {"body cut", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", 64, false, true, true, false, "ab"},
      {"body at the bound", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", 4, false, true, false, false,
       "abcd"},
      {"one byte past the bound", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", 4, false, true, false,
       true, "abcde"},
      {"error body read", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 64, false, true, false,
       false, "nope"},
      {"error body skipped", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 64, true, true, false,
       false, ""},
      {"2xx body kept when error bodies are skipped", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 64,
       true, true, false, false, "ok"},
  };
  for (const Case& c : cases) {
    OneAnswerServer server(c.answer);
    auto t = NewCurlTransport();
    auto r = Send(*t, server.url(), c.max_body, c.skip_error_body);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->headers_complete, c.headers_complete) << c.name;
    // read_error is an error value, tested here only for being set.
    EXPECT_EQ(static_cast<bool>(r->read_error), c.read_error) << c.name;
    EXPECT_EQ(r->too_large, c.too_large) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
}

// A list that held a secret is emptied and its bytes cleared.
TEST(HeaderListWipe, EmptiesTheList) {
  HeaderList h;
  // The value is long enough to go past the string's inline buffer. The test checks only that the
  // list is empty and the name is no longer found.
  h.Set("X-Api-Key", "secret-value-longer-than-sso");
  h.Wipe();
  EXPECT_TRUE(h.items().empty());
  EXPECT_FALSE(h.Has("X-Api-Key"));
}

}  // namespace
}  // namespace kelvrin::client
