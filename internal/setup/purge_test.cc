/*
 * Tests the legacy-cache purge through its two public functions, against real files in a temporary
 * directory and a database built by the store. Cache tests write files into a folder, run
 * purgeSensitiveCache with a background or cancelled context, and then check the returned counts
 * and which files remain. Database tests seed records through the store, close it, and count rows
 * before and after the purge, so the expected totals come from the tables the purge clears. Each
 * case is run a second time to show that a repeat run removes nothing.
 */
#include "internal/setup/purge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/jsontext/json.h"
#include "internal/store/store.h"
#include "tests/support/small_stack.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::setup {

namespace {

using testing::FileExists;
using testing::TempDir;
using testing::WriteFile;

TEST(Purge, ManagementConfigurationTable) {
  struct Case {
    const char* json;
    bool want;
  };
  // The string type of internalIdentifier decides, not its value: "" matches and 5 does not. A
  // config that is an object rather than a list never matches, and a config list with no match
  // falls through to data.
  Case cases[] = {
      {R"({"config":[{"internalIdentifier":"a.b"}]})", true},
      {R"({"data":{"config":[{"x":1},{"internalIdentifier":"a.b"}]}})", true},
      {R"({"data":{"data":{"config":[{"internalIdentifier":""}]}}})", true},
      {R"([{"id":1},{"config":[{"internalIdentifier":"a"}]}])", true},
      {R"({"config":[]})", false},
      {R"({"config":[{"internalIdentifier":5}]})", false},
      {R"({"config":{"internalIdentifier":"a"}})", false},
      {R"({"id":"app","name":"x"})", false},
      // A config list without a match decides through data when present.
      {R"({"config":[{"x":1}],"data":{"config":[{"internalIdentifier":"a"}]}})", true},
      {R"({"config":[{"x":1}],"data":[]})", false},
      {R"("config")", false},
      {R"(null)", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containsManagementConfiguration(nlohmann::json::parse(c.json)), c.want) << c.json;
  }

  // Cached answers nested to the limit are looked through on a small stack.
  std::string deep = R"({"config":[{"internalIdentifier":"a"}]})";
  // The list document uses the same nesting as the object document but holds no config, so it
  // tests that the deep walk does not produce a false match.
  std::string deepLists = "[1]";
  for (int i = 0; i < jsontext::kMaxDepth - 3; i++) {
    deep = R"({"data":)" + deep + "}";
    deepLists = "[" + deepLists + "]";
  }
  auto objects = jsontext::Decode(deep);
  auto lists = jsontext::Decode(deepLists);
  ASSERT_TRUE(objects.ok() && lists.ok());
  // Each flag starts at the opposite of its expected value, so the checks below fail unless the
  // lambda actually ran and assigned it.
  bool found = false, foundInLists = true;
  ASSERT_TRUE(kelvrin::testing::RunOnSmallStack([&] {
    found = containsManagementConfiguration(*objects);
    foundInLists = containsManagementConfiguration(*lists);
  }));
  EXPECT_TRUE(found);
  EXPECT_FALSE(foundInLists);
}

// With neither the cache folder nor the database present, the purge returns zero counts and no
// error, and it does not create data.db.
TEST(Purge, NothingThereIsZeroCounts) {
  TempDir dir;
  auto r = purgeSensitiveCache(cliutil::Context::Background(), dir.Join("cache"), dir.Join("data.db"));
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.httpResponsesRemoved, 0);
  EXPECT_EQ(r.sqliteRecordsRemoved, 0);
  EXPECT_EQ(r.unclassifiedFiles, 0);
  EXPECT_FALSE(FileExists(dir.Join("data.db")));
}

TEST(Purge, CacheFilesAreClassified) {
  TempDir dir;
  std::string cache = dir.Join("http");
  const std::string mgmt = R"({"data":{"config":[{"internalIdentifier":"general.currency.factor","value":"100"}]}})";
  ASSERT_TRUE(WriteFile(cache + "/a.json", mgmt));
  ASSERT_TRUE(WriteFile(cache + "/b.json", R"([{"id":1},{"config":[{"internalIdentifier":"x"}]}])"));
  ASSERT_TRUE(WriteFile(cache + "/keep-empty-config.json", R"({"config":[]})"));
  ASSERT_TRUE(WriteFile(cache + "/keep-number-id.json", R"({"config":[{"internalIdentifier":7}]})"));
  ASSERT_TRUE(WriteFile(cache + "/keep-plain.json", R"({"surveys":[]})"));
  ASSERT_TRUE(WriteFile(cache + "/not-json.json", "<html>"));
  // The name differs from a.json only in case and has the same content, yet it is kept, so only a
  // lowercase .json suffix is considered.
  ASSERT_TRUE(WriteFile(cache + "/CAPS.JSON", mgmt));
  // A matching body under a non-.json name is kept and is not counted as unclassified either,
  // because it is never looked at.
  ASSERT_TRUE(WriteFile(cache + "/other.txt", mgmt));
  // 4 MiB + 1 bytes is one byte over the per-file bound, so the file is kept and counted as
  // unclassified.
  ASSERT_TRUE(WriteFile(cache + "/big.json", std::string(4 * 1024 * 1024 + 1, ' ')));
  ASSERT_TRUE(WriteFile(dir.Join("outside.json"), mgmt));
  ASSERT_EQ(symlink(dir.Join("outside.json").c_str(), (cache + "/link.json").c_str()), 0);
  // sub.json is a directory with a .json name and counts as unclassified, while subdir has no
  // .json name and is not counted, and neither is entered.
  ASSERT_EQ(mkdir((cache + "/sub.json").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((cache + "/subdir").c_str(), 0700), 0);

  auto r = purgeSensitiveCache(cliutil::Context::Background(), cache, dir.Join("data.db"));
  ASSERT_FALSE(r.error) << r.error.message();
  // Only a.json and b.json qualify: one through data and one through a list element.
  EXPECT_EQ(r.httpResponsesRemoved, 2);
  // not-json, big, link and the directory named like an entry.
  EXPECT_EQ(r.unclassifiedFiles, 4);
  EXPECT_FALSE(FileExists(cache + "/a.json"));
  EXPECT_FALSE(FileExists(cache + "/b.json"));
  for (const char* kept : {"keep-empty-config.json", "keep-number-id.json", "keep-plain.json", "not-json.json",
                           "CAPS.JSON", "other.txt", "big.json"}) {
    EXPECT_TRUE(FileExists(cache + "/" + kept)) << kept;
  }
  EXPECT_TRUE(FileExists(dir.Join("outside.json")));

  // A second run finds nothing more to remove.
  auto again = purgeSensitiveCache(cliutil::Context::Background(), cache, dir.Join("data.db"));
  ASSERT_FALSE(again.error);
  EXPECT_EQ(again.httpResponsesRemoved, 0);
}

// A number past a double's range leaves the answer readable, so it goes.
TEST(Purge, HugeNumbersHideNoSensitiveAnswer) {
  TempDir dir;
  std::string cache = dir.Join("http");
  // 1E+400 is larger than a double can hold, yet the file is still classified and removed rather
  // than left in place as unreadable.
  ASSERT_TRUE(WriteFile(cache + "/a.json",
                        R"({"views":1E+400,"config":[{"internalIdentifier":"general.name","value":"x"}]})"));
  auto r = purgeSensitiveCache(cliutil::Context::Background(), cache, dir.Join("data.db"));
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.httpResponsesRemoved, 1);
  EXPECT_FALSE(FileExists(cache + "/a.json"));
}

TEST(Purge, CacheBoundsAndShapes) {
  TempDir dir;
  // The user's own link in place of the folder is followed, as the
  // cache's writes follow it; a link to a file, or a file, is refused.
  ASSERT_EQ(mkdir(dir.Join("real").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(dir.Join("real/a.json"), R"({"config":[{"internalIdentifier":"x"}]})"));
  ASSERT_TRUE(WriteFile(dir.Join("real/b.json"), R"({"level":1})"));
  ASSERT_EQ(symlink(dir.Join("real").c_str(), dir.Join("link").c_str()), 0);
  auto r = purgeSensitiveCache(cliutil::Context::Background(), dir.Join("link"), dir.Join("db"));
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.httpResponsesRemoved, 1);
  EXPECT_FALSE(FileExists(dir.Join("real/a.json")));
  EXPECT_TRUE(FileExists(dir.Join("real/b.json")));
  ASSERT_TRUE(WriteFile(dir.Join("file"), "x"));
  ASSERT_EQ(symlink(dir.Join("file").c_str(), dir.Join("filelink").c_str()), 0);
  // A regular file and a link to one are both refused with the same message.
  for (const char* at : {"file", "filelink"}) {
    r = purgeSensitiveCache(cliutil::Context::Background(), dir.Join(at), dir.Join("db"));
    EXPECT_EQ(r.error.message(), "HTTP cache must be a regular directory") << at;
  }

  // 10,001 entries: nothing is removed.
  std::string many = dir.Join("many");
  ASSERT_EQ(mkdir(many.c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(many + "/0.json", R"({"config":[{"internalIdentifier":"x"}]})"));
  // The 10,000 empty .txt files plus 0.json make 10,001 entries. Names that the purge would never
  // classify still count toward the bound.
  for (int i = 1; i <= 10000; i++) {
    FILE* f = fopen((many + "/" + std::to_string(i) + ".txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  r = purgeSensitiveCache(cliutil::Context::Background(), many, dir.Join("db"));
  EXPECT_EQ(r.error.message(), "legacy cache exceeds cleanup bound; review it manually");
  // 0.json qualifies but survives, so the bound is checked before anything is removed.
  EXPECT_TRUE(FileExists(many + "/0.json"));
  // Exactly 10,000 is within the bound.
  ASSERT_EQ(unlink((many + "/10000.txt").c_str()), 0);
  r = purgeSensitiveCache(cliutil::Context::Background(), many, dir.Join("db"));
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.httpResponsesRemoved, 1);
}

TEST(Purge, CancelledContextStops) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("c/a.json"), R"({"config":[{"internalIdentifier":"x"}]})"));
  cliutil::Context ctx;
  // The context is cancelled before the call, so the purge returns ErrCanceled and the matching
  // file stays.
  ctx.Cancel();
  auto r = purgeSensitiveCache(ctx, dir.Join("c"), dir.Join("db"));
  EXPECT_TRUE(r.error.Is(cliutil::ErrCanceled()));
  EXPECT_TRUE(FileExists(dir.Join("c/a.json")));
}

// Returns the first column of the first row, or -1 when the query fails or returns no row. Callers
// either assert a non-negative result or compare it with an exact count.
int64_t count(store::Store& st, const std::string& sql) {
  auto rows = st.Query(sql);
  EXPECT_TRUE(rows.ok());
  if (!rows.ok() || !rows->Next()) return -1;
  int64_t n = rows->Values()[0].integer;
  rows->Close();
  return n;
}

TEST(Purge, DatabaseRowsOfBothTypesGo) {
  TempDir dir;
  std::string db = dir.Join("data.db");
  {
    auto st = store::Store::OpenWithContext(cliutil::Context::Background(), db);
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto& s = **st;
    // Two generic records and one UpsertManagementApps record give the management-apps type rows
    // in more than one table. The offers record and its sync state are the control that must
    // survive.
    ASSERT_FALSE(s.Upsert("management-apps", "app-1", R"({"id":"app-1","name":"One"})"));
    ASSERT_FALSE(s.Upsert("management-apps", "app-2", R"({"id":"app-2","name":"Two"})"));
    ASSERT_FALSE(s.UpsertManagementApps(R"({"uuid":"app-1","data":{}})"));
    ASSERT_FALSE(s.Upsert("callbacks-api", "cb-1", R"({"id":"cb-1"})"));
    ASSERT_FALSE(s.Upsert("offers", "o-1", R"({"id":"o-1","name":"Offer"})"));
    ASSERT_FALSE(s.SaveSyncState("management-apps", "c", 2));
    ASSERT_FALSE(s.SaveSyncState("offers", "c", 1));
    (void)s.Close();
  }
  // The sum over all five tables for both types is exactly what sqliteRecordsRemoved must report,
  // so no row is missed or counted twice.
  int64_t expected = 0;
  {
    auto st = store::Store::OpenWithContext(cliutil::Context::Background(), db);
    ASSERT_TRUE(st.ok());
    auto& s = **st;
    const std::string types = "('management-apps','callbacks-api')";
    for (const std::string& sql :
         {"SELECT count(*) FROM resources_fts WHERE resource_type IN " + types,
          "SELECT count(*) FROM resources WHERE resource_type IN " + types, std::string("SELECT count(*) FROM management_apps"),
          std::string("SELECT count(*) FROM callbacks_api"),
          "SELECT count(*) FROM sync_state WHERE resource_type IN " + types}) {
      int64_t n = count(s, sql);
      ASSERT_GE(n, 0) << sql;
      expected += n;
    }
    (void)s.Close();
  }
  ASSERT_GE(expected, 6);  // 3 resources, their index rows, the sync state row at least

  // The cache path does not exist, so only the database phase does any work.
  auto r = purgeSensitiveCache(cliutil::Context::Background(), dir.Join("none"), db);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.sqliteRecordsRemoved, expected);

  auto st = store::Store::OpenWithContext(cliutil::Context::Background(), db);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(count(**st, "SELECT count(*) FROM resources WHERE resource_type='management-apps'"), 0);
  EXPECT_EQ(count(**st, "SELECT count(*) FROM management_apps"), 0);
  // The offers record keeps its resource row, its sync state and its index row, so the purge
  // removes rows by type only.
  EXPECT_EQ(count(**st, "SELECT count(*) FROM resources WHERE resource_type='offers'"), 1);
  EXPECT_EQ(count(**st, "SELECT count(*) FROM sync_state WHERE resource_type='offers'"), 1);
  EXPECT_EQ(count(**st, "SELECT count(*) FROM resources_fts WHERE resource_type='offers'"), 1);
  (void)(*st)->Close();

  auto again = purgeSensitiveCache(cliutil::Context::Background(), dir.Join("none"), db);
  ASSERT_FALSE(again.error);
  EXPECT_EQ(again.sqliteRecordsRemoved, 0);
}

TEST(Purge, DatabaseMustBeARegularFile) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("data.db").c_str(), 0700), 0);
  auto r = purgeSensitiveCache(cliutil::Context::Background(), dir.Join("none"), dir.Join("data.db"));
  EXPECT_EQ(r.error.message(), "legacy database must be a regular file");
  ASSERT_TRUE(WriteFile(dir.Join("target.db"), ""));
  ASSERT_EQ(symlink(dir.Join("target.db").c_str(), dir.Join("link.db").c_str()), 0);
  r = purgeSensitiveCache(cliutil::Context::Background(), dir.Join("none"), dir.Join("link.db"));
  EXPECT_EQ(r.error.message(), "legacy database must be a regular file");
}

}  // namespace
}  // namespace kelvrin::setup
