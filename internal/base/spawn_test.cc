#include "internal/base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/environment.h"
#include "internal/base/fd.h"

extern char** environ;

namespace kelvrin::base {
namespace {

// True when `fd` comes to its end (the other side closed everywhere);
// the bound only ends a hang.
bool ReachesEnd(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1) return false;
  char c;
  return ::read(fd, &c, 1) == 0;
}

pid_t Start(const char* path, const std::vector<const char*>& args, const ChildFiles& files) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path));
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, path, files.actions(), nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int ExitCode(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ChildFilesTest, TheChildHoldsNothingOfOursButItsStdio) {
  // Left open across an exec, as a library may leave the sockets it accepts.
  int sock[2], pipefd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
  ASSERT_EQ(pipe(pipefd), 0);
  // cat runs until its input ends, which this test holds open.
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ChildFiles files(in[0], out[1], ChildFiles::kNull);
  ASSERT_EQ(files.error(), 0);
  pid_t pid = Start("/bin/cat", {}, files);
  ASSERT_GT(pid, 0);
  close(in[0]);
  close(out[1]);
  ASSERT_EQ(WriteAll(in[1], "x"), 0);
  char c = 0;
  ASSERT_EQ(read(out[0], &c, 1), 1);  // the child runs
  EXPECT_EQ(c, 'x');

  // Closing our end here ends it for its peer while the child still runs.
  struct Case {
    const char* what;
    int closed;
    int peer;
  };
  for (const Case& k : {Case{"socket", sock[0], sock[1]}, Case{"pipe", pipefd[1], pipefd[0]}}) {
    SCOPED_TRACE(k.what);
    close(k.closed);
    EXPECT_TRUE(ReachesEnd(k.peer));
    close(k.peer);
  }
  close(in[1]);
  EXPECT_TRUE(ReachesEnd(out[0]));
  close(out[0]);
  EXPECT_EQ(ExitCode(pid), 0);
}

TEST(ChildFilesTest, StdioNotGivenIsTheNullDevice) {
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  ChildFiles files(ChildFiles::kNull, ChildFiles::kNull, err[1]);
  ASSERT_EQ(files.error(), 0);
  // Input reads as empty, output goes nowhere, the error output comes here.
  pid_t pid = Start("/bin/sh", {"-c", "read x && exit 3; echo out; echo err >&2"}, files);
  ASSERT_GT(pid, 0);
  close(err[1]);
  std::string got;
  EXPECT_EQ(ReadAll(err[0], &got), 0);
  close(err[0]);
  EXPECT_EQ(got, "err\n");
  EXPECT_EQ(ExitCode(pid), 0);
}

// What this process blocks and ignores is not what the child starts with,
// and the child leads a group of its own; its environment is the one given.
TEST(SpawnInOwnGroupTest, TheChildStartsInItsOwnGroupWithSignalsAtTheirDefaults) {
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  struct sigaction ignore {}, was {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &was), 0);

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ChildFiles files(ChildFiles::kNull, out[1], ChildFiles::kNull);
  ASSERT_EQ(files.error(), 0);
  pid_t pid = -1;
  const int rc = SpawnInOwnGroup(
      "/bin/sh", {"sh", "-c", "echo \"$MARK\"; grep -E '^Sig(Blk|Ign)' /proc/self/status; read x"},
      Environment{{"MARK", "given"}}, files, &pid);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGUSR2, &was, nullptr);
  ASSERT_EQ(rc, 0);
  close(out[1]);
  std::string got;
  EXPECT_EQ(ReadAll(out[0], &got), 0);
  close(out[0]);
  EXPECT_EQ(getpgid(pid), pid);  // read before it is reaped
  // The masks in hexadecimal, a bit for each signal (the C library's own
  // signals above 31 are its business).
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  char mark[16] = {};
  ASSERT_EQ(std::sscanf(got.c_str(), "%15s SigBlk: %llx SigIgn: %llx", mark, &blocked, &ignored), 3) << got;
  EXPECT_STREQ(mark, "given");
  EXPECT_EQ(blocked & (1ULL << (SIGUSR1 - 1)), 0U) << got;
  EXPECT_EQ(ignored & (1ULL << (SIGUSR2 - 1)), 0U) << got;
  EXPECT_EQ(ExitCode(pid), 1);  // its input was the null device: read failed
}

}  // namespace
}  // namespace kelvrin::base
