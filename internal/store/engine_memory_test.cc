#include "internal/sqldb/engine_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "internal/sqldb/sqlite_api.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"

namespace kelvrin::store {
namespace {

// Run in a process of its own, where the library has not started yet: a
// second install before the first connection must leave the allocator as
// the first one made it, so that a query under a budget runs and is counted.
TEST(EngineMemoryDeathTest, ASecondInstallBeforeTheEngineStartsDoesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto api = sqldb::Sqlite();
        if (!api.ok()) std::_Exit(2);
        sqldb::InstallCountingAllocator(**api);
        sqldb::InstallCountingAllocator(**api);
        if (!sqldb::CountingAllocatorInstalled()) std::_Exit(3);
        testing::TempDir dir;
        if (!testing::MustOpen(dir.File("data.db"))) std::_Exit(4);
        Options o;
        o.max_query_memory = 8 << 20;
        auto st = Store::OpenReadOnly(dir.File("data.db"), o);
        if (!st.ok()) std::_Exit(4);
        auto rows = (*st)->Query(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
            "SELECT group_concat(i) FROM n");
        if (!rows.ok()) std::_Exit(5);
        while (rows->Next()) {
        }
        std::_Exit(rows->Err() ? 6 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvrin::store
