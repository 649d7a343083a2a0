#include "internal/trustedfs/remove_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/trustedfs/path_trust.h"
#include "tests/support/child.h"
#include "tests/support/deep_trees.h"
#include "tests/support/other_user.h"
#include "tests/support/small_stack.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::trustedfs {
namespace {

namespace fs = std::filesystem;
using kelvrin::testing::FolderChainDepth;
using kelvrin::testing::LinkTarget;
using kelvrin::testing::ListDir;
using kelvrin::testing::MakeFolderChain;
using kelvrin::testing::ReadFile;
using kelvrin::testing::WriteFile;

// `prefix` and the number `i` (built by appending: GCC 12 warns falsely of
// a literal joined with a temporary string).
std::string Numbered(const char* prefix, int i) {
  std::string out = prefix;
  out += std::to_string(i);
  return out;
}

// A file named `name` holding `content` in the folder open as `dir`.
bool FileAt(int dir, const char* name, const std::string& content) {
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return close(fd) == 0 && written;
}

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
    EXPECT_EQ(ListDir(outside_ + "/folder"), std::vector<std::string>{"kept"});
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

// Trees of every shape go whole, however deep or wide, while the removal
// may open only four descriptors beyond those the test holds, on a stack
// of 256 KiB: no descriptor is held per level, nothing recurses per level,
// and no link in the tree is followed.
TEST_F(RemoveTreeTest, TreesOfAnyDepthAndWidthGoWithFewDescriptorsAndNoLinkFollowed) {
  // Links to what is outside, to the tree itself and to the folders above.
  auto links = [this](int dir) {
    return symlinkat((outside_ + "/folder").c_str(), dir, "to-folder") == 0 &&
           symlinkat((outside_ + "/file").c_str(), dir, "to-file") == 0 &&
           symlinkat(tree_.c_str(), dir, "to-tree") == 0 && symlinkat("..", dir, "up") == 0 &&
           symlinkat(".", dir, "here") == 0;
  };
  struct Case {
    const char* name;
    std::function<bool()> make;
  } cases[] = {
      {"a chain of 1,000 folders, a file and links in each",
       [&] {
         return MakeFolderChain(tree_, 1000, "d", [&](int dir, int) { return FileAt(dir, "f", "x") && links(dir); });
       }},
      {"a chain of 3,000 empty folders",
       [&] { return MakeFolderChain(tree_, 3000); }},
      {"a wide folder: 2,000 files, 200 folders of 3 files, links",
       [&] {
         if (!MakeFolderChain(tree_, 0)) return false;
         int dir = open(tree_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         bool ok = dir >= 0 && links(dir);
         for (int i = 0; ok && i < 2000; i++) ok = FileAt(dir, Numbered("file-", i).c_str(), "x");
         for (int i = 0; ok && i < 200; i++) {
           const std::string sub = Numbered("sub-", i);
           ok = mkdirat(dir, sub.c_str(), 0755) == 0;
           int fd = ok ? openat(dir, sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
           for (int j = 0; ok && j < 3; j++) ok = fd >= 0 && FileAt(fd, Numbered("f", j).c_str(), "x");
           if (fd >= 0) close(fd);
         }
         if (dir >= 0) close(dir);
         return ok;
       }},
      {"a comb: 300 levels, each with 10 files and a chain of 3 folders beside",
       [&] {
         return MakeFolderChain(tree_, 300, "d", [&](int dir, int) {
           bool ok = true;
           for (int i = 0; ok && i < 10; i++) ok = FileAt(dir, Numbered("f", i).c_str(), "x");
           for (const char* part : {"e", "e/e", "e/e/e"}) ok = ok && mkdirat(dir, part, 0700) == 0;
           return ok && FileAt(dir, "e/e/e/f", "x") && symlinkat("../../..", dir, "e/e/e/up") == 0;
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.make());
    std::vector<int> held = kelvrin::testing::OpenDescriptors();
    ASSERT_FALSE(held.empty());
    Error err;
    {
      kelvrin::testing::DescriptorLimit few(static_cast<rlim_t>(*std::max_element(held.begin(), held.end()) + 1 + 4));
      ASSERT_TRUE(few.set());
      ASSERT_TRUE(kelvrin::testing::RunOnSmallStack([&] { err = RemovePath(tree_, RemoveKind::kTree); }));
    }
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree_)));
    ExpectOutsideWhole();
    EXPECT_EQ(ListDir(outside_), (std::vector<std::string>{"file", "folder"}));
  }
}

// Another user (or a program of this one) moves or swaps folders of the
// tree while it is removed, at the moment the removal enters a given
// folder. The removal never acts in a folder it did not come down
// through: a name swapped for a link before it is entered goes as a link;
// a folder above moved elsewhere, or the emptied folder's name taken by
// another, ends the removal, said so, and what stands outside the tree
// stays whole.
TEST_F(RemoveTreeTest, AFolderMovedOrSwappedMidRemovalIsNeverLeftForOutside) {
  const std::string a = tree_ + "/a", b = a + "/b", c = b + "/c";
  const std::string moved = outside_ + "/moved";
  const std::string moved_text = ": moved or replaced during the removal";
  struct Case {
    const char* name;
    std::string at;                // the folder entered when it happens
    std::function<void()> swap;    // what happens then
    std::string said;              // the removal's error
    std::function<void()> expect;  // what stands after
  } cases[] = {
      {"a folder above moved outside, a link to outside in its place", c,
       [&] {
         ASSERT_EQ(rename(a.c_str(), moved.c_str()), 0);
         ASSERT_EQ(symlink((outside_ + "/folder").c_str(), a.c_str()), 0);
       },
       "remove " + a + moved_text,
       [&] {
         // Emptied where it went (it is the tree's), never climbed out of.
         EXPECT_EQ(ListDir(moved), std::vector<std::string>{});
         EXPECT_EQ(LinkTarget(a), outside_ + "/folder");
       }},
      {"a folder below swapped for a link before it is entered", a,
       [&] {
         ASSERT_EQ(rename(b.c_str(), moved.c_str()), 0);
         ASSERT_EQ(symlink((outside_ + "/folder").c_str(), b.c_str()), 0);
       },
       "",
       [&] {
         EXPECT_FALSE(fs::exists(fs::symlink_status(tree_)));
         EXPECT_EQ(ReadFile(moved + "/fb"), "x") << "a folder never entered keeps what it holds";
         EXPECT_EQ(ReadFile(moved + "/c/fc"), "x");
       }},
      {"the emptied folder's name taken by another folder", b,
       [&] {
         ASSERT_EQ(rename(b.c_str(), (a + "/b-old").c_str()), 0);
         ASSERT_TRUE(WriteFile(b + "/theirs", "theirs"));
       },
       "remove " + b + moved_text,
       [&] {
         EXPECT_EQ(ReadFile(b + "/theirs"), "theirs");
         EXPECT_EQ(ListDir(a + "/b-old"), std::vector<std::string>{});
       }},
      {"the removed folder itself swapped for a link", tree_,
       [&] {
         ASSERT_EQ(rename(tree_.c_str(), moved.c_str()), 0);
         ASSERT_EQ(symlink((outside_ + "/folder").c_str(), tree_.c_str()), 0);
       },
       "remove " + tree_ + moved_text,
       [&] {
         EXPECT_EQ(LinkTarget(tree_), outside_ + "/folder");
         EXPECT_EQ(ListDir(moved), std::vector<std::string>{});
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::create_directories(c);
    ASSERT_TRUE(WriteFile(a + "/fa", "x"));
    ASSERT_TRUE(WriteFile(b + "/fb", "x"));
    ASSERT_TRUE(WriteFile(c + "/fc", "x"));
    ASSERT_TRUE(WriteFile(tree_ + "/z", "x"));
    int happened = 0;
    detail::SetEnteredFolderHook([&](const std::string& folder) {
      if (folder == k.at && happened++ == 0) k.swap();
    });
    Error err = RemovePath(tree_, RemoveKind::kTree);
    detail::SetEnteredFolderHook(nullptr);
    EXPECT_EQ(happened, 1);
    EXPECT_EQ(err.message(), k.said);
    k.expect();
    ExpectOutsideWhole();
    // Gone for the next case (a link at the tree's name goes as a link).
    std::error_code ec;
    fs::remove_all(tree_, ec);
    fs::remove_all(moved, ec);
  }
}

// A name that cannot be removed stops nothing else: everything else goes,
// down to the bottom of a deep chain, and the first such name is said.
TEST_F(RemoveTreeTest, WhatCannotBeRemovedIsNamedAndTheRestGoes) {
  if (geteuid() != 0) GTEST_SKIP() << "a tree of another user needs root (chown)";
  constexpr int kDepth = 300, kLocked = 120;
  std::string locked = tree_;
  for (int i = 0; i < kLocked; i++) locked += "/d";
  locked += "/locked";
  ASSERT_TRUE(MakeFolderChain(tree_, kDepth, "d", [&](int dir, int level) {
    bool ok = FileAt(dir, "f", "x") && fchown(dir, kelvrin::testing::kNobody, kelvrin::testing::kNobody) == 0;
    if (ok && level == kLocked) {
      // A folder nobody cannot write to, with a file in it.
      ok = mkdirat(dir, "locked", 0755) == 0 && symlinkat("..", dir, "locked/up") == 0 &&
           fchownat(dir, "locked", kelvrin::testing::kNobody, kelvrin::testing::kNobody, 0) == 0 &&
           fchmodat(dir, "locked", 0555, 0) == 0;
    }
    return ok;
  }));
  ASSERT_EQ(chown(tree_.c_str(), kelvrin::testing::kNobody, kelvrin::testing::kNobody), 0);
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);  // nobody's way to the tree
  const std::string said = kelvrin::testing::RunAsUser(
      kelvrin::testing::kNobody, [&] { return RemovePath(tree_, RemoveKind::kTree).message(); });
  if (said.starts_with("skip: ")) GTEST_SKIP() << said;
  EXPECT_EQ(said, "remove " + locked + "/up: permission denied");
  // Left: the chain down to the locked folder, each level holding only the
  // next (the locked folder at the last), and the link in it.
  EXPECT_EQ(FolderChainDepth(tree_), kLocked);
  EXPECT_EQ(ListDir(locked.substr(0, locked.size() - 7)), std::vector<std::string>{"locked"});
  EXPECT_EQ(ListDir(locked), std::vector<std::string>{"up"});
  EXPECT_EQ(ListDir(tree_), std::vector<std::string>{"d"});
  ExpectOutsideWhole();
  chmod(locked.c_str(), 0755);
}

// A folder kept through a link is emptied only where the walk would follow
// the link, through the folder the link leads to (opened once from the
// link's folder): the link and that folder stay, the links in it go as
// links and what they name stays. A link to no folder, or along a way that
// all users can change, is not followed, and nothing goes.
TEST_F(RemoveTreeTest, ALinkedFolderIsEmptiedOnlyWhereTheWalkFollowsTheLink) {
  enum class Where { kOwnFolder, kThroughOpenFolder, kFile, kNothing, kNoLink };
  struct Case {
    const char* name;
    Where where;
    LinkedFolder want;
  };
  const Case cases[] = {
      {"a link to a folder of this user's", Where::kOwnFolder, LinkedFolder::kEmptied},
      {"a link through a folder all users can write", Where::kThroughOpenFolder, LinkedFolder::kNotFollowed},
      {"a link to a file", Where::kFile, LinkedFolder::kNotFollowed},
      {"a link to nothing", Where::kNothing, LinkedFolder::kNotFollowed},
      {"a folder, not a link", Where::kNoLink, LinkedFolder::kNotALink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvrin::testing::TempDir at;
    const std::string parent = at.Join("parent"), open = at.Join("open");
    const std::string target = c.where == Where::kThroughOpenFolder ? open + "/target" : at.Join("target");
    fs::create_directories(parent);
    fs::create_directories(target + "/sub");
    ASSERT_TRUE(WriteFile(target + "/entry", "x"));
    ASSERT_TRUE(WriteFile(target + "/sub/deep", "x"));
    fs::create_directory_symlink(outside_ + "/folder", target + "/inner");
    if (c.where == Where::kThroughOpenFolder) {
      ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    }
    const std::string link = parent + "/linked";
    switch (c.where) {
      case Where::kOwnFolder:
      case Where::kThroughOpenFolder:
        fs::create_directory_symlink(target, link);
        break;
      case Where::kFile:
        fs::create_symlink(target + "/entry", link);
        break;
      case Where::kNothing:
        fs::create_symlink(at.Join("missing"), link);
        break;
      case Where::kNoLink:
        fs::create_directory(link);
        ASSERT_TRUE(WriteFile(link + "/entry", "x"));
        break;
    }
    auto folder = Folder::Open(parent);
    ASSERT_TRUE(folder.ok()) << folder.error().message();
    EXPECT_EQ(EmptyLinkedFolder(*folder, "linked", link), c.want);
    const std::vector<std::string> whole = {"entry", "inner", "sub"};
    EXPECT_EQ(ListDir(target), c.want == LinkedFolder::kEmptied ? std::vector<std::string>{} : whole);
    EXPECT_TRUE(fs::is_symlink(link) || c.where == Where::kNoLink) << "the link stays";
    if (c.where == Where::kNoLink) {
      EXPECT_EQ(ListDir(link), std::vector<std::string>{"entry"});
    }
    if (c.where == Where::kThroughOpenFolder) chmod(open.c_str(), 0755);
    ExpectOutsideWhole();
  }
}

// A name as long as a name can be, told apart by `i`.
std::string LongName(const char* prefix, int i) {
  std::string name = Numbered(prefix, i);
  name.resize(NAME_MAX, 'x');
  return name;
}

// Sets the hook of the names RemoveEveryName reads for the test's time.
class NamesReadHook {
 public:
  explicit NamesReadHook(std::function<void(const std::vector<FolderName>&)> hook) {
    detail::SetNamesReadHook(std::move(hook));
  }
  ~NamesReadHook() { detail::SetNamesReadHook(nullptr); }
  NamesReadHook(const NamesReadHook&) = delete;
  NamesReadHook& operator=(const NamesReadHook&) = delete;
};

// A folder of more names than one reading holds, each as long as a name
// can be, is emptied a batch at a time: no reading gives more than a batch,
// and each comes after all that the readings before it gave went. A folder
// among them goes with all it holds, a link as itself.
TEST_F(RemoveTreeTest, EveryNameGoesABatchAtATime) {
  constexpr int kFiles = 3 * static_cast<int>(kNamesRemovedAtOnce) + 7;
  const std::string dir = tmp_.Join("many");
  fs::create_directories(dir + "/sub/deeper");
  ASSERT_TRUE(WriteFile(dir + "/sub/deeper/f", "x"));
  fs::create_directory_symlink(outside_ + "/folder", dir + "/to-folder");
  for (int i = 0; i < kFiles; i++) ASSERT_TRUE(WriteFile(dir + "/" + LongName("f", i), ""));
  const size_t total = kFiles + 2;

  auto folder = Folder::Open(dir);
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  std::vector<size_t> batches;
  size_t gone = 0;
  NamesReadHook hook([&](const std::vector<FolderName>& names) {
    EXPECT_EQ(ListDir(dir).size(), total - gone) << "read before what was read last went";
    batches.push_back(names.size());
    gone += names.size();
  });
  RemoveEveryName(*folder);

  EXPECT_EQ(ListDir(dir), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(dir)) << "the folder stays";
  ExpectOutsideWhole();
  EXPECT_EQ(gone, total);
  ASSERT_GE(batches.size(), 4u);
  EXPECT_LE(*std::max_element(batches.begin(), batches.end()), kNamesRemovedAtOnce);
}

// Names that cannot be removed (folders whose files this user may not
// remove), more than one reading holds, are each tried once: the rest of
// the folder goes all the same, and the removal ends with them left.
TEST_F(RemoveTreeTest, NamesThatCannotBeRemovedAreTriedOnceAndTheRestGoes) {
  constexpr int kLocked = static_cast<int>(kNamesRemovedAtOnce) + 7;
  constexpr int kFiles = 2 * static_cast<int>(kNamesRemovedAtOnce) + 7;
  const bool root = geteuid() == 0;
  const std::string dir = tmp_.Join("some-stay");
  fs::create_directories(dir);
  std::vector<std::string> locked;
  for (int i = 0; i < kLocked; i++) {
    locked.push_back(LongName("locked", i));
    const std::string sub = dir + "/" + locked.back();
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(sub + "/kept", "x"));
    if (root) {
      ASSERT_EQ(chown((sub + "/kept").c_str(), kelvrin::testing::kNobody, kelvrin::testing::kNobody), 0);
      ASSERT_EQ(chown(sub.c_str(), kelvrin::testing::kNobody, kelvrin::testing::kNobody), 0);
    }
    ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
  }
  for (int i = 0; i < kFiles; i++) ASSERT_TRUE(WriteFile(dir + "/" + LongName("f", i), ""));
  if (root) {
    // As another user, whom the folders' modes bind.
    ASSERT_EQ(chown(dir.c_str(), kelvrin::testing::kNobody, kelvrin::testing::kNobody), 0);
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  }

  // What the removal read, told back from the process that ran it: the
  // names read more than once, and how many were read.
  auto empty = [&]() -> std::string {
    auto folder = Folder::Open(dir);
    if (!folder.ok()) return folder.error().message();
    std::unordered_set<std::string> seen;
    size_t again = 0;
    NamesReadHook hook([&](const std::vector<FolderName>& names) {
      for (const FolderName& n : names) again += seen.insert(n.name).second ? 0 : 1;
    });
    RemoveEveryName(*folder);
    return "read " + std::to_string(seen.size()) + ", again " + std::to_string(again);
  };
  const std::string said = root ? kelvrin::testing::RunAsUser(kelvrin::testing::kNobody, empty) : empty();
  for (const std::string& name : locked) chmod((dir + "/" + name).c_str(), 0755);
  if (said.starts_with("skip: ")) GTEST_SKIP() << said;

  EXPECT_EQ(said, "read " + std::to_string(kLocked + kFiles) + ", again 0");
  std::vector<std::string> left = ListDir(dir);
  std::sort(locked.begin(), locked.end());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, locked) << "every file went, every folder that could not be emptied stayed";
}

}  // namespace
}  // namespace kelvrin::trustedfs
