#include "internal/base/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelvrin::base
