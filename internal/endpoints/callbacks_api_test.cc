// The payload rules of the callback tests and the shape of the group.
#include "internal/endpoints/callbacks_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/endpoints/endpoint.h"

namespace kelvrin::endpoints {

namespace {

// parseCallbackJSONObject accepts only a JSON object. An array, null, string, number, boolean or
// malformed text fails with one message naming the key passed in, and that error carries exit
// status 2 because it is a usage error.
TEST(CallbacksApi, ObjectFlags) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1})", true}, {"{}", true},    {"[]", false},   {"null", false},
      {R"("x")", false},    {"1", false},    {"true", false}, {"{bad", false},
  };
  for (const Case& c : cases) {
    auto r = parseCallbackJSONObject(c.text, "custom_fields");
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().message(), "custom_fields must be a JSON object") << c.text;
      EXPECT_EQ(cmdcore::exitCodeOf(r.error()), 2) << c.text;
    }
  }
}

TEST(CallbacksApi, PayloadShape) {
  struct Case {
    std::string body;
    // An empty expected message means validateCallbackTestPayload returns an empty Error, which is
    // false.
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"{}", ""},
      {R"({"url":"https://example.com/cb","data":{},"tags":{"a":"b"},"custom_fields":{}})", ""},
      {R"({"data":{}})", ""},
      {"null", "callback test payload must be a JSON object"},
      {R"({"tags":"x"})", "tags must be a JSON object"},
      {R"({"data":null})", "data must be a JSON object"},
      {R"({"custom_fields":[],"data":1})", "data must be a JSON object"},
      {R"({"custom_fields":[]})", "custom_fields must be a JSON object"},
  };
  for (const Case& c : cases) {
    Error err = validateCallbackTestPayload(nlohmann::json::parse(c.body));
    EXPECT_EQ(err ? err.message() : "", c.error) << c.body;
    if (err) {
      EXPECT_EQ(cmdcore::exitCodeOf(err), 2) << c.body;
    }
  }
}

// The hidden flag and the read-only annotation on the group come from newEndpointGroupCmd. The
// POST child carries no mcp:read-only, because newEndpointCmd sets it only on a GET that is not
// effectful.
TEST(CallbacksApi, Group) {
  cmdcore::rootFlags flags;
  auto group = newCallbacksApiCmd(flags);
  EXPECT_EQ(group->Name(), "callbacks-api");
  EXPECT_TRUE(group->hidden);
  EXPECT_EQ(group->short_help, "Server-to-server callback test endpoints");
  EXPECT_EQ(group->annotations["mcp:read-only"], "true");
  auto test = newCallbacksApiTestUrlCmd(flags);
  EXPECT_EQ(test->annotations["cli:endpoint"], "callbacks-api.test-url");
  EXPECT_EQ(test->annotations["cli:method"], "POST");
  EXPECT_EQ(test->annotations["cli:path"], "/v1/publishers/callbacks/test");
  EXPECT_EQ(test->annotations.count("mcp:read-only"), 0u);
  EXPECT_EQ(test->example, "  kelvrin callbacks-api test-url --url https://example.com/resource");
  auto perform = newCallbacksApiPerformTestCmd(flags);
  EXPECT_EQ(perform->example, "  kelvrin callbacks-api perform-test");
  std::vector<std::string> names;
  for (command::Flag* f : test->Flags().Sorted()) names.push_back(f->name());
  // The expected names are listed alphabetically, the order Sorted() is compared in; stdin is
  // among them because the test-url row has a --stdin flag.
  EXPECT_EQ(names, (std::vector<std::string>{"custom-fields", "data", "stdin", "tags", "url"}));
  const EndpointDef* def = findEndpoint("callbacks-api.perform-test");
  ASSERT_NE(def, nullptr);
  // The s2s tier is the one runEndpoint hands to WithTier when it builds the client for this row.
  EXPECT_EQ(def->tier, "s2s");
}

}  // namespace
}  // namespace kelvrin::endpoints
