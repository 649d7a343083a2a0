// The rows a query answers, read one at a time on the connection that ran
// it, which they hold until they are closed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/sqldb/stmt.h"
#include "internal/sqldb/value.h"
#include "internal/store/lease.h"

namespace kelvrin::store {

// The result rows of a query. Holds its connection until Close (or
// destruction); read with Next and Values, then check Err.
class Rows {
 public:
  Rows() = default;
  Rows(Lease lease, sqldb::Stmt stmt);
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;
  ~Rows();

  const std::vector<std::string>& Columns() const { return columns_; }
  // Advances to the next row; false at the end or on error.
  bool Next();
  // The current row's values, one per column.
  const std::vector<sqldb::Value>& Values() const { return values_; }

  // For a row that may be too large to hold whole: Advance moves to the
  // next row as Next does but reads none of its values; Shape tells what a
  // value of it would take without reading it, and Read reads one.
  bool Advance();
  struct Shape {
    sqldb::Value::Kind kind;   // kText for texts that may read as times
    std::size_t bytes;  // of a text or blob; 0 for the others
  };
  Shape ShapeOf(int column) const;
  sqldb::Value Read(int column) const;
  Error Err() const { return err_; }
  Error Close();
  // Runs the first step, so that an engine error surfaces before any row
  // is read; the row found (if any) is the first that Next gives.
  Error Start();

 private:
  Lease lease_;
  sqldb::Stmt stmt_;
  std::vector<std::string> columns_;
  std::vector<sqldb::Value> values_;
  Error err_;
  // A value the engine could not make (ShapeOf, Read): the next Advance
  // fails with it.
  mutable Error read_err_;
  bool done_ = false;
  bool pending_ = false;
};

}  // namespace kelvrin::store
