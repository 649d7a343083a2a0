// One open connection to the engine, used by one thread at a time: the
// settings it opens with, its statement cache, and the limits that end its
// statements (a deadline or context, a memory budget, the length of its
// SQL, the functions a client's query may call).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/cliutil/context.h"
#include "internal/sqldb/stmt.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvrin::sqldb {

class MemoryBudget;

// Cancellation of a connection's statements (Conn::SetContext).
using Context = cliutil::Context;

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
class Conn final : public StatementOwner {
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
  Error Failure(int rc) override;
  // "query exceeded its memory limit of N bytes" when the budget refused
  // an allocation since the last look (which clears it), whatever the
  // engine made of the refusal: some of its work goes without the memory
  // and answers otherwise (a text too large to read is "not JSON"), so a
  // statement that had an allocation refused fails, even one that ran on.
  Error RefusedMemory() override;
  // The connection's memory budget; none when unbounded.
  MemoryBudget* budget() const override { return budget_.get(); }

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

}  // namespace kelvrin::sqldb
