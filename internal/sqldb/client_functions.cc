#include "internal/sqldb/client_functions.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <string>

#include "internal/sqldb/fts5_api.h"
#include "internal/sqldb/sqlite_api.h"

namespace kelvrin::sqldb {

namespace {

// Sorted; lower case. docs/limits.md lists them beside the query limits.
constexpr std::array kAllowed = std::to_array<std::string_view>({
    // An operator's function: the JSON path operators.
    "->", "->>",
    "abs", "acos", "acosh", "asin", "asinh", "atan", "atan2", "atanh", "avg",
    // The full-text rank a search orders by.
    "bm25",
    "ceil", "ceiling", "changes", "char", "coalesce", "cos", "cosh", "count", "cume_dist", "current_date",
    "current_time", "current_timestamp", "date", "datetime", "degrees", "dense_rank", "exp", "first_value",
    "floor",
    // Replaced.
    "format",
    // Replaced: see the deadline.
    "glob",
    "group_concat", "hex", "ifnull", "iif",
    // Replaced.
    "instr",
    // Each path argument (at most the engine's argument limit of them) looks
    // through the document once.
    "json", "json_array", "json_array_length", "json_extract", "json_group_array", "json_group_object",
    "json_insert", "json_object", "json_quote", "json_remove", "json_replace", "json_set", "json_type",
    "json_valid",
    "julianday", "lag", "last_insert_rowid", "last_value", "lead", "length",
    // Replaced.
    "like",
    "likelihood", "likely", "ln", "log", "log10", "log2", "lower",
    // Replaced (its own, trimming spaces, is linear).
    "ltrim",
    // A full-text query: its words are cut by the replaced tokenizers.
    "match",
    "max", "min", "mod", "nth_value", "ntile", "nullif", "octet_length", "percent_rank", "pi", "pow", "power",
    // Replaced.
    "printf",
    "quote", "radians", "random", "randomblob", "rank",
    // Replaced.
    "replace",
    "round", "row_number",
    // Replaced.
    "rtrim",
    "sign", "sin", "sinh", "soundex", "sqlite_compileoption_get", "sqlite_compileoption_used", "sqlite_source_id",
    "sqlite_version", "sqrt", "strftime", "substr", "substring", "subtype", "sum", "tan", "tanh", "time",
    "total", "total_changes",
    // Replaced.
    "trim",
    "trunc", "typeof", "unicode", "unixepoch", "unlikely", "upper", "zeroblob",
});

static_assert(std::is_sorted(kAllowed.begin(), kAllowed.end()));

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The full-text engine's refused auxiliary functions, and one for each
// that only fails.
constexpr const char* kRefusedFullText[] = {"highlight", "snippet"};

template <int kIndex>
void RefusedFullText(const Fts5ExtensionApi*, Fts5Context*, sqlite3_context* ctx, int, sqlite3_value**) {
  (**Sqlite()).result_error(ctx, RefusedFunctionMessage(kRefusedFullText[kIndex]).c_str(), -1);
}
constexpr fts5_extension_function kRefusedFullTextFuncs[] = {RefusedFullText<0>, RefusedFullText<1>};
static_assert(std::size(kRefusedFullText) == std::size(kRefusedFullTextFuncs));

}  // namespace

std::span<const std::string_view> ClientCallableFunctions() { return kAllowed; }

bool ClientMayCall(std::string_view name) {
  return std::binary_search(kAllowed.begin(), kAllowed.end(), std::string_view(Lower(name)));
}

std::string RefusedFunctionMessage(std::string_view name) {
  return "sql: the function " + Lower(name) +
         " may not be used in a query (its work is not known to end within the time limit)";
}

Error RefuseFullTextFunctions(sqlite3* db) {
  fts5_api* api = Fts5Api(db);
  if (api == nullptr) return Error();
  for (size_t i = 0; i < std::size(kRefusedFullText); ++i) {
    int rc = api->xCreateFunction(api, kRefusedFullText[i], nullptr, kRefusedFullTextFuncs[i], nullptr);
    if (rc != SQLITE_OK) {
      return Error(std::string("refusing the function ") + kRefusedFullText[i] + ": " + (**Sqlite()).errstr(rc));
    }
  }
  return Error();
}

}  // namespace kelvrin::sqldb
