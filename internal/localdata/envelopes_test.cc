/*
 * Table tests that fix how a page body becomes items, a next cursor and a has-more flag, which
 * bodies count as an empty page, how an explicit has-more flag is found, how a cursor is read from
 * a next URL, and which fields count as a zero count. Each TEST works on literal bodies alone, and
 * the cursor tests all pass "page" as the loop's cursor parameter.
 */
#include "internal/localdata/envelopes.h"

#include <gtest/gtest.h>

namespace kelvrin::localdata {

namespace {

// Rules these cases pin down: a non-empty cursor forces has_more true even against
// "has_more":false. A cursor inside a "data" wrapper wins over the outer one, which is used only
// as a fallback. A lone array beside "errors" is taken, but two arrays side by side give no items.
// A numeric or empty cursor counts as none. A cursor under "meta" is found, but one under an
// unrelated member is not.
TEST(PageEnvelopes, ItemsCursorsAndHasMore) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> items;
    std::string cursor;
    bool has_more;
  };
  // Items are kept as the raw JSON text of each element, so {"id":1} keeps its braces and "a"
  // keeps its quotes.
  const Case cases[] = {
      {"array of objects", R"([{"id":1},{"id":2}])", {R"({"id":1})", R"({"id":2})"}, "", false},
      {"array of strings", R"(["a","b"])", {R"("a")", R"("b")"}, "", false},
      {"empty array", "[]", {}, "", false},
      {"literal null", "null", {}, "", false},
      {"results with cursor", R"({"results":[{"id":1}],"next_cursor":"c1"})", {R"({"id":1})"},
       "c1", true},
      {"cursor forces has-more", R"({"results":[{"id":1}],"next_cursor":"c1","has_more":false})",
       {R"({"id":1})"}, "c1", true},
      {"has_more alone", R"({"items":[{"id":1}],"has_more":true})", {R"({"id":1})"}, "", true},
      {"wrapper with inner cursor and outer has_more",
       R"({"data":{"items":[{"id":1}],"next_cursor":"c1"},"has_more":true})", {R"({"id":1})"},
       "c1", true},
      {"wrapper falls back to the outer cursor",
       R"({"data":{"items":[{"id":1}]},"next_cursor":"c2"})", {R"({"id":1})"}, "c2", true},
      {"sibling beside errors", R"({"offers":[{"id":1}],"errors":[{"code":1}]})",
       {R"({"id":1})"}, "", false},
      {"two siblings", R"({"offers":[{"id":1}],"surveys":[{"id":2}]})", {}, "", false},
      {"links next page", R"({"data":[{"id":1}],"links":{"next":"https://h/x?page=3"}})",
       {R"({"id":1})"}, "3", true},
      {"links: page before cursor",
       R"({"data":[{"id":1}],"links":{"next":"https://h/x?cursor=abc&page=3"}})", {R"({"id":1})"},
       "3", true},
      {"links: after", R"({"data":[{"id":1}],"links":{"next":"/x?after=xyz"}})", {R"({"id":1})"},
       "xyz", true},
      {"relative next", R"({"data":[{"id":1}],"next":"/offers?page=4"})", {R"({"id":1})"}, "4",
       true},
      {"next word is not followable", R"({"data":[{"id":1}],"next":"abc"})", {R"({"id":1})"}, "",
       false},
      {"absolute next without query stops the search",
       R"({"data":[{"id":1}],"next":"https://h/x","next_url":"/x?page=9"})", {R"({"id":1})"}, "",
       false},
      {"next_url", R"({"data":[{"id":1}],"next_url":"/x?page[cursor]=p"})", {R"({"id":1})"}, "p",
       true},
      {"cursor inside meta", R"({"data":[{"id":1}],"meta":{"next_cursor":"m"}})",
       {R"({"id":1})"}, "m", true},
      {"cursor inside an unrelated member", R"({"data":[{"id":1}],"other":{"next_cursor":"m"}})",
       {R"({"id":1})"}, "", false},
      {"numeric cursor is none", R"({"data":[{"id":1}],"next_cursor":5})", {R"({"id":1})"}, "",
       false},
      {"empty cursor is none", R"({"data":[{"id":1}],"next_cursor":""})", {R"({"id":1})"}, "",
       false},
      {"scalar list under data is no item list", R"({"data":[1,2]})", {}, "", false},
  };
  for (const auto& c : cases) {
    // Every case passes "page". The "after" case shows another query name is still taken when
    // "page" is absent, and "page[cursor]" in next_url yields "p".
    PageItems got = extractPageItems(c.body, "page");
    EXPECT_EQ(got.items, c.items) << c.name;
    EXPECT_EQ(got.next_cursor, c.cursor) << c.name;
    EXPECT_EQ(got.has_more, c.has_more) << c.name;
  }
}

// Bodies that count as empty: an empty array; one empty array beside scalars; "data" null with
// "success" false or "status" "FAILED"; and a numeric zero count beside one null member, where
// "page" may also appear but "foo" may not. A bare "null", two empty arrays, a quoted "0" count or
// a non-empty list do not count.
TEST(PageEnvelopes, EmptyPages) {
  struct Case {
    std::string body;
    bool empty;
  };
  const Case cases[] = {
      {"[]", true},
      {R"({"items":[]})", true},
      {R"({"data":null,"success":false})", true},
      {R"({"data":null,"status":"FAILED"})", true},
      {R"({"total":0,"offers":null})", true},
      {R"({"count":0.0,"offers":null,"page":1})", true},
      {R"({"rows":[],"name":"x","n":3})", true},
      {R"({"data":{"items":[]}})", true},
      {"null", false},
      {"[1]", false},
      {R"({"data":null,"success":true})", false},
      {R"({"total":0,"a":null,"b":null})", false},
      {R"({"total":0,"offers":null,"foo":1})", false},
      {R"({"total":"0","offers":null})", false},
      {R"({"a":[],"b":[]})", false},
      {R"({"items":[{"id":1}]})", false},
      {"\"text\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isEmptyPageResponse(c.body), c.empty) << c.body;
}

// The pair is (value, found). An outer flag, camelCase "hasMore" included, wins over a nested
// "data" one. A cursor alone, a non-boolean value or an array body gives found false.
TEST(PageEnvelopes, ExplicitHasMore) {
  EXPECT_EQ(pageExplicitHasMore(R"({"data":{"has_more":false}})"), std::make_pair(false, true));
  EXPECT_EQ(pageExplicitHasMore(R"({"hasMore":true,"data":{"has_more":false}})"),
            std::make_pair(true, true));
  EXPECT_EQ(pageExplicitHasMore(R"({"next_cursor":"c"})"), std::make_pair(false, false));
  EXPECT_EQ(pageExplicitHasMore(R"({"has_more":"yes"})"), std::make_pair(false, false));
  EXPECT_EQ(pageExplicitHasMore("[]"), std::make_pair(false, false));
}

// A next URL is followable with a scheme in any letter case, a leading slash or a query mark. A
// bare word such as "abc" is not.
TEST(PageEnvelopes, NextURLs) {
  EXPECT_TRUE(isFollowableNextURL("HTTPS://h/x"));
  EXPECT_TRUE(isFollowableNextURL("/x"));
  EXPECT_TRUE(isFollowableNextURL("x?y"));
  EXPECT_FALSE(isFollowableNextURL("abc"));
  EXPECT_EQ(cursorFromNextURL("https://h/x?page=a%20b", "page"), "a b");
  // An empty value for the named parameter falls through to the "cursor" parameter, giving "c".
  EXPECT_EQ(cursorFromNextURL("https://h/x?page=&cursor=c", "page"), "c");
  // With a repeated parameter the first value wins, so "1" and not "2".
  EXPECT_EQ(cursorFromNextURL("https://h/x?page=1&page=2", "page"), "1");
  EXPECT_EQ(cursorFromNextURL("https://h/x?after=z", "after"), "z");
  // A bad percent escape, even in the path and not in the query, leaves no cursor at all.
  EXPECT_EQ(cursorFromNextURL("https://h/%zz?page=1", "page"), "");
  EXPECT_EQ(cursorFromNextURL("https://h/x?page=1#frag", "page"), "1");
}

// Only a numeric zero under a count-like name counts, so "0", "-0" and "0.0" match in any case of
// "total" or "count". A quoted zero, null, a nonzero value or the name "size" do not.
TEST(PageEnvelopes, ZeroCounts) {
  EXPECT_TRUE(isZeroCountField("total", "0"));
  EXPECT_TRUE(isZeroCountField("TotalCount", "-0"));
  EXPECT_TRUE(isZeroCountField("count", "0.0"));
  EXPECT_FALSE(isZeroCountField("total", "\"0\""));
  EXPECT_FALSE(isZeroCountField("total", "null"));
  EXPECT_FALSE(isZeroCountField("size", "0"));
  EXPECT_FALSE(isZeroCountField("total", "1"));
}

}  // namespace
}  // namespace kelvrin::localdata
