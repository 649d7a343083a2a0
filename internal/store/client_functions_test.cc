// Which SQL functions a client's query may call: every function of the
// engine's build is allowed or refused by name, a refused one whichever way
// a query reaches it, and an allowed one lets a query end at its deadline.
#include "internal/sqldb/client_functions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/sqldb/differential_testing.h"
#include "internal/sqldb/interruptible.h"
#include "internal/sqldb/sqldb_testing.h"
#include "internal/store/store_testing.h"

namespace kelvrin::store {
namespace {

using sqldb::testing::Outcome;
using testing::TempDir;

class ClientFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = dir_.File("data.db");
    auto rw = testing::MustOpen(path);
    ASSERT_TRUE(rw);
    ASSERT_FALSE(rw->Upsert("offers", "o1", R"({"id":"o1","name":"Summer Promo"})"));
    rw.reset();
    // A client's connection, as the read-only store opens it.
    sqldb::ConnSettings settings;
    settings.filename = ReadOnlyURI(path);
    settings.uri = true;
    settings.read_only = true;
    settings.restricted = true;
    settings.interruptible_functions = true;
    auto conn = sqldb::Conn::Open(settings);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    conn_ = std::move(conn).value();
  }
  static std::string Refusal(const std::string& name) { return "prepare error: " + sqldb::RefusedFunctionMessage(name); }

  TempDir dir_;
  std::unique_ptr<sqldb::Conn> conn_;
};

// A call of the function with `args` arguments, as a query would make it.
std::string CallOf(const std::string& name, int args, bool window) {
  if (name == "->" || name == "->>") return "SELECT '{\"a\":1}' " + name + " '$.a'";
  std::string sql = "SELECT " + name + "(";
  for (int i = 0; i < args; ++i) sql += i == 0 ? "'1'" : ", '1'";
  sql += ")";
  if (window) sql += " OVER ()";
  return sql;
}

TEST_F(ClientFunctionsTest, EveryFunctionOfTheEngineIsAllowedOrRefused) {
  auto list = conn_->Prepare("SELECT name, narg, type FROM pragma_function_list ORDER BY name, narg");
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::pair<std::string, int>> calls;
  std::vector<bool> windows;
  for (;;) {
    auto row = list->Step();
    ASSERT_TRUE(row.ok()) << row.error().message();
    if (!*row) break;
    const int args = static_cast<int>(list->ColumnValue(1).integer);
    calls.emplace_back(list->ColumnValue(0).text, args < 0 ? 1 : args);
    windows.push_back(list->ColumnValue(2).text == "w");
  }
  ASSERT_GT(calls.size(), 50u);
  int allowed = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& [name, args] = calls[i];
    const std::string sql = CallOf(name, args, windows[i]);
    const std::string outcome = Outcome(*conn_, sql);
    if (sqldb::ClientMayCall(name)) {
      ++allowed;
      EXPECT_EQ(outcome.find("may not be used"), std::string::npos) << sql << ": " << outcome;
    } else {
      EXPECT_EQ(outcome, Refusal(name)) << sql;
    }
  }
  EXPECT_GT(allowed, 50);
}

// The functions whose work a client could make grow past any deadline, and
// those of no use to a query (that show the process's memory, write to its
// log, or load code), however they are named or reached.
TEST_F(ClientFunctionsTest, RefusesFunctionsWhoseWorkIsNotBounded) {
  struct Case {
    const char* sql;
    const char* refused;
  } cases[] = {
      {"SELECT json_patch('{\"a\":1}', '{\"b\":2}')", "json_patch"},
      {"SELECT JSON_PATCH('{}', '{}')", "json_patch"},
      {"SELECT json_extract(json_patch('{}', '{}'), '$')", "json_patch"},
      {"SELECT fts3_tokenizer('simple')", "fts3_tokenizer"},
      {"SELECT load_extension('libm')", "load_extension"},
      {"SELECT sqlite_log(1, 'x')", "sqlite_log"},
      {"SELECT snippet(resources_fts, 0, '[', ']', '...', 8) FROM resources_fts WHERE resources_fts MATCH 'summer'",
       "snippet"},
      {"SELECT highlight(resources_fts, 0, '[', ']') FROM resources_fts WHERE resources_fts MATCH 'summer'",
       "highlight"},
      {"SELECT count(*) FROM (SELECT 1 FROM resources WHERE 0 UNION SELECT json_patch('{}', '{}'))", "json_patch"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(*conn_, c.sql), Refusal(c.refused)) << c.sql;
  // Named as the full-text table's rank function, not as a function of SQL.
  const std::string by_rank = Outcome(*conn_,
                                      "SELECT rowid FROM resources_fts WHERE resources_fts MATCH 'summer' AND "
                                      "rank MATCH 'snippet(0, ''['', '']'', ''...'', 8)' ORDER BY rank");
  EXPECT_EQ(by_rank, "error: " + sqldb::RefusedFunctionMessage("snippet"));
  // A function the engine gains is refused until it is judged.
  ASSERT_EQ((**sqldb::Sqlite()).create_function_v2(
                conn_->handle(), "newly_added", 1, SQLITE_UTF8, nullptr,
                [](sqlite3_context* ctx, int, sqlite3_value**) { (**sqldb::Sqlite()).result_int64(ctx, 1); }, nullptr,
                nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(Outcome(*conn_, "SELECT newly_added(1)"), Refusal("newly_added"));
  // The search's own ranking and ordinary functions still serve.
  EXPECT_EQ(Outcome(*conn_, "SELECT count(*) FROM resources_fts WHERE resources_fts MATCH 'summer' ORDER BY rank"),
            "integer:1\n");
  EXPECT_EQ(Outcome(*conn_, "SELECT bm25(resources_fts) < 0 FROM resources_fts WHERE resources_fts MATCH 'summer'"),
            "integer:1\n");
  EXPECT_EQ(Outcome(*conn_, "SELECT upper('a'), '{\"a\":[1,2]}' ->> '$.a[1]'"), "text:A\ninteger:2\n");
}

// Allowed functions that make or read values at the length limit, called
// for ever: the query ends at its deadline.
TEST_F(ClientFunctionsTest, AllowedFunctionsLetAQueryEndAtItsDeadline) {
  const char* const calls[] = {
      "printf('%.*c', 1000000, 'a')",
      "length(hex(randomblob(1000000)))",
      "json_array_length(json_group_array(x) OVER (ROWS BETWEEN 1000 PRECEDING AND CURRENT ROW))",
      "length(group_concat(printf('%.*c', 1000, 'x')) OVER (ROWS BETWEEN 1000 PRECEDING AND CURRENT ROW))",
      "length(char(x, x, x) || zeroblob(1000000))",
      "json_extract(json_set('{}', '$.a', printf('%.*c', 1000000, 'a')), '$.a') IS NULL",
      "strftime(printf('%.*c', 100000, '%') || 'Y', 'now')",
  };
  for (const char* call : calls) {
    const std::string sql =
        std::string("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(v) FROM (SELECT ") +
        call + " AS v FROM c)";
    conn_->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    EXPECT_EQ(Outcome(*conn_, sql), "error: query exceeded its time limit: interrupted") << sql;
    conn_->ClearInterrupt();
  }
}

// The arguments ?1 to ?4 a call names: up to the highest.
size_t Used(const std::string& sql) {
  size_t used = 0;
  for (size_t at = sql.find('?'); at != std::string::npos; at = sql.find('?', at + 1)) {
    if (at + 1 < sql.size() && sql[at + 1] >= '1' && sql[at + 1] <= '4') {
      used = std::max<size_t>(used, static_cast<size_t>(sql[at + 1] - '0'));
    }
  }
  return used;
}

std::atomic<int> g_looks{0};
bool StopAtFirstLook(bool) {
  ++g_looks;
  return true;
}

// Every function a client may call, at its worst arguments inside the
// limits a client's connection has (values up to 16 MiB, 64 MiB of engine
// memory), at a deadline of 50 ms: each call answers, or ends with the
// deadline's error (or a limit's). Each call of a replaced function (each
// does many times its meter's period of work) is also run with no deadline
// but a stop at its first look: it ends there, or at once when a width
// passes the length limit, so it looks at its deadline as it goes whatever
// the clock says. The calls' times are in bench/store (Worst/*).
TEST_F(ClientFunctionsTest, EveryAllowedFunctionAtItsWorstEndsAtTheDeadlineOrAnswers) {
  sqldb::ConnSettings settings;
  settings.filename = ReadOnlyURI(dir_.File("data.db"));
  settings.uri = true;
  settings.read_only = true;
  settings.restricted = true;
  settings.interruptible_functions = true;
  settings.max_length = 16 << 20;
  settings.max_memory = int64_t{64} << 20;
  settings.max_sql_length = 1 << 20;
  auto opened = sqldb::Conn::Open(settings);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  sqldb::Conn& conn = **opened;
  // ?1 8 MiB of text, ?2 a JSON array of a million numbers, ?3 1 MiB of
  // text, ?4 a trim set of a million characters.
  std::string json = "[";
  for (int i = 0; i < 1000000; ++i) json += i == 0 ? "1" : ",1";
  json += "]";
  const std::vector<sqldb::BindValue> args = {std::string(8 << 20, 'a'), json, std::string(1 << 20, 'a'),
                                       std::string(1000000, 'b') + "a"};
  std::string paths;
  for (int i = 0; i < 100; ++i) paths += ", '$[999999]'";
  // Worst calls written out; every other function gets a call with each
  // argument the 8 MiB text.
  const std::map<std::string, std::vector<std::string>> worst = {
      {"->", {"SELECT ?2 -> '$[999999]'"}},
      {"->>", {"SELECT ?2 ->> '$[999999]'"}},
      {"json_extract", {"SELECT json_extract(?2" + paths + ")"}},
      {"json_remove", {"SELECT length(json_remove(?2" + paths + "))"}},
      {"json_set", {"SELECT length(json_set(?2, '$[999999]', ?3, '$[999998]', ?3))"}},
      {"json_insert", {"SELECT length(json_insert(?2, '$[#]', ?3))"}},
      {"json_replace", {"SELECT length(json_replace(?2, '$[999999]', ?3))"}},
      {"json_type", {"SELECT json_type(?2, '$[999999]')"}},
      {"json_array_length", {"SELECT json_array_length(?2)"}},
      {"instr", {"SELECT instr(?1, substr(?3, 2) || 'b')", "SELECT instr(?1 || 'b', ?3 || 'b')"}},
      {"replace", {"SELECT length(replace(?1, substr(?3, 2) || 'b', 'x'))", "SELECT length(replace(?1, 'a', 'b'))"}},
      {"like",
       {"SELECT ?1 LIKE '%' || substr(?3, 1, 49990) || '_b%'", "SELECT like('%' || printf('%.*c', 1000, '_') || 'b%', ?1)",
        "SELECT like('%a%', ?1, 'a')"}},
      {"glob",
       {"SELECT ?1 GLOB '*' || substr(?3, 1, 49990) || '?b*'", "SELECT ?1 GLOB '*[' || substr(?3, 1, 49990) || ']b*'"}},
      {"trim", {"SELECT length(trim(?1 || 'c', ?4))"}},
      {"ltrim", {"SELECT length(ltrim(?1 || 'c', ?4))"}},
      {"rtrim", {"SELECT length(rtrim('c' || ?1, ?4))"}},
      {"printf",
       {"SELECT length(printf('%.2000000000c', 'x'))", "SELECT length(printf('%2000000000d%2000000000d', 1, 2))",
        "SELECT length(printf('%16000000d', 1))", "SELECT length(printf(substr(replace(?3 || ?3 || ?3 || ?3, 'a', '%.0c'), 1, 4000000)))",
        "SELECT length(printf('%.*c%.*c%.*c', 8000000, 'é', 8000000, 'é', 8000000, 'é'))"}},
      {"format", {"SELECT length(format('%.*f', 16000000, 1.0))", "SELECT length(format('%!.*e', 2000000000, 1.0))"}},
      {"strftime", {"SELECT length(strftime(substr(replace(?3, 'a', '%Y'), 1, 1000000), 'now'))"}},
      {"group_concat", {"SELECT length(group_concat(?3)) FROM (SELECT 1 UNION ALL SELECT 2)"}},
      {"zeroblob", {"SELECT length(zeroblob(16000000))"}},
      {"likelihood", {"SELECT likelihood(?1, 0.5)"}},
      {"bm25", {"SELECT bm25(resources_fts) FROM resources_fts WHERE resources_fts MATCH substr(replace(?3, 'a', 'w '), 1, 1000000)"}},
      {"randomblob", {"SELECT length(randomblob(16000000))"}},
      {"match", {"SELECT count(*) FROM resources_fts WHERE resources_fts MATCH substr(replace(?3, 'a', 'w '), 1, 1000000)"}},
  };
  const std::set<std::string> replaced = {"instr", "replace", "like",  "glob",   "trim",
                                          "ltrim", "rtrim",   "printf", "format"};
  // The functions of the engine with their argument counts and kinds.
  std::map<std::string, std::pair<int, bool>> engine;
  {
    auto list = conn.Prepare("SELECT name, narg, type FROM pragma_function_list");
    ASSERT_TRUE(list.ok()) << list.error().message();
    for (;;) {
      auto row = list->Step();
      ASSERT_TRUE(row.ok()) << row.error().message();
      if (!*row) break;
      const int n = static_cast<int>(list->ColumnValue(1).integer);
      engine[list->ColumnValue(0).text] = {n < 0 ? 2 : n, list->ColumnValue(2).text == "w"};
    }
  }
  for (std::string_view allowed : sqldb::testing::ClientCallableFunctions()) {
    const std::string name(allowed);
    std::vector<std::string> calls;
    if (auto it = worst.find(name); it != worst.end()) {
      calls = it->second;
    } else if (auto e = engine.find(name); e != engine.end()) {
      std::string sql = "SELECT " + name;
      if (name.rfind("current_", 0) != 0) {
        sql += "(";
        for (int i = 0; i < e->second.first; ++i) sql += i == 0 ? "?1" : ", ?1";
        sql += e->second.second ? ") OVER ()" : ")";
      }
      calls.push_back(sql);
    } else {
      // Not in this build of the engine (octet_length is newer): nothing
      // to call.
      continue;
    }
    for (const std::string& sql : calls) {
      SCOPED_TRACE(sql);
      if (replaced.count(name) != 0) {
        sqldb::SetFunctionLookHookForTest(StopAtFirstLook);
        g_looks = 0;
        const std::string stopped = Outcome(conn, sql, std::vector<sqldb::BindValue>(args.begin(), args.begin() + Used(sql)));
        sqldb::SetFunctionLookHookForTest(nullptr);
        if (stopped != "error: string or blob too big") {
          EXPECT_EQ(stopped, "error: interrupted");
          EXPECT_EQ(g_looks.load(), 1);
        }
      }
      conn.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      const std::string outcome = Outcome(conn, sql, std::vector<sqldb::BindValue>(args.begin(), args.begin() + Used(sql)));
      conn.ClearInterrupt();
      // Refused at prepare is no call; any other outcome, a value or an
      // error, is the call's end.
      EXPECT_NE(outcome.rfind("prepare error", 0), 0u) << outcome;
      EXPECT_NE(outcome.rfind("bind error", 0), 0u) << outcome;
    }
  }
}

}  // namespace
}  // namespace kelvrin::store
