// SQLite is loaded when the first database is opened; a missing library or
// function is an error value.
#include "internal/sqldb/sqlite_api.h"

#include <gtest/gtest.h>

namespace kelvrin::sqldb {
namespace {

TEST(SqliteLoader, LoadsTheRealLibrary) {
  auto lib = Sqlite();
  ASSERT_TRUE(lib.ok()) << lib.error().message();
  sqlite3* db = nullptr;
  ASSERT_EQ((*lib)->open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ((*lib)->exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ((*lib)->close_v2(db), SQLITE_OK);
  EXPECT_EQ(*Sqlite(), *lib);  // loaded once
}

TEST(SqliteLoader, MissingLibraryOrFunctionIsAnError) {
  auto missing = LoadSqliteApi("libkelvrin-no-such-library.so.0");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("loading SQLite: libkelvrin-no-such-library.so.0", 0),
            0u)
      << missing.error().message();
  auto wrong = LoadSqliteApi("libc.so.6");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "loading SQLite: libc.so.6 has no sqlite3_bind_blob64");
}

}  // namespace
}  // namespace kelvrin::sqldb
