// The tools that work without the API: full-text search and read-only SQL
// over the local database that kelvrin syncs (opened read-only for each
// call and closed again; never created or written), and the static
// domain-context document.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/base/environment.h"
#include "internal/base/error.h"
#include "internal/mcp/cpu_gate.h"
#include "internal/mcp/server.h"
#include "internal/mcp/tool/tool.h"

namespace kelvrin::mcp {

// Bytes of the text of a search or sql answer, counted as the reply carries
// it (escaped inside a JSON string): the reply's bound less room for the
// rest of the reply. Rows are read only while the answer stays within it;
// the row that would pass it ends the call with ResultTooLarge, so an answer
// that could never be sent costs no more than one that can.
inline constexpr std::size_t kMaxResultBytes = kMaxReplyBytes - 1024;
// Bytes of one value (a string, a blob, a row) that a query on the read-only
// handle may make or read, the engine's own length limit: a longer value
// could never be sent. Past it the query fails with ResultTooLarge too.
inline constexpr int kMaxValueBytes = static_cast<int>(kMaxReplyBytes);
// "result too large: the answer would pass the reply limit of N bytes; "
// and what to do about it (`hint`).
std::string ResultTooLarge(std::string_view hint);

// ~/.local/share/kelvrin/data.db (HOME of the environment).
std::string dbPath(const base::Environment& env);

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
tool::ToolResult handleSearch(const std::string& path, const nlohmann::json& arguments,
                        const cliutil::Context& ctx = cliutil::Context::Background(), CpuGate* gate = nullptr);
tool::ToolResult handleSQL(const std::string& path, const nlohmann::json& arguments,
                     const cliutil::Context& ctx = cliutil::Context::Background(), CpuGate* gate = nullptr);
tool::ToolResult handleContext();

// The context document (built anew on every call).
nlohmann::json buildContextDocument();

// Registers search, sql and context, all read-only; the database is the
// one under the environment's HOME. The queries of search and sql take
// turns on the processors: one per processor at once.
void RegisterLocalDataTools(tool::ToolRegistry& server, std::shared_ptr<const base::Environment> env);

}  // namespace kelvrin::mcp
