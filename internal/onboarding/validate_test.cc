/*
 * Table-driven tests pin down the onboarding value rules and the order in which a plan's rules are
 * checked. Each table pairs an input with the expected verdict or error message, and a loop checks
 * every row, streaming the input so that a failure names its row. The identifier, text, URL and
 * decimal tests call the free functions directly, and the release test edits copies of a pinned
 * release. The plan test starts each case from a fresh valid plan value from the shared testing
 * helpers, applies one edit, builds a Plan and compares the message from Validate, where an empty
 * message means the plan passed.
 */
#include "internal/onboarding/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/onboarding/onboarding_testing.h"

namespace kelvrin::onboarding {
namespace {

// The length bound is exact: 80 letters pass and 81 fail. An identifier made only of separators
// fails because it needs a letter or digit. The key prefix is matched in any case, so "KvRwK_abc"
// fails, while "kvrwkabc" passes because it lacks the prefix's underscore. "äpp" fails because its
// first letter is not ASCII.
TEST(OnboardValidIDTest, Cases) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(80, 'a'), true},
      {std::string(81, 'a'), false},
      {"a", true},
      {"", false},
      {"_-_", false},
      {"app_1-x", true},
      {"kvrwk_abc", false},
      {"KvRwK_abc", false},
      {"kvrwkabc", true},
      {"app\n", false},
      {"app 1", false},
      {"äpp", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(validID(text), want) << text;
}

TEST(OnboardSafeTextTest, Cases) {
  std::string hundred_bytes;
  // The limit counts bytes, not characters: fifty two-byte letters fill exactly 100 bytes, so one
  // more ASCII byte goes over.
  for (int i = 0; i < 50; ++i) hundred_bytes += "é";  // two bytes each
  // Blank means whitespace only, including non-ASCII spaces such as the ideographic and no-break
  // spaces, yet a no-break space between words passes. Tab, DEL (0x7f) and the C1 next-line
  // character each count as control characters. The rule does not reject a lone 0xff byte.
  const std::pair<std::string, bool> cases[] = {
      {hundred_bytes, true},
      {hundred_bytes + "a", false},
      {"   ", false},
      {"\u3000\u00a0", false},
      {"a\tb", false},
      {"a\u0085b", false},
      {"a\x7f", false},
      {"two\u00a0words", true},
      {"bad \xff byte", true},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(safeText(text, 100), want) << text;
}

// The scheme is matched in any case, and a port is allowed only when it is numeric. Any '?', even
// with an empty query, is rejected. Hosts are refused for localhost in any case, the .localhost,
// .local and .internal suffixes, private, loopback, link-local, unspecified, multicast and
// broadcast IPv4 addresses, unique-local, loopback, link-local and IPv4-mapped private IPv6
// addresses, single-label names and a trailing dot. Control characters, spaces and malformed
// percent escapes anywhere also fail.
TEST(OnboardPublicURLTest, Cases) {
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com", true},
      {"https://example.com/path/to", true},
      {"HTTPS://example.com", true},
      {"https://example.com:8443/x", true},
      {"https://8.8.8.8/", true},
      {"https://[2001:4860:4860::8888]/", true},
      {"http://example.com", false},
      {"https://user@example.com", false},
      {"https://user:pw@example.com", false},
      {"https://example.com/?", false},
      {"https://example.com/#frag", false},
      {"https://localhost/", false},
      {"https://LOCALHOST/", false},
      {"https://app.localhost/", false},
      {"https://printer.local/", false},
      {"https://svc.internal/", false},
      {"https://10.1.2.3/", false},
      {"https://127.0.0.1/", false},
      {"https://169.254.1.1/", false},
      {"https://0.0.0.0/", false},
      {"https://172.16.0.1/", false},
      {"https://192.168.1.1/", false},
      {"https://224.0.0.1/", false},
      {"https://255.255.255.255/", false},
      {"https://[fc00::1]/", false},
      {"https://[::1]/", false},
      {"https://[fe80::1]/", false},
      {"https://[::ffff:10.0.0.1]/", false},
      {"https://intranet/", false},
      {"https://example.com./", false},
      {"https://example.com/a\nb", false},
      {"https://example.com/a\tb", false},
      {"https://", false},
      {"https:///path", false},
      {"https:example.com", false},
      {"https://example.com:port/", false},
      {"https://exa mple.com/", false},
      {"https://example.com/%zz", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(PublicURL(text), want) << text;
}

// Values are compared exactly: with a bound of 1000000000, "1000000000.000000" passes but
// "1000000000.000001" fails. "9999999999" is well formed with 10 digits and fails only on the
// bound, while "10000000000" has 11 digits and fails on form even under a larger bound. Zero in
// any spelling fails unless zero is allowed. Leading zeros, a bare or leading point, seven
// fraction digits, signs, exponents and a trailing newline are all rejected.
TEST(OnboardPositiveDecimalTest, Bounds) {
  struct Case {
    std::string text;
    int64_t bound;
    bool zero;
    bool want;
  };
  const Case cases[] = {
      {"0.000001", 1000000000, false, true},
      {"1000000000.000000", 1000000000, false, true},
      {"1000000000.000001", 1000000000, false, false},
      {"1000000000", 1000000000, false, true},
      {"9999999999", 1000000000, false, false},
      {"0", 1000000000, false, false},
      {"0.000000", 1000000000, false, false},
      {"0", 100, true, true},
      {"100", 100, true, true},
      {"100.000001", 100, true, false},
      {"01", 100, true, false},
      {"1.", 100, true, false},
      {".5", 100, true, false},
      {"1.1234567", 100, true, false},
      {"+1", 100, true, false},
      {"-1", 100, true, false},
      {"1e3", 100000, true, false},
      {"10000000000", 100000000000, true, false},
      {"1\n", 100, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(positiveDecimal(c.text, c.bound, c.zero), c.want) << c.text << " bound " << c.bound;
  }
}

// Pinned accepts a pre-release suffix such as "-rc.1" but rejects an upper-case digest and a
// version with only two parts.
TEST(OnboardReleaseTest, Pinned) {
  Release r{"1.2.3-rc.1", testing::kRevision, testing::kDigest};
  EXPECT_TRUE(r.Pinned());
  Release upper = r;
  upper.artifact_sha256 = std::string(64, 'A');
  EXPECT_FALSE(upper.Pinned());
  Release short_version = r;
  short_version.version = "1.2";
  EXPECT_FALSE(short_version.Pinned());
}

// The default plan is an existing app with its id set and an unreleased release, so each edit
// breaks exactly one rule. A null demand fails like an empty one, a zero reward share is allowed,
// the scale is rejected at -1 and at 7, and the rounding name is case-sensitive. Adding only a
// digest to the unreleased release is rejected.
TEST(OnboardValidateTest, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(Value&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"valid", [](Value&) {}, ""},
      {"schema", [](Value& v) { v["schema_version"] = "2"; }, "unsupported schema_version"},
      {"workspace is a key", [](Value& v) { v["workspace_id"] = "kvrwk_secret"; },
       "setup_id and workspace_id must be non-secret identifiers"},
      {"mode", [](Value& v) { v["app"]["mode"] = "Existing"; }, "app.mode must be existing or create"},
      {"existing with name", [](Value& v) { v["app"]["name"] = "x"; },
       "existing app requires its exact id and no create name"},
      {"create with id",
       [](Value& v) {
         // Switching to create while the default's app id stays set is what trips the create rule.
         v["app"]["mode"] = "create";
         v["app"]["name"] = "x";
       },
       "create requires a bounded app name and no existing id"},
      {"product url", [](Value& v) { v["app"]["product_url"] = "http://example.com"; },
       "product_url must be a public HTTPS URL without credentials, query or fragment"},
      {"environment", [](Value& v) { v["environment"] = "dev"; },
       "environment must be staging or production"},
      {"recipe", [](Value& v) { v["recipe"] = "other"; }, "recipe is not supported in onboarding v1"},
      {"provisioning", [](Value& v) { v["provisioning"] = "auto"; },
       "provisioning must be dashboard or helper"},
      {"demand repeated", [](Value& v) { v["demand"] = Value::array({"offers", "offers"}); },
       "demand must contain unique offers/surveys choices"},
      {"demand empty", [](Value& v) { v["demand"] = Value::array(); },
       "at least one demand choice is required"},
      {"demand null", [](Value& v) { v["demand"] = nullptr; }, "at least one demand choice is required"},
      {"label", [](Value& v) { v["currency"]["label"] = " "; },
       "currency label is required and must be bounded"},
      {"base units zero", [](Value& v) { v["currency"]["base_units_per_usd"] = "0.000000"; },
       "base_units_per_usd must be a positive decimal string within bounds"},
      {"share over", [](Value& v) { v["currency"]["user_reward_share_percent"] = "100.000001"; },
       "user_reward_share_percent must be a decimal string from 0 through 100"},
      {"share zero", [](Value& v) { v["currency"]["user_reward_share_percent"] = "0"; }, ""},
      {"scale -1", [](Value& v) { v["currency"]["scale"] = -1; },
       "currency scale or rounding is unsupported"},
      {"scale 7", [](Value& v) { v["currency"]["scale"] = 7; },
       "currency scale or rounding is unsupported"},
      {"rounding capital", [](Value& v) { v["currency"]["rounding"] = "Floor"; },
       "currency scale or rounding is unsupported"},
      {"callback", [](Value& v) { v["callback"]["url"] = "https://10.0.0.1/cb"; },
       "callback URL must be public HTTPS without credentials, query or fragment"},
      {"policy", [](Value& v) { v["callback"]["reconciliation_policy"] = "ignore"; },
       "reconciliation policy must be review or full-reversal"},
      {"unreleased with digest", [](Value& v) { v["release"]["artifact_sha256"] = testing::kDigest; },
       "release must be an exact version/revision/digest or explicitly unreleased"},
      {"pinned upper-case digest",
       [](Value& v) {
         // A pinned release whose fields are otherwise well formed is still refused for an
         // upper-case digest, matching the lower-case rule in Pinned.
         v["release"] = {{"version", "1.2.3"},
                         {"source_revision", testing::kRevision},
                         {"artifact_sha256", std::string(64, 'A')}};
       },
       "release must be an exact version/revision/digest or explicitly unreleased"},
      {"pinned",
       [](Value& v) {
         v["release"] = {{"version", "1.2.3-rc.1"},
                         {"source_revision", testing::kRevision},
                         {"artifact_sha256", testing::kDigest}};
       },
       ""},
      // The first failing rule wins.
      {"two failures",
       [](Value& v) {
         // The environment rule comes before the callback rule, so only its message is reported.
         v["environment"] = "dev";
         v["callback"]["url"] = "x";
       },
       "environment must be staging or production"},
  };
  for (const Case& c : cases) {
    // A fresh value for each case keeps edits from piling up across rows.
    Value v = testing::PlanValue();
    c.edit(v);
    Plan plan = testing::PlanFrom(v);
    EXPECT_EQ(plan.Validate().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelvrin::onboarding
