#include "internal/trustedfs/trusted_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/fifo_feeder.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::trustedfs {
namespace {

namespace fs = std::filesystem;
using kelvrin::testing::FifoFeeder;
using kelvrin::testing::ReadFile;
using kelvrin::testing::WriteFile;

constexpr uid_t kNobody = 65534;
// A uid that no account has: messages name it by number.
constexpr uid_t kNoName = 4242424;

// Another user's files need root (chown); so do the tests here, which
// otherwise have no second user to plant them.
class TrustedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "files of another user need root (chown)";
    ASSERT_EQ(mkdir(shared_.c_str(), 0755), 0);
    // Sticky and writable by all, as /tmp is; the folder is this user's.
    ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(nobodys_shared_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(nobodys_shared_.c_str(), 01777), 0);
    ASSERT_EQ(chown(nobodys_shared_.c_str(), kNobody, kNobody), 0);
  }
  // A file of `uid` holding "text of <name>".
  std::string File(const std::string& path, uid_t uid) {
    EXPECT_TRUE(WriteFile(path, "text of " + path));
    EXPECT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(chown(path.c_str(), uid, uid), 0);
    return path;
  }
  // A symbolic link of `uid` at `path` to `target`.
  std::string Link(const std::string& target, const std::string& path, uid_t uid) {
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(lchown(path.c_str(), uid, uid), 0);
    return path;
  }

  kelvrin::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string shared_ = tmp_.Join("shared");
  std::string nobodys_shared_ = tmp_.Join("nobodys-shared");
};

// What a trusted read takes and refuses: a regular file of this user or
// root, reached through links that another user cannot have planted.
// Nothing of a refused file is returned.
TEST_F(TrustedFileTest, ReadsOnlyRegularFilesOfThisUserOrRoot) {
  const std::string mine = File(dir_ + "/mine", 0);
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the path to read
    TrustedReadFailure failure;
    std::string error;  // with <P> for the path; empty: read
  } cases[] = {
      {"own file", [&] { return mine; }, TrustedReadFailure::kNone, ""},
      {"missing file", [&] { return dir_ + "/missing"; }, TrustedReadFailure::kMissing,
       "open <P>: no such file or directory"},
      {"folder", [&] { return dir_; }, TrustedReadFailure::kNotRegular, "open <P>: not a regular file"},
      {"another user's file", [&] { return File(dir_ + "/theirs", kNobody); }, TrustedReadFailure::kUntrusted,
       "open <P>: owned by nobody, not by this user or root"},
      {"a file of a uid with no name", [&] { return File(dir_ + "/unnamed", kNoName); },
       TrustedReadFailure::kUntrusted, "open <P>: owned by uid 4242424, not by this user or root"},
      {"own link to another user's file",
       [&] { return Link(File(dir_ + "/theirs2", kNobody), dir_ + "/link-to-theirs", 0); },
       TrustedReadFailure::kUntrusted, "open <P>: owned by nobody, not by this user or root"},
      {"another user's link to an own file in a shared folder",
       [&] { return Link(mine, shared_ + "/planted-link", kNobody); }, TrustedReadFailure::kUntrusted,
       "open <P>: a link owned by nobody, not by this user or root"},
      {"own link in a shared folder", [&] { return Link(mine, shared_ + "/own-link", 0); },
       TrustedReadFailure::kNone, ""},
      {"the shared folder's owner's link there", [&] { return Link(mine, nobodys_shared_ + "/link", kNobody); },
       TrustedReadFailure::kUntrusted,
       "open <P>: the folder " + nobodys_shared_ + " is owned by nobody, not by this user or root"},
      {"another user's link outside a shared folder", [&] { return Link(mine, dir_ + "/their-link", kNobody); },
       TrustedReadFailure::kUntrusted, "open <P>: a link owned by nobody, not by this user or root"},
      {"their link in the middle of the path",
       [&] { return Link(dir_, shared_ + "/proj", kNobody) + "/mine"; }, TrustedReadFailure::kUntrusted,
       "open <P>: the link " + shared_ + "/proj is owned by nobody, not by this user or root"},
      {"dangling link", [&] { return Link(dir_ + "/nowhere", dir_ + "/dangling", 0); },
       TrustedReadFailure::kMissing, "open <P>: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    TrustedReadFailure failure = TrustedReadFailure::kNone;
    auto got = ReadTrustedFile(path, &failure);
    EXPECT_EQ(failure, c.failure);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, "text of " + mine);
      continue;
    }
    ASSERT_FALSE(got.ok());
    std::string want = c.error;
    want.replace(want.find("<P>"), 3, path);
    EXPECT_EQ(got.error().message(), want);
    EXPECT_EQ(got.error().Is(ErrPlantedFile()), c.failure == TrustedReadFailure::kUntrusted);
  }
}

// A FIFO is refused without waiting for a writer and without reading it:
// the feeder hands its text to whatever opens it, so a read that waited
// would get that text here instead of hanging.
TEST_F(TrustedFileTest, FifoIsRefusedUnread) {
  const std::string path = dir_ + "/fifo";
  FifoFeeder fifo(path, "text of the FIFO");
  TrustedReadFailure failure = TrustedReadFailure::kNone;
  auto got = ReadTrustedFile(path, &failure);
  ASSERT_FALSE(got.ok()) << *got;
  EXPECT_EQ(failure, TrustedReadFailure::kNotRegular);
  EXPECT_EQ(got.error().message(), "open " + path + ": not a regular file");
}

// Root's files are trusted by every user: a user other than root reads
// root's file and refuses a third user's (in a child that became nobody).
TEST_F(TrustedFileTest, OtherUsersTrustRootsFiles) {
  const std::string roots = File(dir_ + "/roots", 0);
  const std::string thirds = File(dir_ + "/thirds", kNoName);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
    auto root_file = ReadTrustedFile(roots);
    if (!root_file.ok() || *root_file != "text of " + roots) _exit(11);
    auto third = ReadTrustedFile(thirds);
    if (third.ok() || third.error().message() != "open " + thirds + ": owned by uid 4242424, not by this user or root") {
      _exit(12);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not become nobody; 11: root's file refused; 12: "
                                       "a third user's file read";
}

// An open descriptor named by /dev/fd/N or /proc/self/fd/N is read as
// what it stands for: a file removed while open is read; a pipe is refused
// as one, and not as a missing file; nothing is written through either.
TEST_F(TrustedFileTest, AnOpenDescriptorIsReadAsWhatItStandsFor) {
  const std::string removed = File(dir_ + "/removed", 0);
  int file = open(removed.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_EQ(unlink(removed.c_str()), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  for (const std::string& at : {std::string("/dev/fd/"), std::string("/proc/self/fd/")}) {
    SCOPED_TRACE(at);
    const std::string of_file = at + std::to_string(file), of_pipe = at + std::to_string(pipe_fds[0]);
    auto got = ReadTrustedFile(of_file);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, "text of " + removed);
    TrustedReadFailure failure = TrustedReadFailure::kNone;
    auto piped = ReadTrustedFile(of_pipe, &failure);
    ASSERT_FALSE(piped.ok());
    EXPECT_EQ(failure, TrustedReadFailure::kUnnamed);
    EXPECT_EQ(piped.error().message(), "open " + of_pipe + ": a pipe, not a regular file");
    EXPECT_EQ(CheckWritePath(of_file).message(),
              "write " + of_file + ": an open file that has no name to write it by; name a file of your own");
    EXPECT_NE(CheckWritePath(of_pipe).message().find("a FIFO, not a regular file"), std::string::npos);
  }
  for (int fd : {file, pipe_fds[0], pipe_fds[1]}) close(fd);
}

// Another user swapping their file and their link at a name in a shared
// sticky folder while it is read: every read is refused naming them (or
// finds nothing there), never "too many levels of symbolic links", and
// never reads what either names.
TEST_F(TrustedFileTest, ALinkSwappedInWhileItIsReadIsNamedByItsOwner) {
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string name = shared_ + "/f", file = shared_ + "/f.file", link = shared_ + "/f.link";
  const std::string roots = File(dir_ + "/roots", 0);
  kelvrin::testing::Planter planter([&] {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) close(fd);
    rename(file.c_str(), name.c_str());
    symlink(roots.c_str(), link.c_str());
    rename(link.c_str(), name.c_str());
  });
  ASSERT_TRUE(planter.started());
  for (int i = 0; i < 3000; ++i) {
    TrustedReadFailure failure = TrustedReadFailure::kNone;
    auto got = ReadTrustedFile(name, &failure);
    ASSERT_FALSE(got.ok()) << "read " << *got;
    if (failure == TrustedReadFailure::kMissing) continue;
    ASSERT_EQ(failure, TrustedReadFailure::kUntrusted) << got.error().message();
    ASSERT_NE(got.error().message().find("owned by nobody"), std::string::npos) << got.error().message();
  }
}

// A file that is opened to be written (a database) is refused where
// another user may have planted it or a file beside it; elsewhere another
// user's file is theirs to share.
TEST_F(TrustedFileTest, SharedFolderFilesOfAnotherUserAreRefused) {
  const std::string mine = File(dir_ + "/mine.db", 0);
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the path to open
    std::string opened;                 // the path to open instead; empty: refused
    std::string error;                  // with <P> for the path
  } cases[] = {
      {"another user's file in a shared folder", [&] { return File(shared_ + "/theirs.db", kNobody); }, "",
       "open <P>: owned by nobody in a folder that all users can write"},
      {"another user's link in a shared folder", [&] { return Link(mine, shared_ + "/link.db", kNobody); }, "",
       "open <P>: a link owned by nobody, not by this user or root"},
      {"own link in a shared folder to another user's file there",
       [&] { return Link(File(shared_ + "/target.db", kNobody), shared_ + "/own-link.db", 0); }, "",
       "open <P>: owned by nobody in a folder that all users can write"},
      {"own file in a shared folder", [&] { return File(shared_ + "/mine.db", 0); }, shared_ + "/mine.db", ""},
      {"a file in another user's shared folder", [&] { return File(nobodys_shared_ + "/data.db", kNobody); }, "",
       "open <P>: the folder " + nobodys_shared_ + " is owned by nobody, not by this user or root"},
      {"nothing there yet", [&] { return shared_ + "/new.db"; }, shared_ + "/new.db", ""},
      {"own link in a shared folder", [&] { return Link(mine, shared_ + "/mine-link.db", 0); }, mine, ""},
      {"another user's file in a private folder", [&] { return File(dir_ + "/theirs.db", kNobody); },
       dir_ + "/theirs.db", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    auto got = CheckSharedFolderFile(path, {"-wal"});
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.opened);
      continue;
    }
    ASSERT_FALSE(got.ok()) << *got;
    std::string want = c.error;
    want.replace(want.find("<P>"), 3, path);
    EXPECT_EQ(got.error().message(), want);
    EXPECT_TRUE(got.error().Is(ErrPlantedFile()));
  }
  // A file beside an own one: the error names it.
  const std::string db = File(shared_ + "/with-log.db", 0);
  const std::string wal = File(db + "-wal", kNobody);
  auto got = CheckSharedFolderFile(db, {"-journal", "-wal"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "open " + wal + ": owned by nobody in a folder that all users can write");
}

TEST(OwnerNameTest, NamesTheUserOrTheNumber) {
  EXPECT_EQ(OwnerName(0), "root");
  EXPECT_EQ(OwnerName(kNoName), "uid 4242424");
}

}  // namespace
}  // namespace kelvrin::trustedfs
