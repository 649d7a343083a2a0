/*
 * Wraps SQLite connections, statements and a connection pool, turning engine result codes into
 * Error values and enforcing memory, time, length and permission limits. A Pool hands out Conn
 * objects inside a Lease. Lease::Release clears the connection's interrupt state and gives it back
 * to the pool. Pool::Query prepares one statement, binds the arguments and wraps the lease and
 * statement in Rows, which keeps the connection out of the idle list until the rows are closed.
 * Each Conn also holds state for one use: a deadline, a context, a watchdog registration, a
 * refused function name and memory refusals. Lend clears all of these before every handout, and
 * Stmt routes failures back through its Conn so that a limit refusal is reported instead of the
 * raw engine error.
 */
#include "internal/store/sqlite.h"

#include "internal/store/client_functions.h"
#include "internal/store/client_fts.h"
#include "internal/store/client_json.h"
#include "internal/store/db_place.h"
#include "internal/store/engine_memory.h"
#include "internal/store/interruptible.h"
#include "internal/store/sqlite_api.h"
#include "internal/store/test_hooks.h"
#include "internal/store/watchdog.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <utility>

namespace kelvrin::store {

namespace {

// SQLite's functions. Everything that reaches an engine call holds a
// connection or statement, which Conn::Open made only after loading the
// library, so the table is there.
const SqliteApi& Lib() { return **Sqlite(); }

// Used as the atomic form of a deadline, where 0 is kept to mean "no deadline".
int64_t SteadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool EqualsIgnoreCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Pragmas that take an argument only to read (PRAGMA table_info(x)).
bool IsReadingPragmaWithArgument(const char* name) {
  // Each of these names an object to inspect as its argument rather than a value to set.
  static const char* const kNames[] = {"table_info",  "table_xinfo",      "index_info",
                                       "index_xinfo", "index_list",       "foreign_key_list",
                                       "quick_check", "integrity_check",  "foreign_key_check"};
  for (const char* n : kNames) {
    if (EqualsIgnoreCase(name, n)) return true;
  }
  return false;
}

// Authorizer of the restricted (read-only) connections: no ATTACH/DETACH,
// no pragma that sets or acts, no extension loading, and nothing created:
// the file is read-only, but the temporary schema is not, and a table,
// view or trigger made there would stay on the connection for its next
// users.
// `refused` (a std::string) takes the name of a function refused.
int RestrictedAuthorizer(void* refused, int action, const char* arg1, const char* arg2, const char*,
                         const char*) {
  // Any action not listed below is allowed.
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
      return SQLITE_DENY;
    case SQLITE_PRAGMA: {
      if (arg1 == nullptr) return SQLITE_DENY;
      if (arg2 != nullptr && !IsReadingPragmaWithArgument(arg1)) return SQLITE_DENY;
      // These act even when given no argument, so they are denied by name.
      static const char* const kActing[] = {"wal_checkpoint", "optimize", "shrink_memory",
                                            "incremental_vacuum", "writable_schema"};
      for (const char* n : kActing) {
        if (EqualsIgnoreCase(arg1, n)) return SQLITE_DENY;
      }
      return SQLITE_OK;
    }
    case SQLITE_FUNCTION:
      // arg2 is the function's name; the name is kept so that Limited can report which function
      // was refused rather than the engine's generic authorization error.
      if (arg2 != nullptr && ClientMayCall(arg2)) return SQLITE_OK;
      *static_cast<std::string*>(refused) = arg2 != nullptr ? arg2 : "(unnamed)";
      return SQLITE_DENY;
    default:
      return SQLITE_OK;
  }
}

// Reads exactly n decimal digits starting at pos. On short input or a non-digit it sets *ok to
// false and returns 0. It never sets *ok back to true, so a caller can chain several calls and
// check once, as ParseStoredTime does.
int ParseDigits(std::string_view s, size_t pos, size_t n, bool* ok) {
  if (pos + n > s.size()) {
    *ok = false;
    return 0;
  }
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      *ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

namespace {

// code keeps only the primary result code (the low byte) and extended_code keeps the full value:
// SQLITE_IOERR_WRITE (778) gives code 10, which is SQLITE_IOERR.
Error EngineError(int rc, std::string message, bool disk_full) {
  auto payload = std::make_shared<SqliteError>();
  payload->code = rc & 0xff;
  payload->extended_code = rc;
  payload->disk_full = disk_full;
  return Error::WithPayload(std::move(message), std::move(payload));
}

}  // namespace

Error EngineError(int rc, std::string message) {
  // Without a connection to ask, only a primary code of SQLITE_FULL marks the error as disk full.
  return EngineError(rc, std::move(message), (rc & 0xff) == SQLITE_FULL);
}

Error EngineError(sqlite3* db, int rc) {
  // Without the library there is no message function, so the text is just the number.
  if (!Sqlite().ok()) return EngineError(rc, "SQLite error " + std::to_string(rc));
  std::string msg;
  // The connection's message is used only when its last error matches rc, exactly or by primary
  // code. Otherwise it could describe an unrelated earlier failure, and the generic text for rc is
  // used instead.
  if (db != nullptr && Lib().errcode(db) == rc) {
    msg = Lib().errmsg(db);
  } else if (db != nullptr && (Lib().extended_errcode(db) & 0xff) == (rc & 0xff)) {
    msg = Lib().errmsg(db);
  } else {
    msg = Lib().errstr(rc);
  }
  return EngineError(db, rc, std::move(msg));
}

Error EngineError(sqlite3* db, int rc, std::string msg) {
  // A full disk often comes back as an I/O error (creating the shared
  // memory or log file of a database, say); the system's error tells.
  if (db != nullptr && Sqlite().ok() && (rc & 0xff) == SQLITE_IOERR) {
    // This is the OS errno of the engine's last failing system call on this connection.
    int sys = Lib().system_errno(db);
    if (sys == ENOSPC || sys == EDQUOT) {
      // Produces, for example, "disk is full (disk I/O error: no space left on device)".
      std::string text = sys == ENOSPC ? "disk is full (" : "disk quota exceeded (";
      text.append(msg);
      text.append(sys == ENOSPC ? ": no space left on device)" : ")");
      return EngineError(rc, std::move(text), true);
    }
  }
  // SQLite's own text of SQLITE_FULL says "database or disk is full".
  return EngineError(rc, std::move(msg), (rc & 0xff) == SQLITE_FULL);
}

bool IsDiskFull(const Error& err) {
  // Only errors carrying an SqliteError payload can be marked disk full.
  const auto* e = err ? err.As<SqliteError>() : nullptr;
  return e != nullptr && e->disk_full;
}

bool IsTooBig(const Error& err) {
  const auto* e = err ? err.As<SqliteError>() : nullptr;
  return e != nullptr && (e->code & 0xff) == SQLITE_TOOBIG;
}

// Also matches by message text, so an error without an SqliteError payload whose text names a busy
// or locked state still counts.
bool IsBusy(const Error& err) {
  if (!err) return false;
  if (const auto* e = err.As<SqliteError>()) {
    if (e->code == SQLITE_BUSY || e->code == SQLITE_LOCKED) return true;
  }
  const std::string& m = err.message();
  for (const char* needle :
       {"SQLITE_BUSY", "SQLITE_LOCKED", "database is locked", "database table is locked"}) {
    if (m.find(needle) != std::string::npos) return true;
  }
  return false;
}

const Error& ErrNoRows() {
  // A single static instance, returned by reference on every call.
  static const Error err = Error::Sentinel("sql: no rows in result set");
  return err;
}

// Accepts YYYY-MM-DD, optionally followed by a space or T and then HH:MM, an optional :SS, an
// optional fraction after the seconds, and an optional Z or ±HH:MM. The result is a UTC time
// point; any other shape gives nullopt.
std::optional<std::chrono::system_clock::time_point> ParseStoredTime(std::string_view s) {
  using namespace std::chrono;
  bool ok = true;
  int y = ParseDigits(s, 0, 4, &ok);
  // The year is read before the length check, which is safe because ParseDigits does its own
  // bounds check.
  if (!ok || s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int mo = ParseDigits(s, 5, 2, &ok);
  int d = ParseDigits(s, 8, 2, &ok);
  if (!ok) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // This rejects impossible dates such as month 13 or the 31st of a 30-day month.
  if (!ymd.ok()) return std::nullopt;
  sys_time<nanoseconds> t = sys_days{ymd};
  size_t pos = 10;
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
    ++pos;
    int hh = ParseDigits(s, pos, 2, &ok);
    // The check pos + 2 >= size makes sure the colon after the hour exists before it is read.
    if (!ok || pos + 2 >= s.size() || s[pos + 2] != ':') return std::nullopt;
    int mm = ParseDigits(s, pos + 3, 2, &ok);
    if (!ok || hh > 23 || mm > 59) return std::nullopt;
    pos += 5;
    int ss = 0;
    int64_t frac = 0;
    if (pos < s.size() && s[pos] == ':') {
      ss = ParseDigits(s, pos + 1, 2, &ok);
      if (!ok || ss > 59) return std::nullopt;
      pos += 3;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        // The first fractional digit weighs 10^8 ns, so ".5" gives 500000000 ns and ".123" gives
        // 123000000 ns. After nine digits the scale reaches 0, so any further digits add nothing.
        int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          frac += (s[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        // A dot with no digits after it is rejected.
        if (pos == start) return std::nullopt;
      }
    }
    t += hours{hh} + minutes{mm} + seconds{ss} + nanoseconds{frac};
    if (pos < s.size()) {
      // Z is accepted only as the very last character.
      if (s[pos] == 'Z' && pos + 1 == s.size()) {
        ++pos;
      } else if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos] == '-' ? -1 : 1;
        int oh = ParseDigits(s, pos + 1, 2, &ok);
        if (!ok || pos + 3 >= s.size() || s[pos + 3] != ':') return std::nullopt;
        int om = ParseDigits(s, pos + 4, 2, &ok);
        if (!ok || pos + 6 != s.size() || oh > 23 || om > 59) return std::nullopt;
        // The offset is subtracted to reach UTC: 10:00+02:00 becomes 08:00, and 10:00-02:00
        // becomes 12:00.
        t -= sign * (hours{oh} + minutes{om});
        pos = s.size();
      } else {
        return std::nullopt;
      }
    }
  }
  // A date with nothing after it ends at pos 10 and passes this check; any trailing text left over
  // fails it.
  if (pos != s.size()) return std::nullopt;
  // Cast down to system_clock's resolution, which may drop sub-tick nanoseconds.
  return time_point_cast<system_clock::duration>(t);
}

// --- Stmt ---

Stmt::Stmt(Stmt&& other) noexcept : stmt_(other.stmt_), cached_(other.cached_), conn_(other.conn_) {
  // The source is emptied so that only one destructor resets or finalizes the statement.
  other.stmt_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    // The current statement is released first (reset or finalized by the destructor) before the
    // other's is taken.
    this->~Stmt();
    stmt_ = other.stmt_;
    cached_ = other.cached_;
    conn_ = other.conn_;
    other.stmt_ = nullptr;
  }
  return *this;
}

MemoryBudget* Stmt::Budget() const { return conn_ != nullptr ? conn_->budget() : nullptr; }

// A cached statement stays in its Conn's cache_, so it is only reset and unbound for the next
// Cached call; a statement owned by this Stmt alone is finalized.
Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  MemoryScope scope(Budget());
  if (cached_) {
    Lib().reset(stmt_);
    Lib().clear_bindings(stmt_);
  } else {
    Lib().finalize(stmt_);
  }
  stmt_ = nullptr;
}

// index is SQLite's 1-based parameter number. The alternatives are taken by position: null, bool,
// int64, double, string, Bytes. A bool is stored as the integer 0 or 1.
Error Stmt::Bind(int index, const BindValue& value) {
  MemoryScope scope(Budget());
  int rc = SQLITE_OK;
  switch (value.index()) {
    case 0:
      rc = Lib().bind_null(stmt_, index);
      break;
    case 1:
      rc = Lib().bind_int64(stmt_, index, std::get<bool>(value) ? 1 : 0);
      break;
    case 2:
      rc = Lib().bind_int64(stmt_, index, std::get<int64_t>(value));
      break;
    case 3:
      rc = Lib().bind_double(stmt_, index, std::get<double>(value));
      break;
    case 4: {
      const auto& s = std::get<std::string>(value);
      // SQLITE_TRANSIENT makes the engine copy the bytes, so value may go away once the bind
      // returns.
      rc = Lib().bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case 5: {
      const auto& b = std::get<Bytes>(value).data;
      rc = Lib().bind_blob64(stmt_, index, b.data(), b.size(), SQLITE_TRANSIENT);
      break;
    }
  }
  if (rc != SQLITE_OK) return EngineError(Lib().db_handle(stmt_), rc);
  return Error();
}

Error Stmt::BindText(int index, std::string_view text) {
  MemoryScope scope(Budget());
  int rc = Lib().bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) return EngineError(Lib().db_handle(stmt_), rc);
  return Error();
}

Error Stmt::BindInt(int index, int64_t value) {
  int rc = Lib().bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return EngineError(Lib().db_handle(stmt_), rc);
  return Error();
}

// The count must match exactly: a statement with 3 placeholders given 2 values fails with
// "expected 3 arguments, got 2". Values go to parameters 1..n in order.
Error Stmt::BindAll(const std::vector<BindValue>& values) {
  int want = Lib().bind_parameter_count(stmt_);
  if (static_cast<int>(values.size()) != want) {
    return Error::Format("sql: expected %d arguments, got %d", want,
                         static_cast<int>(values.size()));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (Error err = Bind(static_cast<int>(i) + 1, values[i])) return err;
  }
  return Error();
}

// Returns true when a row is ready and false when the statement is done. On failure the statement
// is reset so that it can be run again.
Result<bool> Stmt::Step() {
  MemoryScope scope(Budget());
  StartQueryTermCount();
  int rc = Lib().step(stmt_);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    // An allocation the engine went without may have changed its answer
    // (a text that did not fit reads as not JSON): the step fails.
    if (Error err = conn_ != nullptr ? conn_->RefusedMemory() : Error()) {
      Lib().reset(stmt_);
      return err;
    }
    return rc == SQLITE_ROW;
  }
  // The error is built before the reset, while the connection still holds this step's message.
  // Going through Conn::Failure lets a limit refusal replace the raw engine error.
  Error err = conn_ != nullptr ? conn_->Failure(rc) : EngineError(Lib().db_handle(stmt_), rc);
  Lib().reset(stmt_);
  return err;
}

// Steps until done, discarding any rows, then resets the statement so it can run again.
Error Stmt::Run() {
  while (true) {
    auto r = Step();
    if (!r.ok()) return r.error();
    if (!*r) break;
  }
  MemoryScope scope(Budget());
  Lib().reset(stmt_);
  return Error();
}

void Stmt::Reset() {
  MemoryScope scope(Budget());
  Lib().reset(stmt_);
  Lib().clear_bindings(stmt_);
}

int Stmt::ColumnCount() const { return Lib().column_count(stmt_); }

std::string Stmt::ColumnName(int i) const {
  const char* n = Lib().column_name(stmt_, i);
  return n ? n : "";
}

bool Stmt::ColumnIsNull(int i) const { return Lib().column_type(stmt_, i) == SQLITE_NULL; }

int64_t Stmt::ColumnInt(int i) const { return Lib().column_int64(stmt_, i); }

// The view points into engine memory and is valid only until the next step, reset or type
// conversion of that column. Text is fetched before bytes so the length is that of the converted
// text. A null pointer (a NULL value, or an allocation that failed) gives an empty view.
std::string_view Stmt::ColumnTextView(int i) const {
  MemoryScope scope(Budget());
  const unsigned char* p = Lib().column_text(stmt_, i);
  int n = Lib().column_bytes(stmt_, i);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string Stmt::ColumnText(int i) const { return std::string(ColumnTextView(i)); }

// A TEXT column whose declared type is DATE, DATETIME or TIMESTAMP becomes kTime when
// ParseStoredTime accepts it, and otherwise stays text. Blob bytes are stored in v.text. NULL
// leaves v as constructed.
Value Stmt::ColumnValue(int i) const {
  MemoryScope scope(Budget());
  Value v;
  switch (Lib().column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      v.kind = Value::Kind::kInteger;
      v.integer = Lib().column_int64(stmt_, i);
      break;
    case SQLITE_FLOAT:
      v.kind = Value::Kind::kReal;
      v.real = Lib().column_double(stmt_, i);
      break;
    case SQLITE_TEXT: {
      v.kind = Value::Kind::kText;
      v.text = ColumnText(i);
      const char* decl = Lib().column_decltype(stmt_, i);
      if (decl != nullptr && (EqualsIgnoreCase(decl, "DATE") || EqualsIgnoreCase(decl, "DATETIME") ||
                              EqualsIgnoreCase(decl, "TIMESTAMP"))) {
        if (auto t = ParseStoredTime(v.text)) {
          v.kind = Value::Kind::kTime;
          v.time = *t;
        }
      }
      break;
    }
    case SQLITE_BLOB: {
      v.kind = Value::Kind::kBlob;
      const void* p = Lib().column_blob(stmt_, i);
      int n = Lib().column_bytes(stmt_, i);
      if (p != nullptr) v.text.assign(static_cast<const char*>(p), static_cast<size_t>(n));
      break;
    }
    default:
      break;
  }
  return v;
}

// Only connections with a budget report read errors. A refusal recorded by the budget comes first.
// Otherwise the connection's last error code shows whether the previous column read ran out of
// memory. A non-null budget implies conn_ is set.
Error Stmt::ReadError() const {
  MemoryBudget* budget = Budget();
  if (budget == nullptr) return Error();
  if (Error err = conn_->RefusedMemory()) return err;
  if ((Lib().errcode(Lib().db_handle(stmt_)) & 0xff) != SQLITE_NOMEM) return Error();
  return conn_->Failure(SQLITE_NOMEM);
}

// --- Conn ---

namespace {

// Called on every progress callback; it is atomic so a test can set it while other threads run
// queries.
std::atomic<void (*)()> g_progress_hook{nullptr};

}  // namespace

void SetProgressHookForTest(void (*hook)()) { g_progress_hook.store(hook); }

Conn::Conn(sqlite3* db, std::unique_ptr<MemoryBudget> budget, int max_sql_length)
    : db_(db), budget_(std::move(budget)), max_sql_length_(max_sql_length) {}

Result<std::unique_ptr<Conn>> Conn::Open(const ConnSettings& settings) {
  if (auto loaded = Sqlite(); !loaded.ok()) return loaded.error();
  std::unique_ptr<MemoryBudget> budget;
  if (settings.max_memory > 0) {
    // A byte bound needs the counting allocator, which per the message can only be in place if
    // SQLite was not used before kelvrin loaded it.
    if (!CountingAllocatorInstalled()) {
      return Error("the engine's memory cannot be bounded: SQLite was in use before kelvrin loaded it");
    }
    budget = std::make_unique<MemoryBudget>(settings.max_memory);
  }
  // The connection's own structures count against its budget too.
  MemoryScope scope(budget.get());
  // NOMUTEX means SQLite does not serialize calls on this connection, so only one holder (its
  // Lease) may use it at a time. EXRESCODE makes the engine return extended result codes.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |= settings.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (settings.uri) flags |= SQLITE_OPEN_URI;
  if (!settings.vfs.empty()) flags |= SQLITE_OPEN_NOFOLLOW;
  sqlite3* db = nullptr;
  // This drops any stale refusal, so that the one taken after a failure belongs to this open.
  TakeOpenRefusal();
  int rc = Lib().open_v2(settings.filename.c_str(), &db, flags,
                         settings.vfs.empty() ? nullptr : settings.vfs.c_str());
  // open_v2 can hand back a handle even on failure, so the handle is closed. A refusal recorded
  // during the open is reported in preference to the engine's error.
  if (rc != SQLITE_OK) {
    Error err = EngineError(db, rc);
    Lib().close_v2(db);
    if (Error refused = TakeOpenRefusal()) return refused;
    return err;
  }
  // The Conn owns db from here, so every early return below closes the handle through its
  // destructor.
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
    // The callback holds conn.get(), which stays valid for the database's lifetime because Close
    // closes db_ and the destructor calls Close.
    if (Error err = InstallInterruptibleWork(db, stop, conn.get())) return err;
  }
  for (const auto& pragma : settings.pragmas) {
    if (Error err = conn->Exec(pragma)) return err;
  }
  if (settings.restricted) {
    if (Error err = RefuseFullTextFunctions(db)) return err;
    if (Error err = BoundJsonPaths(db)) return err;
    if (Error err = CountQueryTerms(db)) return err;
    // Refusals are written into this connection's refused_function_, where Limited reads them.
    Lib().set_authorizer(db, RestrictedAuthorizer, &conn->refused_function_);
  }
  // The handler runs every 1000 virtual-machine instructions, and a non-zero return interrupts the
  // running statement.
  Lib().progress_handler(db, 1000, &Conn::ProgressHandler, conn.get());
  return conn;
}

Conn::~Conn() { Close(); }

// Close is idempotent. ClearInterrupt drops the watchdog's registration before the handle goes
// away. Cached statements must be finalized before close_v2 can free the connection. db_ is
// cleared even when closing fails.
Error Conn::Close() {
  if (db_ == nullptr) return Error();
  ClearInterrupt();
  MemoryScope scope(budget_.get());
  for (auto& [sql, stmt] : cache_) Lib().finalize(stmt);
  cache_.clear();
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

// Because 0 means "no deadline", a deadline that falls exactly on the steady clock's epoch is
// stored as 1 ns.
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

// Replaces the watchdog registration with one for the current deadline and context, or with none
// when both are unset. A watch id of 0 means none. When Watch returns 0 for a requested limit,
// unwatched_ is set, and the next Exec, Cached or Prepare refuses to run.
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

// The order of precedence is: memory refusal (only on NOMEM), query-term refusal, refused
// function, interrupt after the deadline, and a refused side file on CANTOPEN or IOERR. If none
// applies, err is returned unchanged.
Error Conn::Limited(int rc, Error err) {
  // Taken here, so that no later failure is blamed on it.
  const std::string refused = std::exchange(refused_function_, std::string());
  if ((rc & 0xff) == SQLITE_NOMEM) {
    if (Error err = RefusedMemory()) return err;
  }
  if (TakeQueryTermRefusal()) return EngineError(rc, QueryTermsMessage());
  // (The engine fails a statement refused by the authorizer as an error.)
  if (!refused.empty()) return EngineError(rc, RefusedFunctionMessage(refused));
  // An interrupt from a context that is done, with the deadline not yet passed, falls through and
  // is returned as the plain engine error.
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
  // TakeRefused consumes the flag, so each refusal is reported only once.
  if (!budget_ || !budget_->TakeRefused()) return Error();
  return EngineError(SQLITE_NOMEM, "query exceeded its memory limit of " + std::to_string(budget_->limit()) + " bytes");
}

Error Conn::TooLong(std::string_view sql) const {
  // A limit of 0 or less means no limit. The check happens before compiling, so the message names
  // the limit.
  if (max_sql_length_ <= 0 || sql.size() <= static_cast<size_t>(max_sql_length_)) return Error();
  return Error("query text exceeded its length limit of " + std::to_string(max_sql_length_) + " bytes");
}

bool Conn::DeadlinePassed() const {
  int64_t d = deadline_ns_.load(std::memory_order_relaxed);
  return d != 0 && SteadyNanos(std::chrono::steady_clock::now()) >= d;
}

// Autocommit is off exactly while an explicit transaction is open.
bool Conn::InTransaction() const { return Lib().get_autocommit(db_) == 0; }

bool Conn::Quiet() const {
  // Quiet means no statement on the connection is part-way through stepping; a reset cached
  // statement does not count as busy.
  for (sqlite3_stmt* s = Lib().next_stmt(db_, nullptr); s != nullptr; s = Lib().next_stmt(db_, s)) {
    if (Lib().stmt_busy(s)) return false;
  }
  return true;
}

void Conn::ReleaseMemory() {
  MemoryScope scope(budget_.get());
  Lib().db_release_memory(db_);
  // The mapping is shrunk only once per use. unmapped_limit_ is -1 until then, and Lend restores
  // the saved limit.
  if (unmapped_limit_ >= 0) return;
  // Setting the limit gives back the one it replaces.
  sqlite3_int64 limit = 0;
  // Setting the limit to 0 turns memory mapping off. The previous limit is saved only when it was
  // positive, so if it was already 0 nothing needs to be restored.
  if (Lib().file_control(db_, "main", SQLITE_FCNTL_MMAP_SIZE, &limit) == SQLITE_OK && limit > 0) {
    unmapped_limit_ = limit;
  }
}

// This resets all state from the previous use before the connection is handed out again.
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
  // This restores the memory-mapping limit that ReleaseMemory turned off.
  if (unmapped_limit_ >= 0) {
    sqlite3_int64 limit = unmapped_limit_;
    Lib().file_control(db_, "main", SQLITE_FCNTL_MMAP_SIZE, &limit);
    unmapped_limit_ = -1;
  }
  // (The engine's own interrupt flag needs nothing: it forgets an
  // interrupt when a statement starts with none running, and no watch of
  // the last use interrupts any more once ClearInterrupt returns.)
}

// Unlike Prepare, this runs every statement in sql. Even when the engine reports success, a memory
// refusal it went without still fails the call.
Error Conn::Exec(std::string_view sql) {
  if (Error err = Unwatched()) return err;
  if (Error err = TooLong(sql)) return err;
  MemoryScope scope(budget_.get());
  refused_function_.clear();
  // The copy supplies the terminating NUL that exec needs and a string_view does not guarantee.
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
  // The cache key is the exact text. A hit skips the length check because that text already passed
  // it when it was cached.
  if (it != cache_.end()) return Stmt(it->second, true, this);
  if (Error err = TooLong(sql)) return err;
  MemoryScope scope(budget_.get());
  sqlite3_stmt* stmt = nullptr;
  refused_function_.clear();
  // Only the first statement in the text is compiled; any tail is ignored. PERSISTENT tells the
  // engine the statement will be kept and reused.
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
  // The statement is owned from here, so every later return finalizes it. A text made only of
  // whitespace or comments compiles to nothing.
  Stmt owned(stmt, false, this);
  if (stmt == nullptr) return Error("sql: empty statement");
  // A second statement behind the first is refused rather than ignored or run.
  const char* end = sql.data() + sql.size();
  // Only text that compiles to a statement counts: "SELECT 1; SELECT 2" is refused, while "SELECT
  // 1; -- note" is allowed. If the tail fails to compile, that compile error is reported.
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

// --- Lease ---

Lease& Lease::operator=(Lease&& other) noexcept {
  // The lease's current connection goes back to its pool before the other lease's connection is
  // taken.
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  // A lease without a pool simply destroys its connection through the reset below.
  if (conn_ && pool_ != nullptr) {
    conn_->ClearInterrupt();
    pool_->Return(std::move(conn_));
  }
  conn_.reset();
  pool_.reset();
}

// --- Rows ---

Rows::Rows(Lease lease, Stmt stmt) : lease_(std::move(lease)), stmt_(std::move(stmt)) {
  // Column names are read once, before the first step.
  int n = stmt_.ColumnCount();
  columns_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) columns_.push_back(stmt_.ColumnName(i));
}

Rows::~Rows() { Close(); }

// Steps once so that a failure on the first step surfaces from Query. A row found there is marked
// pending so that the first Next returns it without stepping again.
Error Rows::Start() {
  if (Advance()) {
    pending_ = true;
    return Error();
  }
  return err_;
}

// Copies every column of the new row into values_.
bool Rows::Next() {
  if (!Advance()) return false;
  values_.clear();
  for (int i = 0; i < static_cast<int>(columns_.size()); ++i) values_.push_back(stmt_.ColumnValue(i));
  return true;
}

Value Rows::Read(int column) const {
  Value v = stmt_.ColumnValue(column);
  // Only the first read error is kept. It ends iteration at the next Advance, instead of letting a
  // value cut short by a memory refusal pass unnoticed.
  if (Error err = stmt_.ReadError(); err && !read_err_) read_err_ = err;
  return v;
}

Rows::Shape Rows::ShapeOf(int column) const {
  MemoryScope scope(lease_.get() != nullptr ? lease_->budget() : nullptr);
  // The type first: asking for the bytes of a number would turn it into text.
  switch (Lib().column_type(stmt_.get(), column)) {
    case SQLITE_INTEGER:
      return {Value::Kind::kInteger, 0};
    case SQLITE_FLOAT:
      return {Value::Kind::kReal, 0};
    case SQLITE_TEXT:
      return {Value::Kind::kText, static_cast<std::size_t>(Lib().column_bytes(stmt_.get(), column))};
    case SQLITE_BLOB:
      // A zero-filled blob is measured without being filled.
      return {Value::Kind::kBlob, static_cast<std::size_t>(Lib().column_bytes(stmt_.get(), column))};
    default:
      return {Value::Kind::kNull, 0};
  }
}

// After the first error or the end of the statement, done_ stays set and every later call returns
// false.
bool Rows::Advance() {
  if (pending_) {
    pending_ = false;
    return true;
  }
  if (done_ || !stmt_) return false;
  if (read_err_) {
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
  // The statement is released before the lease, so it is reset or finalized while its connection
  // is still held. Then the connection goes back to the pool.
  stmt_ = Stmt();
  lease_.Release();
  return Error();
}

// --- Pool ---

std::shared_ptr<Pool> Pool::Create(Opener opener, int max_open) {
  // The pool must be owned by a shared_ptr because Acquire calls shared_from_this, and each Lease
  // keeps the pool alive.
  return std::make_shared<Pool>(std::move(opener), max_open);
}

Pool::Pool(Opener opener, int max_open) : opener_(std::move(opener)), max_open_(max_open) {}

Pool::~Pool() { Close(); }

// Acquire prefers an idle connection, taking the one most recently returned. Otherwise it opens a
// new one while open_ is under max_open_. Failing both, it waits, checking ctx between waits. Lend
// and the opener run outside the lock.
Result<Lease> Pool::Acquire(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (closed_) return Error("sql: database is closed");
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      conn->Lend();
      return Lease(shared_from_this(), std::move(conn));
    }
    if (open_ < max_open_) {
      // The slot is counted before unlocking, so concurrent callers cannot open more than
      // max_open_ connections between them.
      ++open_;
      lock.unlock();
      auto opened = opener_();
      if (!opened.ok()) {
        lock.lock();
        --open_;
        // The freed slot wakes one waiter, which can then try to open.
        cv_.notify_one();
        return opened.error();
      }
      (*opened)->Lend();
      return Lease(shared_from_this(), std::move(opened).value());
    }
    if (Error err = ctx.Err()) return err;
    // The context has no way to wake this wait, so look at it now and then.
    cv_.wait_for(lock, std::chrono::milliseconds(20),
                 [this] { return closed_ || !idle_.empty() || open_ < max_open_; });
  }
}

void Pool::Return(std::unique_ptr<Conn> conn) {
  std::unique_lock<std::mutex> lock(mu_);
  // After Close, a returned connection is closed instead of kept, and its slot is uncounted.
  if (closed_) {
    --open_;
    lock.unlock();
    conn->Close();
    return;
  }
  idle_.push_back(std::move(conn));
  cv_.notify_one();
}

// Close is idempotent. It closes only idle connections; leased ones are closed as they come back
// through Return. The connections are closed outside the lock, and the first error is returned.
Error Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Error();
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
  Error first;
  for (auto& c : idle) {
    Error err = c->Close();
    if (err && !first) first = err;
  }
  return first;
}

// Memory is released only when every open connection is idle, outside a transaction and quiet. The
// return value says whether that happened.
bool Pool::Rest() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || open_ != static_cast<int>(idle_.size())) return false;
  for (auto& c : idle_) {
    if (c->InTransaction() || !c->Quiet()) return false;
  }
  for (auto& c : idle_) c->ReleaseMemory();
  return true;
}

Error Pool::Exec(std::string_view sql, const std::vector<BindValue>& args) {
  auto lease = Acquire();
  if (!lease.ok()) return lease.error();
  // Without arguments, all statements in sql run; with arguments, exactly one prepared statement
  // runs. Either way the lease goes back to the pool on return.
  if (args.empty()) return (*lease)->Exec(sql);
  auto stmt = (*lease)->Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  if (Error err = stmt->BindAll(args)) return err;
  return stmt->Run();
}

Result<Rows> Pool::Query(std::string_view sql, const std::vector<BindValue>& args,
                         std::chrono::milliseconds timeout, const Context* interrupt) {
  auto lease = Acquire();
  if (!lease.ok()) return lease.error();
  // A timeout of zero or less sets no deadline.
  if (timeout.count() > 0) (*lease)->SetDeadline(std::chrono::steady_clock::now() + timeout);
  if (interrupt != nullptr) (*lease)->SetContext(interrupt);
  auto stmt = (*lease)->Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  if (Error err = stmt->BindAll(args)) return err;
  // The lease moves into the Rows, so the connection stays out of the pool until the rows are
  // closed. On the earlier error returns the lease's destructor clears the deadline and context
  // and returns the connection.
  Rows rows(std::move(lease).value(), std::move(stmt).value());
  if (Error err = rows.Start()) return err;
  return rows;
}

}  // namespace kelvrin::store
