#include "internal/trustedfs/path_trust.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/trustedfs/atomic_file.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/folder_writers_fixture.h"
#include "internal/trustedfs/file_lock.h"
#include "internal/trustedfs/trusted_file.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "internal/trustedfs/trustedfs_testing.h"

namespace kelvrin::trustedfs {
namespace {

using kelvrin::testing::WriteFile;

constexpr uid_t kNobody = 65534;

// In a child of its own: makes `group` and `passwd` the system's group and
// user databases, in a mount namespace of the child's own. "" once they are
// in place, else why the test is skipped ("skip: ...").
std::string MountUserDatabase(const std::string& group, const std::string& passwd) {
  if (unshare(CLONE_NEWNS) != 0) return "skip: unshare: " + std::string(std::strerror(errno));
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 ||
      mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
    return "skip: mount: " + std::string(std::strerror(errno));
  }
  return "";
}

// Folders and links of another user need root (chown), as does a device.
class PathTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "files of another user need root (chown)";
    Folder(own_, 0755, 0);
    Folder(theirs_, 0755, kNobody);
    Folder(open_, 0777, 0);
    Folder(sticky_, 01777, 0);
    Folder(group_, 0775, 0);
    ASSERT_TRUE(WriteFile(file_, "root's file"));
  }
  void Folder(const std::string& path, mode_t mode, uid_t uid) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), uid, uid), 0);
  }
  std::string Link(const std::string& target, const std::string& path, uid_t uid = 0) {
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    EXPECT_EQ(lchown(path.c_str(), uid, uid), 0);
    return path;
  }

  kelvrin::testing::TempDir tmp_;
  const std::string own_ = tmp_.Join("own");
  const std::string theirs_ = tmp_.Join("theirs");
  const std::string open_ = tmp_.Join("open");
  const std::string sticky_ = tmp_.Join("sticky");
  const std::string group_ = tmp_.Join("group");
  const std::string file_ = own_ + "/file";
};

// Every folder and link on the way counts, those of a link's target as it
// is followed too; a folder or link of this user or root passes, as do a
// sticky folder writable by all and a folder writable by its group.
TEST_F(PathTrustTest, WalksEveryFolderAndLinkOnTheWay) {
  using U = LinkWalk::Untrusted;
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the path to walk
    U kind;                             // kNone: not refused
    std::string part;                   // the refused part
    std::string path;                   // what the walk leads to (when not refused)
  } cases[] = {
      {"own file", [&] { return file_; }, U::kNone, "", file_},
      {"own link to an own file (dotfiles)", [&] { return Link(file_, group_ + "/dot"); }, U::kNone, "",
       file_},
      {"relative link with ..", [&] { return Link("../own/file", group_ + "/rel"); }, U::kNone, "",
       group_ + "/../own/file"},
      {"own file in a sticky folder", [&] { return sticky_ + "/mine"; }, U::kNone, "", sticky_ + "/mine"},
      {"nothing yet below a missing folder", [&] { return own_ + "/missing/x"; }, U::kNone, "",
       own_ + "/missing/x"},
      {"a file in their folder", [&] { return theirs_ + "/config.toml"; }, U::kFolder, theirs_, ""},
      {"their link (last part)", [&] { return Link(file_, sticky_ + "/their-link", kNobody); }, U::kLink,
       sticky_ + "/their-link", ""},
      {"their link outside a shared folder", [&] { return Link(file_, own_ + "/their-link", kNobody); },
       U::kLink, own_ + "/their-link", ""},
      {"their link in the middle, sticky folder",
       [&] { return Link(own_, sticky_ + "/proj", kNobody) + "/file"; }, U::kLink, sticky_ + "/proj", ""},
      {"own link in the middle into their folder",
       [&] { return Link(theirs_, own_ + "/to-theirs") + "/config.toml"; }, U::kFolder, theirs_, ""},
      {"own link in the middle, relative, into their folder",
       [&] { return Link("../theirs", own_ + "/rel-theirs") + "/config.toml"; }, U::kFolder,
       own_ + "/../theirs", ""},
      {"a file in a folder writable by all, not sticky", [&] { return open_ + "/config.toml"; },
       U::kOpenFolder, open_, ""},
      {"own link whose target is in such a folder", [&] { return Link(open_ + "/x", own_ + "/to-open"); },
       U::kOpenFolder, open_, ""},
      {"the root folder", [] { return std::string("/"); }, U::kNone, "", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    LinkWalk w = FollowLinks(path);
    EXPECT_EQ(w.kind, c.kind);
    if (c.kind != U::kNone) {
      EXPECT_EQ(w.outcome, LinkWalk::Outcome::kRefused);
      EXPECT_EQ(w.error, EACCES);
      EXPECT_EQ(w.part, c.part);
      EXPECT_FALSE(w.HoldsFolder());
      Error err = LinkWalkError(path, w);
      EXPECT_TRUE(err.Is(ErrPlantedFile()));
      continue;
    }
    EXPECT_NE(w.outcome, LinkWalk::Outcome::kRefused);
    EXPECT_EQ(w.path, c.path);
  }
}

// The texts of a refusal name the part and its owner.
TEST_F(PathTrustTest, RefusalsNameThePartAndItsOwner) {
  const std::string in_theirs = theirs_ + "/config.toml";
  const std::string their_link = Link(file_, sticky_ + "/link", kNobody);
  const std::string middle = Link(own_, sticky_ + "/proj", kNobody) + "/file";
  const std::string in_open = open_ + "/config.toml";
  EXPECT_EQ(LinkWalkError(in_theirs, FollowLinks(in_theirs)).message(),
            "open " + in_theirs + ": the folder " + theirs_ + " is owned by nobody, not by this user or root");
  EXPECT_EQ(LinkWalkError(their_link, FollowLinks(their_link)).message(),
            "open " + their_link + ": a link owned by nobody, not by this user or root");
  EXPECT_EQ(LinkWalkError(middle, FollowLinks(middle)).message(),
            "open " + middle + ": the link " + sticky_ + "/proj is owned by nobody, not by this user or root");
  EXPECT_EQ(LinkWalkError(in_open, FollowLinks(in_open)).message(),
            "open " + in_open + ": the folder " + open_ + " (owned by root) can be written by all users and is not sticky"
            "; take that write away (chmod go-w " + open_ + "), or keep kelvrin's files elsewhere");
  const std::string loop = Link("loop", own_ + "/loop");
  EXPECT_EQ(LinkWalkError(loop, FollowLinks(loop)).message(), "open " + loop + ": too many levels of symbolic links");

  // Their file or FIFO where the way goes on through a folder (.config in
  // a sticky home) is theirs, named with its owner, for a walk that reads
  // and one that makes folders alike; so is one asked for as a folder.
  ASSERT_TRUE(WriteFile(sticky_ + "/.config", "theirs"));
  ASSERT_EQ(chown((sticky_ + "/.config").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(mkfifo((sticky_ + "/.kelvrin").c_str(), 0644), 0);
  ASSERT_EQ(chown((sticky_ + "/.kelvrin").c_str(), kNobody, kNobody), 0);
  const std::string config = sticky_ + "/.config/kelvrin/config.toml";
  const std::string profiles = sticky_ + "/.kelvrin/profiles.json";
  for (mode_t make : {mode_t{0}, mode_t{0700}}) {
    LinkWalk w = FollowLinks(config, true, make);
    EXPECT_TRUE(trustedfs::testing::IsPlanted(w));
    EXPECT_EQ(LinkWalkError(config, w).message(),
              "open " + config + ": " + sticky_ + "/.config is a file owned by nobody, not a folder");
    EXPECT_EQ(LinkWalkError(profiles, FollowLinks(profiles, true, make)).message(),
              "open " + profiles + ": " + sticky_ + "/.kelvrin is a FIFO owned by nobody, not a folder");
  }
  auto folder = Folder::Open(sticky_ + "/.config", 0700);
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(folder.error().Is(ErrPlantedFile()));
  EXPECT_EQ(folder.error().message(),
            "open " + sticky_ + "/.config: " + sticky_ + "/.config is a file owned by nobody, not a folder");
  // This user's own file there is no plant: the way just ends.
  ASSERT_EQ(chown((sticky_ + "/.config").c_str(), 0, 0), 0);
  EXPECT_EQ(FollowLinks(config).outcome, LinkWalk::Outcome::kStopped);
}

// A folder that another user can write is refused on the way unless it is
// sticky, whoever lets them: all users, its group where the group can hold
// another user, or its ACL. A group no other user holds (a user's own
// private group) passes, and a sticky folder is shared, as /tmp is.
TEST_F(PathTrustTest, AFolderOtherUsersCanWriteIsRefusedUnlessSticky) {
  using U = LinkWalk::Untrusted;
  using folder_writers::AclEntry;
  const gid_t held = kNobody;  // nogroup: nobody's primary group
  const gid_t unheld = folder_writers::UnheldGid();
  constexpr uint16_t kAll = ACL_READ | ACL_WRITE | ACL_EXECUTE;
  constexpr uint16_t kReadOnly = ACL_READ | ACL_EXECUTE;
  struct Case {
    const char* name;
    mode_t mode;
    gid_t gid;
    std::vector<AclEntry> acl;  // none when empty
    U kind;                     // kNone: walked through
    bool shared;                // of a folder walked through
  } cases[] = {
      {"0775, a group another user holds", 0775, held, {}, U::kGroupFolder, false},
      {"2775, a group another user holds", 02775, held, {}, U::kGroupFolder, false},
      {"0775, a group no user holds (private)", 0775, unheld, {}, U::kNone, false},
      {"0770 root:root", 0770, 0, {}, U::kNone, false},
      {"0777", 0777, 0, {}, U::kOpenFolder, false},
      {"1775 sticky, a group another user holds", 01775, held, {}, U::kNone, true},
      {"1777 sticky", 01777, 0, {}, U::kNone, true},
      {"0755 with an ACL letting nobody write",
       0755,
       unheld,
       {{ACL_USER_OBJ, kAll}, {ACL_USER, kAll, kNobody}, {ACL_GROUP_OBJ, kReadOnly}, {ACL_MASK, kAll},
        {ACL_OTHER, kReadOnly}},
       U::kAclFolder,
       false},
      {"an ACL letting a group another user holds write",
       0755,
       unheld,
       {{ACL_USER_OBJ, kAll}, {ACL_GROUP_OBJ, kReadOnly}, {ACL_GROUP, kAll, held}, {ACL_MASK, kAll},
        {ACL_OTHER, kReadOnly}},
       U::kAclFolder,
       false},
      {"an ACL whose own group entry lets a held group write",
       0755,
       held,
       {{ACL_USER_OBJ, kAll}, {ACL_USER, kAll, 0}, {ACL_GROUP_OBJ, kAll}, {ACL_MASK, kAll}, {ACL_OTHER, kReadOnly}},
       U::kGroupFolder,
       false},
      {"an ACL letting root and a private group write",
       0755,
       unheld,
       {{ACL_USER_OBJ, kAll}, {ACL_USER, kAll, 0}, {ACL_GROUP_OBJ, kReadOnly}, {ACL_GROUP, kAll, unheld},
        {ACL_MASK, kAll}, {ACL_OTHER, kReadOnly}},
       U::kNone,
       false},
      {"an ACL letting nobody write, its mask not",
       0755,
       unheld,
       {{ACL_USER_OBJ, kAll}, {ACL_USER, kAll, kNobody}, {ACL_GROUP_OBJ, kReadOnly}, {ACL_MASK, kReadOnly},
        {ACL_OTHER, kReadOnly}},
       U::kNone,
       false},
      {"sticky, an ACL letting nobody write",
       01755,
       unheld,
       {{ACL_USER_OBJ, kAll}, {ACL_USER, kAll, kNobody}, {ACL_GROUP_OBJ, kReadOnly}, {ACL_MASK, kAll},
        {ACL_OTHER, kReadOnly}},
       U::kNone,
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string leaf(1, 'w');  // (not "w" + ...: GCC 12 warns falsely of an overlap)
    leaf += std::to_string(n++);
    const std::string dir = tmp_.Join(leaf);
    Folder(dir, c.mode, 0);
    ASSERT_EQ(chown(dir.c_str(), 0, c.gid), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    if (!c.acl.empty()) {
      if (!folder_writers::SetAccessAcl(dir, c.acl)) GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
    }
    const std::string path = dir + "/config.toml";
    const LinkWalk w = FollowLinks(path);
    EXPECT_EQ(w.kind, c.kind);
    EXPECT_EQ(trustedfs::testing::IsPlanted(w), c.kind != U::kNone);
    // Entered as a subfolder, it is held to the same rule.
    auto parent = trustedfs::Folder::Open(tmp_.path());
    ASSERT_TRUE(parent.ok()) << parent.error().message();
    auto sub = parent->Sub(std::filesystem::path(dir).filename().string());
    EXPECT_EQ(sub.ok(), c.kind == U::kNone);
    if (c.kind != U::kNone) {
      EXPECT_TRUE(!sub.ok() && sub.error().Is(ErrPlantedFile()));
      continue;
    }
    auto opened = trustedfs::Folder::Open(dir);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->Shared(), c.shared);
  }

  // The refusals name the group, or the ACL.
  const std::string by_group = tmp_.Join("w0/config.toml");
  EXPECT_EQ(LinkWalkError(by_group, FollowLinks(by_group)).message(),
            "open " + by_group + ": the folder " + tmp_.Join("w0") +
                " (owned by root) can be written by its group nogroup, which other users can hold, and is not sticky"
                "; take that write away (chmod g-w " + tmp_.Join("w0") + "), or keep kelvrin's files elsewhere");
  const std::string by_acl = tmp_.Join("w7/config.toml");
  EXPECT_EQ(LinkWalkError(by_acl, FollowLinks(by_acl)).message(),
            "open " + by_acl + ": the folder " + tmp_.Join("w7") +
                " (owned by root) can be written by other users through its ACL and is not sticky"
                "; take that write away (chmod g-w " + tmp_.Join("w7") + "), or keep kelvrin's files elsewhere");
  // Each carries its remedy, so no other is added to it.
  EXPECT_TRUE(LinkWalkError(by_acl, FollowLinks(by_acl)).Is(ErrWritableByOthers()));
  EXPECT_EQ(WithOwnHomeRemedy(LinkWalkError(by_group, FollowLinks(by_group))).message(),
            LinkWalkError(by_group, FollowLinks(by_group)).message());
}

// A group can hold another user when the group database lists one as its
// member (by a name the user database knows by another uid, or does not
// know), or the user database gives one it as their primary group. Run
// with databases of the test's own, bound over the system's in a mount
// namespace of a child.
TEST_F(PathTrustTest, AGroupHoldsAnotherUserByItsMembersOrTheirPrimaryGroup) {
  const gid_t base = folder_writers::UnheldGid();
  const std::string group = tmp_.Join("etc-group"), passwd = tmp_.Join("etc-passwd");
  ASSERT_TRUE(WriteFile(group, "root:x:0:\n"
                               "lists-nobody:x:" + std::to_string(base) + ":nobody\n"
                               "lists-root:x:" + std::to_string(base + 1) + ":root\n"
                               "lists-a-stranger:x:" + std::to_string(base + 2) + ":no-such-user\n"
                               "alice:x:" + std::to_string(base + 3) + ":\n"
                               "shared-primary:x:" + std::to_string(base + 4) + ":\n"));
  ASSERT_TRUE(WriteFile(passwd, "root:x:0:0:root:/root:/bin/sh\n"
                                "nobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n"
                                "bob:x:47001:" + std::to_string(base + 4) + ":bob:/home/bob:/bin/sh\n"));
  const std::string said = kelvrin::testing::RunInChild([&]() -> std::string {
    if (std::string skip = MountUserDatabase(group, passwd); !skip.empty()) return skip;
    // Other databases: another command, as far as the answers go.
    ForgetGroupAnswers();
    std::string out;
    const struct {
      gid_t gid;
      bool holds;
    } rows[] = {{base, true}, {base + 1, false}, {base + 2, true}, {base + 3, false}, {base + 4, true},
                {base + 5, false}, {0, false}};
    for (const auto& r : rows) {
      if (GroupHoldsOtherUser(r.gid) != r.holds) out += "gid " + std::to_string(r.gid) + " wrong; ";
    }
    return out;
  });
  if (said.starts_with("skip")) GTEST_SKIP() << said;
  EXPECT_EQ(said, "");
}

// The group rule reads the user database once per command, however many
// walks and groups ask: 100,000 users, a home of 0775 with its owner's
// private group walked as often as a save walks it, and many groups asked
// twice each, read it once; a new command reads it again.
TEST_F(PathTrustTest, TheUserDatabaseIsReadOncePerCommand) {
  const gid_t base = folder_writers::UnheldGid();
  const std::string group = tmp_.Join("etc-group"), passwd = tmp_.Join("etc-passwd");
  std::string users = "root:x:0:0:root:/root:/bin/sh\n";
  for (int i = 0; i < 100000; ++i) {
    users += 'u';
    users += std::to_string(i);
    users += ":x:";
    users += std::to_string(100000 + i);
    users += ':';
    users += std::to_string(200000 + i);
    users += "::/home/u:/bin/sh\n";
  }
  ASSERT_TRUE(WriteFile(passwd, users));
  ASSERT_TRUE(WriteFile(group, "root:x:0:\nprivate:x:" + std::to_string(base) + ":\n"));
  const std::string home = tmp_.Join("home");
  ASSERT_EQ(mkdir(home.c_str(), 0775), 0);
  ASSERT_EQ(chown(home.c_str(), 0, base), 0);
  ASSERT_EQ(chmod(home.c_str(), 0775), 0);
  const std::string said = kelvrin::testing::RunInChild([&]() -> std::string {
    if (std::string skip = MountUserDatabase(group, passwd); !skip.empty()) return skip;
    ForgetGroupAnswers();
    const int before = UserDatabaseReads();
    for (int walk = 0; walk < 7; ++walk) {
      LinkWalk w = FollowLinks(home + "/.config/kelvrin/config.toml");
      if (w.outcome == LinkWalk::Outcome::kRefused) return "the private group was refused";
    }
    for (int round = 0; round < 2; ++round) {
      for (gid_t gid = base + 1; gid < base + 50; ++gid) {
        if (GroupHoldsOtherUser(gid)) return "gid " + std::to_string(gid) + " holds no one";
      }
      if (!GroupHoldsOtherUser(200000 + 99999)) return "the last user's primary group was missed";
    }
    if (UserDatabaseReads() != before + 1) return "read " + std::to_string(UserDatabaseReads() - before) + " times";
    ForgetGroupAnswers();
    if (!GroupHoldsOtherUser(200000) || UserDatabaseReads() != before + 2) return "not read again";
    return "";
  });
  if (said.starts_with("skip")) GTEST_SKIP() << said;
  EXPECT_EQ(said, "");
}

// A relative path is walked from the working folder, whose own way counts:
// a file named relatively inside their folder is refused, and the part is
// named as the system names the folder.
TEST_F(PathTrustTest, RelativePathsCountTheWorkingFolder) {
  ASSERT_TRUE(WriteFile(own_ + "/rel", "x"));
  std::string said = kelvrin::testing::RunInChild([&]() -> std::string {
    if (chdir(theirs_.c_str()) != 0) return "chdir failed";
    LinkWalk w = FollowLinks("config.toml");
    if (w.kind != LinkWalk::Untrusted::kFolder || w.part != theirs_) return "theirs: " + w.part;
    if (chdir(own_.c_str()) != 0) return "chdir failed";
    LinkWalk mine = FollowLinks("rel");
    if (!mine.Reached() || mine.name != "rel" || mine.path != "rel") return "own refused";
    LinkWalk up = FollowLinks("../theirs/x");
    if (up.kind != LinkWalk::Untrusted::kFolder || up.part != "../theirs") return "up: " + up.part;
    return "";
  });
  EXPECT_EQ(said, "");
}

// A write through a link goes only to a regular file or to nothing yet:
// a link to a device, a FIFO, a socket or a folder is refused, and so is
// such a file at the path itself. A link that the write replaces (not
// followed) passes.
TEST_F(PathTrustTest, WritesOnlyThroughLinksToRegularFiles) {
  const std::string null_copy = own_ + "/null";
  ASSERT_EQ(mknod(null_copy.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  const std::string fifo = own_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = own_ + "/sock";
  ASSERT_EQ(mknod(sock.c_str(), S_IFSOCK | 0600, 0), 0);
  struct Case {
    const char* name;
    std::string path;
    bool follow_last;
    std::string error;  // empty: passes
  } cases[] = {
      {"link to a device", Link(null_copy, group_ + "/c1"), true,
       "write " + group_ + "/c1: a link to " + null_copy + ", which is a character device, not a regular file"},
      {"link to a FIFO", Link(fifo, group_ + "/c2"), true,
       "write " + group_ + "/c2: a link to " + fifo + ", which is a FIFO, not a regular file"},
      {"link to a socket", Link(sock, group_ + "/c3"), true,
       "write " + group_ + "/c3: a link to " + sock + ", which is a socket, not a regular file"},
      {"link to a folder", Link(own_, group_ + "/c4"), true,
       "write " + group_ + "/c4: a link to " + own_ + ", which is a folder, not a regular file"},
      {"a chain of links to a device", Link(group_ + "/c1", group_ + "/c5"), true,
       "write " + group_ + "/c5: a link to " + null_copy + ", which is a character device, not a regular file"},
      {"a device itself", null_copy, true, "write " + null_copy + ": a character device, not a regular file"},
      {"link to a regular file", Link(file_, group_ + "/c6"), true, ""},
      {"link to nothing yet", Link(own_ + "/new", group_ + "/c7"), true, ""},
      {"link to a device, replaced", group_ + "/c1", false, ""},
      {"their link, replaced in a folder of root's", Link(null_copy, own_ + "/their", kNobody), false, ""},
      {"a file in their folder, replaced", theirs_ + "/x", false,
       "open " + theirs_ + "/x: the folder " + theirs_ + " is owned by nobody, not by this user or root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = CheckWritePath(c.path, c.follow_last);
    EXPECT_EQ(err.message(), c.error);
  }
}

// A write in place (here through a link to a file not made yet) opens the
// file without waiting and writes it only when its descriptor shows a
// regular file: a FIFO or a device put there after the checks is refused,
// whether a reader holds the FIFO or not, and receives nothing; the copy
// of the new content made beside it goes.
TEST_F(PathTrustTest, TheWriteInPlaceTakesNoFifoOrDevicePutThereMeanwhile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& at)> put;
  } cases[] = {
      {"FIFO without a reader", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
      {"FIFO with a reader", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
      {"character device",
       [](const std::string& at) { ASSERT_EQ(mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = own_ + "/target" + std::to_string(n);
    const std::string link = Link(target, group_ + "/link" + std::to_string(n++));
    int reader = -1;
    AtomicWriteOptions how;
    how.in_place_step = [&](std::string_view step) {
      if (step != "rename") return 0;
      c.put(target);
      if (std::string_view(c.name) == "FIFO with a reader") reader = open(target.c_str(), O_RDONLY | O_NONBLOCK);
      return 0;
    };
    Error err = WriteFileAtomic(link, "secret = 1\n", 0600, how);
    EXPECT_EQ(err.message(), "open " + target + ": not a regular file");
    if (reader >= 0) {
      char buf[16];
      EXPECT_EQ(read(reader, buf, sizeof buf), 0) << "nothing written into the FIFO";
      close(reader);
    }
    struct stat st {};
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
    // Nothing else beside it: the copy of the new content went.
    for (const auto& e : std::filesystem::directory_iterator(own_)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "file" || name.starts_with("target")) << name;
    }
  }
}

// A walk for a write makes the missing folders from the folder before each
// (through a link's target too) and walks on into them; a folder another
// user made where one was missing (in a sticky folder) is refused, never
// written into. The writers act in the folder the walk opened.
TEST_F(PathTrustTest, AWalkForAWriteMakesTheMissingFoldersAndRefusesTheirs) {
  // Through a link of root's to a folder not made yet.
  Link(own_ + "/dots", own_ + "/link");
  LinkWalk w = FollowLinks(own_ + "/link/a/b/file", true, 0700);
  ASSERT_EQ(w.outcome, LinkWalk::Outcome::kMissing) << LinkWalkError(own_, w).message();
  EXPECT_TRUE(w.HoldsFolder());
  EXPECT_EQ(w.name, "file");
  struct stat st {};
  ASSERT_EQ(stat((own_ + "/dots/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(FollowLinks(own_ + "/none/file").HoldsFolder()) << "nothing is made without a mode";
  EXPECT_FALSE(std::filesystem::exists(own_ + "/none"));

  // Their folder in a sticky folder, where this write would make one.
  Folder(sticky_ + "/d", 0777, kNobody);
  for (const std::string& path : {sticky_ + "/d/c.toml", sticky_ + "/d/e/c.toml"}) {
    SCOPED_TRACE(path);
    Error err = WriteFileAtomic(path, "secret = 1\n", 0600, AtomicWriteOptions{.make_folders = 0700});
    EXPECT_EQ(err.message(), "open " + path + ": the folder " + sticky_ + "/d is owned by nobody, not by this user or root");
    EXPECT_TRUE(err.Is(ErrPlantedFile()));
    EXPECT_TRUE(std::filesystem::is_empty(sticky_ + "/d"));
    auto lock = LockFile(path, LockWait{.make_folder = 0700});
    EXPECT_FALSE(lock.ok());
    EXPECT_FALSE(trustedfs::testing::LockFilePath(path).ok()) << "no lock file on a way that is refused";
    EXPECT_TRUE(std::filesystem::is_empty(sticky_ + "/d"));
  }
}

// A relative path is walked from the working folder, whose own way is
// walked first: where that way cannot be seen (its path cannot be had, or
// a folder on it cannot be searched by this user), the walk refuses, and
// nothing is written there.
TEST_F(PathTrustTest, AWorkingFolderWhoseWayCannotBeSeenIsRefused) {
  struct Case {
    const char* name;
    std::string want;  // the refusal, after "open c.toml: cannot check the way to it at "
  } cases[] = {
      {"removed", ".: no such file or directory"},
      {"under a folder this user cannot search", own_ + "/closed/in: permission denied"},
  };
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);  // nobody gets to the folder
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string closed = own_ + "/closed", in = closed + "/in";
    Folder(closed, 0755, 0);
    Folder(in, 0777, kNobody);  // theirs, writable by all: were it walked, refused too
    const bool removed = std::string_view(c.name) == "removed";
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // As nobody, in the folder; it then becomes what the case says.
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0 || chdir(in.c_str()) != 0) _exit(10);
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(11);
      LinkWalk w = FollowLinks("c.toml");
      const std::string want = "open c.toml: cannot check the way to it at " + c.want;
      if (LinkWalkError("c.toml", w).message() != want) _exit(12);
      if (WriteFileAtomic("c.toml", "secret = 1\n", 0600).message() != want) _exit(13);
      if (access("c.toml", F_OK) == 0) _exit(14);
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child could not get into its folder";
    if (removed) {
      ASSERT_EQ(rmdir(in.c_str()), 0);
    } else {
      ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
    }
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    close(ready[0]);
    close(go[1]);
    std::filesystem::remove_all(closed);
  }
}

// The one removal of a name: only while it still holds the descriptor's
// file.
// Every way a walk ends is one outcome, with the errno where one says why:
// what a caller reads off a walk is that outcome, never a mix of flags.
TEST_F(PathTrustTest, EveryWalkEndsInOneOutcome) {
  using O = LinkWalk::Outcome;
  Link(own_ + "/loop", own_ + "/loop");
  ASSERT_TRUE(WriteFile(own_ + "/plain", "x"));
  struct Case {
    const char* name;
    std::string path;
    mode_t make;  // folders made on the way (0: none)
    O outcome;
    int error;
    bool folder_open;  // the walk hands over the folder that holds the last part
  } cases[] = {
      {"a file", file_, 0, O::kReached, 0, true},
      {"a folder itself", own_, 0, O::kReached, 0, true},
      {"only the last part missing", own_ + "/none", 0, O::kMissing, 0, true},
      {"a folder on the way missing", own_ + "/none/file", 0, O::kWayMissing, 0, false},
      {"an empty path", "", 0, O::kWayMissing, 0, false},
      {"a file on the way", own_ + "/plain/file", 0, O::kStopped, ENOTDIR, false},
      {"a loop", own_ + "/loop", 0, O::kRefused, ELOOP, false},
      {"their folder", theirs_ + "/x", 0, O::kRefused, EACCES, false},
      {"a file where a folder is to be made", own_ + "/plain/file", 0700, O::kUnmade, ENOTDIR, false},
      {"missing folders made", own_ + "/a/b/file", 0700, O::kMissing, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkWalk w = FollowLinks(c.path, true, c.make);
    EXPECT_EQ(w.outcome, c.outcome);
    EXPECT_EQ(w.error, c.error);
    EXPECT_EQ(w.HoldsFolder(), c.folder_open);
    EXPECT_EQ(w.Reached(), c.outcome == O::kReached);
    EXPECT_EQ(static_cast<bool>(LinkWalkError(c.path, w)), c.outcome == O::kRefused);
    EXPECT_EQ(static_cast<bool>(UnfinishedWalkError(c.path, w)), c.outcome == O::kUnmade);
  }
}

TEST_F(PathTrustTest, RemoveIfSameRemovesOnlyTheFileItHolds) {
  auto folder = Folder::Open(own_);
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(rename(file_.c_str(), (own_ + "/aside").c_str()), 0);
  ASSERT_TRUE(WriteFile(file_, "another file"));
  auto other = folder->RemoveIfSame("file", fd);
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_FALSE(*other);
  EXPECT_TRUE(std::filesystem::exists(file_));
  auto same = folder->RemoveIfSame("aside", fd);
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_TRUE(*same);
  EXPECT_FALSE(std::filesystem::exists(own_ + "/aside"));
  auto gone = folder->RemoveIfSame("aside", fd);
  ASSERT_TRUE(gone.ok()) << gone.error().message();
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(folder->Sync());
  close(fd);
}

// Root refused over another user's folder (their HOME) is told to run
// with its own HOME; another user cannot do that with sudo, and is told to
// set HOME to their own.
TEST_F(PathTrustTest, TheRemedyForAnotherUsersHomeFitsWhoRuns) {
  EXPECT_EQ(OwnHomeRemedy(), "run with your own HOME (sudo -H)");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
    _exit(OwnHomeRemedy() == "set HOME to your own home folder" ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
}  // namespace kelvrin::trustedfs
