#include "internal/mcp/localdata.h"

#include <gtest/gtest.h>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "internal/jsontext/json.h"
#include "internal/mcp/endpoints.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::mcp {
namespace {

using nlohmann::json;

// A time limit that no query of these tests reaches, however slow a loaded
// or sanitized machine runs it: where a case means another bound (the reply
// limit, the engine's memory), the time limit must not come first.
constexpr std::chrono::milliseconds kBeyondAnyWait = std::chrono::hours(1);

TEST(ReadOnlyQueryTest, Validation) {
  struct Case {
    const char* sql;
    const char* err;  // "" when accepted
  } cases[] = {
      {"select count(*) from resources;", ""},
      {"  ;; select 1 ; ; \n", ""},
      {"SELECT 1; SELECT 2", "only a single SELECT or WITH statement is allowed"},
      {"SELECT 1 -- ; DROP TABLE x", ""},
      {"SELECT ';' AS a", ""},
      {"SELECT \"a;\"\"b\" FROM t", ""},
      {"SELECT [x;y] FROM t", ""},
      {"SELECT `a;` FROM t; DELETE FROM t", "only a single SELECT or WITH statement is allowed"},
      {"SELECT 1 /* ; */", ""},
      {"SELECT 1; -- trailing comment only", ""},
      {"/* note */ select 1", ""},
      {"-- c\nwith x as (select 1) select * from x", ""},
      {"PRAGMA user_version", "only SELECT queries are allowed"},
      {"EXPLAIN SELECT 1", "only SELECT queries are allowed"},
      {"SELECTED", ""},
      {"-- only a comment", "only SELECT queries are allowed"},
      {"/* unclosed", "only SELECT queries are allowed"},
      {"DELETE FROM resources", "only SELECT queries are allowed"},
  };
  for (const Case& c : cases) {
    Error err = validateReadOnlyQuery(c.sql);
    EXPECT_EQ(err ? err.message() : "", c.err) << c.sql;
  }
}

class LocalDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.Join("data.db");
    auto st = store::Store::OpenWithContext(cliutil::Context::Background(), path);
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_FALSE((*st)->Upsert("offers", "o1", R"({"id":"o1","name":"Gold and silver <coins>","payout":1.50})"));
    ASSERT_FALSE((*st)->Upsert("offers", "o2", R"({"id":"o2","name":"Silver only","payout":2})"));
    (*st)->Close();
  }
  kelvrin::testing::TempDir dir;
  std::string path;
};

TEST_F(LocalDataTest, SQLRowsAsSortedObjects) {
  tool::ToolResult r = handleSQL(path, json{{"query",
                                       "SELECT id, json_extract(data,'$.payout') AS payout, NULL AS n, "
                                       "x'00ff' AS b, 1 AS a, 2 AS a FROM resources ORDER BY id;"}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text,
            "[\n  {\n    \"a\": 2,\n    \"b\": \"AP8=\",\n    \"id\": \"o1\",\n    \"n\": null,\n    \"payout\": 1.5\n  },\n"
            "  {\n    \"a\": 2,\n    \"b\": \"AP8=\",\n    \"id\": \"o2\",\n    \"n\": null,\n    \"payout\": 2\n  }\n]");
  EXPECT_EQ(handleSQL(path, json{{"query", "SELECT id FROM resources WHERE 0"}}).text, "null");
}

TEST_F(LocalDataTest, SQLFailures) {
  struct Case {
    json args;
    std::string prefix;
  } cases[] = {
      {json{{"query", ""}}, "query is required"},
      {json{{"query", 1}}, "query is required"},
      {json("SELECT 1"), "query is required"},
      {json{{"query", "SELECT 1; SELECT 2"}}, "only a single SELECT or WITH statement is allowed"},
      {json{{"query", "SELECTED"}}, "query failed: "},
      {json{{"query", "WITH x AS (SELECT 1) DELETE FROM resources"}}, "query failed: "},
      {json{{"query", "SELECT 1; ATTACH DATABASE 'x' AS y"}}, "only a single SELECT or WITH statement is allowed"},
      {json{{"query", "SELECT load_extension('x')"}}, "query failed: "},
  };
  for (const Case& c : cases) {
    tool::ToolResult r = handleSQL(path, c.args);
    EXPECT_TRUE(r.is_error) << c.args.dump();
    EXPECT_EQ(r.text.rfind(c.prefix, 0), 0u) << c.args.dump() << ": " << r.text;
  }
  // The database is untouched.
  EXPECT_EQ(json::parse(handleSQL(path, json{{"query", "SELECT count(*) AS n FROM resources"}}).text)[0]["n"], 2);
}

TEST_F(LocalDataTest, MissingDatabaseIsNotCreated) {
  std::string missing = dir.Join("none/data.db");
  auto kept = CallShelf(2);
  for (auto* handler : {&handleSQL, &handleSearch}) {
    for (store::ReadOnlyShelf* shelf : {static_cast<store::ReadOnlyShelf*>(nullptr), kept.get()}) {
      tool::ToolResult r = handler(missing, json{{"query", "SELECT 1"}}, cliutil::Context::Background(), nullptr,
                                   kDefaultQueryTimeLimit, shelf);
      EXPECT_TRUE(r.is_error);
      EXPECT_TRUE(r.text.rfind("opening database: ", 0) == 0 || r.text.rfind("query failed: ", 0) == 0 ||
                  r.text.rfind("search failed: ", 0) == 0)
          << r.text;
    }
  }
  EXPECT_FALSE(kelvrin::testing::FileExists(missing));
}

TEST_F(LocalDataTest, CancellingTheCallInterruptsARunawayQuery) {
  // Cancelled once the query runs; were cancelling to stop nothing, the
  // query would run on (its time limit is past any run's length).
  cliutil::Context ctx;
  store::testing::EngineSignal running(store::testing::EngineSignal::kProgress);
  std::thread canceller([&] {
    EXPECT_TRUE(running.Wait());
    ctx.Cancel();
  });
  tool::ToolResult r = handleSQL(path,
                           json{{"query", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
                                          "SELECT count(*) FROM c"}},
                           ctx, nullptr, kBeyondAnyWait);
  canceller.join();
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "query failed: interrupted");
}

// Runaway queries take turns on the processors: each holds a turn of the
// gate while it runs and the rest wait for one; cancelling their calls ends
// the waiting ones as well as the running ones, and gives every turn back.
TEST_F(LocalDataTest, RunawayQueriesTakeTheGatesTurnsAndCancelsEndThemAll) {
  CpuGate gate(2);
  constexpr int kQueries = 6;
  std::vector<std::unique_ptr<cliutil::Context>> calls;
  for (int i = 0; i < kQueries; ++i) calls.push_back(std::make_unique<cliutil::Context>());
  std::vector<tool::ToolResult> results(kQueries);
  std::vector<std::thread> threads;
  for (int i = 0; i < kQueries; ++i) {
    threads.emplace_back([&, i] {
      results[i] = handleSQL(path,
                             json{{"query", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
                                            "SELECT count(*) FROM c"}},
                             *calls[i], &gate, kBeyondAnyWait);
    });
  }
  EXPECT_TRUE(kelvrin::testing::Eventually([&] { return gate.taken() == 2 && gate.waiting() == kQueries - 2; }))
      << gate.taken() << " running, " << gate.waiting() << " waiting";
  for (auto& c : calls) c->Cancel();
  for (auto& t : threads) t.join();
  for (const tool::ToolResult& r : results) EXPECT_TRUE(r.is_error) << r.text;
  EXPECT_EQ(gate.taken(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(QueryTimeLimitTest, FromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    long long ms;       // -1: an error
    const char* err;
  } cases[] = {
      {nullptr, 30000, ""},
      {"", 30000, ""},
      {" 500ms ", 500, ""},
      {"2m", 120000, ""},
      {"0", -1, "invalid KELVRIN_MCP_QUERY_TIMEOUT \"0\": must be at least 1ms"},
      {"10us", -1, "invalid KELVRIN_MCP_QUERY_TIMEOUT \"10us\": must be at least 1ms"},
      {"-1s", -1, "invalid KELVRIN_MCP_QUERY_TIMEOUT \"-1s\": must be at least 1ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    base::Environment env;
    if (c.value) env.Set("KELVRIN_MCP_QUERY_TIMEOUT", c.value);
    auto limit = QueryTimeLimit(env);
    if (c.ms < 0) {
      ASSERT_FALSE(limit.ok());
      EXPECT_EQ(limit.error().message(), c.err);
    } else {
      ASSERT_TRUE(limit.ok()) << limit.error().message();
      EXPECT_EQ(limit->count(), c.ms);
    }
  }
}

// The bounds of the engine's work name themselves in the call's error.
TEST_F(LocalDataTest, QueriesPastTheEnginesBoundsSayWhichBound) {
  std::string long_in = "SELECT 1 WHERE 2 IN (1";
  while (long_in.size() <= static_cast<size_t>(kMaxQuerySQLBytes)) long_in += ",1";
  long_in += ")";
  struct Case {
    const char* name;
    std::string sql;
    std::string want;
    std::chrono::milliseconds limit = kBeyondAnyWait;
  } cases[] = {
      {"a sort of megabyte keys",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<1000) "
       "SELECT x FROM c ORDER BY hex(zeroblob(500000))||x DESC",
       "query failed: query exceeded its memory limit of " + std::to_string(kMaxQueryMemory) + " bytes"},
      {"a text past the length bound", long_in,
       "query failed: query text exceeded its length limit of " + std::to_string(kMaxQuerySQLBytes) + " bytes"},
      {"the time limit", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c",
       "query failed: query exceeded its time limit: interrupted", std::chrono::milliseconds(200)},
      // One call whose work is the product of its arguments' lengths (the
      // engine's own LIKE took a minute).
      {"the time limit inside one call",
       "SELECT printf('%.*c', 1000000, 'a') LIKE '%' || printf('%.*c', 49990, 'a') || '_b%'",
       "query failed: query exceeded its time limit: interrupted", std::chrono::milliseconds(200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool::ToolResult r =
        handleSQL(path, json{{"query", c.sql}}, cliutil::Context::Background(), nullptr, c.limit);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, c.want);
  }
}

TEST_F(LocalDataTest, SearchKeepsRecordsAsStored) {
  tool::ToolResult r = handleSearch(path, json{{"query", "silver"}, {"limit", 0.5}});
  ASSERT_FALSE(r.is_error) << r.text;
  json list = json::parse(r.text);
  ASSERT_EQ(list.size(), 2u);
  // Stored digits and key order stay; <, > and & are escaped.
  EXPECT_NE(r.text.find("\"payout\": 1.50"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("\\u003ccoins\\u003e"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.rfind("[\n  {\n    \"id\": ", 0), 0u) << r.text;
  // Operators are words, punctuation alone finds nothing.
  json one = json::parse(handleSearch(path, json{{"query", "AND"}}).text);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["id"], "o1");
  EXPECT_EQ(handleSearch(path, json{{"query", "?!"}}).text, "null");
  EXPECT_EQ(json::parse(handleSearch(path, json{{"query", "silver"}, {"limit", 1}}).text).size(), 1u);
  EXPECT_EQ(handleSearch(path, json{{"limit", 1}}).text, "query is required");
}

// A search of more words than kMaxSearchWords is refused before the
// full-text engine sets it up; one of as many is searched.
TEST_F(LocalDataTest, SearchesOfTooManyWordsAreRefused) {
  std::string words = "silver";
  for (int i = 1; i < kMaxSearchWords; ++i) words += " silver";
  tool::ToolResult at_limit = handleSearch(path, json{{"query", words}});
  ASSERT_FALSE(at_limit.is_error) << at_limit.text;
  EXPECT_EQ(json::parse(at_limit.text).size(), 2u);
  tool::ToolResult past = handleSearch(path, json{{"query", words + ", silver"}});
  EXPECT_TRUE(past.is_error);
  EXPECT_EQ(past.text, "search failed: the query has " + std::to_string(kMaxSearchWords + 1) +
                           " words, more than the limit of " + std::to_string(kMaxSearchWords));
}

// An answer is measured as the reply carries it while its rows are read,
// and refused as soon as it would pass the reply limit, whichever bound
// stops it first: the engine's length limit on one value, the size of a row
// before it is read, or the text written so far. (The count without end
// stops only there: its time limit is past any run's length.)
TEST_F(LocalDataTest, AnswersPastTheReplyLimitAreRefusedAsRowsAreRead) {
  ASSERT_FALSE(store::testing::StoreBulkRecords(path, 40, 500000));
  const std::string sql_refused = ResultTooLarge("add LIMIT or select fewer columns");
  const std::string search_refused = ResultTooLarge("lower the limit or narrow the query");
  const std::string value_refused = "query failed: " + ValueTooBig();
  const char* counting = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c";
  struct Case {
    const char* name;
    bool search;
    json args;
    std::string refused;       // empty: answered
    std::size_t least_bytes;   // of an answer
  } cases[] = {
      {"a blob past the engine's limit", false, {{"query", "SELECT zeroblob(999999999) AS b"}}, value_refused, 0},
      {"a blob of 200 MB", false, {{"query", "SELECT zeroblob(200000000) AS b"}}, value_refused, 0},
      // A value past it on the way to a small answer names the same limit.
      {"a text past the engine's limit inside", false,
       {{"query", "SELECT length(printf('%.20000000c', 'x')) AS n"}}, value_refused, 0},
      {"a blob past the engine's limit inside", false,
       {{"query", "SELECT length(zeroblob(20000000) || 'x') AS n"}}, value_refused, 0},
      {"a blob whose base64 passes", false, {{"query", "SELECT zeroblob(12600000) AS b"}}, sql_refused, 0},
      {"a blob whose base64 fits", false, {{"query", "SELECT zeroblob(12000000) AS b"}}, "", 16000000},
      {"two columns that pass together", false,
       {{"query", "SELECT zeroblob(7000000) AS a, zeroblob(7000000) AS b"}}, sql_refused, 0},
      {"quotes escaped twice over", false,
       // (Sixteen characters a match: the same quotes in fewer, cheaper steps.)
       {{"query", "SELECT replace(hex(zeroblob(3000000)), '0000000000000000', '\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"') AS q"}},
       sql_refused, 0},
      {"a count without end", false, {{"query", counting}}, sql_refused, 0},
      {"a count with LIMIT", false, {{"query", std::string(counting) + " LIMIT 100000"}}, "", 1000000},
      {"40 records of 500 KB", true, {{"query", "bulk"}, {"limit", 100}}, search_refused, 0},
      {"10 of them", true, {{"query", "bulk"}, {"limit", 10}}, "", 5000000},
  };
  for (const Case& c : cases) {
    const auto& background = cliutil::Context::Background();
    tool::ToolResult r = c.search ? handleSearch(path, c.args, background, nullptr, kBeyondAnyWait)
                                  : handleSQL(path, c.args, background, nullptr, kBeyondAnyWait);
    if (!c.refused.empty()) {
      EXPECT_TRUE(r.is_error) << c.name;
      EXPECT_EQ(r.text, c.refused) << c.name;
      continue;
    }
    EXPECT_FALSE(r.is_error) << c.name << ": " << r.text.substr(0, 200);
    EXPECT_GE(r.text.size(), c.least_bytes) << c.name;
    EXPECT_LE(jsontext::QuotedSize(r.text), kMaxResultBytes) << c.name;
    EXPECT_TRUE(json::accept(r.text)) << c.name;
  }
}

TEST(ContextTest, DocumentShape) {
  tool::ToolResult r = handleContext();
  ASSERT_FALSE(r.is_error);
  EXPECT_EQ(handleContext().text, r.text);
  json doc = json::parse(r.text);
  EXPECT_EQ(doc.size(), 13u);
  EXPECT_EQ(doc["api"], "kelvrin");
  EXPECT_EQ(doc["tool_count"], codeOrchTable().size());
  EXPECT_EQ(doc["tier_routing"]["endpoints"].size(), codeOrchTable().size());
  EXPECT_EQ(doc["tier_routing"]["endpoints"]["rewards_level-info"], "client");
  EXPECT_EQ(doc["calling_order"].size(), 5u);
  EXPECT_EQ(doc["calling_order"][0]["tool"], "setup_guide");
  EXPECT_FALSE(doc["calling_order"][1].contains("tool"));
  EXPECT_EQ(doc["resources"].size(), 11u);
  EXPECT_EQ(doc["resources"][0]["endpoints"], json::array({"leaderboard", "settings"}));
  EXPECT_FALSE(doc["resources"][1].contains("syncable"));
  EXPECT_EQ(doc["onboarding"]["canonical_path"], "onboarding/START.md");
  EXPECT_EQ(doc["playbook"][2], (json{{"topic", "Callback endpoint template"},
                                      {"insight", "Turns callback docs into implementation-ready server code."}}));
  EXPECT_EQ(doc["tier_routing"]["tiers"]["management"]["base_url"], "https://dashboard.kelvrin.com/api/public/v1");
  // Indented by two, keys sorted.
  EXPECT_EQ(r.text.rfind("{\n  \"api\": \"kelvrin\",\n  \"archetype\": ", 0), 0u);
}

}  // namespace
}  // namespace kelvrin::mcp
