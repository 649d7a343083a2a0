// What one query on a read-only handle may make the engine do: hold memory
// up to its bound, compile text up to its length, and run (compiling too)
// until its deadline.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "internal/base/kept_threads.h"
#include "internal/sqldb/client_fts.h"
#include "internal/sqldb/client_json.h"
#include "internal/sqldb/engine_error.h"
#include "internal/sqldb/engine_memory.h"
#include "internal/sqldb/sqldb_testing.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"

namespace kelvrin::store {
namespace {

using testing::EngineSignal;
using testing::MustOpen;
using testing::TempDir;

constexpr int64_t kBound = 8 << 20;

// "SELECT 1 WHERE 2 IN (1, 1, ...)" with `n` items.
std::string InList(int n) {
  std::string sql = "SELECT 1 WHERE 2 IN (1";
  for (int i = 1; i < n; ++i) sql += ", 1";
  return sql + ")";
}

class EngineLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("data.db");
    ASSERT_TRUE(MustOpen(path_));
  }
  std::unique_ptr<Store> ReadOnly(Options o) {
    auto ro = Store::OpenReadOnly(path_, std::move(o));
    EXPECT_TRUE(ro.ok()) << ro.error().message();
    return ro.ok() ? std::move(ro).value() : nullptr;
  }
  // The error of running the query to its end, or none.
  static Error RunToEnd(Store& st, const std::string& sql) {
    auto rows = st.Query(sql);
    if (!rows.ok()) return rows.error();
    while (rows->Next()) {
    }
    return rows->Err();
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(EngineLimitsTest, QueriesPastTheMemoryBoundFailNamingIt) {
  ASSERT_TRUE(sqldb::CountingAllocatorInstalled());
  Options o;
  o.max_query_memory = kBound;
  auto ro = ReadOnly(o);
  ASSERT_TRUE(ro);
  struct Case {
    const char* name;
    std::string sql;
  } cases[] = {
      {"a sort of megabyte keys",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<1000) "
       "SELECT x FROM c ORDER BY hex(zeroblob(500000))||x DESC"},
      {"compiling a long list", InList(200000)},
      {"a temporary table of distinct rows",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION SELECT x+1 FROM c WHERE x<1000000) SELECT count(*) FROM c"},
      {"grouping by many long keys",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<200000) "
       "SELECT count(*) FROM (SELECT x||hex(zeroblob(100)) AS k FROM c GROUP BY k)"},
      {"one large value", "SELECT length(hex(randomblob(6000000)))"},
  };
  const std::string want = "query exceeded its memory limit of " + std::to_string(kBound) + " bytes";
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Error err = RunToEnd(*ro, c.sql);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), want);
      EXPECT_FALSE(sqldb::IsTooBig(err));
    }
  }
  // What the refused queries held went back: the connection holds little,
  // and a query that needs half the bound runs.
  {
    auto lease = ro->DB().Acquire();
    ASSERT_TRUE(lease.ok());
    ASSERT_NE((*lease)->budget(), nullptr);
    EXPECT_LT((*lease)->budget()->used(), kBound / 4);
  }
  auto rows = ro->Query("SELECT length(hex(randomblob(1500000))) AS n");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_TRUE(rows->Next()) << rows->Err().message();
  EXPECT_EQ(rows->Values()[0].integer, 3000000);
}

// A budget counts what the allocator holds for each block the engine asked
// for (its usable size), not the bytes asked: many small blocks hold more
// than they ask. The engine is told the size it asked for, whatever the
// allocator rounded it to, so that its own buffers do not depend on the heap.
TEST_F(EngineLimitsTest, ABudgetCountsWhatTheAllocatorHolds) {
  ASSERT_TRUE(sqldb::CountingAllocatorInstalled());
  sqldb::MemoryBudget budget(int64_t{1} << 30);
  std::vector<void*> blocks;
  int64_t held = 0, asked = 0;
  {
    sqldb::MemoryScope scope(&budget);
    for (int size : {1, 7, 13, 100, 1000, 5000, 100000}) {
      for (int i = 0; i < 100; ++i) {
        void* p = sqlite3_malloc(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(sqlite3_msize(p), static_cast<sqlite3_uint64>(size));
        EXPECT_GT(sqldb::testing::HeldBytes(p), size);
        held += sqldb::testing::HeldBytes(p);
        asked += size;
        blocks.push_back(p);
      }
    }
    EXPECT_EQ(budget.used(), held);
    EXPECT_GT(held, asked);
    // A block made larger counts its new size in place of the old one.
    const int64_t old_held = sqldb::testing::HeldBytes(blocks.back());
    void* grown = sqlite3_realloc(blocks.back(), 300000);
    ASSERT_NE(grown, nullptr);
    blocks.back() = grown;
    EXPECT_EQ(sqlite3_msize(grown), 300000u);
    EXPECT_EQ(budget.used(), held - old_held + sqldb::testing::HeldBytes(grown));
    for (void* p : blocks) sqlite3_free(p);
    EXPECT_EQ(budget.used(), 0);
  }
}

// Every read of a bounded handle keeps the bound: the listing and plain SQL
// each fail naming it where they would hold more; reads that fit run (the
// full-text search hands its records over one by one, in the index's rank
// order, so it holds one at a time).
TEST_F(EngineLimitsTest, EveryReadOfABoundedHandleKeepsTheBound) {
  // 40 records of 500 KB: 20 MB in all.
  ASSERT_FALSE(testing::StoreBulkRecords(path_, 40, 500000));
  Options o;
  o.max_query_memory = kBound;
  auto ro = ReadOnly(o);
  ASSERT_TRUE(ro);
  const std::string want = "query exceeded its memory limit of " + std::to_string(kBound) + " bytes";
  EXPECT_EQ(ro->List("offers", 0).error().message(), want);
  EXPECT_EQ(RunToEnd(*ro, "SELECT group_concat(data) FROM resources").message(), want);
  auto one = ro->Get("offers", "bulk7");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_GT(one->size(), 500000u);
  auto all = ro->Search("bulk", 100);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->size(), 40u);
}

TEST_F(EngineLimitsTest, SqlPastTheLengthBoundIsRefusedBeforeCompiling) {
  Options o;
  o.max_sql_bytes = 100;
  auto ro = ReadOnly(o);
  ASSERT_TRUE(ro);
  std::string at = "SELECT 1" + std::string(92, ' ');
  ASSERT_EQ(at.size(), 100u);
  EXPECT_FALSE(RunToEnd(*ro, at));
  Error err = RunToEnd(*ro, at + " ");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "query text exceeded its length limit of 100 bytes");
  EXPECT_FALSE(sqldb::IsTooBig(err));  // not a value too large for an answer
}

// The engine allocates all along while it compiles: the 100th allocation
// of the compile, well past the copy of the text it makes before its parser
// starts (which forgets an interrupt made before it), waits there until the
// watchdog has interrupted the connection once more. A repeated interrupt
// may have ended the compile before that allocation: either way the
// interrupt came while it compiled.
std::atomic<int> g_allocations{0};
EngineSignal* g_interrupts = nullptr;
void WaitForAnInterruptWhileCompiling() {
  if (++g_allocations != 100) return;
  const int seen = g_interrupts->Count();
  g_interrupts->Wait(seen + 1);
}

TEST_F(EngineLimitsTest, ADeadlineEndsAQueryWhileItCompiles) {
  Options o;
  o.max_query_memory = 256 << 20;
  auto ro = ReadOnly(o);
  ASSERT_TRUE(ro);
  auto lease = ro->DB().Acquire();
  ASSERT_TRUE(lease.ok());
  EngineSignal interrupts(EngineSignal::kInterrupt);
  g_interrupts = &interrupts;
  g_allocations = 0;
  sqldb::SetAllocationHookForTest(&WaitForAnInterruptWhileCompiling);
  (*lease)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
  // Without an interrupt it compiles (in a tenth of a second or so, with
  // a hundred thousand allocations).
  auto stmt = (*lease)->Prepare(InList(100000));
  sqldb::SetAllocationHookForTest(nullptr);
  g_interrupts = nullptr;
  EXPECT_GE(g_allocations.load(), 1);  // it had begun
  ASSERT_FALSE(stmt.ok());
  EXPECT_EQ(stmt.error().message(), "query exceeded its time limit: interrupted");
  // Without a deadline the connection compiles and runs it.
  (*lease)->ClearInterrupt();
  auto again = (*lease)->Prepare(InList(100000));
  ASSERT_TRUE(again.ok()) << again.error().message();
  auto row = again->Step();
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_FALSE(*row);
}

TEST_F(EngineLimitsTest, AnInterruptOfAnEarlierDeadlineNeverHitsTheNextQuery) {
  Options o;
  o.max_query_memory = kBound;
  auto ro = ReadOnly(o);
  ASSERT_TRUE(ro);
  auto lease = ro->DB().Acquire();
  ASSERT_TRUE(lease.ok());
  EngineSignal interrupts(EngineSignal::kInterrupt);
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    {
      // A statement that has given its row and is still open when its
      // deadline passes and the watchdog interrupts the connection.
      auto first = (*lease)->Prepare("SELECT 1 UNION ALL SELECT 2");
      ASSERT_TRUE(first.ok()) << first.error().message();
      auto row = first->Step();
      ASSERT_TRUE(row.ok() && *row);
      const int seen = interrupts.Count();
      (*lease)->SetDeadline(std::chrono::steady_clock::now());
      ASSERT_TRUE(interrupts.Wait(seen + 1));
    }
    (*lease)->ClearInterrupt();
    // Then the next query, with no deadline, runs to its end.
    auto next = (*lease)->Prepare(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<20000) SELECT count(*) FROM c");
    ASSERT_TRUE(next.ok()) << next.error().message();
    auto row = next->Step();
    ASSERT_TRUE(row.ok()) << row.error().message();
    ASSERT_TRUE(*row);
    EXPECT_EQ(next->ColumnInt(0), 20000);
  }
}

// An allocation the bound refused fails the query even where the engine
// went without it and answered: its JSON reader takes a text it could not
// hold for one that is not JSON.
TEST_F(EngineLimitsTest, ARefusedAllocationFailsTheQueryWhateverTheEngineAnswered) {
  ASSERT_TRUE(sqldb::CountingAllocatorInstalled());
  Options o;
  o.max_query_memory = int64_t{64} << 20;
  auto ro = ReadOnly(o);
  ASSERT_TRUE(ro);
  const auto valid = [](int n) {
    return "SELECT json_valid('[' || replace(hex(zeroblob(" + std::to_string(n) + ")),'00','1,') || '1]')";
  };
  const std::string want = "query exceeded its memory limit of " + std::to_string(o.max_query_memory) + " bytes";
  for (int round = 0; round < 2; ++round) {
    Error err = RunToEnd(*ro, valid(3000000));
    EXPECT_EQ(err.message(), want) << round;
    // Within the bound the same array is JSON, and the next query is told
    // nothing of the last one's refusal.
    auto rows = ro->Query(valid(300000));
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_TRUE(rows->Next()) << rows->Err().message();
    EXPECT_EQ(rows->Values()[0].integer, 1);
    rows->Close();
  }
}

// Runs `work` on a thread with the stack of the MCP server's call threads.
void RunOnCallStack(std::function<void()> work) {
  std::promise<void> done;
  auto ended = done.get_future();
  Error err = base::StartThreadWithStack(base::kQueryThreadStack, [&work, &done] {
    work();
    done.set_value();
  });
  ASSERT_FALSE(err) << err.message();
  ended.wait();
}

// "$" and `n` components ".a" (or `unit`).
std::string PathOf(int n, const std::string& unit = ".a") {
  return "'$' || replace(hex(zeroblob(" + std::to_string(n) + ")), '00', '" + unit + "')";
}

// json_set and json_insert answer as the engine's own, but refuse a path
// of more components than a document may nest, before any work: the
// engine makes what such a path names with a frame of its stack for each.
TEST_F(EngineLimitsTest, JsonPathsPastTheNestingLimitAreRefusedAndTheRestAnswerAsTheEngine) {
  auto ro = ReadOnly(Options{});
  ASSERT_TRUE(ro);
  sqlite3* engine = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &engine), SQLITE_OK);
  // The engine's own answer: its value as text, or its error.
  const auto own = [&](const std::string& sql) -> std::string {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(engine, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return sqlite3_errmsg(engine);
    std::string out;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(stmt, 0);
      out = t == nullptr ? "NULL" : reinterpret_cast<const char*>(t);
    } else {
      out = sqlite3_errmsg(engine);
    }
    sqlite3_finalize(stmt);
    return out;
  };
  const auto ours = [&](const std::string& sql) -> std::string {
    auto rows = ro->Query(sql);
    if (!rows.ok()) return rows.error().message();
    if (!rows->Next()) return rows->Err().message();
    const sqldb::Value& v = rows->Values()[0];
    return v.is_null() ? "NULL" : v.kind == sqldb::Value::Kind::kInteger ? std::to_string(v.integer) : v.text;
  };
  const std::string refused = sqldb::JsonPathTooLongMessage(2001);
  struct Case {
    const char* name;
    std::string sql;
    std::string want;  // empty: the engine's own answer
  } cases[] = {
      {"a key", "SELECT json_set('{\"a\":1}', '$.b', 2)", ""},
      {"keys and indexes", "SELECT json_insert('{\"a\":[1,2]}', '$.a[#]', 3, '$.c.\"d.e\"', 'x', '$.a[0]', 9)", ""},
      {"a value made by a JSON function goes in as JSON",
       "SELECT json_set('{}', '$.a', json('[1, {\"b\" : 2}]'), '$.c', json_array(1, 'x'), '$.d', '[1]')", ""},
      {"its answer is JSON to the next", "SELECT json_set('{}', '$.a', json_set('{}', '$.b', json('{\"c\":1}')))", ""},
      {"a JSON value in the document's place", "SELECT json_insert(json('[1]'), '$[#]', json('{}'))", ""},
      {"a null document", "SELECT json_set(NULL, '$.a', 1)", ""},
      {"a null path", "SELECT json_set('{}', NULL, 1)", ""},
      {"numbers, blobs and nulls as values", "SELECT json_set('{}', '$.a', 1.5, '$.b', NULL, '$.c', 7)", ""},
      {"malformed JSON", "SELECT json_set('{', '$.a', 1)", ""},
      {"a malformed path", "SELECT json_set('{}', 'a', 1)", ""},
      {"an even count of arguments", "SELECT json_insert('{}', '$.a')", ""},
      {"a blob as a value", "SELECT json_set('{}', '$.a', x'00')", ""},
      {"the nesting limit of missing keys", "SELECT length(json_set('{}', " + PathOf(2000) + ", 1))", ""},
      {"the nesting limit of indexes", "SELECT length(json_insert('[]', " + PathOf(2000, "[0]") + ", 1))", ""},
      {"quoted keys holding dots count once",
       "SELECT length(json_set('{}', " + PathOf(2000, ".\"a.b[c\"") + ", 1))", ""},
      {"one past it", "SELECT length(json_set('{}', " + PathOf(2001) + ", 1))", refused},
      {"one past it in json_insert", "SELECT length(json_insert('{}', " + PathOf(2001, "[0]") + ", 1))", refused},
      {"the second path past it", "SELECT json_set('{}', '$.a', 1, " + PathOf(2001) + ", 1)", refused},
      {"a path given as a blob", "SELECT length(json_set('{}', CAST(" + PathOf(2000) + " AS BLOB), 1))", ""},
      {"one past it as a blob", "SELECT length(json_set('{}', CAST(" + PathOf(2001) + " AS BLOB), 1))", refused},
      {"a blob path of a million components",
       "SELECT length(json_set('{}', CAST('$' || replace(hex(zeroblob(1000000)),'00','.a') AS BLOB), 1))",
       sqldb::JsonPathTooLongMessage(1000000)},
      {"the root set to a text is a string to the next", "SELECT json_array(json_set('{}', '$', 'abc'))", ""},
      {"and in another's place", "SELECT json_set('{}', '$.a', json_set('{}', '$', 'abc'))", ""},
      {"a value nested deeper than a document may be goes in as it is",
       "SELECT length(json_set('{}', '$.a', json_set('{}', " + PathOf(2000) + ", 1)))", ""},
      {"a computed path at the length limit",
       "SELECT length(json_set('{}', '$' || replace(hex(zeroblob(4000000)), '00', '.a'), 1))",
       sqldb::JsonPathTooLongMessage(4000000)},
  };
  for (const Case& c : cases) {
    const std::string want = c.want.empty() ? own(c.sql) : c.want;
    EXPECT_EQ(ours(c.sql), want) << c.name;
  }
  sqlite3_close(engine);
}

TEST(JsonPathComponentsTest, CountsAsTheEngineSplits) {
  struct Case {
    const char* path;
    std::size_t components;
  } cases[] = {
      {"$", 0}, {"$.a", 1}, {"$.a.b[0]", 3}, {"$.\"a.b\".c", 2}, {"$.\"a[0]\"[1]", 2},
      {"$[#-1]", 1}, {"$.\"open", 1}, {"$..", 2}, {"$[[[", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(sqldb::JsonPathComponents(c.path), c.components) << c.path;
}

// A chain of NOT operators is as deep as it is long in the full-text
// engine's calls: the terms of one step's queries are bounded.
TEST_F(EngineLimitsTest, FullTextQueriesPastTheirTermsFailNamingTheLimit) {
  auto ro = ReadOnly(Options{});
  ASSERT_TRUE(ro);
  const auto chain = [](int64_t n) {
    return "SELECT count(*) FROM resources_fts WHERE resources_fts MATCH 'a' || replace(hex(zeroblob(" +
           std::to_string(n) + ")), '00', ' NOT a')";
  };
  EXPECT_EQ(RunToEnd(*ro, chain(sqldb::kMaxQueryTermsPerStep)).message(), sqldb::QueryTermsMessage());
  EXPECT_EQ(RunToEnd(*ro, chain(3000000)).message(), sqldb::QueryTermsMessage());
  // At the bound the chain nests the engine's calls as deep as it is long:
  // run on a stack of a server's call thread.
  Error at_bound;
  RunOnCallStack([&] { at_bound = RunToEnd(*ro, chain(sqldb::kMaxQueryTermsPerStep - 1)); });
  EXPECT_FALSE(at_bound) << at_bound.message();
  // Each step counts its own: one query a row.
  EXPECT_FALSE(RunToEnd(*ro,
                        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<3) "
                        "SELECT (SELECT count(*) FROM resources_fts WHERE resources_fts MATCH 'a' || "
                        "replace(hex(zeroblob(60000)), '00', ' NOT a') || x) FROM c"));
}

}  // namespace
}  // namespace kelvrin::store
