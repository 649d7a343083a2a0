#include "internal/cliutil/remove_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/cliutil/path_trust.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::cliutil {
namespace {

namespace fs = std::filesystem;
using kelvrin::testing::ReadFile;
using kelvrin::testing::WriteFile;

class RemoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(outside_ + "/folder");
    ASSERT_TRUE(WriteFile(outside_ + "/folder/kept", "kept"));
    ASSERT_TRUE(WriteFile(outside_ + "/file", "kept"));
  }
  // What must stay whatever is removed.
  void ExpectOutsideWhole() {
    EXPECT_EQ(ReadFile(outside_ + "/folder/kept"), "kept");
    EXPECT_EQ(ReadFile(outside_ + "/file"), "kept");
  }

  kelvrin::testing::TempDir tmp_;
  const std::string outside_ = tmp_.Join("outside");
  const std::string tree_ = tmp_.Join("tree");
};

// A tree goes with all it holds; the links in it go as links, and what they
// name stays, as does what a link at the path itself names.
TEST_F(RemoveTreeTest, RemovesTheTreeAndItsLinksButNothingTheyName) {
  fs::create_directories(tree_ + "/a/b/c");
  ASSERT_TRUE(WriteFile(tree_ + "/a/b/c/data.db", "x"));
  fs::create_directory_symlink(outside_ + "/folder", tree_ + "/a/to-folder");
  fs::create_symlink(outside_ + "/file", tree_ + "/a/b/to-file");
  fs::create_symlink("../../..", tree_ + "/a/b/c/up");
  ASSERT_EQ(chmod((tree_ + "/a/b").c_str(), 0500), 0);  // root still empties it
  EXPECT_FALSE(RemovePath(tree_, RemoveKind::kTree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree_)));
  ExpectOutsideWhole();

  const std::string link = tmp_.Join("link");
  fs::create_directory_symlink(outside_ + "/folder", link);
  EXPECT_FALSE(RemovePath(link, RemoveKind::kTree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  ExpectOutsideWhole();

  EXPECT_FALSE(RemovePath(tmp_.Join("missing"), RemoveKind::kTree)) << "nothing there is no error";
  EXPECT_EQ(RemovePath(outside_, RemoveKind::kFile).message(), "remove " + outside_ + ": is a directory");
  ExpectOutsideWhole();
}

// A way that another user can change is not walked: nothing is removed.
TEST_F(RemoveTreeTest, AWayThroughAnotherUsersLinkIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's link needs root (lchown)";
  const std::string theirs = tmp_.Join("theirs");
  fs::create_directory_symlink(outside_, theirs);
  ASSERT_EQ(lchown(theirs.c_str(), 65534, 65534), 0);
  Error err = RemovePath(theirs + "/folder", RemoveKind::kTree);
  EXPECT_TRUE(err.Is(ErrPlantedFile()));
  EXPECT_EQ(err.message(), "open " + theirs + "/folder: the link " + theirs +
                               " is owned by nobody, not by this user or root");
  EXPECT_TRUE(RemoveEmptyFolder(theirs + "/folder").Is(ErrPlantedFile()));
  ExpectOutsideWhole();
}

}  // namespace
}  // namespace kelvrin::cliutil
