#include "internal/base/fd.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kelvrin::base {
namespace {

// A child that writes `data` into a new pipe with WriteAll and ends. The
// reader closes `read_fd` and then calls Ended, which is true when the child
// wrote every byte, or ended anyhow (a write failed, SIGPIPE) where
// `may_fail` allows it because the reader stopped early.
struct PipeWriter {
  int read_fd = -1;
  pid_t child = -1;
  bool may_fail = false;

  PipeWriter(const std::string& data, bool may_fail) : may_fail(may_fail) {
    int fds[2];
    if (pipe(fds) != 0) return;
    child = fork();
    if (child == 0) {
      close(fds[0]);
      _exit(WriteAll(fds[1], data) == 0 ? 0 : 1);
    }
    close(fds[1]);
    read_fd = fds[0];
  }
  bool Ended() const {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return may_fail || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
};

// A pipe takes a write larger than its buffer in several pieces while the
// reader drains it; every byte arrives in order.
TEST(WriteAll, WritesEveryByteThroughShortWrites) {
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 131);
  PipeWriter w(data, false);
  ASSERT_GE(w.read_fd, 0);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(w.read_fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(w.read_fd);
  EXPECT_TRUE(w.Ended());
  EXPECT_EQ(got, data);
}

TEST(WriteAll, ReportsTheFailedWrite) {
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WriteAll(fd, "x"), ENOSPC);
  close(fd);
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  EXPECT_EQ(WriteAll(-1, ""), 0);
}

// A pipe gives a large content in pieces; a limit stops the reading one
// byte past it, whatever the pieces.
TEST(ReadAll, ReadsToTheEndOrOneBytePastTheLimit) {
  const std::string data(300 * 1024, 'q');
  struct Case {
    size_t limit;
    size_t want;
  };
  for (const Case& c : {Case{std::numeric_limits<size_t>::max(), data.size()}, Case{data.size(), data.size()},
                        Case{data.size() - 1, data.size()}, Case{70000, 70001}, Case{0, 1}}) {
    PipeWriter w(data, c.limit < data.size());
    ASSERT_GE(w.read_fd, 0);
    std::string got = "kept";
    EXPECT_EQ(ReadAll(w.read_fd, &got, c.limit), 0);
    close(w.read_fd);
    EXPECT_TRUE(w.Ended());
    EXPECT_EQ(got.size(), 4 + c.want) << c.limit;
    EXPECT_EQ(got.substr(0, 4), "kept");
  }
  std::string got;
  EXPECT_EQ(ReadAll(-1, &got), EBADF);
}

// A copy takes a file's content to another descriptor whole; a failure
// names its side.
TEST(CopyAll, CopiesEveryByteAndNamesTheFailingSide) {
  char in_path[] = "/tmp/fd_test_in_XXXXXX";
  int in = mkstemp(in_path);
  ASSERT_GE(in, 0);
  unlink(in_path);
  std::string data(200 * 1024 + 7, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31);
  ASSERT_EQ(WriteAll(in, data), 0);

  char out_path[] = "/tmp/fd_test_out_XXXXXX";
  int out = mkstemp(out_path);
  ASSERT_GE(out, 0);
  unlink(out_path);
  ASSERT_EQ(lseek(in, 0, SEEK_SET), 0);
  bool write_failed = true;
  EXPECT_EQ(CopyAll(in, out, &write_failed), 0);
  EXPECT_FALSE(write_failed);
  ASSERT_EQ(lseek(out, 0, SEEK_SET), 0);
  std::string got;
  EXPECT_EQ(ReadAll(out, &got), 0);
  EXPECT_EQ(got, data);
  close(out);

  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_EQ(lseek(in, 0, SEEK_SET), 0);
  EXPECT_EQ(CopyAll(in, full, &write_failed), ENOSPC);
  EXPECT_TRUE(write_failed);
  EXPECT_EQ(CopyAll(-1, full, &write_failed), EBADF);
  EXPECT_FALSE(write_failed);
  close(full);
  close(in);
}

// Pieces arrive in order and a false from the callback stops the reading.
TEST(ReadEach, HandsOverPiecesUntilTold) {
  const std::string data(300 * 1024, 'r');
  for (bool stop_early : {false, true}) {
    PipeWriter w(data, stop_early);
    ASSERT_GE(w.read_fd, 0);
    std::string got;
    int calls = 0;
    EXPECT_EQ(ReadEach(w.read_fd, [&](std::string_view piece) {
                got.append(piece);
                calls++;
                return !stop_early;
              }),
              0);
    close(w.read_fd);
    EXPECT_TRUE(w.Ended());
    if (stop_early) {
      EXPECT_EQ(calls, 1);
      EXPECT_LT(got.size(), data.size());
    } else {
      EXPECT_EQ(got, data);
    }
  }
}

}  // namespace
}  // namespace kelvrin::base
