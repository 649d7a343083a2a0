/*
 * Tests that DatabasePlace keeps the engine's files in the folder its walk reached and refuses
 * whatever is planted at a file's name afterwards. Each test calls Find on a path, changes the
 * file system, then opens a Conn on the place through OpenPlaced. It then checks the refusal
 * message, that the error is a planted-file error, and that nothing appears in the private folder
 * that links point to.
 */
#include "internal/sqldb/db_place.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "internal/sqldb/conn.h"
#include "internal/trustedfs/trusted_file.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::sqldb {
namespace {

using kelvrin::testing::TempDir;

constexpr uid_t kNobody = 65534;

// lstat does not follow a link, so a dangling symbolic link counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Opening under kPlacedFileSystem with the place's engine name routes every open through
// PlacedOpen and Admit. The caller still holds the place, and its destructor unregisters it.
Result<std::unique_ptr<Conn>> OpenPlaced(const std::shared_ptr<DatabasePlace>& place) {
  ConnSettings settings;
  settings.filename = place->engine_name();
  settings.vfs = kPlacedFileSystem;
  settings.keep = place;
  return Conn::Open(settings);
}

class DatabasePlaceTest : public ::testing::Test {
 protected:
  // shared_ ends up world-writable with the sticky bit, the kind of folder where Admit refuses
  // other users' files and files with extra names. private_ stays 0700 and is where planted links
  // point.
  void SetUp() override {
    ASSERT_EQ(mkdir(shared_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(private_.c_str(), 0700), 0);
  }
  void Write(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
  }

  TempDir tmp_;
  const std::string shared_ = tmp_.Join("shared");
  const std::string private_ = tmp_.Join("private");
  const std::string db_ = shared_ + "/x.db";
};

// What is put at the database's name between the walk and the engine's
// open is never what the engine opens: it refuses and says why, and nothing
// is made or written where a link points.
TEST_F(DatabasePlaceTest, WhatTookTheNameSinceTheWalkIsRefused) {
  // exists_at_walk decides whether Find records the file's identity or leaves it unknown. plant
  // runs between Find and the open. needs_root marks cases whose chown to another user needs
  // privilege.
  struct Case {
    const char* name;
    bool exists_at_walk;
    std::function<void()> plant;
    std::string refusal;
    bool needs_root;
  } cases[] = {
      {"a link to a file not made yet", false,
       [&] { ASSERT_EQ(symlink((private_ + "/x.db").c_str(), db_.c_str()), 0); },
       "open " + db_ + ": a symbolic link took the file's place", false},
      {"a link in place of the walked file", true,
       [&] {
         ASSERT_EQ(unlink(db_.c_str()), 0);
         ASSERT_EQ(symlink((private_ + "/x.db").c_str(), db_.c_str()), 0);
       },
       "open " + db_ + ": a symbolic link took the file's place", false},
      {"another file in place of the walked one", true,
       [&] {
         Write(shared_ + "/other", "");
         ASSERT_EQ(rename((shared_ + "/other").c_str(), db_.c_str()), 0);
       },
       "open " + db_ + ": another file took its place while it was opened", false},
      {"a second name of a private file", false,
       [&] {
         Write(private_ + "/x.db", "");
         ASSERT_EQ(link((private_ + "/x.db").c_str(), db_.c_str()), 0);
       },
       "open " + db_ + ": the file has 2 names, in a folder that all users can write", false},
      {"another user's file", false,
       [&] {
         Write(db_, "");
         ASSERT_EQ(chown(db_.c_str(), kNobody, kNobody), 0);
       },
       "open " + db_ + ": owned by nobody in a folder that all users can write", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    // The same folders serve every case, so files left by the last case are removed; errors for
    // missing files are ignored.
    for (const char* name : {"/x.db", "/x.db-journal", "/other"}) {
      unlink((shared_ + name).c_str());
      unlink((private_ + name).c_str());
    }
    if (c.exists_at_walk) Write(db_, "");
    auto place = DatabasePlace::Find(db_, true);
    ASSERT_TRUE(place.ok()) << place.error().message();
    c.plant();
    // A failed ASSERT inside plant only returns from the lambda, so the fatal failure is checked
    // here before the open.
    ASSERT_FALSE(HasFatalFailure());
    // The open fails because PlacedOpen stored the refusal for this thread, and Conn::Open returns
    // it in place of the engine's cannot-open error.
    auto conn = OpenPlaced(*place);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), c.refusal);
    EXPECT_TRUE(conn.error().Is(trustedfs::ErrPlantedFile()));
    struct stat st {};
    // An absent or empty private file shows that nothing was written where a link pointed.
    if (stat((private_ + "/x.db").c_str(), &st) == 0) {
      EXPECT_EQ(st.st_size, 0);
    }
  }
}

// The folder is the one walked: a folder swapped for a link after the walk
// does not take the database, its log or its shared memory.
TEST_F(DatabasePlaceTest, FilesAreMadeInTheWalkedFolderWhateverTakesItsName) {
  const std::string sub = shared_ + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  auto place = DatabasePlace::Find(sub + "/x.db", true);
  ASSERT_TRUE(place.ok()) << place.error().message();
  // After this swap the path leads to private_, but the place still holds the moved folder's
  // descriptor.
  ASSERT_EQ(rename(sub.c_str(), (shared_ + "/moved").c_str()), 0);
  ASSERT_EQ(symlink(private_.c_str(), sub.c_str()), 0);
  auto conn = OpenPlaced(*place);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // Switching to WAL makes the engine open the log through the same descriptor path, so it lands
  // beside the database.
  ASSERT_FALSE((*conn)->Exec("PRAGMA journal_mode = WAL; CREATE TABLE t(a); INSERT INTO t VALUES (1)"));
  EXPECT_TRUE(Exists(shared_ + "/moved/x.db"));
  EXPECT_TRUE(Exists(shared_ + "/moved/x.db-wal"));
  EXPECT_FALSE(Exists(private_ + "/x.db"));
  EXPECT_FALSE(Exists(private_ + "/x.db-wal"));
  ASSERT_FALSE((*conn)->Close());
}

// A link put at the log's name once the database is open is not followed:
// the statement that needs the log fails, and nothing is made where the
// link points.
TEST_F(DatabasePlaceTest, ALinkAtTheLogIsNotFollowed) {
  auto place = DatabasePlace::Find(db_, true);
  ASSERT_TRUE(place.ok()) << place.error().message();
  auto conn = OpenPlaced(*place);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_FALSE((*conn)->Exec("CREATE TABLE t(a)"));
  // The link is planted after the open, so only the log's own open meets it, fails with ELOOP, and
  // Admit reports it.
  ASSERT_EQ(symlink((private_ + "/log").c_str(), (db_ + "-wal").c_str()), 0);
  Error err = (*conn)->Exec("PRAGMA journal_mode = WAL; INSERT INTO t VALUES (1)");
  EXPECT_EQ(err.message(), "open " + db_ + "-wal: a symbolic link took the file's place");
  EXPECT_FALSE(Exists(private_ + "/log"));
  (*conn)->Close();
}

// A read-only open makes no folder.
TEST_F(DatabasePlaceTest, ReadOnlyOpensNeedTheFileAndMakeNothing) {
  // Without create, Find makes no folders, so a missing folder fails the walk.
  auto missing = DatabasePlace::Find(private_ + "/none/x.db", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + private_ + "/none: no such file or directory");
  EXPECT_FALSE(Exists(private_ + "/none"));
}

}  // namespace
}  // namespace kelvrin::sqldb
