// Management answers rebuilt from the whitelist: what is kept, what is
// dropped, and what makes the whole answer an error.
#include "internal/management/management_sanitize.h"

#include <gtest/gtest.h>

#include "tests/support/small_stack.h"

namespace kelvrin::management {

namespace {

// The one message for a repeated or refused known entry. It is also the outer message when a
// numeric entry is out of range.
constexpr char kAmbiguous[] = "invalid or ambiguous public configuration";

// The parts joined.
std::string cat(std::initializer_list<std::string_view> parts) {
  // Appends the parts in order, unescaped.
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// An app with the given config members (JSON text of the list's elements).
std::string app(std::string_view uuid, std::string_view config) {
  // The config text is inserted raw, so it may be empty or hold malformed elements for the cases
  // to test.
  return cat({R"({"uuid":")", uuid, R"(","config":[)", config, "]}"});
}

// Each case expects either exact compact JSON or an error message. nlohmann::json objects keep
// keys sorted, so rebuilt objects list config before uuid and createdAt before created_at,
// whatever the input order.
TEST(ManagementSanitize, Table) {
  struct Case {
    std::string name;
    std::string raw;
    std::string want;  // compact JSON, or the error text when `error`
    bool error = false;
  };
  // Ten apps where only a9 gives general.name a number. The whole answer fails, so no partial
  // rebuild is returned.
  std::string tenApps = "[";
  for (int i = 0; i < 10; i++) {
    if (i > 0) tenApps += ',';
    tenApps += app(cat({"a", std::to_string(i)}), i == 9 ? R"({"internalIdentifier":"general.name","value":7})"
                                                         : R"({"internalIdentifier":"general.name","value":"n"})");
  }
  tenApps += "]";
  // Unknown keys and unknown config identifiers are dropped silently. Whitelisted keys of the
  // wrong JSON type are dropped rather than rejected. Scalars that are not whitelisted values
  // become null at the top level, under data, or as list elements. Config given as an object is
  // dropped whole. An entry without a value is kept with a null value. 1.50 prints as 1.5, while
  // digits no double holds are kept.
  const Case cases[] = {
      {"empty answer", "", "{}"},
      {"dry run", R"({"dry_run": true})", R"({"dry_run":true})"},
      // Verify mode's no-op comes typed from the client, never from an
      // answer: a service cannot pass one off.
      {"verify marker of a service", R"({"__kelvrin_verify_synthetic__":true,"method":"POST","path":"/x","body":{"k":"v"}})",
       "{}"},
      {"whitelist",
       R"({"name":"Shop","uuid":"u1","secret":"s3cr3t","apiKey":"kvrwk_abc","id":"i","createdAt":"c","updatedAt":"u",)"
       R"("created_at":"c2","updated_at":"u2","config":[{"internalIdentifier":"general.name","value":"Shop"},)"
       R"({"internalIdentifier":"api.client.token","value":"pub_token_123"},)"
       R"({"internalIdentifier":"app.secret.key","value":"hidden-secret"}]})",
       R"({"config":[{"internalIdentifier":"general.name","value":"Shop"},)"
       R"({"internalIdentifier":"api.client.token","value":"pub_token_123"}],"createdAt":"c","created_at":"c2",)"
       R"("id":"i","updatedAt":"u","updated_at":"u2","uuid":"u1"})"},
      {"whitelisted keys of another kind", R"({"uuid":5,"id":null,"dry_run":"yes","createdAt":{"a":1}})", "{}"},
      {"numbers keep their digits where no double holds them",
       cat({"[", app("u1", R"({"internalIdentifier":"general.currency.factor","value":12345678901234567890})"), ",",
            app("u2", R"({"internalIdentifier":"general.currency.factor","value":3.14159265358979323846264})"), ",",
            app("u3", R"({"internalIdentifier":"general.currency.factor","value":1.50})"), "]"}),
       R"([{"config":[{"internalIdentifier":"general.currency.factor","value":12345678901234567890}],"uuid":"u1"},)"
       R"({"config":[{"internalIdentifier":"general.currency.factor","value":3.14159265358979323846264}],"uuid":"u2"},)"
       R"({"config":[{"internalIdentifier":"general.currency.factor","value":1.5}],"uuid":"u3"}])"},
      {"a number past a double's range is refused",
       app("u", R"({"internalIdentifier":"general.currency.factor","value":1e400})"),
       "invalid or ambiguous public configuration", true},
      {"entry without value", app("u", R"({"internalIdentifier":"general.link"})"),
       R"({"config":[{"internalIdentifier":"general.link","value":null}],"uuid":"u"})"},
      {"entry members beside value dropped",
       app("u", R"({"internalIdentifier":"app.features.surveys.enabled","value":true,"secret":"x"})"),
       R"({"config":[{"internalIdentifier":"app.features.surveys.enabled","value":true}],"uuid":"u"})"},
      {"elements that are not entries", app("u", R"(1,"x",null,{"value":"v"},{"internalIdentifier":3,"value":"v"})"),
       R"({"config":[],"uuid":"u"})"},
      {"config that is an object", R"({"uuid":"u","config":{"internalIdentifier":"general.name","value":"x"}})",
       R"({"uuid":"u"})"},
      {"data text", R"({"data":"text"})", R"({"data":null})"},
      {"top-level text", R"("hello")", "null"},
      {"top-level number", "42", "null"},
      {"list of apps", cat({"[", app("a", ""), ",", app("b", ""), R"(,"stray"])"}),
       R"([{"config":[],"uuid":"a"},{"config":[],"uuid":"b"},null])"},
      {"data beside paging", R"({"data":[{"uuid":"a","name":"x"}],"links":{"next":"/p2"},"total":3,"token":"t"})",
       R"({"data":[{"uuid":"a"}]})"},
      {"nested data", R"({"data":{"data":{"uuid":"a","config":[{"internalIdentifier":"general.currency.factor","value":100}]}}})",
       R"({"data":{"data":{"config":[{"internalIdentifier":"general.currency.factor","value":100}],"uuid":"a"}}})"},
      {"numbers as doubles", app("u", R"({"internalIdentifier":"general.currency.factor","value":1.50})"),
       R"({"config":[{"internalIdentifier":"general.currency.factor","value":1.5}],"uuid":"u"})"},
      {"duplicate entry",
       app("u", R"({"internalIdentifier":"general.name","value":"a"},{"internalIdentifier":"general.name","value":"b"})"),
       kAmbiguous, true},
      {"number for string row", app("u", R"({"internalIdentifier":"general.name","value":5})"), kAmbiguous, true},
      {"text for boolean row", app("u", R"({"internalIdentifier":"app.features.offers.enabled","value":"true"})"),
       kAmbiguous, true},
      {"workspace key as token", app("u", R"({"internalIdentifier":"api.client.token","value":"kvrwk_abcdefgh"})"),
       kAmbiguous, true},
      {"bad entry in the tenth app", tenApps, kAmbiguous, true},
      {"bad entry under data", cat({R"({"data":[)", app("u", R"({"internalIdentifier":"general.link","value":[]})"), "]}"}),
       kAmbiguous, true},
      {"same identifier in two apps is fine",
       cat({"[", app("a", R"({"internalIdentifier":"general.name","value":"x"})"), ",",
            app("b", R"({"internalIdentifier":"general.name","value":"y"})"), "]"}),
       R"([{"config":[{"internalIdentifier":"general.name","value":"x"}],"uuid":"a"},)"
       R"({"config":[{"internalIdentifier":"general.name","value":"y"}],"uuid":"b"}])"},
  };
  // In error cases, *got is streamed only if the call unexpectedly succeeded, so it names the
  // rebuilt text.
  for (const Case& c : cases) {
    auto got = sanitizeManagementAppResponse(c.raw);
    if (c.error) {
      ASSERT_FALSE(got) << c.name << ": " << *got;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // Unparsable input returns the decoder's error.
  EXPECT_FALSE(sanitizeManagementAppResponse("{not json"));
}

// Whatever the service adds, nothing outside the whitelist reaches the text.
TEST(ManagementSanitize, SecretsNeverSurvive) {
  // SECRET values sit in an unknown top-level key, an unknown key under data, an unknown config
  // identifier, an extra member of a known entry, and a list under an unknown key. The ok2 check
  // shows top-level config is kept beside data.
  const std::string raw =
      R"({"uuid":"u","appSecret":"SECRET-1","data":{"uuid":"v","key":"SECRET-2","config":[)"
      R"({"internalIdentifier":"app.secret","value":"SECRET-3"},)"
      R"({"internalIdentifier":"general.name","value":"ok","extra":"SECRET-4"}]},)"
      R"("list":[{"password":"SECRET-5"}],"config":[{"internalIdentifier":"general.link","value":"ok2"}]})";
  auto got = sanitizeManagementAppResponse(raw);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->find("SECRET"), std::string::npos) << *got;
  EXPECT_NE(got->find("ok2"), std::string::npos) << *got;
}

TEST(ManagementSanitize, TargetCheck) {
  struct Case {
    std::string raw;
    std::string target;
    bool match;
  };
  // The uuid must match exactly, and case counts. id is not accepted, and neither is a numeric
  // uuid. An empty target never matches, not even an empty uuid. A data envelope may sit beside
  // links, but not beside uuid, id or config. data must be an object, and an array, null, empty or
  // malformed answer never matches.
  const Case cases[] = {
      {R"({"uuid":"app-1"})", "app-1", true},
      {R"({"data":{"uuid":"app-1"}})", "app-1", true},
      {R"({"data":{"uuid":"app-1"},"links":{}})", "app-1", true},
      {R"({"uuid":"app-2"})", "app-1", false},
      {R"({"uuid":"APP-1"})", "app-1", false},
      {R"({"id":"app-1"})", "app-1", false},
      {R"({"uuid":7})", "7", false},
      {R"({"uuid":""})", "", false},
      {R"({"name":"x"})", "", false},
      {R"({"data":{"uuid":"app-1"},"id":"app-1"})", "app-1", false},
      {R"({"data":{"uuid":"app-1"},"uuid":"app-1"})", "app-1", false},
      {R"({"data":{"uuid":"app-1"},"config":[]})", "app-1", false},
      {R"({"data":[{"uuid":"app-1"}]})", "app-1", false},
      {R"([{"uuid":"app-1"}])", "app-1", false},
      {"null", "app-1", false},
      {"", "app-1", false},
      {"{bad", "app-1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(managementAppMatchesTarget(c.raw, c.target), c.match) << c.raw << " / " << c.target;
  }
}

}  // namespace
}  // namespace kelvrin::management

namespace kelvrin::management {

namespace {

// Deeply nested answers (as deep as the decoder allows) are rebuilt without
// exhausting the stack.
// A number past a double's range: outside the whitelist it is dropped and
// the app still matches; in a numeric entry it is refused by name.
TEST(ManagementSanitize, NumbersPastADoublesRange) {
  // 1E+400 sits under stats, outside the whitelist. The target check still reads the uuid, and the
  // rebuild drops stats without error.
  const std::string other = R"({"uuid":"app-1","stats":{"views":1E+400},"config":[]})";
  EXPECT_TRUE(managementAppMatchesTarget(other, "app-1"));
  auto clean = sanitizeManagementAppResponse(other);
  ASSERT_TRUE(clean.ok()) << clean.error().message();
  EXPECT_EQ(*clean, R"({"config":[],"uuid":"app-1"})");

  // The same number in a numeric entry is refused. The error matches the sentinel, and its cause
  // names the entry without the value.
  auto refused = sanitizeManagementAppResponse(
      R"({"uuid":"app-1","config":[{"internalIdentifier":"general.currency.factor","value":1E+400}]})");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(errManagementNumberOutOfRange()));
  EXPECT_EQ(refused.error().Cause().message(), "general.currency.factor holds a number past a double's range");
  // 2^53 + 1 is the first integer a double cannot hold exactly. It must come out digit for digit.
  auto kept = sanitizeManagementAppResponse(
      R"({"uuid":"app-1","config":[{"internalIdentifier":"general.currency.factor","value":9007199254740993}]})");
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_NE(kept->find("9007199254740993"), std::string::npos) << *kept;
}

TEST(ManagementSanitize, DeepNesting) {
  // kDepth levels of {"data": around []. Each level is rebuilt as written and [] stays, so the
  // output has exactly the input's size.
  constexpr int kDepth = 9990;
  std::string raw;
  for (int i = 0; i < kDepth; i++) raw += R"({"data":)";
  raw += "[]";
  for (int i = 0; i < kDepth; i++) raw += "}";
  auto got = sanitizeManagementAppResponse(raw);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), raw.size());
  // kDepth nested arrays are accepted as well.
  std::string lists(kDepth, '[');
  lists += std::string(kDepth, ']');
  EXPECT_TRUE(sanitizeManagementAppResponse(lists));
  // The rebuild keeps its own stack: a thread with a small one is enough.
  std::string small;
  // The same inputs are run again on a thread with a small stack, and the result is copied out for
  // comparison with the normal-stack text.
  ASSERT_TRUE(testing::RunOnSmallStack([&] {
    auto r = sanitizeManagementAppResponse(raw);
    small = r ? *r : r.error().message();
    EXPECT_TRUE(sanitizeManagementAppResponse(lists));
  }));
  EXPECT_EQ(small, *got);
}

}  // namespace
}  // namespace kelvrin::management
