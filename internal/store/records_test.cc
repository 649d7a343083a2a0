/*
 * Tests for the store's search text extraction, full-text query quoting, full-text row ids, the
 * record calls (Upsert, Get, List, ScanRecords, Search, UpsertBatch) and the JSON field helpers.
 * Each record test opens a fresh database in a temporary directory. Some inject the clock through
 * Options::now so the stored timestamps can be compared exactly. Some read the tables directly
 * through QueryRaw to check what was written, not only what the store returns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "internal/store/internal.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"

namespace kelvrin::store {
namespace {

using testing::MustOpen;
using testing::QueryRaw;
using testing::TempDir;

// Splits on whitespace into a set, so assertions ignore the order and repetition of the extracted
// words.
std::set<std::string> Words(const std::string& content) {
  std::set<std::string> out;
  std::istringstream in(content);
  std::string w;
  while (in >> w) out.insert(w);
  return out;
}

TEST(SearchableContentTest, KeepsOnlyWordsWorthSearching) {
  std::string content = SearchableResourceContent(R"({
    "name": "Summer Promo", "status": "ACTIVE", "currency": "USD", "user_id": "u-9",
    "id": "abc", "created_at": "2024-05-01T10:00:00Z", "link": "https://example.com/x",
    "tags": ["alpha", "b"], "amount": 12.50, "active": true, "nothing": null})");
  // Only four words survive: USD is dropped as three capitals, u-9 and abc sit under identifier
  // keys, and the timestamp, the https link, the one-letter tag, the number, the boolean and the
  // null all add nothing.
  EXPECT_EQ(Words(content), (std::set<std::string>{"Summer", "Promo", "ACTIVE", "alpha"}));
}

// The cases pin down the rules. Two characters is the minimum. Three capitals are rejected, but
// mixed case or four capitals pass. UUIDs, dates and date-times are rejected, and so is a date
// followed by one word, but not by two. http links are rejected whatever their case, while ftp
// passes. Punctuation-only text is rejected, and non-ASCII letters are kept.
TEST(SearchableContentTest, StringRules) {
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"ab", true},
      {"a", false},
      {"USD", false},
      {"USd", true},
      {"ABCD", true},
      {"123e4567-e89b-12d3-a456-426614174000", false},
      {"2024-05-01", false},
      {"2024-05-01 10:00:00", false},
      {"2024-05-01T10:00:00.123+02:00", false},
      {"2024-05-01 NOTE", false},
      {"2024-05-01 two words", true},
      {"HTTP://EXAMPLE.COM", false},
      {"ftp://example.com", true},
      {"--", false},
      {"日本", true},
      {"!!", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptSearchableString(c.text), c.accepted) << c.text;
  }
  // Surrounding spaces are trimmed, and input that is not JSON yields an empty string rather than
  // an error.
  EXPECT_EQ(SearchableResourceContent(R"({"title":"  word  "})"), "word");
  EXPECT_EQ(SearchableResourceContent("{not json"), "");
  // Non-breaking and ideographic spaces are trimmed like tabs.
  EXPECT_EQ(TrimSpace("\u00a0 x y\t\u3000"), "x y");
}

TEST(SearchableContentTest, IdentifierKeys) {
  // Accepted: exact id or uuid in either case, or an id suffix after an underscore, a hyphen or a
  // camel-case boundary.
  for (const char* k : {"id", "ID", "uuid", "UUID", "user_id", "offer-id", "offerId", "appID"}) {
    EXPECT_TRUE(IsIdentifierKey(k)) << k;
  }
  // Words that merely contain the letters id, at the start or the end, are not identifier keys.
  for (const char* k : {"", "idea", "paid", "valid", "identity"}) {
    EXPECT_FALSE(IsIdentifierKey(k)) << k;
  }
  // An array under an identifier key passes its name to its elements.
  EXPECT_EQ(SearchableResourceContent(R"({"offer_id":["alpha","beta"],"n":["gamma"]})"), "gamma");
}

// Every token is quoted, so OR, AND and NEAR become plain terms. Prefix stars, colons, parentheses
// and quotes only split or vanish. Underscores and non-ASCII letters stay inside a token, and
// input with no word characters gives an empty query.
TEST(FtsQueryTest, QuotesEveryTokenAndDropsOperators) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"summer OR promo*", R"("summer" "OR" "promo")"},
      {"Summer AND promo", R"("Summer" "AND" "promo")"},
      {"\"Summer AND\" promo", R"("Summer" "AND" "promo")"},
      {"name:x NEAR(a b)", R"("name" "x" "NEAR" "a" "b")"},
      {"über_cool 42", R"("über_cool" "42")"},
      {"!!! ()", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FtsMatchQuery(c.in), c.out) << c.in;
}

TEST(FtsRowIDTest, IsFnv1aMasked) {
  // FNV-1a of "a\0b" computed by hand.
  uint64_t h = 0xcbf29ce484222325ULL;
  // The type and the id are hashed with a NUL byte between them, so the boundary between them is
  // part of the hashed bytes.
  for (unsigned char c : std::string("a\0b", 3)) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Clearing the top bit keeps the row id a non-negative int64.
  EXPECT_EQ(FtsRowID("a", "b"), static_cast<int64_t>(h & 0x7fffffffffffffffULL));
  EXPECT_NE(FtsRowID("offers", "1"), FtsRowID("rewards", "1"));
  EXPECT_GE(FtsRowID("x", "y"), 0);
}

TEST(RecordsTest, UpsertReplacesRecordAndFtsRow) {
  TempDir dir;
  std::string path = dir.File("data.db");
  // A fixed clock, advanced by hand, makes synced_at and updated_at predictable.
  auto now = std::chrono::system_clock::time_point(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(10));
  Options o;
  o.now = [&now] { return now; };
  auto store = MustOpen(path, o);
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Upsert("offers", "1", R"({"id":"1","name":"Summer Promo"})"));
  now += std::chrono::seconds(5);
  ASSERT_FALSE(store->Upsert("offers", "1", R"({"id":"1","name":"Winter Sale"})"));
  ASSERT_FALSE(store->Upsert("rewards", "1", R"({"id":"1","name":"Winter Prize"})"));
  auto rows = QueryRaw(path, "SELECT data, synced_at, updated_at FROM resources WHERE resource_type='offers'");
  ASSERT_EQ(rows.size(), 1u);
  // The second upsert replaced the data, and both timestamps carry its time in UTC with a Z
  // suffix.
  EXPECT_EQ(rows[0], (std::vector<std::string>{R"({"id":"1","name":"Winter Sale"})",
                                               "2024-05-01T10:00:05Z", "2024-05-01T10:00:05Z"}));
  auto fts = QueryRaw(path, "SELECT rowid, content FROM resources_fts ORDER BY rowid");
  // Two full-text rows remain: the offer's row was replaced, not duplicated, and the reward with
  // the same id has its own row.
  ASSERT_EQ(fts.size(), 2u);
  EXPECT_TRUE(store->Search("summer", 0)->empty());
  EXPECT_EQ(store->Search("winter", 0)->size(), 2u);
  // The type filter is trimmed, and a blank filter searches every type.
  EXPECT_EQ(store->Search("winter", 0, "  rewards ")->size(), 1u);
  EXPECT_EQ(store->Search("winter", 0, "   ")->size(), 2u);

  auto got = store->Get("offers", "1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, R"({"id":"1","name":"Winter Sale"})");
  auto missing = store->Get("offers", "nope");
  ASSERT_FALSE(missing.ok());
  // A missing record reports an error that matches ErrNoRows.
  EXPECT_TRUE(missing.error().Is(sqldb::ErrNoRows()));
}

TEST(RecordsTest, UndecodableRecordIsStoredWithEmptyContent) {
  TempDir dir;
  std::string path = dir.File("data.db");
  auto store = MustOpen(path);
  ASSERT_FALSE(store->Upsert("offers", "x", "not json"));
  EXPECT_EQ(*store->Get("offers", "x"), "not json");
  // Data that is not JSON is still stored verbatim, with empty search content.
  EXPECT_EQ(QueryRaw(path, "SELECT content FROM resources_fts")[0][0], "");
  // The id and the resource type are searchable too (stemmed).
  ASSERT_FALSE(store->Upsert("users", "u1", R"({"id":"u1"})"));
  // "user" finds the record through the stemmed resource type, since its data holds only an
  // identifier.
  EXPECT_EQ(store->Search("user", 10)->size(), 1u);
}

TEST(RecordsTest, ListOrdersByUpdateThenId) {
  TempDir dir;
  auto t = std::chrono::system_clock::time_point(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1});
  Options o;
  o.now = [&t] { return t; };
  auto store = MustOpen(dir.File("data.db"), o);
  ASSERT_FALSE(store->Upsert("offers", "b", R"("b")"));
  ASSERT_FALSE(store->Upsert("offers", "c", R"("c")"));
  ASSERT_FALSE(store->Upsert("offers", "a", R"("a")"));
  t += std::chrono::seconds(1);
  ASSERT_FALSE(store->Upsert("offers", "z", R"("z")"));
  auto all = store->List("offers", 0);
  ASSERT_TRUE(all.ok());
  // Newest updated_at comes first, z being one second later; records with equal times follow in id
  // order a, b, c.
  EXPECT_EQ(*all, (std::vector<std::string>{R"("z")", R"("a")", R"("b")", R"("c")"}));
  // A limit of 0 returns everything; a positive limit caps the count.
  EXPECT_EQ(store->List("offers", 2)->size(), 2u);
  // An unknown type gives an empty list, not an error.
  EXPECT_TRUE(store->List("none", 0)->empty());
}

// A scan visits every record of the type once, with updated_at as stored
// (never a time), stops when asked, and leaves the connection's memory map
// as it was.
TEST(RecordsTest, ScanRecordsVisitsTheTypeAndKeepsTheMemoryMap) {
  TempDir dir;
  auto t = std::chrono::system_clock::time_point(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1});
  Options o;
  o.now = [&t] { return t; };
  auto store = MustOpen(dir.File("data.db"), o);
  ASSERT_FALSE(store->Upsert("offers", "a", R"({"n":1})"));
  ASSERT_FALSE(store->Upsert("offers", "b", R"({"n":2})"));
  ASSERT_FALSE(store->Upsert("surveys", "s", R"({"n":3})"));
  std::map<std::string, std::string> seen;
  ASSERT_FALSE(store->ScanRecords("offers", [&](const Store::ScannedRecord& r) {
    EXPECT_EQ(r.updated_at.kind, sqldb::Value::Kind::kText);
    EXPECT_EQ(r.updated_at.text, "2024-01-01T00:00:00Z");
    seen[std::string(r.id)] = r.data;
    return true;
  }));
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"a", R"({"n":1})"}, {"b", R"({"n":2})"}}));
  int visits = 0;
  // Returning false from the first call stops the scan, and ScanRecords still reports no error.
  ASSERT_FALSE(store->ScanRecords("offers", [&](const Store::ScannedRecord&) { return ++visits < 1; }));
  EXPECT_EQ(visits, 1);
  // Every connection of the pool (each held open in turn) maps the file as
  // before.
  std::vector<Rows> held;
  // Each held Rows keeps its connection, so every query here runs on a different pooled
  // connection.
  for (int i = 0; i < kMaxOpenConns; i++) {
    auto rows = store->Query("PRAGMA mmap_size");
    ASSERT_TRUE(rows.ok());
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rows->Values()[0].integer, kMmapSize);
    held.push_back(std::move(*rows));
  }
}

TEST(RecordsTest, SearchLimitDefaultsTo50AndPunctuationRunsNothing) {
  TempDir dir;
  auto store = MustOpen(dir.File("data.db"));
  std::vector<std::string> items;
  for (int i = 0; i < 60; ++i) {
    items.push_back(R"({"id":")" + std::to_string(i) + R"(","name":"common word"})");
  }
  auto r = store->UpsertBatch("things", items);
  ASSERT_FALSE(r.error) << r.error.message();
  // Zero and negative limits fall back to 50.
  EXPECT_EQ(store->Search("common", 0)->size(), 50u);
  EXPECT_EQ(store->Search("common", -3)->size(), 50u);
  EXPECT_EQ(store->Search("common", 7)->size(), 7u);
  // Since OR is quoted into a plain term, every term must match, and no record holds "or" or
  // "nothing".
  EXPECT_EQ(store->Search("common OR nothing", 7)->size(), 0u);
  // A query with no words runs nothing and succeeds with no results.
  auto none = store->Search("*** ()", 5);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Derived records (a type holding '#') come up only when their type is named.
  ASSERT_FALSE(store->Upsert("things#answers", "level-info", R"({"name":"rare answer"})"));
  // A type holding '#' is left out of unfiltered searches.
  EXPECT_TRUE(store->Search("rare", 5)->empty());
  EXPECT_EQ(store->Search("rare", 5, "things#answers")->size(), 1u);
}

TEST(JsonHelpersTest, DecodeJSONObject) {
  // null decodes to an empty object, while arrays, strings and bare numbers are rejected.
  EXPECT_TRUE(DecodeJSONObject("null")->empty());
  EXPECT_FALSE(DecodeJSONObject("[1]").ok());
  EXPECT_FALSE(DecodeJSONObject("\"s\"").ok());
  EXPECT_FALSE(DecodeJSONObject("12").ok());
  // Text after the closing brace is ignored, and a number too large for a double keeps its literal
  // digits.
  auto obj = DecodeJSONObject(R"({"n": 12345678901234567890.50, "a":1} trailing)");
  ASSERT_TRUE(obj.ok()) << obj.error().message();
  EXPECT_EQ(std::get<std::string>(LookupFieldValue(*obj, "n")), "12345678901234567890.50");
}

TEST(JsonHelpersTest, LookupFieldValueSpellingsAndConversions) {
  auto obj = *DecodeJSONObject(R"({
    "iconImageUrl": "camel", "IconImageUrl": "pascal", "Status": "on",
    "created_at": null, "createdAt": "ignored", "flag": true, "n": 42,
    "nested": {"b": "<&>", "a": [1, 2.50]}, "Id": " x "})");
  // The camelCase spelling is found before the PascalCase one.
  EXPECT_EQ(std::get<std::string>(LookupFieldValue(obj, "icon_image_url")), "camel");
  EXPECT_EQ(std::get<std::string>(LookupFieldValue(obj, "status")), "on");
  // An explicit null is returned as is, without falling back to the createdAt spelling.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(LookupFieldValue(obj, "created_at")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(LookupFieldValue(obj, "absent")));
  EXPECT_EQ(std::get<bool>(LookupFieldValue(obj, "flag")), true);
  EXPECT_EQ(std::get<std::string>(LookupFieldValue(obj, "n")), "42");
  EXPECT_EQ(std::get<std::string>(LookupFieldValue(obj, "nested")),
            R"({"a":[1,2.50],"b":"\u003c\u0026\u003e"})");
  EXPECT_EQ(ResourceIDString(LookupFieldValue(obj, "id")), "x");
}

TEST(JsonHelpersTest, ResourceIDString) {
  EXPECT_EQ(ResourceIDString(std::string("42")), "42");
  // Integral doubles print without a fraction, even 1e21, which is written out in full; NaN gives
  // an empty string.
  EXPECT_EQ(ResourceIDString(42.0), "42");
  EXPECT_EQ(ResourceIDString(int64_t{7}), "7");
  EXPECT_EQ(ResourceIDString(0.1), "0.1");
  EXPECT_EQ(ResourceIDString(std::string(" a1 ")), "a1");
  EXPECT_EQ(ResourceIDString(std::monostate{}), "");
  EXPECT_EQ(ResourceIDString(false), "false");
  EXPECT_EQ(ResourceIDString(std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_EQ(ResourceIDString(1e21), "1000000000000000000000");
}

}  // namespace
}  // namespace kelvrin::store
