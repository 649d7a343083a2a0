// A prepared statement of a connection: binding, stepping and reading its
// columns, with the engine's work counted against the connection's memory
// budget.
#pragma once

#include <atomic>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/sqldb/value.h"

struct sqlite3_stmt;

namespace kelvrin::sqldb {

class MemoryBudget;

// The connection a statement belongs to, as the statement sees it (Conn):
// the budget its work counts against, and the errors its failures report.
class StatementOwner {
 public:
  // The connection's memory budget; none when unbounded.
  virtual MemoryBudget* budget() const = 0;
  // The error of an engine call on the connection that returned `rc`.
  virtual Error Failure(int rc) = 0;
  // The memory limit's error when the budget refused an allocation since
  // the last look (which clears it), else none.
  virtual Error RefusedMemory() = 0;

 protected:
  ~StatementOwner() = default;
  // Its statements not yet finalized or given back to its cache (each Stmt
  // counts itself): none is left when it closes.
  int LiveStatements() const { return live_statements_.load(std::memory_order_relaxed); }

 private:
  friend class Stmt;
  std::atomic<int> live_statements_{0};
};

// A prepared statement; finalized on destruction unless borrowed from a
// connection's cache (then reset and cleared instead). It belongs to the
// connection `owner`, which outlives it: the engine's work on it counts
// against the connection's memory budget, and its errors say when the
// connection's deadline or memory limit ended it.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3_stmt* stmt, bool cached, StatementOwner* owner) : stmt_(stmt), cached_(cached), owner_(owner) {
    if (stmt_ != nullptr && owner_ != nullptr) owner_->live_statements_.fetch_add(1, std::memory_order_relaxed);
  }
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

  // Binds one parameter (1-based) or all of them in order.
  Error Bind(int index, const BindValue& value);
  Error BindText(int index, std::string_view text);
  Error BindInt(int index, int64_t value);
  Error BindAll(const std::vector<BindValue>& values);

  // One step: true when a row is ready, false when done.
  Result<bool> Step();
  // Runs to completion, ignoring rows.
  Error Run();
  void Reset();

  int ColumnCount() const;
  std::string ColumnName(int i) const;
  bool ColumnIsNull(int i) const;
  int64_t ColumnInt(int i) const;
  std::string ColumnText(int i) const;
  std::string_view ColumnTextView(int i) const;
  // The column's value by storage class; text in a column declared DATE,
  // DATETIME or TIMESTAMP that reads as a time (ParseStoredTime) is a time.
  Value ColumnValue(int i) const;
  // The error when the engine could not make the value of the last column
  // read for lack of memory (it then reads as empty), else none.
  Error ReadError() const;

 private:
  MemoryBudget* Budget() const;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
  StatementOwner* owner_ = nullptr;
};

}  // namespace kelvrin::sqldb
