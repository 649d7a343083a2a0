#include "internal/client/cache_folder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "internal/trustedfs/stopped_writer_fixture.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::client {
namespace {

using namespace std::chrono_literals;
using kelvrin::testing::FileExists;
using kelvrin::testing::Lexists;
using kelvrin::testing::ListDir;
using kelvrin::testing::ReadFile;
using kelvrin::testing::WriteFile;
using Clock = CacheFolder::Clock;

constexpr uid_t kNobody = 65534;

class CacheFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFile(elsewhere_, "kept elsewhere"));
    auto folder = CacheFolder::Open(dir_, true);
    ASSERT_TRUE(folder.ok()) << folder.error().message();
    folder_ = std::move(*folder);
  }

  kelvrin::testing::TempDir tmp_;
  const std::string dir_ = tmp_.Join("cache/kelvrin/http");
  const std::string elsewhere_ = tmp_.Join("elsewhere.json");
  std::unique_ptr<CacheFolder> folder_;
};

// Only a regular file of this user's, no larger than asked, is an entry;
// nothing else at the name is read, nor waited for.
TEST_F(CacheFolderTest, ReadsOnlyThisUsersRegularFiles) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> put;
    bool entry;
    bool needs_root;
  } cases[] = {
      {"an entry", [](const std::string& p) { ASSERT_TRUE(WriteFile(p, "{}")); }, true, false},
      {"a link to a file", [&](const std::string& p) { ASSERT_EQ(symlink(elsewhere_.c_str(), p.c_str()), 0); },
       false, false},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false, false},
      {"a folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, false, false},
      {"too large", [](const std::string& p) { ASSERT_TRUE(WriteFile(p, std::string(65, 'x'))); }, false, false},
      {"another user's file",
       [](const std::string& p) {
         ASSERT_TRUE(WriteFile(p, "{}"));
         ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
       },
       false, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    const std::string name = std::to_string(i++) + ".json";
    c.put(dir_ + "/" + name);
    ASSERT_FALSE(HasFatalFailure());
    auto got = folder_->Read(name, 64);
    EXPECT_EQ(got.has_value(), c.entry);
    if (got) {
      EXPECT_EQ(got->data, "{}");
    }
  }
  EXPECT_FALSE(folder_->Read("missing.json").has_value());
}

// A write replaces what is at the name (a link too, never written
// through), dates the entry, and takes away only what stopped writes left
// before the date given.
TEST_F(CacheFolderTest, WritesWholeEntriesAndSweepsStaleTemporaries) {
  ASSERT_EQ(symlink(elsewhere_.c_str(), (dir_ + "/a.json").c_str()), 0);
  const std::string stale = dir_ + "/.b.json.tmp-Stale1";
  const std::string fresh = dir_ + "/.b.json.tmp-Fresh1";
  ASSERT_TRUE(WriteFile(stale, "left"));
  ASSERT_TRUE(WriteFile(fresh, "running"));
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);

  const Clock::time_point when = Clock::from_time_t(2000000000);
  ASSERT_FALSE(folder_->Write("a.json", R"({"n":1})", when, Clock::from_time_t(1500)));
  EXPECT_EQ(ReadFile(elsewhere_), "kept elsewhere");
  auto got = folder_->Read("a.json");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, R"({"n":1})");
  EXPECT_EQ(got->written, when);
  EXPECT_FALSE(Lexists(stale));
  EXPECT_TRUE(FileExists(fresh));
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A write's sweep takes only the temporary names of writes (".<entry>.tmp-"
// and six letters or digits): a stale file with ".tmp-" elsewhere in its
// name stays.
TEST_F(CacheFolderTest, AWriteSweepsOnlyTemporaryNames) {
  struct Case {
    const char* name;
    bool swept;
  } cases[] = {
      {".a.json.tmp-Ab3xY9", true},
      {".a.json.tmp-000000", true},
      {".k.tmp-Ab3xY9.json", false},  // the mark in the middle of a name
      {".a.json.tmp-Ab3xY", false},
      {".a.json.tmp-Ab3xY9z", false},
      {"b.json.tmp-Ab3xY9", false},
  };
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFile(dir_ + "/" + c.name, "{}"));
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/" + c.name).c_str(), old, 0), 0);
  }
  ASSERT_FALSE(folder_->Write("w.json", "{}", Clock::now(), Clock::now() - 300s));
  for (const Case& c : cases) EXPECT_EQ(Lexists(dir_ + "/" + c.name), !c.swept) << c.name;
}

// A write stopped at any moment (Ctrl-Z, SIGSTOP) keeps its temporary file
// even from a sweep that takes every temporary it can, however young: the
// write locks it before it has a name.
TEST_F(CacheFolderTest, AStoppedWriteIsNeverSweptFromUnderIt) {
  const std::string data(64 << 10, 'k');
  auto writer = CacheFolder::Open(dir_, true);
  ASSERT_TRUE(writer.ok()) << writer.error().message();
  EXPECT_EQ(trustedfs::WriteWhileStopped(
                200, [&] { return (*writer)->Write("a.json", data, Clock::now(), Clock::now() - 300s); },
                [&] {
                  // Everything changed before an hour from now is stale to
                  // this write's sweep.
                  ASSERT_FALSE(folder_->Write("b.json", "{}", Clock::now(), Clock::now() + 1h));
                }),
            "");
  auto got = folder_->Read("a.json");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, data);
}

// However many entries and temporaries the folder holds, a write reads no
// more than kSweepNames of its names, from where the last write (of any
// process: the position is kept with the folder) stopped; over the writes
// that follow, every stale temporary goes, and the stale entries and the
// temporaries of writes that may still run stay.
TEST_F(CacheFolderTest, AWriteSweepsABoundedShareOfTheFolderAndInTimeAllOfIt) {
  if (setxattr(dir_.c_str(), CacheFolder::kSweepMark, "0", 1, 0) != 0 && errno == ENOTSUP) {
    GTEST_SKIP() << "no extended attributes on this file system: each sweep starts at the beginning";
  }
  constexpr int kStale = 400;
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  auto put = [&](const std::string& name) {
    const std::string p = dir_ + "/" + name;
    ASSERT_TRUE(WriteFile(p, "{}"));
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
  };
  for (int i = 0; i < kStale; ++i) {
    const std::string n = std::to_string(i), last = std::to_string(i % 10);
    put("e" + n + ".json");  // a stale entry: kept
    put(".e" + n + ".json.tmp-Stale" + last);
    ASSERT_FALSE(HasFatalFailure());
  }
  ASSERT_TRUE(WriteFile(dir_ + "/.f.json.tmp-Fresh1", "running"));

  auto stale_temporaries = [&] {
    size_t n = 0;
    for (const std::string& name : ListDir(dir_)) n += name.find(".tmp-Stale") != std::string::npos;
    return n;
  };
  // The names a sweep may meet: those put, the entry written, "." and "..".
  const size_t names = 2 * kStale + 1 + 1 + 2;
  const size_t writes_for_a_pass = (names + CacheFolder::kSweepNames - 1) / CacheFolder::kSweepNames;
  size_t removed = 0, writes = 0;
  const Clock::time_point now = Clock::now();
  while (stale_temporaries() > 0 && writes <= writes_for_a_pass) {
    SCOPED_TRACE("write " + std::to_string(writes));
    // A folder opened afresh for each, as each run of the program opens it.
    auto folder = CacheFolder::Open(dir_, true);
    ASSERT_TRUE(folder.ok()) << folder.error().message();
    CacheFolder::Swept swept;
    ASSERT_FALSE((*folder)->Write("w.json", "{}", now, now - 300s, &swept));
    ++writes;
    EXPECT_GT(swept.visited, 0u);
    EXPECT_LE(swept.visited, CacheFolder::kSweepNames);
    EXPECT_LE(swept.removed, swept.visited);
    removed += swept.removed;
  }
  EXPECT_EQ(stale_temporaries(), 0u) << "after " << writes << " writes";
  EXPECT_EQ(removed, static_cast<size_t>(kStale));
  EXPECT_LE(writes, writes_for_a_pass);
  EXPECT_GT(writes, 1u) << "one write swept the whole folder";
  for (int i = 0; i < kStale; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_TRUE(FileExists(dir_ + "/e" + n + ".json")) << i;
  }
  EXPECT_TRUE(FileExists(dir_ + "/.f.json.tmp-Fresh1"));
}

// Emptying removes the entries and the folder; a link among the entries
// goes itself, never what it names.
TEST_F(CacheFolderTest, EmptyingRemovesNothingALinkNames) {
  ASSERT_FALSE(folder_->Write("a.json", "{}", Clock::now(), Clock::now() - 300s));
  ASSERT_EQ(symlink(elsewhere_.c_str(), (dir_ + "/b.json").c_str()), 0);
  CacheFolder::Empty(dir_);
  EXPECT_FALSE(Lexists(dir_));
  EXPECT_EQ(ReadFile(elsewhere_), "kept elsewhere");
}

// The user's own link in the folder's place is one rule for the writes,
// the reads and the emptying: followed to the folder it names, whose
// entries a write makes and emptying removes; the link and that folder
// stay. A link to what is not a folder goes itself.
TEST_F(CacheFolderTest, OwnLinkAtTheFolderIsFollowedByEveryAct) {
  const std::string other = tmp_.Join("other");
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(other + "/c.json", "{}"));
  ASSERT_EQ(symlink(elsewhere_.c_str(), (other + "/d.json").c_str()), 0);
  ASSERT_EQ(rmdir(dir_.c_str()), 0);
  ASSERT_EQ(symlink(other.c_str(), dir_.c_str()), 0);
  auto linked = CacheFolder::Open(dir_, true);
  ASSERT_TRUE(linked.ok()) << linked.error().message();
  ASSERT_FALSE((*linked)->Write("a.json", "[1]", Clock::now(), Clock::now() - 300s));
  EXPECT_EQ(ReadFile(other + "/a.json"), "[1]");
  auto read = (*linked)->Read("c.json");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->data, "{}");

  CacheFolder::Empty(dir_);
  EXPECT_TRUE(Lexists(dir_));
  EXPECT_TRUE(ListDir(other).empty());
  EXPECT_EQ(ReadFile(elsewhere_), "kept elsewhere");

  ASSERT_EQ(unlink(dir_.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere_.c_str(), dir_.c_str()), 0);
  CacheFolder::Empty(dir_);
  EXPECT_FALSE(Lexists(dir_));
  EXPECT_EQ(ReadFile(elsewhere_), "kept elsewhere");
}

// What is at the folder's name and not fit to empty: a file of this
// user's goes as itself; another user's folder, and all in it, stays.
TEST_F(CacheFolderTest, EmptyingLeavesAFolderNotFitToEnter) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> put;
    bool stays;
    bool needs_root;
  } cases[] = {
      {"a file of this user's", [](const std::string& p) { ASSERT_TRUE(WriteFile(p, "{}")); }, false, false},
      {"another user's folder",
       [](const std::string& p) {
         ASSERT_TRUE(WriteFile(p + "/theirs.json", "{}"));
         ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
       },
       true, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    const std::string at = tmp_.Join("put/" + std::to_string(i++));
    c.put(at);
    ASSERT_FALSE(HasFatalFailure());
    CacheFolder::Empty(at);
    EXPECT_EQ(Lexists(at), c.stays);
    if (c.stays) {
      EXPECT_EQ(ListDir(at), std::vector<std::string>{"theirs.json"});
    }
  }
}

// Emptying a folder of many entries leaves none, and a folder put among
// them goes with all in it, a link inside it removed as a link.
TEST_F(CacheFolderTest, EmptyingRemovesManyEntriesAndAFolderAmongThem) {
  for (int i = 0; i < 600; ++i) {
    std::string name = "e";
    name += std::to_string(i);
    name += ".json";
    ASSERT_FALSE(folder_->Write(name, "{}", Clock::now(), Clock::now() - 300s));
  }
  ASSERT_TRUE(WriteFile(dir_ + "/sub/deeper/x.json", "{}"));
  ASSERT_EQ(symlink(elsewhere_.c_str(), (dir_ + "/sub/deeper/link").c_str()), 0);
  CacheFolder::Empty(dir_);
  EXPECT_FALSE(Lexists(dir_));
  EXPECT_EQ(ReadFile(elsewhere_), "kept elsewhere");
}

}  // namespace
}  // namespace kelvrin::client
