// Client parts that need no server: tiers and credentials, placeholders,
// masking, the dry-run transcript, verify mode, destinations, cache keys.
#include "internal/client/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/environment.h"

namespace kelvrin::client {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh config with a trailing-slash base URL and a config path, its own
// environment, and err_ capturing the client's diagnostic output.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = std::make_shared<config::Config>();
    cfg_->BaseURL = "https://api.example.test/";
    cfg_->Path = "/home/u/.config/kelvrin/config.toml";
  }
  // Make copies env_ into the config at build time, so an env_.Set only reaches clients made after
  // it; that is why tests call Make() again after changing the environment.
  Client Make(double rate = 0) {
    cfg_->Env = env_;
    Client c = New(cfg_, env_, 0s, rate);
    c.Stderr = &err_;
    return c;
  }
  base::Environment env_;
  std::shared_ptr<config::Config> cfg_;
  std::ostringstream err_;
};

// The legacy header value serves both the untiered request and unknown tier names, while the named
// tiers each pick their own base URL, header and credential.
TEST_F(ClientTest, TiersPickBaseURLAndCredential) {
  cfg_->KelvrinAppToken = "app-token";
  cfg_->AuthHeaderVal = "legacy";
  cfg_->KelvrinAPIKey = "api-key";
  cfg_->KelvrinS2SToken = "s2s-token";
  Client c = Make();
  // The trailing slash of the configured base URL is dropped.
  EXPECT_EQ(c.BaseURL, "https://api.example.test");
  struct Case {
    const char* tier;
    const char* base;
    const char* header;
    const char* value;
  } cases[] = {
      {"", "https://api.example.test", "X-Api-Token", "legacy"},
      {"nonsense", "https://api.example.test", "X-Api-Token", "legacy"},
      {"client", "https://api.example.test", "X-Api-Token", "app-token"},
      {"management", "https://dashboard.kelvrin.com/api/public/v1", "X-Api-Key", "api-key"},
      {"s2s", "https://api.kelvrin.com", "X-S2S-Token", "s2s-token"},
  };
  for (const auto& tc : cases) {
    Client t = c.WithTier(tc.tier);
    EXPECT_EQ(t.RequestBaseURL(), tc.base) << tc.tier;
    auto cred = t.authForRequest();
    ASSERT_TRUE(cred.ok()) << tc.tier;
    EXPECT_EQ(cred->header, tc.header) << tc.tier;
    EXPECT_EQ(cred->value, tc.value) << tc.tier;
  }
  // Environment bases are trimmed of surrounding spaces and of every trailing slash, as the "//"
  // case shows, and KELVRIN_API_KEY replaces the configured management key.
  env_.Set("KELVRIN_S2S_BASE_URL", "  https://s2s.example.test/ ");
  env_.Set("KELVRIN_MANAGEMENT_BASE_URL", "https://m.example.test//");
  env_.Set("KELVRIN_API_KEY", "env-key");
  c = Make();
  EXPECT_EQ(c.WithTier("s2s").RequestBaseURL(), "https://s2s.example.test");
  EXPECT_EQ(c.WithTier("management").RequestBaseURL(), "https://m.example.test");
  EXPECT_EQ(c.WithTier("management").authForRequest()->value, "env-key");
  // KELVRIN_APP_TOKEN goes first for the client tier; requests of no tier
  // (tail, import) send the record's legacy header before it.
  env_.Set("KELVRIN_APP_TOKEN", "env-app");
  c = Make();
  EXPECT_EQ(c.WithTier("client").authForRequest()->value, "env-app");
  // Even with KELVRIN_APP_TOKEN set, the untiered request keeps sending the legacy value.
  EXPECT_EQ(c.WithTier("").authForRequest()->value, "legacy");
  env_.Unset("KELVRIN_APP_TOKEN");
  c = Make();
  // The client tier falls back to the legacy header when there is no App Token.
  cfg_->KelvrinAppToken.clear();
  EXPECT_EQ(c.WithTier("client").authForRequest()->value, "legacy");
  // No credential is no error.
  cfg_->AuthHeaderVal.clear();
  // With neither an App Token nor a legacy value, the credential is an empty value and ok() still
  // holds.
  EXPECT_EQ(c.WithTier("client").authForRequest()->value, "");
}

// A rate of 0 means no limiter. One rate applies to every tier, unknown names included. A timeout
// of 0 given to New reads back as 60 s, while a nonzero one is kept. Identity scopes carry over
// through WithTier.
TEST_F(ClientTest, LimitersPerTier) {
  Client none = Make(0);
  EXPECT_EQ(none.RateLimit(), 0);
  EXPECT_EQ(none.WithTier("client").RateLimit(), 0);
  Client slow = Make(0.2);
  EXPECT_DOUBLE_EQ(slow.WithTier("s2s").RateLimit(), 0.2);
  Client fast = Make(5);
  Client a = fast.WithTier("client");
  EXPECT_DOUBLE_EQ(a.RateLimit(), 5);
  EXPECT_DOUBLE_EQ(fast.WithTier("nonsense").RateLimit(), 5);
  EXPECT_EQ(fast.ConfiguredTimeout(), std::chrono::nanoseconds(60s));
  EXPECT_EQ(New(cfg_, env_, 5s, 0).ConfiguredTimeout(), std::chrono::nanoseconds(5s));
  auto scoped = fast.WithIdentityScopes({"a", "b"});
  EXPECT_EQ(scoped.WithTier("s2s").IdentityScopes, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ClientTest, PlaceholderCredentials) {
  // Standard base64 with '=' padding, used to hide a placeholder inside an encoded Basic
  // user:password pair.
  auto b64 = [](std::string s) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Six-bit groups are taken from the top of val as bits reaches 0. For example, "M" (77) gives
    // 77>>2 = 19 'T', the tail gives (77<<8)>>4 & 63 = 16 'Q', and padding makes "TQ==".
    int val = 0, bits = -6;
    for (unsigned char c : s) {
      val = (val << 8) + c;
      bits += 8;
      while (bits >= 0) {
        out.push_back(t[(val >> bits) & 0x3F]);
        bits -= 6;
      }
    }
    if (bits > -6) out.push_back(t[((val << 8) >> (bits + 8)) & 0x3F]);
    while (out.size() % 4) out.push_back('=');
    return out;
  };
  // Each of these counts as a placeholder: bare, after Bearer or token=, inside quotes, or decoded
  // from a Basic pair.
  for (std::string p : {std::string("YOUR_TOKEN_HERE"), std::string("Bearer <your-token>"),
                        std::string("token=<API_KEY>"), std::string("\"<MY_TOKEN>\""),
                        "Basic " + b64("user:<your-token>"), std::string("your-token-here")}) {
    EXPECT_TRUE(authHeaderLooksLikePlaceholderCredential(p)) << p;
  }
  // None of these count: angle brackets holding a space or a short unrelated name, a lone '<', a
  // real-looking key, or a Basic pair without a placeholder.
  for (std::string p : {std::string("<your token>"), std::string("<abc>"), std::string("<A1>"),
                        std::string("a<b"), std::string("sk_live_123"),
                        "Basic " + b64("user:secret")}) {
    EXPECT_FALSE(authHeaderLooksLikePlaceholderCredential(p)) << p;
  }
  // A placeholder App Token turns the credential lookup into the sentinel error, whose message
  // names the config path.
  cfg_->KelvrinAppToken = "<YOUR_APP_TOKEN>";
  auto cred = Make().WithTier("client").authForRequest();
  ASSERT_FALSE(cred.ok());
  EXPECT_TRUE(cred.error().Is(ErrAuthPlaceholderCredential()));
  EXPECT_EQ(cred.error().message(),
            "auth placeholder credential configured in /home/u/.config/kelvrin/config.toml; set a "
            "real token with: export KELVRIN_APP_TOKEN=<your-token>");
  // With no config path, the message says "config file" and adds the set-token hint.
  cfg_->Path.clear();
  EXPECT_EQ(Make().authForRequest().error().message(),
            "auth placeholder credential configured in config file; set a real token with: "
            "export KELVRIN_APP_TOKEN=<your-token> or kelvrin setup set-token <token>");
}

// Values of four characters or fewer are masked whole, and longer ones keep their last four
// characters. A Bearer scheme in any case is kept, a Basic credential is masked whole, and only
// the last word is masked, as in "Token Bearer secret99".
TEST_F(ClientTest, MaskToken) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"abcd", "****"},
      {"abcde", "****bcde"},
      {"0123456789abcdefghij", "****ghij"},
      {"Bearer 0123456789", "Bearer ****6789"},
      {"bearer abc", "bearer ****"},
      {"Basic dXNlcjpwYXNz", "Basic ****"},
      {"Token Bearer secret99", "Token Bearer ****et99"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskToken(c.in), c.want) << c.in;
}

// Each configured credential is masked wherever it appears in the text, including its
// percent-encoded form. The Bearer token is also found bare. Values passed in as extras are masked
// too.
TEST_F(ClientTest, MaskCredentialText) {
  cfg_->KelvrinAppToken = "ab/cd+ef99xy";
  cfg_->AuthHeaderVal = "Bearer tok123456";
  cfg_->KelvrinAPIKey = "key-1234567890";
  cfg_->KelvrinS2SToken = "key-1234";  // contained in the API key
  Client c = Make();
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"/v1/x?token=ab/cd+ef99xy", "/v1/x?token=****99xy"},
      {"/v1/x?token=ab%2Fcd%2Bef99xy", "/v1/x?token=****99xy"},
      {"/v1/ab%2Fcd+ef99xy/y", "/v1/****99xy/y"},
      {"h=Bearer tok123456", "h=Bearer ****3456"},
      {"bare tok123456 here", "bare ****3456 here"},
      {"/k/key-1234567890/s/key-1234", "/k/****7890/s/****1234"},
      {"/extra/xyzzy-99", "/extra/****y-99"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(c.maskCredentialText(tc.in, {"xyzzy-99"}), tc.want) << tc.in;
  }
}

// A dry run sends nothing and answers with status 0 and no error. The transcript holds the full
// URL, each non-empty parameter on its own line (the empty "b" is dropped and "1 2" stays
// unencoded), the indented body with <, & and > escaped, and the masked credential header.
TEST_F(ClientTest, DryRunTranscriptMasksEveryCredential) {
  cfg_->KelvrinAppToken = "app-secret-0123456789";
  Client c = Make().WithTier("client");
  c.DryRun = true;
  auto r = c.Do(Context::Background(),
                {.method = "POST",
                 .path = "/v1/users/app-secret-0123456789",
                 .params = {{"b", ""}, {"a", "app-secret-0123456789"}, {"z", "1 2"}},
                 .body = Body::Raw(R"({"x":[1,{"y":"<&>"}],"e":{}})")});
  EXPECT_EQ(r.body(), R"({"dry_run": true})");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(err_.str(),
            "POST https://api.example.test/v1/users/****6789\n"
            "  ?a=****6789\n"
            "  &z=1 2\n"
            "  Body:\n"
            "{\n"
            "    \"x\": [\n"
            "      1,\n"
            "      {\n"
            "        \"y\": \"\\u003c\\u0026\\u003e\"\n"
            "      }\n"
            "    ],\n"
            "    \"e\": {}\n"
            "  }\n"
            "  X-Api-Token: ****6789\n"
            "\n"
            "(dry run - no request sent)\n");
  // The secret must appear nowhere in the transcript, not even partly.
  EXPECT_EQ(err_.str().find("app-secret"), std::string::npos);

  err_.str("");
  // With no App Token and no legacy value, no header line is written, and a bodiless DELETE prints
  // only its request line.
  cfg_->KelvrinAppToken.clear();
  auto d = c.Do(Context::Background(), {.method = "DELETE", .path = "/v1/x"});
  EXPECT_EQ(err_.str(), "DELETE https://api.example.test/v1/x\n\n(dry run - no request sent)\n");
  EXPECT_EQ(d.body(), R"({"dry_run": true})");
}

// Verify mode answers a non-read request itself with status 200 and a synthetic body holding the
// method and the masked path. It writes nothing to stderr, even with DryRun set.
TEST_F(ClientTest, VerifyModeAnswersMutationsWithoutSending) {
  env_.Set("KELVRIN_VERIFY", "1");
  cfg_->BaseURL = "http://example.com";  // would be refused if it were sent
  cfg_->KelvrinAppToken = "<YOUR_TOKEN>";
  cfg_->KelvrinAPIKey = "real-key-12345";
  Client c = Make();
  c.DryRun = true;
  auto r = c.WithTier("management")
               .Do(Context::Background(), {.method = "POST", .path = "/apps/real-key-12345"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body(),
            R"({"__kelvrin_verify_synthetic__":true,"method":"POST","path":"/apps/****2345",)"
            R"("reason":"verify_short_circuit","status":"noop"})");
  EXPECT_EQ(err_.str(), "");
  // Reads are not short-circuited: this one reaches the destination check.
  auto q = c.Do(Context::Background(), {.method = "POST", .path = "/q", .reads = true});
  EXPECT_EQ(q.err.message(),
            "API destination must use HTTPS (HTTP is allowed only for loopback tests)");
}

// HTTPS in any case and loopback plain HTTP pass. Userinfo, an empty host, a fragment, a non-URL
// and a trailing newline are invalid. Any other scheme or non-loopback HTTP gets the HTTPS
// message.
TEST_F(ClientTest, DestinationCheck) {
  for (const char* ok : {"https://api.example.test/x", "HTTPS://h/x", "http://127.0.0.1:8/x",
                         "http://localhost/x", "http://[::1]:9/x", "http://127.9.9.9/x"}) {
    EXPECT_FALSE(validateRequestDestination(ok)) << ok;
  }
  for (const char* bad : {"https://user:pw@h/x", "https:///x", "https://h/x#frag", "nonsense",
                          "https://h/x\n"}) {
    EXPECT_EQ(validateRequestDestination(bad).message(), "invalid API destination") << bad;
  }
  for (const char* plain : {"http://example.com/x", "ftp://h/x", "http://10.0.0.1/x"}) {
    EXPECT_EQ(validateRequestDestination(plain).message(),
              "API destination must use HTTPS (HTTP is allowed only for loopback tests)")
        << plain;
  }
  // Refused before the credential is looked at.
  cfg_->BaseURL = "http://example.com";
  cfg_->KelvrinAppToken = "<YOUR_TOKEN>";
  auto r = Make().WithTier("client").Do(Context::Background(), {.path = "/x"});
  EXPECT_FALSE(r.ok());
  // The placeholder App Token would be an error of its own, yet the HTTPS message comes back,
  // which shows the destination is checked first.
  auto p = Make().WithTier("client").Do(Context::Background(), {.method = "POST", .path = "/x"});
  EXPECT_EQ(p.err.message(),
            "API destination must use HTTPS (HTTP is allowed only for loopback tests)");
}

// Plain HTTP goes only where the one loopback test says the host is this
// machine: a name in any case, a bracketed IPv6 literal, never an address
// that is no address.
TEST_F(ClientTest, PlainHTTPOnlyToLoopback) {
  // An IPv4-mapped loopback literal in brackets counts as loopback too.
  for (const char* ok : {"http://LOCALHOST:8/x", "http://[::1]/x", "http://[::ffff:127.0.0.1]/x"}) {
    EXPECT_FALSE(validateRequestDestination(ok)) << ok;
  }
  // An out-of-range octet, the short form 127.1, and a name that merely starts with localhost are
  // not loopback.
  for (const char* plain : {"http://127.0.0.300/x", "http://127.1/x", "http://localhost.example/x"}) {
    EXPECT_EQ(validateRequestDestination(plain).message(),
              "API destination must use HTTPS (HTTP is allowed only for loopback tests)")
        << plain;
  }
}

// Case and parameters are ignored, and empty, wildcard, +json, +xml, XML, CSV and form types count
// as text. Only the last three types count as binary.
TEST_F(ClientTest, ContentTypesAndPrefixStrip) {
  for (const char* text : {"", "application/json", " Application/JSON; charset=utf-8",
                           "text/csv", "application/problem+json", "image/svg+xml", "*/*",
                           "application/xml", "application/x-www-form-urlencoded"}) {
    EXPECT_FALSE(isBinaryResponseContentType(text)) << text;
  }
  for (const char* bin : {"application/pdf", "image/png", "application/octet-stream"}) {
    EXPECT_TRUE(isBinaryResponseContentType(bin)) << bin;
  }
  // The leading escaped bytes, the ")]}'" and "while(1);" prefixes, and whitespace are stripped,
  // as is everything up to "&&" and its line break. A body with no prefix is returned unchanged.
  EXPECT_EQ(sanitizeJSONResponse("\xEF\xBB\xBF)]}'\n \t{\"a\":1}"), "{\"a\":1}");
  EXPECT_EQ(sanitizeJSONResponse("while(1);[1]"), "[1]");
  EXPECT_EQ(sanitizeJSONResponse("{}&&\r\n{}"), "{}");
  EXPECT_EQ(sanitizeJSONResponse("{\"x\":1}"), "{\"x\":1}");
}

// The key is 16 characters long and ignores parameter order. It tells "a=b&c=d" apart from
// "a=bc=d", and it counts an empty-valued parameter, the path, header values and the tier.
TEST_F(ClientTest, CacheKeySeparatesWhatShapesTheAnswer) {
  cfg_->KelvrinAppToken = "token-a";
  cfg_->AuthSource = "config";
  Client c = Make().WithTier("client");
  const std::string base = c.cacheKey("/v1/x", {{"a", "b"}, {"c", "d"}});
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base, c.cacheKey("/v1/x", {{"c", "d"}, {"a", "b"}}));
  EXPECT_NE(base, c.cacheKey("/v1/x", {{"a", "bc=d"}}));
  EXPECT_NE(base, c.cacheKey("/v1/x", {{"a", "b"}, {"c", "d"}, {"e", ""}}));
  EXPECT_NE(base, c.cacheKey("/v1/y", {{"a", "b"}, {"c", "d"}}));
  EXPECT_NE(base, c.cacheKey("/v1/x", {{"a", "b"}, {"c", "d"}}, {{"X-User-Id", "u1"}}));
  EXPECT_NE(c.cacheKey("/v1/x", {}, {{"x-user-id", "u1"}}),
            c.cacheKey("/v1/x", {}, {{"X-User-Id", "u2"}}));
  EXPECT_NE(base, Make().cacheKey("/v1/x", {{"a", "b"}, {"c", "d"}}));  // untiered
  cfg_->KelvrinAppToken = "token-b";
  // c is not rebuilt, so the key reads the token, auth source and config path from the shared
  // config at call time.
  EXPECT_NE(base, c.cacheKey("/v1/x", {{"a", "b"}, {"c", "d"}}));
  cfg_->KelvrinAppToken = "token-a";
  cfg_->AuthSource = "vorlund";
  EXPECT_NE(base, c.cacheKey("/v1/x", {{"a", "b"}, {"c", "d"}}));
  cfg_->AuthSource = "config";
  cfg_->Path = "/other.toml";
  EXPECT_NE(base, c.cacheKey("/v1/x", {{"a", "b"}, {"c", "d"}}));
}

// Wrap keeps the APIError reachable through As, status code included, and empty status text leaves
// the trailing ": " in place.
TEST_F(ClientTest, APIErrorText) {
  Error e = MakeAPIError("GET", "/v1/x", 404, "Not Found");
  EXPECT_EQ(e.message(), "GET /v1/x returned HTTP 404: Not Found");
  Error wrapped = Error::Wrap("listing", e);
  ASSERT_NE(wrapped.As<APIError>(), nullptr);
  EXPECT_EQ(wrapped.As<APIError>()->StatusCode, 404);
  EXPECT_EQ(MakeAPIError("POST", "/p", 599, "").message(), "POST /p returned HTTP 599: ");
}

TEST_F(ClientTest, RedirectPolicy) {
  auto req = [](std::string url) {
    HttpRequest r;
    r.method = "GET";
    r.url = std::move(url);
    return r;
  };
  std::vector<HttpRequest> via = {req("https://api.example.test/a")};
  // A redirect may keep its scheme, host (compared without case) and port; any downgrade, port
  // change or other host is refused, and ten earlier hops stop the chain.
  EXPECT_FALSE(DefaultRedirectPolicy(req("https://API.example.test/b"), via));
  EXPECT_EQ(DefaultRedirectPolicy(req("http://api.example.test/b"), via).message(),
            "cross-origin or downgrade redirect refused");
  EXPECT_EQ(DefaultRedirectPolicy(req("https://api.example.test:444/b"), via).message(),
            "cross-origin or downgrade redirect refused");
  EXPECT_EQ(DefaultRedirectPolicy(req("https://other.test/b"), via).message(),
            "cross-origin or downgrade redirect refused");
  std::vector<HttpRequest> ten(10, req("https://api.example.test/a"));
  EXPECT_EQ(DefaultRedirectPolicy(req("https://api.example.test/b"), ten).message(),
            "stopped after 10 redirects");
  // An absolute path keeps the scheme, host and port but drops the query. A relative path replaces
  // the last segment. A scheme-relative reference keeps the scheme, and an absolute URL replaces
  // everything.
  EXPECT_EQ(ResolveReference("https://h:1/a/b?q", "/c"), "https://h:1/c");
  EXPECT_EQ(ResolveReference("https://h/a/b", "c?d"), "https://h/a/c?d");
  EXPECT_EQ(ResolveReference("https://h/a", "//o/p"), "https://o/p");
  EXPECT_EQ(ResolveReference("https://h/a", "http://x/y"), "http://x/y");
}

}  // namespace
}  // namespace kelvrin::client
