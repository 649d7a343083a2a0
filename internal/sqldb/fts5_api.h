// The full-text engine's interface for tokenizers and auxiliary functions
// (declared in the library's header).
#pragma once

#include <sqlite3.h>

namespace kelvrin::sqldb {

// The full-text engine of `db`, or null when the library has none.
fts5_api* Fts5Api(sqlite3* db);

}  // namespace kelvrin::sqldb
