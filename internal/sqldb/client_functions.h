// The SQL functions a client's query may call on a restricted connection
// (ConnSettings::restricted): only those known to end within the query's
// time limit for any arguments inside its length and memory limits, because
// their work is bounded by a constant, grows linearly with their arguments
// and result, or is done by a replacement that sees the deadline
// (InstallInterruptibleWork). Any other function is refused with an error
// naming it, so that one a newer engine adds is refused until it is judged.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

struct sqlite3;

namespace kelvrin::sqldb {

// Whether a client's query may call the function `name` (any case).
bool ClientMayCall(std::string_view name);

// The error of a query that calls `name`, which it may not.
std::string RefusedFunctionMessage(std::string_view name);

// Makes the refused auxiliary functions of the full-text engine fail on `db`
// where a query reaches them without calling them by name (by the full-text
// table's rank column, `rank MATCH 'snippet(...)'`).
Error RefuseFullTextFunctions(sqlite3* db);

}  // namespace kelvrin::sqldb
