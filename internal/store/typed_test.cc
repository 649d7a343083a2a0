/*
 * Tests the id rules, the single-object writers and the batch writer. Results are read back
 * through QueryRaw on a separate connection, or watched with sqlite3_trace_v2 on connections
 * leased from the store's pool. Triggers that RAISE(ABORT) on chosen rows force failures at known
 * points, to exercise rollback and savepoint paths. Warnings collects the store's warn lines so
 * their exact text and count can be compared.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/store/internal.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"

namespace kelvrin::store {
namespace {

using testing::MustOpen;
using testing::QueryRaw;
using testing::TempDir;
using testing::Warnings;

// Expects text that decodes to a JSON object, since the result is used without a check.
Json Obj(const char* text) { return *DecodeJSONObject(text); }

// Notable cases: a number keeps its written text ("7.50"); an object id becomes its compact text
// with keys sorted; an object under a suffix key is skipped; a boolean becomes "true"; and an
// empty type gives no base names, so "x_id" is never tried.
TEST(ExtractResourceIDTest, Rules) {
  struct Case {
    const char* type;
    const char* json;
    const char* id;
  } cases[] = {
      {"apps", R"({"id":"a1"})", "a1"},
      {"apps", R"({"Id":" a2 "})", "a2"},
      {"apps", R"({"id":null,"uuid":"u-1"})", "u-1"},
      {"apps", R"({"id":null,"Id":"skipped"})", ""},
      {"apps", R"({"id":"","gid":"g"})", "g"},
      {"apps", R"({"gid":"g1"})", "g1"},
      {"apps", R"({"id":42})", "42"},
      {"apps", R"({"code":7.50})", "7.50"},
      {"apps", R"({"id":{"b":1,"a":2}})", R"({"a":2,"b":1})"},
      {"publisher-users", R"({"publisher-user_id":"p1"})", "p1"},
      {"publisher-users", R"({"publisher_user_id":"p1"})", ""},
      {"list-offers", R"({"offer_code":"X"})", "X"},
      {"list-offers", R"({"offer_code":null,"offers_key":true})", "true"},
      {"list-offers", R"({"offer_code":{"a":1}})", ""},
      {"  Categories ", R"({"category_slug":"c"})", "c"},
      {"", R"({"x_id":"c"})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractResourceID(c.type, Obj(c.json)), c.id) << c.type << " " << c.json;
  }
}

TEST(ExtractResourceIDTest, SingularAndBaseNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"categories", "category"}, {"addresses", "address"}, {"boxes", "box"},
               {"class", "class"},         {"ies", "ie"},           {"s", "s"},
               {"matches", "match"},       {"offers", "offer"}};
  for (const auto& c : cases) EXPECT_EQ(SingularForm(c.in), c.out) << c.in;
  // A hyphenated name without a verb prefix yields only itself and its singular.
  EXPECT_EQ(ResourceBaseNames("publisher-users"),
            (std::vector<std::string>{"publisher-users", "publisher-user"}));
  EXPECT_EQ(ResourceBaseNames("list-offers"),
            (std::vector<std::string>{"list-offers", "list-offer", "offers", "offer"}));
  EXPECT_EQ(ResourceBaseNames("get_"), (std::vector<std::string>{"get_"}));
}

TEST(TypedWriterTest, WritesRecordFtsAndTypedRow) {
  TempDir dir;
  std::string path = dir.File("data.db");
  auto store = MustOpen(path);
  ASSERT_FALSE(store->UpsertApps(
      R"({"id":"a1","name":"My App","Status":"live","type":"web","createdAt":"2024-01-01","updated_at":"2024-02-01","uuid":"u"})"));
  // The expected row shows keys written as "Status" and "createdAt" filling the status and
  // created_at columns.
  EXPECT_EQ(QueryRaw(path, "SELECT id, uuid, name, type, status, created_at, updated_at FROM apps")[0],
            (std::vector<std::string>{"a1", "u", "My App", "web", "live", "2024-01-01", "2024-02-01"}));
  EXPECT_EQ(store->Search("app", 5)->size(), 1u);
  // Writing again without a name clears the column.
  ASSERT_FALSE(store->UpsertApps(R"({"id":"a1"})"));
  // The second write replaces data with the new object text and sets name to NULL, because the
  // upsert overwrites every column.
  EXPECT_EQ(QueryRaw(path, "SELECT name, data FROM apps")[0],
            (std::vector<std::string>{"NULL", R"({"id":"a1"})"}));

  // There is no "id" key, so "uuid" supplies the id for both the typed row and the generic row.
  ASSERT_FALSE(store->UpsertManagementApps(R"({"uuid":"m1","iconImageUrl":"https://x/i.png"})"));
  EXPECT_EQ(QueryRaw(path, "SELECT id, icon_image_url FROM management_apps")[0],
            (std::vector<std::string>{"m1", "https://x/i.png"}));
  EXPECT_EQ(QueryRaw(path, "SELECT id FROM resources WHERE resource_type = 'management-apps'").size(), 1u);
  ASSERT_FALSE(store->UpsertCallbacksApi(R"({"slug":"cb"})"));
  EXPECT_EQ(QueryRaw(path, "SELECT id FROM callbacks_api")[0][0], "cb");
}

TEST(TypedWriterTest, EveryWriterUsesItsTable) {
  TempDir dir;
  std::string path = dir.File("data.db");
  auto store = MustOpen(path);
  using Writer = Error (Store::*)(std::string_view);
  std::pair<Writer, const char*> writers[] = {
      {&Store::UpsertApps, "apps"},
      {&Store::UpsertCallbacksApi, "callbacks_api"},
      {&Store::UpsertGdpr, "gdpr"},
      {&Store::UpsertManagementApps, "management_apps"},
      {&Store::UpsertOffers, "offers"},
      {&Store::UpsertPublisherOffers, "publisher_offers"},
      {&Store::UpsertPublisherUsers, "publisher_users"},
      {&Store::UpsertReports, "reports"},
      {&Store::UpsertRewards, "rewards"},
      {&Store::UpsertSurveys, "surveys"},
      {&Store::UpsertUsers, "users"},
  };
  // Each writer must fill exactly its own table. A null id followed by a uuid is "missing id"
  // under the single-object rule, and non-object text fails with the "unmarshaling <table>: "
  // prefix.
  for (auto [writer, table] : writers) {
    ASSERT_FALSE((store.get()->*writer)(R"({"id":"x"})")) << table;
    EXPECT_EQ(QueryRaw(path, std::string("SELECT count(*) FROM ") + table)[0][0], "1") << table;
    Error missing = (store.get()->*writer)(R"({"id":null,"uuid":"u"})");
    EXPECT_EQ(missing.message(), std::string("missing id for ") + table);
    Error bad = (store.get()->*writer)("[1]");
    EXPECT_EQ(bad.message().rfind(std::string("unmarshaling ") + table + ": ", 0), 0u)
        << bad.message();
  }
  // There is one generic row per writer; the failed calls add none.
  EXPECT_EQ(QueryRaw(path, "SELECT count(*) FROM resources")[0][0], "11");
}

TEST(TypedWriterTest, FailedTypedWriteLeavesNoTrace) {
  TempDir dir;
  std::string path = dir.File("data.db");
  auto store = MustOpen(path);
  // The trigger makes every typed insert into apps fail, which checks that the generic row is
  // rolled back with it.
  ASSERT_FALSE(store->DB().Exec(
      "CREATE TRIGGER no_apps BEFORE INSERT ON apps BEGIN SELECT RAISE(ABORT, 'nope'); END"));
  Error err = store->UpsertApps(R"({"id":"a1"})");
  EXPECT_EQ(err.message(), "insert into apps: nope");
  EXPECT_EQ(QueryRaw(path, "SELECT count(*) FROM resources")[0][0], "0");
}

TEST(UpsertBatchTest, CountsAndWarnings) {
  struct Case {
    std::vector<std::string> items;
    int stored;
    int missing;
    std::vector<std::string> warnings;
  } cases[] = {
      {{}, 0, 0, {}},
      {{R"({"id":"1"})", R"({"x":1})", R"({"y":2})"},
       1,
       2,
       {"warning: 2/3 offers items returned but not cached locally (no extractable ID field; "
        "offline lookup against these rows will be incomplete; live queries unaffected)\n"}},
      {{R"({"id":"1"})", R"({"x":1})"}, 1, 1, {}},
      {{"not json", R"([1])", R"({"id":"1"})"},
       1,
       0,
       {"warning: 2/3 offers items returned but not cached locally (no extractable ID field; "
        "offline lookup against these rows will be incomplete; live queries unaffected)\n"}},
  };
  // The cases cover the warning threshold: 2 skipped of 3 warns, 1 of 2 does not, and undecodable
  // items count as skipped without counting as missing ids.
  for (const auto& c : cases) {
    TempDir dir;
    Warnings w;
    auto store = MustOpen(dir.File("data.db"), w.Opts());
    auto r = store->UpsertBatch("offers", c.items);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.counts.stored, c.stored);
    EXPECT_EQ(r.counts.missing_id, c.missing);
    EXPECT_EQ(w.Get(), c.warnings);
  }
}

TEST(UpsertBatchTest, TypedFailureKeepsGenericRowAndWarns) {
  TempDir dir;
  std::string path = dir.File("data.db");
  Warnings w;
  auto store = MustOpen(path, w.Opts());
  // The trigger refuses only the offer named "bad", so one item's typed row fails while both
  // generic rows stay.
  ASSERT_FALSE(store->DB().Exec(
      "CREATE TRIGGER no_bad BEFORE INSERT ON offers WHEN NEW.name = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'nope'); END"));
  auto r = store->UpsertBatch("offers", {R"({"id":"1","name":"good"})", R"({"id":"2","name":"bad"})"});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.counts.stored, 2);
  EXPECT_EQ(QueryRaw(path, "SELECT count(*) FROM resources")[0][0], "2");
  EXPECT_EQ(QueryRaw(path, "SELECT id FROM offers")[0][0], "1");
  EXPECT_EQ(w.Get(), (std::vector<std::string>{
                         "warning: 1/2 offers items: typed-table upsert failed; generic resources "
                         "rows preserved\n"}));
}

// Trace callback for SQLITE_TRACE_STMT, where p is the statement. It keeps only the expanded text
// of savepoint statements and returns 0.
int TraceStatement(unsigned, void* ctx, void* p, void*) {
  auto* out = static_cast<std::vector<std::string>*>(ctx);
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
  if (sql != nullptr) {
    std::string s(sql);
    if (s.rfind("SAVEPOINT", 0) == 0 || s.rfind("RELEASE", 0) == 0) out->push_back(s);
    sqlite3_free(sql);
  }
  return 0;
}

TEST(UpsertBatchTest, SavepointsAreNumberedByPosition) {
  TempDir dir;
  std::string path = dir.File("data.db");
  auto store = MustOpen(path);
  std::vector<std::string> seen;
  {
    // Holding two leases at once reaches two pool connections, so the batch is traced on whichever
    // of them it gets. The leases go back when the block ends.
    auto a = store->DB().Acquire();
    auto b = store->DB().Acquire();
    ASSERT_TRUE(a.ok() && b.ok());
    for (sqldb::Conn* c : {a->get(), b->get()}) {
      sqlite3_trace_v2(c->handle(), SQLITE_TRACE_STMT, TraceStatement, &seen);
    }
  }
  // A type without typed table still numbers its savepoints.
  auto r = store->UpsertBatch("widgets", {R"({"nothing":1})", R"({"id":"w"})"});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.counts.stored, 1);
  EXPECT_EQ(r.counts.missing_id, 1);
  // The first item has no id and is skipped, so only position 1 opens a savepoint, even though
  // "widgets" has no typed table.
  EXPECT_EQ(seen, (std::vector<std::string>{"SAVEPOINT kelvrin_typed_1",
                                            "RELEASE SAVEPOINT kelvrin_typed_1"}));
  EXPECT_EQ(QueryRaw(path, "SELECT id FROM resources WHERE resource_type = 'widgets'")[0][0], "w");
  EXPECT_EQ(store->Search("widget", 5)->size(), 1u);
  // The tracing is removed so no connection keeps a pointer to `seen` after the test.
  for (int i = 0; i < 2; ++i) {
    auto l = store->DB().Acquire();
    sqlite3_trace_v2(l->get()->handle(), 0, nullptr, nullptr);
  }
}

// Collects the batch's writes to `resources`, `offers` and the full-text
// table, in the order the engine ran them.
int TraceWrite(unsigned, void* ctx, void* p, void*) {
  auto* out = static_cast<std::vector<std::string>*>(ctx);
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
  if (sql != nullptr) {
    std::string s(sql);
    // These prefixes capture each item's generic and typed insert, plus the full-text delete,
    // insert and merge statements.
    for (const char* prefix : {"INSERT INTO resources ", "INSERT INTO \"offers\"",
                               "DELETE FROM resources_fts ", "INSERT INTO resources_fts("}) {
      if (s.rfind(prefix, 0) == 0) out->push_back(s);
    }
    sqlite3_free(sql);
  }
  return 0;
}

TEST(UpsertBatchTest, FullTextRowsFollowTheItemsInAscendingRowIdOrder) {
  TempDir dir;
  std::string path = dir.File("data.db");
  auto store = MustOpen(path);
  // The earlier batch stores o3 with other words; the later batch must replace its full-text
  // entry.
  ASSERT_FALSE(store->UpsertBatch("offers", {R"({"id":"o3","name":"stale words"})"}).error);
  std::vector<std::string> items;
  for (int i = 0; i < 12; ++i) {
    items.push_back(R"({"id":"o)" + std::to_string(i) + R"(","name":"fresh item"})");
  }
  // The same id twice: the later content is the one kept, as in `resources`.
  items.push_back(R"({"id":"o5","name":"first take"})");
  items.push_back(R"({"id":"o5","name":"second take"})");
  std::vector<std::string> seen;
  auto trace = [&](bool on) {
    auto a = store->DB().Acquire();
    auto b = store->DB().Acquire();
    ASSERT_TRUE(a.ok() && b.ok());
    for (sqldb::Conn* c : {a->get(), b->get()}) {
      if (on) {
        sqlite3_trace_v2(c->handle(), SQLITE_TRACE_STMT, TraceWrite, &seen);
      } else {
        sqlite3_trace_v2(c->handle(), 0, nullptr, nullptr);
      }
    }
  };
  trace(true);
  auto r = store->UpsertBatch("offers", items);
  trace(false);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.counts.stored, 14);

  // Every item's rows first, then a delete and an insert per distinct id,
  // then a request for merge work in proportion to the batch.
  ASSERT_EQ(seen.size(), 2 * 14 + 2 * 12u + 1);
  // The merge amount, 14, equals the number of items in the batch, duplicates included.
  EXPECT_EQ(seen.back(), "INSERT INTO resources_fts(resources_fts, rank) VALUES ('merge', 14)");
  seen.pop_back();
  std::vector<int64_t> rowids;
  for (size_t i = 0; i < seen.size(); ++i) {
    const std::string& s = seen[i];
    const bool fts = s.find("resources_fts") != std::string::npos;
    EXPECT_EQ(fts, i >= 28) << i << ": " << s;
    if (!fts) continue;
    const bool del = s.rfind("DELETE", 0) == 0;
    EXPECT_EQ(del, (i - 28) % 2 == 0) << s;
    // "rowid = " and "VALUES (" are both 8 characters, so adding 8 lands on the first digit of the
    // row id.
    const size_t at = del ? s.find("rowid = ") + 8 : s.find("VALUES (") + 8;
    const int64_t rowid = std::stoll(s.substr(at));
    if (del) {
      rowids.push_back(rowid);
    } else {
      // Each full-text insert reuses the row id of the delete just before it.
      EXPECT_EQ(rowid, rowids.back()) << s;
    }
  }
  std::vector<int64_t> want;
  for (int i = 0; i < 12; ++i) want.push_back(FtsRowID("offers", "o" + std::to_string(i)));
  std::sort(want.begin(), want.end());
  // The deletes visit the 12 distinct ids once each, in ascending FtsRowID order.
  EXPECT_EQ(rowids, want);

  EXPECT_EQ(QueryRaw(path, "SELECT count(*) FROM resources_fts")[0][0], "12");
  // o5's fresh text was replaced by "second take", leaving 11 of the 12 ids matching "fresh". o3's
  // old words are gone.
  EXPECT_EQ(store->Search("fresh", 50)->size(), 11u);
  EXPECT_TRUE(store->Search("stale", 50)->empty());
  EXPECT_TRUE(store->Search("first", 50)->empty());
  EXPECT_EQ(*store->Search("second take", 50),
            (std::vector<std::string>{R"({"id":"o5","name":"second take"})"}));
}

TEST(UpsertBatchTest, ItemWithNullIdAndUuidIsStoredUnderUuid) {
  TempDir dir;
  std::string path = dir.File("data.db");
  auto store = MustOpen(path);
  // The batch rule skips the null id and finds the uuid, while UpsertApps stops at the null id and
  // reports it missing.
  auto r = store->UpsertBatch("apps", {R"({"id":null,"uuid":"u-1","name":"x"})"});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.counts.stored, 1);
  EXPECT_EQ(QueryRaw(path, "SELECT id FROM apps")[0][0], "u-1");
  EXPECT_EQ(store->UpsertApps(R"({"id":null,"uuid":"u-1"})").message(), "missing id for apps");
}

TEST(UpsertBatchTest, FailureRollsBackAndReportsNothingStored) {
  TempDir dir;
  std::string path = dir.File("data.db");
  auto store = MustOpen(path);
  ASSERT_FALSE(store->DB().Exec(
      "CREATE TRIGGER no_third BEFORE INSERT ON resources WHEN NEW.id = '3' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto r = store->UpsertBatch("offers", {R"({"id":"1"})", R"({"x":1})", R"({"id":"3"})"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.message(), "upserting offers/3: refused");
  EXPECT_EQ(r.counts.stored, 0);
  // missing_id is not cleared on failure, so it still counts the skipped second item.
  EXPECT_EQ(r.counts.missing_id, 1);
  EXPECT_EQ(QueryRaw(path, "SELECT count(*) FROM resources")[0][0], "0");
  EXPECT_EQ(QueryRaw(path, "SELECT count(*) FROM offers")[0][0], "0");
}

}  // namespace
}  // namespace kelvrin::store
