// The configuration reference and its value, patch and read-only rules.
#include "internal/management/management_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/jsontext/json.h"

namespace kelvrin::management {

namespace {

using nlohmann::json;

// Looks a reference row up by identifier with a linear scan. A missing identifier records a
// non-fatal failure and returns row 0 so the calling test keeps running, and the checks that
// follow then run against general.name.
const managementConfigField& field(std::string_view id) {
  for (const managementConfigField& f : managementConfigFields()) {
    if (f.internalIdentifier == id) return f;
  }
  ADD_FAILURE() << "no row " << id;
  return managementConfigFields()[0];
}

// Pins the shape of the reference: fifteen rows with distinct identifiers, the token row as the
// only read-only one, the default-tab row as the only one with allowed values, and a fixed first
// and last row. The second half checks that the printed JSON keeps its key order and leaves out
// empty allowed values.
TEST(ManagementConfig, Reference) {
  auto rows = managementConfigFields();
  ASSERT_EQ(rows.size(), 15u);
  std::set<std::string_view> ids;
  for (const managementConfigField& f : rows) {
    EXPECT_TRUE(ids.insert(f.internalIdentifier).second) << f.internalIdentifier;
    EXPECT_EQ(f.readOnly, f.internalIdentifier == "api.client.token") << f.internalIdentifier;
    EXPECT_EQ(f.values.empty(), f.internalIdentifier != "app.behaviour.default_tab") << f.internalIdentifier;
    // The token row is exempt from the shared source check, and every other row must carry the
    // same source.
    if (f.internalIdentifier != "api.client.token") {
      EXPECT_EQ(f.source, "https://docs.kelvrin.com/docs/management-api-apps");
    }
  }
  EXPECT_EQ(rows[0].internalIdentifier, "general.name");
  EXPECT_EQ(rows[14].internalIdentifier, "app.visual.hide_reward_value");

  // The expected key list below is not alphabetical, so this check relies on the decode keeping
  // keys in the order of the printed text.
  auto printed = jsontext::DecodeOrdered(managementConfigFieldsJSON());
  ASSERT_TRUE(printed);
  ASSERT_EQ(printed->size(), 15u);
  std::vector<std::string> keys;
  // Row 9 is the row with allowed_values, as the dump below confirms. Its keys must come in
  // exactly this order, with allowed_values between description and source.
  for (auto it = (*printed)[9].begin(); it != (*printed)[9].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"internalIdentifier", "name", "category", "type", "read_only",
                                            "description", "allowed_values", "source"}));
  EXPECT_EQ((*printed)[9]["allowed_values"].dump(),
            R"(["TAB_SURVEYS","TAB_OFFERS","TAB_GAMING","TAB_TROVANI_RECEIPTS","TAB_CASHBACK"])");
  // A row without allowed values drops the key rather than printing an empty array. Row 2 must be
  // the token row, because that is the only read-only row.
  EXPECT_FALSE((*printed)[0].contains("allowed_values"));
  EXPECT_EQ((*printed)[2]["read_only"], true);
}

TEST(ManagementConfig, ValueRules) {
  struct Case {
    std::string_view row;
    json value;
    bool ok;
  };
  const std::string text4096(4096, 'a'), text4097(4097, 'a');
  // The table fixes these rules. Null passes for every row. Text rows take strings of at most 4096
  // bytes and refuse newline, carriage return, NUL and ESC, but not tab. The default-tab row takes
  // any string, even one outside its allowed values. Number rows take integers and fractions but
  // not strings or booleans, and boolean rows take only booleans. The token is empty or 8 to 256
  // of letters, digits, '_' and '-', and a leading kvrwk_ is refused in any letter case but not
  // after another character.
  const Case cases[] = {
      {"general.name", nullptr, true},
      {"api.client.token", nullptr, true},
      {"app.features.surveys.enabled", nullptr, true},
      {"general.name", "My app", true},
      {"general.name", text4096, true},
      {"general.name", text4097, false},
      {"general.name", "a\nb", false},
      {"general.name", "a\rb", false},
      {"general.name", std::string("a\0b", 3), false},
      {"general.name", "a\x1b[31m", false},
      {"general.name", "a\tb", true},
      {"general.name", 5, false},
      {"general.name", json::array(), false},
      {"general.name", json::object(), false},
      {"app.behaviour.default_tab", "TAB_SURVEYS", true},
      {"app.behaviour.default_tab", "NOT_A_TAB", true},
      {"app.behaviour.default_tab", 3, false},
      {"general.currency.factor", 100, true},
      {"general.currency.factor", 0.5, true},
      {"general.currency.factor", "100", false},
      {"general.currency.factor", true, false},
      {"app.features.surveys.enabled", true, true},
      {"app.features.surveys.enabled", false, true},
      {"app.features.surveys.enabled", "true", false},
      {"app.features.surveys.enabled", 1, false},
      {"api.client.token", "", true},
      {"api.client.token", "abcdefgh", true},
      {"api.client.token", "abc_DEF-123", true},
      {"api.client.token", "abcdefg", false},
      {"api.client.token", std::string(256, 'x'), true},
      {"api.client.token", std::string(257, 'x'), false},
      {"api.client.token", "abcd.efgh", false},
      {"api.client.token", "kvrwk_abcdefgh", false},
      {"api.client.token", "KvRwK_abcdefgh", false},
      {"api.client.token", "KVRWK_ABCDEFGH", false},
      {"api.client.token", "xkvrwk_abcdefgh", true},
      {"api.client.token", 12345678, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validManagementConfigValue(c.value, field(c.row)), c.ok) << c.row << " " << c.value.dump();
  }
  // A row of an unknown type accepts nothing but null.
  managementConfigField odd{.internalIdentifier = "x", .type = "color"};
  EXPECT_TRUE(validManagementConfigValue(nullptr, odd));
  EXPECT_FALSE(validManagementConfigValue("red", odd));
  // A number too large for a double is not finite.
  auto huge = jsontext::Decode("1e400", {.numbers_as_double = true});
  // The decoder may refuse 1e400 outright. The check runs only when the decoder yields a value,
  // and then the factor row must reject it.
  if (huge) {
    EXPECT_FALSE(validManagementConfigValue(*huge, field("general.currency.factor")));
  }
}

// An array passes when every entry is an object with a non-empty string internalIdentifier,
// whatever its value and whether or not the identifier is known. Any object passes untouched.
// Accepted bodies must encode exactly as a plain parse does. Errors name the first bad entry by
// its index, and a top-level scalar gets the shape message ending in its JSON type name.
TEST(ManagementConfig, PatchBodies) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  const std::string shape = "body must be a JSON array of {internalIdentifier, value} entries or a JSON object, got ";
  const Case cases[] = {
      {"[]", ""},
      {R"([{"internalIdentifier":"general.name"}])", ""},
      {R"([{"internalIdentifier":"not.in.reference","value":[1]}])", ""},
      {R"({"anything":1,"nested":{"a":[]}})", ""},
      {"{}", ""},
      {"[5]", "entry 0 must be an object with internalIdentifier and value"},
      {R"([{"internalIdentifier":"general.name","value":"x"},{"value":1}])", "entry 1 is missing internalIdentifier"},
      {R"([{"internalIdentifier":""}])", "entry 0 is missing internalIdentifier"},
      {R"([{"internalIdentifier":7}])", "entry 0 is missing internalIdentifier"},
      {R"([{"internalIdentifier":"a"},"x",{"value":1}])", "entry 1 must be an object with internalIdentifier and value"},
      {R"("text")", shape + "string"},
      {"12", shape + "number"},
      {"true", shape + "boolean"},
      {"false", shape + "boolean"},
      {"null", shape + "null"},
  };
  for (const Case& c : cases) {
    auto r = parseConfigPatchBody(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message();
      EXPECT_EQ(jsontext::Encode(*r), jsontext::Encode(json::parse(c.body))) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.error) << c.body;
    }
  }
  // Malformed or empty text fails too; only the failure is pinned, not its message.
  EXPECT_FALSE(parseConfigPatchBody("[1,"));
  EXPECT_FALSE(parseConfigPatchBody(""));
}

// Numbers must keep their written digits both as an entry value and deep inside an object. The
// list covers twenty-digit integers beyond 64 bits, long fractions, the trailing zero of 1.50, an
// exponent and a negative zero.
TEST(ManagementConfig, PatchBodyKeepsNumberDigits) {
  const std::string digits[] = {"12345678901234567890", "3.14159265358979323846264", "1.50", "1e3", "-0",
                                "0.1", "100"};
  for (const std::string& d : digits) {
    std::string body = R"([{"internalIdentifier":"general.currency.factor","value":)" + d + "}]";
    auto r = parseConfigPatchBody(body);
    ASSERT_TRUE(r) << d << ": " << r.error().message();
    EXPECT_EQ(jsontext::Encode(*r), body) << d;
    auto o = parseConfigPatchBody(R"({"nested":{"v":[)" + d + "]}}");
    ASSERT_TRUE(o) << d;
    EXPECT_EQ(jsontext::Encode(*o), R"({"nested":{"v":[)" + d + "]}}") << d;
  }
  // Keeping digits does not relax the shape rule: a bare huge number is still refused and reported
  // as a number.
  auto r = parseConfigPatchBody("12345678901234567890");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "body must be a JSON array of {internalIdentifier, value} entries or a JSON object, got number");
}

TEST(ManagementConfig, ReadOnlyToken) {
  struct Case {
    std::string body;
    bool refused;
  };
  // A body is refused when any object at any depth, inside arrays or under any key, has
  // internalIdentifier equal to the string api.client.token, with or without a value. A change of
  // case, a trailing space or an identifier held in an array does not match. Neither does the name
  // used as a key or as a bare array element.
  const Case cases[] = {
      {R"([{"internalIdentifier":"api.client.token","value":"abcdefgh"}])", true},
      {R"([{"internalIdentifier":"general.name","value":"x"},{"internalIdentifier":"api.client.token"}])", true},
      {R"(["skip",{"internalIdentifier":"api.client.token"}])", true},
      {R"({"internalIdentifier":"api.client.token","value":null})", true},
      {R"([{"internalIdentifier":"API.CLIENT.TOKEN"}])", false},
      {R"({"entries":[{"internalIdentifier":"api.client.token"}]})", true},
      {R"({"data":{"config":[{"internalIdentifier":"api.client.token","value":"abcdefgh"}]}})", true},
      {R"([[[{"x":{"internalIdentifier":"api.client.token"}}]]])", true},
      {R"({"data":{"config":[{"internalIdentifier":"API.CLIENT.TOKEN"}]}})", false},
      {R"({"data":{"config":[{"internalIdentifier":"api.client.token "}]}})", false},
      {R"({"data":{"config":[{"internalIdentifier":["api.client.token"]}]}})", false},
      {R"({"data":{"api.client.token":{"value":"abcdefgh"}}})", false},
      {R"({"data":["api.client.token"]})", false},
      {R"([{"internalIdentifier":"general.name"}])", false},
      {"{}", false},
      {"[]", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    Error err = rejectReadOnlyManagementConfigPatch(json::parse(c.body));
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.body;
    if (err) {
      EXPECT_EQ(err.message(), kReadOnlyTokenMessage);
    }
  }
}

TEST(ManagementConfig, ReadOnlyTokenFoundInDeepDocuments) {
  // Deeper than any document the decoder accepts: the walk must not recurse.
  constexpr int kDepth = 200000;
  // Both variants run, so a walk that gives the same answer whatever the content fails one of
  // them.
  for (bool withToken : {true, false}) {
    json doc = withToken ? json{{"internalIdentifier", "api.client.token"}} : json{{"internalIdentifier", "x"}};
    // Even levels wrap the document in an array and odd levels put it under key k of an object.
    // Moving avoids copying the growing tree at each level.
    for (int i = 0; i < kDepth; i++) {
      json outer = (i % 2 == 0) ? json::array() : json::object();
      if (i % 2 == 0) {
        outer.push_back(std::move(doc));
      } else {
        outer["k"] = std::move(doc);
      }
      doc = std::move(outer);
    }
    EXPECT_EQ(static_cast<bool>(rejectReadOnlyManagementConfigPatch(doc)), withToken);
  }
}

}  // namespace
}  // namespace kelvrin::management
