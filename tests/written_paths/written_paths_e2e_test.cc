// The files kelvrin writes at a path the user chooses (the configuration,
// the profiles, a --deliver file), each at a path that is a link to a file,
// a link to a file not made yet, one of two hard links, another user's link
// in a shared sticky folder, or a single bind-mounted file.
//
// The configuration and the profiles keep what writing them in place keeps:
// links stay links (into a dotfiles folder, say), every hard link sees the
// new settings and a bind-mounted file is written. A delivered file takes
// whole new versions by a rename over the name: a link is replaced and the
// file it named is never written, other hard links keep the old content,
// and a bind-mounted file cannot be replaced. Another user's planted link is never followed: the writers that
// read the file before they write it (the configuration, the profiles) are
// refused at that read.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

namespace fs = std::filesystem;
using testing::ProgramPath;
using testing::ReadFile;
using testing::RunOptions;
using testing::RunResult;
using testing::Sandbox;
using testing::WriteFile;

const std::string kKey = "kvrwk_0123456789abcdef";

enum class Setup { kLinkToFile, kLinkToNothingYet, kHardLink, kOthersLinkInStickyFolder, kBindMount };

struct Place {
  const char* name;
  Setup setup;
};

struct Writer {
  const char* name;
  // The path it writes in a fresh sandbox.
  std::function<std::string(const Sandbox&)> path;
  std::function<RunResult(const Sandbox&, const std::string& path)> run;
  // What a file there holds before (one the writer can read) and after.
  std::string old;
  std::string written;
  bool keeps_links;
  bool reads_first;
};

unsigned modeOf(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// This test program in a mount namespace of its own (the programs it starts
// share it), so that a bind mount is seen by them alone. False where the
// machine does not allow it.
bool privateMounts(std::string* why) {
  static int state = 0;  // 0: not tried, 1: done, -1: refused
  static std::string reason;
  if (state == 0) {
    if (unshare(CLONE_NEWNS) != 0) {
      reason = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      reason = std::string("mount --make-rprivate /: ") + std::strerror(errno);
    }
    state = reason.empty() ? 1 : -1;
  }
  *why = reason;
  return state == 1;
}

const Writer kWriters[] = {
    {"configuration",
     [](const Sandbox& sb) { return sb.root() + "/place/config.toml"; },
     [](const Sandbox& sb, const std::string& path) {
       return sb.Run(ProgramPath("kelvrin"),
                     {"--config", path, "setup", "credentials", "--store", "--insecure-storage", "--no-verify",
                      "--with-key", "--workspace-id", "WS-1"},
                     RunOptions{.stdin_text = kKey + "\n"});
     },
     "# old\n", "workspace_uuid = \"WS-1\"", true, true},
    {"profiles",
     [](const Sandbox& sb) { return sb.home() + "/.kelvrin/profiles.json"; },
     [](const Sandbox& sb, const std::string&) {
       return sb.Run(ProgramPath("kelvrin"), {"profile", "save", "nightly", "--timeout", "2m"});
     },
     "{\"profiles\":{}}", "\"nightly\"", true, true},
    {"deliver",
     [](const Sandbox& sb) { return sb.root() + "/place/out.json"; },
     [](const Sandbox& sb, const std::string& path) {
       return sb.Run(ProgramPath("kelvrin"), {"version", "--deliver", "file:" + path});
     },
     "old", "kelvrin", false, false},
};

const Place kPlaces[] = {
    {"LinkToAFile", Setup::kLinkToFile},
    {"LinkToAFileNotMadeYet", Setup::kLinkToNothingYet},
    {"OneOfTwoHardLinks", Setup::kHardLink},
    {"AnotherUsersLinkInASharedStickyFolder", Setup::kOthersLinkInStickyFolder},
    {"ASingleBindMountedFile", Setup::kBindMount},
};

class WrittenPaths : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(WrittenPaths, KeepOrReplaceButNeverWriteThroughAPlantedLink) {
  const Writer& w = kWriters[std::get<0>(GetParam())];
  const Place& place = kPlaces[std::get<1>(GetParam())];
  Sandbox sb;
  const std::string path = w.path(sb);
  const std::string folder = fs::path(path).parent_path().string();
  const std::string elsewhere = sb.root() + "/elsewhere";
  const std::string target = elsewhere + "/target";
  fs::create_directories(folder);
  fs::create_directories(elsewhere);
  std::string why;
  switch (place.setup) {
    case Setup::kLinkToFile:
      ASSERT_TRUE(WriteFile(target, w.old));
      ASSERT_EQ(chmod(target.c_str(), 0644), 0);
      fs::create_symlink(target, path);
      break;
    case Setup::kLinkToNothingYet:
      fs::create_symlink(target, path);
      break;
    case Setup::kHardLink:
      ASSERT_TRUE(WriteFile(path, w.old));
      fs::create_hard_link(path, target);
      break;
    case Setup::kOthersLinkInStickyFolder:
      if (geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root (lchown)";
      ASSERT_TRUE(WriteFile(target, w.old));
      ASSERT_EQ(chmod(target.c_str(), 0644), 0);
      ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
      fs::create_symlink(target, path);
      ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
      break;
    case Setup::kBindMount:
      if (!privateMounts(&why)) GTEST_SKIP() << "no mount namespace here: " << why;
      ASSERT_TRUE(WriteFile(target, w.old));
      ASSERT_TRUE(WriteFile(path, ""));
      ASSERT_EQ(mount(target.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      break;
  }
  RunResult r = w.run(sb, path);
  if (place.setup == Setup::kBindMount) umount2(path.c_str(), MNT_DETACH);
  const std::string in_target = ReadFile(target);
  switch (place.setup) {
    case Setup::kLinkToFile:
    case Setup::kLinkToNothingYet:
      ASSERT_EQ(r.exit_code, 0) << r.Describe();
      EXPECT_EQ(fs::is_symlink(path), w.keeps_links);
      if (w.keeps_links) {
        EXPECT_NE(in_target.find(w.written), std::string::npos) << in_target;
      } else {
        EXPECT_NE(ReadFile(path).find(w.written), std::string::npos) << ReadFile(path);
        EXPECT_EQ(fs::exists(target), place.setup == Setup::kLinkToFile);
        if (place.setup == Setup::kLinkToFile) {
          EXPECT_EQ(in_target, w.old);
          EXPECT_EQ(modeOf(target), 0644u);
        }
      }
      break;
    case Setup::kHardLink:
      ASSERT_EQ(r.exit_code, 0) << r.Describe();
      EXPECT_NE(ReadFile(path).find(w.written), std::string::npos) << ReadFile(path);
      EXPECT_EQ(in_target, w.keeps_links ? ReadFile(path) : w.old);
      break;
    case Setup::kOthersLinkInStickyFolder:
      // Never read or written through; the writers that replace the name
      // take the link away (root may remove another user's name there).
      EXPECT_EQ(in_target, w.old);
      EXPECT_EQ(modeOf(target), 0644u);
      if (w.reads_first) {
        EXPECT_NE(r.exit_code, 0) << r.Describe();
        EXPECT_NE(r.err.find(": a link owned by nobody, not by this user or root"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(fs::is_symlink(path));
      } else {
        ASSERT_EQ(r.exit_code, 0) << r.Describe();
        EXPECT_FALSE(fs::is_symlink(path));
      }
      break;
    case Setup::kBindMount:
      if (w.keeps_links) {
        ASSERT_EQ(r.exit_code, 0) << r.Describe();
        EXPECT_NE(in_target.find(w.written), std::string::npos) << in_target;
      } else {
        EXPECT_NE(r.exit_code, 0) << r.Describe();
        EXPECT_NE(r.err.find("device or resource busy"), std::string::npos) << r.err;
        EXPECT_EQ(in_target, w.old);
      }
      break;
  }
  // No temporary file is left beside what was written.
  for (const std::string& dir : {folder, elsewhere}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
      EXPECT_FALSE(e.path().filename().string().ends_with(".new")) << e.path();
    }
  }
}

// Another user's hard link in a shared sticky folder, to a file of their
// own, at the configuration's path: the save never writes into their file,
// so the key never reaches them.
TEST(WrittenPathsOthers, AnotherUsersHardLinkIsNeverWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's file needs root (chown)";
  Sandbox sb;
  const std::string shared = sb.root() + "/shared";
  fs::create_directories(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string theirs = shared + "/theirs", path = shared + "/kelvrin.toml";
  ASSERT_TRUE(WriteFile(theirs, "# theirs\n"));
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
  fs::create_hard_link(theirs, path);
  RunResult r = kWriters[0].run(sb, path);
  EXPECT_NE(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(ReadFile(theirs), "# theirs\n");
  for (const auto& e : fs::directory_iterator(shared)) {
    EXPECT_EQ(ReadFile(e.path().string()).find(kKey), std::string::npos) << e.path();
  }
}

// A configuration that a save writing it in place left incomplete (its
// first byte still the save's mark, the whole new text kept beside it) is
// named by the next command, with the way to put it back; that command
// does, and the save after it goes through to every hard link.
TEST(WrittenPathsIncomplete, AnIncompleteConfigurationNamesItsWholeNewText) {
  Sandbox sb;
  const std::string path = sb.root() + "/place/config.toml", link = sb.root() + "/place/second.toml";
  const std::string kept = path + ".new";
  const std::string whole = "workspace_uuid = \"WS-2\"\n";
  ASSERT_TRUE(WriteFile(path, std::string(1, '\0') + "orkspace_uuid = \"WS-2\"\nold tail = \"\n"));
  fs::create_hard_link(path, link);
  ASSERT_TRUE(WriteFile(kept, whole));
  const Writer& save = kWriters[0];
  RunResult r = save.run(sb, path);
  EXPECT_NE(r.exit_code, 0) << r.Describe();
  const std::string cmd = "cp " + kept + " " + path + " && rm " + kept;
  EXPECT_NE(r.err.find(path + " is incomplete (a write of it was interrupted); its whole new content is in " + kept +
                       ": put it back with: " + cmd),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(kept), whole);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadFile(link), whole);
  r = save.run(sb, path);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(ReadFile(link).find(save.written), std::string::npos) << ReadFile(link);
  EXPECT_FALSE(fs::exists(kept));
}

INSTANTIATE_TEST_SUITE_P(EveryWriterAtEveryPlace, WrittenPaths,
                         ::testing::Combine(::testing::Range(0, 3), ::testing::Range(0, 5)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
                           return std::string(kWriters[std::get<0>(info.param)].name) + "_" +
                                  kPlaces[std::get<1>(info.param)].name;
                         });

}  // namespace
}  // namespace kelvrin
