#include "internal/trustedfs/read_stdin.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace kelvrin::trustedfs {
namespace {

// Standard input is read whole, or only up to a bound with the rest left
// for a later reader; a descriptor that cannot be read names the source.
TEST(ReadStdin, WholeOrBoundedLeavingTheRest) {
  int saved = dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  struct Case {
    size_t limit;
    std::string want, rest;
  };
  const std::string text = "{\"a\":1}\n" + std::string(100000, 'x');
  for (const Case& c : {Case{0, text, ""}, Case{7, text.substr(0, 7), text.substr(7)},
                        Case{text.size(), text, ""}, Case{text.size() + 1, text, ""}}) {
    char path[] = "/tmp/read_stdin_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(dup2(fd, STDIN_FILENO), STDIN_FILENO);
    close(fd);
    auto got = ReadStdin(c.limit);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.limit;
    auto rest = ReadStdin();
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(*rest, c.rest) << c.limit;
  }
  int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(dup2(dir, STDIN_FILENO), STDIN_FILENO);
  close(dir);
  auto failed = ReadStdin();
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "read /dev/stdin: is a directory");
  ASSERT_EQ(dup2(saved, STDIN_FILENO), STDIN_FILENO);
  close(saved);
}

}  // namespace
}  // namespace kelvrin::trustedfs
