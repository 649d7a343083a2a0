/*
 * Wraps a stepped statement and the connection lease it runs on, so the connection stays taken
 * until Close or destruction. Next steps and copies every column. Advance, ShapeOf and Read let a
 * caller inspect and read one value at a time instead. Errors from stepping or from reading a
 * value are kept and reported through Err.
 */
#include "internal/store/rows.h"

#include <utility>

#include "internal/sqldb/engine_memory.h"
#include "internal/sqldb/sqlite_api.h"

namespace kelvrin::store {

Rows::Rows(Lease lease, sqldb::Stmt stmt) : lease_(std::move(lease)), stmt_(std::move(stmt)) {
  int n = stmt_.ColumnCount();
  columns_.reserve(static_cast<size_t>(n));
  // Column names are captured once, while the statement is fresh.
  for (int i = 0; i < n; ++i) columns_.push_back(stmt_.ColumnName(i));
}

Rows::~Rows() { Close(); }

Error Rows::Start() {
  if (Advance()) {
    // The row already stepped to is handed out by the next Advance without stepping again.
    pending_ = true;
    return Error();
  }
  return err_;
}

bool Rows::Next() {
  if (!Advance()) return false;
  values_.clear();
  for (int i = 0; i < static_cast<int>(columns_.size()); ++i) values_.push_back(stmt_.ColumnValue(i));
  return true;
}

sqldb::Value Rows::Read(int column) const {
  sqldb::Value v = stmt_.ColumnValue(column);
  // Only the first read error is kept; the next Advance fails with it.
  if (Error err = stmt_.ReadError(); err && !read_err_) read_err_ = err;
  return v;
}

Rows::Shape Rows::ShapeOf(int column) const {
  // Engine allocations made while measuring are charged to the lease's budget when a lease is
  // held.
  sqldb::MemoryScope scope(lease_.get() != nullptr ? lease_->budget() : nullptr);
  // The type first: asking for the bytes of a number would turn it into text.
  switch (sqldb::Lib().column_type(stmt_.get(), column)) {
    case SQLITE_INTEGER:
      return {sqldb::Value::Kind::kInteger, 0};
    case SQLITE_FLOAT:
      return {sqldb::Value::Kind::kReal, 0};
    case SQLITE_TEXT:
      return {sqldb::Value::Kind::kText, static_cast<std::size_t>(sqldb::Lib().column_bytes(stmt_.get(), column))};
    case SQLITE_BLOB:
      // A zero-filled blob is measured without being filled.
      return {sqldb::Value::Kind::kBlob, static_cast<std::size_t>(sqldb::Lib().column_bytes(stmt_.get(), column))};
    default:
      return {sqldb::Value::Kind::kNull, 0};
  }
}

bool Rows::Advance() {
  if (pending_) {
    pending_ = false;
    return true;
  }
  if (done_ || !stmt_) return false;
  if (read_err_) {
    // A failed read ends the rows before the statement steps any further.
    err_ = read_err_;
    done_ = true;
    return false;
  }
  auto r = stmt_.Step();
  if (!r.ok()) {
    err_ = r.error();
    done_ = true;
    return false;
  }
  if (!*r) {
    done_ = true;
    return false;
  }
  return true;
}

Error Rows::Close() {
  done_ = true;
  // Dropping the statement before releasing the lease finishes with it while the connection is
  // still held.
  stmt_ = sqldb::Stmt();
  lease_.Release();
  return Error();
}

}  // namespace kelvrin::store
