/*
 * Checks the callback signature helpers and the two fixture commands. HMAC output is checked
 * against known vectors and the constant-time compare against equal, unequal and short input. A
 * table of fixture URLs maps each URL to the usage message it must produce. A sign-then-verify
 * round trip runs through RunToolkit, and the last test fixes the order in which the commands
 * check their flags. Messages appear here as literals, so any change of wording in the commands
 * fails these tests.
 */
#include "internal/toolkit/callback_sign.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/cmdcore/errors.h"
#include "internal/toolkit/toolkit_testing.h"

namespace kelvrin::toolkit {

namespace {

using testing::RunToolkit;

// These three texts must match the validator's messages in callback_sign.cc character for
// character.
constexpr const char* kAbsoluteMsg = "fixture URL must be absolute and contain no credentials or fragment";
constexpr const char* kHostMsg = "fixture helpers only accept .invalid or localhost targets";
constexpr const char* kQueryMsg = "fixture URL requires query parameters and no hash";

// Builds both commands on the given root flags, in the form RunToolkit takes to run one command
// line.
std::vector<std::unique_ptr<command::Command>> signCommands(cmdcore::rootFlags& f) {
  std::vector<std::unique_ptr<command::Command>> v;
  v.push_back(newNovelCallbacksSignExampleCmd(f));
  v.push_back(newNovelCallbacksVerifyHashCmd(f));
  return v;
}

TEST(HmacSHA1, KnownVectors) {
  // RFC 2202 test cases 1 and 2.
  auto one = callbackSignatureHex(std::string(20, '\x0b'), "Hi There");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(*one, "b617318655057264e28bc0b6fb378c8ef146be00");
  auto two = callbackSignatureHex("Jefe", "what do ya want for nothing?");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(ConstantTimeEqual, ComparesEveryByte) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  // The lengths differ, so this result comes from the size check alone.
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
}

TEST(FixtureURLRule, Table) {
  struct Case {
    std::string url;
    const char* msg;  // nullptr: accepted
  };
  // Edges worth noting: scheme case is ignored but host case is not. A host of just ".invalid"
  // passes. A key "HASH" passes while a percent-escaped hash key fails. A trailing space or '&'
  // stays part of the query.
  const Case cases[] = {
      {"https://shop.invalid/cb?uid=1", nullptr},
      {"http://shop.invalid/cb?uid=1", nullptr},
      {"HTTPS://a.b.invalid:9/cb?uid=1", nullptr},
      {"http://localhost:8080/cb?uid=1", nullptr},
      {"https://127.0.0.1/cb?uid=1", nullptr},
      {"http://[::1]:3000/cb?uid=1", nullptr},
      {"https://.invalid/cb?uid=1", nullptr},
      {"https://shop.invalid/cb?HASH=1&uid=1", nullptr},
      {"https://shop.invalid/cb?uid=1 ", nullptr},
      {"https://shop.invalid/cb?uid=1&", nullptr},
      {"https://shop.INVALID/cb?uid=1", kHostMsg},
      {"https://shop.example/cb?uid=1", kHostMsg},
      {"https://invalid/cb?uid=1", kHostMsg},
      {"https://localhost.invalid.example/cb?uid=1", kHostMsg},
      {"https://127.0.0.2/cb?uid=1", kHostMsg},
      {"https://shop.invalid/cb", kQueryMsg},
      {"https://shop.invalid/cb?", kQueryMsg},
      {"https://shop.invalid/cb?uid=1&hash=ab", kQueryMsg},
      {"https://shop.invalid/cb?hash&uid=1", kQueryMsg},
      {"https://shop.invalid/cb?h%61sh=1", kQueryMsg},
      {"https://shop.invalid/cb?uid=1#frag", kAbsoluteMsg},
      {"https://shop.invalid/cb?uid=1#", kAbsoluteMsg},
      {"https://u:p@shop.invalid/cb?uid=1", kAbsoluteMsg},
      {"ftp://shop.invalid/cb?uid=1", kAbsoluteMsg},
      {"shop.invalid/cb?uid=1", kAbsoluteMsg},
      {"", kAbsoluteMsg},
      {" https://shop.invalid/cb?uid=1", kAbsoluteMsg},
  };
  for (const Case& c : cases) {
    Error err = validateCallbackFixtureURL(c.url);
    if (c.msg == nullptr) {
      EXPECT_FALSE(err) << c.url << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.msg) << c.url;
      // Every refusal must also map to exit status 2, the usage status.
      EXPECT_EQ(cmdcore::exitCodeOf(err), 2) << c.url;
    }
  }
}

TEST(SignExample, SignsAndVerifies) {
  // The trailing '&' stays in the signed text, so signed_url ends in "&&hash=" followed by the
  // digits, and the hash is still the last pair.
  const std::string url = "https://shop.invalid/cb?uid=u1&tx=t1&";
  auto r = RunToolkit(signCommands, {"sign-example", "--fixture", "--url", url, "--json"});
  ASSERT_EQ(r.status, 0) << r.message;
  auto doc = nlohmann::json::parse(r.out);
  std::string sig = doc["hash"];
  auto want = callbackSignatureHex(kCallbackFixtureKey, url);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(sig, *want);
  EXPECT_EQ(doc["signed_url"], url + "&hash=" + sig);
  EXPECT_EQ(doc["evidence"], "synthetic_local_fixture");
  EXPECT_EQ(doc["fixture_key"], std::string(kCallbackFixtureKey));
  // Pins the key length, so a change to the built-in key is caught here.
  EXPECT_EQ(kCallbackFixtureKey.size(), 27u);

  // A person sees the digits alone.
  r = RunToolkit(signCommands, {"sign-example", "--fixture", "--url", url});
  EXPECT_EQ(r.out, sig + "\n");

  // An upper-cased copy shows that verify-hash accepts digits in either case.
  std::string upper = sig;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& h : {sig, upper}) {
    r = RunToolkit(signCommands, {"verify-hash", "--fixture", "--url", url, "--hash", h});
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(r.out, "synthetic fixture valid: true\n");
  }

  std::string changed = sig;
  // Flips one digit between '0' and '1', so the hash stays 40 valid hex digits and reaches the MAC
  // comparison rather than the length check.
  changed[5] = changed[5] == '0' ? '1' : '0';
  r = RunToolkit(signCommands, {"verify-hash", "--fixture", "--url", url, "--hash", changed, "--json"});
  // A mismatch exits with 1, not the usage status, yet the payload is still printed.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.message, "synthetic fixture signature mismatch");
  doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["valid"], false);
  EXPECT_EQ(doc["text"], "synthetic fixture valid: false");

  // The trailing space is part of the signed bytes.
  r = RunToolkit(signCommands, {"verify-hash", "--fixture", "--url", url + " ", "--hash", sig});
  // A URL with a trailing space still passes the fixture rule, so the false result comes from the
  // signature alone.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "synthetic fixture valid: false\n");
}

TEST(SignExample, OrderOfChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  const std::string good = "https://shop.invalid/cb?uid=1";
  // Forty 'a' digits are valid hex. The cases drop one (39), add one (41), or keep 40 with a final
  // 'g' that is not hex.
  const std::string fortyHex(40, 'a');
  // Each case stops at the first check that applies. A missing --fixture wins even over a bad URL
  // and a bad hash. The URL is checked before the hash. A missing --hash is empty and fails the
  // 40-digit check.
  const Case cases[] = {
      {{"sign-example", "--url", "https://shop.example/x"},
       "--fixture is required; real App Secrets belong only in the deployed callback runtime"},
      {{"verify-hash", "--url", "bad", "--hash", "zz"},
       "--fixture is required; real App Secrets belong only in the deployed callback runtime"},
      {{"sign-example", "--fixture"}, kAbsoluteMsg},
      {{"verify-hash", "--fixture", "--url", "https://shop.example/cb?uid=1", "--hash", "zz"}, kHostMsg},
      {{"verify-hash", "--fixture", "--url", good, "--hash", fortyHex.substr(1)},
       "--hash must contain 40 hexadecimal characters"},
      {{"verify-hash", "--fixture", "--url", good, "--hash", fortyHex + "a"},
       "--hash must contain 40 hexadecimal characters"},
      {{"verify-hash", "--fixture", "--url", good, "--hash", fortyHex.substr(2) + "ag"},
       "--hash must contain 40 hexadecimal characters"},
      {{"verify-hash", "--fixture", "--url", good}, "--hash must contain 40 hexadecimal characters"},
  };
  for (const Case& c : cases) {
    auto r = RunToolkit(signCommands, c.args);
    EXPECT_EQ(r.status, 2) << c.msg;
    EXPECT_EQ(r.message, c.msg);
    // A failing check must print nothing to standard output.
    EXPECT_EQ(r.out, "") << c.msg;
  }
}

}  // namespace
}  // namespace kelvrin::toolkit
