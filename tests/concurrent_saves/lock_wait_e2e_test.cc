// A save that finds another kelvrin holding the configuration's lock (one
// stuck at a keyring prompt, say) waits for it, says so once on standard
// error (never on standard output) when the wait lasts, goes on when the
// lock is let go, and ends at Ctrl-C; a lock file another user owns is
// refused at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

namespace fs = std::filesystem;
using testing::ProgramPath;
using testing::RunOptions;
using testing::Sandbox;

const std::string kKey = "kvrwk_0123456789abcdef";
constexpr std::string_view kWaiting = "waiting for another kelvrin that is changing ";

size_t count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(LockWait, ASaveWaitsSaysSoOnceOnStandardErrorAndEndsAtCtrlC) {
  Sandbox sb;
  const std::string dir = sb.config_home() + "/kelvrin";
  const std::string config = dir + "/config.toml";
  const std::string lock = dir + "/.config.toml.lock";
  fs::create_directories(dir);
  const std::vector<std::string> save = {"setup",     "credentials", "--store",        "--insecure-storage",
                                         "--no-verify", "--with-key", "--workspace-id", "WS-1"};
  const RunOptions input{.stdin_text = kKey + "\n"};
  // Another kelvrin in the middle of a save holds the lock.
  int held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  {
    SCOPED_TRACE("Ctrl-C ends the wait");
    auto p = sb.Start(ProgramPath("kelvrin"), save, input);
    ASSERT_TRUE(p.WaitForStderr(kWaiting)) << p.Stderr();
    p.Signal(SIGINT);
    auto r = p.Wait();
    EXPECT_EQ(r.signal, SIGINT) << r.Describe();
    EXPECT_EQ(r.out.find("waiting"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(config));
  }
  {
    SCOPED_TRACE("the save goes on when the lock is let go");
    auto p = sb.Start(ProgramPath("kelvrin"), save, input);
    ASSERT_TRUE(p.WaitForStderr(kWaiting)) << p.Stderr();
    EXPECT_EQ(p.Stdout().find("waiting"), std::string::npos) << p.Stdout();
    close(held);
    auto r = p.Wait();
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(count(r.err, kWaiting), 1u) << r.err;
    EXPECT_NE(r.err.find(std::string(kWaiting) + config), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("waiting"), std::string::npos) << r.out;
    EXPECT_NE(testing::ReadFile(config).find("WS-1"), std::string::npos);
    EXPECT_FALSE(fs::exists(lock)) << "its holder removes it";
  }
  {
    SCOPED_TRACE("another user's lock file is refused at once");
    if (geteuid() != 0) GTEST_SKIP() << "another user's lock file needs root (chown)";
    ASSERT_TRUE(testing::WriteFile(lock, ""));
    ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
    auto r = sb.Run(ProgramPath("kelvrin"), save, input);
    EXPECT_NE(r.exit_code, 0) << r.Describe();
    EXPECT_NE(r.err.find("belongs to another user"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kWaiting), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(lock));
  }
}

}  // namespace
}  // namespace kelvrin
