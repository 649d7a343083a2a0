/*
 * Checks the JSON text layer from the outside. It covers the shortest double layout, string
 * quoting and its size count, sorted, ordered, compact and indented encoding, decoding with its
 * options (number kinds, number text, duplicates, trailing data, depth limits, size budgets and
 * partial results), and the decimal-text number helpers. Budget tests compare the decoder's byte
 * estimate with the heap. Later tests drive every entry point with mutated documents, copy deep
 * values on a small stack, and check that the streamed writers hand the same text to a sink in
 * bounded pieces. Several tests share the helpers Indented, Repeated, Deep and BudgetCases.
 */
#include "internal/jsontext/json.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/sanitizers.h"
#include "tests/support/small_stack.h"

namespace kelvrin::jsontext {
namespace {

// The whole text of the indenter.
Result<std::string> Indented(std::string_view doc, std::string_view prefix = "",
                             std::string_view indent = "  ", bool escape_html = true) {
  // The indenter streams pieces into the sink from AppendTo, so the whole text only exists once
  // every piece has been appended to out.
  std::string out;
  // An Error that converts to true means failure. It is passed through as is, so callers see the
  // indenter's own message, such as the end-of-input error checked below.
  if (Error err = IndentStreamed(doc, AppendTo(&out), prefix, indent, escape_html)) return err;
  return out;
}

TEST(FormatDouble, ShortestFormInEncoderLayout) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {1e6, "1000000"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {1e100, "1e+100"},
      {12345678901234567890.0, "12345678901234567000"},
      {9007199254740993.0, "9007199254740992"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.000123, "0.000123"},
  };
  // The streamed double is printed on failure so a failing case can be found among the table rows.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDouble(c.in), c.want) << c.in;
  }
}

// QuotedSize measures what Quote writes.
TEST(Quote, EscapesLikeTheStandardEncoder) {
  // Each case sets the html flag on its own, so the same input is checked once with the three HTML
  // characters escaped and once without.
  struct Case {
    std::string in;
    bool html;
    std::string want;
  } cases[] = {
      {"plain", true, R"("plain")"},
      {"a&b<c>d", true, R"("a\u0026b\u003cc\u003ed")"},
      {"a&b<c>d", false, R"("a&b<c>d")"},
      {"q\"b\\s/", true, R"("q\"b\\s/")"},
      {"\n\r\t\b\f", true, R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), true, R"("\u0000\u0001\u001f")"},
      {"\x7f", true, "\"\x7f\""},
      {"line\u2028para\u2029", true, R"("line\u2028para\u2029")"},
      {"line\u2028", false, R"("line\u2028")"},
      {"héllo ☃ 😀", true, "\"héllo ☃ 😀\""},
      {"bad\xff", true, R"("bad\ufffd")"},
      {"\xe2\x82", true, R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", true, R"("\ufffd\ufffd")"},            // overlong
  };
  // Both calls are made for every case. A size that drifted from the written text would show up
  // here even when the quoted text is right.
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in, c.html), c.want) << c.in;
    EXPECT_EQ(QuotedSize(c.in, c.html), c.want.size()) << c.in;
  }
}

// Keys come out sorted at every level whatever their order in the text. Empty containers stay on
// one line as {} or [] even when indenting, and the HTML characters in "d" are escaped by default.
TEST(Encode, SortedKeysCompactAndIndented) {
  Json v = Json::parse(R"({"b":[1,2,{}],"a":{"y":null,"x":true},"c":[],"d":"<&>"})");
  EXPECT_EQ(Encode(v), R"({"a":{"x":true,"y":null},"b":[1,2,{}],"c":[],"d":"\u003c\u0026\u003e"})");
  EXPECT_EQ(Encode(v, {.indent = 2}),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": true,\n"
            "    \"y\": null\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2,\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": \"\\u003c\\u0026\\u003e\"\n"
            "}");
  // An empty object with indent set still encodes as {} with no newline.
  EXPECT_EQ(Encode(Json::object(), {.indent = 2}), "{}");
  EXPECT_EQ(Encode(Json(nullptr)), "null");
  // With escape_html false the < is written as is.
  EXPECT_EQ(Encode(Json("a<b"), {.indent = 0, .escape_html = false}), "\"a<b\"");
}

// OrderedJson keeps insertion order, here z, a, m. The array also shows that 1e21 takes the
// exponent form inside an ordered value.
TEST(Encode, OrderedKeepsDeclaredOrder) {
  OrderedJson v;
  v["z"] = 1;
  v["a"] = "x";
  v["m"] = OrderedJson::array({1.5, 1e21});
  EXPECT_EQ(Encode(v), R"({"z":1,"a":"x","m":[1.5,1e+21]})");
}

// Both integer extremes are written in full without passing through a double. NaN has no JSON form
// and becomes null, and binary data becomes a base64 string, so the three bytes "hi!" give four
// characters.
TEST(Encode, NumbersAndSpecialValues) {
  EXPECT_EQ(Encode(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(Encode(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Encode(Json(1e-7)), "1e-7");
  EXPECT_EQ(Encode(Json(std::nan(""))), "null");
  EXPECT_EQ(Encode(Json::binary({'h', 'i', '!'})), R"("aGkh")");
}

// By default integers that fit uint64 or int64 keep their integer kind. Only an integer too large
// for both, like "big", falls back to a double, which then encodes with an exponent.
TEST(Decode, IntegersStayIntegersUnlessAskedForDoubles) {
  auto v = Decode(R"({"i":12345678901234567890,"n":-5,"f":1.50,"big":123456789012345678901234})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_TRUE((*v)["i"].is_number_unsigned());
  EXPECT_TRUE((*v)["n"].is_number_integer());
  EXPECT_TRUE((*v)["big"].is_number_float());
  EXPECT_EQ(Encode(*v), R"({"big":1.2345678901234569e+23,"f":1.5,"i":12345678901234567890,"n":-5})");

  // With numbers_as_double every number becomes a double, even 100. The 20-digit integer loses
  // digits and comes back as 12345678901234567000.
  auto d = Decode(R"([12345678901234567890, 1e21, 0.0000001, 100])", {.numbers_as_double = true});
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE((*d)[3].is_number_float());
  EXPECT_EQ(Encode(*d), "[12345678901234567000,1e+21,1e-7,100]");
}

// Found by the fuzz target: -0.0 encodes as -0, which must decode to -0.0
// again, not to the integer 0.
TEST(Decode, NegativeZeroKeepsItsSign) {
  // Each spelling of negative zero, including one whose exponent would overflow, must decode to a
  // double with the sign bit set. It must also survive an encode and decode round trip.
  for (const char* doc : {"-0", "-0.0", "-0e400", "-0E-5"}) {
    auto v = Decode(doc);
    ASSERT_TRUE(v.ok()) << doc;
    ASSERT_TRUE(v->is_number_float()) << doc;
    EXPECT_TRUE(std::signbit(v->get<double>())) << doc;
    EXPECT_EQ(Encode(*v), "-0") << doc;
    auto again = Decode(Encode(*v));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(Encode(*again), "-0") << doc;
  }
  // Plain 0 has no sign, so it stays an integer rather than a double.
  auto zero = Decode("0");
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->is_number_integer());
}

// A surrogate pair decodes to one four-byte character. A lone high or low surrogate becomes the
// replacement character, and in [3] the x after it is kept.
TEST(Decode, StringsAreUnescaped) {
  auto v = Decode(R"(["a\u0026\n\"\\\/", "\ud83d\ude00", "\ud83d", "\ude00x", "\u00e9"])");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ((*v)[0], "a&\n\"\\/");
  EXPECT_EQ((*v)[1], "😀");
  EXPECT_EQ((*v)[2], "\xef\xbf\xbd");
  EXPECT_EQ((*v)[3], "\xef\xbf\xbdx");
  EXPECT_EQ((*v)[4], "é");
  // Invalid UTF-8 in the input becomes U+FFFD instead of failing.
  auto bad = Decode("\"a\xff\"");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(*bad, "a\xef\xbf\xbd");
}

// In a plain object the second "a" replaces the first one whole, value type included.
TEST(Decode, DuplicateKeysLastWins) {
  auto v = Decode(R"({"a":1,"a":{"b":2}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Encode(*v), R"({"a":{"b":2}})");
  // In the ordered kind, a repeated name keeps the position of its first appearance but takes the
  // last value, so z stays first with 3.
  auto o = DecodeOrdered(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(Encode(*o), R"({"z":3,"a":2})");
}

// The messages follow one pattern: what character was met and what the reader was looking for at
// that point. Every truncated input reports the same end-of-input message.
TEST(Decode, Errors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"1e999", "number 1e999 is out of range"},
  };
  // Every row must fail to decode with exactly the listed message.
  for (const auto& c : cases) {
    auto v = Decode(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().message(), c.want) << c.in;
    // The condition is false for "1e999" whatever Valid says. So only the syntax errors are held
    // to Valid, and the out-of-range number is left to Decode.
    EXPECT_FALSE(Valid(c.in) && std::string(c.in) != "1e999") << c.in;
  }
  // Underflow is not an error: 1e-400 reads as zero.
  auto tiny = Decode("1e-400");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->get<double>(), 0);
}

// Without allow_trailing, a second value after the first fails. With it, the first value is
// returned and the rest is ignored.
TEST(Decode, TrailingData) {
  EXPECT_FALSE(Decode("{} {}").ok());
  auto v = Decode("{\"a\":1} trailing", {.allow_trailing = true});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Encode(*v), R"({"a":1})");
  // Whitespace around a single value, newlines included, is not trailing data.
  EXPECT_TRUE(Decode(" \t\r\n[] \n").ok());
}

// Texts whose values take many times their size, and some that take about
// their size.
// Pieces appended one by one (GCC 12 warns falsely on some chains of +).
std::string Joined(std::initializer_list<std::string_view> pieces) {
  // Concatenates the pieces in order. An empty list gives an empty string.
  std::string out;
  for (std::string_view p : pieces) out += p;
  return out;
}
// Gives item repeated n times, so Times("\\n", 2) is four characters.
std::string Times(std::string_view item, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += item;
  return out;
}
// Builds open, then n copies of member separated by commas, then close. For example, Repeated("[",
// "1", 3, "]") is "[1,1,1]", and n of zero gives just open followed by close.
std::string Repeated(std::string_view open, std::string_view member, std::size_t n, std::string_view close) {
  std::string out(open);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += member;
  }
  return out + std::string(close);
}

// One named document for the budget and heap tests.
struct BudgetCase {
  const char* name;
  std::string text;
};
// A JSON string of `n` x's.
std::string QuotedXs(std::size_t n) {
  // Fills n+2 characters with x, then overwrites both ends with quotes. QuotedXs(3) is "xxx" in
  // quotes, five characters.
  std::string s(n + 2, 'x');
  s.front() = s.back() = '"';
  return s;
}
// The texts cover many small values (empty containers, small numbers), numbers kept as text,
// objects whose names need heap storage, deep nesting, long strings, and strings or names with
// escapes, so the estimate is checked against each shape.
std::vector<BudgetCase> BudgetCases() {
  return {
      {"empty objects", Repeated("[", "{}", 20000, "]")},
      {"empty lists", Repeated("[", "[]", 20000, "]")},
      {"small numbers", Repeated("[", "1", 20000, "]")},
      {"inexact numbers", Repeated("[", "0.30000000000000000001", 5000, "]")},
      {"members", Repeated("{\"list\":[", "{\"k\":0,\"name-longer-than-sso\":null}", 5000, "]}")},
      {"nested", std::string(5000, '[') + std::string(5000, ']')},
      {"long strings", Repeated("[", QuotedXs(1000), 200, "]")},
      {"a long string", Repeated("\"", std::string(200000, 'x'), 1, "\"")},
      // Strings and names holding escapes are built a character at a time.
      {"strings with an escape", Repeated("[", Joined({"\"\\n", std::string(960, 'x'), "\""}), 2000, "]")},
      {"a long string with an escape", Repeated("\"\\n", std::string(200000, 'x'), 1, "\"")},
      {"strings of escapes", Repeated("[", Joined({"\"", Times("\\n", 200), "\""}), 1000, "]")},
      {"strings of short escapes", Repeated("[", Joined({"\"", Times("\\t", 20), "\""}), 5000, "]")},
      {"names with an escape", Repeated("{\"list\":[", Joined({"{\"\\n", std::string(40, 'k'), "\":0}"}), 5000, "]}")},
  };
}

// For each text and each of two option sets, the test finds the full estimate. It then checks that
// a budget equal to it passes, that one byte less fails with ErrTooLarge, and that a 4096-byte
// budget stops the reading close to the budget.
TEST(Decode, BudgetOfTheDecodedValue) {
  for (const auto& c : BudgetCases()) {
    SCOPED_TRACE(c.name);
    std::size_t bytes = 0;
    // options is a fresh copy on each pass, so the max_bytes set below carries through the steps
    // of one pass but not into the next option set.
    for (auto options : {DecodeOptions{.bytes = &bytes},
                         DecodeOptions{.numbers_as_double = true, .keep_inexact_numbers = true, .bytes = &bytes}}) {
      // Without a budget: the estimate of the whole value.
      auto whole = Decode(c.text, options);
      ASSERT_TRUE(whole.ok()) << whole.error().message();
      const std::size_t all = bytes;
      // Requiring at least half the text size keeps the estimate from being near zero for texts of
      // many small values.
      EXPECT_GE(all, c.text.size() / 2);
      // A budget it fits in changes nothing.
      options.max_bytes = all;
      auto fits = Decode(c.text, options);
      ASSERT_TRUE(fits.ok());
      EXPECT_EQ(*fits, *whole);
      // bytes is written by each Decode, so after the fitting decode it must again equal the full
      // estimate.
      EXPECT_EQ(bytes, all);
      // One byte less: the reading ends as soon as it passes the budget.
      options.max_bytes = all - 1;
      auto over = Decode(c.text, options);
      ASSERT_FALSE(over.ok());
      EXPECT_TRUE(over.error().Is(ErrTooLarge()));
      EXPECT_EQ(over.error().message(), "exceeded max size");
      // A small budget: what was built stays near it, whatever the text.
      options.max_bytes = 4096;
      ASSERT_FALSE(Decode(c.text, options).ok());
      // The slack is 2 KiB past the budget. Texts over 100000 bytes are the single long strings,
      // whose one value is counted whole before the budget check fails, so they get their own size
      // plus 64 more.
      EXPECT_LE(bytes, 4096u + 2 * 1024 + (c.text.size() > 100000 ? c.text.size() + 64 : 0));
    }
  }
  // The value that passes the budget is counted whole and built not at all:
  // a name of invalid bytes counts three times its length (each reads as
  // U+FFFD), and nothing after it is counted.
  const std::string invalid(200, '\xff');
  for (const std::string& text : {R"({"a":1,")" + invalid + R"(":2,"b":3})",
                                  R"(["a",")" + invalid + R"(","b"])"}) {
    std::size_t before_it = 0, counted = 0;
    // find gives the position just after the opening quote of the invalid name. Going back two
    // bytes drops the comma and the quote, leaving {"a":1 or ["a", which are then closed to
    // measure the estimate of everything before the invalid text.
    ASSERT_TRUE(Decode(text.substr(0, text.find(invalid) - 2) + (text[0] == '{' ? "}" : "]"),
                       {.bytes = &before_it})
                    .ok());
    Json partial;
    // A budget of one byte more than the part before means the invalid string is the value that
    // crosses it.
    ASSERT_TRUE(Decode(text, {.max_bytes = before_it + 1, .bytes = &counted, .partial = &partial})
                    .error()
                    .Is(ErrTooLarge()));
    // Each 0xff byte reads as a three-byte replacement character, so the invalid string alone
    // counts at least 600 bytes. The upper bound shows that nothing after it adds more than a
    // small overhead.
    EXPECT_GT(counted, before_it + 3 * invalid.size());
    EXPECT_LE(counted, before_it + 3 * invalid.size() + 256);
    // Only the member or element before the invalid string is in partial; the invalid string
    // itself was never built.
    EXPECT_EQ(partial.size(), 1u) << partial.dump();
  }
  // The other readers take the budget too; errors before it stay theirs.
  DecodeOptions small{.max_bytes = 1000};
  // The ordered and keep-numbers readers fail with the same error kind under a 1000-byte budget.
  EXPECT_TRUE(DecodeOrdered(Repeated("[", "{}", 100, "]"), small).error().Is(ErrTooLarge()));
  EXPECT_TRUE(DecodeKeepNumbers(Repeated("[", "1", 100, "]"), small).error().Is(ErrTooLarge()));
  // A syntax error or trailing data met within the budget keeps its own message and kind instead
  // of becoming a size error.
  EXPECT_EQ(Decode("[{},{}", small).error().message(), "unexpected end of JSON input");
  EXPECT_TRUE(Decode("[{},{}] x", small).error().Is(ErrTrailingData()));
}

// A reading that fails can leave what it built, for a caller that answers
// from what came before the failure.
TEST(Decode, WhatAFailedReadingBuilt) {
  // The same partial is reused across decodes. Each failed reading overwrites it, so no earlier
  // result survives.
  Json partial;
  // The 1000 empty objects between id and after are enough to pass the 4096-byte budget, so
  // reading stops before after.
  const std::string text = R"({"id":7,"pad":)" + Repeated("[", "{}", 1000, "]") + R"(,"after":1})";
  EXPECT_TRUE(Decode(text, {.max_bytes = 4096, .partial = &partial}).error().Is(ErrTooLarge()));
  ASSERT_TRUE(partial.is_object());
  EXPECT_EQ(partial["id"], 7);
  EXPECT_FALSE(partial.contains("after"));
  // The failure here is the broken literal, not the budget. partial keeps the members read before
  // it, and the earlier partial is gone.
  EXPECT_FALSE(Decode(R"({"id":"x","a":tru})", {.partial = &partial}).ok());
  EXPECT_EQ(partial, (Json{{"id", "x"}}));
  // An empty document builds nothing, and partial is left null.
  EXPECT_FALSE(Decode("", {.partial = &partial}).ok());
  EXPECT_TRUE(partial.is_null());
  // A string or number is left whole or not at all; an object or array is
  // left as far as it was read. At every budget the reading passes, an id
  // that is an object is absent, empty, or whole.
  const std::string object_id = R"({"id":{"k0":"a value longer than a short string"},"me":2})";
  // The full value of id, which each cut-off partial id is compared against.
  const Json whole = *Decode(object_id);
  std::size_t all = 0;
  ASSERT_TRUE(Decode(object_id, {.bytes = &all}).ok());
  bool cut_inside = false;
  // Tries every budget below the full estimate. Each must fail, and wherever id appears in partial
  // it must be either an empty object or the complete one, never half a string.
  for (std::size_t budget = 1; budget < all; ++budget) {
    SCOPED_TRACE(budget);
    ASSERT_TRUE(Decode(object_id, {.max_bytes = budget, .partial = &partial}).error().Is(ErrTooLarge()));
    if (!partial.is_object() || !partial.contains("id")) continue;
    EXPECT_TRUE(partial["id"] == Json::object() || partial["id"] == whole["id"]) << partial.dump();
    // Records that some budget cut the reading inside id's object, so the empty-object branch is
    // actually exercised.
    cut_inside = cut_inside || partial["id"] == Json::object();
  }
  EXPECT_TRUE(cut_inside);
}

TEST(Decode, TheEstimateFollowsTheHeap) {
  // The estimate is what bounds the memory of a reading: it may be above
  // what the heap gives the value, but never far below it.
  if (::kelvrin::testing::kSanitized) GTEST_SKIP() << "the sanitizers' allocators replace glibc's";
  for (const auto& c : BudgetCases()) {
    SCOPED_TRACE(c.name);
    std::size_t bytes = 0;
    // uordblks is the number of bytes in allocated blocks. The difference taken while v is alive
    // in the inner scope is the heap held by the decoded value.
    const std::size_t before = mallinfo2().uordblks;
    {
      auto v = Decode(c.text, {.numbers_as_double = true, .keep_inexact_numbers = true, .bytes = &bytes});
      ASSERT_TRUE(v.ok());
      const std::size_t heap = mallinfo2().uordblks - before;
      // The estimate must lie between three quarters and four times the measured heap.
      EXPECT_GE(bytes, heap * 3 / 4) << "heap " << heap;
      EXPECT_LE(bytes, heap * 4) << "heap " << heap;
    }
  }
}

TEST(Decode, NestingLimit) {
  // nested(2) is "[[]]", with depth levels of array.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly kMaxDepth levels is allowed. One more is refused by Decode, Compact, Valid and the
  // indenter alike.
  EXPECT_TRUE(Decode(nested(kMaxDepth)).ok());
  for (int depth : {kMaxDepth + 1, 100000}) {
    auto v = Decode(nested(depth));
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "exceeded max depth");
    EXPECT_FALSE(Compact(nested(depth)).ok());
    EXPECT_FALSE(Valid(nested(depth)));
  }
  EXPECT_FALSE(Indented(nested(kMaxDepth + 1)).ok());
  // Unterminated deep input fails cleanly too.
  EXPECT_FALSE(Decode(std::string(100000, '[')).ok());
  std::string objects;
  // kMaxDepth objects, each holding the next under "a", with 1 at the bottom. Objects count toward
  // the limit the same way arrays do.
  for (int i = 0; i < kMaxDepth; i++) objects += "{\"a\":";
  objects += '1';
  objects.append(kMaxDepth, '}');
  auto v = Decode(objects);
  ASSERT_TRUE(v.ok());
  // The input is already compact with one key per object, so the encoding must have exactly its
  // length.
  EXPECT_EQ(Encode(*v).size(), objects.size());
}

// Strict reading: a member named twice is refused wherever it is, names
// compared once unescaped; a lower nesting limit of its own; the first
// failure in reading order is the one told, and callers tell the kinds
// apart with Is().
TEST(Decode, StrictReading) {
  // Both strict options are set together, with a depth limit of 3 so the depth cases stay short.
  const DecodeOptions strict{.unique_names = true, .max_depth = 3};
  struct Case {
    std::string name;
    std::string in;
    // Syntax-error rows also set kind to nullptr, but they carry a message and so are expected to
    // fail.
    const Error* kind;  // nullptr: read fine
    std::string message;
  };
  const Case cases[] = {
      {"distinct names", R"({"a":1,"b":{"a":2},"c":[{"a":3}]})", nullptr, ""},
      {"same name", R"({"a":1,"a":1})", &ErrDuplicateName(), "duplicate field"},
      {"same name after escapes", R"({"ab":1,"\u0061\u0062":2})", &ErrDuplicateName(),
       "duplicate field"},
      {"same name in a nested object", R"([{"x":{"k":1,"k":2}}])", &ErrDuplicateName(),
       "duplicate field"},
      {"other case", R"({"a":1,"A":2})", nullptr, ""},
      {"duplicate before a syntax error", R"({"a":1,"a":2,})", &ErrDuplicateName(),
       "duplicate field"},
      {"syntax error before a duplicate", R"({"a":1,,"a":2})", nullptr,
       "invalid character ',' looking for beginning of object key string"},
      {"at the limit", "[[[]]]", nullptr, ""},
      {"past the limit", "[[[[]]]]", &ErrTooDeep(), "exceeded max depth"},
      {"past the limit, unterminated", "[{\"a\":[[", &ErrTooDeep(), "exceeded max depth"},
      {"trailing data", R"({"a":1} x)", &ErrTrailingData(),
       "invalid character 'x' after top-level value"},
      {"duplicate before trailing data", R"({"a":1,"a":2} x)", &ErrDuplicateName(),
       "duplicate field"},
  };
  for (const Case& c : cases) {
    auto plain = Decode(c.in, strict);
    auto ordered = DecodeOrderedKeepNumbers(c.in, strict);
    // Only a row with neither a kind nor a message is expected to decode.
    if (c.kind == nullptr && c.message.empty()) {
      EXPECT_TRUE(plain.ok()) << c.name << ": " << plain.error().message();
      EXPECT_TRUE(ordered.ok()) << c.name << ": " << ordered.error().message();
      continue;
    }
    ASSERT_FALSE(plain.ok()) << c.name;
    ASSERT_FALSE(ordered.ok()) << c.name;
    // Both readers must give the same message. Is() must be true for the row's kind and false for
    // every other kind, so a syntax error matches none of the three.
    for (const Error& err : {plain.error(), ordered.error()}) {
      EXPECT_EQ(err.message(), c.message) << c.name;
      for (const Error* kind : {&ErrDuplicateName(), &ErrTooDeep(), &ErrTrailingData()}) {
        EXPECT_EQ(err.Is(*kind), kind == c.kind) << c.name << " is " << kind->message();
      }
    }
  }
  // Without the options the last of a repeated name wins and the program's
  // own limit holds.
  EXPECT_TRUE(Decode(R"({"a":1,"a":2})").ok());
  // Four levels fail with max_depth 3 in strict reading, but succeed without it.
  EXPECT_TRUE(Decode("[[[[]]]]").ok());
  // A limit above the program's own does not raise it.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // max_depth only lowers the limit. kMaxDepth+1 levels still fail with ErrTooDeep even with a
  // limit five above kMaxDepth.
  EXPECT_TRUE(Decode(nested(kMaxDepth + 1), {.max_depth = kMaxDepth + 5}).error().Is(ErrTooDeep()));
}

TEST(Decode, StrictReadingKeepsNumberText) {
  // Strict options combine with number text: 1e400, which no double can hold, is kept as its text,
  // and so are -0, 1.50 and the long integer.
  auto v = DecodeOrderedKeepNumbers(R"({"z":1e400,"a":[-0,1.50,12345678901234567890]})",
                                    {.unique_names = true, .max_depth = 10});
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_TRUE(IsNumberText((*v)["z"]));
  EXPECT_EQ(NumberText((*v)["z"]), "1e400");
  // The ordered kind keeps z first, and each number comes out exactly as written.
  EXPECT_EQ(Encode(*v), R"({"z":1e400,"a":[-0,1.50,12345678901234567890]})");
}

TEST(NumberText, KeepsDigits) {
  // DecodeKeepNumbers keeps every number's text, so 1.50, 1E3, -0 and 2.0 encode unchanged while
  // the keys are still sorted.
  auto v = DecodeKeepNumbers(
      R"({"big":12345678901234567890,"f":1.50,"e":1E3,"neg":-0,"list":[1,2.0],"s":"7"})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_TRUE(IsNumberText((*v)["big"]));
  EXPECT_EQ(NumberText((*v)["f"]), "1.50");
  EXPECT_EQ(NumberText((*v)["neg"]), "-0");
  // A string holding digits is not a number text.
  EXPECT_FALSE(IsNumberText((*v)["s"]));
  EXPECT_EQ(Encode(*v),
            R"({"big":12345678901234567890,"e":1E3,"f":1.50,"list":[1,2.0],"neg":-0,"s":"7"})");
  // A number text made by hand encodes exactly as given.
  EXPECT_EQ(Encode(MakeNumberText("42.000")), "42.000");
  // For plain numbers, NumberText gives the encoder's form of the value. For a string it gives an
  // empty result.
  EXPECT_EQ(NumberText(Json(2.5)), "2.5");
  EXPECT_EQ(NumberText(Json(7)), "7");
  EXPECT_EQ(NumberText(Json("x")), "");
}

// Where the double is the same number, the encoder's form; where it is not,
// the number as written.
TEST(NumberOutText, DigitsADoubleWouldChangeStay) {
  // exact says whether the double read from the text writes back as the same decimal number. When
  // it is false, NumberOutText keeps the text as given.
  struct Case {
    const char* in;
    const char* want;
    bool exact;
  } cases[] = {
      {"12345678901234567890", "12345678901234567890", false},
      {"3.14159265358979323846264", "3.14159265358979323846264", false},
      {"9007199254740993", "9007199254740993", false},
      {"1e400", "1e400", false},
      {"-1e400", "-1e400", false},
      {"1e-400", "1e-400", false},
      {"0.1", "0.1", true},
      {"1.50", "1.5", true},
      {"15e-1", "1.5", true},
      {"1E2", "100", true},
      {"100", "100", true},
      {"-0", "-0", true},
      {"0.000", "0", true},
      // Exactly a double, but its shortest text is another number.
      {"12345678901234567168", "12345678901234567168", false},
      {"1e21", "1e+21", true},
      {"0.0000001", "1e-7", true},
      {"9007199254740992", "9007199254740992", true},
      {"1e999999999999999999", "1e999999999999999999", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumberOutText(c.in), c.want) << c.in;
    double d;
    // d is an out-parameter for the double that was read; only the returned flag is checked.
    EXPECT_EQ(DoubleWritesBack(c.in, &d), c.exact) << c.in;
  }
}

// A double that writes a number back need not be that number: 1e23 reads
// back from its double, which is 99999999999999991611392.
TEST(ExactDouble, OnlyWhereTheBinaryValueIsTheNumber) {
  // exact is true only where the decimal value equals the double's binary value. 1.5, -2.25 and
  // 2^-7 qualify, while 0.1 and 2.675 do not, even though their doubles write back as the same
  // text.
  struct Case {
    const char* in;
    bool exact;
  } cases[] = {
      {"1e23", false},
      {"1e300", false},
      {"0.1", false},
      {"0.10", false},
      {"2.675", false},
      {"9007199254740993", false},
      {"12345678901234567890", false},
      {"1E+400", false},
      {"1e-400", false},
      {"4.611686018427388e18", false},  // 2^62 is 4611686018427387904
      {"1.5", true},
      {"1.50", true},
      {"15e-1", true},
      {"-2.25", true},
      {"1e20", true},
      {"1e22", true},
      {"100", true},
      {"0", true},
      {"-0", true},
      {"0.000", true},
      {"9007199254740992", true},
      {"4611686018427387904", true},
      {"0.0078125", true},              // 2^-7
      {"5e-324", false},                // the smallest double is 4.94...e-324
      {"1.401298464324817e-45", false},
  };
  // Every row starts from d of zero; only the returned flag is compared.
  for (const auto& c : cases) {
    double d = 0;
    EXPECT_EQ(ExactDouble(c.in, &d), c.exact) << c.in;
  }
}

// The comparison is on decimal value, so trailing zeros, exponent spelling and sign of zero do not
// matter. Exponents longer than any machine integer must still be compared exactly, as in the
// 30-digit cases.
TEST(SameNumberText, ComparesDecimalValues) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"1.50", "15e-1", true},
      {"0", "-0.00", true},
      {"1e23", "100000000000000000000000", true},
      {"1e23", "1e+23", true},
      {"0.10", "0.1", true},
      {"1e23", "99999999999999991611392.00", false},
      {"1.234", "1.23", false},
      {"-1", "1", false},
      {"1E+400", "1e400", true},
      {"1e400", "1e401", false},
      // Exponents of any length, compared exactly.
      {"1e1000000000000", "1e10000000000000", false},
      {"1e1000000000000", "10e999999999999", true},
      {"1e123456789012345678901234567890", "1e123456789012345678901234567890", true},
      {"1e123456789012345678901234567890", "1e123456789012345678901234567891", false},
      {"1e123456789012345678901234567890", "100e123456789012345678901234567888", true},
      {"1e-123456789012345678901234567890", "0.01e-123456789012345678901234567888", true},
      {"1e-123456789012345678901234567890", "1e123456789012345678901234567890", false},
      {"1e1000000000000000000", "10e999999999999999999", true},  // 10^18 from both sides
      {"1e999999999999999999", "0.1e1000000000000000000", true},
      {"1e0000000000000000000000000000005", "1e5", true},
      {"0e123456789012345678901234567890", "0", true},
  };
  // Each pair is tested in the order given.
  for (const auto& c : cases) EXPECT_EQ(SameNumberText(c.a, c.b), c.same) << c.a << " " << c.b;
}

// The integer part is truncated toward zero and written without an exponent. A negative number
// whose magnitude is below one gives "0" with no sign.
TEST(IntegerPart, DropsTheFractionOnly) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"9007199254740993", "9007199254740993"},
      {"12345678901234567890", "12345678901234567890"},
      {"2.9", "2"},
      {"-2.7", "-2"},
      {"-0.5", "0"},
      {"15e-1", "1"},
      {"1e3", "1000"},
      {"1.5e1", "15"},
      {"0", "0"},
      {"1E+400", std::nullopt},  // more digits than asked for
      {"1e-123456789012345678901234567890", "0"},
      {"-5e-123456789012345678901234567890", "0"},
      {"1e123456789012345678901234567890", std::nullopt},
  };
  // nullopt comes back for a number whose integer part would be too long, including exponents of
  // 400 or more.
  for (const auto& c : cases) EXPECT_EQ(IntegerPart(c.in), c.want) << c.in;
}

// Text that is no JSON number is no number to any helper: never the same
// (not even as itself), never exact, without integer part, rounding or
// canonical text.
TEST(NumberHelpers, TextThatIsNoNumberIsNoNumber) {
  // Each text is close to a number but breaks the JSON grammar: leading zeros, a missing digit
  // around the point or exponent, a plus sign, surrounding spaces, words, or text after a number
  // too large for a double.
  const char* const texts[] = {"1.2.3", ".5", "01", "1.", "-", "-.5", "+1", "1e", "1e+", "1E-",
                               "00", "-01", "1.e3", "0x1", " 1", "1 ", "", "x", "1e5.5", "--1",
                               "Infinity", "NaN", "1_000",
                               // a number out of a double's range with text after it
                               "1e999-------------------------", "-1e400x", "1e-999.5"};
  // Every helper must refuse each text, and SameNumberText must refuse it even when it is compared
  // with itself.
  for (const char* t : texts) {
    double d = 0;
    EXPECT_FALSE(SameNumberText(t, t)) << t;
    EXPECT_FALSE(SameNumberText(t, "1")) << t;
    EXPECT_FALSE(SameNumberText("1", t)) << t;
    EXPECT_FALSE(ExactDouble(t, &d)) << t;
    EXPECT_FALSE(DoubleWritesBack(t, &d)) << t;
    EXPECT_EQ(IntegerPart(t), std::nullopt) << t;
    EXPECT_EQ(RoundedDecimals(t, 2, 64), std::nullopt) << t;
    EXPECT_EQ(CanonicalNumberText(t), std::nullopt) << t;
  }
  // Their neighbours that are numbers.
  for (const char* t : {"1.2", "0.5", "0", "-0", "1.0", "1e3", "1E+3", "-1e-3", "0e0"}) {
    double d = 0;
    EXPECT_TRUE(SameNumberText(t, t)) << t;
    // Each valid number is exact or writes back, and has an integer part.
    EXPECT_TRUE(ExactDouble(t, &d) || DoubleWritesBack(t, &d)) << t;
    EXPECT_TRUE(IntegerPart(t).has_value()) << t;
  }
}

// Rounded on the decimal digits, never through a double (whose 2.675 is
// 2.67499999999999982236431605997495353221893310546875).
TEST(RoundedDecimals, RoundsTheDecimalTextTiesAwayFromZero) {
  // max is the longest result allowed in characters, sign included. Rounding uses the decimal
  // digits, with ties away from zero.
  struct Case {
    const char* in;
    int places;
    size_t max;
    std::optional<std::string> want;
  } cases[] = {
      {"1.234", 2, 64, "1.23"},
      {"1.235", 2, 64, "1.24"},
      {"2.675", 2, 64, "2.68"},
      {"-1.235", 2, 64, "-1.24"},
      {"1.2349999999999999999999", 2, 64, "1.23"},
      {"2.5", 2, 64, "2.50"},
      {"0.001", 2, 64, "0.00"},
      {"-0.001", 2, 64, "-0.00"},
      {"0.005", 2, 64, "0.01"},
      {"1e-400", 2, 64, "0.00"},
      {"-0", 2, 64, "0.00"},
      {"0e7", 2, 64, "0.00"},
      {"9.995", 2, 64, "10.00"},
      {"-99.995", 2, 64, "-100.00"},
      {"0.5", 0, 64, "1"},
      {"0.4", 0, 64, "0"},
      {"12.5e-1", 1, 64, "1.3"},
      {"1e23", 2, 64, "100000000000000000000000.00"},
      {"12345678901234567890.5", 2, 64, "12345678901234567890.50"},
      {"1e60", 2, 64, std::string("1") + std::string(60, '0') + ".00"},
      {"1e61", 2, 64, std::nullopt},  // 65 characters
      {"9.995", 2, 4, std::nullopt},  // rounds up to 10.00
      {"9.994", 2, 4, "9.99"},
      {"-1e60", 2, 64, std::nullopt},
      {"1E+400", 2, 64, std::nullopt},
      {"1e1000000000000", 2, 64, std::nullopt},
      {"1e123456789012345678901234567890", 2, 64, std::nullopt},
      {"-1e-123456789012345678901234567890", 2, 64, "-0.00"},
      {"abc", 2, 64, std::nullopt},
  };
  // For example, "1e60" with two places is 1, sixty zeros, a point and two zeros, which is 64
  // characters and fits. "1e61" needs 65, and "-1e60" adds a sign to reach 65, so both give
  // nullopt. "9.995" rounds to "10.00", 5 characters, which is over the 4 allowed.
  for (const auto& c : cases) EXPECT_EQ(RoundedDecimals(c.in, c.places, c.max), c.want) << c.in;
}

// Texts of one value give one text, laid out as the encoder lays out a
// double.
TEST(CanonicalNumberText, OneTextPerValue) {
  // Every text in a row must map to the same canonical text. A number beyond a double's range or
  // precision keeps its digits, and its exponent is recalculated at any length.
  struct Case {
    std::vector<const char*> texts;
    std::optional<std::string> want;
  } cases[] = {
      {{"1e400", "1E+400", "10e399", "0.1e401", "1.000e400"}, "1e+400"},
      {{"12345678901234567890", "12345678901234567890.0", "1234567890123456789e1"}, "12345678901234567890"},
      {{"1e23", "100000000000000000000000", "1E23"}, "1e+23"},
      {{"1e20", "100000000000000000000"}, "100000000000000000000"},
      {{"1.50", "15e-1", "1.5"}, "1.5"},
      {{"-0", "0", "0.00", "-0e5"}, "0"},
      {{"-2.50e0", "-2.5"}, "-2.5"},
      {{"0.000001", "1e-6"}, "0.000001"},
      {{"0.0000001", "1e-7"}, "1e-7"},
      {{"3.14159265358979323846264"}, "3.14159265358979323846264"},
      {{"-1.2345e-400"}, "-1.2345e-400"},
      {{"1e123456789012345678901234567890", "10e123456789012345678901234567889"},
       "1e+123456789012345678901234567890"},
      {{"-0.0012e-123456789012345678901234567890"}, "-1.2e-123456789012345678901234567893"},
      {{"1e1000000000000", "0.001e1000000000003"}, "1e+1000000000000"},
      {{"x", ""}, std::nullopt},
  };
  // Unlike Encode of -0.0, the canonical text of every zero, negative ones included, is "0".
  for (const auto& c : cases) {
    for (const char* t : c.texts) EXPECT_EQ(CanonicalNumberText(t), c.want) << t;
  }
}

// With exact_doubles, a number becomes a double only when that double is the decimal value and
// writes back as the same text. The rest stay as text, including 2^63, whose double is exact but
// whose shortest text differs.
TEST(Decode, ExactDoublesKeepEveryOtherNumberAsText) {
  auto v = Decode(R"([1e23,0.1,1.5,1e20,7,9223372036854775808])",
                  {.numbers_as_double = true, .keep_inexact_numbers = true, .exact_doubles = true});
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(IsNumberText((*v)[0]));
  EXPECT_EQ(NumberText((*v)[0]), "1e23");
  EXPECT_TRUE(IsNumberText((*v)[1]));
  EXPECT_TRUE((*v)[2].is_number_float());
  EXPECT_TRUE((*v)[3].is_number_float());
  EXPECT_TRUE((*v)[4].is_number());
  EXPECT_TRUE(IsNumberText((*v)[5]));  // exactly a double, whose shortest text is another number
  // 1e20 was turned into a double, so it encodes in the encoder's decimal layout, while 1e23 and
  // 0.1 keep their written form.
  EXPECT_EQ(Encode(*v), "[1e23,0.1,1.5,100000000000000000000,7,9223372036854775808]");
}

// With keep_inexact_numbers, only numbers a double would change stay text. 1.50 reads as the
// double 1.5 and loses its trailing zero, while the others keep their digits.
TEST(Decode, KeepInexactNumbersAsText) {
  auto v = Decode(R"({"big":12345678901234567890,"pi":3.14159265358979323846264,"f":1.50,"huge":1e400})",
                  {.numbers_as_double = true, .keep_inexact_numbers = true});
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_TRUE(IsNumberText((*v)["big"]));
  EXPECT_TRUE(IsNumberText((*v)["pi"]));
  EXPECT_TRUE(IsNumberText((*v)["huge"]));
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_EQ(Encode(*v),
            R"({"big":12345678901234567890,"f":1.5,"huge":1e400,"pi":3.14159265358979323846264})");
  // DecodeOrderedKeepNumbers keeps every number text, 1.50 included, and keeps key order.
  auto ordered = DecodeOrderedKeepNumbers(R"({"z":12345678901234567890123,"a":1.50})");
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(Encode(*ordered), R"({"z":12345678901234567890123,"a":1.50})");
}

// Raw JSON is written verbatim inside the record, without sorting or reformatting its numbers. It
// is a separate marker from number text.
TEST(RawJSON, WrittenAsGivenInsideRecords) {
  OrderedJson rec = OrderedJson::object();
  rec["z"] = 1;
  rec["data"] = MakeRawJSON(R"({"b":1.50,"a":[12345678901234567890]})");
  EXPECT_EQ(Encode(rec), R"({"z":1,"data":{"b":1.50,"a":[12345678901234567890]}})");
  EXPECT_FALSE(IsNumberText(MakeRawJSON("[]")));
}

// Compact works on tokens. It removes whitespace and keeps number text, existing escapes and key
// order, escapes the HTML characters by default, and replaces invalid UTF-8.
TEST(Compact, TokenLevel) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" { \"b\" : 1.50 , \"a\" : [ 1 , 2e3 ] } ", R"({"b":1.50,"a":[1,2e3]})"},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"\"<a&b>\"", R"("\u003ca\u0026b\u003e")"},
      {"\"\\u003c kept \\n\"", R"("\u003c kept \n")"},
      {"\"sep\u2028\"", R"("sep\u2028")"},
      {"\"bad\xff\"", R"("bad\ufffd")"},
      {"12345678901234567890123", "12345678901234567890123"},
  };
  for (const auto& c : cases) {
    auto got = Compact(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // The second argument turns off HTML escaping.
  auto plain = Compact("\"<&>\"", false);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "\"<&>\"");
  // A syntax error fails instead of producing text.
  EXPECT_FALSE(Compact("{\"a\":}").ok());
}

// The indenter keeps key order and number text, puts empty containers on one line, puts a space
// after each colon, and escapes the HTML characters.
TEST(Indent, TokenLevel) {
  auto got = Indented(R"({"z":1.50,"a":[1,{},[],{"k":"<v>"}],"e":{}})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got,
            "{\n"
            "  \"z\": 1.50,\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {},\n"
            "    [],\n"
            "    {\n"
            "      \"k\": \"\\u003cv\\u003e\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {}\n"
            "}");
  // The prefix goes after every newline but not before the first line, followed by one indent
  // string for each level.
  auto prefixed = Indented("[1, [2]]", ">", "\t", true);
  ASSERT_TRUE(prefixed.ok());
  EXPECT_EQ(*prefixed, "[\n>\t1,\n>\t[\n>\t\t2\n>\t]\n>]");
  // A scalar is written without its surrounding whitespace and without a trailing newline.
  auto scalar = Indented("  \"x\"  ");
  ASSERT_TRUE(scalar.ok());
  EXPECT_EQ(*scalar, "\"x\"");
  auto bad = Indented("[1,2");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unexpected end of JSON input");
}

// The document is already compact with its escapes as Compact writes them, so compacting the
// indented form must rebuild it byte for byte.
TEST(Indent, RoundTripsThroughDecode) {
  const char* doc = R"({"a":[1,2,3],"b":{"c":"d\u00e9","e":[true,false,null]},"f":-1.5e-3})";
  auto indented = Indented(doc);
  ASSERT_TRUE(indented.ok());
  auto compact = Compact(*indented);
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact, doc);
  // Decoding the original and the indented form must give equal values.
  auto a = Decode(doc);
  auto b = Decode(*indented);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace kelvrin::jsontext

namespace kelvrin::jsontext {
namespace {

// Mutated documents: every entry point must agree on validity and never
// crash; indenting and compacting must give the same tokens.
TEST(Robustness, MutatedDocumentsAgree) {
  // The seed holds every token kind, escapes, a non-ASCII name and HTML characters, so mutations
  // can break each of them.
  const std::string seed =
      R"({"a":[1,-2.5e3,true,false,null,"x\u00e9\n<&>"],"b":{"c":{}},"d":[[],[0]],"é":"\t"})";
  // The alphabet mixes JSON syntax characters, literal letters, whitespace, a two-byte UTF-8
  // sequence and an invalid byte. The sizeof minus 1 below leaves out the terminating NUL.
  const char alphabet[] = "{}[],:\"\\u0123456789.eE+-tfnlrsa \n\xc3\xa9\xff";
  unsigned state = 12345;
  // A linear congruential generator with a fixed seed, so every run makes the same 3000 documents.
  // The shift and mask give values from 0 to 32767.
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7fff;
  };
  int valid = 0;
  for (int round = 0; round < 3000; round++) {
    std::string doc = seed;
    int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; e++) {
      // at can equal the size, which only an insert can use. Erase and replace skip that position
      // and leave the document as it is.
      size_t at = next() % (doc.size() + 1);
      char c = alphabet[next() % (sizeof alphabet - 1)];
      switch (next() % 3) {
        case 0: doc.insert(doc.begin() + static_cast<long>(at), c); break;
        case 1: if (at < doc.size()) doc.erase(at, 1); break;
        default: if (at < doc.size()) doc[at] = c; break;
      }
    }
    // Valid sets the expected outcome, and both decoders, Compact and the indenter must agree with
    // it.
    bool ok = Valid(doc);
    EXPECT_EQ(Decode(doc).ok(), ok) << doc;
    EXPECT_EQ(DecodeKeepNumbers(doc).ok(), ok) << doc;
    auto compact = Compact(doc);
    auto indented = Indented(doc);
    ASSERT_EQ(compact.ok(), ok) << doc;
    ASSERT_EQ(indented.ok(), ok) << doc;
    if (!ok) continue;
    valid++;
    // Compacting the indented text must give the same tokens as compacting the mutated document
    // directly.
    auto again = Compact(*indented);
    ASSERT_TRUE(again.ok()) << *indented;
    EXPECT_EQ(*again, *compact) << doc;
    // Number texts survive a decode and encode unchanged.
    EXPECT_EQ(Encode(*DecodeKeepNumbers(*compact)), Encode(*DecodeKeepNumbers(doc)));
  }
  // Guards against mutations so damaging that the valid branch would almost never run.
  EXPECT_GT(valid, 100);
}

}  // namespace
}  // namespace kelvrin::jsontext

namespace kelvrin::jsontext {
namespace {

// Builds n copies of open, then inner, then n copies of close. Deep("[", "1", "]", 2) is "[[1]]".
std::string Deep(std::string_view open, std::string_view inner, std::string_view close, int n) {
  std::string doc;
  for (int i = 0; i < n; i++) doc += open;
  doc += inner;
  for (int i = 0; i < n; i++) doc += close;
  return doc;
}

// A copy of a value nested to the limit, made on a small stack, encodes as
// the value does; the ordered kind keeps its key order.
TEST(Copy, DeepValuesWithoutRecursion) {
  // In the second document each level adds one array, and the inner object with its array adds two
  // more, which reaches kMaxDepth.
  const int depth = kMaxDepth - 2;  // room for the value inside
  const std::string docs[] = {
      Deep(R"({"b":1,"a":)", R"("x")", "}", depth),
      Deep("[true,", R"({"z":null,"y":[1.5,"s"]})", "]", depth),
      R"({"n":12345678901234567890,"e":[],"o":{}})",
  };
  for (const std::string& doc : docs) {
    auto value = DecodeKeepNumbers(doc);
    auto ordered = DecodeOrderedKeepNumbers(doc);
    ASSERT_TRUE(value.ok() && ordered.ok());
    std::string copied, copied_ordered;
    // Copy and Encode run on a small stack for values this deep, so the run fails if either goes
    // one stack frame per level. RunOnSmallStack reports whether the body finished.
    ASSERT_TRUE(testing::RunOnSmallStack([&] {
      copied = Encode(Copy(*value));
      copied_ordered = Encode(Copy(*ordered));
    }));
    EXPECT_EQ(copied, Encode(*value));
    EXPECT_EQ(copied_ordered, Encode(*ordered));
    // Compacting the ordered copy's encoding must match the compacted input, which shows both key
    // order and number text were kept.
    EXPECT_EQ(*Compact(copied_ordered), *Compact(doc));
  }
}

// The streamed writers hand over the same text as the whole ones, in
// pieces of bounded size; invalid input writes nothing; a failing sink
// ends the writing with its error.
TEST(Streamed, SameTextInPieces) {
  // 1500 nested objects, each with k and a, ending in an array with a number text. The indented
  // output runs to several megabytes.
  const std::string doc = Deep(R"({"k":"<v>","a":)", "[1,2.50]", "}", 1500);
  std::vector<size_t> sizes;
  std::string text;
  // Records each piece's size and joins the pieces. Returning an empty Error lets the writing go
  // on.
  auto sink = [&](std::string_view piece) {
    sizes.push_back(piece.size());
    text.append(piece);
    return Error();
  };
  ASSERT_FALSE(IndentStreamed(doc, sink));
  EXPECT_EQ(*Compact(text), *Compact(doc));
  // The third level's members sit six spaces in, and the value of k is written HTML-escaped.
  EXPECT_NE(text.find("\n      \"k\": \"\\u003cv\\u003e\",\n"), std::string::npos);
  EXPECT_GT(sizes.size(), 10u);
  // No piece may exceed 128 KiB, however large the whole text is.
  for (size_t n : sizes) EXPECT_LE(n, size_t{128 * 1024});

  sizes.clear();
  text.clear();
  auto value = Decode(doc);
  ASSERT_TRUE(value.ok());
  ASSERT_FALSE(EncodeStreamed(*value, {.indent = 2}, sink));
  // The streamed encoding must equal the whole encoding with the same options.
  EXPECT_TRUE(text == Encode(*value, {.indent = 2}));
  EXPECT_GT(sizes.size(), 10u);
  for (size_t n : sizes) EXPECT_LE(n, size_t{128 * 1024});

  sizes.clear();
  // The document is checked before anything is written, so an invalid one calls the sink zero
  // times.
  EXPECT_EQ(IndentStreamed("[1,", sink).message(), "unexpected end of JSON input");
  EXPECT_TRUE(sizes.empty());

  int calls = 0;
  // A sink that fails on every call; the writer must stop after the first call and return that
  // error.
  auto failing = [&](std::string_view) {
    calls++;
    return Error("closed pipe");
  };
  EXPECT_EQ(IndentStreamed(doc, failing).message(), "closed pipe");
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_EQ(EncodeStreamed(*value, {.indent = 2}, failing).message(), "closed pipe");
  EXPECT_EQ(calls, 1);
}

// The indenter checks a document before it writes: one nested past the
// limit, anywhere, is refused with nothing written (its cost is one reading),
// and one within the limit is written in pieces of bounded size however
// large its indented text grows (depth times size).
TEST(Streamed, DeepDocumentsRefusedBeforeWritingAndWrittenInPieces) {
  const int deep = 9990;
  std::string late = "[";
  // One outer bracket, then a deep first element, then a second element of kMaxDepth levels. With
  // the outer bracket, the second element is one level past the limit at the very end of the text.
  late += Deep("[", "1", "]", deep);
  late += ",";
  late += Deep("[", "", "]", kMaxDepth);
  late += "]";
  // Nested arrays `deep` levels down to an empty one, as indented by two
  // spaces a level: the lines down, "[]", the lines back up.
  const size_t n = deep;
  // Level k of the n-1 opening lines takes 2k spaces, a bracket and a newline. The innermost "[]"
  // takes 2n bytes, and each closing line takes a newline, 2k spaces and a bracket. For n=3 that
  // is 4 + 12 + 2 = 18, the length of the three-level indented text.
  const size_t deep_bytes = 4 * (n - 2) * (n - 1) / 2 + 6 * (n - 1) + 2;
  struct Case {
    const char* name;
    std::string doc;
    // Rows with an error must write nothing. The written row must produce exactly bytes bytes.
    const char* error;  // nullptr: written
    size_t bytes;
  } cases[] = {
      {"one level past the limit", Deep("[", "", "]", kMaxDepth + 1), "exceeded max depth", 0},
      {"past the limit at the end of a deep document", late, "exceeded max depth", 0},
      {"deep and cut short", std::string(kMaxDepth, '['), "unexpected end of JSON input", 0},
      {"deep and broken at the end", Deep("[", "", "]", deep) + "x", "invalid character 'x' after top-level value", 0},
      {"9,990 levels of 2 bytes", Deep("[", "", "]", deep), nullptr, deep_bytes},
  };
  // Each row gets fresh counters, and its sink counts pieces, total bytes and the largest piece.
  for (const Case& c : cases) {
    size_t pieces = 0, bytes = 0, largest = 0;
    auto sink = [&](std::string_view piece) {
      pieces++;
      bytes += piece.size();
      largest = std::max(largest, piece.size());
      return Error();
    };
    Error err = IndentStreamed(c.doc, sink);
    if (c.error != nullptr) {
      EXPECT_EQ(err.message(), c.error) << c.name;
      // The error comes before the first piece, even when it is at the end of a deep document.
      EXPECT_EQ(pieces, 0u) << c.name;
      continue;
    }
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(bytes, c.bytes) << c.name;
    // The indented text here is about 200 MB, so the 128 KiB bound on pieces shows it is handed
    // over in many bounded pieces.
    EXPECT_LE(largest, size_t{128 * 1024}) << c.name;
    // A sink that fails ends the writing at its first piece.
    int calls = 0;
    auto failing = [&](std::string_view) {
      calls++;
      return Error("closed pipe");
    };
    // Even for the large valid document, the first failing piece ends the writing, with one call.
    EXPECT_EQ(IndentStreamed(c.doc, failing).message(), "closed pipe") << c.name;
    EXPECT_EQ(calls, 1) << c.name;
  }
}

}  // namespace
}  // namespace kelvrin::jsontext
