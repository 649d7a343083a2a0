// SQLite, loaded when the first database is opened. The program does not
// link libsqlite3: loading it costs a share of a millisecond at every start,
// which commands that never touch the local store should not pay. Every
// call goes through the table of its functions (sqlite_table.h).
#pragma once

#include "internal/base/error.h"
#include "internal/sqldb/sqlite_table.h"

namespace kelvrin::sqldb {

// Loads SQLite on the first call; later calls give the same table. When the
// library or one of its functions is missing: the error
// "loading SQLite: ..." (every call, never a crash).
Result<const SqliteApi*> Sqlite();

// Loads the library of that name and resolves the table (Sqlite() uses
// "libsqlite3.so.0"; tests use other names).
Result<SqliteApi> LoadSqliteApi(const char* library);

// The loaded table, for code that runs only once a load succeeded: it
// holds a connection, statement or value that the engine made.
inline const SqliteApi& Lib() { return **Sqlite(); }

}  // namespace kelvrin::sqldb
