#include "internal/store/kept.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "internal/sqldb/engine_memory.h"
#include "internal/sqldb/sqlite_api.h"
#include "internal/store/store_testing.h"
#include "internal/trustedfs/trusted_file.h"

namespace kelvrin::store {
namespace {

using testing::MustOpen;
using testing::TempDir;

constexpr uid_t kNobody = 65534;
constexpr int64_t kBound = 8 << 20;

// A store at `path` whose one record has the id `id`.
void MakeStore(const std::string& path, const std::string& id) {
  auto st = MustOpen(path);
  ASSERT_TRUE(st);
  ASSERT_FALSE(st->Upsert("offers", id, R"({"id":")" + id + R"("})"));
  ASSERT_FALSE(st->Close());
}

// The ids in the store, or the error of reading them.
std::string Ids(Store& st) {
  auto rows = st.Query("SELECT group_concat(id) FROM resources");
  if (!rows.ok()) return "error: " + rows.error().message();
  std::string ids;
  while (rows->Next()) ids = rows->Values()[0].text;
  if (Error err = rows->Err()) return "error: " + err.message();
  return ids;
}

Error RunToEnd(Store& st, const std::string& sql) {
  auto rows = st.Query(sql);
  if (!rows.ok()) return rows.error();
  while (rows->Next()) {
  }
  return rows->Err();
}

// True when the program maps the file at `path` (its own name, not a
// file beside it).
bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() > path.size() && line.ends_with(" " + path)) return true;
  }
  return false;
}

Options Bounded() {
  Options o;
  o.max_query_memory = kBound;
  return o;
}

// Breaks the full-text index of the store at `path`: its segments go, so
// every search that reads them fails with the engine's own error, while the
// records read as before.
void BreakIndex(const std::string& path) {
  testing::ExecRaw(path, "DELETE FROM resources_fts_data WHERE id > 10");
}
constexpr const char* kBrokenIndex = "database disk image is malformed";

// What a search finds, or the error it fails with.
std::string SearchOutcome(Store& st, const std::string& query) {
  auto found = st.Search(query, 10);
  if (!found.ok()) return "error: " + found.error().message();
  std::string out;
  for (const auto& record : *found) out += record;
  return out;
}

class ReadOnlyShelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(shared_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
    MakeStore(db_, "first");
  }

  TempDir tmp_;
  const std::string shared_ = tmp_.File("shared");
  const std::string db_ = shared_ + "/x.db";
};

// A kept handle serves the next use only while the path still names the
// file it read, unchanged; else the next use walks the path afresh, and
// reads the new file or is refused as a fresh open is.
TEST_F(ReadOnlyShelfTest, AKeptHandleServesOnlyTheFileItRead) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool kept;         // the kept handle serves
    std::string want;  // in what the second use reads, or in its refusal
    bool needs_root;
  };
  const std::string other = shared_ + "/other.db";
  const std::string planted = "refused: open " + db_ + ": owned by nobody in a folder that all users can write";
  const Case cases[] = {
      {"nothing changed", [] {}, true, "first", false},
      {"a new file renamed over it",
       [&] {
         MakeStore(other, "second");
         ASSERT_EQ(rename(other.c_str(), db_.c_str()), 0);
       },
       false, "second", false},
      {"its mode changed", [&] { ASSERT_EQ(chmod(db_.c_str(), 0640), 0); }, false, "first", false},
      {"another user's file renamed over it",
       [&] {
         MakeStore(other, "planted");
         ASSERT_EQ(chown(other.c_str(), kNobody, kNobody), 0);
         ASSERT_EQ(rename(other.c_str(), db_.c_str()), 0);
       },
       false, planted, true},
      {"it was given to another user", [&] { ASSERT_EQ(chown(db_.c_str(), kNobody, kNobody), 0); }, false,
       planted, true},
      {"it was removed", [&] { ASSERT_EQ(unlink(db_.c_str()), 0); }, false, "error: unable to open database file",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    unlink(db_.c_str());
    MakeStore(db_, "first");
    ReadOnlyShelf shelf(Bounded(), 2);
    {
      auto first = shelf.Take(db_, nullptr, std::chrono::milliseconds(0));
      ASSERT_TRUE(first.ok()) << first.error().message();
      EXPECT_EQ(Ids(**first), "first");
    }
    ASSERT_EQ(shelf.idle(), 1u);
    ASSERT_EQ(shelf.opened(), 1u);
    c.change();
    ASSERT_FALSE(HasFatalFailure());
    auto second = shelf.Take(db_, nullptr, std::chrono::milliseconds(0));
    const std::string outcome = second.ok() ? Ids(**second) : "refused: " + second.error().message();
    EXPECT_NE(outcome.find(c.want), std::string::npos) << outcome;
    EXPECT_EQ(shelf.idle(), 0u);
    EXPECT_EQ(shelf.opened(), c.kept || !second.ok() ? 1u : 2u);
  }
}

// Whatever one use does, the next finds the handle as a fresh one is: its
// own deadline and context, the whole memory bound, no refusal of the last
// statement (a search that fails through the statement the handle keeps
// for it is told its own failure); a handle given back with its rows still
// open is not kept.
TEST_F(ReadOnlyShelfTest, NothingOfAUseReachesTheNext) {
  ASSERT_TRUE(sqldb::CountingAllocatorInstalled());
  BreakIndex(db_);
  const std::string runaway = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";
  cliutil::Context cancelled;
  cancelled.Cancel();
  struct Case {
    const char* name;
    const Context* interrupt;
    std::chrono::milliseconds timeout;
    std::string sql;
    std::string failure;
  };
  const Case cases[] = {
      {"a deadline passed", nullptr, std::chrono::milliseconds(20), runaway, "query exceeded its time limit"},
      {"a cancelled call", &cancelled, std::chrono::milliseconds(0), runaway, "interrupted"},
      {"the memory bound reached", nullptr, std::chrono::milliseconds(0),
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<1000) "
       "SELECT x FROM c ORDER BY hex(zeroblob(500000))||x DESC",
       "query exceeded its memory limit of " + std::to_string(kBound) + " bytes"},
      {"a refused function", nullptr, std::chrono::milliseconds(0), "SELECT json_patch('{}', '{}')", "json_patch"},
      {"a temporary table", nullptr, std::chrono::milliseconds(0), "CREATE TEMP TABLE kept(x)", "not authorized"},
      {"a temporary view", nullptr, std::chrono::milliseconds(0), "CREATE TEMP VIEW kept AS SELECT 1", "not authorized"},
      {"a temporary full-text table", nullptr, std::chrono::milliseconds(0),
       "CREATE VIRTUAL TABLE temp.kept USING fts5(x)", "not authorized"},
  };
  ReadOnlyShelf shelf(Bounded(), 1);
  {
    // The handle compiles its search once, and keeps the statement.
    auto use = shelf.Take(db_, nullptr, std::chrono::milliseconds(0));
    ASSERT_TRUE(use.ok()) << use.error().message();
    EXPECT_EQ(SearchOutcome(**use, "first"), std::string("error: ") + kBrokenIndex);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto use = shelf.Take(db_, c.interrupt, c.timeout);
      ASSERT_TRUE(use.ok()) << use.error().message();
      Error err = RunToEnd(**use, c.sql);
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.failure), std::string::npos) << err.message();
    }
    ASSERT_EQ(shelf.idle(), 1u);
    // Nor the file's pages: a bounded handle never maps it.
    EXPECT_FALSE(Mapped(db_));
    const std::size_t opened = shelf.opened();
    auto next = shelf.Take(db_, nullptr, std::chrono::milliseconds(0));
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(shelf.opened(), opened);
    {
      // Back on the shelf the engine held little for it: no page cache.
      auto lease = (*next)->DB().Acquire();
      ASSERT_TRUE(lease.ok());
      ASSERT_NE((*lease)->budget(), nullptr);
      EXPECT_LT((*lease)->budget()->used(), kBound / 4);
    }
    EXPECT_EQ(SearchOutcome(**next, "first"), std::string("error: ") + kBrokenIndex);
    EXPECT_EQ(Ids(**next), "first");
    EXPECT_FALSE(Mapped(db_));
    EXPECT_FALSE(RunToEnd(**next, "SELECT count(*) FROM (SELECT json_extract(data, '$.id') FROM resources)"));
  }
  {
    auto use = shelf.Take(db_, nullptr, std::chrono::milliseconds(0));
    ASSERT_TRUE(use.ok());
    auto rows = (*use)->Query("SELECT 1 UNION ALL SELECT 2");
    ASSERT_TRUE(rows.ok());
    ASSERT_TRUE(rows->Next());
    use = ReadOnlyShelf::Loan();  // given back while its rows run
    EXPECT_EQ(shelf.idle(), 0u);
  }
}

// Descriptors of this program open on the file of device `dev` and inode
// `ino`.
int OpenOn(dev_t dev, ino_t ino) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) ++n;
  }
  return n;
}

// When the path names another file, the use that finds it so closes every
// handle kept for the path, not its own alone: each read the file that is
// gone, and held it (its disk space with it) while it waited.
TEST_F(ReadOnlyShelfTest, AReplacedFileTakesEveryHandleKeptForItsPath) {
  ReadOnlyShelf shelf(Bounded(), 3);
  {
    std::vector<ReadOnlyShelf::Loan> loans;
    for (int i = 0; i < 3; ++i) {
      auto use = shelf.Take(db_, nullptr, std::chrono::milliseconds(0));
      ASSERT_TRUE(use.ok()) << use.error().message();
      EXPECT_EQ(Ids(**use), "first");
      loans.push_back(std::move(*use));
    }
  }
  ASSERT_EQ(shelf.idle(), 3u);
  struct stat old {};
  ASSERT_EQ(::stat(db_.c_str(), &old), 0);
  EXPECT_GT(OpenOn(old.st_dev, old.st_ino), 0);
  const std::string other = shared_ + "/other.db";
  MakeStore(other, "second");
  ASSERT_EQ(rename(other.c_str(), db_.c_str()), 0);
  auto next = shelf.Take(db_, nullptr, std::chrono::milliseconds(0));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(Ids(**next), "second");
  EXPECT_EQ(shelf.idle(), 0u);
  EXPECT_EQ(shelf.opened(), 4u);
  EXPECT_EQ(OpenOn(old.st_dev, old.st_ino), 0);
}

// What one use of a connection may leave on it, made directly.
struct LeftState {
  const char* name;
  std::function<void(sqldb::Conn&)> leave;
};

// A pool lends a connection again with nothing of its last use: every
// failure it reports is the engine's own (no passed deadline, cancelled
// context, refused function or refused allocation of the last use names
// it), it is not interrupted, and a handle that maps the file maps it again.
// (The engine's own last error stays, but is read only with the failure
// that set it.)
TEST_F(ReadOnlyShelfTest, ALentConnectionCarriesNothingOfItsLastUse) {
  ASSERT_TRUE(sqldb::CountingAllocatorInstalled());
  const sqldb::SqliteApi& lib = **sqldb::Sqlite();
  static cliutil::Context cancelled;
  cancelled.Cancel();
  const LeftState states[] = {
      {"a deadline passed", [](sqldb::Conn& c) { c.SetDeadline(std::chrono::steady_clock::now()); }},
      {"a cancelled context", [](sqldb::Conn& c) { c.SetContext(&cancelled); }},
      {"a refused function",
       [](sqldb::Conn& c) {
         auto stmt = c.Prepare("SELECT json_patch('{}', '{}')");
         ASSERT_FALSE(stmt.ok());
         EXPECT_NE(stmt.error().message().find("json_patch"), std::string::npos) << stmt.error().message();
       }},
      {"an allocation refused that the engine went without",
       [&lib](sqldb::Conn& c) {
         if (c.budget() == nullptr) return;
         sqldb::MemoryScope scope(c.budget());
         EXPECT_EQ(lib.malloc64(2 * kBound), nullptr);
       }},
      {"the map of the file given back", [](sqldb::Conn& c) { c.ReleaseMemory(); }},
  };
  // A handle with a memory bound (which never maps the file) and one
  // without (which maps it again when lent).
  for (const bool bounded : {true, false}) {
    auto ro = Store::OpenReadOnly(db_, bounded ? Bounded() : Options());
    ASSERT_TRUE(ro.ok()) << ro.error().message();
    sqldb::Conn* conn = nullptr;
    {
      auto lease = (*ro)->DB().Acquire();
      ASSERT_TRUE(lease.ok());
      conn = lease->get();
    }
    for (const LeftState& s : states) {
      SCOPED_TRACE(std::string(s.name) + (bounded ? ", bounded" : ", unbounded"));
      {
        auto lease = (*ro)->DB().Acquire();
        ASSERT_TRUE(lease.ok());
        ASSERT_EQ(lease->get(), conn);
        s.leave(**lease);
        ASSERT_FALSE(HasFatalFailure());
      }
      auto lease = (*ro)->DB().Acquire();
      ASSERT_TRUE(lease.ok());
      ASSERT_EQ(lease->get(), conn);
      EXPECT_FALSE((*lease)->Interrupted());
      for (int rc : {SQLITE_ERROR, SQLITE_INTERRUPT, SQLITE_NOMEM}) {
        EXPECT_EQ((*lease)->Failure(rc).message(), sqldb::EngineError((*lease)->handle(), rc).message()) << rc;
      }
      auto stmt = (*lease)->Prepare("SELECT group_concat(id) FROM resources");
      ASSERT_TRUE(stmt.ok()) << stmt.error().message();
      auto row = stmt->Step();
      ASSERT_TRUE(row.ok()) << row.error().message();
      ASSERT_TRUE(*row);
      EXPECT_EQ(stmt->ColumnText(0), "first");
      EXPECT_EQ(Mapped(db_), !bounded);
    }
  }
}

// At most the bound is kept; the oldest goes first.
TEST_F(ReadOnlyShelfTest, KeepsAtMostItsBound) {
  ReadOnlyShelf shelf(Bounded(), 2);
  {
    std::vector<ReadOnlyShelf::Loan> loans;
    for (int i = 0; i < 4; ++i) {
      auto use = shelf.Take(db_, nullptr, std::chrono::milliseconds(0));
      ASSERT_TRUE(use.ok());
      loans.push_back(std::move(*use));
    }
  }
  EXPECT_EQ(shelf.idle(), 2u);
  EXPECT_EQ(shelf.opened(), 4u);
  ReadOnlyShelf none(Bounded(), 0);
  { ASSERT_TRUE(none.Take(db_, nullptr, std::chrono::milliseconds(0)).ok()); }
  EXPECT_EQ(none.idle(), 0u);
}

}  // namespace
}  // namespace kelvrin::store
