/*
 * Exercises activation and removal of managed installations inside a temporary tree. The Activate
 * fixture gives each case a fresh install root, launcher folder, skills folder and home. It stages
 * version folders, each holding an executable and optionally a marked skill, then calls
 * activateAutoUpdate or its parts directly. Results are read back through links, sidecars and file
 * contents: name and skill ownership, agent links, renames, tree copies, activations stopped part
 * way and finished by finishPendingAutoUpdate, and uninstall. Build settings are overridden for
 * each test and restored by the fixture's destructor, and each call receives the fixture's own
 * env_.
 */
#include "internal/selfupdate/activate.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "internal/base/environment.h"
#include "internal/selfupdate/pending.h"
#include "internal/selfupdate/selfupdate_testing.h"
#include "internal/selfupdate/settings.h"
#include "internal/selfupdate/sweep.h"
#include "internal/trustedfs/atomic_file.h"
#include "internal/trustedfs/folder.h"
#include "internal/trustedfs/remove_tree.h"
#include "tests/support/child.h"
#include "tests/support/deep_trees.h"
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

// Uses lstat so a link is reported as a link rather than as what it points to; a missing path
// gives false.
bool IsLink(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Each test gets its own TempDir, environment and config, so no state carries over between tests.
class Activate : public ::testing::Test {
 protected:
  // saved_ keeps the build settings as they were before the override, so the destructor can put
  // them back for the next test.
  Activate() : saved_(Settings()) {
    BuildSettings s = saved_;
    s.autoUpdateOwnershipID = "";
    OverrideBuildSettings(s);
    // A change of name removes the old name's local data: from the test's
    // home, never from a keyring.
    env_.Set("KELVRIN_NO_KEYRING", "1");
    Reset("");
  }

  // A fresh installation's places below the test folder (below `tag` in it
  // when given), nothing made in them but the home folder.
  void Reset(const std::string& tag) {
    // A non-empty tag puts the tree in its own subfolder, so loops that call Reset once per case
    // start each iteration without the previous iteration's launchers, skills or pending record.
    const std::string at = tag.empty() ? dir_.path() : dir_.Join(tag);
    home_ = at + "/home";
    fs::create_directories(home_);
    env_.Set("HOME", home_);
    // The last value, owner-1, is the installation's ownership id; Version's default marker
    // matches it, so staged skills count as this installation's unless a test passes another
    // owner.
    c_ = {"https://r.example", "https://r.example/m.json", at + "/root", at + "/bin", at + "/skills", "owner-1"};
  }
  // Restores the build settings saved before the constructor's override, so the override never
  // outlives the test.
  ~Activate() override { OverrideBuildSettings(saved_); }

  // A staged version directory with its executable and, optionally, a skill
  // bearing `owner` as its marker.
  std::string Version(const std::string& name, const std::string& version, const std::string& skill = "",
                      const std::string& owner = "owner-1") {
    // The layout root/clis/<name>/versions/<version> has to agree with autoUpdateVersionDir,
    // because ExpectFinished and the later activations build the same path through that function.
    std::string dir = c_.installRoot + "/clis/" + name + "/versions/" + version;
    // Each executable's content names its version, so reading through the launcher shows which
    // version is live (for example "exe 2.0.0" after the second activation).
    EXPECT_TRUE(WriteFile(dir + "/" + name, "exe " + version));
    if (!skill.empty()) {
      EXPECT_TRUE(WriteFile(dir + "/skills/" + skill + "/SKILL.md", "# " + skill + " " + version));
      // The marker holds the owner id followed by a newline; a marker with any other id makes the
      // bundled skill invalid for this installation, as SkillChecks expects.
      EXPECT_TRUE(WriteFile(dir + "/skills/" + skill + "/.kelvrin-owner", owner + "\n"));
    }
    return dir;
  }
  // Activates the staged `versionDir` under `name`, the installation going
  // by `current` before.
  Error ActivateAt(const std::string& versionDir, const std::string& name, const std::string& skill,
                 const std::string& current) {
    // The activation's version is the last component of versionDir, so only folders laid out by
    // Version work here; the message, forced-from and final fields are left empty.
    return activateAutoUpdate({fs::path(versionDir).filename().string(), name, skill, current, "", "", ""}, c_, env_);
  }
  std::string Launcher(const std::string& name) const { return c_.launcherDir + "/" + name; }
  // The sidecar sits next to the launcher, and it is what proves a name belongs to an
  // installation.
  std::string Sidecar(const std::string& name) const { return Launcher(name) + ".kelvrin-update"; }
  // A user's own folder: no owner marker, or another installation's.
  void UserSkill(const std::string& path, const std::string& marker = "") {
    ASSERT_TRUE(WriteFile(path + "/SKILL.md", "mine"));
    if (!marker.empty()) {
      ASSERT_TRUE(WriteFile(path + "/.kelvrin-owner", marker));
    }
  }

  BuildSettings saved_;
  TempDir dir_;
  base::Environment env_;
  std::string home_;
  autoUpdateConfig c_;
};

// Two activations under one name: the second must repoint the launcher, the installation's skill
// link and, through it, Claude's link. Only Claude's home exists beforehand, so only Claude
// receives a link.
TEST_F(Activate, SwitchesLauncherInstallsAndLinksSkill) {
  fs::create_directories(home_ + "/.claude");
  std::string v1 = Version("kelvrin", "1.0.0", "kelvrin-skill");
  ASSERT_FALSE(ActivateAt(v1, "kelvrin", "kelvrin-skill", "kelvrin"));
  std::string v2 = Version("kelvrin", "2.0.0", "kelvrin-skill");
  ASSERT_FALSE(ActivateAt(v2, "kelvrin", "kelvrin-skill", "kelvrin"));

  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), v2 + "/kelvrin");
  EXPECT_EQ(ReadFile(Launcher("kelvrin")), "exe 2.0.0");
  EXPECT_TRUE(ownedAutoUpdateName("kelvrin", c_));
  // The chain runs agent link -> skills folder entry -> version's bundled skill, so a later
  // version only needs to repoint the middle link.
  EXPECT_EQ(LinkTarget(c_.skillsDir + "/kelvrin-skill"), v2 + "/skills/kelvrin-skill");
  std::string agent = home_ + "/.claude/skills/kelvrin-skill";
  EXPECT_EQ(LinkTarget(agent), c_.skillsDir + "/kelvrin-skill");
  EXPECT_EQ(ReadFile(agent + "/SKILL.md"), "# kelvrin-skill 2.0.0");
  EXPECT_FALSE(Lexists(home_ + "/.cursor")) << "missing agent homes are not created";
  EXPECT_TRUE(FileExists(v1 + "/kelvrin")) << "earlier versions stay";
  EXPECT_FALSE(Lexists(Launcher("kelvrin") + ".new"));
}

// Walks one name through its states: free, a dangling link, another owner's sidecar, an unreadable
// sidecar, and finally our own sidecar. Only the first and the last make it available.
TEST_F(Activate, NameAvailability) {
  std::string v = Version("kelvrin", "1.0.0");
  fs::create_directories(c_.launcherDir);
  EXPECT_TRUE(autoUpdateNameAvailable("kelvrin", c_)) << "nothing there";
  ASSERT_EQ(symlink("/nonexistent/kelvrin", Launcher("kelvrin").c_str()), 0);
  EXPECT_FALSE(autoUpdateNameAvailable("kelvrin", c_)) << "a dangling link is occupied";
  autoUpdateConfig other = c_;
  other.ownershipID = "someone-else";
  ASSERT_FALSE(writeAutoUpdateConfig(Sidecar("kelvrin"), other));
  EXPECT_FALSE(autoUpdateNameAvailable("kelvrin", c_)) << "another installation's sidecar";
  ASSERT_TRUE(WriteFile(Sidecar("kelvrin"), "garbage"));
  EXPECT_FALSE(autoUpdateNameAvailable("kelvrin", c_)) << "an invalid sidecar";
  // The refusal comes before anything changes, which is why the dangling link is still in place
  // afterwards.
  EXPECT_EQ(ActivateAt(v, "kelvrin", "", "kelvrin").message(),
            "the updated command name is already occupied by another installation");
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), "/nonexistent/kelvrin");
  // Our own sidecar makes the name ours even though the launcher is still the dangling link:
  // ownership is proved by the sidecar alone.
  ASSERT_FALSE(writeAutoUpdateConfig(Sidecar("kelvrin"), c_));
  EXPECT_TRUE(autoUpdateNameAvailable("kelvrin", c_)) << "proved by its sidecar";
  // A name containing a path step is refused outright.
  EXPECT_FALSE(autoUpdateNameAvailable("../kelvrin", c_));
}

// A user's unmarked folder at the skill's name stops the activation during its checks, so neither
// the launcher nor the user's folder is touched.
TEST_F(Activate, UserSkillBlocksActivationAndLauncherStays) {
  std::string v1 = Version("kelvrin", "1.0.0");
  ASSERT_FALSE(ActivateAt(v1, "kelvrin", "", "kelvrin"));
  UserSkill(c_.skillsDir + "/kelvrin-skill");
  std::string v2 = Version("kelvrin", "2.0.0", "kelvrin-skill");
  EXPECT_EQ(ActivateAt(v2, "kelvrin", "kelvrin-skill", "kelvrin").message(),
            "the updated skill name is already occupied by another installation");
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), v1 + "/kelvrin");
  EXPECT_EQ(ReadFile(c_.skillsDir + "/kelvrin-skill/SKILL.md"), "mine");
}

// A bundled skill marked with owner-2, an unsafe name and a missing skill folder each fail. An
// empty skill name is not an error, because there is nothing to install.
TEST_F(Activate, SkillChecks) {
  std::string v = Version("kelvrin", "1.0.0", "kelvrin-skill", "owner-2");
  EXPECT_EQ(installAutoUpdateSkill(v, "kelvrin-skill", c_, env_).message(), "bundled skill has invalid ownership metadata");
  EXPECT_EQ(installAutoUpdateSkill(v, "../x", c_, env_).message(), "manifest has an unsafe skill name");
  EXPECT_FALSE(installAutoUpdateSkill(v, "absent", c_, env_).ok());
  EXPECT_FALSE(installAutoUpdateSkill(v, "", c_, env_)) << "no skill: nothing to do";

  // A link that resolves to a directory of another name is not owned, even
  // with a matching marker.
  std::string elsewhere = dir_.Join("other-name");
  UserSkill(elsewhere, "owner-1");
  fs::create_directories(c_.skillsDir);
  ASSERT_EQ(symlink(elsewhere.c_str(), (c_.skillsDir + "/kelvrin-skill").c_str()), 0);
  // The entry exists, since something is at the name, but it is not owned: the folder it leads to
  // is called other-name, not kelvrin-skill.
  SkillOwnership own = managedAutoUpdateSkill(c_.skillsDir + "/kelvrin-skill", "kelvrin-skill", c_);
  EXPECT_TRUE(own.exists);
  EXPECT_FALSE(own.owned);
  EXPECT_FALSE(managedAutoUpdateSkill(c_.skillsDir + "/none", "none", c_).exists);
}

// Whose a skill entry is, decided from the folder it is (a link at its name
// followed by a walk, never by name after it): the marker is read only as
// a regular file of this user or root, never through a link.
TEST_F(Activate, SkillOwnershipIsReadFromTheFolderItself) {
  // elsewhere holds the targets for the link cases. The marker of marker-link is itself a link to
  // a real owner-1 marker, so only a reader that follows links would take that folder for ours.
  const std::string skills = c_.skillsDir, elsewhere = dir_.Join("elsewhere");
  fs::create_directories(skills);
  UserSkill(elsewhere + "/kelvrin-skill", "owner-1");
  UserSkill(elsewhere + "/other-name", "owner-1");
  UserSkill(elsewhere + "/marker-link");
  ASSERT_EQ(symlink((elsewhere + "/kelvrin-skill/.kelvrin-owner").c_str(),
                    (elsewhere + "/marker-link/.kelvrin-owner").c_str()), 0);
  // Only root can hand a file to another owner, so the cases that need this are skipped when the
  // test runs without it.
  const bool root = geteuid() == 0;
  using Make = std::function<void(const std::string&)>;
  // Builds a case that puts a symlink at the entry's place pointing at target.
  auto link_to = [](std::string target) -> Make {
    return [target](const std::string& at) { ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0); };
  };
  // want gives both the owned and exists results expected for the entry built by make.
  struct Case {
    const char* name;
    Make make;
    SkillOwnership want;
    bool needs_root = false;
  } cases[] = {
      {"ours", [&](const std::string& at) { UserSkill(at, "owner-1"); }, {true, true}},
      {"another installation's", [&](const std::string& at) { UserSkill(at, "owner-2"); }, {false, true}},
      {"no marker", [&](const std::string& at) { UserSkill(at); }, {false, true}},
      {"a link to ours of its name", link_to(elsewhere + "/kelvrin-skill"), {true, true}},
      {"a link to ours of another name", link_to(elsewhere + "/other-name"), {false, true}},
      {"a link to nothing", link_to(elsewhere + "/gone"), {false, true}},
      {"a marker that is a link", link_to(elsewhere + "/marker-link"), {false, true}},
      {"a file", [](const std::string& at) { ASSERT_TRUE(WriteFile(at, "x")); }, {false, true}},
      {"nothing", [](const std::string&) {}, {false, false}},
      {"another user's marker",
       [&](const std::string& at) {
         UserSkill(at, "owner-1");
         // Changes the marker's owner to a different id while leaving its content matching ours,
         // so only the owner check can reject it.
         ASSERT_EQ(chown((at + "/.kelvrin-owner").c_str(), 65534, 65534), 0);
       },
       {false, true},
       true},
  };
  // Every case rebuilds the same entry after remove_all, which removes a link itself rather than
  // its target, so the folders in elsewhere survive from one case to the next.
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    const std::string at = skills + "/kelvrin-skill";
    fs::remove_all(at);
    c.make(at);
    SkillOwnership got = managedAutoUpdateSkill(at, "kelvrin-skill", c_);
    EXPECT_EQ(got.owned, c.want.owned) << c.name;
    EXPECT_EQ(got.exists, c.want.exists) << c.name;
  }
  // When the parent folder is missing, the result reports nothing there instead of failing.
  EXPECT_FALSE(managedAutoUpdateSkill(dir_.Join("no-such-folder/kelvrin-skill"), "kelvrin-skill", c_).exists);
}

// Expected order: CLAUDE_CONFIG_DIR, then the fixed homes, then opencode under XDG_CONFIG_HOME,
// kept without normalising its "..". The relative CODEX_HOME produces no codex entry at all, not
// even one under HOME.
TEST_F(Activate, AgentHomes) {
  env_.Set("CODEX_HOME", "relative/codex");
  env_.Set("CLAUDE_CONFIG_DIR", dir_.Join("claude"));
  env_.Set("XDG_CONFIG_HOME", home_ + "/.cursor/..");
  std::vector<std::string> want{dir_.Join("claude"),      home_ + "/.cursor",           home_ + "/.gemini",
                                home_ + "/.copilot",      home_ + "/.codeium/windsurf", home_ + "/.cursor/../opencode"};
  EXPECT_EQ(autoUpdateAgentHomes(env_), want);
  // With Claude's folder pointing at the Gemini home, the second Gemini entry is dropped: six
  // entries minus the duplicate gives 5.
  env_.Set("CLAUDE_CONFIG_DIR", home_ + "/.gemini");  // repeated: the first kept
  EXPECT_EQ(autoUpdateAgentHomes(env_)[0], home_ + "/.gemini");
  EXPECT_EQ(autoUpdateAgentHomes(env_).size(), 5u);
  env_.Set("HOME", "relative-home");
  env_.Unset("CLAUDE_CONFIG_DIR");
  env_.Unset("XDG_CONFIG_HOME");
  // With a relative HOME and no absolute overrides, every candidate is refused, so the list is
  // empty.
  EXPECT_TRUE(autoUpdateAgentHomes(env_).empty());
}

// The installation's own skills folder is Claude's, so a link for Claude would point at itself.
// The installation's entry must remain the link to the version folder.
TEST_F(Activate, AgentLinksRespectUsersAndSelf) {
  // The installation's skills directory is Claude's own skill folder.
  c_.skillsDir = home_ + "/.claude/skills";
  fs::create_directories(home_ + "/.gemini/skills");
  fs::create_directories(home_ + "/.cursor/skills");
  fs::create_directories(home_ + "/.copilot/skills");
  // Three agent folders already hold something at the skill's name: an unmarked user folder,
  // another installation's folder, and an old copy carrying our id. Only the last may be replaced.
  UserSkill(home_ + "/.gemini/skills/kelvrin-skill");
  UserSkill(home_ + "/.cursor/skills/kelvrin-skill", "owner-2");
  UserSkill(home_ + "/.copilot/skills/kelvrin-skill", "owner-1");  // an old copy of ours
  std::string v = Version("kelvrin", "1.0.0", "kelvrin-skill");
  ASSERT_FALSE(ActivateAt(v, "kelvrin", "kelvrin-skill", "kelvrin"));
  EXPECT_EQ(LinkTarget(c_.skillsDir + "/kelvrin-skill"), v + "/skills/kelvrin-skill");
  EXPECT_EQ(ReadFile(home_ + "/.gemini/skills/kelvrin-skill/SKILL.md"), "mine");
  EXPECT_FALSE(IsLink(home_ + "/.gemini/skills/kelvrin-skill"));
  EXPECT_EQ(ReadFile(home_ + "/.cursor/skills/kelvrin-skill/SKILL.md"), "mine");
  // The old copy of ours is turned into a link to the installation's entry, while the user's and
  // owner-2's folders keep their content and are not turned into links.
  EXPECT_EQ(LinkTarget(home_ + "/.copilot/skills/kelvrin-skill"), c_.skillsDir + "/kelvrin-skill");
}

// A change of name from kelvrin to kelvrin-next with a new skill. The old launcher, sidecar and
// version tree go, the old skill goes from both places, and the user's unmarked skill stays.
TEST_F(Activate, RenameRemovesOldNameAndOtherSkills) {
  fs::create_directories(home_ + "/.claude");
  std::string v1 = Version("kelvrin", "1.0.0", "old-skill");
  ASSERT_FALSE(ActivateAt(v1, "kelvrin", "old-skill", "kelvrin"));
  ASSERT_TRUE(IsLink(home_ + "/.claude/skills/old-skill"));
  UserSkill(c_.skillsDir + "/users-skill");
  std::string v2 = Version("kelvrin-next", "2.0.0", "new-skill");
  ASSERT_FALSE(ActivateAt(v2, "kelvrin-next", "new-skill", "kelvrin"));
  EXPECT_FALSE(Lexists(Launcher("kelvrin")));
  EXPECT_FALSE(Lexists(Sidecar("kelvrin")));
  EXPECT_FALSE(Lexists(c_.installRoot + "/clis/kelvrin"));
  EXPECT_EQ(LinkTarget(Launcher("kelvrin-next")), v2 + "/kelvrin-next");
  EXPECT_TRUE(ownedAutoUpdateName("kelvrin-next", c_));
  EXPECT_FALSE(Lexists(c_.skillsDir + "/old-skill"));
  EXPECT_FALSE(Lexists(home_ + "/.claude/skills/old-skill")) << "the agent's link goes as well";
  EXPECT_TRUE(IsLink(home_ + "/.claude/skills/new-skill"));
  EXPECT_EQ(ReadFile(c_.skillsDir + "/users-skill/SKILL.md"), "mine");
}

// A copy replaces the destination as a whole (the stale file goes) and keeps each file's
// permission bits. A source holding a symlink is refused, leaving the earlier copy in place.
TEST_F(Activate, CopyFallback) {
  std::string src = dir_.Join("src");
  ASSERT_TRUE(WriteFile(src + "/SKILL.md", "s"));
  ASSERT_TRUE(WriteFile(src + "/sub/run.sh", "r"));
  chmod((src + "/sub/run.sh").c_str(), 0750);
  std::string dest = dir_.Join("out/skill");
  ASSERT_TRUE(WriteFile(dest + "/stale", "x"));
  ASSERT_FALSE(copyAutoUpdateTree(src, dest));
  EXPECT_EQ(ReadFile(dest + "/sub/run.sh"), "r");
  EXPECT_FALSE(FileExists(dest + "/stale"));
  struct stat st {};
  ASSERT_EQ(stat((dest + "/sub/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(symlink("/etc/passwd", (src + "/sub/leak").c_str()), 0);
  EXPECT_EQ(copyAutoUpdateTree(src, dest).message(), "skill contains an unsupported file type");
  EXPECT_EQ(ReadFile(dest + "/sub/run.sh"), "r") << "the earlier copy stays";
  // rfind at position 0 tests for a prefix: no temporary ".skill-" entry may be left beside the
  // destination after the refused copy.
  for (const auto& e : fs::directory_iterator(dir_.Join("out"))) {
    EXPECT_EQ(e.path().filename().string().rfind(".skill-", 0), std::string::npos);
  }
}

// A skill of any depth is copied with a few descriptors, whatever the
// open-file limit: a folder at a time, none held per level.
TEST_F(Activate, CopyOfADeepSkillHoldsFewDescriptors) {
  // Depth 600 against a limit of 64 descriptors: a copy that kept one descriptor open per level
  // would run out long before the bottom.
  constexpr int kDepth = 600;
  const std::string src = dir_.Join("deep");
  ASSERT_TRUE(WriteFile(src + "/SKILL.md", "deep"));
  // Every folder of the chain gets a file "f" created with mode 0640, so the bottom file's mode
  // can be checked after the copy.
  ASSERT_TRUE(kelvrin::testing::MakeFolderChain(src, kDepth, "d", [](int dir, int) {
    int fd = openat(dir, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    return fd >= 0 && write(fd, "x", 1) == 1 && close(fd) == 0;
  }));
  const std::string dest = dir_.Join("out/deep");
  {
    // The limit is held only inside this block, so the checks that follow run without it.
    kelvrin::testing::DescriptorLimit limit(64);
    Error e = copyAutoUpdateTree(src, dest);
    ASSERT_FALSE(e) << e.message();
  }
  EXPECT_EQ(kelvrin::testing::FolderChainDepth(dest), kDepth);
  EXPECT_EQ(ReadFile(dest + "/SKILL.md"), "deep");
  std::string bottom = dest;
  for (int i = 0; i < kDepth; i++) bottom += "/d";
  // (The path is longer than a path may be: read from the folder above.)
  int fd = open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Opens one level at a time with O_NOFOLLOW, closing each descriptor once the next is open; a
  // missing level ends the walk with fd below zero, which the ASSERT catches.
  for (int i = 0; i < kDepth && fd >= 0; i++) {
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  struct stat st {};
  EXPECT_EQ(fstatat(fd, "f", &st, 0), 0);
  // The bottom file keeps the 0640 it was created with, which shows that modes survive at full
  // depth.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  close(fd);
}

// A removal of a skill folder of the installation killed part way (its
// owner marker already gone) leaves nothing at the skill's name, and what
// it left, known by its name alone, is swept by the next check once it is
// stale (not while a removal may still be at it), or by uninstall.
TEST_F(Activate, AKilledRemovalOfASkillFolderLeavesNothingForGood) {
  // The same interrupted removal is run twice, each in its own tree: once cleaned up by uninstall
  // and once by a later sweep followed by an activation.
  for (const bool by_uninstall : {false, true}) {
    const std::string what = by_uninstall ? "by uninstall" : "by the next activation";
    Reset(by_uninstall ? "uninstall" : "activation");
    fs::create_directories(home_ + "/.gemini");
    // The Gemini home exists, so the installation links its skill there, and that skills folder
    // then holds both the link and the entries below.
    ASSERT_FALSE(ActivateAt(Version("kelvrin", "1.0.0", "new-skill"), "kelvrin", "new-skill", "kelvrin")) << what;
    const std::string skills = home_ + "/.gemini/skills";
    // old-skill carries this installation's id but is not new-skill, so
    // removeOtherOwnedAutoUpdateSkills has to remove it; users-skill has no marker and must stay.
    UserSkill(skills + "/old-skill", c_.ownershipID);
    ASSERT_TRUE(WriteFile(skills + "/old-skill/deeper/notes.md", "notes"));
    UserSkill(skills + "/users-skill");

    // stop() is called right after the hook unlinks the marker of a folder the removal entered, so
    // the removal ends with that folder's other content, deeper/notes.md included, still on disk.
    ASSERT_TRUE(kelvrin::testing::KillChildAtStop([&](const std::function<void()>& stop) {
      // Killed in the removal once the marker has gone, the rest still there.
      trustedfs::detail::SetEnteredFolderHook([&](const std::string& folder) {
        if (unlink((folder + "/.kelvrin-owner").c_str()) == 0) stop();
      });
      (void)removeOtherOwnedAutoUpdateSkills("new-skill", c_, env_);
    })) << what;
    // Nothing remains at old-skill's name: the folder was moved to a ".kelvrin-removed-" name, and
    // the loop below finds it there.
    EXPECT_FALSE(Lexists(skills + "/old-skill")) << what << ": disowned as the removal began";
    std::string aside;
    for (const std::string& name : kelvrin::testing::ListDir(skills)) {
      if (name.starts_with(".kelvrin-removed-")) aside = skills + "/" + name;
    }
    ASSERT_FALSE(aside.empty()) << what;
    // Fresh, it may be a removal's at work: the sweep leaves it; and so
    // it does, however old, while a removal holds it.
    sweepStaleAutoUpdateTemps(Clock::now(), c_, env_);
    ASSERT_TRUE(Lexists(aside)) << what;
    // Sets only the modification time to two hours ago (the access time is left alone and the link
    // is not followed), so the folder now counts as stale for the sweep.
    const struct timespec stale[2] = {{0, UTIME_OMIT}, {time(nullptr) - 2 * 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, aside.c_str(), stale, AT_SYMLINK_NOFOLLOW), 0);
    {
      auto folder = trustedfs::Folder::Open(skills);
      ASSERT_TRUE(folder.ok()) << folder.error().message();
      // The descriptor from HoldFolder marks a removal still at work on the folder. While it is
      // held, even a stale folder is left, and it is released when the block ends.
      const base::OwnedFd removing = trustedfs::HoldFolder(*folder, aside.substr(skills.size() + 1));
      sweepStaleAutoUpdateTemps(Clock::now(), c_, env_);
      ASSERT_TRUE(Lexists(aside)) << what;
    }

    // Uninstall removes the leftover as part of removing the installation; otherwise a sweep, now
    // that nothing holds the folder, removes it before version 2.0.0 is activated.
    if (by_uninstall) {
      Error e = removeAutoUpdateInstallation(c_, env_);
      EXPECT_FALSE(e) << what << ": " << e.message();
    } else {
      // The check sweeps before it activates.
      sweepStaleAutoUpdateTemps(Clock::now(), c_, env_);
      Version("kelvrin", "2.0.0", "new-skill");
      ASSERT_FALSE(ActivateAt(autoUpdateVersionDir(c_, "kelvrin", "2.0.0"), "kelvrin", "new-skill", "kelvrin"));
    }
    std::vector<std::string> left = kelvrin::testing::ListDir(skills);
    std::vector<std::string> expect{"users-skill"};
    // After the activation, the link to new-skill remains beside the user's folder; uninstall
    // takes that link too, so only users-skill is left.
    if (!by_uninstall) expect.insert(expect.begin(), "new-skill");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, expect) << what;
    EXPECT_EQ(ReadFile(skills + "/users-skill/SKILL.md"), "mine") << what;
  }
}

// Unlike CopyFallback there is no earlier copy, so a refused copy must leave nothing at the
// destination. Both a FIFO and a link back to the root are refused before they are opened or
// entered.
TEST_F(Activate, CopyRefusesWhatIsNoFolderOrRegularFileWithoutOpeningIt) {
  std::string src = dir_.Join("src");
  ASSERT_TRUE(WriteFile(src + "/SKILL.md", "s"));
  ASSERT_TRUE(WriteFile(src + "/sub/deeper/run.sh", "r"));
  // A FIFO is never opened (an open would wait for a writer).
  ASSERT_EQ(mkfifo((src + "/sub/deeper/pipe").c_str(), 0600), 0);
  std::string dest = dir_.Join("out/skill");
  EXPECT_EQ(copyAutoUpdateTree(src, dest).message(), "skill contains an unsupported file type");
  EXPECT_FALSE(Lexists(dest));
  // A link to a folder inside the skill is not entered.
  ASSERT_EQ(unlink((src + "/sub/deeper/pipe").c_str()), 0);
  ASSERT_EQ(symlink(src.c_str(), (src + "/sub/loop").c_str()), 0);
  EXPECT_EQ(copyAutoUpdateTree(src, dest).message(), "skill contains an unsupported file type");
  EXPECT_FALSE(Lexists(dest));
  ASSERT_EQ(unlink((src + "/sub/loop").c_str()), 0);
  // Once the link is removed the same tree copies successfully, which shows the refusals came from
  // those two entries alone.
  ASSERT_FALSE(copyAutoUpdateTree(src, dest));
  EXPECT_EQ(ReadFile(dest + "/sub/deeper/run.sh"), "r");
}

// Uninstall reads the installation's metadata from the file named by KELVRIN_UPDATE_CONFIG. A
// missing file means the program is not managed, and metadata without an activated launcher proves
// nothing ours, so nothing is removed.
TEST_F(Activate, Uninstall) {
  env_.Set("KELVRIN_UPDATE_CONFIG", dir_.Join("nothing-here"));
  EXPECT_EQ(uninstallAutoUpdate(env_).message(), "this executable is not an kelvrin-managed installation");

  fs::create_directories(home_ + "/.claude");
  std::string v = Version("kelvrin", "1.0.0", "kelvrin-skill");
  std::string meta = v + "/.kelvrin-update";
  ASSERT_FALSE(writeAutoUpdateConfig(meta, c_));
  env_.Set("KELVRIN_UPDATE_CONFIG", meta);
  EXPECT_EQ(uninstallAutoUpdate(env_).message(), "the installed launcher is not owned by this CLI");
  EXPECT_TRUE(FileExists(v + "/kelvrin"));

  ASSERT_FALSE(ActivateAt(v, "kelvrin", "kelvrin-skill", "kelvrin"));
  // Creates the state folder, so the check that uninstall removes it has something to check.
  ASSERT_FALSE(touchAutoUpdateState(c_));
  UserSkill(home_ + "/.claude/skills/mine");
  // A full uninstall removes the launcher, sidecar, version tree, state folder, the installation's
  // skill and Claude's link to it, but not the user's unmarked skill beside them.
  ASSERT_FALSE(uninstallAutoUpdate(env_));
  EXPECT_FALSE(Lexists(Launcher("kelvrin")));
  EXPECT_FALSE(Lexists(Sidecar("kelvrin")));
  EXPECT_FALSE(Lexists(c_.installRoot + "/clis/kelvrin"));
  EXPECT_FALSE(Lexists(autoUpdateStateDir(c_)));
  EXPECT_FALSE(Lexists(c_.skillsDir + "/kelvrin-skill"));
  EXPECT_FALSE(Lexists(home_ + "/.claude/skills/kelvrin-skill"));
  EXPECT_EQ(ReadFile(home_ + "/.claude/skills/mine/SKILL.md"), "mine");
}


// What a finished activation leaves, whatever happened on its way: the
// new name live and owned, the other skills of the installation gone from
// every folder, the old name gone after a change of name (its local data
// too), a forced move recorded, the message cached, nothing pending.
void ExpectFinished(const autoUpdateActivation& a, const autoUpdateConfig& c, const std::string& home,
                    const std::string& what) {
  // The expected launcher target is built with autoUpdateVersionDir, so it matches the folder
  // Version staged for the same name and version.
  const std::string v = autoUpdateVersionDir(c, a.binaryName, a.version);
  EXPECT_EQ(LinkTarget(c.launcherDir + "/" + a.binaryName), v + "/" + a.binaryName) << what;
  EXPECT_TRUE(ownedAutoUpdateName(a.binaryName, c)) << what;
  EXPECT_FALSE(Lexists(c.launcherDir + "/" + a.binaryName + ".new")) << what;
  EXPECT_EQ(LinkTarget(c.skillsDir + "/" + a.skillName), v + "/skills/" + a.skillName) << what;
  EXPECT_EQ(LinkTarget(home + "/.claude/skills/" + a.skillName), c.skillsDir + "/" + a.skillName) << what;
  for (const std::string& dir : {c.skillsDir, home + "/.claude/skills"}) {
    EXPECT_FALSE(Lexists(dir + "/old-skill")) << what << ": " << dir;
    EXPECT_EQ(ReadFile(dir + "/users-skill/SKILL.md"), "mine") << what << ": " << dir;
  }
  // After a change of name every old-name item must be gone; with an unchanged name each must
  // still be there, so one flag decides both expectations.
  const bool renamed = a.binaryName != a.currentName;
  EXPECT_EQ(Lexists(c.launcherDir + "/" + a.currentName), !renamed) << what;
  EXPECT_EQ(Lexists(c.launcherDir + "/" + a.currentName + ".kelvrin-update"), !renamed) << what;
  EXPECT_EQ(Lexists(c.installRoot + "/clis/" + a.currentName), !renamed) << what;
  // Local data under the home's config folder is removed only by a change of name, as the header
  // describes for the old name.
  EXPECT_EQ(Lexists(home + "/.config/kelvrin/config.toml"), !renamed) << what;
  if (!a.forcedFrom.empty()) {
    EXPECT_TRUE(forcedAutoUpdateMade(c, a.forcedFrom, "")) << what;
  }
  EXPECT_EQ(ReadFile(autoUpdateStateDir(c) + "/deprecation-message"), a.message) << what;
  auto pending = readPendingAutoUpdate(c);
  ASSERT_TRUE(pending.ok()) << what << ": " << pending.error().message();
  EXPECT_FALSE(pending->has_value()) << what;
}

TEST_F(Activate, KilledAtAnyStepTheNextCheckFinishes) {
  // A fixed 64-character value fills the activation's last field in both cases.
  const std::string digest(64, 'a');
  struct Case {
    const char* name;
    autoUpdateActivation a;
  } cases[] = {
      {"forward", {"2.0.0", "kelvrin", "new-skill", "kelvrin", "kelvrin 1 is retired.", "", digest}},
      {"forced rename", {"1.0.0", "kelvrin-next", "new-skill", "kelvrin", "moved", "1.0.0", digest}},
  };
  for (const auto& c : cases) {
    for (size_t killed_after = 0; killed_after < kAutoUpdateFinishSteps; killed_after++) {
      const std::string what = std::string(c.name) + ", killed after " + std::to_string(killed_after) + " steps";
      Reset(std::string(c.name) + "-" + std::to_string(killed_after));
      fs::create_directories(home_ + "/.claude");
      ASSERT_FALSE(ActivateAt(Version("kelvrin", "1.0.0", "old-skill"), "kelvrin", "old-skill", "kelvrin")) << what;
      UserSkill(c_.skillsDir + "/users-skill");
      // Claude's users-skill carries owner-2, so it belongs to another installation and must
      // survive the removal of other owned skills.
      UserSkill(home_ + "/.claude/skills/users-skill", "owner-2");
      ASSERT_TRUE(WriteFile(home_ + "/.config/kelvrin/config.toml", "base_url = \"https://x\"\n"));
      const autoUpdateActivation& a = c.a;
      Version(a.binaryName, a.version, a.skillName);

      // Stopping part way still returns no error; what remains is the pending record, whose
      // contents are checked next.
      ASSERT_FALSE(activateAutoUpdateUpTo(a, c_, env_, killed_after)) << what;
      auto pending = readPendingAutoUpdate(c_);
      ASSERT_TRUE(pending.ok() && pending->has_value()) << what << ": the activation is pending";
      EXPECT_EQ((*pending)->binaryName, a.binaryName) << what;
      EXPECT_EQ((*pending)->message, a.message) << what;

      // The resumed finish must reach the same end state as an uninterrupted one. A second call
      // then returns nullopt because the record has been removed.
      std::optional<Error> finished = finishPendingAutoUpdate(c_, env_);
      ASSERT_TRUE(finished.has_value()) << what;
      EXPECT_FALSE(*finished) << what << ": " << finished->message();
      ExpectFinished(a, c_, home_, what);
      EXPECT_FALSE(finishPendingAutoUpdate(c_, env_).has_value()) << what << ": finished once";
    }
  }
}

// Until the launcher is switched, what allowed the activation must still
// hold: a name another installation took meanwhile ends the activation and
// the old version stays live.
TEST_F(Activate, NameTakenBeforeTheSwitchEndsThePendingActivation) {
  std::string v1 = Version("kelvrin", "1.0.0");
  ASSERT_FALSE(ActivateAt(v1, "kelvrin", "", "kelvrin"));
  Version("kelvrin-next", "2.0.0");
  // Zero steps: the pending record is written but nothing of the finish has happened, so the old
  // launcher is still live when another installation claims kelvrin-next.
  ASSERT_FALSE(activateAutoUpdateUpTo({"2.0.0", "kelvrin-next", "", "kelvrin", "", "", ""}, c_, env_, 0));
  autoUpdateConfig other = c_;
  other.ownershipID = "someone-else";
  ASSERT_EQ(symlink("/opt/theirs/kelvrin-next", Launcher("kelvrin-next").c_str()), 0);
  ASSERT_FALSE(writeAutoUpdateConfig(Sidecar("kelvrin-next"), other));
  std::optional<Error> finished = finishPendingAutoUpdate(c_, env_);
  ASSERT_TRUE(finished.has_value());
  // The finish stops at its ownership check and drops the record, so kelvrin stays on v1 and the
  // other installation's link and sidecar stay untouched.
  EXPECT_EQ(finished->message(), "the updated command name is already occupied by another installation");
  EXPECT_FALSE(finishPendingAutoUpdate(c_, env_).has_value()) << "given up, not retried";
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), v1 + "/kelvrin");
  EXPECT_EQ(LinkTarget(Launcher("kelvrin-next")), "/opt/theirs/kelvrin-next");
  EXPECT_FALSE(ownedAutoUpdateName("kelvrin-next", c_));
}

// An agent home whose skill folder is not a folder holds no skill: it is
// passed over as a missing one is, and never waited on.
TEST_F(Activate, AgentSkillFoldersThatAreNotFoldersArePassedOver) {
  // Gemini's skills folder is a file, a FIFO, or a link to a FIFO. fifo marks the cases whose
  // entry must still be a FIFO afterwards, because an open of one would wait for a writer.
  struct Kind {
    const char* name;
    std::function<void(const std::string&)> make;
    bool fifo = false;
  } kinds[] = {
      {"a file", [](const std::string& at) { ASSERT_TRUE(WriteFile(at, "notes")); }},
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, true},
      {"a link to a FIFO",
       [](const std::string& at) {
         ASSERT_EQ(mkfifo((at + "-fifo").c_str(), 0600), 0);
         ASSERT_EQ(symlink((at + "-fifo").c_str(), at.c_str()), 0);
       }},
  };
  for (const auto& kind : kinds) {
    // Each kind is run with the name kept and with a change of name, so both the skill links and
    // the removal of the old name pass over the odd entry.
    for (const char* next : {"kelvrin", "kelvrin-next"}) {
      const std::string what = std::string(kind.name) + " -> " + next;
      Reset(std::string(kind.name) + "-" + next);
      fs::create_directories(home_ + "/.claude");
      fs::create_directories(home_ + "/.gemini");
      const std::string odd = home_ + "/.gemini/skills";
      kind.make(odd);
      ASSERT_FALSE(ActivateAt(Version("kelvrin", "1.0.0", "old-skill"), "kelvrin", "old-skill", "kelvrin")) << what;
      UserSkill(c_.skillsDir + "/users-skill");
      UserSkill(home_ + "/.claude/skills/users-skill");
      ASSERT_TRUE(WriteFile(home_ + "/.config/kelvrin/config.toml", "base_url = \"https://x\"\n"));
      // The activation carries a message and no forced move, and its last field is empty.
      autoUpdateActivation a{"2.0.0", next, "new-skill", "kelvrin", "retired", "", ""};
      Version(a.binaryName, a.version, a.skillName);
      Error e = activateAutoUpdate(a, c_, env_);
      EXPECT_FALSE(e) << what << ": " << e.message();
      ExpectFinished(a, c_, home_, what);
      struct stat st {};
      ASSERT_EQ(lstat(odd.c_str(), &st), 0) << what;
      if (kind.fifo) {
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << what;
      } else if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(ReadFile(odd), "notes") << what;
      }

      // (The removal goes by the name this test program runs as: kelvrin.)
      if (a.binaryName == "kelvrin") {
        e = removeAutoUpdateInstallation(c_, env_);
        EXPECT_FALSE(e) << what << ": " << e.message();
        EXPECT_FALSE(Lexists(c_.skillsDir + "/new-skill")) << what;
        EXPECT_FALSE(Lexists(home_ + "/.claude/skills/new-skill")) << what;
        // The removal of the installation also passes over the odd entry and leaves it where it
        // was.
        ASSERT_EQ(lstat(odd.c_str(), &st), 0) << what << ": left as it was";
      }
    }
  }
}

// An unfinished change of name has made two names live: the removal of
// the installation takes both.
TEST_F(Activate, UninstallTakesBothNamesOfAnUnfinishedRename) {
  fs::create_directories(home_ + "/.claude");
  ASSERT_FALSE(ActivateAt(Version("kelvrin", "1.0.0", "old-skill"), "kelvrin", "old-skill", "kelvrin"));
  Version("kelvrin-next", "2.0.0", "new-skill");
  // Switched, the old name not yet removed.
  ASSERT_FALSE(activateAutoUpdateUpTo({"2.0.0", "kelvrin-next", "new-skill", "kelvrin", "", "", ""}, c_, env_, 4));
  ASSERT_TRUE(Lexists(Launcher("kelvrin-next")));
  ASSERT_TRUE(Lexists(Launcher("kelvrin")));
  ASSERT_FALSE(removeAutoUpdateInstallation(c_, env_));
  // Every item of either name must be gone: launchers, sidecars, version trees, the state folder,
  // both skills, and Claude's link to the new one.
  for (const std::string& gone :
       {Launcher("kelvrin"), Sidecar("kelvrin"), Launcher("kelvrin-next"), Sidecar("kelvrin-next"),
        c_.installRoot + "/clis/kelvrin", c_.installRoot + "/clis/kelvrin-next", autoUpdateStateDir(c_),
        c_.skillsDir + "/new-skill", c_.skillsDir + "/old-skill", home_ + "/.claude/skills/new-skill"}) {
    EXPECT_FALSE(Lexists(gone)) << gone;
  }
}

}  // namespace
}  // namespace kelvrin::selfupdate
