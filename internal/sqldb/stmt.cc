/*
 * Wraps one engine statement for a connection. Each call that may allocate inside the engine runs
 * under a MemoryScope of the owner's budget, and failures of steps and reads become the owner's
 * errors. A Stmt is bound, then stepped with Step or Run, then read through the Column accessors
 * while a row is ready. Its destructor either finalizes it or, when it came from the cache, resets
 * it and clears its bindings. The owner's live count goes up in the constructor and down in the
 * destructor, so a move must leave its source empty.
 */
#include "internal/sqldb/stmt.h"

#include <strings.h>

#include <utility>

#include "internal/sqldb/client_fts.h"
#include "internal/sqldb/engine_error.h"
#include "internal/sqldb/engine_memory.h"
#include "internal/sqldb/sqlite_api.h"
#include "internal/sqldb/stored_time.h"

namespace kelvrin::sqldb {

namespace {

// Whether a column declared `decl` holds dates and times.
bool DeclaredAsTime(const char* decl) {
  // Only these three declared types match, case-insensitively and in full. A null declaration, as
  // an expression column has, is not a time.
  return decl != nullptr && (strcasecmp(decl, "DATE") == 0 || strcasecmp(decl, "DATETIME") == 0 ||
                             strcasecmp(decl, "TIMESTAMP") == 0);
}

}  // namespace

// Nulling the source's handle makes its destructor return at once, so only this object takes one
// off the owner's live count.
Stmt::Stmt(Stmt&& other) noexcept : stmt_(other.stmt_), cached_(other.cached_), owner_(other.owner_) {
  other.stmt_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    // The statement this object holds is released first (finalized or given back, and one taken
    // off its owner's count), and only then is the other's taken.
    this->~Stmt();
    stmt_ = other.stmt_;
    cached_ = other.cached_;
    owner_ = other.owner_;
    other.stmt_ = nullptr;
  }
  return *this;
}

// A statement with no owner runs with no budget scope.
MemoryBudget* Stmt::Budget() const { return owner_ != nullptr ? owner_->budget() : nullptr; }

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  // Finalize and reset can free engine memory, so they run under the budget too.
  MemoryScope scope(Budget());
  // A cached statement stays prepared for reuse. Resetting it and clearing its bindings leaves no
  // running step or bound value for its next borrower.
  if (cached_) {
    Lib().reset(stmt_);
    Lib().clear_bindings(stmt_);
  } else {
    Lib().finalize(stmt_);
  }
  stmt_ = nullptr;
  if (owner_ != nullptr) owner_->live_statements_.fetch_sub(1, std::memory_order_relaxed);
}

Error Stmt::Bind(int index, const BindValue& value) {
  MemoryScope scope(Budget());
  int rc = SQLITE_OK;
  // The cases follow the order of the BindValue alternatives: monostate, bool, int64_t, double,
  // std::string, Bytes. Reordering that variant would bind values as other types.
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
      // SQLITE_TRANSIENT makes the engine copy the bytes, so `value` may go away after the call.
      // The 64-bit length lets long strings reach the engine's own length check.
      rc = Lib().bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case 5: {
      const auto& b = std::get<Bytes>(value).data;
      rc = Lib().bind_blob64(stmt_, index, b.data(), b.size(), SQLITE_TRANSIENT);
      break;
    }
  }
  // The error is built from the statement's connection handle, so it carries that connection's
  // message.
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

Error Stmt::BindAll(const std::vector<BindValue>& values) {
  int want = Lib().bind_parameter_count(stmt_);
  // The engine's count is its highest parameter number, so value i fills ?i+1. For example, "a =
  // ?1 AND b = ?2" takes exactly two values; three fail here before any is bound.
  if (static_cast<int>(values.size()) != want) {
    return Error::Format("sql: expected %d arguments, got %d", want,
                         static_cast<int>(values.size()));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (Error err = Bind(static_cast<int>(i) + 1, values[i])) return err;
  }
  return Error();
}

Result<bool> Stmt::Step() {
  MemoryScope scope(Budget());
  StartQueryTermCount();
  int rc = Lib().step(stmt_);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    // An allocation the engine went without may have changed its answer
    // (a text that did not fit reads as not JSON): the step fails.
    if (Error err = owner_ != nullptr ? owner_->RefusedMemory() : Error()) {
      Lib().reset(stmt_);
      return err;
    }
    return rc == SQLITE_ROW;
  }
  // With an owner, the owner chooses the error for rc; without one, the engine's message for the
  // handle is used. The reset then puts the statement back to its start.
  Error err = owner_ != nullptr ? owner_->Failure(rc) : EngineError(Lib().db_handle(stmt_), rc);
  Lib().reset(stmt_);
  return err;
}

Error Stmt::Run() {
  // The loop steps until done. The first failed step ends it, and Step has already reset the
  // statement by then.
  while (true) {
    auto r = Step();
    if (!r.ok()) return r.error();
    if (!*r) break;
  }
  MemoryScope scope(Budget());
  // Resetting after the last step lets a cached statement or a second Run start again. Unlike
  // Reset, this keeps the bindings.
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
  // A null name, as the engine gives when out of memory, reads as empty.
  return n ? n : "";
}

bool Stmt::ColumnIsNull(int i) const { return Lib().column_type(stmt_, i) == SQLITE_NULL; }

int64_t Stmt::ColumnInt(int i) const { return Lib().column_int64(stmt_, i); }

std::string_view Stmt::ColumnTextView(int i) const {
  MemoryScope scope(Budget());
  // Text is fetched before its byte count, so the count is of the converted text. The view points
  // into the engine's buffer and lasts only until the next step, reset or conversion of that
  // column.
  const unsigned char* p = Lib().column_text(stmt_, i);
  int n = Lib().column_bytes(stmt_, i);
  // A null pointer comes from NULL or from an allocation the engine could not make. Both read as
  // empty, and ReadError tells them apart.
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string Stmt::ColumnText(int i) const { return std::string(ColumnTextView(i)); }

Value Stmt::ColumnValue(int i) const {
  MemoryScope scope(Budget());
  Value v;
  // Any other type (NULL) keeps the default kind, kNull.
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
      // Text that does not parse, such as 'soon', stays kText even in a time column.
      if (DeclaredAsTime(Lib().column_decltype(stmt_, i))) {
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
      // A zero-length blob gives a null pointer and leaves the text empty.
      if (p != nullptr) v.text.assign(static_cast<const char*>(p), static_cast<size_t>(n));
      break;
    }
    default:
      break;
  }
  return v;
}

Error Stmt::ReadError() const {
  MemoryBudget* budget = Budget();
  // Budget() is null whenever there is no owner, so owner_ is only dereferenced past this point
  // when it is set.
  if (budget == nullptr) return Error();
  if (Error err = owner_->RefusedMemory()) return err;
  // The low byte of the connection's extended error code is its primary code. Only SQLITE_NOMEM is
  // reported here.
  if ((Lib().errcode(Lib().db_handle(stmt_)) & 0xff) != SQLITE_NOMEM) return Error();
  return owner_->Failure(SQLITE_NOMEM);
}

}  // namespace kelvrin::sqldb
