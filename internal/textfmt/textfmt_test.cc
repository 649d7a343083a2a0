/*
 * Checks each textfmt function against exact expected text using case tables, so any change in
 * output shows up as a byte-level mismatch. The Generic cases decode JSON through both
 * jsontext::Decode and jsontext::DecodeKeepNumbers and require the same output from each. A deeply
 * nested value is formatted on a small stack, and the call must complete there. Error cases
 * compare the whole message, and EditDistance is checked with its arguments in both orders.
 */
#include "internal/textfmt/textfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/jsontext/json.h"
#include "tests/support/small_stack.h"

namespace kelvrin::textfmt {
namespace {

using namespace std::chrono_literals;

TEST(Quote, QuotedWithEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"kelvrin profile", R"("kelvrin profile")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"héllo ☃ 😀 日本", "\"héllo ☃ 😀 日本\""},
      {"<&>'", R"("<&>'")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc2\xa0", R"("\u00a0")"},          // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},      // zero-width space
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

// The forms only; tests/callback_runtime evaluates the literals with Node.js.
TEST(QuoteJS, ScriptSafeLiterals) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a</script><script>alert(1)</script>", R"("a\u003c/script>\u003cscript>alert(1)\u003c/script>")"},
      {"<!-- x", R"("\u003c!-- x")"},
      {"&>'", R"("&>'")"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", R"("a\u2028b\u2029c")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\x07\b\f\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"héllo ☃ 😀 日本", "\"héllo ☃ 😀 日本\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xf3\xa0\x80\x81", R"("\u{0e0001}")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteJS(c.in), c.want) << c.in;
  }
}

// The pairs 999999 and 1e6, and 0.0001 and 0.00001, sit on either side of the switch to exponent
// form. 12345678901234567890.0 needs 17 significant digits to read back.
TEST(GenericDouble, ExponentBelowMinusFourOrFromSix) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-3.5, "-3.5"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {2.5e-5, "2.5e-05"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.1, "0.1"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GenericDouble(c.in), c.want) << c.in;
    // CompactDouble must agree with GenericDouble on every case.
    EXPECT_EQ(CompactDouble(c.in), c.want) << c.in;
  }
}

// 1e21 and 1e-7 show that very large and very small magnitudes are still written out in full.
TEST(PlainDouble, NeverExponent) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {3, "3"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      {0, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlainDouble(c.in), c.want) << c.in;
  }
}

// "1000000" gives 1e+06 because an integer is formatted through its double. The object case lists
// "b" before "a" but prints "a" first, at every level.
TEST(Generic, ValuesInGenericTextForm) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"null", "<nil>"},
      {"true", "true"},
      {"\"text here\"", "text here"},
      {"5", "5"},
      {"1000000", "1e+06"},
      {"0.000025", "2.5e-05"},
      {"[1,\"a\",null,[true]]", "[1 a <nil> [true]]"},
      {"{\"b\":2,\"a\":{\"y\":[],\"x\":{}}}", "map[a:map[x:map[] y:[]] b:2]"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) {
    auto v = jsontext::Decode(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    EXPECT_EQ(Generic(*v), c.want) << c.json;
    auto kept = jsontext::DecodeKeepNumbers(c.json);
    ASSERT_TRUE(kept.ok()) << c.json;
    EXPECT_EQ(Generic(*kept), c.want) << c.json;
  }
}

// The long integer and the long value of pi would change as doubles, so their own digits are kept.
// 1000000 and 1.50 equal their doubles, so they print as 1e+06 and 1.5.
TEST(Generic, NumbersADoubleWouldChangeKeepTheirDigits) {
  auto v = jsontext::DecodeKeepNumbers(R"([12345678901234567890,3.14159265358979323846264,1000000,1.50])");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Generic(*v), "[12345678901234567890 3.14159265358979323846264 1e+06 1.5]");
}

TEST(Generic, DeepValuesOnASmallStack) {
  std::string doc;
  // Each repeat opens an object and a list, so depth repeats give twice depth levels, which stays
  // at or below kMaxDepth - 1.
  const int depth = (jsontext::kMaxDepth - 1) / 2;  // two levels each
  for (int i = 0; i < depth; i++) doc += "{\"a\":[";
  for (int i = 0; i < depth; i++) doc += "]}";
  auto v = jsontext::Decode(doc);
  ASSERT_TRUE(v.ok());
  std::string got;
  // The assertion requires Generic to finish on the reduced stack.
  ASSERT_TRUE(testing::RunOnSmallStack([&] { got = Generic(*v); }));
  // Each repeat prints "map[a:[" (7 characters) plus "]]" (2), so the output is 9 characters per
  // repeat.
  EXPECT_EQ(got.size(), static_cast<size_t>(depth) * 9);
  EXPECT_EQ(got.substr(0, 13), "map[a:[map[a:");
}

// Minutes and hours always carry the smaller units ("1m0s", "2h0m0s"). Under one second the
// largest fitting unit is used, and 1500ns becomes 1.5 followed by the micro sign. The minimum
// case's magnitude is one nanosecond more than the maximum's, and it must print without overflow.
TEST(Duration, Format) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {2s, "2s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {30min, "30m0s"},
      {2h, "2h0m0s"},
      {3723s + 5ms, "1h2m3.005s"},
      {-2s, "-2s"},
      {std::chrono::nanoseconds(std::numeric_limits<long long>::min()), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(std::numeric_limits<long long>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
  }
}

// Parsing accepts a leading '+', bare fractions such as ".5s" and "1.s", and "us" or either micro
// sign. "0" is accepted without a unit, while "5" fails below. The int64 maximum parses exactly.
TEST(Duration, Parse) {
  struct Case {
    const char* in;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},         {"90s", 90s},          {"2m", 2min},        {"1h30m", 90min},
      {"1.5s", 1500ms},   {"300ms", 300ms},      {"-2m", -2min},      {"+5s", 5s},
      {".5s", 500ms},     {"1.s", 1s},           {"10us", 10us},      {"10\xc2\xb5s", 10us},
      {"10\xce\xbcs", 10us}, {"7ns", 7ns},       {"1h1m1s", 3661s},   {"0s", 0s},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(std::numeric_limits<long long>::max())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
  // ".s" has no digits, and "9999999999999h" exceeds the nanosecond range. Both give the
  // invalid-duration message, not a range message. An invalid byte in the unit is quoted as \xff
  // in both places of the message.
  struct Bad {
    const char* in;
    const char* want;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"-", "time: invalid duration \"-\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5d", "time: unknown unit \"d\" in duration \"5d\""},
      {".s", "time: invalid duration \".s\""},
      {"9999999999999h", "time: invalid duration \"9999999999999h\""},
      {"1\xffs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
  };
  for (const auto& c : bad) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(Escaping, QueryAndPath) {
  EXPECT_EQ(PathEscape("a/b c"), "a%2Fb%20c");
  // All of "-_.~:@&=+$" pass through a path segment unescaped.
  EXPECT_EQ(PathEscape("-_.~:@&=+$"), "-_.~:@&=+$");
  // 'é' is two UTF-8 bytes, so it becomes two escapes, %C3%A9.
  EXPECT_EQ(PathEscape("?;,#%é"), "%3F%3B%2C%23%25%C3%A9");
  // Unlike PathEscape, QueryEscape escapes '&', '=', '/' and '+', and it turns space into '+'.
  EXPECT_EQ(QueryEscape("a b&c=d/e+f"), "a+b%26c%3Dd%2Fe%2Bf");
  EXPECT_EQ(QueryEscape("-_.~"), "-_.~");
  EXPECT_EQ(EncodeQuery({}), "");
  // Sorting puts "a b" first, its two values keep their order, and an empty value still writes
  // "m=".
  EXPECT_EQ(EncodeQuery({{"z", {"1"}}, {"a b", {"x y", "2"}}, {"m", {""}}}),
            "a+b=x+y&a+b=2&m=&z=1");
}

// Leading zeros and both int64 ends are accepted. 9223372036854775808, one past the maximum, is a
// range error, while a leading space is a syntax error.
TEST(ParseInt, GoMessages) {
  struct Case {
    const char* in;
    long long want;
  } ok[] = {{"0", 0}, {"7", 7}, {"+42", 42}, {"-42", -42}, {"007", 7},
            {"9223372036854775807", 9223372036854775807LL},
            {"-9223372036854775808", std::numeric_limits<long long>::min()}};
  for (const auto& c : ok) {
    auto got = ParseInt(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  struct Bad {
    const char* in;
    const char* want;
  } bad[] = {
      {"", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"1.5", "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {" 1", "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"9223372036854775808", "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"99999999999999999999999", "strconv.ParseInt: parsing \"99999999999999999999999\": value out of range"},
  };
  for (const auto& c : bad) {
    auto got = ParseInt(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(StatusText, Phrases) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  // 413 and 422 use these older phrase names, which callers compare byte for byte.
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  EXPECT_EQ(StatusText(422), "Unprocessable Entity");
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  // Unknown codes such as 599 and 0 both give an empty phrase.
  EXPECT_EQ(StatusText(599), "");
  EXPECT_EQ(StatusText(0), "");
}

TEST(RFC3339, FormatAndParse) {
  using std::chrono::system_clock;
  // at builds a time point from seconds and nanoseconds since the Unix epoch, cast to the clock's
  // own duration.
  auto at = [](long long secs, long long nanos) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
  };
  EXPECT_EQ(FormatRFC3339(at(1714557600, 0)), "2024-05-01T10:00:00Z");
  // FormatRFC3339 drops the fraction even at 999999999 ns: the result is 09:05:00, not 09:05:01.
  EXPECT_EQ(FormatRFC3339(at(1738314300, 999999999)), "2025-01-31T09:05:00Z");
  EXPECT_EQ(FormatRFC3339(at(0, 0)), "1970-01-01T00:00:00Z");
  // One second before the epoch falls on the previous day, so negative seconds must borrow across
  // the date.
  EXPECT_EQ(FormatRFC3339(at(-1, 0)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339Nano(at(1714557600, 0)), "2024-05-01T10:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(at(1714557600, 123400000)), "2024-05-01T10:00:00.1234Z");
  EXPECT_EQ(FormatRFC3339Nano(at(1714557600, 123456789)), "2024-05-01T10:00:00.123456789Z");
  // 2000 is a leap year, so February 29 is a valid date there.
  EXPECT_EQ(FormatRFC3339(at(951782400, 0)), "2000-02-29T00:00:00Z");

  // The +02:00 and -04:30 offsets name the same instant as the Z case, so offsets are subtracted
  // to reach UTC.
  struct Case {
    const char* in;
    long long secs;
    long long nanos;
  } cases[] = {
      {"2024-05-01T10:00:00Z", 1714557600, 0},
      {"2024-05-01T12:00:00+02:00", 1714557600, 0},
      {"2024-05-01T05:30:00-04:30", 1714557600, 0},
      {"2024-05-01T10:00:00.5Z", 1714557600, 500000000},
      {"2024-05-01T10:00:00.123456789Z", 1714557600, 123456789},
      {"1969-12-31T23:59:59Z", -1, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, at(c.secs, c.nanos)) << c.in;
  }
  // Rejected: a missing time or zone, month 13, February 29 in 2023, an empty fraction, trailing
  // text, a space separator, hour 25, and an offset without a colon.
  for (const char* bad : {"", "2024-05-01", "2024-05-01T10:00:00", "2024-13-01T10:00:00Z",
                          "2023-02-29T10:00:00Z", "2024-05-01T10:00:00.Z",
                          "2024-05-01T10:00:00Zjunk", "2024-05-01 10:00:00Z",
                          "2024-05-01T25:00:00Z", "2024-05-01T10:00:00+0200"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

// Found by the onboarding fuzz target: a date-time the clock cannot hold
// (evidence observed in the year 1012) is an error, not an overflow.
TEST(ParseRFC3339, OutsideTheClockIsAnError) {
  // Each value lies just outside one end of what the clock can hold, some only after the offset is
  // applied, as in 9999 with -23:59. The message wraps the input with Quote.
  for (const char* far : {"1012-01-01T00:00:00Z", "1677-09-21T00:12:43Z", "2262-04-11T23:47:17Z",
                          "9999-12-31T23:59:59.999999999-23:59", "0000-01-01T00:00:00+23:59"}) {
    auto got = ParseRFC3339(far);
    ASSERT_FALSE(got.ok()) << far;
    EXPECT_EQ(got.error().message(), "parsing time " + Quote(far) + ": out of range");
  }
  // The nearby values just inside each end must still parse.
  for (const char* near : {"1677-09-22T00:00:00Z", "2262-04-11T00:00:00Z", "1970-01-01T00:00:00Z"}) {
    EXPECT_TRUE(ParseRFC3339(near).ok()) << near;
  }
}

// Distances count bytes, so the two-byte "é" against "e" costs one substitution plus one deletion,
// giving 2. Every case must give the same result with its arguments swapped.
TEST(EditDistance, Bytes) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"jsn", "json", 1}, {"", "", 0},           {"", "abc", 3},      {"abc", "", 3},
      {"x", "json", 4},   {"kitten", "sitting", 3}, {"compact", "compact", 0},
      {"flaw", "lawn", 2}, {"é", "e", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EditDistance(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace kelvrin::textfmt
