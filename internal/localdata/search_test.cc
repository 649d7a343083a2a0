/*
 * These tests exercise the search and analytics commands through a small command tree against a
 * test store, plus unit checks of result filtering and group-by field listing. Run adds both
 * commands to a fresh tree and appends --db pointing at the fixture's store, so every run reads
 * what Put wrote. Output is not a terminal here, so search prints JSON with provenance. Analytics
 * tests check the table and JSON layouts, grouping by field, aliases and how ties are ordered.
 */
#include "internal/localdata/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "internal/localdata/analytics.h"
#include "internal/localdata/localdata_testing.h"

namespace kelvrin::localdata {

namespace {

using ::testing::HasSubstr;

class LocalCmdTest : public ::testing::Test {
 protected:
  testing::TreeRun Run(std::vector<std::string> args) {
    testing::LocalTree tree;
    tree.Add(newSearchCmd(tree.flags()));
    tree.Add(newAnalyticsCmd(tree.flags()));
    // --db is appended after the test's own arguments, so every Run uses this store. Tests that
    // need another path build their own tree instead.
    args.push_back("--db");
    args.push_back(st_.path());
    return tree.Run(args);
  }
  void Put(const std::string& type, const std::string& id, const std::string& data) {
    // Upsert returns an error that is empty on success, so ASSERT_FALSE checks that the write
    // worked.
    ASSERT_FALSE(st_->Upsert(type, id, data));
  }
  testing::TestStore st_;
};

TEST_F(LocalCmdTest, SearchWithoutQueryPrintsHelp) {
  testing::LocalTree tree;
  tree.Add(newSearchCmd(tree.flags()));
  auto r = tree.Run({"search"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Search data using FTS5 full-text search"));
}

// The live source is refused before the store is opened, so the given path is never created.
TEST_F(LocalCmdTest, LiveSourceFailsBeforeOpening) {
  kelvrin::testing::TempDir dir;
  testing::LocalTree tree;
  tree.Add(newSearchCmd(tree.flags()));
  auto r = tree.Run({"search", "x", "--data-source", "live", "--db", dir.Join("none.db")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.message,
            "this API has no search endpoint. Use --data-source local or --data-source auto to "
            "search locally synced data");
  EXPECT_FALSE(kelvrin::testing::FileExists(dir.Join("none.db")));
}

TEST_F(LocalCmdTest, SearchJSONCarriesProvenance) {
  Put("offers", "1", R"({"id":"1","name":"golden apple"})");
  Put("surveys", "s", R"({"id":"s","title":"apple survey"})");
  // The extra word is ignored because only the first argument is the query. The default source is
  // "auto", so the note reaches stderr and the reason is "no_search_endpoint". No sync state
  // exists, so synced_at is absent.
  auto r = Run({"search", "apple", "extra-word"});
  ASSERT_EQ(r.status, 0) << r.message;
  EXPECT_THAT(r.err, HasSubstr("This API has no search endpoint. Searching local data.\n"));
  EXPECT_THAT(r.out, HasSubstr("\"reason\": \"no_search_endpoint\""));
  EXPECT_THAT(r.out, HasSubstr("\"resource_type\": \"search\""));
  EXPECT_THAT(r.out, HasSubstr("\"source\": \"local\""));
  EXPECT_THAT(r.out, HasSubstr("golden apple"));
  EXPECT_THAT(r.out, HasSubstr("apple survey"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("synced_at")));

  auto local = Run({"search", "apple", "--data-source", "local"});
  EXPECT_EQ(local.err.find("no search endpoint"), std::string::npos);
  EXPECT_THAT(local.out, HasSubstr("\"reason\": \"user_requested\""));
}

// Across all types the same text under two types prints once. With --type the same text stored
// under two ids of one type prints twice, since duplicates are only removed across types.
TEST_F(LocalCmdTest, DuplicatesAcrossTypesShowOnce) {
  const std::string text = R"({"id":"7","name":"twin record"})";
  Put("offers", "7", text);
  Put("rewards", "7", text);
  auto all = Run({"search", "twin"});
  size_t first = all.out.find("twin record");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(all.out.find("twin record", first + 1), std::string::npos) << all.out;

  Put("offers", "8", text);
  auto typed = Run({"search", "twin", "--type", "offers"});
  first = typed.out.find("twin record");
  EXPECT_NE(typed.out.find("twin record", first + 1), std::string::npos) << typed.out;
}

TEST_F(LocalCmdTest, LimitAndEmptyResults) {
  Put("offers", "1", R"({"id":"1","name":"kiwi one"})");
  // The blank name identifies nothing, so the result is dropped. The next record has an equally
  // blank name but carries "score", so it is kept even though the score is 0.
  Put("offers", "2", R"({"name":"   ","note":"kiwi blank"})");
  Put("offers", "3", R"({"name":"  ","score":0,"note":"kiwi scored"})");
  auto r = Run({"search", "kiwi"});
  EXPECT_THAT(r.out, HasSubstr("kiwi one"));
  EXPECT_THAT(r.out, HasSubstr("kiwi scored"));
  EXPECT_EQ(r.out.find("kiwi blank"), std::string::npos);
  // A limit of 0 gives an empty results array, while -1 removes the cap instead of failing.
  auto none = Run({"search", "kiwi", "--limit", "0"});
  EXPECT_THAT(none.out, HasSubstr("\"results\": []"));
  auto negative = Run({"search", "kiwi", "--limit", "-1"});
  EXPECT_EQ(negative.status, 0);
  EXPECT_THAT(negative.out, HasSubstr("kiwi one"));
}

// These cases check whitespace-only strings, a null "score", a non-string id, a slug inside
// "document", a "document" that is not an object, and input that is not a JSON object.
TEST(SearchResults, IdentifyingFields) {
  struct Case {
    const char* text;
    bool empty;
  } cases[] = {
      {R"({"id":5})", false},
      {R"({"name":"x"})", false},
      {R"({"name":" "})", true},
      {R"({"name":" ","score":null})", false},
      {R"({"title":null,"identifier":""})", true},
      {R"({"id":false})", false},
      {R"({"document":{"slug":"s"}})", false},
      {R"({"document":{"slug":""}})", true},
      {R"({"document":"slug"})", true},
      {R"([1,2])", true},
      {"not json", true},
      {R"({"other":1})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isNilOrEmpty(c.text), c.empty) << c.text;
}

TEST_F(LocalCmdTest, AnalyticsCounts) {
  Put("offers", "1", R"({"id":"1"})");
  Put("offers", "2", R"({"id":"2"})");
  Put("surveys", "1", R"({"id":"1"})");
  // The table lists types alphabetically. --type gives a single count, and an extra positional
  // argument is ignored.
  EXPECT_EQ(Run({"analytics"}).out,
            "Resource Type\tCount\n-------------\t-----\noffers\t2\nsurveys\t1\n");
  EXPECT_EQ(Run({"analytics", "--json"}).out, "{\n  \"offers\": 2,\n  \"surveys\": 1\n}\n");
  EXPECT_EQ(Run({"analytics", "--type", "offers"}).out, "offers: 2 records\n");
  EXPECT_EQ(Run({"analytics", "--type", "offers", "--json", "ignored-arg"}).out,
            "{\n  \"count\": 2,\n  \"resource_type\": \"offers\"\n}\n");
}

TEST_F(LocalCmdTest, GroupBy) {
  Put("offers", "1", R"({"id":"1","app_id":"a1","status":"live","payout":1000000})");
  Put("offers", "2", R"({"id":"2","app_id":"a1","status":null,"payout":2500000})");
  Put("offers", "3", R"({"id":"3","app_id":"a2","payout":1000000})");
  Put("offers", "4", R"({"id":"4","app_id":"a1","status":"live","payout":12})");

  // "app" is accepted as an alias of app_id.
  auto app = Run({"analytics", "--type", "offers", "--group-by", "app"});
  EXPECT_EQ(app.out, "app\tCount\n---\t-----\na1\t3\na2\t1\n");
  auto payout = Run({"analytics", "--type", "offers", "--group-by", "payout"});
  // Numeric values are grouped as numbers and printed in short float form, so 1000000 becomes
  // "1e+06".
  EXPECT_THAT(payout.out, HasSubstr("1e+06\t2\n"));
  EXPECT_THAT(payout.out, HasSubstr("2.5e+06\t1\n"));
  EXPECT_THAT(payout.out, HasSubstr("12\t1\n"));
  auto status = Run({"analytics", "--type", "offers", "--group-by", "status", "--json"});
  // A null status and a missing status fall into the same "<nil>" group, whose angle brackets are
  // escaped in JSON.
  EXPECT_THAT(status.out, HasSubstr("\"value\": \"\\u003cnil\\u003e\",\n    \"count\": 2"));
  auto top = Run({"analytics", "--type", "offers", "--group-by", "status", "--limit", "1"});
  EXPECT_EQ(top.out.substr(top.out.find("-----\n") + 6), "live\t2\n");

  // An unknown field fails with the list of valid fields found in the records, including the
  // alias.
  auto missing = Run({"analytics", "--type", "offers", "--group-by", "colour"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.message,
            "group-by field \"colour\" was not found in any offers record; valid group-by fields: "
            "app_id, id, payout, status (aliases: app)");

  // A type with no records prints only the header, or null with --json.
  auto empty = Run({"analytics", "--type", "nothing", "--group-by", "x"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "x\tCount\n---\t-----\n");
  EXPECT_EQ(Run({"analytics", "--type", "nothing", "--group-by", "x", "--json"}).out, "null\n");
}

// Groups of equal count come in the order of their first record in the
// store's listing: most recently updated first (updated_at as stored: text,
// then numbers, then none), ties by id. Records without the field join a
// "<nil>" group of null values where they stand, else come after all.
TEST_F(LocalCmdTest, GroupByTiesFollowTheListing) {
  // Trace for the first run: y, z and x each have two records. b and c share the second-newest
  // timestamp, after d, which lacks "g", so id order puts y before z, and then a gives x. Of the
  // single groups, u has a text timestamp, w a numeric one and v none. d's missing field sorts
  // "<nil>" after all the others.
  struct Record {
    const char* id;
    const char* data;
    std::optional<sqldb::BindValue> updated;  // nullopt: SQL NULL
  } records[] = {
      {"a", R"({"g":"x"})", std::string("2026-01-01T00:00:01Z")},
      {"b", R"({"g":"y"})", std::string("2026-01-01T00:00:03Z")},
      {"c", R"({"g":"z"})", std::string("2026-01-01T00:00:03Z")},
      {"d", R"({"other":1})", std::string("2026-01-01T00:00:05Z")},
      {"e", R"({"g":"x"})", std::string("2026-01-01T00:00:00Z")},
      {"f", R"({"g":"y"})", std::string("2026-01-01T00:00:00Z")},
      {"g", R"({"g":"z"})", std::string("2026-01-01T00:00:00Z")},
      {"k", R"({"g":"u"})", std::string("2026-01-01T00:00:00Z")},
      {"i", R"({"g":"w"})", int64_t{5}},
      {"j", R"({"g":"v"})", std::nullopt},
  };
  for (const auto& r : records) {
    Put("t", r.id, r.data);
    // The update result is stepped to its end before the next Put.
    auto set = st_->Query("UPDATE resources SET updated_at = ? WHERE resource_type = 't' AND id = ?",
                          {r.updated ? *r.updated : sqldb::BindValue{}, std::string(r.id)});
    ASSERT_TRUE(set.ok()) << set.error().message();
    while (set->Next()) {
    }
  }
  EXPECT_EQ(Run({"analytics", "--type", "t", "--group-by", "g"}).out,
            "g\tCount\n---\t-----\ny\t2\nz\t2\nx\t2\nu\t1\nw\t1\nv\t1\n<nil>\t1\n");
  // A null value newer than every other record puts "<nil>" first.
  Put("t", "h", R"({"g":null})");
  // h is newer than every other record and holds a null, so "<nil>" reaches a count of 2 and is
  // first in the listing, which places it first among the count-2 ties.
  auto set = st_->Query("UPDATE resources SET updated_at = '2026-01-01T00:00:09Z' WHERE id = 'h'");
  ASSERT_TRUE(set.ok());
  while (set->Next()) {
  }
  EXPECT_EQ(Run({"analytics", "--type", "t", "--group-by", "g"}).out,
            "g\tCount\n---\t-----\n<nil>\t2\ny\t2\nz\t2\nx\t2\nu\t1\nw\t1\nv\t1\n");
  EXPECT_EQ(Run({"analytics", "--type", "t", "--group-by", "g", "--limit", "3", "--json"}).out,
            "[\n  {\n    \"value\": \"\\u003cnil\\u003e\",\n    \"count\": 2\n  },\n  {\n    \"value\": \"y\",\n"
            "    \"count\": 2\n  },\n  {\n    \"value\": \"z\",\n    \"count\": 2\n  }\n]\n");
}

TEST(GroupByFields, List) {
  // Field names come out sorted and de-duplicated, and "none" is printed when there are none. An
  // alias is listed only when no field already has that name: "app" exists here, so only "user"
  // appears.
  auto text = [](std::vector<std::string> fields) {
    FieldNames names;
    for (const auto& f : fields) names.Add(f);
    return names.Text();
  };
  EXPECT_EQ(text({}), "none");
  EXPECT_EQ(text({"b", "a", "b"}), "a, b");
  EXPECT_EQ(text({"app", "app_id", "user_id", "_id"}), "_id, app, app_id, user_id (aliases: user)");
}

}  // namespace
}  // namespace kelvrin::localdata
