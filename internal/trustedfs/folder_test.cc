#include "internal/trustedfs/folder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "internal/trustedfs/atomic_file.h"
#include "internal/trustedfs/errors.h"
#include "internal/trustedfs/folder_access.h"
#include "internal/trustedfs/folder_writers_fixture.h"
#include "internal/trustedfs/remove_tree.h"
#include "internal/trustedfs/trusted_file.h"
#include "tests/support/child.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::trustedfs {
namespace {

using kelvrin::testing::FileExists;
using kelvrin::testing::ListDir;
using kelvrin::testing::WriteFile;

using kelvrin::testing::kNobody;

// Makes the kernel refuse the system call `nr` with `err` in this process
// from now on (a seccomp filter: for a child, never the test itself).
bool RefuseSyscall(long nr, int err) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(err)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "folders of another user need root (chown)";
    MakeFolder(shared_, 01777, 0);
    MakeFolder(private_, 0700, 0);
  }
  void MakeFolder(const std::string& path, mode_t mode, uid_t uid) {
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
TEST_F(FolderTest, MakesMissingFoldersFromTheWalkedOnes) {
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
    auto folder = Folder::Open(c.dir, 0750);
    ASSERT_TRUE(folder.ok()) << folder.error().message();
    struct stat st {};
    ASSERT_EQ(stat(c.made.c_str(), &st), 0);
    EXPECT_EQ(folder->status().st_ino, st.st_ino);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The descriptor's own path reaches the same folder.
    struct stat via {};
    ASSERT_EQ(stat(folder->FdPath().c_str(), &via), 0);
    EXPECT_EQ(via.st_ino, st.st_ino);
  }
  // Without a mode nothing is made.
  auto missing = Folder::Open(private_ + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + private_ + "/none: no such file or directory");
  EXPECT_FALSE(FileExists(private_ + "/none"));
}

// Another user's folder or link at a name in a shared folder (put there
// before the walk, or between the walk and the make) is refused, and
// nothing is made where their link points.
TEST_F(FolderTest, RefusesWhatAnotherUserPutOnTheWay) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string dir;
    std::string refusal;
  } cases[] = {
      {"their folder", [&] { MakeFolder(shared_ + "/d", 0755, kNobody); }, shared_ + "/d/sub",
       "open " + shared_ + "/d/sub: the folder " + shared_ + "/d is owned by nobody, not by this user or root"},
      {"their folder at the end", [&] { MakeFolder(shared_ + "/e", 0777, kNobody); }, shared_ + "/e",
       "open " + shared_ + "/e: the folder " + shared_ + "/e is owned by nobody, not by this user or root"},
      {"their link to a private folder", [&] { Link(private_, shared_ + "/l", kNobody); }, shared_ + "/l/kelvrin",
       "open " + shared_ + "/l/kelvrin: the link " + shared_ + "/l is owned by nobody, not by this user or root"},
      {"an own folder writable by all, not sticky", [&] { MakeFolder(shared_ + "/o", 0777, 0); }, shared_ + "/o",
       "open " + shared_ + "/o: the folder " + shared_ + "/o (owned by root) can be written by all users and is "
       "not sticky; take that write away (chmod go-w " + shared_ + "/o), or keep kelvrin's files elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    ASSERT_FALSE(HasFatalFailure());
    auto folder = Folder::Open(c.dir, 0700);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message(), c.refusal);
    EXPECT_TRUE(ListDir(private_).empty());
  }
  ASSERT_TRUE(WriteFile(shared_ + "/f", "a file"));
  auto file = Folder::Open(shared_ + "/f", 0700);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "open " + shared_ + "/f: not a folder");
}

// Another user making their folder, and their link to a private folder, at
// a name in a shared folder and taking it away again, while this user
// opens a folder below that name and makes what is missing: each open
// holds a folder of this user's in a folder of this user's, or is refused
// naming them (or the name kept changing); nothing is ever made in their
// folder or where their link leads.
TEST_F(FolderTest, AFolderMadeWhileTheyPlayWithTheNameIsOwnOrRefused) {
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
    auto folder = Folder::Open(sub, 0700);
    struct stat at {};
    if (folder.ok()) {
      struct stat up {};
      ASSERT_EQ(fstatat(detail::FdOf(*folder), "..", &up, AT_SYMLINK_NOFOLLOW), 0);
      EXPECT_EQ(up.st_uid, 0u) << "made in a folder that is not root's";
      EXPECT_EQ(folder->status().st_uid, 0u);
      // Root's folder at the name cannot be taken away by them: the path
      // still leads to the folder held.
      ASSERT_EQ(stat(sub.c_str(), &at), 0);
      EXPECT_EQ(at.st_ino, folder->status().st_ino);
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
TEST_F(FolderTest, AFolderThatCannotBeMadeIsNamed) {
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(private_.c_str(), 0755), 0);
  const std::string want = "mkdir " + private_ + "/x: permission denied";
  EXPECT_TRUE(kelvrin::testing::AsNobody([&] {
    auto folder = Folder::Open(private_ + "/x/y", 0700);
    return !folder.ok() && folder.error().message() == want;
  })) << "as nobody, in root's folder: " << want;
  EXPECT_TRUE(ListDir(private_).empty());
}

// A file found in the folder is fit to open only when it is a regular file
// whose owner the rule allows: for what the program trusts, this user's or
// root's; for the cache, this user's alone; for a file the user keeps, in a
// shared folder, this user's or the folder owner's with one name.
TEST_F(FolderTest, TellsWhichFilesAreUnfit) {
  auto shared = Folder::Open(shared_);
  auto own = Folder::Open(private_);
  ASSERT_TRUE(shared.ok() && own.ok());
  const std::string in_shared = "open " + shared_ + "/x: ", in_own = "open " + private_ + "/x: ";
  struct Case {
    const char* name;
    const Folder* folder;
    Fit fit;
    uid_t owner;
    nlink_t links;
    mode_t type;
    std::string unfit;  // "" when fit
  } cases[] = {
      {"own file in a shared folder", &*shared, Fit::kNotPlanted, 0, 1, S_IFREG, ""},
      {"their file in a shared folder", &*shared, Fit::kNotPlanted, kNobody, 1, S_IFREG,
       in_shared + "owned by nobody in a folder that all users can write"},
      {"own file with two names in a shared folder", &*shared, Fit::kNotPlanted, 0, 2, S_IFREG,
       in_shared + "the file has 2 names, in a folder that all users can write"},
      {"own file with two names in an own folder", &*own, Fit::kNotPlanted, 0, 2, S_IFREG, ""},
      {"their file in an own folder, kept by the user", &*own, Fit::kNotPlanted, kNobody, 1, S_IFREG, ""},
      {"a FIFO", &*own, Fit::kNotPlanted, 0, 1, S_IFIFO, in_own + "not a regular file"},
      {"root's file, trusted", &*own, Fit::kThisUserOrRoot, 0, 2, S_IFREG, ""},
      {"their file, trusted", &*own, Fit::kThisUserOrRoot, kNobody, 1, S_IFREG,
       in_own + "owned by nobody, not by this user or root"},
      {"a folder, trusted", &*own, Fit::kThisUserOrRoot, 0, 1, S_IFDIR, in_own + "not a regular file"},
      {"their file, cached", &*own, Fit::kThisUser, kNobody, 1, S_IFREG, in_own + "owned by nobody, not by this user"},
      {"a device, cached", &*own, Fit::kThisUser, 0, 1, S_IFCHR, in_own + "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    st.st_uid = c.owner;
    st.st_nlink = c.links;
    st.st_mode = c.type | 0644;
    Error err = c.folder->Unfit("x", st, c.fit);
    EXPECT_EQ(err.message(), c.unfit);
    if (!c.unfit.empty() && c.type == S_IFREG) {
      EXPECT_TRUE(err.Is(ErrPlantedFile()));
    }
  }
}

// The one rule for a file holds for every Fit, read through an open file
// or judged by its status alone: a file that other users can write (by
// its mode, by a group that can hold another user, or through an ACL) and
// a file with a second name in a folder where others can make names are
// refused, each with what to do; a group that holds no other user, and an
// ACL whose mask takes write away, pass.
TEST_F(FolderTest, RefusesAFileOthersCanWriteOrNamedTwiceWhereOthersCanMakeNames) {
  using folder_writers::AclEntry;
  constexpr uint16_t kRw = ACL_READ | ACL_WRITE, kR = ACL_READ;
  const gid_t unheld = folder_writers::UnheldGid();
  auto shared = Folder::Open(shared_);
  auto own = Folder::Open(private_);
  ASSERT_TRUE(shared.ok() && own.ok());
  const std::string remedy = "; take that write away: chmod go-w ";
  struct Case {
    const char* name;
    const Folder* folder;
    mode_t mode;
    gid_t gid;
    std::vector<AclEntry> acl;
    bool second_name;
    std::string refusal;  // after "open <path>: "; "" when fit
  } cases[] = {
      {"0600", &*own, 0600, 0, {}, false, ""},
      {"0646, all users", &*own, 0646, 0, {}, false, "the file (owned by root) can be written by all users"},
      {"0664, another user's group", &*own, 0664, kNobody, {}, false,
       "the file (owned by root) can be written by its group nogroup, which other users can hold"},
      {"0664, root's group", &*own, 0664, 0, {}, false, ""},
      {"0664, a group no user holds", &*own, 0664, unheld, {}, false, ""},
      {"an ACL letting nobody write", &*own, 0644, 0,
       {{ACL_USER_OBJ, kRw}, {ACL_USER, kRw, kNobody}, {ACL_GROUP_OBJ, kR}, {ACL_MASK, kRw}, {ACL_OTHER, kR}}, false,
       "the file (owned by root) can be written by other users through its ACL"},
      {"an ACL whose mask takes nobody's write away", &*own, 0644, 0,
       {{ACL_USER_OBJ, kRw}, {ACL_USER, kRw, kNobody}, {ACL_GROUP_OBJ, kR}, {ACL_MASK, kR}, {ACL_OTHER, kR}}, false,
       ""},
      {"a second name in an own folder", &*own, 0600, 0, {}, true, ""},
      {"a second name in a shared folder", &*shared, 0600, 0, {}, true,
       "the file has 2 names, in a folder that all users can write"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name(1, 'f');
    name += std::to_string(n++);
    const std::string path = c.folder->Shown(name);
    ASSERT_TRUE(WriteFile(path, "base_url = \"https://example.com\"\n"));
    ASSERT_EQ(chown(path.c_str(), 0, c.gid), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (!c.acl.empty() && !folder_writers::SetAccessAcl(path, c.acl)) {
      GTEST_SKIP() << "no ACLs here";
    }
    if (c.second_name) {
      ASSERT_EQ(link(path.c_str(), (path + ".other").c_str()), 0);
    }
    std::string want;
    if (!c.refusal.empty()) {
      want = "open " + path + ": " + c.refusal;
      if (!c.second_name) want += remedy + path;
    }
    for (Fit fit : {Fit::kThisUserOrRoot, Fit::kThisUser, Fit::kNotPlanted}) {
      SCOPED_TRACE(static_cast<int>(fit));
      auto read = c.folder->ReadFile(name, 4096, fit);
      EXPECT_EQ(read.ok() ? "" : read.error().message(), want);
      struct stat st {};
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      Error judged = c.folder->Unfit(name, st, fit);
      EXPECT_EQ(judged.message(), want);
      if (!want.empty()) {
        EXPECT_TRUE(judged.Is(ErrPlantedFile()));
        EXPECT_EQ(judged.Is(ErrWritableByOthers()), !c.second_name);
      }
    }
    // The trusted read, as the configuration and profiles are read.
    TrustedReadFailure failure;
    auto trusted = ReadTrustedFile(path, &failure);
    EXPECT_EQ(trusted.ok() ? "" : trusted.error().message(), want);
    if (!want.empty()) {
      EXPECT_EQ(failure, TrustedReadFailure::kUntrusted);
    }
  }
}

// What a checked folder does with the names in it: a fit file is read, what
// is not fit or is a link is refused without being followed, a file is
// replaced whole (a link at the name replaced, never followed), new files
// and folders never go over what is there, and a subfolder is entered only
// when it is one and checked.
TEST_F(FolderTest, ActsOnlyOnWhatItHolds) {
  ASSERT_TRUE(WriteFile(private_ + "/plain", "content"));
  ASSERT_TRUE(WriteFile(private_ + "/outside", "not to be touched"));
  Link(private_ + "/outside", private_ + "/link", 0);
  Link(private_ + "/outside", private_ + "/theirs", kNobody);
  ASSERT_EQ(mkfifo((private_ + "/fifo").c_str(), 0600), 0);
  MakeFolder(private_ + "/sub", 0700, 0);
  MakeFolder(private_ + "/open", 0777, 0);
  MakeFolder(private_ + "/their-sub", 0700, kNobody);
  auto dir = Folder::Open(private_);
  ASSERT_TRUE(dir.ok()) << dir.error().message();

  auto read = dir->ReadFile("plain", 100, Fit::kThisUserOrRoot);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, "content");
  auto big = dir->ReadFile("plain", 3, Fit::kThisUserOrRoot);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "read " + private_ + "/plain: file too large");
  auto link = dir->ReadFile("link", 100, Fit::kThisUserOrRoot);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().message(), "open " + private_ + "/link: a symbolic link, not a regular file");
  EXPECT_TRUE(link.error().Is(ErrLinkAtName()));
  auto theirs = dir->ReadFile("theirs", 100, Fit::kThisUserOrRoot);
  ASSERT_FALSE(theirs.ok());
  EXPECT_TRUE(theirs.error().Is(ErrPlantedFile())) << theirs.error().message();
  auto fifo = dir->ReadFile("fifo", 100, Fit::kThisUserOrRoot);  // never waits for a writer
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message(), "open " + private_ + "/fifo: not a regular file");

  ASSERT_FALSE(ReplaceFileIn(*dir, "link", "new", 0640));
  struct stat st {};
  ASSERT_EQ(lstat((private_ + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(kelvrin::testing::ReadFile(private_ + "/outside"), "not to be touched");
  EXPECT_EQ(kelvrin::testing::ReadFile(private_ + "/link"), "new");

  auto again = dir->CreateFile("plain", 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "open " + private_ + "/plain: file exists");
  auto made = dir->MakeSub("sub", 0700);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "mkdir " + private_ + "/sub: file exists");

  EXPECT_TRUE(dir->Sub("sub").ok());
  struct {
    const char* name;
    std::string refusal;
  } subs[] = {
      {"link", "open " + private_ + "/link: not a folder"},
      {"plain", "open " + private_ + "/plain: not a folder"},
      {"open", "open " + private_ + "/open: the folder " + private_ + "/open (owned by root) can be written by all "
               "users and is not sticky; take that write away (chmod go-w " + private_ + "/open), or keep kelvrin's "
               "files elsewhere"},
      {"their-sub", "open " + private_ + "/their-sub: the folder " + private_ +
                        "/their-sub is owned by nobody, not by this user or root"},
  };
  for (const auto& c : subs) {
    SCOPED_TRACE(c.name);
    auto sub = dir->Sub(c.name);
    ASSERT_FALSE(sub.ok());
    EXPECT_EQ(sub.error().message(), c.refusal);
    // What is no folder is told as the walk tells it; a folder refused for
    // who can change it is not.
    EXPECT_EQ(sub.error().Is(ErrNotFolder()), c.refusal.ends_with("not a folder"));
  }
  auto fresh = dir->Sub("fresh", 0700);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_EQ(fresh->path(), private_ + "/fresh");
  ASSERT_FALSE(ReplaceFileIn(*fresh, "f", "x", 0600));
  ASSERT_FALSE(RemoveTree(*dir, "fresh"));
  EXPECT_FALSE(FileExists(private_ + "/fresh"));
  EXPECT_EQ(kelvrin::testing::ReadFile(private_ + "/outside"), "not to be touched");
}

// Every act of a folder that can fail fails one way: an error that reads
// "<verb> <path>: <reason>" with the path it acted on, carrying the errno
// the system gave (a missing name Is() ErrNoSuchFile as well, and only
// that). Each act is driven where it must fail: a name missing, a name
// taken, a folder this user cannot write (as nobody, in root's folder), or
// a call the kernel refuses (a seccomp filter), each in a child of its own.
TEST_F(FolderTest, EveryActThatFailsNamesItsPathAndItsErrno) {
  const std::string& p = private_;
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(p.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(p + "/a", "a"));
  ASSERT_TRUE(WriteFile(p + "/b", "b"));
  MakeFolder(p + "/sub", 0755, 0);
  MakeFolder(p + "/locked", 0700, 0);
  auto dir = Folder::Open(p);
  auto sub = Folder::Open(p + "/sub");
  auto locked = Folder::Open(p + "/locked");
  ASSERT_TRUE(dir.ok() && sub.ok() && locked.ok());
  const Folder& d = *dir;
  enum class Where { kAsRoot, kAsNobody, kRefused };
  struct Case {
    const char* name;
    Where where;
    std::function<Error()> act;
    std::string want;  // the message, or what it starts with (ending in ": ")
    int err;
    long refused = -1;  // the call refused (kRefused), with `err`
  } cases[] = {
      {"Open: missing", Where::kAsRoot, [&] { return Folder::Open(p + "/none").error(); },
       "open " + p + "/none: no such file or directory", ENOENT},
      {"Sub: missing", Where::kAsRoot, [&] { return d.Sub("none").error(); },
       "open " + p + "/none: no such file or directory", ENOENT},
      {"Sub: a file", Where::kAsRoot, [&] { return d.Sub("a").error(); }, "open " + p + "/a: not a folder", ENOTDIR},
      {"MakeSub: taken", Where::kAsRoot, [&] { return d.MakeSub("sub", 0700).error(); },
       "mkdir " + p + "/sub: file exists", EEXIST},
      {"MakeTempSub: cannot write", Where::kAsNobody, [&] { return d.MakeTempSub(".t-").error(); },
       "create temporary directory in " + p + ": permission denied", EACCES},
      {"Dup: refused", Where::kRefused, [&] { return d.Dup().error(); }, "open " + p + ": too many open files",
       EMFILE, SYS_fcntl},
      {"OpenFile: missing", Where::kAsRoot, [&] { return d.OpenFile("none", Fit::kThisUser).error(); },
       "open " + p + "/none: no such file or directory", ENOENT},
      {"OpenToAppend: cannot write", Where::kAsNobody,
       [&] { return d.OpenToAppend("new", 0600, Fit::kThisUser).error(); }, "open " + p + "/new: permission denied",
       EACCES},
      {"ReadFile: missing", Where::kAsRoot, [&] { return d.ReadFile("none", 10, Fit::kThisUser).error(); },
       "open " + p + "/none: no such file or directory", ENOENT},
      {"MakeLink: taken", Where::kAsRoot, [&] { return d.MakeLink("a", "target"); },
       "symlink target " + p + "/a: file exists", EEXIST},
      {"SetMode: missing", Where::kAsRoot, [&] { return d.SetMode("none", 0600); },
       "chmod " + p + "/none: no such file or directory", ENOENT},
      {"ReadLink: not a link", Where::kAsRoot, [&] { return d.ReadLink("a").error(); },
       "readlink " + p + "/a: invalid argument", EINVAL},
      {"Stat: missing", Where::kAsRoot, [&] { return d.Stat("none").error(); },
       "stat " + p + "/none: no such file or directory", ENOENT},
      {"CreateFile: taken", Where::kAsRoot, [&] { return d.CreateFile("a", 0600).error(); },
       "open " + p + "/a: file exists", EEXIST},
      {"CreateUserFile: cannot write", Where::kAsNobody, [&] { return d.CreateUserFile("new", 0600).error(); },
       "open " + p + "/new: permission denied", EACCES},
      {"ReplaceFile: cannot write", Where::kAsNobody, [&] { return ReplaceFileIn(d, "a", "new", 0600); },
       "creating temporary file in " + p + ": ", EACCES},
      {"CreateUnnamedFile: cannot write", Where::kAsNobody,
       [&] { return d.CreateUnnamedFile(".u-", "").error(); }, "create temporary file in " + p + ": permission denied",
       EACCES},
      {"OpenLockFile: taken, exclusive", Where::kAsRoot, [&] { return d.OpenLockFile("a", true).error(); },
       "open " + p + "/a: file exists", EEXIST},
      {"OpenLockFile: cannot write", Where::kAsNobody, [&] { return d.OpenLockFile("new", false).error(); },
       "open " + p + "/new: permission denied", EACCES},
      {"List: cannot read", Where::kAsNobody, [&] { return locked->List().error(); },
       "read " + p + "/locked: permission denied", EACCES},
      {"Rename: missing", Where::kAsRoot, [&] { return d.Rename("none", "x"); },
       "rename " + p + "/none " + p + "/x: no such file or directory", ENOENT},
      {"RenameToNew: taken", Where::kAsRoot, [&] { return d.RenameToNew("a", "b"); },
       "rename " + p + "/a " + p + "/b: file exists", EEXIST},
      {"RenameInto: cannot write", Where::kAsNobody, [&] { return d.RenameInto("a", *sub, "a"); },
       "rename " + p + "/a " + p + "/sub/a: permission denied", EACCES},
      {"Remove: cannot write", Where::kAsNobody, [&] { return d.Remove("a"); },
       "remove " + p + "/a: permission denied", EACCES},
      {"RemoveTree: cannot write", Where::kAsNobody, [&] { return RemoveTree(d, "sub"); },
       "remove " + p + "/sub: permission denied", EACCES},
      {"RemoveIfSame: cannot write", Where::kAsNobody,
       [&] {
         auto fd = d.OpenFile("a", Fit::kThisUserOrRoot);
         return fd.ok() ? d.RemoveIfSame("a", fd->get()).error() : fd.error();
       },
       "remove " + p + "/a: permission denied", EACCES},
      {"Sync: refused", Where::kRefused, [&] { return d.Sync(); }, "sync " + p + ": input/output error", EIO,
       SYS_fsync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The errno, whether it is a missing name, and the message, a line
    // each.
    const std::string said = kelvrin::testing::RunInChild([&]() -> std::string {
      if (c.where == Where::kAsNobody && !kelvrin::testing::BecomeNobody()) return "cannot become nobody";
      if (c.where == Where::kRefused && !RefuseSyscall(c.refused, c.err)) return "cannot refuse the call";
      const Error err = c.act();
      return std::to_string(ErrnoOf(err)) + "\n" + (err.Is(ErrNoSuchFile()) ? "missing" : "there") + "\n" +
             err.message();
    });
    const size_t first = said.find('\n'), second = said.find('\n', first + 1);
    ASSERT_NE(second, std::string::npos) << said;
    const std::string message = said.substr(second + 1);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.want)) << message;
    } else {
      EXPECT_EQ(message, c.want);
    }
    EXPECT_EQ(said.substr(0, first), std::to_string(c.err)) << message;
    EXPECT_EQ(said.substr(first + 1, second - first - 1), c.err == ENOENT ? "missing" : "there") << message;
  }
  // Nothing was acted on where the acts failed.
  EXPECT_EQ(kelvrin::testing::ReadFile(p + "/a"), "a");
  EXPECT_EQ(kelvrin::testing::ReadFile(p + "/b"), "b");
  EXPECT_TRUE(FileExists(p + "/sub"));
}

// A new file that cannot be given its mode does not stay: in a child whose
// fchmod the kernel refuses (a seccomp filter), CreateFile fails with the
// refusal and leaves no file behind.
TEST(FolderCreateFileTest, LeavesNoFileWhoseModeCannotBeSet) {
  kelvrin::testing::TempDir tmp;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto dir = Folder::Open(tmp.path());
    if (!dir.ok()) _exit(3);
    if (!RefuseSyscall(SYS_fchmod, EPERM)) _exit(4);
    auto file = dir->CreateFile("made", 0640);
    if (file.ok()) _exit(1);
    _exit(file.error().message() == "chmod " + tmp.Join("made") + ": operation not permitted" ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 1: made despite the refusal; 2: another error; 3, 4: no folder, no filter.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(FileExists(tmp.Join("made")));
}

// Linked goes by the status its caller found at the name: a link's leads
// to the folder the link names; anything else's is refused as no link,
// even where the name leads to a folder all the same.
TEST(FolderLinkedTest, GoesByTheStatusFoundAtTheName) {
  kelvrin::testing::TempDir tmp;
  ASSERT_EQ(mkdir(tmp.Join("target").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(tmp.Join("plain").c_str(), 0700), 0);
  ASSERT_EQ(symlink(tmp.Join("target").c_str(), tmp.Join("link").c_str()), 0);
  auto dir = Folder::Open(tmp.path());
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  auto link = dir->Stat("link");
  ASSERT_TRUE(link.ok()) << link.error().message();
  auto linked = dir->Linked("link", *link, tmp.Join("link"));
  ASSERT_TRUE(linked.ok()) << linked.error().message();
  struct stat target {};
  ASSERT_EQ(stat(tmp.Join("target").c_str(), &target), 0);
  EXPECT_EQ(linked->status().st_ino, target.st_ino);
  EXPECT_EQ(linked->path(), tmp.Join("link"));

  auto plain = dir->Stat("plain");
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  auto refused = dir->Linked("plain", *plain, tmp.Join("plain"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "open " + tmp.Join("plain") + ": not a symbolic link");
}

}  // namespace
}  // namespace kelvrin::trustedfs
