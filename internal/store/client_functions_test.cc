// Which SQL functions a client's query may call: every function of the
// engine's build is allowed or refused by name, a refused one whichever way
// a query reaches it, and an allowed one lets a query end at its deadline.
#include "internal/store/client_functions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/differential_testing.h"
#include "internal/store/store_testing.h"

namespace kelvrin::store {
namespace {

using testing::Outcome;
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
    ConnSettings settings;
    settings.filename = ReadOnlyURI(path);
    settings.uri = true;
    settings.read_only = true;
    settings.restricted = true;
    settings.interruptible_functions = true;
    auto conn = Conn::Open(settings);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    conn_ = std::move(conn).value();
  }
  static std::string Refusal(const std::string& name) { return "prepare error: " + RefusedFunctionMessage(name); }

  TempDir dir_;
  std::unique_ptr<Conn> conn_;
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
    if (ClientMayCall(name)) {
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
  EXPECT_EQ(by_rank, "error: " + RefusedFunctionMessage("snippet"));
  // A function the engine gains is refused until it is judged.
  ASSERT_EQ((**Sqlite()).create_function_v2(
                conn_->handle(), "newly_added", 1, SQLITE_UTF8, nullptr,
                [](sqlite3_context* ctx, int, sqlite3_value**) { (**Sqlite()).result_int64(ctx, 1); }, nullptr,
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

}  // namespace
}  // namespace kelvrin::store
