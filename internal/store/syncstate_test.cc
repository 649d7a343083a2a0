/*
 * Tests sync state, counts and caller-supplied queries, each on a fresh store in its own temporary
 * folder. A clock injected through Options::now makes stored timestamps predictable. QueryRaw
 * reads the file over a separate plain connection, so the checks see what reached disk rather than
 * what the store reports.
 */
#include <gtest/gtest.h>

#include "internal/store/internal.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"

namespace kelvrin::store {
namespace {

using testing::MustOpen;
using testing::QueryRaw;
using testing::TempDir;

std::chrono::system_clock::time_point At(int h, int m, int s) {
  using namespace std::chrono;
  // Builds a UTC instant on a fixed day, since sys_days counts in UTC. For example, At(11, 0, 0)
  // is stored as the text ending in "T11:00:00Z" that the raw query checks.
  return system_clock::time_point(sys_days{year{2024} / 5 / 1} + hours(h) + minutes(m) + seconds(s));
}

TEST(SyncStateTest, SaveAndGet) {
  TempDir dir;
  std::string path = dir.File("data.db");
  auto now = At(10, 0, 0);
  Options o;
  // The clock captures `now` by reference, so assigning `now` later moves the store's time without
  // reopening the store.
  o.now = [&now] { return now; };
  auto store = MustOpen(path, o);

  // A type that was never saved yields a default state rather than an error.
  auto never = store->GetSyncState("offers");
  ASSERT_TRUE(never.ok());
  EXPECT_EQ(never->cursor, "");
  EXPECT_FALSE(never->last_synced_at.has_value());
  EXPECT_EQ(never->total_count, 0);

  ASSERT_FALSE(store->SaveSyncState("offers", "c1", 10));
  now = At(11, 0, 0);
  ASSERT_FALSE(store->SaveSyncState("offers", "c2", 20));
  auto st = store->GetSyncState("offers");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->cursor, "c2");
  EXPECT_EQ(st->total_count, 20);
  EXPECT_EQ(st->last_synced_at, At(11, 0, 0));
  // After two saves there is still one row, and the time is stored as UTC text with a trailing Z,
  // not as a number.
  EXPECT_EQ(QueryRaw(path, "SELECT count(*), last_synced_at FROM sync_state")[0],
            (std::vector<std::string>{"1", "2024-05-01T11:00:00Z"}));

  now = At(12, 0, 0);
  // An empty cursor and a zero count are stored as given, and the time still advances to the new
  // clock value.
  ASSERT_FALSE(store->SaveSyncState("offers", "", 0));
  st = store->GetSyncState("offers");
  EXPECT_EQ(st->cursor, "");
  EXPECT_EQ(st->last_synced_at, At(12, 0, 0));

  // A row that sets only resource_type leaves last_cursor null, which GetSyncState must turn into
  // an error.
  ASSERT_FALSE(store->DB().Exec("INSERT INTO sync_state (resource_type) VALUES ('bad')"));
  EXPECT_FALSE(store->GetSyncState("bad").ok());
}

TEST(CountTest, CountAndStatus) {
  TempDir dir;
  auto store = MustOpen(dir.File("data.db"));
  // On an empty store, Status is an empty map and Count is zero, not an error.
  EXPECT_TRUE(store->Status()->empty());
  EXPECT_EQ(*store->Count("offers"), 0);
  ASSERT_FALSE(store->Upsert("offers", "1", "{}"));
  ASSERT_FALSE(store->Upsert("offers", "2", "{}"));
  ASSERT_FALSE(store->Upsert("users", "1", "{}"));
  EXPECT_EQ(*store->Count("offers"), 2);
  auto status = store->Status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, (std::map<std::string, int64_t>{{"offers", 2}, {"users", 1}}));
}

// A column named synced_at comes back as a time even when selected from the generic table, while
// created_at in apps stays text. Literal expressions are named by their own SQL text.
TEST(QueryTest, DateColumnsComeBackAsTimes) {
  TempDir dir;
  Options o;
  o.now = [] { return At(10, 0, 0); };
  auto store = MustOpen(dir.File("data.db"), o);
  ASSERT_FALSE(store->UpsertApps(R"({"id":"a","created_at":"2024-01-01T00:00:00Z"})"));
  auto rows = store->Query("SELECT synced_at, data, id, 1.5, NULL, x'00ff' FROM resources WHERE id = ?",
                           {std::string("a")});
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"synced_at", "data", "id", "1.5", "NULL",
                                                       "x'00ff'"}));
  ASSERT_TRUE(rows->Next());
  const auto& v = rows->Values();
  EXPECT_EQ(v[0].kind, sqldb::Value::Kind::kTime);
  EXPECT_EQ(v[0].time, At(10, 0, 0));
  EXPECT_EQ(v[1].kind, sqldb::Value::Kind::kText);
  EXPECT_EQ(v[3].kind, sqldb::Value::Kind::kReal);
  EXPECT_TRUE(v[4].is_null());
  EXPECT_EQ(v[5].kind, sqldb::Value::Kind::kBlob);
  // The blob's two raw bytes, including the zero byte, are carried in `text`, so the expected
  // string needs an explicit length.
  EXPECT_EQ(v[5].text, std::string("\0\xff", 2));
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());
  rows->Close();

  auto typed = store->Query("SELECT created_at, synced_at FROM apps");
  ASSERT_TRUE(typed.ok());
  ASSERT_TRUE(typed->Next());
  EXPECT_EQ(typed->Values()[0].kind, sqldb::Value::Kind::kText);
  EXPECT_EQ(typed->Values()[1].kind, sqldb::Value::Kind::kTime);
}

}  // namespace
}  // namespace kelvrin::store

namespace kelvrin::store {
namespace {

// The rows are read after the store is destroyed, so a result set must not depend on the store
// staying alive.
TEST(QueryTest, RowsMayOutliveTheStore) {
  testing::TempDir dir;
  auto store = testing::MustOpen(dir.File("data.db"));
  ASSERT_FALSE(store->Upsert("offers", "1", "{}"));
  auto rows = store->Query("SELECT id FROM resources");
  ASSERT_TRUE(rows.ok());
  store.reset();
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Values()[0].text, "1");
  EXPECT_FALSE(rows->Next());
}

}  // namespace
}  // namespace kelvrin::store
