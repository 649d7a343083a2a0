#include "internal/trustedfs/atomic_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/trustedfs/file_lock.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/in_place_write.h"
#include "internal/trustedfs/side_names.h"
#include "internal/trustedfs/stopped_writer_fixture.h"
#include "internal/trustedfs/temp_dir_fixture.h"
#include "tests/support/process.h"
#include "tests/support/small_stack.h"
#include "tests/support/temp_dir.h"
#include "internal/trustedfs/trustedfs_testing.h"

namespace kelvrin::trustedfs {
namespace {

namespace fs = std::filesystem;
using kelvrin::testing::ReadFile;

// Sets the modification time of `p` to `ago` before now.
void Backdate(const fs::path& p, std::chrono::seconds ago) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= ago.count();
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

class AtomicFileTest : public TempDirTest {};

TEST_F(AtomicFileTest, ReplacesWithExactModeAndLeavesNoTemporary) {
  fs::path f = dir_ / "config.toml";
  std::ofstream(f) << "old";
  chmod(f.c_str(), 0644);
  ASSERT_FALSE(WriteFileAtomic(f, "new", 0600));
  EXPECT_EQ(ReadFile(f), "new");
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFileTest, SymlinkedTargetIsReplacedAndLinkKept) {
  fs::path real = dir_ / "real.toml";
  std::ofstream(real) << "old";
  fs::path link = dir_ / "link.toml";
  fs::create_symlink(real, link);
  ASSERT_FALSE(WriteFileAtomic(link, "new", 0600));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "new");
}

TEST_F(AtomicFileTest, ReplaceFileAtomicReplacesALinkNotItsTarget) {
  fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "keep";
  fs::path link = dir_ / "SKILL.md";
  fs::create_symlink(victim, link);
  ASSERT_FALSE(ReplaceFileAtomic(link, "skill", 0644));
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(link), "skill");
  struct stat st {};
  ASSERT_EQ(stat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(AtomicFileTest, StaleTemporariesOfTheFileOrTheFolderAreRemoved) {
  fs::path f = dir_ / "config.toml";
  fs::path victim = dir_ / "victim";
  struct Case {
    std::string name;
    bool removed;         // by a sweep of the file's own leftovers
    bool removed_folder;  // by a sweep of the whole folder's
  } cases[] = {
      {".config.toml.tmp-Ab3xY9", true, true},
      {".config.toml.tmp-000000", true, true},
      {".config.toml.tmp-Ab3xY", false, false},  // not the generated length
      {".config.toml.tmp-Ab3xY9z", false, false},
      {".config.toml.tmp-Ab.xY9", false, false},    // not letters and digits
      {".profiles.json.tmp-Ab3xY9", false, true},  // another file's
      {"config.toml.tmp-Ab3xY9", false, false},    // not a hidden name
      {".tmp-Ab3xY9", false, false},
      {"notes.txt", false, false},
  };
  for (SweepScope scope : {SweepScope::kThisFile, SweepScope::kFolder}) {
    std::ofstream(f) << "current";
    std::ofstream(victim) << "keep";
    // Left by saves that were killed a while ago.
    for (const Case& c : cases) {
      std::ofstream(dir_ / c.name) << "kvrwk_secret";
      Backdate(dir_ / c.name, std::chrono::hours(1));
    }
    fs::create_symlink(victim, dir_ / ".config.toml.tmp-LINK01");  // a link is never followed or removed
    fs::create_directory(dir_ / ".config.toml.tmp-DIR001");
    RemoveStaleTempFiles(f, kFreshTempAge, scope);
    for (const Case& c : cases) {
      EXPECT_EQ(fs::exists(dir_ / c.name), !(scope == SweepScope::kFolder ? c.removed_folder : c.removed))
          << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(dir_ / ".config.toml.tmp-LINK01"));
    EXPECT_TRUE(fs::is_directory(dir_ / ".config.toml.tmp-DIR001"));
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_EQ(ReadFile(f), "current");
    for (const auto& e : std::vector<fs::directory_entry>(fs::directory_iterator(dir_), {})) fs::remove_all(e);
  }
  RemoveStaleTempFiles((dir_ / "missing" / "config.toml").string());  // no folder: nothing happens
}

// The writes sweep too: a write removes its file's aged leftovers, and with
// kFolder the folder's.
TEST_F(AtomicFileTest, WritesSweepTheirLeftovers) {
  for (SweepScope scope : {SweepScope::kThisFile, SweepScope::kFolder}) {
    fs::path own = dir_ / ".a.json.tmp-Old001", other = dir_ / ".b.json.tmp-Old002";
    for (const fs::path& p : {own, other}) {
      std::ofstream(p) << "{}";
      Backdate(p, std::chrono::hours(1));
    }
    ASSERT_FALSE(WriteFileAtomic(dir_ / "a.json", "{}", 0600, scope));
    EXPECT_FALSE(fs::exists(own));
    EXPECT_EQ(fs::exists(other), scope == SweepScope::kThisFile);
  }
}

// The one sweep reads a folder's names to their end before it removes any
// (a removal while a folder is read may make the reading skip names), then
// takes every leftover of the kind asked that is this user's, old enough
// and not locked by a write, and nothing else.
TEST_F(AtomicFileTest, TheSweepReadsEveryNameBeforeItRemovesAny) {
  constexpr int kOld = 300;
  auto leftover = [](int i) {
    char six[7];
    std::snprintf(six, sizeof six, "Old%03d", i);
    return std::string(".f") + std::to_string(i) + ".json.tmp-" + six;
  };
  for (int i = 0; i < kOld; ++i) {
    std::ofstream(dir_ / leftover(i)) << "{}";
    Backdate(dir_ / leftover(i), std::chrono::hours(1));
  }
  const fs::path locked = dir_ / ".g.json.tmp-Locked", fresh = dir_ / ".g.json.tmp-Fresh1",
                 other = dir_ / "notes.txt", folder = dir_ / ".h.json.tmp-Folder", link = dir_ / ".i.json.tmp-Link01";
  for (const fs::path& p : {locked, fresh, other}) std::ofstream(p) << "{}";
  fs::create_directories(folder / "in");
  fs::create_symlink(other, link);
  for (const fs::path& p : {locked, other, folder}) Backdate(p, std::chrono::hours(1));
  // A write that holds its temporary file.
  const int held = open(locked.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  auto dir = Folder::Open(dir_.string());
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  std::vector<std::string> named;
  bool removed_while_reading = false;
  Leftovers what;
  what.named = [&](std::string_view name) {
    // What was named last is still there while the reading goes on.
    if (!named.empty() && !kelvrin::testing::Lexists((dir_ / named.back()).string())) removed_while_reading = true;
    if (!TempNameOf(name).empty()) named.emplace_back(name);
    return !TempNameOf(name).empty();
  };
  what.changed_by = std::chrono::system_clock::now() - std::chrono::minutes(1);
  const Swept swept = SweepLeftovers(*dir, what);
  EXPECT_FALSE(removed_while_reading);
  EXPECT_EQ(swept.visited, static_cast<size_t>(kOld) + 5);
  EXPECT_EQ(swept.removed, static_cast<size_t>(kOld));
  for (int i = 0; i < kOld; ++i) EXPECT_FALSE(fs::exists(dir_ / leftover(i))) << leftover(i);
  for (const fs::path& p : {locked, fresh, other, folder / "in", link}) {
    EXPECT_TRUE(kelvrin::testing::Lexists(p.string())) << p;
  }

  // Folders, where asked: a folder goes with all in it, a file of such a
  // name stays, and so does a folder a write holds, however old.
  const fs::path worked_in = dir_ / ".j.json.tmp-Worked";
  fs::create_directories(worked_in / "in");
  Backdate(worked_in, std::chrono::hours(1));
  base::OwnedFd hold = HoldFolder(*dir, worked_in.filename().string());
  ASSERT_GE(hold.get(), 0);
  what.folders = true;
  EXPECT_EQ(SweepLeftovers(*dir, what).removed, 1u);
  EXPECT_FALSE(kelvrin::testing::Lexists(folder.string()));
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_TRUE(fs::exists(worked_in / "in")) << "swept from under the write that held it";
  hold = base::OwnedFd(-1);
  EXPECT_EQ(SweepLeftovers(*dir, what).removed, 1u);
  EXPECT_FALSE(kelvrin::testing::Lexists(worked_in.string()));
  close(held);
}

// A writer stopped at any moment (Ctrl-Z, SIGSTOP) keeps its temporary file
// even from a sweep that takes every file it can lock, however young: the
// file has no name until it is locked.
TEST_F(AtomicFileTest, AStoppedWriteIsNeverSweptFromUnderIt) {
  fs::path f = dir_ / "config.toml";
  const std::string data(64 << 10, 'k');
  EXPECT_EQ(WriteWhileStopped(
                200, [&] { return WriteFileAtomic(f, data, 0600); },
                [&] { RemoveStaleTempFiles(f, std::chrono::seconds(0)); }),
            "");
  EXPECT_EQ(ReadFile(f), data);
}

// Where a rename would lose what writing in place keeps, the file is
// written in place: the link to a file not made yet stays a link, other hard
// links see the new content. Another user's link in a shared sticky folder
// is never followed.
TEST_F(AtomicFileTest, WritesKeepLinksThatARenameWouldBreak) {
  fs::path real = dir_ / "dotfiles" / "config.toml";
  fs::create_directories(real.parent_path());
  fs::path link = dir_ / "config.toml";
  fs::create_symlink(real, link);  // the file is not made yet
  ASSERT_FALSE(WriteFileAtomic(link, "new", 0600));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "new");

  fs::path other = dir_ / "other-name.toml";
  fs::create_hard_link(real, other);
  ASSERT_FALSE(WriteFileAtomic(link, "newer", 0640));
  EXPECT_EQ(ReadFile(other), "newer");
  struct stat st {};
  ASSERT_EQ(stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A relative link, followed from its own folder.
  fs::path rel = dir_ / "dotfiles" / "rel.toml";
  fs::create_symlink("config.toml", rel);
  ASSERT_FALSE(WriteFileAtomic(rel, "relative", 0600));
  EXPECT_EQ(ReadFile(real), "relative");

  // Should the write in place fail, the whole new content stays beside it.
  AtomicWriteOptions how;
  how.before_rename = [&] {
    fs::remove(other);
    fs::create_directory(other);  // no file can be opened there now
  };
  Error err = WriteFileAtomic(other, "kept", 0600, how);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + other.string() + ": is a directory") << err.message();
  EXPECT_FALSE(fs::exists(other.string() + ".new"));  // nothing was written
  EXPECT_EQ(ReadFile(real), "relative");
}

// The names made beside a file stay within the system's limit of a name
// (255 bytes): a file of any name up to it is written through a temporary
// file, written in place with its copy beside it, locked, and its leftovers
// swept.
TEST_F(AtomicFileTest, NamesOfUpTo255BytesAreWrittenLockedAndSwept) {
  for (size_t len : {size_t{1}, size_t{200}, size_t{244}, size_t{245}, size_t{246}, size_t{247}, size_t{248},
                     size_t{249}, size_t{250}, size_t{251}, size_t{252}, size_t{253}, size_t{254}, size_t{255}}) {
    SCOPED_TRACE(len);
    // Names of several bytes a character too, cut only between characters.
    std::string name = std::string(len % 2, 'c');
    while (name.size() + 2 <= len) name += "\xC3\xA9";
    const fs::path f = dir_ / name;
    ASSERT_EQ(name.size(), len);
    ASSERT_FALSE(WriteFileAtomic(f, "first", 0600)) << "through a temporary file";
    const fs::path link = dir_ / "second";
    fs::create_hard_link(f, link);
    const std::string kept = NewContentPath(f).value();
    const std::string lock_file = trustedfs::testing::LockFilePath(f).value();
    for (const std::string& p : {kept, lock_file}) {
      const std::string base = fs::path(p).filename().string();
      EXPECT_LE(base.size(), 255u) << base;
      EXPECT_TRUE(base::utf8::Valid(base));
    }
    EXPECT_EQ(kept == f.string() + ".new", len <= 251) << kept;
    EXPECT_EQ(lock_file == (dir_ / ("." + name + ".lock")).string(), len <= 249) << lock_file;
    if (len > 251) {
      EXPECT_TRUE(fs::path(kept).filename().string().ends_with(".new"));
    }
    {
      auto held = LockFile(f);
      ASSERT_TRUE(held.ok()) << held.error().message();
    }
    AtomicWriteOptions stop;
    stop.in_place_step = [](std::string_view step) { return step == "write" ? EIO : 0; };
    Error err = WriteFileAtomic(f, "second", 0600, stop);
    ASSERT_TRUE(err);
    EXPECT_EQ(ReadFile(kept), "second");
    EXPECT_NE(CheckInterruptedWrite(f).message().find(kept), std::string::npos);
    // Put back as the error says (in place, so the second name sees it).
    std::ofstream(f, std::ios::binary | std::ios::trunc) << ReadFile(kept);
    fs::remove(kept);
    ASSERT_FALSE(WriteFileAtomic(f, "third", 0600)) << "in place";
    EXPECT_EQ(ReadFile(link), "third");
    // A killed write's temporary file, of the same shortened name, is swept.
    fs::remove(link);
    const std::string prefix = FitName(".", name, ".tmp-", 6).value();
    EXPECT_LE(prefix.size() + 6, 255u);
    const fs::path left = dir_ / (prefix + "K1lled");
    std::ofstream(left) << "secret";
    RemoveStaleTempFiles(f, std::chrono::seconds(0));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(kelvrin::testing::ListDir(dir_.string()), std::vector<std::string>{name});
    fs::remove(f);
  }
}

TEST_F(AtomicFileTest, AnotherUsersLinkInASharedStickyFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root (lchown)";
  fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
  fs::path planted = shared / "out.json";
  fs::create_symlink(victim, planted);
  ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
  Error err = WriteFileAtomic(planted, "new", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + planted.string() + ": a link owned by nobody, not by this user or root");
  EXPECT_EQ(ReadFile(victim), "keep");
  // Replacing never follows: the link goes, the file it named stays.
  ASSERT_FALSE(ReplaceFileAtomic(planted, "new", 0600));
  EXPECT_FALSE(fs::is_symlink(planted));
  EXPECT_EQ(ReadFile(victim), "keep");
  struct stat st {};
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // This user's own link there is followed.
  fs::path mine = shared / "mine.json";
  fs::create_symlink(victim, mine);
  ASSERT_FALSE(WriteFileAtomic(mine, "mine", 0644));
  EXPECT_EQ(ReadFile(victim), "mine");
}

// A temporary file goes only when no save can still be writing it: a save
// holds its lock until the rename, and one just created may not hold it yet.
// (A minimum age far past the time the test takes: a file made "just now"
// stays younger than it however slow the machine.)
TEST_F(AtomicFileTest, TemporariesThatASaveMayStillWriteAreKept) {
  fs::path f = dir_ / "profiles.json";
  constexpr std::chrono::seconds kMinAge = std::chrono::hours(1);
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool locked;
    bool removed;
  } cases[] = {
      {"old and free", 2 * kMinAge, false, true},
      {"just past the fresh age", kMinAge + std::chrono::seconds(2), false, true},
      {"just created, not locked yet", std::chrono::seconds(0), false, false},
      {"old but locked by a slow save", 2 * kMinAge, true, false},
      {"new and locked", std::chrono::seconds(0), true, false},
  };
  int n = 0;
  std::vector<int> held;
  std::vector<fs::path> paths;
  for (const Case& c : cases) {
    fs::path p = dir_ / (".profiles.json.tmp-case0" + std::to_string(n++));
    std::ofstream(p) << "{}";
    if (c.age.count() > 0) Backdate(p, c.age);
    if (c.locked) {
      int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(flock(fd, LOCK_EX), 0);
      held.push_back(fd);
    }
    paths.push_back(p);
  }
  RemoveStaleTempFiles(f, kMinAge);
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(fs::exists(paths[i]), !cases[i].removed) << cases[i].name;
  }
  for (int fd : held) close(fd);
}

// The folders missing on the way to the file are made by the write, with
// the mode it asks for (those there keep theirs), for a file that replaces
// a link as for one written through it; a file on the way is no folder.
TEST_F(AtomicFileTest, WriteMakesTheMissingFoldersOnTheWay) {
  using Writer = Error (*)(const std::string&, std::string_view, mode_t, const AtomicWriteOptions&);
  const struct {
    const char* name;
    Writer write;
  } writers[] = {
      {"write", [](const std::string& p, std::string_view d, mode_t m, const AtomicWriteOptions& o) {
         return WriteFileAtomic(p, d, m, o);
       }},
      {"replace", [](const std::string& p, std::string_view d, mode_t m, const AtomicWriteOptions& o) {
         return ReplaceFileAtomic(p, d, m, o);
       }},
  };
  const AtomicWriteOptions make{.make_folders = 0700};
  std::ofstream(dir_ / "file") << "x";
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    fs::path top = dir_ / w.name;
    ASSERT_FALSE(w.write((top / "b" / "c" / "f").string(), "new", 0600, make));
    EXPECT_EQ(ReadFile(top / "b" / "c" / "f"), "new");
    struct stat st {};
    ASSERT_EQ(stat(top.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Doubled and trailing slashes on the way name the same folders.
    ASSERT_FALSE(w.write(top.string() + "//x///y//f", "new", 0600, make));
    EXPECT_EQ(ReadFile(top / "x" / "y" / "f"), "new");
    Error err = w.write((dir_ / "file" / "sub" / "f").string(), "new", 0600, make);
    EXPECT_EQ(err.message(), "mkdir " + (dir_ / "file").string() + ": not a directory");
    EXPECT_EQ(ReadFile(dir_ / "file"), "x");
  }
}

// A path of 100,000 parts below a file fails at the file, on a small stack:
// the walk neither recurses nor copies the path once per part.
TEST_F(AtomicFileTest, MakingFoldersOnAPathOfManyPartsFailsPlainly) {
  std::ofstream(dir_ / "file") << "x";
  std::string path = (dir_ / "file").string();
  for (int i = 0; i < 100000; i++) path += "/a";
  Error err;
  ASSERT_TRUE(kelvrin::testing::RunOnSmallStack(
      [&] { err = ReplaceFileAtomic(path, "new", 0600, AtomicWriteOptions{.make_folders = 0700}); }));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "mkdir " + (dir_ / "file").string() + ": not a directory");
}

}  // namespace
}  // namespace kelvrin::trustedfs
