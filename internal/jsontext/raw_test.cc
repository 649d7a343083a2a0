#include "internal/jsontext/raw.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal/jsontext/json.h"

namespace kelvrin::jsontext::raw {
namespace {

TEST(RawJSONValid, ContainersAndTheirBrackets) {
  struct Case {
    std::string doc;
    bool valid;
  };
  const Case cases[] = {
      {"{}", true},
      {"[]", true},
      {" { } ", true},
      {"[ ]", true},
      {R"({"a":[],"b":{},"c":[{}, [1, {"d": null}]]})", true},
      {"[{}]", true},
      {"{]", false},
      {"[}", false},
      {"[1,]", false},
      {R"({"a":1,})", false},
      {R"({1:2})", false},
      {"[[]", false},
      {"{}}", false},
      {std::string(10000, '[') + std::string(10000, ']'), true},
      {std::string(10001, '[') + std::string(10001, ']'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid(c.doc), c.valid) << c.doc.substr(0, 40);
  }
}

// appendNormalized writes what decoding (objects as maps, numbers as
// doubles where they write back) and encoding again writes, byte for byte:
// invalid UTF-8 is read as U+FFFD and written as that character, with or
// without escapes elsewhere in the string, in values and in names alike.
TEST(RawJSONNormalized, WritesWhatDecodingAndEncodingWrite) {
  const std::string cases[] = {
      "\"plain\"",
      "\"a\xff\"",
      "\"a\xff\\n\"",
      "\"\xe2\x82\"",
      "\"\\ud800 lone\"",
      "\"<&>\"",
      "\"\xe2\x80\xa8\"",
      "{\"b\xff\":1,\"a\":[\"\xc0\xaf\",2.50,1e400]}",
      "{\"\xff\":1,\"\xfe\":2}",
      "{\"\\u00e9\":1,\"\xc3\xa9\":2}",
      "[-0, 1E3, 12345678901234567890, 0.1]",
  };
  for (const std::string& doc : cases) {
    auto decoded = jsontext::Decode(doc, {.numbers_as_double = true, .keep_inexact_numbers = true});
    ASSERT_TRUE(decoded.ok()) << doc << ": " << decoded.error().message();
    std::string normalized;
    ASSERT_TRUE(appendNormalized(normalized, doc)) << doc;
    EXPECT_EQ(normalized, jsontext::Encode(*decoded)) << doc;
  }
}

}  // namespace
}  // namespace kelvrin::jsontext::raw
