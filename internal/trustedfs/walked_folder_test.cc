#include "internal/trustedfs/walked_folder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "internal/trustedfs/trusted_file.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::trustedfs {
namespace {

using kelvrin::testing::FileExists;
using kelvrin::testing::ListDir;
using kelvrin::testing::WriteFile;

using kelvrin::testing::kNobody;

class WalkedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "folders of another user need root (chown)";
    Folder(shared_, 01777, 0);
    Folder(private_, 0700, 0);
  }
  void Folder(const std::string& path, mode_t mode, uid_t uid) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0);
  }
  void Link(const std::string& target, const std::string& path, uid_t uid) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0);
  }

  kelvrin::testing::TempDir tmp_;
  const std::string shared_ = tmp_.Join("shared");
  const std::string private_ = tmp_.Join("private");
};

// What is made is made from the walked folders, through this user's own
// links too, and what is opened is the folder the path leads to.
TEST_F(WalkedFolderTest, MakesMissingFoldersFromTheWalkedOnes) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string dir;     // opened with 0750
    std::string made;    // the folder that must exist afterwards
  } cases[] = {
      {"nested, in a shared folder", [] {}, shared_ + "/a/b/c", shared_ + "/a/b/c"},
      {"existing", [] {}, private_, private_},
      {"trailing slashes", [] {}, private_ + "/t//", private_ + "/t"},
      {"own link to a folder not made yet",
       [&] { Link(private_ + "/dots/cache", shared_ + "/cache", 0); }, shared_ + "/cache/kelvrin",
       private_ + "/dots/cache/kelvrin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    ASSERT_FALSE(HasFatalFailure());
    auto folder = WalkedFolder::Open(c.dir, 0750);
    ASSERT_TRUE(folder.ok()) << folder.error().message();
    struct stat st {};
    ASSERT_EQ(stat(c.made.c_str(), &st), 0);
    EXPECT_EQ((*folder)->status().st_ino, st.st_ino);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The descriptor's own path reaches the same folder.
    struct stat via {};
    ASSERT_EQ(stat((*folder)->FdPath().c_str(), &via), 0);
    EXPECT_EQ(via.st_ino, st.st_ino);
  }
  // Without a mode nothing is made.
  auto missing = WalkedFolder::Open(private_ + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + private_ + "/none: no such file or directory");
  EXPECT_FALSE(FileExists(private_ + "/none"));
}

// Another user's folder or link at a name in a shared folder (put there
// before the walk, or between the walk and the make) is refused, and
// nothing is made where their link points.
TEST_F(WalkedFolderTest, RefusesWhatAnotherUserPutOnTheWay) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string dir;
    std::string refusal;
  } cases[] = {
      {"their folder", [&] { Folder(shared_ + "/d", 0755, kNobody); }, shared_ + "/d/sub",
       "open " + shared_ + "/d/sub: the folder " + shared_ + "/d is owned by nobody, not by this user or root"},
      {"their folder at the end", [&] { Folder(shared_ + "/e", 0777, kNobody); }, shared_ + "/e",
       "open " + shared_ + "/e: the folder " + shared_ + "/e is owned by nobody, not by this user or root"},
      {"their link to a private folder", [&] { Link(private_, shared_ + "/l", kNobody); }, shared_ + "/l/kelvrin",
       "open " + shared_ + "/l/kelvrin: the link " + shared_ + "/l is owned by nobody, not by this user or root"},
      {"an own folder writable by all, not sticky", [&] { Folder(shared_ + "/o", 0777, 0); }, shared_ + "/o",
       "open " + shared_ + "/o: the folder " + shared_ + "/o (owned by root) can be written by all users and is "
       "not sticky"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    ASSERT_FALSE(HasFatalFailure());
    auto folder = WalkedFolder::Open(c.dir, 0700);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message(), c.refusal);
    EXPECT_TRUE(ListDir(private_).empty());
  }
  ASSERT_TRUE(WriteFile(shared_ + "/f", "a file"));
  auto file = WalkedFolder::Open(shared_ + "/f", 0700);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "open " + shared_ + "/f: not a folder");
}

// Another user making their folder, and their link to a private folder, at
// a name in a shared folder and taking it away again, while this user
// opens a folder below that name and makes what is missing: each open
// holds a folder of this user's in a folder of this user's, or is refused
// naming them (or the name kept changing); nothing is ever made in their
// folder or where their link leads.
TEST_F(WalkedFolderTest, AFolderMadeWhileTheyPlayWithTheNameIsOwnOrRefused) {
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  const std::string name = shared_ + "/d", sub = name + "/sub";
  kelvrin::testing::Planter planter([&] {
    if (mkdir(name.c_str(), 0777) == 0) chmod(name.c_str(), 0777);
    rmdir(name.c_str());  // only while it is empty: what root made there stays
    symlink(private_.c_str(), name.c_str());
    unlink(name.c_str());
  });
  ASSERT_TRUE(planter.started());
  for (int run = 0; run < 300; ++run) {
    SCOPED_TRACE(run);
    auto folder = WalkedFolder::Open(sub, 0700);
    struct stat at {};
    if (folder.ok()) {
      struct stat up {};
      ASSERT_EQ(fstatat((*folder)->fd(), "..", &up, AT_SYMLINK_NOFOLLOW), 0);
      EXPECT_EQ(up.st_uid, 0u) << "made in a folder that is not root's";
      EXPECT_EQ((*folder)->status().st_uid, 0u);
      // Root's folder at the name cannot be taken away by them: the path
      // still leads to the folder held.
      ASSERT_EQ(stat(sub.c_str(), &at), 0);
      EXPECT_EQ(at.st_ino, (*folder)->status().st_ino);
    } else {
      const std::string& why = folder.error().message();
      EXPECT_TRUE(why.find("owned by nobody") != std::string::npos ||
                  why == "open " + sub + ": the folder changed while it was opened")
          << why;
    }
    EXPECT_TRUE(ListDir(private_).empty()) << "made where their link leads";
    if (lstat(name.c_str(), &at) == 0 && S_ISDIR(at.st_mode)) {
      if (at.st_uid == 0) {
        // Root's folder goes again, for the next run to meet the planter.
        rmdir(sub.c_str());
        ASSERT_EQ(rmdir(name.c_str()), 0);
      } else {
        EXPECT_TRUE(ListDir(name).empty()) << "made in their folder";
      }
    }
  }
}

// A folder the walk cannot make is named with the reason, and nothing past
// it is made.
TEST_F(WalkedFolderTest, AFolderThatCannotBeMadeIsNamed) {
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(private_.c_str(), 0755), 0);
  const std::string want = "mkdir " + private_ + "/x: permission denied";
  EXPECT_TRUE(kelvrin::testing::AsNobody([&] {
    auto folder = WalkedFolder::Open(private_ + "/x/y", 0700);
    return !folder.ok() && folder.error().message() == want;
  })) << "as nobody, in root's folder: " << want;
  EXPECT_TRUE(ListDir(private_).empty());
}

// A file found in the folder is fit to open only when it is a regular file
// and, in a shared folder, this user's or the folder owner's with one name.
TEST_F(WalkedFolderTest, TellsWhichFilesAreUnfit) {
  auto shared = WalkedFolder::Open(shared_);
  auto own = WalkedFolder::Open(private_);
  ASSERT_TRUE(shared.ok() && own.ok());
  struct stat file {};
  file.st_mode = S_IFREG | 0644;
  file.st_nlink = 1;
  struct Case {
    const char* name;
    const WalkedFolder* folder;
    uid_t owner;
    nlink_t links;
    mode_t type;
    std::string unfit;  // "" when fit
  } cases[] = {
      {"own file in a shared folder", shared->get(), 0, 1, S_IFREG, ""},
      {"their file in a shared folder", shared->get(), kNobody, 1, S_IFREG,
       "open " + shared_ + "/x: owned by nobody in a folder that all users can write"},
      {"own file with two names in a shared folder", shared->get(), 0, 2, S_IFREG,
       "open " + shared_ + "/x: the file has 2 names, in a folder that all users can write"},
      {"own file with two names in an own folder", own->get(), 0, 2, S_IFREG, ""},
      {"a FIFO", own->get(), 0, 1, S_IFIFO, "open " + private_ + "/x: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st = file;
    st.st_uid = c.owner;
    st.st_nlink = c.links;
    st.st_mode = c.type | 0644;
    Error err = c.folder->Unfit("x", st);
    EXPECT_EQ(err.message(), c.unfit);
    if (!c.unfit.empty() && c.type == S_IFREG) {
      EXPECT_TRUE(err.Is(ErrPlantedFile()));
    }
  }
}

}  // namespace
}  // namespace kelvrin::trustedfs
