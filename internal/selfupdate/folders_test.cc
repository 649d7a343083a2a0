/*
 * Tests the folder layer against real files in a temporary folder. Each test first opens a Folder
 * with OpenInstallFolder, then reads, replaces, removes or makes names relative to it. The cases
 * cover making missing folders along a path, refusing folders owned by another user or writable by
 * all, reading only regular files, replacing a file through a synced side file and a rename, and
 * removing trees without following links. The ownership test needs root, and it plants another
 * user's link and folder from a child that runs as that user.
 */
#include "internal/selfupdate/folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::selfupdate {
namespace {

namespace fs = std::filesystem;
using kelvrin::testing::FileExists;
using kelvrin::testing::Lexists;
using kelvrin::testing::LinkTarget;
using kelvrin::testing::ReadFile;
using kelvrin::testing::TempDir;
using kelvrin::testing::WriteFile;

TEST(InstallFolder, MakesMissingFoldersAndFollowsOwnLinks) {
  TempDir dir;
  // None of a, a/b or a/b/c exists yet, so the walk makes each one with 0750 in the folder before
  // it.
  auto made = OpenInstallFolder(dir.Join("a/b/c"), true, 0750);
  ASSERT_TRUE(made.ok()) << made.error().message();
  struct stat st {};
  ASSERT_EQ(stat(dir.Join("a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(made->path(), dir.Join("a/b/c"));
  // This user's link, at the end or on the way, leads on; where it leads
  // is made when missing.
  ASSERT_EQ(symlink(dir.Join("target").c_str(), dir.Join("link").c_str()), 0);
  // The link leads to target, which does not exist; the walk makes target through the link and
  // then makes x inside it.
  auto linked = OpenInstallFolder(dir.Join("link/x"), true);
  ASSERT_TRUE(linked.ok()) << linked.error().message();
  EXPECT_TRUE(fs::is_directory(dir.Join("target/x")));
  EXPECT_FALSE(OpenInstallFolder(dir.Join("missing"), false).ok());
  ASSERT_TRUE(WriteFile(dir.Join("file"), "x"));
  // A regular file at the end is refused even with create, and a file on the way (the next line)
  // stops the walk before sub can be made.
  EXPECT_FALSE(OpenInstallFolder(dir.Join("file"), true).ok());
  EXPECT_FALSE(OpenInstallFolder(dir.Join("file/sub"), true).ok());
}

TEST(InstallFolder, AnotherUsersPartIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  fs::create_directories(dir.Join("theirs"));
  ASSERT_EQ(chown(dir.Join("theirs").c_str(), 65534, 65534), 0);
  fs::create_directories(dir.Join("open"));
  chmod(dir.Join("open").c_str(), 0777);
  fs::create_directories(dir.Join("sticky"));
  chmod(dir.Join("sticky").c_str(), 01777);
  fs::create_directories(dir.Join("mine"));
  // A result that begins with "skip:" skips the test; any other non-empty result names the step
  // that failed in the child.
  std::string planted = testing::RunAsUser(65534, [&]() -> std::string {
    if (symlink(dir.Join("mine").c_str(), dir.Join("sticky/their-link").c_str()) != 0) return "symlink";
    return mkdir(dir.Join("sticky/their-folder").c_str(), 0755) == 0 ? "" : "mkdir";
  });
  if (planted.rfind("skip:", 0) == 0) GTEST_SKIP() << planted;
  ASSERT_EQ(planted, "");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.Join("theirs"), "open " + dir.Join("theirs") + ": the folder " + dir.Join("theirs") + " is owned by"},
      {dir.Join("theirs/sub"), "open " + dir.Join("theirs/sub") + ": the folder " + dir.Join("theirs") + " is owned by"},
      {dir.Join("open"), "open " + dir.Join("open") + ": the folder " + dir.Join("open") + " (owned by"},
      {dir.Join("open/sub"), "open " + dir.Join("open/sub") + ": the folder " + dir.Join("open") + " (owned by"},
      {dir.Join("sticky/their-link"), "open " + dir.Join("sticky/their-link") + ": a link owned by"},
      {dir.Join("sticky/their-folder"),
       "open " + dir.Join("sticky/their-folder") + ": the folder " + dir.Join("sticky/their-folder") + " is owned by"},
  };
  // The error names the part where the walk stopped, which is not always the requested path: for
  // theirs/sub it names theirs. Only a prefix is compared, because the owner's name follows it.
  for (const auto& c : cases) {
    auto got = OpenInstallFolder(c.path, true);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error);
  }
  // The refusal at theirs came before sub could be made, so nothing was created under another
  // user's folder.
  EXPECT_FALSE(Lexists(dir.Join("theirs/sub")));
  // sticky is writable by all but has the sticky bit, so Checked lets it pass and mine is made
  // inside it.
  EXPECT_TRUE(OpenInstallFolder(dir.Join("sticky/mine"), true).ok()) << "a sticky folder writable by all passes";
}

TEST(InstallFolder, ReadsOnlyRegularFilesWithoutWaiting) {
  TempDir dir;
  auto folder = OpenInstallFolder(dir.path(), false);
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(WriteFile(dir.Join("file"), "text"));
  ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(dir.Join("file").c_str(), dir.Join("link").c_str()), 0);
  // Opened with O_NOFOLLOW, this link fails with ELOOP before /dev/stdin could be opened; the fifo
  // is opened with O_NONBLOCK and then refused by fstat, so no open waits.
  ASSERT_EQ(symlink("/dev/stdin", dir.Join("stdin").c_str()), 0);
  fs::create_directories(dir.Join("folder"));
  EXPECT_EQ(*ReadFileAt(*folder, "file", 4), "text");
  // With a limit of 3, the 4-byte file reads past the limit and is refused as too large.
  EXPECT_EQ(ReadFileAt(*folder, "file", 3).error().message(), "read " + dir.Join("file") + ": file too large");
  EXPECT_EQ(ReadFileAt(*folder, "fifo", 10).error().message(), "open " + dir.Join("fifo") + ": not a regular file");
  EXPECT_EQ(ReadFileAt(*folder, "folder", 10).error().message(),
            "open " + dir.Join("folder") + ": not a regular file");
  for (const char* link : {"link", "stdin"}) {
    EXPECT_EQ(ReadFileAt(*folder, link, 10).error().message(),
              "open " + dir.Join(link) + ": a symbolic link, not a regular file");
  }
}

// A side file left (or planted as a link) by an earlier run is replaced,
// never written through, and the file gets exactly its mode, whatever the
// umask.
TEST(InstallFolder, ReplacedFileTakesItsModeAndNoPlantedSideFile) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("elsewhere"), "keep"));
  ASSERT_TRUE(WriteFile(dir.Join("kelvrin"), "old"));
  // The planted side file is a link to elsewhere. ReplaceFileAt unlinks it and makes kelvrin.new
  // afresh with O_EXCL | O_NOFOLLOW, so elsewhere keeps "keep".
  ASSERT_EQ(symlink(dir.Join("elsewhere").c_str(), dir.Join("kelvrin.new").c_str()), 0);
  auto folder = OpenInstallFolder(dir.path(), false);
  ASSERT_TRUE(folder.ok());
  // Under umask 077, creating the file with 0755 alone would give 0700; the 0755 checked below
  // comes from the fchmod.
  mode_t old_mask = umask(077);
  Error err = ReplaceFileAt(*folder, "kelvrin", "new", 0755);
  umask(old_mask);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadFile(dir.Join("kelvrin")), "new");
  EXPECT_EQ(ReadFile(dir.Join("elsewhere")), "keep");
  EXPECT_FALSE(Lexists(dir.Join("kelvrin.new")));
  struct stat st {};
  ASSERT_EQ(lstat(dir.Join("kelvrin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(InstallFolder, WritesAndRemovesNeverThroughLinks) {
  TempDir dir;
  fs::create_directories(dir.Join("in/tree/deep"));
  fs::create_directories(dir.Join("outside"));
  ASSERT_TRUE(WriteFile(dir.Join("outside/keep"), "kept"));
  ASSERT_TRUE(WriteFile(dir.Join("in/tree/deep/f"), "x"));
  ASSERT_EQ(symlink(dir.Join("outside").c_str(), dir.Join("in/tree/to-outside").c_str()), 0);
  ASSERT_EQ(symlink(dir.Join("outside/keep").c_str(), dir.Join("in/stamp").c_str()), 0);
  auto in = OpenInstallFolder(dir.Join("in"), false);
  ASSERT_TRUE(in.ok());
  // Replaced, not written through.
  ASSERT_FALSE(ReplaceFileAt(*in, "stamp", "new", 0600));
  EXPECT_EQ(ReadFile(dir.Join("in/stamp")), "new");
  // An empty link target shows that stamp is now a regular file and no longer the link.
  EXPECT_EQ(LinkTarget(dir.Join("in/stamp")), "");
  EXPECT_EQ(ReadFile(dir.Join("outside/keep")), "kept");
  EXPECT_FALSE(Lexists(dir.Join("in/stamp.new")));
  // Removed with the links in it, never what they lead to.
  ASSERT_FALSE(RemoveTreeAt(*in, "tree"));
  EXPECT_FALSE(Lexists(dir.Join("in/tree")));
  EXPECT_EQ(ReadFile(dir.Join("outside/keep")), "kept");
  EXPECT_FALSE(RemoveTreeAt(*in, "tree")) << "nothing there is no error";
  ASSERT_EQ(symlink(dir.Join("outside").c_str(), dir.Join("in/link").c_str()), 0);
  // A link given as the name is removed as itself, and the folder it leads to stays.
  ASSERT_FALSE(RemoveTreeAt(*in, "link"));
  EXPECT_FALSE(Lexists(dir.Join("in/link")));
  EXPECT_TRUE(FileExists(dir.Join("outside/keep")));

  auto made = MakeTempFolderAt(*in, ".update-");
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->rfind(".update-", 0), 0u);
  // 14 is the 8 characters of ".update-" plus the 6 random ones.
  EXPECT_EQ(made->size(), 14u);
  struct stat st {};
  ASSERT_EQ(stat(dir.Join("in/" + *made).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No link count is left whether O_TMPFILE worked or the fallback name was removed at once.
  auto fd = MakeUnnamedFileAt(*in, ".download-", ".tar.gz");
  ASSERT_TRUE(fd.ok());
  ASSERT_EQ(fstat(*fd, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u) << "no name leads to it";
  close(*fd);
}

}  // namespace
}  // namespace kelvrin::selfupdate
