// Schema migration to the current version, run by every read-write open.
#include <algorithm>
#include <map>
#include <set>

#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace kelvrin::store {

namespace {

// One deadline, computed once in Migrate, bounds every busy retry of a migration together. The 30s
// in RetryBusy's message matches this value.
constexpr std::chrono::seconds kMigrationWait{30};
// Busy retries wait 5, 10, 20, 40, 80, then 100 ms each time after that.
constexpr std::chrono::milliseconds kFirstWait{5};
constexpr std::chrono::milliseconds kMaxWait{100};
// Rows read from `resources` per round of a full-text rebuild.
constexpr int kRebuildChunk = 256;

// Reads the first column of the first row. A query that yields no row gives ErrNoRows, not zero.
Result<int64_t> QueryInt(sqldb::Conn& conn, std::string_view sql) {
  auto stmt = conn.Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  auto row = stmt->Step();
  if (!row.ok()) return row.error();
  if (!*row) return sqldb::ErrNoRows();
  return stmt->ColumnInt(0);
}

Error NewerVersionError(int64_t found) {
  return Error::Format(
      "database schema version %lld is newer than supported version %d; upgrade the CLI "
      "binary or open an older database",
      static_cast<long long>(found), kSchemaVersion);
}

// Counts matching sqlite_master rows, so a missing row and a zero count both read as false.
Result<bool> TableExists(sqldb::Conn& conn, const std::string& table) {
  auto stmt = conn.Prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
  if (!stmt.ok()) return Error::Wrap("checking table " + table, stmt.error());
  if (Error err = stmt->BindText(1, table)) return Error::Wrap("checking table " + table, err);
  auto row = stmt->Step();
  if (!row.ok()) return Error::Wrap("checking table " + table, row.error());
  return *row && stmt->ColumnInt(0) > 0;
}

// Adds col.column to col.table unless the table is absent or the column is already listed by
// table_info. Both of those cases return success without writing. An ALTER that fails with
// "duplicate column name" is also treated as success.
Error EnsureColumn(sqldb::Conn& conn, const BackfillColumn& col) {
  {
    auto stmt = conn.Prepare("SELECT name FROM sqlite_master WHERE type='table' AND name=?");
    if (!stmt.ok()) return Error::Wrap("checking table " + col.table, stmt.error());
    if (Error err = stmt->BindText(1, col.table)) return Error::Wrap("checking table " + col.table, err);
    auto row = stmt->Step();
    if (!row.ok()) return Error::Wrap("checking table " + col.table, row.error());
    if (!*row) return Error();  // no such table: nothing to backfill
  }
  {
    auto stmt = conn.Prepare("PRAGMA table_info(\"" + col.table + "\")");
    if (!stmt.ok()) return Error::Wrap("table_info " + col.table, stmt.error());
    while (true) {
      auto row = stmt->Step();
      if (!row.ok()) return Error::Wrap("iterating table_info " + col.table, row.error());
      if (!*row) break;
      if (stmt->ColumnTextView(1) == col.column) return Error();
    }
  }
  Error err = conn.Exec("ALTER TABLE \"" + col.table + "\" ADD COLUMN \"" + col.column + "\" " +
                        col.type);
  if (err && err.message().find("duplicate column name") == std::string::npos) {
    return Error::Wrap("add column " + col.table + "." + col.column, err);
  }
  return Error();
}

// Reads each column's primary-key position from table_info column 5. The table is composite only
// when resource_type is key 1 and id is key 2; otherwise its rows are copied into a table built
// from kResourcesColumns, which then replaces it under the old name. The full-text index is
// rebuilt in either case.
Error RebuildCompositeKey(sqldb::Conn& conn) {
  auto exists = TableExists(conn, "resources");
  if (!exists.ok()) return exists.error();
  if (!*exists) return Error();
  std::map<std::string, int64_t> pk;
  {
    auto stmt = conn.Prepare("PRAGMA table_info(resources)");
    if (!stmt.ok()) return Error::Wrap("reading resources table info", stmt.error());
    while (true) {
      auto row = stmt->Step();
      if (!row.ok()) return Error::Wrap("reading resources table info rows", row.error());
      if (!*row) break;
      pk[stmt->ColumnText(1)] = stmt->ColumnInt(5);
    }
  }
  // For example, a table keyed by id alone gives id position 1, so it is rebuilt.
  bool composite = pk.count("resource_type") && pk["resource_type"] == 1 && pk.count("id") &&
                   pk["id"] == 2;
  if (!composite) {
    if (Error err = conn.Exec("CREATE TABLE resources_v2 " + std::string(kResourcesColumns))) {
      return Error::Wrap("creating resources_v2", err);
    }
    if (Error err = conn.Exec(
            "INSERT INTO resources_v2 (id, resource_type, data, synced_at, updated_at) "
            "SELECT id, resource_type, data, synced_at, updated_at FROM resources")) {
      return Error::Wrap("copying resources rows", err);
    }
    if (Error err = conn.Exec("DROP TABLE resources")) {
      return Error::Wrap("dropping old resources table", err);
    }
    if (Error err = conn.Exec("ALTER TABLE resources_v2 RENAME TO resources")) {
      return Error::Wrap("renaming resources_v2", err);
    }
  }
  return RebuildFTS(conn);
}

// Runs inside the transaction Migrate opens, so a failure at any step is rolled back as a whole.
// Versions below 2 get the key rebuild, version 2 gets an index rebuild, every version gets the
// column backfill and schema statements, and any version below current gets a final index rebuild.
// The stamp is written last.
Error MigrationBody(sqldb::Conn& conn) {
  auto version = QueryInt(conn, "PRAGMA user_version");
  if (!version.ok()) return Error::Wrap("reading schema version", version.error());
  if (*version > kSchemaVersion) return NewerVersionError(*version);
  if (*version < 2) {
    if (Error err = RebuildCompositeKey(conn)) {
      return Error::Wrap("migrating resources composite key", err);
    }
  }
  if (*version == 2) {
    if (Error err = RebuildFTS(conn)) return Error::Wrap("migrating resources FTS rowids", err);
  }
  for (const auto& col : BackfillColumns()) {
    if (Error err = EnsureColumn(conn, col)) return Error::Wrap("backfilling columns", err);
  }
  for (const auto& sql : SchemaStatements()) {
    if (Error err = conn.Exec(sql)) return Error::Wrap("migration failed", err);
  }
  if (*version < kSchemaVersion) {
    if (Error err = RebuildFTS(conn)) return Error::Wrap("migrating resources FTS content", err);
  }
  if (Error err = conn.Exec("PRAGMA user_version = " + std::to_string(kSchemaVersion))) {
    return Error::Wrap("stamp user_version", err);
  }
  return Error();
}

// True when the file holds the whole current schema (every table, index and
// column) in write-ahead logging: an open then has nothing to write. Reads
// only.
Result<bool> NothingToMigrate(sqldb::Conn& conn) {
  // Any journal mode other than wal means the open must write, so the answer is false before
  // anything else is read.
  auto mode = conn.Prepare("PRAGMA journal_mode");
  if (!mode.ok()) return mode.error();
  auto row = mode->Step();
  if (!row.ok()) return row.error();
  if (!*row || mode->ColumnText(0) != "wal") return false;
  mode->Reset();
  std::set<std::string> names;
  {
    auto stmt = conn.Prepare("SELECT name FROM sqlite_master WHERE type IN ('table', 'index')");
    if (!stmt.ok()) return stmt.error();
    while (true) {
      auto r = stmt->Step();
      if (!r.ok()) return r.error();
      if (!*r) break;
      names.insert(stmt->ColumnText(0));
    }
  }
  // Besides the fixed names, each typed table t needs t, idx_t_created_at and idx_t_updated_at.
  std::vector<std::string> wanted = {"resources", "sync_state", "resources_fts", "idx_resources_type",
                                     "idx_resources_synced"};
  for (const auto& t : TypedTables()) {
    std::string table(t.table);
    wanted.insert(wanted.end(), {table, "idx_" + table + "_created_at", "idx_" + table + "_updated_at"});
  }
  for (const std::string& name : wanted) {
    if (names.count(name) == 0) return false;
  }
  std::map<std::string, std::set<std::string>> columns;
  // try_emplace reads table_info once per table, however many of its columns are listed. The first
  // missing column gives false.
  for (const auto& col : BackfillColumns()) {
    auto [it, fresh] = columns.try_emplace(col.table);
    if (fresh) {
      auto stmt = conn.Prepare("PRAGMA table_info(\"" + col.table + "\")");
      if (!stmt.ok()) return stmt.error();
      while (true) {
        auto r = stmt->Step();
        if (!r.ok()) return r.error();
        if (!*r) break;
        it->second.insert(stmt->ColumnText(1));
      }
    }
    if (it->second.count(col.column) == 0) return false;
  }
  return true;
}

}  // namespace

// Runs op until it succeeds. A non-busy error is returned at once, wrapped with label. A busy
// error is retried with doubling waits until the clock reaches the deadline. Because the deadline
// is checked only after a failed attempt, op runs at least once even past it. A sleep that fails,
// such as through ctx, ends the loop with that error.
Error RetryBusy(const Context& ctx, std::chrono::system_clock::time_point deadline,
                std::string_view label, const RetryClock& clock,
                const std::function<Error()>& op) {
  std::chrono::milliseconds wait = kFirstWait;
  const std::string l(label);
  while (true) {
    Error err = op();
    if (!err) return Error();
    if (!sqldb::IsBusy(err)) return Error::Wrap(l, err);
    if (clock.now() >= deadline) {
      return Error::WithCause(l + ": timed out after 30s under SQLite contention: " + err.message(),
                              err);
    }
    if (Error cerr = clock.sleep(ctx, wait)) return Error::Wrap(l, cerr);
    wait = std::min(wait * 2, kMaxWait);
  }
}

// Drops and recreates resources_fts, then fills it from resources. Does nothing when resources
// does not exist.
Error RebuildFTS(sqldb::Conn& conn) {
  auto exists = TableExists(conn, "resources");
  if (!exists.ok()) return exists.error();
  if (!*exists) return Error();
  if (Error err = conn.Exec("DROP TABLE IF EXISTS resources_fts")) {
    return Error::Wrap("dropping resources_fts", err);
  }
  if (Error err = conn.Exec(kCreateFTS)) return Error::Wrap("creating resources_fts", err);

  // Reads a bounded chunk at a time (keyed by rowid), so the rebuild never
  // holds the whole table in memory and never inserts while a read is open.
  auto fill = [&conn]() -> Error {
    // Both statements are prepared once and reused for every chunk with Reset and rebinding.
    auto select = conn.Prepare(
        "SELECT rowid, id, resource_type, data FROM resources WHERE rowid > ? ORDER BY rowid "
        "LIMIT " +
        std::to_string(kRebuildChunk));
    if (!select.ok()) return Error::Wrap("querying resources", select.error());
    auto insert = conn.Prepare(
        "INSERT INTO resources_fts(rowid, id, resource_type, content) VALUES (?, ?, ?, ?)");
    if (!insert.ok()) return Error::Wrap("querying resources", insert.error());
    struct Item {
      int64_t fts_rowid;
      std::string id, type, data;
    };
    std::vector<Item> chunk;
    // Starting below every rowid lets the first chunk begin at the table's lowest one. last then
    // becomes the final rowid read, which bounds the next chunk.
    int64_t last = INT64_MIN;
    while (true) {
      chunk.clear();
      select->Reset();
      if (Error err = select->BindInt(1, last)) return Error::Wrap("querying resources", err);
      while (true) {
        auto row = select->Step();
        if (!row.ok()) return Error::Wrap("reading resource rows", row.error());
        if (!*row) break;
        last = select->ColumnInt(0);
        std::string id = select->ColumnText(1);
        std::string type = select->ColumnText(2);
        // The full-text rowid is derived from type and id, not from resources' rowid. The chunk is
        // therefore re-sorted by it below.
        const int64_t fts_rowid = FtsRowID(type, id);
        chunk.push_back({fts_rowid, std::move(id), std::move(type), select->ColumnText(3)});
      }
      // Ends the read before any insert of this chunk runs.
      select->Reset();
      // An empty chunk means every row past last has been indexed.
      if (chunk.empty()) return Error();
      // In row id order, so that the full-text engine keeps the chunk in
      // memory instead of writing a segment every second row or so.
      std::sort(chunk.begin(), chunk.end(),
                [](const Item& a, const Item& b) { return a.fts_rowid < b.fts_rowid; });
      for (const auto& item : chunk) {
        insert->Reset();
        Error err = insert->BindInt(1, item.fts_rowid);
        if (!err) err = insert->BindText(2, item.id);
        if (!err) err = insert->BindText(3, item.type);
        // Indexes SearchableResourceContent of the data, not the raw JSON.
        if (!err) err = insert->BindText(4, SearchableResourceContent(item.data));
        if (!err) err = insert->Run();
        if (err) return Error::Wrap("indexing resource " + item.type + "/" + item.id, err);
      }
    }
  };
  if (Error err = fill()) return Error::Wrap("rebuilding resources_fts", err);
  return Error();
}

// Acquires a connection, reads the version, and returns early when the file needs no writes.
// Otherwise it sets WAL, then runs MigrationBody in one immediate transaction and commits. Each
// step except the body is retried on busy errors against one shared deadline. A version newer than
// supported is refused before anything is written.
Error Migrate(const Context& ctx, Pool& pool, const MigrateEnv& env) {
  const auto deadline = env.clock.now() + kMigrationWait;
  Lease lease;
  if (Error err = RetryBusy(ctx, deadline, "acquiring migration connection", env.clock,
                            [&]() -> Error {
                              auto l = pool.Acquire(ctx);
                              if (!l.ok()) return l.error();
                              // The lease is filled inside the retried lambda. It returns its
                              // connection to the pool when Migrate returns.
                              lease = std::move(l).value();
                              return Error();
                            })) {
    return err;
  }
  sqldb::Conn& conn = *lease;
  // Lets ctx interrupt the statements of the migration.
  conn.SetContext(&ctx);

  int64_t version = 0;
  if (Error err = RetryBusy(ctx, deadline, "reading schema version", env.clock, [&]() -> Error {
        auto v = QueryInt(conn, "PRAGMA user_version");
        if (!v.ok()) return v.error();
        version = *v;
        return Error();
      })) {
    return err;
  }
  if (version > kSchemaVersion) return NewerVersionError(version);
  // An older version skips this check and always migrates.
  if (version == kSchemaVersion) {
    // A file already at the current schema is left untouched: an open
    // writes nothing it does not need to (and so works on a full disk).
    bool nothing = false;
    if (Error err = RetryBusy(ctx, deadline, "checking schema", env.clock, [&]() -> Error {
          auto n = NothingToMigrate(conn);
          if (!n.ok()) return n.error();
          nothing = *n;
          return Error();
        })) {
      return err;
    }
    if (nothing) return Error();
  }
  // Done outside the transaction, since SQLite cannot switch into WAL inside one.
  if (Error err = RetryBusy(ctx, deadline, "setting journal mode", env.clock,
                            [&] { return conn.Exec("PRAGMA journal_mode = WAL"); })) {
    return err;
  }

  // IMMEDIATE takes the write lock at the start, so contention shows up here, where it is retried.
  if (Error err = RetryBusy(ctx, deadline, "begin migration transaction", env.clock,
                            [&] { return conn.Exec("BEGIN IMMEDIATE"); })) {
    return err;
  }
  // The body itself is not retried: a busy error inside it fails the migration and leads to the
  // rollback below.
  Error err = MigrationBody(conn);
  if (!err) {
    err = RetryBusy(ctx, deadline, "commit migration transaction", env.clock,
                    [&] { return conn.Exec("COMMIT"); });
  }
  // A failed COMMIT (a full disk) may have ended the transaction already;
  // only one still open is rolled back.
  if (err && conn.InTransaction()) {
    conn.ClearInterrupt();  // the rollback runs whatever the context says
    if (Error rb = conn.Exec("ROLLBACK")) {
      env.warn("warning: store migration rollback failed: " + rb.message() + "\n");
    }
  }
  return err;
}

}  // namespace kelvrin::store
