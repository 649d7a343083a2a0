#include "internal/jsontext/raw.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kelvrin::jsontext::raw
