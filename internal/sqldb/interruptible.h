// The engine sees an interrupt only between the steps of a statement, and a
// few of its built-in functions do work inside one step that grows as the
// product of their arguments' lengths (instr of a megabyte needle in a
// larger text, a long LIKE pattern after a '%', replace with a long pattern,
// trim with a long set of characters), or that grows with a number they
// are given (printf's widths and precisions, repeated inside one call even
// when the result is then too big); the full-text engine parses a query
// of many words, its work growing as their square, inside one step too.
// Installed on a connection, the versions here replace those: the same
// results, as the differential tests check, with a look at a stop signal as
// they go. Once it says stop, the call fails with SQLITE_INTERRUPT
// ("interrupted"), as the engine's own interrupt makes a statement fail.
#pragma once

#include "internal/base/error.h"
#include "internal/sqldb/pattern.h"

struct sqlite3;

namespace kelvrin::sqldb {

// Replaces on `db`: instr; replace; printf and format (sql_format.h); like
// of two and three arguments (so the engine's LIKE optimization, which only
// its own like gets, no longer applies there); glob; trim, ltrim and rtrim
// of two arguments; and the full-text tokenizers porter, unicode61, ascii
// and trigram, which then ask `stop` at each text they cut (the words of a
// query among them) and every 256 tokens of it. `arg` outlives the
// connection's statements.
Error InstallInterruptibleWork(sqlite3* db, WorkMeter::StopFunc stop, void* arg);

// Called at each look of a replaced function at its stop signal, with the
// signal's answer; what it returns is the answer the function takes (a test
// counts the looks, or stops a call at its first). Set it while no
// statement runs.
void SetFunctionLookHookForTest(bool (*hook)(bool stop));

}  // namespace kelvrin::sqldb
