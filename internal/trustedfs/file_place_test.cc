#include "internal/trustedfs/file_place.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "internal/trustedfs/remove_tree.h"

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::trustedfs {
namespace {

using kelvrin::testing::WriteFile;
using Open = PlaceOptions::Open;

constexpr uid_t kNobody = 65534;

class FilePlaceTest : public ::testing::Test {
 protected:
  // `text` with <P> for `path` and <D> for the test's folder.
  std::string Filled(std::string text, const std::string& path) const {
    for (size_t at; (at = text.find("<P>")) != std::string::npos;) text.replace(at, 3, path);
    for (size_t at; (at = text.find("<D>")) != std::string::npos;) text.replace(at, 3, dir_);
    return text;
  }

  kelvrin::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// Every way a walk to a file ends, told once: the checked folder, the name
// and what is there, or the refusal with its text and the cause a caller
// tells it by.
TEST_F(FilePlaceTest, EachOutcomeGivesItsFolderNameOrCause) {
  const bool root = geteuid() == 0;
  ASSERT_TRUE(WriteFile(dir_ + "/file", "text"));
  ASSERT_TRUE(WriteFile(dir_ + "/sub/target", "target"));
  ASSERT_EQ(symlink((dir_ + "/sub/target").c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/loop").c_str(), (dir_ + "/loop").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink((dir_ + "/fifo").c_str(), (dir_ + "/to-fifo").c_str()), 0);
  // Sticky and writable by all, as /tmp is.
  const std::string shared = dir_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_TRUE(WriteFile(shared + "/theirs", "planted"));
  ASSERT_EQ(symlink((dir_ + "/file").c_str(), (shared + "/their-link").c_str()), 0);
  ASSERT_EQ(link((dir_ + "/file").c_str(), (shared + "/second-name").c_str()), 0);
  if (root) {
    ASSERT_EQ(chown((shared + "/theirs").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(lchown((shared + "/their-link").c_str(), kNobody, kNobody), 0);
  }
  // An open file with no name: the read end of a pipe, by its link of /proc.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const std::string piped = "/proc/self/fd/" + std::to_string(pipe_fds[0]);

  const PlaceOptions kFind{};
  const PlaceOptions kExisting{.existing = true};
  const PlaceOptions kRegular{.regular = true};
  const PlaceOptions kRead{.open = Open::kRead, .fit = Fit::kNotPlanted};
  const PlaceOptions kAppend{.open = Open::kAppend, .fit = Fit::kNotPlanted};
  const PlaceOptions kMake{.make_folders = 0700};
  const PlaceOptions kNoFollow{.follow_last = false};
  const PlaceOptions kNoFollowRead{.follow_last = false, .open = Open::kRead};
  struct Case {
    const char* name;
    std::string path;
    PlaceOptions options;
    // Found: the folder (<D> for the test's folder), the name, whether
    // something is there.
    std::string folder, file;
    bool exists;
    // Refused (<P> for the path): the text and the cause.
    std::string error;
    const Error& (*cause)();
    bool needs_root;
  };
  auto found = [](const char* name, std::string path, PlaceOptions options, std::string folder, std::string file,
                  bool exists) {
    return Case{name, std::move(path), options, std::move(folder), std::move(file), exists, "", nullptr, false};
  };
  auto refused = [](const char* name, std::string path, PlaceOptions options, std::string error,
                    const Error& (*cause)(), bool needs_root = false) {
    return Case{name, std::move(path), options, "", "", false, std::move(error), cause, needs_root};
  };
  const Case cases[] = {
      found("a file reached", dir_ + "/file", kFind, "<D>", "file", true),
      found("a file read", dir_ + "/file", kRead, "<D>", "file", true),
      found("a missing file", dir_ + "/none", kFind, "<D>", "none", false),
      found("a missing file made by the append", dir_ + "/made", kAppend, "<D>", "made", true),
      refused("a missing file that must be there", dir_ + "/none", kExisting, "open <P>: no such file or directory",
              ErrNoSuchFile),
      refused("a missing file read", dir_ + "/none", kRead, "open <P>: no such file or directory", ErrNoSuchFile),
      refused("a missing folder, not made", dir_ + "/a/b/f", kFind, "open <D>/a/b: no such file or directory",
              ErrNoSuchFile),
      found("missing folders, made", dir_ + "/m/n/f", kMake, "<D>/m/n", "f", false),
      refused("a folder that cannot be made", dir_ + "/file/x/f", kMake, "mkdir <D>/file: not a directory",
              ErrFolderNotMade),
      refused("a name on the way that is no folder", dir_ + "/file/f", kFind, "open <D>/file: not a directory",
              ErrNotFolder),
      refused("a loop of links", dir_ + "/loop", kFind, "open <P>: too many levels of symbolic links", ErrLinkLoop),
      found("a link at the last part, followed", dir_ + "/link", kFind, "<D>/sub", "target", true),
      found("a link at the last part, not followed", dir_ + "/link", kNoFollow, "<D>", "link", true),
      refused("a link at the last part, not followed, read", dir_ + "/link", kNoFollowRead,
              "open <P>: a symbolic link, not a regular file", ErrLinkAtName),
      refused("a FIFO read: refused, never waited on", dir_ + "/fifo", kRead, "open <P>: not a regular file",
              ErrNotRegularFile),
      refused("a FIFO appended to: refused, never waited on", dir_ + "/fifo", kAppend,
              "open <P>: a FIFO, not a regular file", ErrNotRegularFile),
      refused("a folder read", dir_ + "/sub", kRead, "open <P>: not a regular file", ErrNotRegularFile),
      refused("a folder where a regular file must be", dir_ + "/sub", kRegular,
              "open <P>: a folder, not a regular file", ErrNotRegularFile),
      refused("a link to a FIFO where a regular file must be", dir_ + "/to-fifo", kRegular,
              "open <P>: a link to <D>/fifo, which is a FIFO, not a regular file", ErrNotRegularFile),
      refused("a pipe with no name, read", piped, kRead, "open <P>: a pipe, not a regular file", ErrUnnamedFile),
      refused("a pipe with no name, appended to", piped, kAppend, "open <P>: a FIFO, not a regular file",
              ErrNotRegularFile),
      refused("another user's file in a shared sticky folder", shared + "/theirs", kRead,
              "open <P>: owned by nobody in a folder that all users can write", ErrPlantedFile, true),
      refused("another user's link in a shared sticky folder", shared + "/their-link", kFind,
              "open <P>: a link owned by nobody, not by this user or root", ErrPlantedFile, true),
      refused("a second name of one's file in a shared sticky folder", shared + "/second-name", kRead,
              "open <P>: the file has 2 names, in a folder that all users can write", ErrPlantedFile),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    auto place = FilePlace::Find(c.path, c.options);
    if (!c.error.empty()) {
      ASSERT_FALSE(place.ok());
      EXPECT_EQ(place.error().message(), Filled(c.error, c.path));
      EXPECT_TRUE(place.error().Is(c.cause()));
      continue;
    }
    ASSERT_TRUE(place.ok()) << place.error().message();
    EXPECT_EQ(place->folder.path(), Filled(c.folder, c.path));
    EXPECT_EQ(place->name, c.file);
    EXPECT_EQ(place->exists, c.exists);
    EXPECT_EQ(place->file.get() >= 0, c.options.open != Open::kNone);
    // What is there is what the folder holds at the name.
    auto st = place->folder.Stat(place->name);
    EXPECT_EQ(st.ok(), c.exists);
    if (c.exists && st.ok()) {
      EXPECT_EQ(st->st_ino, place->status.st_ino);
      EXPECT_EQ(S_ISLNK(place->status.st_mode), !c.options.follow_last);
    }
  }
  struct stat made {};
  ASSERT_EQ(stat((dir_ + "/m").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0700u);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// A folder on the way that this user cannot search hides what is in it:
// told as such, by its own cause, whatever is behind it.
TEST_F(FilePlaceTest, AWayThatCannotBeSearchedIsToldByItsCause) {
  const std::string closed = dir_ + "/closed";
  ASSERT_TRUE(WriteFile(closed + "/file", "x"));
  const std::string path = closed + "/file";
  auto find = [&]() -> std::string {
    auto place = FilePlace::Find(path, {.open = Open::kRead});
    if (place.ok()) return "found";
    return std::string(place.error().Is(ErrCannotSearch()) ? "cannot search: " : "other: ") + place.error().message();
  };
  std::string got;
  if (geteuid() == 0) {
    // Root searches any folder: another user cannot search root's 0700.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
    got = kelvrin::testing::RunAsUser(kNobody, find);
    if (got.starts_with("skip:")) GTEST_SKIP() << got;
  } else {
    ASSERT_EQ(chmod(closed.c_str(), 0), 0);
    got = find();
    ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
  }
  EXPECT_TRUE(got.starts_with("cannot search: open " + path + ": cannot check the way to it at ")) << got;
  EXPECT_TRUE(got.ends_with(": permission denied")) << got;
}

// The checked folder a path names, told by the same causes: what the
// updater takes for no folder there is read from them, not from a walk.
TEST_F(FilePlaceTest, FolderOpenTellsWhyThereIsNoFolder) {
  ASSERT_TRUE(WriteFile(dir_ + "/file", "x"));
  ASSERT_EQ(symlink((dir_ + "/loop").c_str(), (dir_ + "/loop").c_str()), 0);
  const struct {
    std::string path, error;
    const Error& (*cause)();
  } cases[] = {
      {dir_ + "/missing", "open <P>: no such file or directory", ErrNoSuchFile},
      {dir_ + "/missing/deeper", "open <P>: no such file or directory", ErrNoSuchFile},
      {dir_ + "/file", "open <P>: not a folder", ErrNotFolder},
      {dir_ + "/file/deeper", "open <P>: not a directory", ErrNotFolder},
      {dir_ + "/loop", "open <P>: too many levels of symbolic links", ErrLinkLoop},
      {dir_ + "/file/x", "mkdir <D>/file: not a directory", ErrFolderNotMade},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto folder = Folder::Open(c.path, c.cause == ErrFolderNotMade ? 0700 : 0);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message(), Filled(c.error, c.path));
    EXPECT_TRUE(folder.error().Is(c.cause()));
  }
}

// What a place found is what is acted on: a folder entered, or an empty
// folder removed, through the folder the walk held, never by the path
// again. A folder (or a link) put at the name after the walk is refused,
// and the one moved away keeps what it held.
TEST_F(FilePlaceTest, ActsThroughTheFolderFoundNotWhatTookItsPlace) {
  ASSERT_TRUE(WriteFile(dir_ + "/cache/entry", "mine"));
  auto place = FilePlace::Find(dir_ + "/cache", {.existing = true});
  ASSERT_TRUE(place.ok()) << place.error().message();
  auto entered = EnterFound(*place);
  ASSERT_TRUE(entered.ok()) << entered.error().message();
  auto text = entered->ReadFile("entry", 100, Fit::kThisUser);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "mine");

  const struct {
    const char* what;
    std::function<void()> swap;
  } swaps[] = {
      {"another folder", [&] { ASSERT_EQ(mkdir((dir_ + "/cache").c_str(), 0700), 0); }},
      {"a link to the folder moved away",
       [&] { ASSERT_EQ(symlink((dir_ + "/moved").c_str(), (dir_ + "/cache").c_str()), 0); }},
  };
  for (const auto& s : swaps) {
    SCOPED_TRACE(s.what);
    (void)std::filesystem::remove_all(dir_ + "/cache");
    (void)std::filesystem::remove_all(dir_ + "/moved");
    ASSERT_TRUE(WriteFile(dir_ + "/cache/entry", "mine"));
    auto found = FilePlace::Find(dir_ + "/cache", {.existing = true});
    ASSERT_TRUE(found.ok()) << found.error().message();
    ASSERT_EQ(rename((dir_ + "/cache").c_str(), (dir_ + "/moved").c_str()), 0);
    s.swap();
    auto swapped = EnterFound(*found);
    ASSERT_FALSE(swapped.ok());
    EXPECT_NE(swapped.error().message().find(dir_ + "/cache"), std::string::npos) << swapped.error().message();
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/moved/entry"));
  }

  // An empty folder goes through the folder that holds it; one that holds
  // anything, a file, a link to a folder and nothing at all stay.
  ASSERT_EQ(mkdir((dir_ + "/empty").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir_ + "/empty").c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_TRUE(WriteFile(dir_ + "/file", "x"));
  auto here = Folder::Open(dir_);
  ASSERT_TRUE(here.ok()) << here.error().message();
  for (const char* name : {"link", "file", "moved", "none", ".", ".."}) {
    EXPECT_FALSE(RemoveEmptyIn(*here, name)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/moved/entry"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/link"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/file"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/empty"));
  EXPECT_FALSE(RemoveEmptyIn(*here, "empty"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/empty"));
}

}  // namespace
}  // namespace kelvrin::trustedfs
