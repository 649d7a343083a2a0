#include "internal/trustedfs/in_place_write.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/trustedfs/atomic_file.h"
#include "internal/cliutil/context.h"
#include "internal/trustedfs/temp_dir_fixture.h"
#include "tests/support/child.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::trustedfs {
namespace {

namespace fs = std::filesystem;
using kelvrin::testing::ReadFile;

class InPlaceWriteTest : public TempDirTest {};

// The steps of a write in place, in order (AtomicWriteOptions).
constexpr const char* kInPlaceSteps[] = {"open", "allocate", "keep",   "mark",  "write",
                                         "truncate", "sync", "unmark", "remove"};

// Stopped before these steps, the file is marked incomplete; before the
// earlier ones it is as it was, before the removal of the copy it is whole.
bool touchesTheFile(std::string_view step) {
  return step == "write" || step == "truncate" || step == "sync" || step == "unmark";
}

// The rule of a write in place, whatever step stopped it: the file holds
// the old or the new content, or it is marked incomplete and
// CheckInterruptedWrite names the copy beside it, which holds the whole new
// content, and the command it gives puts it back. The file's other hard
// link sees the same. Returns what the file held ("old", "new", "marked").
std::string CheckWriteRule(const fs::path& f, const fs::path& link, const std::string& old,
                           const std::string& want) {
  const std::string kept = NewContentPath(f).value();
  const std::string now = ReadFile(f);
  EXPECT_EQ(ReadFile(link), now);
  if (now == old || now == want) {
    EXPECT_FALSE(CheckInterruptedWrite(f)) << CheckInterruptedWrite(f).message();
    // A copy left beside a whole file is no more than a copy.
    if (fs::exists(kept)) {
      EXPECT_EQ(ReadFile(kept), want);
    }
    return now == old ? "old" : "new";
  }
  EXPECT_TRUE(!now.empty() && now[0] == '\0') << "neither old nor new nor marked: " << now.size() << " bytes";
  EXPECT_EQ(ReadFile(kept), want) << "the copy is whole";
  Error told = CheckInterruptedWrite(f);
  EXPECT_TRUE(told);
  const std::string cmd = "cp " + kept + " " + f.string() + " && rm " + kept;
  EXPECT_EQ(told.message(), f.string() + " is incomplete (a write of it was interrupted); its whole new content " +
                                "is in " + kept + ": put it back with: " + cmd);
  // A later write refuses to go over it (the copy is the only whole one).
  Error again = WriteFileAtomic(f, "later", 0600);
  EXPECT_EQ(again.message(), "write " + f.string() + ": " + told.message());
  EXPECT_EQ(ReadFile(kept), want);
  // The command given puts it back, in place.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadFile(f), want);
  EXPECT_EQ(ReadFile(link), want);
  EXPECT_FALSE(fs::exists(kept));
  return "marked";
}

// A write in place (of one of two hard links) failed or killed at each of
// its steps, over a longer and a shorter old content, keeps the rule; a
// full disk (the space refused) fails it before anything changed.
TEST_F(InPlaceWriteTest, AWriteInPlaceStoppedAtAnyStepLeavesOldNewOrANamedWholeCopy) {
  const fs::path f = dir_ / "config.toml", link = dir_ / "second-name.toml";
  const std::string kept = NewContentPath(f).value();
  ASSERT_EQ(kept, f.string() + ".new");
  struct Old {
    const char* name;
    std::string text;
  } olds[] = {{"longer old", std::string(10000, 'o') + "\n"}, {"shorter old", "o = 1\n"}};
  const std::string want = "n = \"" + std::string(5000, 'n') + "\"\n";
  struct How {
    const char* name;
    int err;  // 0: killed at the step
  } hows[] = {{"killed", 0}, {"failing", EIO}, {"full disk", ENOSPC}};
  for (const Old& old : olds) {
    for (const How& how : hows) {
      for (const char* step : kInPlaceSteps) {
        const std::string label = std::string(old.name) + ", " + how.name + " at " + step;
        SCOPED_TRACE(label);
        fs::remove(link);
        fs::remove(kept);
        ASSERT_TRUE(kelvrin::testing::WriteFile(f, old.text));
        fs::create_hard_link(f, link);
        AtomicWriteOptions opts;
        Error err;
        if (how.err == 0) {
          bool killed = kelvrin::testing::KillChildAtStop([&](const std::function<void()>& stop) {
            opts.in_place_step = [&](std::string_view at) {
              if (at == step) stop();
              return 0;
            };
            (void)WriteFileAtomic(f, want, 0600, opts);
          });
          EXPECT_TRUE(killed);
        } else {
          opts.in_place_step = [&](std::string_view at) { return at == step ? how.err : 0; };
          err = WriteFileAtomic(f, want, 0600, opts);
        }
        std::string held = CheckWriteRule(f, link, old.text, want);
        const bool marks = touchesTheFile(step);
        if (how.err != 0) {
          // A failure says what it left: before the mark nothing changed,
          // after it the file is marked beside its copy, and a failed removal
          // of the copy is no failure of the write.
          EXPECT_EQ(held, marks ? "marked" : std::string(step) == "remove" ? "new" : "old");
          EXPECT_EQ(!err, std::string(step) == "remove") << err.message();
          if (marks) {
            EXPECT_NE(err.message().find("; " + f.string() + " is incomplete: its whole new content is in " + kept),
                      std::string::npos)
                << err.message();
          }
          if (err && !marks) {
            EXPECT_EQ(err.message().find("incomplete"), std::string::npos) << err.message();
          }
        } else {
          EXPECT_EQ(held, marks ? "marked" : std::string(step) == "remove" ? "new" : "old");
        }
        // Nothing else is left beside it but the copy of a whole file (and
        // the temporary file of a killed write, which a later one sweeps).
        for (const std::string& name : kelvrin::testing::ListDir(dir_.string())) {
          EXPECT_TRUE(name == "config.toml" || name == "second-name.toml" || name == "config.toml.new" ||
                      (how.err == 0 && name.starts_with(".config.toml.tmp-")))
              << name;
        }
        RemoveStaleTempFiles(f, std::chrono::seconds(0));
      }
    }
  }
  // A write with nothing in the way goes through, and replaces a copy that
  // a stopped write left beside a whole file.
  ASSERT_TRUE(kelvrin::testing::WriteFile(kept, "stale copy"));
  ASSERT_FALSE(WriteFileAtomic(f, want, 0600));
  EXPECT_EQ(ReadFile(link), want);
  EXPECT_FALSE(fs::exists(kept));
}

// The steps a write runs before its file changes, as the write names them
// to its hook: taken from a whole write, so that a step added there is
// swept below too. Of a write in place (of a file with a second hard link)
// up to and with the mark; of a write of a file not made yet (through a
// link) up to and with the rename that makes it.
std::vector<std::string> StepsUntilTheFileChanges(const fs::path& dir, bool in_place) {
  const fs::path f = dir / "steps.toml", link = dir / "steps-link.toml";
  std::vector<std::string> steps;
  AtomicWriteOptions record;
  record.in_place_step = [&](std::string_view step) {
    steps.emplace_back(step);
    return 0;
  };
  if (in_place) {
    EXPECT_TRUE(kelvrin::testing::WriteFile(f, "x = 0\n"));
    fs::create_hard_link(f, link);
  } else {
    fs::create_symlink(f, link);
  }
  EXPECT_FALSE(WriteFileAtomic(link, "x = 1\n", 0600, record));
  fs::remove(link);
  fs::remove(f);
  const char* last = in_place ? "mark" : "rename";
  auto at = std::find(steps.begin(), steps.end(), last);
  EXPECT_NE(at, steps.end()) << "the write has a step " << last;
  if (at != steps.end()) steps.erase(at + 1, steps.end());
  return steps;
}

// A write failing at any step before its file changes (a write in place
// before the mark or at it, a write of a file not made yet before the
// rename or at it) leaves everything as it was: no file is made where a
// link points (a file someone else made there meanwhile stays), and an
// existing file keeps its bytes, inode and mode. The error says nothing of
// an incomplete file, and nothing is left beside the file.
TEST_F(InPlaceWriteTest, AFailureBeforeTheMarkLeavesEverythingAsItWas) {
  const fs::path target = dir_ / "config.toml", link = dir_ / "link.toml", second = dir_ / "second-name.toml";
  struct Case {
    const char* name;
    bool existing;     // an old file with a second hard link; else a link to no file yet
    bool planted;      // someone else makes the file at the target while the write runs
  } cases[] = {
      {"a link to a file not made yet", false, false},
      {"a link to a file not made yet, made by another meanwhile", false, true},
      {"an existing file with a second name", true, false},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> steps = StepsUntilTheFileChanges(dir_, c.existing);
    ASSERT_GE(steps.size(), 2u);
    for (const std::string& step : steps) {
      SCOPED_TRACE(std::string(c.name) + ", failing at " + step);
      for (const std::string& name : kelvrin::testing::ListDir(dir_.string())) fs::remove(dir_ / name);
      struct stat before {};
      if (c.existing) {
        ASSERT_TRUE(kelvrin::testing::WriteFile(target, "old = 1\n"));
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        fs::create_hard_link(target, second);
        ASSERT_EQ(stat(target.c_str(), &before), 0);
      } else {
        fs::create_symlink(target, link);
      }
      const bool made = !c.existing && step != steps.front();  // someone else is at work meanwhile
      AtomicWriteOptions fail;
      fail.in_place_step = [&](std::string_view at) {
        if (at != step) return 0;
        if (c.planted && made) {
          // Replaced by a file of someone else's, under the same name.
          fs::remove(target);
          EXPECT_TRUE(kelvrin::testing::WriteFile(target, "theirs"));
        }
        return EIO;
      };
      Error err = WriteFileAtomic(c.existing ? target : link, "new = 2\n", 0600, fail);
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.message().ends_with(": input/output error")) << err.message();
      EXPECT_EQ(err.message().find("incomplete"), std::string::npos) << err.message();
      std::vector<std::string> left = {"config.toml", "link.toml"};
      if (c.existing) {
        left = {"config.toml", "second-name.toml"};
        struct stat after {};
        ASSERT_EQ(stat(target.c_str(), &after), 0);
        EXPECT_EQ(ReadFile(target), "old = 1\n");
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        EXPECT_EQ(after.st_nlink, 2u);
      } else if (c.planted && made) {
        EXPECT_EQ(ReadFile(target), "theirs");
      } else {
        left = {"link.toml"};
        EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "a file was left where the link points";
      }
      EXPECT_EQ(kelvrin::testing::ListDir(dir_.string()), left);
    }
  }
}

// A folder where a write puts its temporary file by rename is named (not
// the temporary file), with what to do, and nothing changes: at the copy's
// name ("<file>.new") that a write in place keeps, and at the file's own
// name, made a folder just before the rename. Once it is moved away, the
// same write goes through.
TEST_F(InPlaceWriteTest, AFolderAtTheNameARenameTakesIsNamed) {
  const fs::path f = dir_ / "hl.toml", second = dir_ / "second-name.toml";
  struct Case {
    const char* name;
    bool hard_link;  // written in place (the copy's name is the one taken)
    bool folder_before_rename;  // the file's name becomes a folder meanwhile
    std::string in_the_way;
  } cases[] = {
      {"a folder at the copy's name", true, false, NewContentPath(f).value()},
      {"a folder at the file's name", false, true, f.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : kelvrin::testing::ListDir(dir_.string())) fs::remove_all(dir_ / name);
    ASSERT_TRUE(kelvrin::testing::WriteFile(f, "old = 1\n"));
    if (c.hard_link) fs::create_hard_link(f, second);
    if (!c.folder_before_rename) fs::create_directory(c.in_the_way);
    AtomicWriteOptions options;
    if (c.folder_before_rename) {
      options.before_rename = [&] {
        fs::remove(f);
        fs::create_directory(f);
      };
    }
    Error err = WriteFileAtomic(f, "new = 2\n", 0600, options);
    EXPECT_EQ(err.message(), "rename " + c.in_the_way + ": a folder, not a regular file; move it out of the way");
    std::vector<std::string> left = {fs::path(c.in_the_way).filename().string()};
    if (c.hard_link) {
      EXPECT_EQ(ReadFile(f), "old = 1\n");
      EXPECT_EQ(ReadFile(second), "old = 1\n");
      left = {"hl.toml", "hl.toml.new", "second-name.toml"};
    }
    EXPECT_EQ(kelvrin::testing::ListDir(dir_.string()), left) << "a temporary file was left";
    EXPECT_TRUE(fs::is_directory(c.in_the_way));
    fs::remove(c.in_the_way);
    if (c.folder_before_rename) continue;
    ASSERT_FALSE(WriteFileAtomic(f, "new = 2\n", 0600));
    EXPECT_EQ(ReadFile(second), "new = 2\n");
  }
}

// The command that puts the whole content back names a path that a shell
// would split or expand exactly, quoted.
TEST_F(InPlaceWriteTest, TheCommandThatPutsItBackQuotesThePath) {
  const fs::path folder = dir_ / "it's $HOME here";
  fs::create_directory(folder);
  const fs::path f = folder / "-c.toml", link = folder / "second";
  std::ofstream(f) << "old";
  fs::create_hard_link(f, link);
  AtomicWriteOptions stop;
  stop.in_place_step = [](std::string_view step) { return step == "truncate" ? EIO : 0; };
  Error err = WriteFileAtomic(f, "new", 0600, stop);
  ASSERT_TRUE(err);
  std::string q = dir_.string() + "/it'\\''s $HOME here/";
  q.insert(0, 1, '\'');
  const std::string cmd = "cp " + q + "-c.toml.new' " + q + "-c.toml' && rm " + q + "-c.toml.new'";
  EXPECT_TRUE(err.message().ends_with("put it back with: " + cmd)) << err.message();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadFile(link), "new");
  EXPECT_FALSE(CheckInterruptedWrite(f));
}

// A full disk while the file grows fails the write before a byte of it
// goes in: a small file system of its own (in a mount namespace of a child,
// where the machine allows one).
TEST_F(InPlaceWriteTest, AFullDiskFailsAWriteInPlaceBeforeItChangesAnything) {
  const std::string said = kelvrin::testing::RunInChild([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "skip: no mount namespace here";
    }
    const fs::path disk = dir_ / "disk";
    fs::create_directory(disk);
    // (Root's alone: a file with a second name in a folder that all users
    // can write, as a tmpfs is by default, is replaced whole instead.)
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) return "skip: cannot mount a tmpfs";
    const fs::path f = disk / "config.toml", link = disk / "second-name.toml";
    const std::string old = "o = 1\n", want = std::string(12000, 'n');  // one page, then three
    if (!kelvrin::testing::WriteFile(f, old)) return "cannot write the old file";
    fs::create_hard_link(f, link);
    // Four pages free: room for the new content beside the file, not for
    // the file to grow by two pages as well.
    if (!kelvrin::testing::WriteFile(disk / "filler", std::string(11 * 4096, 'f'))) return "cannot fill";
    Error err = WriteFileAtomic(f, want, 0600);
    std::string out;
    if (err.message() != "allocate " + f.string() + ": no space left on device") {
      out += "error: " + err.message() + "\n";
    }
    if (ReadFile(f) != old || ReadFile(link) != old) out += "the file changed\n";
    for (const std::string& name : kelvrin::testing::ListDir(disk.string())) {
      if (name != "config.toml" && name != "second-name.toml" && name != "filler") out += "left: " + name + "\n";
    }
    // With the room made, the same write goes through.
    fs::remove(disk / "filler");
    if (Error e = WriteFileAtomic(f, want, 0600); e || ReadFile(link) != want) out += "then: " + e.message() + "\n";
    return out;
  });
  if (said.starts_with("skip: ")) GTEST_SKIP() << said;
  EXPECT_EQ(said, "");
}

// Another user's file is never written in place: they could read what goes
// into it through a link of their own.
TEST_F(InPlaceWriteTest, AWriteInPlaceRefusesAFileOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's file needs root (chown)";
  const fs::path theirs = dir_ / "theirs", planted = dir_ / "kelvrin.toml";
  std::ofstream(theirs) << "theirs";
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
  fs::create_hard_link(theirs, planted);
  Error err = WriteFileAtomic(planted, "api_key = \"secret\"", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("write " + planted.string() + ": the file belongs to another user (uid 65534"))
      << err.message();
  EXPECT_TRUE(err.message().ends_with("); use a file of your own")) << err.message();
  EXPECT_EQ(ReadFile(theirs), "theirs");
  EXPECT_EQ(kelvrin::testing::ListDir(dir_.string()), (std::vector<std::string>{"kelvrin.toml", "theirs"}));
}


// A reader of a file that a write in place may leave incomplete gets what
// its own read got, or the error naming the whole copy (in its context);
// a file read while a write in place runs is read again once it ends.
TEST_F(InPlaceWriteTest, ReadWrittenFileAnswersTheContentOrTheInterruptedWrite) {
  const fs::path f = dir_ / "state.json";
  const std::string kept = NewContentPath(f).value();
  int reads = 0;
  auto read = [&]() -> Result<std::string> {
    ++reads;
    return ReadFile(f);
  };
  struct Case {
    const char* name;
    std::string file;     // what the file holds
    const char* beside;   // what the copy beside it holds; nullptr: none
    const char* context;
    std::string want;     // the content, or the error
    int want_reads;
  } cases[] = {
      {"whole", "{}", nullptr, "reading state", "{}", 1},
      {"whole beside a stale copy", "{}", "{\"a\":1}", "reading state", "{}", 1},
      {"marked beside its copy", std::string("\0}", 2), "{}", "reading state",
       "reading state: " + f.string() + " is incomplete (a write of it was interrupted); its whole new content is in " +
           kept + ": put it back with: cp " + kept + " " + f.string() + " && rm " + kept,
       1},
      {"marked, no context", std::string("\0}", 2), "{}", "",
       f.string() + " is incomplete (a write of it was interrupted); its whole new content is in " + kept +
           ": put it back with: cp " + kept + " " + f.string() + " && rm " + kept,
       1},
      // Marked with no whole copy beside it: never read as if whole.
      {"begins with NUL, nothing beside", std::string("\0x", 2), nullptr, "reading state",
       "reading state: " + f.string() + " is incomplete (a write of it was interrupted) and its copy " + kept +
           " is missing; restore it from a copy of your own, or remove it and set it up again",
       1},
      // Empty beside a whole copy: a write that never put its content in.
      {"empty beside a whole copy", "", "{}", "reading state",
       "reading state: " + f.string() + " is incomplete (a write of it was interrupted); its whole new content is in " +
           kept + ": put it back with: cp " + kept + " " + f.string() + " && rm " + kept,
       1},
      // Empty on purpose: nothing beside tells otherwise.
      {"empty, nothing beside", "", nullptr, "reading state", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(kept);
    ASSERT_TRUE(kelvrin::testing::WriteFile(f, c.file));
    if (c.beside != nullptr) {
      ASSERT_TRUE(kelvrin::testing::WriteFile(kept, c.beside));
    }
    reads = 0;
    Result<std::string> got = ReadWrittenFile(f, c.context, read);
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want);
    EXPECT_EQ(reads, c.want_reads);
  }
  // The reader's own failure is its answer.
  Result<std::string> failed = ReadWrittenFile(f, "reading state", [] { return Result<std::string>(Error("mine")); });
  EXPECT_EQ(failed.error().message(), "mine");

  // A write in place still running (it holds the lock of the copy) is
  // waited for; the file is read again once it is whole, whichever comes
  // first of the reader's wait and the write's end.
  ASSERT_TRUE(kelvrin::testing::WriteFile(f, std::string("\0}", 2)));
  ASSERT_TRUE(kelvrin::testing::WriteFile(kept, "{}"));
  int running = open(kept.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  ASSERT_EQ(flock(running, LOCK_EX), 0);
  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  Result<std::string> got = Error("not read");
  std::thread reader([&] {
    got = ReadWrittenFile(f, "reading state", [&]() -> Result<std::string> {
      std::string text = ReadFile(f);
      std::lock_guard lock(mu);
      ++seen;
      cv.notify_all();
      return text;
    });
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kelvrin::testing::kWait, [&] { return seen > 0; }));
  }
  // The write ends: the file whole (at once, as the reader may look at any
  // moment), the copy gone, its lock let go.
  ASSERT_TRUE(kelvrin::testing::WriteFile(dir_ / "whole", "{}"));
  fs::rename(dir_ / "whole", f);
  fs::remove(kept);
  close(running);
  reader.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "{}");
  EXPECT_EQ(seen, 2);
}

// A reader of a file that a write still running holds (the lock of its
// copy, as a stopped writer keeps it) that may not wait is told at once
// that the file is being written; one that waits is told why once, when it
// must wait, and its context ends the wait. Either way the file and its
// copy stay as they are.
TEST_F(InPlaceWriteTest, AReaderOfAFileBeingWrittenWaitsOnlyAsItIsTold) {
  const fs::path f = dir_ / "state.json";
  const std::string kept = NewContentPath(f).value();
  ASSERT_TRUE(kelvrin::testing::WriteFile(f, std::string("\0}", 2)));
  ASSERT_TRUE(kelvrin::testing::WriteFile(kept, "{}"));
  int running = open(kept.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  ASSERT_EQ(flock(running, LOCK_EX), 0);
  cliutil::Context ctx;
  int told = 0;
  struct Case {
    const char* name;
    ReadWait wait;
    std::string want;
    int want_told;
  } cases[] = {
      {"never waits", ReadWait{.wait = false}, "reading state: " + f.string() + " is being written", 0},
      {"waits, told once, until the context ends",
       ReadWait{.ctx = &ctx, .on_wait = [&] { ++told, ctx.Cancel(); }},
       "reading state: waiting for the write of " + f.string() + ": context canceled", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    told = 0;
    Result<std::string> got = ReadWrittenFile(
        f, "reading state", [&]() -> Result<std::string> { return ReadFile(f); }, c.wait);
    EXPECT_EQ(got.ok() ? "read: " + *got : got.error().message(), c.want);
    EXPECT_EQ(told, c.want_told);
    EXPECT_EQ(ReadFile(f), std::string("\0}", 2));
    EXPECT_EQ(ReadFile(kept), "{}");
  }
  close(running);
}

}  // namespace
}  // namespace kelvrin::trustedfs
