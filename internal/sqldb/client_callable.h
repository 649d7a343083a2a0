// The SQL functions a client's query may call (see client_functions.h),
// in one list that the check of a query (ClientMayCall) and the tests that
// run each one at its worst read alike.
#pragma once

#include <array>
#include <string_view>

namespace kelvrin::sqldb::detail {

// Sorted; lower case. docs/limits.md lists them beside the query limits.
inline constexpr std::array kClientCallable = std::to_array<std::string_view>({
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

}  // namespace kelvrin::sqldb::detail
