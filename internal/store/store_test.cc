#include "internal/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "internal/sqldb/db_place.h"
#include "internal/store/internal.h"
#include "internal/trustedfs/file_place.h"
#include "internal/store/store_testing.h"
#include "tests/support/process.h"

namespace kelvrin::store {
namespace {

using testing::ExecRaw;
using testing::MustOpen;
using testing::QueryRaw;
using testing::ReadFile;
using testing::TempDir;

// Names of schema objects of one kind, sorted by name. The engine's own objects and the full-text
// index's internal tables are left out, so the lists compared below hold only what the migration
// itself creates.
std::vector<std::string> Names(const std::string& path, const std::string& type) {
  std::vector<std::string> out;
  for (auto& row : QueryRaw(path, "SELECT name FROM sqlite_master WHERE type = '" + type +
                                      "' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE "
                                      "'resources_fts_%' ORDER BY name")) {
    out.push_back(row[0]);
  }
  return out;
}

std::string UserVersion(const std::string& path) {
  return QueryRaw(path, "PRAGMA user_version")[0][0];
}

TEST(OpenTest, NewDatabaseHasTheWholeSchema) {
  TempDir dir;
  std::string path = dir.File("a/b/data.db");
  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  struct stat st;
  ASSERT_EQ(::stat(dir.File("a/b").c_str(), &st), 0);
  // The lambda reads the process umask by setting it to 0 and then restoring the old value. A
  // created folder must have 0755 with the caller's umask applied, the same result mkdir with 0755
  // would give.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  EXPECT_EQ(UserVersion(path), "4");
  std::vector<std::string> tables = Names(path, "table");
  std::vector<std::string> want = {"apps",          "callbacks_api",    "gdpr",
                                   "management_apps", "offers",         "publisher_offers",
                                   "publisher_users", "reports",        "resources",
                                   "resources_fts",   "rewards",        "surveys",
                                   "sync_state",      "users"};
  EXPECT_EQ(tables, want);
  // These counts tie the created file to the schema lists: a statement or backfilled column added
  // to the code without updating them fails here.
  EXPECT_EQ(Names(path, "index").size(), 24u);
  auto fts = QueryRaw(path, "SELECT sql FROM sqlite_master WHERE name = 'resources_fts'");
  ASSERT_EQ(fts.size(), 1u);
  EXPECT_NE(fts[0][0].find("porter unicode61"), std::string::npos);
  EXPECT_EQ(QueryRaw(path, "PRAGMA journal_mode")[0][0], "wal");
  auto mcols = QueryRaw(path, "SELECT name FROM pragma_table_info('management_apps')");
  ASSERT_EQ(mcols.size(), 7u);
  EXPECT_EQ(mcols[4][0], "icon_image_url");
  EXPECT_EQ(SchemaStatements().size(), 38u);
  EXPECT_EQ(BackfillColumns().size(), 67u);

  // Opening again changes nothing but stays usable.
  ASSERT_FALSE(store->Close());
  auto again = MustOpen(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(UserVersion(path), "4");
}

// A read-write open of a file that already holds the whole schema writes
// nothing (so reading commands work on a full disk); a file that lacks
// something of it, whatever its version says, is mended.
TEST(OpenTest, OpenWithNothingToMigrateWritesNothing) {
  // `change` is raw SQL run on a freshly created, current file. `writes` says whether the next
  // read-write open must modify the file to bring it back to the whole schema.
  struct Case {
    const char* name;
    const char* change;  // applied to a current file before the open
    bool writes;
  } cases[] = {
      {"current schema", "", false},
      {"an index missing", "DROP INDEX idx_resources_synced", true},
      {"a column missing", "ALTER TABLE sync_state DROP COLUMN total_count", true},
      {"an older version", "PRAGMA user_version = 3", true},
      {"not in write-ahead logging", "PRAGMA journal_mode = DELETE", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.File("data.db");
    ASSERT_TRUE(MustOpen(path));
    // An empty change leaves the file exactly as the first open made it; that is the case where
    // the open must write nothing.
    if (*c.change) ExecRaw(path, c.change);
    const std::string before = ReadFile(path);
    auto store = MustOpen(path);
    ASSERT_TRUE(store) << c.name;
    // Whatever an open writes sits in the write-ahead log until closed.
    struct stat wal {};
    bool logged = ::stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0;
    // A write shows either as a non-empty write-ahead log, while the store is still open, or as
    // changed bytes in the main file. Either one counts.
    EXPECT_EQ(logged || ReadFile(path) != before, c.writes) << c.name;
    ASSERT_FALSE(store->Close());
    EXPECT_EQ(UserVersion(path), "4") << c.name;
    EXPECT_EQ(Names(path, "index").size(), 24u) << c.name;
  }
}

// A file already at version 5 has to fail before anything is written. The checks afterwards
// require identical bytes and no log or rollback journal created next to the file.
TEST(OpenTest, NewerVersionIsRefusedAndFileUntouched) {
  TempDir dir;
  std::string path = dir.File("data.db");
  ExecRaw(path, "CREATE TABLE future (x); INSERT INTO future VALUES (1); PRAGMA user_version = 5;");
  std::string before = ReadFile(path);
  auto s = Store::OpenWithContext(Context::Background(), path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "running migrations: database schema version 5 is newer than supported version 4; "
            "upgrade the CLI binary or open an older database");
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
}

// A version-0 layout: key on id alone, an old typed table without the time
// columns, an old sync_state, no full-text table.
const char kVersion0[] = R"sql(
CREATE TABLE resources (id TEXT PRIMARY KEY, resource_type TEXT NOT NULL, data JSON NOT NULL,
  synced_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
INSERT INTO resources VALUES ('o1', 'offers', '{"id":"o1","name":"Summer Promo"}', '2024-01-02 03:04:05', '2024-01-02T03:04:06Z');
INSERT INTO resources VALUES ('u1', 'users', '{"id":"u1","name":"Winter Sale"}', '2024-02-02 00:00:00', '2024-02-02 00:00:00');
CREATE TABLE apps (id TEXT PRIMARY KEY, data JSON NOT NULL, synced_at DATETIME, name TEXT);
INSERT INTO apps VALUES ('a1', '{"id":"a1"}', NULL, 'App');
CREATE TABLE sync_state (resource_type TEXT PRIMARY KEY);
INSERT INTO sync_state VALUES ('offers');
)sql";

// Version 2: composite key, full-text rows under old row ids.
const char kVersion2[] = R"sql(
CREATE TABLE resources (id TEXT NOT NULL, resource_type TEXT NOT NULL, data JSON NOT NULL,
  synced_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (resource_type, id));
INSERT INTO resources VALUES ('o1', 'offers', '{"id":"o1","name":"Summer Promo"}', '2024-01-02 03:04:05', '2024-01-02 03:04:05');
INSERT INTO resources VALUES ('o1', 'rewards', '{"id":"o1","name":"Winter Sale"}', '2024-01-02 03:04:05', '2024-01-02 03:04:05');
CREATE VIRTUAL TABLE resources_fts USING fts5(id, resource_type, content, tokenize='porter unicode61');
INSERT INTO resources_fts(rowid, id, resource_type, content) VALUES (1, 'o1', 'offers', 'stale words');
CREATE TABLE sync_state (resource_type TEXT PRIMARY KEY, last_cursor TEXT, last_synced_at DATETIME, total_count INTEGER DEFAULT 0);
PRAGMA user_version = 2;
)sql";

// Version 3: current key and row ids but old content and missing tables.
const char kVersion3[] = R"sql(
CREATE TABLE resources (id TEXT NOT NULL, resource_type TEXT NOT NULL, data JSON NOT NULL,
  synced_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (resource_type, id));
INSERT INTO resources VALUES ('o1', 'offers', '{"id":"o1","name":"Summer Promo"}', '2024-01-02 03:04:05', '2024-01-02 03:04:05');
CREATE VIRTUAL TABLE resources_fts USING fts5(id, resource_type, content, tokenize='porter unicode61');
CREATE TABLE offers (id TEXT PRIMARY KEY, data JSON NOT NULL, synced_at DATETIME, uuid TEXT, name TEXT, type TEXT, status TEXT);
INSERT INTO offers VALUES ('o1', '{"id":"o1"}', NULL, NULL, 'Summer Promo', NULL, NULL);
PRAGMA user_version = 3;
)sql";

// `resources` is the number of rows the resources table holds in that layout. After migration the
// full-text table must hold exactly that many rows, one per record.
struct MigrationCase {
  const char* name;
  const char* sql;
  int64_t resources;
};

class MigrationTest : public ::testing::TestWithParam<MigrationCase> {};

// Records must survive the migration byte for byte, including both time columns as stored. The key
// must become (resource_type, id) in that order.
TEST_P(MigrationTest, MigratesToCurrentVersionKeepingRows) {
  TempDir dir;
  std::string path = dir.File("data.db");
  ExecRaw(path, GetParam().sql);
  auto before = QueryRaw(path,
                         "SELECT resource_type, id, data, synced_at, updated_at FROM resources "
                         "ORDER BY resource_type, id");
  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(UserVersion(path), "4");
  auto after = QueryRaw(path,
                        "SELECT resource_type, id, data, synced_at, updated_at FROM resources "
                        "ORDER BY resource_type, id");
  EXPECT_EQ(after, before);
  auto pk = QueryRaw(path, "SELECT name, pk FROM pragma_table_info('resources') WHERE pk > 0 ORDER BY pk");
  ASSERT_EQ(pk.size(), 2u);
  EXPECT_EQ(pk[0][0], "resource_type");
  EXPECT_EQ(pk[1][0], "id");
  // One full-text row per record, under its computed row id.
  auto fts = QueryRaw(path, "SELECT rowid, resource_type, id FROM resources_fts ORDER BY resource_type");
  ASSERT_EQ(fts.size(), static_cast<size_t>(GetParam().resources));
  for (const auto& row : fts) {
    // Each full-text row id must equal FtsRowID of its type and id. Row ids left over from old
    // layouts, such as row 1 in kVersion2, must not survive.
    EXPECT_EQ(row[0], std::to_string(FtsRowID(row[1], row[2])));
  }
  auto hits = store->Search("summer", 10);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0], R"({"id":"o1","name":"Summer Promo"})");
  // kVersion2 planted "stale words" under an old row id. An empty result shows the index was
  // rebuilt from the records' own data rather than kept.
  EXPECT_TRUE(store->Search("stale", 10)->empty());
  // Backfilled columns and the tables and indexes that were missing.
  EXPECT_EQ(Names(path, "table").size(), 14u);
  EXPECT_EQ(Names(path, "index").size(), 24u);
  auto cols = QueryRaw(path, "SELECT count(*) FROM pragma_table_info('sync_state')");
  EXPECT_EQ(cols[0][0], "4");
  // Kept typed rows.
  EXPECT_EQ(QueryRaw(path, "SELECT count(*) FROM offers UNION ALL SELECT count(*) FROM apps").size(), 2u);
}

// v2 holds id o1 under two types, offers and rewards, so it still yields two records under the
// composite key. v3 holds a single record.
INSTANTIATE_TEST_SUITE_P(Versions, MigrationTest,
                         ::testing::Values(MigrationCase{"v0", kVersion0, 2},
                                           MigrationCase{"v2", kVersion2, 2},
                                           MigrationCase{"v3", kVersion3, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// kVersion0's apps table lacks most columns. Missing columns are appended after the existing ones
// in cid order, and the old row keeps its id and name. The bare old sync_state row gains a
// total_count of 0.
TEST(MigrationTest, OldTypedTableGainsColumnsAndKeepsRows) {
  TempDir dir;
  std::string path = dir.File("data.db");
  ExecRaw(path, kVersion0);
  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  auto cols = QueryRaw(path, "SELECT name FROM pragma_table_info('apps') ORDER BY cid");
  std::vector<std::string> names;
  for (auto& c : cols) names.push_back(c[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "data", "synced_at", "name", "uuid", "type",
                                             "status", "created_at", "updated_at"}));
  EXPECT_EQ(QueryRaw(path, "SELECT id, name FROM apps")[0],
            (std::vector<std::string>{"a1", "App"}));
  EXPECT_EQ(QueryRaw(path, "SELECT resource_type, total_count FROM sync_state")[0],
            (std::vector<std::string>{"offers", "0"}));
}

// 1000 generated records plus kVersion3's o1 make 1001 full-text rows. This exercises a rebuild
// that writes the index in several pieces.
TEST(MigrationTest, RebuildIndexesTablesLargerThanOneChunk) {
  TempDir dir;
  std::string path = dir.File("data.db");
  ExecRaw(path, std::string(kVersion3) + R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
    INSERT INTO resources (id, resource_type, data)
      SELECT 'g' || i, 'gifts', '{"name":"gift number' || i || '"}' FROM n;
  )sql");
  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(QueryRaw(path, "SELECT count(*) FROM resources_fts")[0][0], "1001");
  // A limit of 0 means the default of 50, so only 50 of the 1000 matching gift records come back.
  EXPECT_EQ(store->Search("gift", 0, "gifts")->size(), 50u);
  // "number777" is a single token, so only the record whose text holds that exact token matches.
  auto one = store->Search("number777", 5);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], R"({"name":"gift number777"})");
  // Written in row id order, every row still has its own (type, id) row id.
  for (const char* id : {"g1", "g777", "g1000"}) {
    EXPECT_EQ(QueryRaw(path, std::string("SELECT rowid FROM resources_fts WHERE id = '") + id + "'"),
              (std::vector<std::vector<std::string>>{{std::to_string(FtsRowID("gifts", id))}}))
        << id;
  }
}

// Another connection takes the write lock with BEGIN IMMEDIATE and keeps it, so the migration's
// transaction can never begin. A busy_timeout of 0 makes each attempt fail at once instead of
// waiting inside the engine.
TEST(MigrationTest, TimesOutUnderContentionWithFakeClock) {
  TempDir dir;
  std::string path = dir.File("data.db");
  ASSERT_TRUE(MustOpen(path));
  ExecRaw(path, "PRAGMA user_version = 3");  // an older file: the open has to migrate it
  // Another connection holds the write lock for the whole test.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto now = std::chrono::system_clock::now();
  std::vector<std::chrono::nanoseconds> waits;
  Options o;
  o.busy_timeout_ms = 0;
  o.now = [&now] { return now; };
  // The fake sleep records each wait and moves the fake clock forward by it. The 30-second
  // deadline is therefore reached without any real waiting.
  o.sleep = [&](const Context&, std::chrono::nanoseconds d) {
    waits.push_back(d);
    now += d;
    return Error();
  };
  auto s = Store::OpenWithContext(Context::Background(), path, o);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "running migrations: begin migration transaction: timed out after 30s under SQLite "
            "contention: database is locked");
  // The asserted waits fit a doubling from 5 ms that stops growing at 100 ms: 5, 10, then 80 ms at
  // index 4, then 100 ms from index 5 on.
  ASSERT_GE(waits.size(), 7u);
  using std::chrono::milliseconds;
  EXPECT_EQ(waits[0], milliseconds(5));
  EXPECT_EQ(waits[1], milliseconds(10));
  EXPECT_EQ(waits[4], milliseconds(80));
  EXPECT_EQ(waits[5], milliseconds(100));
  EXPECT_EQ(waits[6], milliseconds(100));
}

TEST(MigrationTest, CancelledContextEndsTheWait) {
  TempDir dir;
  std::string path = dir.File("data.db");
  ASSERT_TRUE(MustOpen(path));
  ExecRaw(path, "PRAGMA user_version = 3");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  Context ctx;
  Options o;
  o.busy_timeout_ms = 0;
  // The first wait cancels the context and returns its error. The migration must then stop with
  // "context canceled" instead of retrying until its deadline.
  o.sleep = [](const Context& c, std::chrono::nanoseconds) {
    const_cast<Context&>(c).Cancel();
    return c.Err();
  };
  auto s = Store::OpenWithContext(ctx, path, o);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "running migrations: begin migration transaction: context canceled");
}

// The old table allows a NULL resource type, but the composite-key copy cannot take one. The
// failure therefore comes in the middle of the migration's transaction.
TEST(MigrationTest, FailedBodyRollsBackEverything) {
  TempDir dir;
  std::string path = dir.File("data.db");
  // A row the composite-key copy cannot take (NULL resource type) fails the
  // migration after the table copy started.
  ExecRaw(path,
          "CREATE TABLE resources (id TEXT PRIMARY KEY, resource_type TEXT, data JSON NOT NULL, "
          "synced_at DATETIME, updated_at DATETIME); INSERT INTO resources VALUES ('x', NULL, "
          "'{}', NULL, NULL);");
  auto s = Store::OpenWithContext(Context::Background(), path);
  ASSERT_FALSE(s.ok());
  // rfind with position 0 matches only at the start, so this checks that the message begins with
  // the two wrapped labels. The engine's own text may follow.
  EXPECT_EQ(s.error().message().rfind("running migrations: migrating resources composite key: "
                                      "copying resources rows: ",
                                      0),
            0u)
      << s.error().message();
  // After the rollback the version is still 0 and only the original table exists. Nothing the
  // migration created before the failure remains.
  EXPECT_EQ(UserVersion(path), "0");
  EXPECT_EQ(Names(path, "table"), (std::vector<std::string>{"resources"}));
}

TEST(RetryBusyTest, NonBusyErrorFailsAtOnce) {
  int calls = 0;
  RetryClock clock{cliutil::SystemClock(), [](const Context&, std::chrono::nanoseconds) {
                     ADD_FAILURE() << "slept";
                     return Error();
                   }};
  // A failure that is not busy is returned at once, with the label in front. The sleep is never
  // called, and the body runs exactly once.
  Error err = RetryBusy(Context::Background(), std::chrono::system_clock::now(), "label", clock,
                        [&] {
                          ++calls;
                          return Error("disk I/O error");
                        });
  EXPECT_EQ(err.message(), "label: disk I/O error");
  EXPECT_EQ(calls, 1);
  // Busy is recognised from the message text: an SQLITE_BUSY suffix or a table-locked message. An
  // empty error is not busy.
  EXPECT_TRUE(sqldb::IsBusy(Error("x: SQLITE_BUSY")));
  EXPECT_TRUE(sqldb::IsBusy(Error("database table is locked")));
  EXPECT_FALSE(sqldb::IsBusy(Error()));
}

// With the warm-up reset, this open is the first one and runs the driver warm-up, which fails on
// the missing file. Once another open has warmed the driver up, the same path opens but its first
// query fails. Neither attempt creates the file.
TEST(ReadOnlyTest, MissingFileFailsOnFirstOpenThenOnFirstQuery) {
  TempDir dir;
  std::string path = dir.File("missing.db");
  ResetWarmUpForTest();
  auto s = Store::OpenReadOnly(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "initializing sqlite driver: unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(path));

  TempDir other;
  ASSERT_TRUE(MustOpen(other.File("data.db")));
  auto later = Store::OpenReadOnly(path);
  ASSERT_TRUE(later.ok());
  auto hits = (*later)->Search("anything", 5);
  EXPECT_FALSE(hits.ok());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ReadOnlyTest, PathsWithURICharactersOpen) {
  TempDir dir;
  // Each name holds a character that would change a URI's meaning if left unescaped: a query
  // start, a fragment, a percent escape, or a space and a mode parameter.
  for (std::string name : {"a?b.db", "c#d.db", "e%20f.db", "g h&mode=rw.db"}) {
    std::string path = dir.File(name);
    {
      auto rw = MustOpen(path);
      ASSERT_TRUE(rw);
      ASSERT_FALSE(rw->Upsert("offers", "o1", R"({"id":"o1","name":"Summer Promo"})"));
    }
    auto ro = Store::OpenReadOnly(path);
    ASSERT_TRUE(ro.ok()) << name;
    auto hits = (*ro)->Search("summer", 5);
    ASSERT_TRUE(hits.ok()) << name << ": " << hits.error().message();
    EXPECT_EQ(hits->size(), 1u) << name;
    // Writes fail in the engine.
    auto w = (*ro)->Query("DELETE FROM resources");
    ASSERT_FALSE(w.ok());
    EXPECT_NE(w.error().message().find("readonly"), std::string::npos) << w.error().message();
  }
  EXPECT_EQ(ReadOnlyURI("/x/a?b#c%d"), "file:///x/a%3Fb%23c%25d?mode=ro");
  EXPECT_EQ(ReadOnlyURI("rel/p.db"), "file:rel/p.db?mode=ro");
}

TEST(ReadOnlyTest, RefusesAttachPragmaWritesExtensionsAndSecondStatements) {
  TempDir dir;
  std::string path = dir.File("data.db");
  ASSERT_TRUE(MustOpen(path));
  auto ro = Store::OpenReadOnly(path);
  ASSERT_TRUE(ro.ok());
  // Each of these is refused on a read-only handle, including a second statement after a harmless
  // first one. The missing other.db afterwards shows the ATTACH did not run.
  for (std::string sql : {"ATTACH DATABASE '" + dir.File("other.db") + "' AS o",
                          std::string("PRAGMA journal_mode = DELETE"),
                          std::string("PRAGMA query_only = 0"),
                          std::string("SELECT load_extension('libm')"),
                          std::string("SELECT 1; DELETE FROM resources")}) {
    auto r = (*ro)->Query(sql);
    EXPECT_FALSE(r.ok()) << sql;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("other.db")));
  // Reading pragmas and ordinary queries still work.
  auto info = (*ro)->Query("PRAGMA table_info(resources)");
  ASSERT_TRUE(info.ok()) << info.error().message();
  auto sel = (*ro)->Query("SELECT json_extract('{\"a\":1}', '$.a')");
  ASSERT_TRUE(sel.ok());
  ASSERT_TRUE(sel->Next());
  // json_extract returns an integer here, so the value is read from the integer member.
  EXPECT_EQ(sel->Values()[0].integer, 1);
}

TEST(ReadOnlyTest, LongQueryIsInterrupted) {
  TempDir dir;
  std::string path = dir.File("data.db");
  ASSERT_TRUE(MustOpen(path));
  Options o;
  o.query_timeout = std::chrono::milliseconds(50);
  auto ro = Store::OpenReadOnly(path, o);
  ASSERT_TRUE(ro.ok());
  auto r = (*ro)->Query(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "query exceeded its time limit: interrupted");
  // The connection is usable again afterwards.
  auto ok = (*ro)->Query("SELECT 1");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
}

TEST(ReadOnlyTest, LongQueryStopsWhenTheInterruptContextEnds) {
  TempDir dir;
  std::string path = dir.File("data.db");
  ASSERT_TRUE(MustOpen(path));
  cliutil::Context stop;
  Options o;
  // Were the context to stop nothing, the time limit would, with another
  // error.
  o.query_timeout = std::chrono::milliseconds(kelvrin::testing::kWait);
  o.interrupt = &stop;
  auto ro = Store::OpenReadOnly(path, o);
  ASSERT_TRUE(ro.ok());
  // Cancelled once the query runs.
  testing::EngineSignal running(testing::EngineSignal::kProgress);
  std::thread canceller([&] {
    EXPECT_TRUE(running.Wait());
    stop.Cancel();
  });
  auto r = (*ro)->Query(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "interrupted");
}

// A pool holds kMaxOpenConns (2) connections. A third Acquire with a deadline already past fails
// at once with the deadline error. Releasing one connection makes Acquire succeed again.
TEST(PoolTest, AtMostTwoConnections) {
  TempDir dir;
  auto store = MustOpen(dir.File("data.db"));
  ASSERT_TRUE(store);
  auto a = store->DB().Acquire();
  auto b = store->DB().Acquire();
  ASSERT_TRUE(a.ok() && b.ok());
  Context ctx;
  ctx.SetDeadline(std::chrono::steady_clock::now());
  auto c = store->DB().Acquire(ctx);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "context deadline exceeded");
  a->Release();
  EXPECT_TRUE(store->DB().Acquire(ctx).ok());
}

}  // namespace
}  // namespace kelvrin::store

namespace kelvrin::store {
namespace {

std::string PragmaValue(Store& store, const std::string& name) {
  auto rows = store.Query("PRAGMA " + name);
  if (!rows.ok() || !rows->Next() || rows->Values().empty()) return "?";
  const sqldb::Value& v = rows->Values()[0];
  std::string out = v.kind == sqldb::Value::Kind::kInteger ? std::to_string(v.integer) : v.text;
  (void)rows->Close();
  return out;
}

// Only a batch writer's connections take the large page cache and the long
// checkpoint interval; every read-write connection bounds the log it leaves.
TEST(ConnectionSettingsTest, LargeCacheOnlyWhereBatchesAreWritten) {
  struct Case {
    const char* name;
    bool batch_writer;
    bool read_only;
    const char* cache_size;
    const char* autocheckpoint;
    const char* journal_size_limit;
  };
  // cache_size is in KiB when negative: -2000 is the engine default and -65536 is 64 MiB.
  // journal_size_limit is in bytes, 67108864 being 64 MiB, and -1 means no limit. The long
  // checkpoint interval goes to the batch writer only.
  const Case cases[] = {
      {"read-write", false, false, "-2000", "1000", "67108864"},
      {"batch writer", true, false, "-65536", "10000", "67108864"},
      {"read-only", false, true, "-2000", "1000", "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("data.db");
    ASSERT_TRUE(MustOpen(path));
    Options o;
    o.batch_writer = c.batch_writer;
    auto opened = c.read_only ? Store::OpenReadOnly(path, o)
                              : Store::OpenWithContext(Context::Background(), path, o);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Store& store = **opened;
    EXPECT_EQ(PragmaValue(store, "cache_size"), c.cache_size);
    EXPECT_EQ(PragmaValue(store, "wal_autocheckpoint"), c.autocheckpoint);
    EXPECT_EQ(PragmaValue(store, "journal_size_limit"), c.journal_size_limit);
  }
}

// Each offer carries a 500-byte description, so a batch of 200 leaves a write-ahead log large
// enough to notice.
std::vector<std::string> Offers(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back("{\"id\":\"o" + std::to_string(i) + "\",\"name\":\"offer " + std::to_string(i) +
                  "\",\"description\":\"" + std::string(500, 'x') + "\"}");
  }
  return out;
}

// A missing log file counts as size 0, as does a log that was truncated.
uintmax_t LogSize(const std::string& path) {
  std::error_code ec;
  uintmax_t n = std::filesystem::file_size(path + "-wal", ec);
  return ec ? 0 : n;
}

// The log a batch writer leaves goes into the database and the file is cut
// to nothing; a reader that still needs the log keeps it, without the call
// waiting for that reader or failing.
TEST(CheckpointTest, TruncatesTheLogUnlessAReaderNeedsIt) {
  TempDir dir;
  const std::string path = dir.File("data.db");
  Options o;
  o.batch_writer = true;
  auto store = MustOpen(path, o);
  ASSERT_TRUE(store);
  auto batch = store->UpsertBatch("offers", Offers(200));
  ASSERT_FALSE(batch.error) << batch.error.message();
  ASSERT_EQ(batch.counts.stored, 200);
  ASSERT_GT(LogSize(path), 0u);

  auto reader = Store::OpenReadOnly(path);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  auto rows = (*reader)->Query("SELECT id FROM resources");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // Start begins reading, so the reader holds a snapshot that needs the log. The checkpoint must
  // then return no error and leave the log in place.
  ASSERT_FALSE(rows->Start());
  EXPECT_FALSE(store->CheckpointAndTruncate());
  EXPECT_GT(LogSize(path), 0u);

  // With the reader closed, nothing needs the log. The checkpoint copies it into the database and
  // cuts the file to 0 bytes, and all 200 rows remain.
  ASSERT_FALSE(rows->Close());
  EXPECT_FALSE(store->CheckpointAndTruncate());
  EXPECT_EQ(LogSize(path), 0u);
  EXPECT_EQ(QueryRaw(path, "SELECT count(*) FROM resources")[0][0], "200");
  // The handle keeps working after the checkpoint.
  EXPECT_FALSE(store->Upsert("offers", "late", "{\"id\":\"late\"}"));
  auto count = store->Count("offers");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 201);
}

// A store opened on a place already found opens only the file the place
// checked: a link or another database put at its name since is refused,
// and what it names is left as it was.
TEST(OpenTest, APlaceFoundOpensOnlyTheFileItChecked) {
  TempDir dir;
  const std::string path = dir.File("data.db"), other = dir.File("other.db");
  ExecRaw(path, "PRAGMA user_version = 0;CREATE TABLE mine (x);");
  ExecRaw(other, "CREATE TABLE theirs (x); INSERT INTO theirs VALUES (1);");
  // Finds the file without following a final link and requires an existing regular file. Its
  // device, inode and change time then become the place's record of the one file it may open.
  auto placed = [&]() -> std::shared_ptr<sqldb::DatabasePlace> {
    auto found = trustedfs::FilePlace::Find(path, {.follow_last = false, .existing = true, .regular = true});
    EXPECT_TRUE(found.ok()) << found.error().message();
    if (!found.ok()) return nullptr;
    const struct stat& st = found->status;
    auto at = sqldb::DatabasePlace::Inherit(std::move(found->folder), found->name,
                                            {.known = true, .dev = st.st_dev, .ino = st.st_ino, .ctime = st.st_ctim});
    EXPECT_TRUE(at.ok()) << at.error().message();
    return at.ok() ? *at : nullptr;
  };
  {
    auto place = placed();
    ASSERT_TRUE(place);
    auto s = Store::OpenWithContextAt(Context::Background(), place, path);
    ASSERT_TRUE(s.ok()) << s.error().message();
    (*s)->Close();
  }
  // Names are sorted, and "apps" sorts before "mine", so a first name of "apps" shows the
  // migration ran on the checked file.
  ASSERT_EQ(Names(path, "table").front(), "apps");  // migrated in place

  const struct {
    const char* what;
    std::function<void()> swap;
  } swaps[] = {
      {"a link to another database", [&] { ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0); }},
      {"another database", [&] { std::filesystem::copy_file(other, path); }},
  };
  for (const auto& s : swaps) {
    SCOPED_TRACE(s.what);
    auto place = placed();
    ASSERT_TRUE(place);
    // The checked file is moved aside and its name taken by a link or a copy of other.db. An open
    // through the old place must then fail and leave other.db untouched. Afterwards the checked
    // file goes back under its name for the next case.
    std::filesystem::rename(path, dir.File("checked.db"));
    s.swap();
    const std::string before = ReadFile(other);
    auto opened = Store::OpenWithContextAt(Context::Background(), place, path);
    EXPECT_FALSE(opened.ok());
    EXPECT_EQ(ReadFile(other), before);
    EXPECT_EQ(Names(other, "table"), std::vector<std::string>{"theirs"});
    std::filesystem::remove(path);
    std::filesystem::rename(dir.File("checked.db"), path);
  }
}

}  // namespace
}  // namespace kelvrin::store
