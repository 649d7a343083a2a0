#include "internal/cliutil/file_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/cliutil/context.h"
#include "internal/cliutil/temp_dir_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::cliutil {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public TempDirTest {};

// A lock file that readers, changers and writers of a file take in turn;
// it exists only while held, and one left by a killed holder is reused.
TEST_F(FileLockTest, FileLockIsExclusiveAndLeavesNoLockFile) {
  fs::path f = dir_ / "config.toml";
  const std::string lock_file = LockFilePath(f).value();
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

  Context ctx;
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
  EXPECT_TRUE(got->error().Is(ErrCanceled())) << got->error().message();
  EXPECT_EQ(told, 1);

  // The holder removes the folder, lock file and all, before it lets go; a
  // waiter makes it again.
  LockWait remake;
  remake.make_folder = 0700;
  std::optional<Result<FileLock>> second;
  Context never;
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
  EXPECT_TRUE(fs::exists(LockFilePath(f).value()));
  (*second)->Release();

  if (geteuid() != 0) GTEST_SKIP() << "another user's lock file needs root (chown)";
  std::ofstream(LockFilePath(f).value()) << "";
  ASSERT_EQ(chown(LockFilePath(f).value().c_str(), 65534, 65534), 0);
  auto refused = LockFile(f);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("belongs to another user"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(fs::exists(LockFilePath(f).value()));  // not this user's to remove
}

}  // namespace
}  // namespace kelvrin::cliutil
