/*
 * Tests the credential helpers: masking a key for display, the shape of the workspace key prefix,
 * and reading one line at a time from a descriptor. The reads go through a pipe whose write end is
 * closed after the input is written, so the reader reaches end of input after the last line.
 */
#include "internal/cli/credentials.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kelvrin::cli {
namespace {

TEST(Credentials, MaskTable) {
  struct Case {
    std::string in, out;
  };
  // Input is trimmed first. Eight characters or fewer become one star each. Longer keys keep the
  // first six and last four around "…", so "123456789" shows the digit 6 twice: "123456…6789".
  Case cases[] = {
      {"", ""},
      {"abc", "***"},
      {"  abc  ", "***"},
      {"12345678", "********"},
      {"123456789", "123456\u20266789"},
      {"0123456789", "012345\u20266789"},
      {"kvrwk_secretvalue", "kvrwk_\u2026alue"},
      {"\tkvrwk_0123456789\n", "kvrwk_\u20266789"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskCredential(c.in), c.out) << c.in;
}

TEST(Credentials, WorkspaceKeyPrefix) {
  // The prefix is six bytes ending in an underscore, which matches the six characters a long key
  // keeps in front of the ellipsis.
  EXPECT_EQ(kWorkspaceKeyPrefix.size(), 6u);
  EXPECT_EQ(kWorkspaceKeyPrefix.back(), '_');
}

// Each read takes one line and leaves the rest of the input for the next.
TEST(Credentials, ReadPlainLineTable) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;  // then an error
  };
  Case cases[] = {
      {"abc\n", {"abc"}},
      {"y\nWS-1\n", {"y", "WS-1"}},
      {"crlf\r\n\r\r\nlast", {"crlf", "", "last"}},
      {"\n", {""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    // Closing the write end lets the reader see end of input once the pipe is drained.
    close(fds[1]);
    for (const auto& want : c.lines) {
      auto got = readPlainLine(fds[0]);
      ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().message();
      EXPECT_EQ(*got, want);
    }
    // Once every line has been read, the next read is an error, as it is at once for empty input.
    EXPECT_FALSE(readPlainLine(fds[0]).ok()) << c.input;
    close(fds[0]);
  }
}

// Off a terminal the secret read is a plain read.
TEST(Credentials, ReadSecretLineWithoutTerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "kvrwk_x\n", 8), 8);
  close(fds[1]);
  auto got = readSecretLine(fds[0]);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "kvrwk_x");
  close(fds[0]);
}

}  // namespace
}  // namespace kelvrin::cli
