/*
 * Runs WriteFileAtomic, WriteSideFile and MkdirAll on real files in a fresh temporary folder per
 * test, then checks the content, permission bits and what else is left in the folder.
 */
#include "internal/cliutil/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace kelvrin::cliutil {
namespace {

namespace fs = std::filesystem;
using kelvrin::testing::ReadFile;

class AtomicFileTest : public ::testing::Test {
 protected:
  kelvrin::testing::TempDir tmp_;
  fs::path dir_{tmp_.path()};
};

TEST_F(AtomicFileTest, ReplacesWithExactModeAndLeavesNoTemporary) {
  fs::path f = dir_ / "config.toml";
  std::ofstream(f) << "old";
  chmod(f.c_str(), 0644);
  // The file starts as 0644, so ending as 0600 shows the written file takes the given mode instead
  // of keeping the old file's mode.
  ASSERT_FALSE(WriteFileAtomic(f, "new", 0600));
  EXPECT_EQ(ReadFile(f), "new");
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only config.toml is left in the folder, so the write leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFileTest, SymlinkedTargetIsReplacedAndLinkKept) {
  fs::path real = dir_ / "real.toml";
  std::ofstream(real) << "old";
  fs::path link = dir_ / "link.toml";
  fs::create_symlink(real, link);
  ASSERT_FALSE(WriteFileAtomic(link, "new", 0600));
  // The write goes through the link, so the link stays and the file it points to gets the new
  // content.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "new");
}

TEST_F(AtomicFileTest, SideFileReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  fs::path elsewhere = dir_ / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  fs::path side = dir_ / "kelvrin.new";
  fs::create_symlink(elsewhere, side);
  // A link planted at the side path is removed and a new file is created there, so "elsewhere"
  // keeps "keep".
  ASSERT_FALSE(WriteSideFile(side, "new", 0755));
  EXPECT_FALSE(fs::is_symlink(side));
  EXPECT_EQ(ReadFile(side), "new");
  EXPECT_EQ(ReadFile(elsewhere), "keep");
  struct stat st {};
  ASSERT_EQ(stat(side.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(AtomicFileTest, MkdirAllCreatesParents) {
  fs::path d = dir_ / "a" / "b" / "c";
  ASSERT_FALSE(MkdirAll(d, 0700));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "a").c_str(), &st), 0);
  // Parents made along the way get the given mode, not only the last folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(d));
  std::ofstream(dir_ / "file") << "x";
  // A regular file in the way makes MkdirAll return an error.
  EXPECT_TRUE(MkdirAll(dir_ / "file" / "sub", 0700));
}

}  // namespace
}  // namespace kelvrin::cliutil
