// The errors that come from the engine: each carries the engine's own
// result code, so that callers can tell a full disk, a value too large or a
// busy database from the rest.
#pragma once

#include <string>

#include "internal/base/error.h"

struct sqlite3;

namespace kelvrin::sqldb {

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

}  // namespace kelvrin::sqldb
