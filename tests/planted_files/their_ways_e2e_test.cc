// What root's kelvrin removes and writes where another user (nobody) made
// the way, run as a user would: root with that user's HOME (as sudo without
// -H runs), or saving into a folder all users can write. Root's files are
// never removed, made or written where the other user chose, whatever they
// plant before or while the program runs; a refusal names what it refused
// and what to do instead.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/other_user.h"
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

using testing::AsNobody;
using testing::kNobody;
using testing::Planter;
const std::string kKey = "kvrwk_0123456789abcdef";

// Every name under `dir` with what it holds, links as links.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    std::string line = p.string();
    if (fs::is_symlink(it->symlink_status())) {
      line += " -> " + fs::read_symlink(p).string();
    } else if (fs::is_regular_file(it->symlink_status())) {
      line += " = " + ReadFile(p.string());
    }
    all.push_back(line);
  }
  std::sort(all.begin(), all.end());
  return all;
}

class TheirWays : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "another user's links and folders need root";
    ASSERT_EQ(chmod(sb_.root().c_str(), 0755), 0);
    // Root's own data, in a folder only root can enter.
    vault_ = sb_.root() + "/vault";
    for (const char* tree : {"share/kelvrin", "cache/kelvrin/http", "config/kelvrin"}) {
      fs::create_directories(vault_ + "/" + tree);
    }
    ASSERT_TRUE(WriteFile(vault_ + "/share/kelvrin/precious.db", "root's database"));
    ASSERT_TRUE(WriteFile(vault_ + "/cache/kelvrin/http/entry", "root's cache"));
    ASSERT_TRUE(WriteFile(vault_ + "/config/kelvrin/config.toml", "api_key = \"root's\"\n"));
    ASSERT_EQ(chmod(vault_.c_str(), 0700), 0);
    before_ = Tree(vault_);
  }

  Sandbox sb_;
  std::string vault_;
  std::vector<std::string> before_;
};

// Their HOME, with their ~/.local/share, ~/.cache and ~/.config links into
// root's folder: neither removal touches anything of root's; each says what
// it refused, and that root should run with its own HOME.
TEST_F(TheirWays, TheRemovalOfTheDefaultDataFollowsNoneOfTheirLinks) {
  const std::string home = sb_.home();
  ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
  ASSERT_TRUE(AsNobody([&] {
    return mkdir((home + "/.local").c_str(), 0755) == 0 &&
           symlink((vault_ + "/share").c_str(), (home + "/.local/share").c_str()) == 0 &&
           symlink((vault_ + "/cache").c_str(), (home + "/.cache").c_str()) == 0 &&
           symlink((vault_ + "/config").c_str(), (home + "/.config").c_str()) == 0;
  }));
  // (uninstall --confirm and the updater call the same removal.)
  RunResult r = sb_.Run(ProgramPath("kelvrin"), {"__kelvrin_remove_default_data"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  const std::string refused = ": the folder " + home + " is owned by nobody, not by this user or root; run with your "
                              "own HOME (sudo -H))";
  EXPECT_EQ(r.err, "Error: removing local data: not removed: " + home + "/.config/kelvrin/config.toml (open " + home +
                       "/.config/kelvrin/config.toml" + refused + ", " + home + "/.local/share/kelvrin (open " +
                       home + "/.local/share/kelvrin" + refused + ", " + home + "/.cache/kelvrin (open " + home +
                       "/.cache/kelvrin" + refused + "\n");
  EXPECT_EQ(Tree(vault_), before_);
  // Their links under a HOME of root's are refused alike, each named.
  ASSERT_EQ(chown(home.c_str(), 0, 0), 0);
  r = sb_.Run(ProgramPath("kelvrin"), {"__kelvrin_remove_default_data"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  for (const std::string& part : {"link " + home + "/.config", "folder " + home + "/.local", "link " + home + "/.cache"}) {
    EXPECT_NE(r.err.find("the " + part + " is owned by nobody, not by this user or root; run with your own HOME "
                         "(sudo -H)"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(Tree(vault_), before_);
}

// Links inside the trees it removes are removed as links, never followed;
// and while the other user swaps a name in a folder of theirs inside the
// tree between a folder and a link to root's folder, root's folder never
// loses a file.
TEST_F(TheirWays, TheRemovalOfATreeRemovesItsLinksAndNothingTheyName) {
  const std::string home = sb_.home();
  ASSERT_EQ(chmod(home.c_str(), 0755), 0);
  const std::string cache = home + "/.cache/kelvrin";
  const std::string shared = cache + "/shared";  // nobody's, inside root's tree
  auto makeTree = [&] {
    fs::create_directories(cache + "/http");
    fs::create_directories(home + "/.local/share/kelvrin");
    fs::create_symlink(vault_ + "/cache/kelvrin", cache + "/http/roots-link");
    fs::create_symlink(vault_ + "/share/kelvrin/precious.db", home + "/.local/share/kelvrin/file-link");
    fs::create_directory(shared);
    ASSERT_EQ(chown(shared.c_str(), kNobody, kNobody), 0);
  };
  const std::string swapped = shared + "/x", aside = shared + "/x.tmp";
  Planter planter([&] {
    // A folder with a file in it, then a link to root's folder, in turns.
    mkdir(aside.c_str(), 0755);
    rename(aside.c_str(), swapped.c_str());
    rmdir(swapped.c_str());
    symlink((vault_ + "/share/kelvrin").c_str(), aside.c_str());
    rename(aside.c_str(), swapped.c_str());
    unlink(swapped.c_str());
  });
  ASSERT_TRUE(planter.started());
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE(run);
    makeTree();
    RunResult r = sb_.Run(ProgramPath("kelvrin"), {"__kelvrin_remove_default_data"});
    // Removed, or (where the planter made a name after the folder was
    // emptied) said so; never anything of root's.
    EXPECT_EQ(Tree(vault_), before_) << r.Describe();
    if (r.exit_code == 0) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(cache)));
      EXPECT_FALSE(fs::exists(fs::symlink_status(home + "/.local/share/kelvrin")));
    }
    // Root's again before it goes: the planter makes nothing there then.
    chown(shared.c_str(), 0, 0);
    fs::remove_all(cache);
    fs::remove_all(home + "/.local/share/kelvrin");
  }
}

// A save into a folder all users can write (sticky), naming a folder not
// made yet, while the other user makes that folder and removes it again:
// root's configuration, its lock file and its temporary files are made only
// in a folder of root's, never in theirs; the saves that meet their folder
// are refused and say whose it is.
TEST_F(TheirWays, ASaveNeverMakesAFileInTheFolderTheyMadeMeanwhile) {
  const std::string shared = sb_.root() + "/shared";
  fs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string theirs = shared + "/d";
  const std::string config = theirs + "/c.toml";
  Planter planter([&] {
    if (mkdir(theirs.c_str(), 0777) == 0) chmod(theirs.c_str(), 0777);
    rmdir(theirs.c_str());  // only while it is empty: what root put there stays
  });
  ASSERT_TRUE(planter.started());
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE(run);
    RunResult r = sb_.Run(ProgramPath("kelvrin"),
                          {"--config", config, "setup", "credentials", "--store", "--insecure-storage", "--no-verify",
                           "--with-key", "--workspace-id", "WS-1"},
                          RunOptions{.stdin_text = kKey + "\n"});
    struct stat st {};
    if (lstat(theirs.c_str(), &st) == 0 && st.st_uid != 0) {
      // Their folder: nothing of root's in it.
      // (Gone again meanwhile when it was empty.)
      std::vector<std::string> in;
      std::error_code ec;
      for (auto it = fs::directory_iterator(theirs, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        in.push_back(it->path().filename().string());
      }
      EXPECT_EQ(in, std::vector<std::string>()) << r.Describe();
    }
    if (r.exit_code == 0) {
      EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0) << "saved into a folder that is not root's";
      EXPECT_NE(ReadFile(config).find("WS-1"), std::string::npos);
    } else {
      EXPECT_NE(r.err.find("owned by nobody"), std::string::npos) << r.Describe();
    }
    // Root's folder goes again, for the next run to meet the planter.
    if (lstat(theirs.c_str(), &st) == 0 && st.st_uid == 0) fs::remove_all(theirs);
  }
}

// The writers of single files under HOME (the feedback ledger, a skill
// file) and a --deliver file there, each run three ways: into their HOME
// with a folder link on the way into root's folder, into a folder all users
// can write where they put a link at the file's name into root's folder,
// and plainly. Root's folder is never written; the link at the name is
// refused or replaced, never written through; the plain write makes its
// folders and its file.
TEST_F(TheirWays, TheWritersOfFilesUnderHomeFollowNoneOfTheirLinks) {
  const std::string home = sb_.home();
  const struct Writer {
    const char* name;
    // The file's path below HOME: its first folder, then the rest.
    std::string top, rest;
    std::vector<std::string> args;  // "@" stands for the file's path
    std::string written;            // what the file holds once written
    bool replaces_link;             // a link at the name is replaced (or refused)
    int refused_status;
    std::string remedy;  // what a refusal adds
  } writers[] = {
      {"feedback", ".local", "share/kelvrin/feedback.jsonl", {"feedback", "--local-only", "a note"}, "\"a note\"",
       false, 1, "; run with your own HOME (sudo -H)"},
      {"deliver", "out", "kelvrin/version.json", {"version", "--deliver", "@"}, "kelvrin", true, 1, ""},
      {"skill", ".claude", "skills/kelvrin/SKILL.md", {"skill", "install", "--agent", "claude"}, "kelvrin", true, 10,
       "; run with your own HOME (sudo -H)"},
  };
  enum class Way { kTheirHomeLinksIntoRoots, kTheirLinkAtTheName, kPlain };
  for (const Writer& w : writers) {
    for (Way way : {Way::kTheirHomeLinksIntoRoots, Way::kTheirLinkAtTheName, Way::kPlain}) {
      SCOPED_TRACE(std::string(w.name) + " way " + std::to_string(static_cast<int>(way)));
      fs::remove_all(home);
      ASSERT_TRUE(fs::create_directory(home));
      ASSERT_EQ(chmod(home.c_str(), 0755), 0);
      const std::string path = home + "/" + w.top + "/" + w.rest;
      // Root's copy of the same file, which their links lead to.
      const std::string roots = vault_ + "/" + w.top + "/" + w.rest;
      ASSERT_EQ(chmod(vault_.c_str(), 0755), 0);
      fs::create_directories(fs::path(roots).parent_path());
      ASSERT_TRUE(WriteFile(roots, "root's"));
      ASSERT_EQ(chmod(vault_.c_str(), 0700), 0);
      const std::vector<std::string> vault_before = Tree(vault_);
      if (way == Way::kTheirHomeLinksIntoRoots) {
        ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
        ASSERT_TRUE(AsNobody(
            [&] { return symlink((vault_ + "/" + w.top).c_str(), (home + "/" + w.top).c_str()) == 0; }));
      } else if (way == Way::kTheirLinkAtTheName) {
        const std::string dir = fs::path(path).parent_path();
        fs::create_directories(dir);
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
        ASSERT_TRUE(AsNobody([&] { return symlink(roots.c_str(), path.c_str()) == 0; }));
      }
      std::vector<std::string> args = w.args;
      std::replace(args.begin(), args.end(), std::string("@"), "file:" + path);
      RunResult r = sb_.Run(ProgramPath("kelvrin"), args);
      EXPECT_EQ(Tree(vault_), vault_before) << r.Describe();
      struct stat st {};
      switch (way) {
        case Way::kTheirHomeLinksIntoRoots:
          EXPECT_EQ(r.exit_code, w.refused_status) << r.Describe();
          EXPECT_NE(r.err.find("the folder " + home + " is owned by nobody, not by this user or root" + w.remedy),
                    std::string::npos)
              << r.err;
          break;
        case Way::kTheirLinkAtTheName:
          if (w.replaces_link) {
            EXPECT_EQ(r.exit_code, 0) << r.Describe();
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_NE(ReadFile(path).find(w.written), std::string::npos);
          } else {
            EXPECT_EQ(r.exit_code, 1) << r.Describe();
            EXPECT_EQ(r.err, "Error: opening feedback ledger: open " + path +
                                 ": a link owned by nobody, not by this user or root; run with your own HOME "
                                 "(sudo -H)\n");
          }
          break;
        case Way::kPlain:
          EXPECT_EQ(r.exit_code, 0) << r.Describe();
          EXPECT_NE(ReadFile(path).find(w.written), std::string::npos) << r.Describe();
          break;
      }
      ASSERT_EQ(chmod(vault_.c_str(), 0755), 0);
      fs::remove_all(vault_ + "/" + w.top);
      ASSERT_EQ(chmod(vault_.c_str(), 0700), 0);
    }
  }
}

}  // namespace
}  // namespace kelvrin
