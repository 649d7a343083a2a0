/*
 * Tests FolderNames and ListFolderNames on real temporary folders: every name is listed, links are
 * given as their own names, the caller's descriptor (plain or O_PATH) stays open and can be listed
 * again, the limit is kept, a position carries over to a second reader, and a descriptor that is
 * no folder reports its errno.
 */
#include "internal/trustedfs/folder_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/fd.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::trustedfs {
namespace {

namespace fs = std::filesystem;

// "n" and the number `i` (built by appending: GCC 12 warns falsely of a
// literal joined with a temporary string).
std::string Numbered(int i) {
  std::string out = "n";
  out += std::to_string(i);
  return out;
}

// Names only, sorted, since the listing gives them in the file system's own order.
std::vector<std::string> Sorted(const std::vector<FolderName>& names) {
  std::vector<std::string> out;
  for (const FolderName& n : names) out.push_back(n.name);
  std::sort(out.begin(), out.end());
  return out;
}

// O_EXCL: each name must be new; a failed create records a fatal failure and returns from Touch.
void Touch(const fs::path& p) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << p;
  close(fd);
}

struct Case {
  const char* what;
  std::function<void(const fs::path&)> make;
  std::vector<std::string> want;  // sorted
};

// Sorted the same way as Sorted sorts a listing, so the two compare directly.
std::vector<std::string> ManyNames() {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; i++) out.push_back(Numbered(i));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FolderNamesTest, ListsEveryNameAndLeavesTheDescriptorUsable) {
  const Case cases[] = {
      {"empty folder", [](const fs::path&) {}, {}},
      {"many names",
       [](const fs::path& d) {
         for (const std::string& n : ManyNames()) Touch(d / n);
       },
       ManyNames()},
      {"a link to a folder, not followed",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         Touch(d / "real" / "inside");
         fs::create_directory_symlink(d / "real", d / "link");
       },
       {"link", "real"}},
      {"a dangling link",
       [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "dangling"); },
       {"dangling"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kelvrin::testing::TempDir tmp;
    const fs::path dir = fs::path(tmp.path()) / "d";
    fs::create_directory(dir);
    c.make(dir);
    // Both a readable descriptor and an O_PATH one: ListFolderNames reopens "." itself, so either
    // must list.
    for (int flags : {O_RDONLY | O_DIRECTORY, O_PATH | O_DIRECTORY}) {
      base::OwnedFd fd(open(dir.c_str(), flags | O_CLOEXEC));
      ASSERT_GE(fd.get(), 0);
      std::vector<FolderName> names;
      ASSERT_EQ(ListFolderNames(fd.get(), &names), 0);
      EXPECT_EQ(Sorted(names), c.want);
      for (const FolderName& n : names) {
        if (n.name == "link" || n.name == "dangling") {
          // Some file systems give no type, so DT_UNKNOWN passes too; a followed link would show
          // as a folder instead.
          EXPECT_TRUE(n.type == DT_LNK || n.type == DT_UNKNOWN);
        }
      }
      // The caller's descriptor is still open, of the same folder, and a
      // second listing from it reads all again.
      struct stat st {};
      ASSERT_EQ(fstatat(fd.get(), "", &st, AT_EMPTY_PATH), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      std::vector<FolderName> again;
      ASSERT_EQ(ListFolderNames(fd.get(), &again), 0);
      EXPECT_EQ(Sorted(again), c.want);
    }
  }
}

TEST(FolderNamesTest, ReadsNoMoreThanTheLimit) {
  kelvrin::testing::TempDir tmp;
  const fs::path dir(tmp.path());
  // Ten names, limit 3: the loop stops at read == 3 before calling Next again, so the error stays
  // 0.
  for (int i = 0; i < 10; i++) Touch(dir / Numbered(i));
  base::OwnedFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<FolderName> names;
  ASSERT_EQ(ListFolderNames(fd.get(), &names, 3), 0);
  EXPECT_EQ(names.size(), 3u);
}

TEST(FolderNamesTest, ResumesFromAPositionAndRewinds) {
  kelvrin::testing::TempDir tmp;
  const fs::path dir(tmp.path());
  for (int i = 0; i < 5; i++) Touch(dir / Numbered(i));
  base::OwnedFd fd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  FolderNames reader(fd.get());
  ASSERT_TRUE(reader.opened());
  FolderName n;
  std::vector<std::string> first;
  ASSERT_TRUE(reader.Next(&n));
  first.push_back(n.name);
  ASSERT_TRUE(reader.Next(&n));
  first.push_back(n.name);
  // After two names, so the remaining three follow this position.
  const long at = reader.Tell();
  std::vector<std::string> rest;
  while (reader.Next(&n)) rest.push_back(n.name);
  EXPECT_EQ(reader.error(), 0);
  EXPECT_EQ(first.size() + rest.size(), 5u);

  // A second reader on the same folder; the test expects the first reader's Tell value to resume
  // it at the same name.
  FolderNames later(fd.get());
  later.Seek(at);
  std::vector<std::string> resumed;
  while (later.Next(&n)) resumed.push_back(n.name);
  EXPECT_EQ(resumed, rest);
  // Rewind restarts the listing and clears error_, so all five names come again.
  later.Rewind();
  size_t all = 0;
  while (later.Next(&n)) all++;
  EXPECT_EQ(all, 5u);
}

TEST(FolderNamesTest, ReportsAFolderItCannotOpen) {
  kelvrin::testing::TempDir tmp;
  const fs::path file = fs::path(tmp.path()) / "file";
  Touch(file);
  // A regular file's descriptor: reopening "." with O_DIRECTORY fails with ENOTDIR, and Next then
  // gives nothing.
  base::OwnedFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  FolderNames reader(fd.get());
  EXPECT_FALSE(reader.opened());
  EXPECT_EQ(reader.error(), ENOTDIR);
  FolderName n;
  EXPECT_FALSE(reader.Next(&n));
  std::vector<FolderName> names;
  // -1 fails at openat with EBADF before any name is read, so nothing is appended.
  EXPECT_EQ(ListFolderNames(-1, &names), EBADF);
  EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace kelvrin::trustedfs
