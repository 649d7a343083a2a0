#include "internal/sqldb/conn.h"

#include <cassert>
#include <utility>

#include "internal/sqldb/authorizer.h"
#include "internal/sqldb/client_fts.h"
#include "internal/sqldb/client_functions.h"
#include "internal/sqldb/client_json.h"
#include "internal/sqldb/db_place.h"
#include "internal/sqldb/engine_error.h"
#include "internal/sqldb/engine_memory.h"
#include "internal/sqldb/interruptible.h"
#include "internal/sqldb/sqlite_api.h"
#include "internal/sqldb/test_hooks.h"
#include "internal/sqldb/watchdog.h"

namespace kelvrin::sqldb {

namespace {

int64_t SteadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::atomic<void (*)()> g_progress_hook{nullptr};

}  // namespace

void SetProgressHookForTest(void (*hook)()) { g_progress_hook.store(hook); }

Conn::Conn(sqlite3* db, std::unique_ptr<MemoryBudget> budget, int max_sql_length)
    : db_(db), budget_(std::move(budget)), max_sql_length_(max_sql_length) {}

Result<std::unique_ptr<Conn>> Conn::Open(const ConnSettings& settings) {
  if (auto loaded = Sqlite(); !loaded.ok()) return loaded.error();
  std::unique_ptr<MemoryBudget> budget;
  if (settings.max_memory > 0) {
    if (!CountingAllocatorInstalled()) {
      return Error("the engine's memory cannot be bounded: SQLite was in use before kelvrin loaded it");
    }
    budget = std::make_unique<MemoryBudget>(settings.max_memory);
  }
  // The connection's own structures count against its budget too.
  MemoryScope scope(budget.get());
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |= settings.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (settings.uri) flags |= SQLITE_OPEN_URI;
  if (!settings.vfs.empty()) flags |= SQLITE_OPEN_NOFOLLOW;
  sqlite3* db = nullptr;
  TakeOpenRefusal();
  int rc = Lib().open_v2(settings.filename.c_str(), &db, flags,
                         settings.vfs.empty() ? nullptr : settings.vfs.c_str());
  if (rc != SQLITE_OK) {
    Error err = EngineError(db, rc);
    Lib().close_v2(db);
    if (Error refused = TakeOpenRefusal()) return refused;
    return err;
  }
  std::unique_ptr<Conn> conn(new Conn(db, std::move(budget), settings.max_sql_length));
  Lib().extended_result_codes(db, 1);
  // Extensions are never loaded, by SQL or by the C API.
  Lib().db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (settings.restricted) {
    Lib().db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    Lib().db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    Lib().limit(db, SQLITE_LIMIT_ATTACHED, 0);
  }
  if (settings.max_length > 0) Lib().limit(db, SQLITE_LIMIT_LENGTH, settings.max_length);
  if (settings.max_sql_length > 0) Lib().limit(db, SQLITE_LIMIT_SQL_LENGTH, settings.max_sql_length);
  // Sorts run on the thread whose memory is counted, never on helpers.
  if (conn->budget_) Lib().limit(db, SQLITE_LIMIT_WORKER_THREADS, 0);
  if (settings.interruptible_functions) {
    auto stop = [](void* c) { return static_cast<const Conn*>(c)->Interrupted(); };
    if (Error err = InstallInterruptibleWork(db, stop, conn.get())) return err;
  }
  for (const auto& pragma : settings.pragmas) {
    if (Error err = conn->Exec(pragma)) return err;
  }
  if (settings.restricted) {
    if (Error err = RefuseFullTextFunctions(db)) return err;
    if (Error err = BoundJsonPaths(db)) return err;
    if (Error err = CountQueryTerms(db)) return err;
    Lib().set_authorizer(db, RestrictedAuthorizer, &conn->refused_function_);
  }
  Lib().progress_handler(db, 1000, &Conn::ProgressHandler, conn.get());
  return conn;
}

Conn::~Conn() { Close(); }

Error Conn::Close() {
  if (db_ == nullptr) return Error();
  ClearInterrupt();
  MemoryScope scope(budget_.get());
  for (auto& [sql, stmt] : cache_) Lib().finalize(stmt);
  cache_.clear();
  // A statement never outlives its connection: every Stmt of it was
  // finalized or given back before the connection closes.
  assert(LiveStatements() == 0);
  int rc = Lib().close_v2(db_);
  Error err = rc == SQLITE_OK ? Error() : EngineError(db_, rc);
  db_ = nullptr;
  return err;
}

int Conn::ProgressHandler(void* self) {
  if (auto hook = g_progress_hook.load(std::memory_order_relaxed)) hook();
  return static_cast<Conn*>(self)->Interrupted() ? 1 : 0;
}

bool Conn::Interrupted() const {
  if (DeadlinePassed()) return true;
  const Context* ctx = ctx_.load(std::memory_order_relaxed);
  return ctx != nullptr && ctx->Done();
}

void Conn::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  int64_t ns = SteadyNanos(deadline);
  deadline_ns_.store(ns == 0 ? 1 : ns);
  Rewatch();
}

void Conn::SetContext(const Context* ctx) {
  ctx_.store(ctx);
  Rewatch();
}

void Conn::ClearInterrupt() {
  deadline_ns_.store(0);
  ctx_.store(nullptr);
  Rewatch();
}

void Conn::Rewatch() {
  if (watch_ != 0) Watchdog::Get().Unwatch(watch_);
  watch_ = 0;
  unwatched_ = false;
  const int64_t ns = deadline_ns_.load();
  const Context* ctx = ctx_.load();
  if (db_ == nullptr || (ns == 0 && ctx == nullptr)) return;
  std::chrono::steady_clock::time_point deadline{};
  if (ns != 0) deadline += std::chrono::nanoseconds(ns);
  watch_ = Watchdog::Get().Watch(db_, deadline, ctx);
  unwatched_ = watch_ == 0;
}

Error Conn::Unwatched() const {
  if (!unwatched_) return Error();
  return Error("query refused: its time limit cannot be kept (cannot start a thread)");
}

Error Conn::Failure(int rc) { return Limited(rc, EngineError(db_, rc)); }

Error Conn::Limited(int rc, Error err) {
  // Taken here, so that no later failure is blamed on it.
  const std::string refused = std::exchange(refused_function_, std::string());
  if ((rc & 0xff) == SQLITE_NOMEM) {
    if (Error err = RefusedMemory()) return err;
  }
  if (TakeQueryTermRefusal()) return EngineError(rc, QueryTermsMessage());
  // (The engine fails a statement refused by the authorizer as an error.)
  if (!refused.empty()) return EngineError(rc, RefusedFunctionMessage(refused));
  if ((rc & 0xff) == SQLITE_INTERRUPT && DeadlinePassed()) {
    return Error::WithCause("query exceeded its time limit: " + err.message(), err);
  }
  // A file beside the database (its log, say) that was refused once open.
  if ((rc & 0xff) == SQLITE_CANTOPEN || (rc & 0xff) == SQLITE_IOERR) {
    if (Error refused = TakeOpenRefusal()) return refused;
  }
  return err;
}

Error Conn::RefusedMemory() {
  if (!budget_ || !budget_->TakeRefused()) return Error();
  return EngineError(SQLITE_NOMEM, "query exceeded its memory limit of " + std::to_string(budget_->limit()) + " bytes");
}

Error Conn::TooLong(std::string_view sql) const {
  if (max_sql_length_ <= 0 || sql.size() <= static_cast<size_t>(max_sql_length_)) return Error();
  return Error("query text exceeded its length limit of " + std::to_string(max_sql_length_) + " bytes");
}

bool Conn::DeadlinePassed() const {
  int64_t d = deadline_ns_.load(std::memory_order_relaxed);
  return d != 0 && SteadyNanos(std::chrono::steady_clock::now()) >= d;
}

bool Conn::InTransaction() const { return Lib().get_autocommit(db_) == 0; }

bool Conn::Quiet() const {
  for (sqlite3_stmt* s = Lib().next_stmt(db_, nullptr); s != nullptr; s = Lib().next_stmt(db_, s)) {
    if (Lib().stmt_busy(s)) return false;
  }
  return true;
}

void Conn::ReleaseMemory() {
  MemoryScope scope(budget_.get());
  Lib().db_release_memory(db_);
  if (unmapped_limit_ >= 0) return;
  // Setting the limit gives back the one it replaces.
  sqlite3_int64 limit = 0;
  if (Lib().file_control(db_, "main", SQLITE_FCNTL_MMAP_SIZE, &limit) == SQLITE_OK && limit > 0) {
    unmapped_limit_ = limit;
  }
}

void Conn::Lend() {
  // Deadline, context, their watch and a watch that could not be made.
  ClearInterrupt();
  // A function refused while compiling a statement that no failure reported.
  refused_function_.clear();
  // An allocation refused that the engine went without.
  if (budget_) budget_->TakeRefused();
  // A full-text query refused for its terms and never reported.
  (void)TakeQueryTermRefusal();
  // A file beside the database refused to this thread and never reported.
  (void)TakeOpenRefusal();
  if (unmapped_limit_ >= 0) {
    sqlite3_int64 limit = unmapped_limit_;
    Lib().file_control(db_, "main", SQLITE_FCNTL_MMAP_SIZE, &limit);
    unmapped_limit_ = -1;
  }
  // (The engine's own interrupt flag needs nothing: it forgets an
  // interrupt when a statement starts with none running, and no watch of
  // the last use interrupts any more once ClearInterrupt returns.)
}

Error Conn::Exec(std::string_view sql) {
  if (Error err = Unwatched()) return err;
  if (Error err = TooLong(sql)) return err;
  MemoryScope scope(budget_.get());
  refused_function_.clear();
  std::string text(sql);
  char* msg = nullptr;
  int rc = Lib().exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string m = msg ? msg : Lib().errstr(rc);
    Lib().free(msg);
    return Limited(rc, EngineError(db_, rc, std::move(m)));
  }
  return RefusedMemory();
}

Result<Stmt> Conn::Cached(std::string_view sql) {
  if (Error err = Unwatched()) return err;
  std::string key(sql);
  auto it = cache_.find(key);
  if (it != cache_.end()) return Stmt(it->second, true, this);
  if (Error err = TooLong(sql)) return err;
  MemoryScope scope(budget_.get());
  sqlite3_stmt* stmt = nullptr;
  refused_function_.clear();
  int rc = Lib().prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return Failure(rc);
  cache_.emplace(std::move(key), stmt);
  return Stmt(stmt, true, this);
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (Error err = Unwatched()) return err;
  if (Error err = TooLong(sql)) return err;
  MemoryScope scope(budget_.get());
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  refused_function_.clear();
  int rc = Lib().prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return Failure(rc);
  Stmt owned(stmt, false, this);
  if (stmt == nullptr) return Error("sql: empty statement");
  // A second statement behind the first is refused rather than ignored or run.
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* next = nullptr;
    const char* tail2 = nullptr;
    rc = Lib().prepare_v2(db_, tail, static_cast<int>(end - tail), &next, &tail2);
    if (next != nullptr) {
      Lib().finalize(next);
      return Error("sql: only one statement may be run at a time");
    }
    if (rc != SQLITE_OK) return Failure(rc);
  }
  return owned;
}

}  // namespace kelvrin::sqldb
