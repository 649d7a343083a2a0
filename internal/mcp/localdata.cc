/*
 * Serves the read-only `search` and `sql` tools over the local database file, and registers
 * `context`. A call's arguments are checked first (ReadQueryCall). It then waits for a turn on the
 * shared CpuGate, and the wait counts against its time limit (TakeTurn). With the time left, it
 * either runs here on a shelf handle (HandleHere) or is passed, turn included, to QueryWorkers
 * (handleInWorker). AnswerQuery builds an indented JSON list in AnswerText, which refuses any
 * piece past kMaxResultBytes, so an oversized answer becomes a failure rather than a cut-off list.
 */
#include "internal/mcp/localdata.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/jsontext/json.h"
#include "internal/mcp/query_workers.h"
#include "internal/store/store.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::mcp {

using namespace ::kelvrin::strings;

using nlohmann::json;

// The home directory comes from the given environment, and the handlers call this on every tool
// call rather than once at registration.
std::string dbPath(const base::Environment& env) { return config::HomeDir(env) + "/.local/share/kelvrin/data.db"; }

// A blank or all-space value gives `fallback`. Anything else must parse as a duration and still be
// at least 1ms after truncation to milliseconds, so a parsed value under 1ms becomes 0 and is
// refused. The error names the variable and quotes the raw text.
Result<std::chrono::milliseconds> EnvMilliseconds(const base::Environment& env, const char* name,
                                                  std::chrono::milliseconds fallback) {
  std::string raw(TrimSpace(env.Get(name)));
  if (raw.empty()) return fallback;
  auto d = textfmt::ParseDuration(raw);
  auto ms = d ? std::chrono::duration_cast<std::chrono::milliseconds>(*d) : std::chrono::milliseconds(0);
  if (!d || ms.count() <= 0) {
    return Error(std::string("invalid ") + name + " " + textfmt::Quote(raw) + ": " +
                 (d ? "must be at least 1ms" : d.error().message()));
  }
  return ms;
}

Result<std::chrono::milliseconds> QueryTimeLimit(const base::Environment& env) {
  return EnvMilliseconds(env, "KELVRIN_MCP_QUERY_TIMEOUT", kDefaultQueryTimeLimit);
}

std::string_view stripLeadingSQLNoise(std::string_view text) {
  for (;;) {
    size_t i = 0;
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n' || text[i] == ';')) {
      ++i;
    }
    text.remove_prefix(i);
    if (text.starts_with("--")) {
      size_t nl = text.find('\n');
      if (nl == std::string_view::npos) return {};
      text.remove_prefix(nl + 1);
      continue;
    }
    if (text.starts_with("/*")) {
      size_t end = text.find("*/", 2);
      if (end == std::string_view::npos) return {};
      text.remove_prefix(end + 2);
      continue;
    }
    return text;
  }
}

// Tracks comments, quoted strings and bracketed names so that a semicolon inside them is not taken
// as a separator. At the first top-level `;` it returns whether anything besides noise follows.
// "SELECT 1; -- done" gives false, while "SELECT ';'; DELETE FROM t" gives true at the second
// semicolon.
bool hasTrailingSQLStatement(std::string_view text) {
  enum class S { kTop, kLine, kBlock, kSingle, kDouble, kBack, kBracket } s = S::kTop;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (s) {
      case S::kTop:
        if (c == '-' && next == '-') {
          ++i;
          s = S::kLine;
        } else if (c == '/' && next == '*') {
          ++i;
          s = S::kBlock;
        } else if (c == '\'') {
          s = S::kSingle;
        } else if (c == '"') {
          s = S::kDouble;
        } else if (c == '`') {
          s = S::kBack;
        } else if (c == '[') {
          s = S::kBracket;
        } else if (c == ';') {
          return !stripLeadingSQLNoise(text.substr(i + 1)).empty();
        }
        break;
      case S::kLine:
        if (c == '\n') s = S::kTop;
        break;
      case S::kBlock:
        if (c == '*' && next == '/') {
          ++i;
          s = S::kTop;
        }
        break;
      case S::kSingle:
      case S::kDouble:
      case S::kBack: {
        char q = s == S::kSingle ? '\'' : s == S::kDouble ? '"' : '`';
        if (c == q) {
          // A doubled quote is an escaped quote, so both characters are skipped and 'it''s' stays
          // one string.
          if (next == q) {
            ++i;
          } else {
            s = S::kTop;
          }
        }
        break;
      }
      case S::kBracket:
        if (c == ']') s = S::kTop;
        break;
    }
  }
  return false;
}

// Checks the text after leading noise: it must be a single statement that begins with SELECT or
// WITH, in any letter case. A default Error, which tests false, means the query passes.
Error validateReadOnlyQuery(std::string_view query) {
  std::string_view stripped = stripLeadingSQLNoise(query);
  if (hasTrailingSQLStatement(stripped)) {
    return Error("only a single SELECT or WITH statement is allowed");
  }
  std::string upper(stripped);
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!upper.starts_with("SELECT") && !upper.starts_with("WITH")) {
    return Error("only SELECT queries are allowed");
  }
  return Error();
}

// Both messages are built from the constants, so they state the bounds actually in force.
std::string ResultTooLarge(std::string_view hint) {
  return "result too large: the answer would pass the reply limit of " + std::to_string(kMaxReplyBytes) +
         " bytes; " + std::string(hint);
}

std::string ValueTooBig() {
  return "string or blob too big (one value may have at most " + std::to_string(kMaxValueBytes) + " bytes)";
}

// An encoding exception becomes a failure result instead of propagating out of the handler.
tool::ToolResult toolResultJSON(const json& value) {
  try {
    return tool::ToolResult::Text(jsontext::Encode(value, jsontext::EncodeOptions{.indent = 2}));
  } catch (const std::exception& e) {
    return tool::ToolResult::Failure(std::string("encoding result: ") + e.what());
  }
}

namespace {

// A non-object arguments value reads as an empty object, so a malformed payload ends in "query is
// required" rather than in a JSON type error.
const json& ArgsObject(const json& arguments) {
  static const json empty = json::object();
  return arguments.is_object() ? arguments : empty;
}

// The query argument: a non-empty string, else nothing.
const std::string* QueryArg(const json& args) {
  auto q = args.find("query");
  if (q == args.end() || !q->is_string() || q->get_ref<const std::string&>().empty()) return nullptr;
  return &q->get_ref<const std::string&>();
}

// The text of an answer in the making, measured as the reply carries it;
// a piece that would take it past kMaxResultBytes is refused.
class AnswerText {
 public:
  // True when `bytes` more (at least) still fit.
  bool Room(std::size_t bytes) const { return used_ <= kMaxResultBytes && bytes <= kMaxResultBytes - used_; }
  // A piece is counted by the room it takes inside the reply's JSON string: its quoted size
  // without the two enclosing quotes, so characters that need escaping count their escapes. A
  // piece that does not fit is not appended.
  bool Add(std::string_view piece) {
    std::size_t n = jsontext::QuotedSize(piece) - 2;
    if (!Room(n)) return false;
    used_ += n;
    text_.append(piece);
    return true;
  }
  // The list of the items added with AddItem: "[", the items, "]"; `null`
  // when there are none.
  bool AddItem(std::string_view item) {
    // The first item opens the list with "[\n", and later items follow ",\n". Because used_ starts
    // at 2, the closing "\n]" is already reserved, so TakeList cannot pass the bound.
    if (!Add(items_ == 0 ? "[\n" : ",\n")) return false;
    ++items_;
    return Add(item);
  }
  std::string TakeList() {
    // With no items the answer is the JSON literal null, not an empty list.
    if (items_ == 0) return "null";
    text_ += "\n]";
    return std::move(text_);
  }

 private:
  std::string text_;
  std::size_t used_ = 2;  // the closing "\n]"
  std::size_t items_ = 0;
};

json ColumnJSON(const sqldb::Value& v) {
  switch (v.kind) {
    case sqldb::Value::Kind::kNull:
      return nullptr;
    case sqldb::Value::Kind::kInteger:
      return v.integer;
    case sqldb::Value::Kind::kReal:
      return v.real;
    case sqldb::Value::Kind::kText:
      return v.text;
    // Blobs become JSON binary values; the row estimate in AnswerSQL counts them at their base64
    // size.
    case sqldb::Value::Kind::kBlob: {
      return json::binary(std::vector<std::uint8_t>(v.text.begin(), v.text.end()));
    }
    case sqldb::Value::Kind::kTime:
      return textfmt::FormatRFC3339Nano(v.time);
  }
  return nullptr;
}

constexpr std::string_view kNarrowSQL = "add LIMIT or select fewer columns";

// A call's turn on a processor, and the time its query has left: the
// default time limit counts from the call's start, the wait included.
struct QueryTurn {
  CpuGate::Turn turn;
  std::chrono::milliseconds left;
};

// With no gate, or with a limit of zero or less, there is nothing to wait for and the limit passes
// through unchanged. Otherwise the wait ends at start plus limit, and the query gets what remains:
// a 2000ms limit after a 1500ms wait leaves 500ms. A turn won right at the deadline still leaves
// 1ms.
Result<QueryTurn> TakeTurn(CpuGate* gate, const cliutil::Context& ctx, std::chrono::milliseconds limit) {
  if (gate == nullptr || limit.count() <= 0) return QueryTurn{CpuGate::Turn(), limit};
  const auto start = std::chrono::steady_clock::now();
  auto turn = gate->Enter(ctx, start + limit);
  if (!turn) {
    // Running out of time while waiting is reported as the query's own time limit; any other error
    // from the gate passes through unchanged.
    if (turn.error().Is(cliutil::ErrDeadlineExceeded())) {
      return Error("query exceeded its time limit: waiting for a processor");
    }
    return turn.error();
  }
  auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return QueryTurn{std::move(*turn), std::max(left, std::chrono::milliseconds(1))};
}

// Read-only handles of the calls: no value longer than an answer can be,
// and the engine's memory and the SQL text bounded.
store::Options CallOptions() {
  store::Options options;
  options.max_value_bytes = kMaxValueBytes;
  options.max_query_memory = kMaxQueryMemory;
  options.max_sql_bytes = kMaxQuerySQLBytes;
  options.max_search_words = kMaxSearchWords;
  return options;
}

// A handle for one call: its query has the time `left`, and stops when
// the call's context ends. From `shelf` when there is one, else opened for
// this call alone.
Result<store::ReadOnlyShelf::Loan> OpenForCall(store::ReadOnlyShelf* shelf, const std::string& path,
                                               const cliutil::Context& ctx, std::chrono::milliseconds left) {
  if (shelf != nullptr) return shelf->Take(path, &ctx, left);
  // This shelf keeps no idle handles, so each call opens its own. As a function-local static it is
  // built once, on first use, with thread-safe initialisation.
  static auto* const unkept = new store::ReadOnlyShelf(CallOptions(), 0);  // keeps nothing; never destroyed
  return unkept->Take(path, &ctx, left);
}

}  // namespace

// Unlike the fallback in OpenForCall, this shelf keeps up to `max_idle` handles for later calls,
// with the same per-call bounds.
std::unique_ptr<store::ReadOnlyShelf> CallShelf(std::size_t max_idle) {
  return std::make_unique<store::ReadOnlyShelf>(CallOptions(), max_idle);
}

// Returns nothing when the call may proceed, with `request` filled in; any result returned is a
// refusal. For search, a positive numeric `limit` is truncated and capped: 7.9 gives 7 and 5e12
// gives 1000000000. Any other `limit` keeps 25. Only SQL text is validated; search text passes as
// it is.
std::optional<tool::ToolResult> ReadQueryCall(QueryTool tool, const json& arguments, WorkerRequest* request) {
  const json& args = ArgsObject(arguments);
  const std::string* query = QueryArg(args);
  if (query == nullptr) return tool::ToolResult::Failure("query is required");
  request->tool = tool;
  request->limit = 25;
  if (tool == QueryTool::kSearch) {
    if (auto l = args.find("limit"); l != args.end() && l->is_number() && l->get<double>() > 0) {
      double d = std::trunc(l->get<double>());
      request->limit = d > 1e9 ? 1000000000 : static_cast<int>(d);
    }
  } else if (Error err = validateReadOnlyQuery(*query)) {
    return tool::ToolResult::Failure(err.message());
  }
  request->query = *query;
  return std::nullopt;
}

namespace {

// Records stream from SearchEach, and the callback returns false to stop it. A record's raw size
// is a lower bound, so a record that cannot fit is refused before indenting. Each indented piece
// is checked again as the item grows.
tool::ToolResult AnswerSearch(store::Store& db, const std::string& query, int limit) {
  // Stored records as they are, each re-indented as an item of the list.
  AnswerText answer;
  bool full = false;
  Error indent_err;
  Error err = db.SearchEach(query, limit, [&](std::string_view record) {
    // The record takes at least its own bytes.
    if (!answer.Room(record.size())) {
      full = true;
      return false;
    }
    std::string item = "  ";
    bool over = false;
    indent_err = jsontext::IndentStreamed(
        record,
        [&](std::string_view piece) {
          item.append(piece);
          if (answer.Room(item.size())) return Error();
          over = true;
          return Error("past the bound");
        },
        "  ", "  ");
    // AddItem measures the finished item exactly. An item whose indenting failed is not added, and
    // the return below stops the search.
    if (over || (!indent_err && !answer.AddItem(item))) {
      full = true;
      return false;
    }
    return !indent_err;
  });
  if (full) return tool::ToolResult::Failure(ResultTooLarge("lower the limit or narrow the query"));
  if (sqldb::IsTooBig(err)) return tool::ToolResult::Failure("search failed: " + ValueTooBig());
  if (err) return tool::ToolResult::Failure("search failed: " + err.message());
  if (indent_err) return tool::ToolResult::Failure("encoding result: " + indent_err.message());
  return tool::ToolResult::Text(answer.TakeList());
}

// Every failure after the cursor opens goes through `fail`, so the rows are closed on each path
// out.
tool::ToolResult AnswerSQL(store::Store& db, const std::string& query) {
  auto cursor = db.Query(query);
  if (!cursor) {
    if (sqldb::IsTooBig(cursor.error())) return tool::ToolResult::Failure("query failed: " + ValueTooBig());
    return tool::ToolResult::Failure("query failed: " + cursor.error().message());
  }
  store::Rows& r = *cursor;
  auto fail = [&](std::string text) {
    r.Close();
    return tool::ToolResult::Failure(std::move(text));
  };
  if (Error err = r.Start()) {
    if (sqldb::IsTooBig(err)) return fail("query failed: " + ValueTooBig());
    return fail("query failed: " + err.message());
  }
  const std::vector<std::string>& columns = r.Columns();
  const int width = static_cast<int>(columns.size());
  AnswerText answer;
  while (r.Advance()) {
    // What the row takes at least, before any of it is read: a text its
    // bytes, a blob its base64.
    // (Short texts count nothing: one may read as a time, written shorter.)
    std::size_t least = 0;
    // The estimate uses column shapes before any value is read: a 10-byte blob counts (10+2)/3*4 =
    // 16, a 100-byte text counts 100, and a text of 64 bytes or fewer counts nothing.
    for (int i = 0; i < width; ++i) {
      store::Rows::Shape shape = r.ShapeOf(i);
      if (shape.kind == sqldb::Value::Kind::kBlob) {
        least += (shape.bytes + 2) / 3 * 4;
      } else if (shape.bytes > 64) {
        least += shape.bytes;
      }
    }
    if (!answer.Room(least)) return fail(ResultTooLarge(kNarrowSQL));
    json row = json::object();
    for (int i = 0; i < width; ++i) row[columns[static_cast<size_t>(i)]] = ColumnJSON(r.Read(i));
    // The row as an item of the indented list: "[\n", the item, "\n]".
    std::string list = jsontext::Encode(json::array({std::move(row)}), jsontext::EncodeOptions{.indent = 2});
    std::string_view item(list);
    item.remove_prefix(2);
    item.remove_suffix(2);
    if (!answer.AddItem(item)) return fail(ResultTooLarge(kNarrowSQL));
  }
  // Err is checked after the loop so that a read error is not mistaken for the end of the rows.
  if (Error err = r.Err()) {
    if (sqldb::IsTooBig(err)) return fail("query failed: " + ValueTooBig());
    return fail("reading rows: " + err.message());
  }
  r.Close();
  return tool::ToolResult::Text(answer.TakeList());
}

// A call of `tool` run here, on a handle of the shelf (or one of its own).
tool::ToolResult HandleHere(QueryTool tool, const std::string& path, const json& arguments,
                            const cliutil::Context& ctx, CpuGate* gate, std::chrono::milliseconds time_limit,
                            store::ReadOnlyShelf* shelf) {
  // Arguments are checked before any wait, so a refused call never takes a processor. The turn
  // stays in `turn` until this function returns, so the processor is held while the answer is
  // built, and the handle gets only the time left after the wait.
  WorkerRequest request;
  if (auto refused = ReadQueryCall(tool, arguments, &request)) return *refused;
  auto turn = TakeTurn(gate, ctx, time_limit);
  if (!turn) return tool::ToolResult::Failure(std::string(FailurePrefix(tool)) + turn.error().message());
  auto st = OpenForCall(shelf, path, ctx, turn->left);
  if (!st) return tool::ToolResult::Failure("opening database: " + st.error().message());
  return AnswerQuery(request, **st);
}

}  // namespace

tool::ToolResult AnswerQuery(const WorkerRequest& request, store::Store& db) {
  if (request.tool == QueryTool::kSearch) {
    // The clamp keeps the cast to int in range whatever value the request carries.
    return AnswerSearch(db, request.query, static_cast<int>(std::clamp<std::int64_t>(request.limit, 0, 1000000000)));
  }
  return AnswerSQL(db, request.query);
}

tool::ToolResult handleSearch(const std::string& path, const json& arguments,
                        const cliutil::Context& ctx, CpuGate* gate, std::chrono::milliseconds time_limit,
                        store::ReadOnlyShelf* shelf) {
  return HandleHere(QueryTool::kSearch, path, arguments, ctx, gate, time_limit, shelf);
}

tool::ToolResult handleSQL(const std::string& path, const json& arguments, const cliutil::Context& ctx,
                           CpuGate* gate, std::chrono::milliseconds time_limit, store::ReadOnlyShelf* shelf) {
  return HandleHere(QueryTool::kSql, path, arguments, ctx, gate, time_limit, shelf);
}

tool::ToolResult handleInWorker(QueryTool tool, const std::string& path, const json& arguments,
                                const cliutil::Context& ctx, CpuGate* gate, std::chrono::milliseconds time_limit,
                                QueryWorkers& workers) {
  WorkerRequest request;
  if (auto refused = ReadQueryCall(tool, arguments, &request)) return *refused;
  auto turn = TakeTurn(gate, ctx, time_limit);
  if (!turn) return tool::ToolResult::Failure(std::string(FailurePrefix(tool)) + turn.error().message());
  // The worker receives the time left after the wait, and the turn itself moves into workers.Run
  // along with the request.
  request.left = turn->left;
  return workers.Run(path, request, ctx, std::move(turn->turn));
}

void RegisterLocalDataTools(tool::ToolRegistry& server, std::shared_ptr<const base::Environment> env) {
  // One gate serves both query tools, so search and sql calls compete for the same turns.
  auto gate = std::make_shared<CpuGate>();
  // A worker for each turn at most; held, as the gate is, by the tools'
  // handlers.
  auto workers = std::make_shared<QueryWorkers>(gate->turns(), env);
  // The first call finds a worker ready when the database is there.
  workers->Prestart(dbPath(*env));
  // The time limit is read once, at registration, and an invalid value falls back to the default
  // here instead of failing registration.
  auto read_limit = QueryTimeLimit(*env);
  const std::chrono::milliseconds limit = read_limit ? *read_limit : kDefaultQueryTimeLimit;
  server.AddTool(tool::Tool{
      .name = "search",
      .description = "Full-text search across all synced data. Faster than paginating list "
                     "endpoints. Requires sync first.",
      .params = {{"query", "string",
                  "Search query (supports FTS5 syntax: AND, OR, NOT, quotes for phrases)", true},
                 {"limit", "number", "Max results (default 25)", false}},
      .annotations = tool::ToolAnnotations::ReadOnly(),
      .handler = [env, gate, workers, limit](const cliutil::Context& ctx, const json& args) {
        return handleInWorker(QueryTool::kSearch, dbPath(*env), args, ctx, gate.get(), limit, *workers);
      },
      .answer_room = kMaxReplyBytes});
  server.AddTool(tool::Tool{
      .name = "sql",
      .description = "Run read-only SQL against local database. Use for ad-hoc analysis, "
                     "aggregations, and joins across synced resources. Requires sync first.",
      .params = {{"query", "string",
                  "SQL query (SELECT or WITH...SELECT). Synced records live in "
                  "resources(resource_type, id, data); filter by resource_type and use "
                  "json_extract on data, e.g. SELECT json_extract(data,'$.name') FROM resources "
                  "WHERE resource_type='items'.",
                  true}},
      .annotations = tool::ToolAnnotations::ReadOnly(),
      .handler = [env, gate, workers, limit](const cliutil::Context& ctx, const json& args) {
        return handleInWorker(QueryTool::kSql, dbPath(*env), args, ctx, gate.get(), limit, *workers);
      },
      .answer_room = kMaxReplyBytes});
  server.AddTool(tool::Tool{
      .name = "context",
      .description = "Get API domain context: resource taxonomy, auth requirements, query tips, "
                     "and unique capabilities. Call this first.",
      .params = {},
      .annotations = tool::ToolAnnotations::ReadOnly(),
      .handler = [](const cliutil::Context&, const json&) { return handleContext(); }});
}

}  // namespace kelvrin::mcp
