/*
 * Table-driven tests pin the offerwall helpers: the exact URL text, the usage errors with exit
 * status 2, key=value parsing, the ordered list of iframe problems, the color rule and the
 * escaping forms. Each failure case checks both the message and the exit code, so changing a
 * message or the error kind breaks these tables.
 */
#include "internal/toolkit/offerwall.h"

#include <gtest/gtest.h>

#include "internal/cmdcore/errors.h"

namespace kelvrin::toolkit {

namespace {

using Extras = std::map<std::string, std::string>;

TEST(OfferwallURL, Rules) {
  const std::string u255(255, 'a');
  std::string threeByte;
  for (int i = 0; i < 100; i++) threeByte += "\xE2\x82\xAC";  // 100 characters, 300 bytes
  struct Case {
    std::string uid, token;
    Extras extras;
    std::string want;  // URL, or the error message
    bool ok;
  };
  // Covers the exact 255-byte boundary and error precedence when several inputs are bad. Also
  // covers encoding of space, slash, comma and ampersand, dropping of extras with an empty key or
  // value, and extras overriding uid and token.
  const Case cases[] = {
      {"u1", "t1", {}, "https://offerwall.kelvrin.com/?token=t1&uid=u1", true},
      {u255, "t", {}, "https://offerwall.kelvrin.com/?token=t&uid=" + u255, true},
      {u255 + "a", "t", {}, "--uid must be 255 characters or fewer", false},
      {threeByte, "t", {}, "--uid must be 255 characters or fewer", false},
      {"", "t", {}, "--uid is required", false},
      {"", "", {}, "--uid is required", false},
      {"a&b", "t", {}, "--uid must not contain any of: % $ * & #", false},
      {"50%", "", {}, "--uid must not contain any of: % $ * & #", false},
      {"u", "", {}, "--token is required", false},
      {"John Doe", "t/k", {}, "https://offerwall.kelvrin.com/?token=t%2Fk&uid=John+Doe", true},
      {"u1",
       "t1",
       {{"theme", "DARK"}, {"offer-id", "9"}, {"display_mode", "a,b"}, {"", "x"}, {"empty", ""}},
       "https://offerwall.kelvrin.com/?display_mode=a%2Cb&offer-id=9&theme=DARK&token=t1&uid=u1", true},
      {"u1", "t1", {{"uid", "u&2"}, {"token", "t2"}}, "https://offerwall.kelvrin.com/?token=t2&uid=u%262", true},
  };
  for (const Case& c : cases) {
    auto r = kelvrinOfferwallURL(c.uid, c.token, c.extras);
    if (c.ok) {
      // Only the first 20 bytes of the uid label a failure, keeping the 255-byte cases readable.
      ASSERT_TRUE(r.ok()) << c.uid.substr(0, 20) << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.uid.substr(0, 20);
      EXPECT_EQ(r.error().message(), c.want);
      // Every validation failure in the builder is a usage error, and this asserts that cmdcore
      // maps such errors to exit status 2.
      EXPECT_EQ(cmdcore::exitCodeOf(r.error()), 2);
    }
  }
}

TEST(ParseKeyValueList, Entries) {
  struct Case {
    std::vector<std::string> entries;
    Extras want;
    bool ok;
  };
  // Shows that the last duplicate wins, entries split at the first '=', both sides are trimmed,
  // empty values are allowed, commas are not separators, and one bad entry fails the whole list.
  const Case cases[] = {
      {{}, {}, true},
      {{"campaign=spring", "campaign=fall"}, {{"campaign", "fall"}}, true},
      {{" a = b=c "}, {{"a", "b=c"}}, true},
      {{"k=  "}, {{"k", ""}}, true},
      {{"x=1,y=2"}, {{"x", "1,y=2"}}, true},
      {{"ok=1", "novalue"}, {}, false},
      {{" =v"}, {}, false},
  };
  for (const Case& c : cases) {
    auto r = parseKeyValueList(c.entries);
    if (c.ok) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "--param values must be key=value");
      EXPECT_EQ(cmdcore::exitCodeOf(r.error()), 2);
    }
  }
}

TEST(ValidateIframeValues, Problems) {
  using P = std::vector<std::string>;
  // All-empty input means nothing to check; mixed-case values pass because matching ignores case.
  EXPECT_EQ(validateIframeValues("", "", "", "", ""), P{});
  EXPECT_EQ(validateIframeValues("u", "light", "IOS", "tab", "gaid"), P{});
  // A 257-byte uid ending in # reports both uid problems, length first.
  EXPECT_EQ(validateIframeValues(std::string(256, 'x') + "#", "", "", "", ""),
            (P{"uid exceeds 255 characters", "uid contains forbidden characters: %, $, *, &, #"}));
  // With every parameter wrong at once, each gets one message, in the fixed order uid, theme, os,
  // sdk, maid-type.
  EXPECT_EQ(validateIframeValues("u*", "blue", "windows", "popup", "aaid"),
            (P{"uid contains forbidden characters: %, $, *, &, #", "theme must be one of LIGHT, DARK",
               "os must be one of android, ios, desktop", "sdk must be one of IFRAME, TAB",
               "maid-type must be one of GAID, IDFA"}));
}

TEST(ValidColor, Values) {
  // Edge cases include four hex digits, a missing #, non-hex digits, a bare #, the gradient prefix
  // with no closing parenthesis, and an empty gradient, which is accepted.
  const std::pair<const char*, bool> cases[] = {
      {"", true},          {"#fff", true},          {"#A1b2C3", true},           {"#ffff", false},
      {"fff", false},      {"#ggg", false},         {"#", false},                {"linear-gradient(", false},
      {"linear-gradient()", true}, {"linear-gradient(red, blue)", true}, {"linear-gradient(red", false},
      {"red", false},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(validColor(value), want) << value;
}

TEST(Offerwall, TextForms) {
  // Each of the five special characters maps to its entity while ordinary letters pass through
  // untouched.
  EXPECT_EQ(htmlEscape("a&b'<c>\"d"), "a&amp;b&#39;&lt;c&gt;&#34;d");
  EXPECT_EQ(jsLiteral(true), "true");
  EXPECT_EQ(jsLiteral(false), "false");
  // Quotes and backslashes inside the string come back backslash-escaped within double quotes.
  EXPECT_EQ(jsLiteral(std::string("say \"hi\"\\")), "\"say \\\"hi\\\"\\\\\"");
}

}  // namespace
}  // namespace kelvrin::toolkit
