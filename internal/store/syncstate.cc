// Sync state, counts and caller-supplied queries.
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace kelvrin::store {

// Writes one row per resource type: saving again for the same type overwrites the cursor, time and
// count, so the table never holds two rows for a type. It holds write_mu_ for the whole write, and
// the timestamp comes from NowText rather than from the caller.
Error Store::SaveSyncState(std::string_view resource_type, std::string_view cursor,
                           int64_t total_count) {
  std::lock_guard<std::mutex> lock(write_mu_);
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  auto stmt = (*lease)->Cached(
      "INSERT INTO sync_state (resource_type, last_cursor, last_synced_at, total_count) "
      "VALUES (?, ?, ?, ?) ON CONFLICT(resource_type) DO UPDATE SET "
      "last_cursor = excluded.last_cursor, last_synced_at = excluded.last_synced_at, "
      "total_count = excluded.total_count");
  if (!stmt.ok()) return stmt.error();
  // The binds are chained, so the first failure skips every later bind and Run, and that first
  // error is the one returned.
  Error err = stmt->BindText(1, resource_type);
  if (!err) err = stmt->BindText(2, cursor);
  if (!err) err = stmt->BindText(3, NowText());
  if (!err) err = stmt->BindInt(4, total_count);
  if (!err) err = stmt->Run();
  return err;
}

Result<SyncState> Store::GetSyncState(std::string_view resource_type) {
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  auto stmt = (*lease)->Cached(
      "SELECT last_cursor, last_synced_at, total_count FROM sync_state WHERE resource_type = ?");
  if (!stmt.ok()) return stmt.error();
  if (Error err = stmt->BindText(1, resource_type)) return err;
  auto row = stmt->Step();
  if (!row.ok()) return row.error();
  SyncState state;
  // A type that was never saved is not an error: it gets a default SyncState with an empty cursor,
  // no time and a zero count.
  if (!*row) return state;
  // A row whose cursor is null is reported as an error rather than read as an empty cursor; such a
  // row appears when only resource_type was inserted.
  if (stmt->ColumnIsNull(0)) {
    return Error(
        "sql: Scan error on column index 0, name \"last_cursor\": converting NULL to string is "
        "unsupported");
  }
  state.cursor = stmt->ColumnText(0);
  sqldb::Value synced = stmt->ColumnValue(1);
  // last_synced_at must come back as a time value. The error text says "<nil>" for a null and
  // "string" for any other kind the column yields.
  if (synced.kind != sqldb::Value::Kind::kTime) {
    return Error(std::string("sql: Scan error on column index 1, name \"last_synced_at\": "
                             "unsupported Scan, storing driver.Value type ") +
                 (synced.is_null() ? "<nil>" : "string") + " into type *time.Time");
  }
  state.last_synced_at = synced.time;
  state.total_count = stmt->ColumnInt(2);
  return state;
}

Result<int64_t> Store::Count(std::string_view resource_type) {
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  auto stmt = (*lease)->Cached("SELECT COUNT(*) FROM resources WHERE resource_type = ?");
  if (!stmt.ok()) return stmt.error();
  if (Error err = stmt->BindText(1, resource_type)) return err;
  auto row = stmt->Step();
  if (!row.ok()) return row.error();
  // COUNT(*) yields one row even when no rows match; the zero fallback only covers a step that
  // yields none.
  return *row ? stmt->ColumnInt(0) : 0;
}

// The map gets one entry per type that has rows, so an empty table gives an empty map, and types
// with no rows are absent rather than zero.
Result<std::map<std::string, int64_t>> Store::Status() {
  auto lease = pool_->Acquire();
  if (!lease.ok()) return lease.error();
  auto stmt = (*lease)->Cached(
      "SELECT resource_type, COUNT(*) FROM resources GROUP BY resource_type ORDER BY "
      "resource_type");
  if (!stmt.ok()) return stmt.error();
  std::map<std::string, int64_t> out;
  while (true) {
    auto row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    out[stmt->ColumnText(0)] = stmt->ColumnInt(1);
  }
  return out;
}

Result<Rows> Store::Query(std::string_view sql, const std::vector<sqldb::BindValue>& args) {
  // Only a read-only store passes the query timeout and the interrupt to the pool; a writable
  // store runs caller SQL without either.
  if (!read_only_) return pool_->Query(sql, args);
  return pool_->Query(sql, args, options_.query_timeout, options_.interrupt);
}

}  // namespace kelvrin::store
