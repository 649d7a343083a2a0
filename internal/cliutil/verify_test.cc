/*
 * Tests the verify-mode gating of mutation, the loopback check on the login-proof origin, the
 * loopback host test, the auth-error wording test and the sanitizing of error bodies. EnvOf builds
 * each environment from name and value pairs, where a null value leaves the variable unset. This
 * lets the table cases tell an unset variable apart from one set to another value.
 */
#include "internal/cliutil/verify.h"

#include <gtest/gtest.h>

namespace kelvrin::cliutil {
namespace {

// An environment of the given variables; a null value leaves one unset.
base::Environment EnvOf(std::initializer_list<std::pair<const char*, const char*>> vars) {
  base::Environment env;
  for (auto [name, value] : vars) {
    // Skipping a null value keeps the variable unset, which is not the same as setting it to an
    // empty string.
    if (value != nullptr) env.Set(name, value);
  }
  return env;
}

// Rows give the verify, live and origin values and the expected result. "true" for verify leaves
// mutation allowed, and "true" for live does not lift the block, because only "1" switches either
// on. Only a loopback origin lifts the block.
TEST(Verify, CanMutateTable) {
  struct Case {
    const char* verify;
    const char* live;
    const char* origin;
    bool can_mutate;
  } cases[] = {
      {nullptr, nullptr, nullptr, true},
      {"true", nullptr, nullptr, true},
      {"1", nullptr, nullptr, false},
      {"1", "1", nullptr, true},
      {"1", "true", nullptr, false},
      {"1", nullptr, "http://127.0.0.1:8080", true},
      {"1", nullptr, "http://localhost:3000/cb", true},
      {"1", nullptr, "http://[::1]:3000", true},
      {"1", nullptr, "https://example.com", false},
      {"1", nullptr, "not a url", false},
  };
  for (const auto& c : cases) {
    base::Environment env = EnvOf({{"KELVRIN_VERIFY", c.verify},
                                   {"KELVRIN_VERIFY_LIVE_HTTP", c.live},
                                   {"KELVRIN_LOGIN_PROOF_ORIGIN", c.origin}});
    // The loop has no index, so the message names the failing case by its three values, with "-"
    // for an unset one.
    EXPECT_EQ(CanMutate(env), c.can_mutate)
        << (c.verify ? c.verify : "-") << " " << (c.live ? c.live : "-") << " "
        << (c.origin ? c.origin : "-");
  }
}

// The login-proof origin allows live requests by the one loopback test: a
// host name in any case, a bracketed IPv6 literal, and never text that only
// looks like an address.
TEST(Verify, LoginProofOriginTakesTheLoopbackTest) {
  for (const char* origin : {"http://LOCALHOST:3000", "http://LocalHost", "http://[::1]:3000/cb"}) {
    base::Environment env = EnvOf({{"KELVRIN_VERIFY", "1"}, {"KELVRIN_LOGIN_PROOF_ORIGIN", origin}});
    EXPECT_EQ(LoginProofOrigin(env), origin);
  }
  // An out-of-range octet, the short form "127.1" and a name that only begins with "localhost" are
  // all refused.
  for (const char* origin : {"http://127.0.0.300:3000", "http://127.1", "http://localhost.example"}) {
    base::Environment env = EnvOf({{"KELVRIN_VERIFY", "1"}, {"KELVRIN_LOGIN_PROOF_ORIGIN", origin}});
    EXPECT_EQ(LoginProofOrigin(env), "") << origin;
  }
}

TEST(Verify, LoopbackHosts) {
  for (const char* h : {"localhost", "127.0.0.1", "127.255.0.9", "::1", "[::1]"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"LOCALHOST.evil", "localhost.", "128.0.0.1", "example.com", "0.0.0.0", ""}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(Verify, LooksLikeAuthError) {
  for (const char* t : {"Invalid API Key", "token expired", "UNAUTHORIZED", "missing the api key",
                        "Forbidden", "Authentication failed", "bad credentials"}) {
    EXPECT_TRUE(LooksLikeAuthError(t)) << t;
  }
  // "keyboard missing" has "key" only inside a word and before "missing", so neither \bkey\b nor
  // missing.{0,20}key matches it.
  for (const char* t : {"keyboard missing", "tokens", "page not found"}) {
    EXPECT_FALSE(LooksLikeAuthError(t)) << t;
  }
}

TEST(Verify, SanitizeErrorBody) {
  EXPECT_EQ(SanitizeErrorBody("failed: Bearer abc.def-1 and token=xyz"),
            "failed: [REDACTED] and [REDACTED]");
  // "sk-1234" has only four characters after the prefix, below the minimum of eight.
  EXPECT_EQ(SanitizeErrorBody("sk-12345678 sk-1234"), "[REDACTED] sk-1234");
  std::string long_text(250, 'a');
  // 250 bytes become the first 200 plus "...", 203 bytes in all.
  EXPECT_EQ(SanitizeErrorBody(long_text), std::string(200, 'a') + "...");
}

}  // namespace
}  // namespace kelvrin::cliutil
