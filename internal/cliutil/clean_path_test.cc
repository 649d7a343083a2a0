/*
 * Checks the three lexical path helpers against tables of input and wanted output; each failure
 * prints its input.
 */
#include "internal/cliutil/clean_path.h"

#include <gtest/gtest.h>

namespace kelvrin::cliutil {
namespace {

TEST(CleanPath, LexicalRules) {
  // A ".." with no name before it stays in a relative path but is dropped at the root, so
  // "/a/b/../../.." ends at "/".
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"a/./b/..", "a"},
      {"kelvrin", "kelvrin"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Dir, FolderPart) {
  const struct {
    std::string path, want;
  } cases[] = {
      {"name", "."}, {"/name", "/"}, {"/a/b/name", "/a/b"}, {"a/name", "a"}, {"a/b/", "a/b"}, {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(Dir(c.path), c.want) << c.path;
}

TEST(TrimTrailingSlashes, KeepsTheRoot) {
  const struct {
    // Only the slashes at the end go: "a//b/" keeps its inner pair, and "" stays "" where
    // CleanPath would give ".".
    std::string path, want;
  } cases[] = {
      {"a/b//", "a/b"}, {"a/b", "a/b"}, {"/a/", "/a"}, {"/", "/"}, {"///", "/"}, {"", ""},
      {"name/", "name"}, {"https://host/api/", "https://host/api"}, {"a//b/", "a//b"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimTrailingSlashes(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace kelvrin::cliutil
