// The tools that work without the API: full-text search and read-only SQL
// over the local database that kelvrin syncs (opened read-only for each
// call and closed again; never created or written), and the static
// domain-context document.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/base/environment.h"
#include "internal/base/error.h"
#include "internal/mcp/cpu_gate.h"
#include "internal/mcp/worker_frames.h"
#include "internal/mcp/server.h"
#include "internal/mcp/tool/tool.h"
#include "internal/store/kept.h"

namespace kelvrin::mcp {

// Bytes of the text of a search or sql answer, counted as the reply carries
// it (escaped inside a JSON string): the reply's bound less room for the
// rest of the reply. Rows are read only while the answer stays within it;
// the row that would pass it ends the call with ResultTooLarge, so an answer
// that could never be sent costs no more than one that can.
inline constexpr std::size_t kMaxResultBytes = kMaxReplyBytes - 1024;
// Bytes of one value (a string, a blob, a row) that a query on the read-only
// handle may make or read, the engine's own length limit: a longer value
// could never be sent. Past it, in the answer or in any value the query
// makes on the way, the query fails with ValueTooBig.
inline constexpr int kMaxValueBytes = static_cast<int>(kMaxReplyBytes);
// Bytes of the engine's memory one search or sql query may make it hold
// (its connection's page cache, the statement compiled and run, its sorts
// and temporary tables, which stay in memory): a few values of the largest
// size. Past it the call is a tool error, "query failed: query exceeded its
// memory limit of N bytes" ("search failed: ..." for search). Queries run
// one per processor at once (CpuGate), so the engine holds at most this
// much per processor for them.
inline constexpr int64_t kMaxQueryMemory = int64_t{64} << 20;
// Bytes of the SQL text of one sql query: compiling costs some hundred
// times the text's length in memory and time. A longer text is a tool error
// at once, "query failed: query text exceeded its length limit of N bytes".
inline constexpr int kMaxQuerySQLBytes = 1 << 20;
// Words of one search: the full-text engine's work to set a query up grows
// as the square of its words and its memory by some kilobytes a word (10,000
// words pass kMaxQueryMemory, 40,000 take some 20 s). More is a tool error at
// once, "search failed: the query has N words, more than the limit of M".
inline constexpr int kMaxSearchWords = 256;
// "result too large: the answer would pass the reply limit of N bytes; "
// and what to do about it (`hint`).
std::string ResultTooLarge(std::string_view hint);
// "string or blob too big (one value may have at most N bytes)", the
// engine's own words and the limit it reached.
std::string ValueTooBig();

// ~/.local/share/kelvrin/data.db (HOME of the environment).
std::string dbPath(const base::Environment& env);

// The time limit of each search or sql query, its wait for a processor
// included: KELVRIN_MCP_QUERY_TIMEOUT (a duration such as "30s", "500ms";
// above zero) when set, else 30 s. An invalid value is an error that names
// the variable. It holds whatever one function call of the query does: the
// functions whose work is a product of their arguments' lengths, and the
// full-text engine's reading of a query, stop at the deadline too
// (sqldb::ConnSettings::interruptible_functions).
inline constexpr std::chrono::milliseconds kDefaultQueryTimeLimit{30000};
Result<std::chrono::milliseconds> QueryTimeLimit(const base::Environment& env);
// A time from the environment variable `name`, else `fallback`; at least
// 1 ms (a deadline of the server's cannot be "none").
Result<std::chrono::milliseconds> EnvMilliseconds(const base::Environment& env, const char* name,
                                                  std::chrono::milliseconds fallback);

// The checks on an SQL text before it reaches the (read-only) database: one
// statement, beginning with SELECT or WITH.
Error validateReadOnlyQuery(std::string_view query);
std::string_view stripLeadingSQLNoise(std::string_view text);
bool hasTrailingSQLStatement(std::string_view text);

// Indented JSON of a value (keys sorted, <, > and & escaped) as a result;
// "encoding result: ..." when it cannot be written.
tool::ToolResult toolResultJSON(const nlohmann::json& value);

// The handlers; `path` is the database file. A query stops as soon as
// `ctx` ends (the call is cancelled or the server stops). With a `gate`, a
// query first waits for a processor turn; the wait counts against the
// query's time limit.
// `time_limit` bounds the query's time, from the call's start. With a
// `shelf` (made by CallShelf), the call takes a handle kept from an earlier
// call when it still reads the file at `path`, and leaves its own for the
// next; without one it opens and closes its own.
tool::ToolResult handleSearch(const std::string& path, const nlohmann::json& arguments,
                        const cliutil::Context& ctx = cliutil::Context::Background(), CpuGate* gate = nullptr,
                        std::chrono::milliseconds time_limit = kDefaultQueryTimeLimit,
                        store::ReadOnlyShelf* shelf = nullptr);
tool::ToolResult handleSQL(const std::string& path, const nlohmann::json& arguments,
                     const cliutil::Context& ctx = cliutil::Context::Background(), CpuGate* gate = nullptr,
                     std::chrono::milliseconds time_limit = kDefaultQueryTimeLimit,
                     store::ReadOnlyShelf* shelf = nullptr);

// The checks of a call's arguments made before its query runs (the query
// is there; for sql, it is one SELECT or WITH statement): the tool error,
// or nothing and the query (and, for search, its limit) in `request`.
std::optional<tool::ToolResult> ReadQueryCall(QueryTool tool, const nlohmann::json& arguments,
                                              WorkerRequest* request);
// The answer to a request whose call passed ReadQueryCall, read from `db`.
tool::ToolResult AnswerQuery(const WorkerRequest& request, store::Store& db);

class QueryWorkers;
// What the registered tools run: the call's checks and its turn here, its
// query in one of `workers` (query_workers.h).
tool::ToolResult handleInWorker(QueryTool tool, const std::string& path, const nlohmann::json& arguments,
                                const cliutil::Context& ctx, CpuGate* gate, std::chrono::milliseconds time_limit,
                                QueryWorkers& workers);

// Read-only handles kept between the calls of search and sql: as many as
// may run at once (one per processor), bounded by kMaxKeptHandles.
inline constexpr std::size_t kMaxKeptHandles = 8;
std::unique_ptr<store::ReadOnlyShelf> CallShelf(std::size_t max_idle);
tool::ToolResult handleContext();

// The context document (built anew on every call).
nlohmann::json buildContextDocument();

// Registers search, sql and context, all read-only; the database is the
// one under the environment's HOME, the queries' time limit
// QueryTimeLimit's (the default when the variable is invalid: the program
// refuses to start then). The queries of search and sql take
// turns on the processors, one per processor at once, and each runs in a
// worker process of the turn (QueryWorkers), which the server ends at the
// query's deadline.
void RegisterLocalDataTools(tool::ToolRegistry& server, std::shared_ptr<const base::Environment> env);

}  // namespace kelvrin::mcp
