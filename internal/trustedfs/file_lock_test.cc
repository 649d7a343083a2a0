#include "internal/trustedfs/file_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/cliutil/context.h"
#include "internal/trustedfs/temp_dir_fixture.h"
#include "tests/support/child.h"
#include "tests/support/other_user.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "internal/trustedfs/trustedfs_testing.h"

namespace kelvrin::trustedfs {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public TempDirTest {};

// A lock file that readers, changers and writers of a file take in turn;
// it exists only while held, and one left by a killed holder is reused.
TEST_F(FileLockTest, FileLockIsExclusiveAndLeavesNoLockFile) {
  fs::path f = dir_ / "config.toml";
  const std::string lock_file = trustedfs::testing::LockFilePath(f).value();
  EXPECT_EQ(lock_file, (dir_ / ".config.toml.lock").string());
  for (bool left_by_killed_holder : {false, true}) {
    if (left_by_killed_holder) std::ofstream(lock_file) << "";
    auto held = LockFile(f);
    ASSERT_TRUE(held.ok()) << held.error().message();
    int fd = open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "another taker must wait";
    close(fd);
    held->Release();
    EXPECT_FALSE(fs::exists(lock_file));
    auto again = LockFile(f);
    ASSERT_TRUE(again.ok());
  }
  EXPECT_FALSE(fs::exists(lock_file));
}

// Waiting for a lock: told once when it lasts, ended by the context, and
// never on another user's lock file; a folder removed meanwhile is made
// again.
TEST_F(FileLockTest, LockWaitIsToldCancellableAndRefusesOthersLockFiles) {
  fs::path f = dir_ / "conf" / "config.toml";
  fs::create_directories(f.parent_path());
  auto held = LockFile(f);
  ASSERT_TRUE(held.ok()) << held.error().message();

  cliutil::Context ctx;
  std::mutex mu;
  std::condition_variable cv;
  int told = 0;
  LockWait wait;
  wait.ctx = &ctx;
  wait.notice_after = std::chrono::milliseconds(1);
  wait.on_long_wait = [&] {
    std::lock_guard lock(mu);
    ++told;
    cv.notify_all();
  };
  std::optional<Result<FileLock>> got;
  std::thread waiter([&] { got.emplace(LockFile(f, wait)); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kelvrin::testing::kWait, [&] { return told > 0; }));
  }
  ctx.Cancel();  // as Ctrl-C does through a RunContext
  waiter.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_TRUE(got->error().Is(cliutil::ErrCanceled())) << got->error().message();
  EXPECT_EQ(told, 1);

  // The holder removes the folder, lock file and all, before it lets go; a
  // waiter makes it again.
  LockWait remake;
  remake.make_folder = 0700;
  std::optional<Result<FileLock>> second;
  cliutil::Context never;
  remake.ctx = &never;
  remake.notice_after = std::chrono::milliseconds(1);
  told = 0;
  remake.on_long_wait = wait.on_long_wait;
  std::thread again([&] { second.emplace(LockFile(f, remake)); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kelvrin::testing::kWait, [&] { return told > 0; }));
  }
  fs::remove_all(f.parent_path());
  held->Release();
  again.join();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->ok()) << second->error().message();
  EXPECT_TRUE(fs::exists(trustedfs::testing::LockFilePath(f).value()));
  (*second)->Release();

  if (geteuid() != 0) GTEST_SKIP() << "another user's lock file needs root (chown)";
  std::ofstream(trustedfs::testing::LockFilePath(f).value()) << "";
  ASSERT_EQ(chown(trustedfs::testing::LockFilePath(f).value().c_str(), 65534, 65534), 0);
  auto refused = LockFile(f);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("belongs to another user"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(fs::exists(trustedfs::testing::LockFilePath(f).value()));  // not this user's to remove
}

// What stands in the way of a lock is named, with what to do: another
// user's link at the lock file's name (whatever the open met it with: in a
// sticky folder all users can write, "permission denied"; elsewhere "too
// many levels of symbolic links"), another user's lock file, a folder this
// user cannot write, a read-only file system. Nothing is made, followed or
// removed.
TEST_F(FileLockTest, ALockRefusedNamesWhatIsInTheWayAndWhatToDo) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's files need root (chown, setuid)";
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);  // the other user reaches the folders below
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "kept";
  const std::string kRemedy = "; remove it or use a configuration file of your own";
  struct Case {
    const char* name;
    mode_t folder_mode;
    // Puts what is in the way (`lock` is the lock file's path); may run
    // as the other user.
    std::function<bool(const std::string& lock)> put;
    bool as_nobody;   // the lock is taken by the other user
    bool read_only;   // the folder is mounted read-only (in a child's namespace)
    std::string want;  // <L>: the lock file, <D>: its folder
    bool planted;      // Is() ErrPlantedFile
  } cases[] = {
      {"their link in a sticky folder all users can write", 01777,
       [&](const std::string& lock) {
         return kelvrin::testing::AsNobody([&] { return symlink(victim.c_str(), lock.c_str()) == 0; });
       },
       false, false, "open <L>: a link owned by nobody, not by this user or root" + kRemedy, true},
      {"their link in a folder of this user's", 0700,
       [&](const std::string& lock) {
         return symlink(victim.c_str(), lock.c_str()) == 0 && lchown(lock.c_str(), 65534, 65534) == 0;
       },
       false, false, "open <L>: a link owned by nobody, not by this user or root" + kRemedy, true},
      {"their lock file", 0700,
       [&](const std::string& lock) {
         std::ofstream(lock) << "";
         return chown(lock.c_str(), 65534, 65534) == 0;
       },
       false, false, "lock <L>: the lock file belongs to another user (uid 65534, nobody)" + kRemedy, false},
      {"a folder this user cannot write", 0755, [](const std::string&) { return true; }, true, false,
       "open <L>: the folder <D> (owned by root, mode 0755) cannot be written by this user; let this user write "
       "in it, or keep the file in a folder this user can write",
       false},
      {"a folder on a read-only file system", 0700, [](const std::string&) { return true; }, false, true,
       "open <L>: the folder <D> is on a read-only file system; keep the file in a folder that can be written",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / std::to_string(n++);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
    const fs::path f = folder / "config.toml";
    const std::string lock = trustedfs::testing::LockFilePath(f).value();
    ASSERT_TRUE(c.put(lock));
    std::string want = c.want;
    want.replace(want.find("<L>"), 3, lock);
    if (size_t at = want.find("<D>"); at != std::string::npos) want.replace(at, 3, folder.string());
    // Taken in a child: as the other user, or in a namespace of its own.
    auto take = [&]() -> std::string {
      if (c.read_only) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
          return "skip: no read-only mount here";
        }
      }
      auto got = LockFile(f);
      if (got.ok()) return "taken";
      return got.error().message() + (got.error().Is(ErrPlantedFile()) ? " [planted]" : "");
    };
    const std::string said =
        c.as_nobody ? kelvrin::testing::RunAsUser(65534, take) : kelvrin::testing::RunInChild(take);
    if (said.starts_with("skip: ")) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << said << std::endl;
      continue;
    }
    EXPECT_EQ(said, want + (c.planted ? " [planted]" : ""));
    // Nothing was made, followed or removed.
    EXPECT_EQ(kelvrin::testing::ReadFile(victim.string()), "kept");
    std::vector<std::string> left;
    if (kelvrin::testing::Lexists(lock)) left.push_back(fs::path(lock).filename().string());
    EXPECT_EQ(kelvrin::testing::ListDir(folder.string()), left);
  }
}

// A marker is made once: a second taker is told at once that it is there,
// and it goes with its holder, but only while its name still holds the
// file made.
TEST_F(FileLockTest, AMarkerIsMadeOnceAndRemovedOnlyWhileItIsItsOwn) {
  const std::string state = (dir_ / "state.json").string();
  {
    auto held = MarkLocked(state, ".lock");
    ASSERT_TRUE(held.ok()) << held.error().message();
    EXPECT_EQ(held->path(), state + ".lock");
    EXPECT_TRUE(held->held());
    auto second = MarkLocked(state, ".lock");
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().Is(ErrLockMarked()));
    EXPECT_EQ(second.error().message(), "create " + state + ".lock: file exists");
  }
  EXPECT_FALSE(kelvrin::testing::FileExists(state + ".lock"));

  // Replaced under its holder: what took its name stays.
  auto held = MarkLocked(state, ".lock");
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(unlink((state + ".lock").c_str()), 0);
  ASSERT_TRUE(kelvrin::testing::WriteFile(state + ".lock", "someone else's"));
  held->Release();
  EXPECT_FALSE(held->held());
  EXPECT_EQ(kelvrin::testing::ReadFile(state + ".lock"), "someone else's");

  // One left by a holder that was killed stays until a person removes it.
  ASSERT_EQ(kelvrin::testing::RunInChild([&]() -> std::string {
              auto h = MarkLocked(state + "2", ".lock");
              if (!h.ok()) return h.error().message();
              _exit(0);  // killed: nothing is let go
            }),
            "");
  auto after_kill = MarkLocked(state + "2", ".lock");
  ASSERT_FALSE(after_kill.ok());
  EXPECT_TRUE(after_kill.error().Is(ErrLockMarked()));
}

// The way to a marker is walked as any trusted path: a link at the
// state's own name is not followed (the marker is made beside the link),
// and a way that another user can change is refused before anything is
// made.
TEST_F(FileLockTest, AMarkerIsMadeWhereTheWalkChecked) {
  const std::string elsewhere = (dir_ / "elsewhere").string();
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  const std::string state = (dir_ / "state.json").string();
  ASSERT_EQ(symlink((elsewhere + "/state.json").c_str(), state.c_str()), 0);
  auto held = MarkLocked(state, ".lock");
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_TRUE(kelvrin::testing::FileExists(state + ".lock"));
  EXPECT_FALSE(kelvrin::testing::FileExists(elsewhere + "/state.json.lock"));

  if (geteuid() != 0) return;  // another user's folder needs root (chown)
  const std::string theirs = (dir_ / "theirs").string();
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  auto refused = MarkLocked(theirs + "/state.json", ".lock");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrPlantedFile())) << refused.error().message();
  EXPECT_FALSE(kelvrin::testing::FileExists(theirs + "/state.json.lock"));
}

}  // namespace
}  // namespace kelvrin::trustedfs
