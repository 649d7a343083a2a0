// The queries that drive the engine's recursions deepest within the sql
// tool's limits (1 MiB of text, 16 MiB a value, 64 MiB of memory), with
// what the server answers each. Every recursion client text can reach is
// here: the engine's own bound stops some before they nest (its parser's
// stack, its expression depth, its JSON nesting); the server refuses the
// runtime ones before they work (JSON paths, full-text terms); the rest,
// which only the text's length bounds, fit a call thread's stack.
//
//   query                                   depth at the limits       stack     answer
//   json_set/json_insert, a computed path   4,000,000 components      -         refused: kMaxJsonPathComponents
//     of missing keys (text or blob)        (2,000 allowed)           255 KiB
//   json_extract etc., any path             the document's nesting    130 KiB   answered
//   JSON text nested 8,000,000 deep         2,000 (the engine's)      130 KiB   not JSON
//   full-text NOT chain, a computed query   2,800,000 terms           -         refused: the memory bound
//                                           (100,000 allowed: kMax-   9.5 MiB     (some tens of thousands
//                                           QueryTermsPerStep)                    of terms), or the terms'
//                                                                                 bound
//   COLLATE chain in a WHERE clause         61,000                    10 MiB    answered
//   common table expressions, each          47,000                    12.7 MiB  answered
//     reading the one before
//   binary operators, subqueries in         1,000 (the engine's)      -         "Expression tree is too large"
//     expressions
//   parentheses, function calls, CAST,      about 30 (the engine's    -         "parser stack overflow"
//     subqueries in FROM                      parser stack)
//   full-text parentheses                   about 30                  -         "fts5: parser stack overflow"
//   compound SELECT                         500 (the engine's)        256 KiB   answered
//   LIKE/GLOB wildcards                     (replaced: no recursion)  -         answered
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kelvrin::testing {

struct DeepQuery {
  const char* name;
  std::string sql;
  std::string want;  // the tool error's text; empty: answered
};

// `unit` `n` times, computed by the query ("replace(hex(zeroblob(n)), '00', unit)").
inline std::string Computed(long n, const std::string& unit) {
  return "replace(hex(zeroblob(" + std::to_string(n) + ")), '00', '" + unit + "')";
}

// `unit` as many times as fits in the text after `head` and before `tail`
// within the length limit.
inline std::string Filled(const std::string& head, const std::string& unit, const std::string& tail) {
  std::string sql = head;
  const std::size_t room = (std::size_t{1} << 20) - head.size() - tail.size();
  sql.reserve(head.size() + room + tail.size());
  for (std::size_t i = 0; i + unit.size() <= room; i += unit.size()) sql += unit;
  return sql + tail;
}

// A chain of common table expressions to the length limit, each reading
// the one before.
inline std::string CteChain() {
  std::string sql = "WITH a AS (SELECT 1)";
  std::string prev = "a";
  const std::size_t room = (std::size_t{1} << 20) - 32;
  for (long i = 0;; ++i) {
    std::string name = "q";
    for (long k = i + 1; k > 0; k /= 26) name += static_cast<char>('a' + k % 26);
    std::string part = "," + name + " AS(SELECT*FROM " + prev + ")";
    if (sql.size() + part.size() > room) break;
    sql += part;
    prev = name;
  }
  return sql + " SELECT*FROM " + prev;
}

inline std::vector<DeepQuery> DeepQueries() {
  const std::string fts = "SELECT count(*) FROM resources_fts WHERE resources_fts MATCH ";
  const std::string doc = Computed(1999, "{\"a\":") + " || '{}' || " + Computed(1999, "}");
  return {
      {"json_set of the computed path that ended the server",
       "SELECT length(json_set('{}', '$' || " + Computed(100000, ".a") + ", 1))",
       "query failed: json path has 100000 components, more than the limit of 2000"},
      {"json_insert of a path at the length limit", "SELECT length(json_insert('[]', '$' || " + Computed(5000000, "[0]") + ", 1))",
       "query failed: json path has 5000000 components, more than the limit of 2000"},
      {"json_set of a path given as a blob",
       "SELECT length(json_set('{}', CAST('$' || " + Computed(1000000, ".a") + " AS BLOB), 1))",
       "query failed: json path has 1000000 components, more than the limit of 2000"},
      {"json_set of a path to the limit below a document to the nesting limit",
       "SELECT length(json_set(" + doc + ", '$' || " + Computed(1000, ".a") + " || " + Computed(1000, ".b") + ", 1))",
       ""},
      {"json_extract of a path at the length limit",
       "SELECT json_extract(" + doc + ", '$' || " + Computed(1999, ".a") + " || " + Computed(5000000, ".b") + ")", ""},
      {"JSON nested past the engine's limit", "SELECT json_valid(" + Computed(8000000, "[") + ")", ""},
      // Past some tens of thousands of terms the engine's memory bound
      // refuses a chain before the bound of its terms does (a handle
      // without it: EngineLimitsTest).
      {"a full-text NOT chain of a million terms", fts + "'a' || " + Computed(1000000, " NOT a"),
       "query failed: query exceeded its memory limit of 67108864 bytes"},
      {"a full-text NOT chain within the memory bound", fts + "'a' || " + Computed(20000, " NOT a"), ""},
      {"full-text parentheses", Filled(fts + "'", "(", "a'"), "query failed: fts5: parser stack overflow"},
      {"a COLLATE chain in WHERE", Filled("SELECT 1 FROM (SELECT 1 x) WHERE x", " COLLATE binary", "=1"), ""},
      {"a chain of common table expressions", CteChain(), ""},
      {"binary operators", Filled("SELECT 1", "+1", ""),
       "query failed: Expression tree is too large (maximum depth 1000)"},
      {"parentheses", Filled("SELECT ", "(", "1"), "query failed: parser stack overflow"},
      {"LIKE wildcards", "SELECT 'a' LIKE " + Computed(25000, "%_"), ""},
  };
}

// The answer to `q` is what its row says: answered, or the tool error that
// names its bound. The same over either transport.
inline void ExpectDeepAnswer(const DeepQuery& q, const nlohmann::json& answer) {
  const nlohmann::json& result = answer["result"];
  if (q.want.empty()) {
    EXPECT_EQ(result["isError"], false) << q.name << ": " << answer.dump().substr(0, 300);
  } else {
    EXPECT_EQ(result["isError"], true) << q.name;
    EXPECT_EQ(result["content"][0]["text"], q.want) << q.name;
  }
}

}  // namespace kelvrin::testing
