// Small RAII wrappers over the SQLite C API: a connection with a statement
// cache and an interrupt check, a bounded connection pool, and a row cursor
// that holds its connection until it is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/cliutil/context.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvrin::store {

class Conn;
class MemoryBudget;

// Cancellation of the waits of opening and migrating.
using Context = cliutil::Context;

// The database's own error code, attached to every error that comes from
// the engine.
struct SqliteError : ErrorPayload {
  int code = 0;           // primary result code (SQLITE_BUSY, ...)
  int extended_code = 0;  // extended result code
  bool disk_full = false;  // the disk (or the user's quota) had no room left
};

// An engine error with the connection's message; `rc` is the result code.
Error EngineError(sqlite3* db, int rc);
Error EngineError(int rc, std::string message);
// An engine error of the connection `db` with the given message.
Error EngineError(sqlite3* db, int rc, std::string message);

// True when the engine failed because the disk (or the user's quota) had
// no room left, whichever error code it gave.
bool IsDiskFull(const Error& err);

// True when the engine refused a string, blob or row longer than its length
// limit (ConnSettings::max_length).
bool IsTooBig(const Error& err);

// True when the error is a busy or locked condition of the engine (by its
// code or by its text).
bool IsBusy(const Error& err);

// The error of a read that found no row ("sql: no rows in result set").
// Test with err.Is(ErrNoRows()).
const Error& ErrNoRows();

// Bytes bound as a blob.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A value that can be bound to a statement parameter. monostate binds NULL,
// bool binds 1 or 0.
using BindValue = std::variant<std::monostate, bool, int64_t, double, std::string, Bytes>;

// A value read from a result row, by its storage class; text in a column
// declared DATE, DATETIME or TIMESTAMP that reads as a time comes back as Time.
struct Value {
  enum class Kind { kNull, kInteger, kReal, kText, kBlob, kTime };
  Kind kind = Kind::kNull;
  int64_t integer = 0;
  double real = 0;
  std::string text;  // text or blob bytes
  std::chrono::system_clock::time_point time{};

  bool is_null() const { return kind == Kind::kNull; }
};

// Parses the date and time forms the engine stores: a date, optionally
// followed by a space or T and a time of day with optional fractional
// seconds, and an optional offset or Z. Times without offset are UTC.
std::optional<std::chrono::system_clock::time_point> ParseStoredTime(std::string_view text);

// A prepared statement; finalized on destruction unless borrowed from a
// connection's cache (then reset and cleared instead). It belongs to the
// connection `conn`, which outlives it: the engine's work on it counts
// against the connection's memory budget, and its errors say when the
// connection's deadline or memory limit ended it.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3_stmt* stmt, bool cached, Conn* conn) : stmt_(stmt), cached_(cached), conn_(conn) {}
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
  // The column's value by storage class, with the date reading above.
  Value ColumnValue(int i) const;
  // The error when the engine could not make the value of the last column
  // read for lack of memory (it then reads as empty), else none.
  Error ReadError() const;

 private:
  MemoryBudget* Budget() const;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
  Conn* conn_ = nullptr;
};

// Flags and settings applied when a connection opens.
struct ConnSettings {
  std::string filename;  // a path, or a "file:" URI when uri is set
  bool uri = false;
  // The engine's file system to open it under (its default when empty);
  // with one, no link is followed on the way to the file.
  std::string vfs;
  // Held as long as connections may open with these settings (what the
  // file system above needs to stay open).
  std::shared_ptr<const void> keep;
  bool read_only = false;
  // Statements run in order right after the open ("PRAGMA busy_timeout = 5000").
  std::vector<std::string> pragmas;
  // Read-only hardening for a client's queries: no ATTACH/DETACH, no pragma
  // writes, no extensions, nothing created (no temporary table, view,
  // index or trigger either), and only the SQL functions ClientMayCall
  // allows.
  bool restricted = false;
  // Bytes of the longest string, blob or row the engine makes or reads (its
  // length limit); a longer one fails the statement (IsTooBig). 0: the
  // engine's own limit.
  int max_length = 0;
  // Bytes of the engine's memory the connection may hold (MemoryBudget):
  // its page cache and the statement it compiles or runs, with its sorts
  // and temporary tables. An allocation past it fails the statement with
  // "query exceeded its memory limit of N bytes". 0: no bound.
  int64_t max_memory = 0;
  // Bytes of the longest SQL text a statement may have; a longer one fails
  // with "query text exceeded its length limit of N bytes" before it is
  // compiled. 0: the engine's own limit.
  int max_sql_length = 0;
  // The built-in functions whose one call may do work that is the product
  // of its arguments' lengths, and the full-text tokenizers, are replaced by
  // versions that stop at the connection's deadline or context
  // (InstallInterruptibleWork), so that a statement ends then whatever one
  // call does.
  bool interruptible_functions = false;
};

// One open connection, used by one thread at a time.
class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(const ConnSettings& settings);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* handle() const { return db_; }
  // Runs one or more statements without results.
  Error Exec(std::string_view sql);
  // A statement from the connection's cache; reset when the Stmt goes away.
  Result<Stmt> Cached(std::string_view sql);
  // A fresh statement owned by the caller. Fails when more than one
  // statement is given.
  Result<Stmt> Prepare(std::string_view sql);

  // Statements are interrupted when the deadline passes or the context
  // ends (the context must outlive the setting), whatever the engine is
  // doing: the process's Watchdog interrupts the connection then, and the
  // engine's progress calls look as well. Both are cleared by
  // ClearInterrupt, after which no interrupt of theirs reaches the
  // connection. While no watch can be made (the watchdog's thread cannot
  // start), statements are refused with an error saying so.
  void SetDeadline(std::chrono::steady_clock::time_point deadline);
  void SetContext(const Context* ctx);
  void ClearInterrupt();
  bool DeadlinePassed() const;
  // The deadline passed or the context ended.
  bool Interrupted() const;

  // The error of an engine call on this connection that returned `rc`:
  // past the deadline, "query exceeded its time limit: ..."; refused
  // memory, "query exceeded its memory limit of N bytes"; a function the
  // statement may not call, the refusal naming it; else the engine's own.
  // A refusal of memory or of a function is reported once, by the failure
  // of the call that made it.
  Error Failure(int rc);
  // "query exceeded its memory limit of N bytes" when the budget refused
  // an allocation since the last look (which clears it), whatever the
  // engine made of the refusal: some of its work goes without the memory
  // and answers otherwise (a text too large to read is "not JSON"), so a
  // statement that had an allocation refused fails, even one that ran on.
  Error RefusedMemory();
  // The connection's memory budget; none when unbounded.
  MemoryBudget* budget() const { return budget_.get(); }

  // True inside a transaction (SQLite ends one by itself when some
  // statements fail, a COMMIT on a full disk among them).
  bool InTransaction() const;
  // True when no statement of the connection is running (stepped and not
  // yet reset).
  bool Quiet() const;
  // Hands back what the engine holds for the connection but needs for no
  // statement: its page cache, and its map of the file (whose pages would
  // count as the program's own while the connection waits). The map comes
  // back when the connection is lent again.
  void ReleaseMemory();

  // Readies the connection for its next user, as a pool lends it: forgets
  // everything a use leaves on it (no deadline, context or watch; no
  // refusal of a function or of memory; no refused file on this thread;
  // the file mapped again), so that nothing of one use decides what the
  // next one is told. Every use of a connection begins here.
  void Lend();

  Error Close();

 private:
  Conn(sqlite3* db, std::unique_ptr<MemoryBudget> budget, int max_sql_length);
  static int ProgressHandler(void* self);
  // `err`, the engine's error for `rc`, or the limit that made it.
  Error Limited(int rc, Error err);
  Error TooLong(std::string_view sql) const;
  // The refusal of a statement while the connection cannot be watched.
  Error Unwatched() const;
  // Watches the connection anew with the deadline and context set (none
  // when neither is).
  void Rewatch();
  sqlite3* db_ = nullptr;
  std::unique_ptr<MemoryBudget> budget_;
  int max_sql_length_ = 0;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::atomic<int64_t> deadline_ns_{0};  // steady clock, 0 = none
  std::atomic<const Context*> ctx_{nullptr};
  // What one use leaves on the connection; Lend clears each of them (and
  // the budget's refusal, MemoryBudget::TakeRefused).
  uint64_t watch_ = 0;  // the Watchdog's id; 0 when not watched
  // The function a statement being compiled was refused for calling
  // (restricted connections), until the failure that reports it; empty
  // when none was.
  std::string refused_function_;
  // The file's map limit while ReleaseMemory has it unmapped; -1 when not.
  int64_t unmapped_limit_ = -1;
  // Set when a deadline or context is due but no watch could be made:
  // statements are refused rather than run unbounded.
  bool unwatched_ = false;
};

class Pool;

// A connection taken from a pool; goes back when destroyed. It keeps the
// pool alive, so rows may outlive the store handle they came from.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  Conn* get() const { return conn_.get(); }
  void Release();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// The result rows of a query. Holds its connection until Close (or
// destruction); read with Next and Values, then check Err.
class Rows {
 public:
  Rows() = default;
  Rows(Lease lease, Stmt stmt);
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;
  ~Rows();

  const std::vector<std::string>& Columns() const { return columns_; }
  // Advances to the next row; false at the end or on error.
  bool Next();
  // The current row's values, one per column.
  const std::vector<Value>& Values() const { return values_; }

  // For a row that may be too large to hold whole: Advance moves to the
  // next row as Next does but reads none of its values; Shape tells what a
  // value of it would take without reading it, and Read reads one.
  bool Advance();
  struct Shape {
    Value::Kind kind;   // kText for texts that may read as times
    std::size_t bytes;  // of a text or blob; 0 for the others
  };
  Shape ShapeOf(int column) const;
  Value Read(int column) const;
  Error Err() const { return err_; }
  Error Close();
  // Runs the first step, so that an engine error surfaces before any row
  // is read; the row found (if any) is the first that Next gives.
  Error Start();

 private:
  Lease lease_;
  Stmt stmt_;
  std::vector<std::string> columns_;
  std::vector<Value> values_;
  Error err_;
  // A value the engine could not make (ShapeOf, Read): the next Advance
  // fails with it.
  mutable Error read_err_;
  bool done_ = false;
  bool pending_ = false;
};

// At most `max_open` connections, opened on demand and reused. Always
// held by a shared_ptr (Create).
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Opener = std::function<Result<std::unique_ptr<Conn>>()>;
  static std::shared_ptr<Pool> Create(Opener opener, int max_open);
  Pool(Opener opener, int max_open);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits for a free connection (or opens one), until the context ends.
  Result<Lease> Acquire(const Context& ctx = Context::Background());
  // Runs statements on a free connection.
  Error Exec(std::string_view sql, const std::vector<BindValue>& args = {});
  // Runs one query on a free connection; the rows hold the connection.
  // `timeout` above zero bounds the run time of the statement until Close;
  // `interrupt`, when set, stops it as soon as that context ends.
  Result<Rows> Query(std::string_view sql, const std::vector<BindValue>& args = {},
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                     const Context* interrupt = nullptr);
  // Closes idle connections now and leased ones as they come back.
  Error Close();
  // Readies an open pool to be kept for later use: true when every
  // connection is back, none is in a transaction or running a statement,
  // and each has handed back the memory it held for no statement.
  bool Rest();
  int max_open() const { return max_open_; }

 private:
  friend class Lease;
  void Return(std::unique_ptr<Conn> conn);

  Opener opener_;
  const int max_open_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace kelvrin::store
