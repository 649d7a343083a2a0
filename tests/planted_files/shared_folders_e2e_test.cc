// Folders that other users can write, on the way to what root's programs
// save, remove, install and read, run as a user would (as root, the user
// nobody the other user): a folder that its group can write, where the
// group can hold another user, or that an ACL lets another user write, is
// refused as one writable by all is, unless it is sticky; a group no other
// user holds (root's own, or one nobody has) passes. And a configuration
// with a second name in a folder others can write is not read, nor
// written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/trustedfs/folder_writers_fixture.h"
#include "tests/support/other_user.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

namespace fs = std::filesystem;
using testing::kNobody;
using testing::ProgramPath;
using testing::ReadFile;
using testing::RunOptions;
using testing::RunResult;
using testing::Sandbox;
using testing::WriteFile;
using trustedfs::folder_writers::AclEntry;

const std::string kKey = "kvrwk_0123456789abcdef";
const std::string kRootsOther = "# root's other application\nsecret = \"root's\"\n";

constexpr char kPlan[] =
    R"({"schema_version":"1","setup_id":"setup-e2e","workspace_id":"ws-1",)"
    R"("app":{"mode":"existing","id":"app-1","product_url":"https://shop.example.com/"},)"
    R"("environment":"staging","integration":"iframe","recipe":"iframe-node-sqlite-v1",)"
    R"("provisioning":"helper","demand":["offers","surveys"],)"
    R"("currency":{"label":"Coins","base_units_per_usd":"1000000000.000000",)"
    R"("user_reward_share_percent":"0","scale":2,"rounding":"floor","preserve_existing":true},)"
    R"("callback":{"url":"https://shop.example.com/cb","reconciliation_policy":"full-reversal"},)"
    R"("release":{"version":"unreleased","source_revision":"unreleased","artifact_sha256":""}})";
constexpr char kPlanDigest[] = "b2ff821b220d258062bf2054a2157b18180a73b1a63c0038a256e31d38340da1";

// How a folder on the way is made.
struct Mode {
  const char* name;
  mode_t mode;
  gid_t gid;
  std::vector<AclEntry> acl;  // none when empty
  const char* refusal;        // what the refusal says of it; nullptr: passes
};

class SharedFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "folders of another group need root (chown)";
    ASSERT_EQ(chmod(sb_.root().c_str(), 0755), 0);
  }

  // Makes `path` a folder of root's as `m` says. False (with a skip) where
  // the file system keeps no ACLs.
  bool Make(const std::string& path, const Mode& m) {
    EXPECT_TRUE(fs::create_directories(path)) << path;
    EXPECT_EQ(chown(path.c_str(), 0, m.gid), 0);
    EXPECT_EQ(chmod(path.c_str(), m.mode), 0);
    return m.acl.empty() || trustedfs::folder_writers::SetAccessAcl(path, m.acl);
  }
  RunResult Save(const std::string& config) {
    return sb_.Run(ProgramPath("kelvrin"),
                   {"--config", config, "setup", "credentials", "--store", "--insecure-storage", "--no-verify",
                    "--with-key", "--workspace-id", "WS-1"},
                   RunOptions{.stdin_text = kKey + "\n"});
  }

  Sandbox sb_;
};

// Each mode of a folder on the way, against a save (--config in it, beside
// root's other application's file), the removal of the default data (its
// ~/.local/share, holding root's other application's folder too), a skill
// install (its ~/.claude) and the onboarding state read (--state in it).
TEST_F(SharedFolders, AFolderOthersCanWriteIsRefusedUnlessStickyOrPrivate) {
  constexpr uint16_t kAll = ACL_READ | ACL_WRITE | ACL_EXECUTE;
  constexpr uint16_t kReadOnly = ACL_READ | ACL_EXECUTE;
  const gid_t nogroup = kNobody;  // nobody's primary group
  const gid_t unheld = trustedfs::folder_writers::UnheldGid();
  const char* by_group = "can be written by its group nogroup, which other users can hold, and is not sticky";
  const char* by_acl = "can be written by other users through its ACL and is not sticky";
  const Mode modes[] = {
      {"0775, another user's group", 0775, nogroup, {}, by_group},
      {"2775, another user's group", 02775, nogroup, {}, by_group},
      {"0755 with an ACL letting nobody write",
       0755,
       unheld,
       {{ACL_USER_OBJ, kAll}, {ACL_USER, kAll, kNobody}, {ACL_GROUP_OBJ, kReadOnly}, {ACL_MASK, kAll},
        {ACL_OTHER, kReadOnly}},
       by_acl},
      {"0775, a group no user holds", 0775, unheld, {}, nullptr},
      {"0775, root's own group", 0775, 0, {}, nullptr},
      {"1775 sticky, another user's group", 01775, nogroup, {}, nullptr},
      {"1777 sticky", 01777, 0, {}, nullptr},
  };
  const std::string home = sb_.home();
  const std::string plan = sb_.work_dir() + "/plan.json";
  const std::string evidence = sb_.work_dir() + "/evidence.json";
  ASSERT_TRUE(WriteFile(plan, kPlan));
  ASSERT_TRUE(WriteFile(evidence, R"({"schema_version":"1","setup_id":"setup-e2e","plan_sha256":")" +
                                      std::string(kPlanDigest) +
                                      R"(","app_id":"app-1","environment":"staging",)"
                                      R"("recipe":"iframe-node-sqlite-v1","implementation_revision":")" +
                                      std::string(40, 'e') + R"(","checks":[]})"));
  int n = 0;
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    const std::string way = sb_.root() + "/way" + std::to_string(n++);
    auto refused = [&](const std::string& dir, const RunResult& r) {
      EXPECT_NE(r.exit_code, 0) << r.Describe();
      EXPECT_NE(r.err.find("the folder " + dir + " (owned by root) " + m.refusal), std::string::npos) << r.err;
      // With the remedy that fits, and no other.
      EXPECT_NE(r.err.find("; take that write away (chmod g-w " + dir + "), or keep kelvrin's files elsewhere"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("HOME"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("--config <file>"), std::string::npos) << r.err;
    };

    // The save: root's other application's file beside it stays as it is.
    const std::string saves = way + "/saves";
    if (!Make(saves, m)) GTEST_SKIP() << "no ACLs here";
    ASSERT_TRUE(WriteFile(saves + "/other.toml", kRootsOther));
    RunResult r = Save(saves + "/cfg.toml");
    EXPECT_EQ(ReadFile(saves + "/other.toml"), kRootsOther);
    if (m.refusal != nullptr) {
      refused(saves, r);
      EXPECT_FALSE(fs::exists(saves + "/cfg.toml"));
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.Describe();
      EXPECT_NE(ReadFile(saves + "/cfg.toml").find("WS-1"), std::string::npos);
    }

    // The removal of the default data, with ~/.local/share made so.
    fs::remove_all(home);
    ASSERT_TRUE(fs::create_directories(home + "/.local"));
    const std::string share = home + "/.local/share";
    ASSERT_TRUE(Make(share, m));
    ASSERT_TRUE(fs::create_directories(share + "/kelvrin"));
    ASSERT_TRUE(WriteFile(share + "/kelvrin/data.db", "kelvrin's"));
    ASSERT_TRUE(fs::create_directories(share + "/other-app"));
    ASSERT_EQ(chmod((share + "/other-app").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(share + "/other-app/keep", "root's"));
    r = sb_.Run(ProgramPath("kelvrin"), {"__kelvrin_remove_default_data"});
    EXPECT_EQ(ReadFile(share + "/other-app/keep"), "root's");
    if (m.refusal != nullptr) {
      refused(share, r);
      EXPECT_TRUE(fs::exists(share + "/kelvrin/data.db"));
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.Describe();
      EXPECT_FALSE(fs::exists(share + "/kelvrin"));
    }

    // A skill install, with ~/.claude made so.
    ASSERT_TRUE(Make(home + "/.claude", m));
    r = sb_.Run(ProgramPath("kelvrin"), {"skill", "install", "--agent", "claude"});
    if (m.refusal != nullptr) {
      refused(home + "/.claude", r);
      EXPECT_FALSE(fs::exists(home + "/.claude/skills"));
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.Describe();
      EXPECT_NE(ReadFile(home + "/.claude/skills/kelvrin/SKILL.md").find("kelvrin"), std::string::npos);
    }

    // The onboarding state: one of another setup, read only where the way
    // to it passes (then refused for what it holds).
    const std::string states = way + "/states";
    ASSERT_TRUE(Make(states, m));
    ASSERT_TRUE(WriteFile(states + "/state.json", R"({"changes":[]})"));
    r = sb_.Run(ProgramPath("kelvrin-onboard"),
                {"verify", "--plan", plan, "--evidence", evidence, "--state", states + "/state.json"});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    if (m.refusal != nullptr) {
      refused(states, r);
    } else {
      EXPECT_EQ(r.err,
                "Onboarding: state does not match this exact plan; review configuration drift before using a new "
                "setup id\n");
    }
  }
}

// A configuration with a second name in a folder others can write (another
// user may have made that name, for a file of root's they chose) is
// refused before anything is read from it, as the database refuses such a
// file: the save stops there and the other name keeps what it held. In a
// folder of root's alone, the save writes in place, so that both names
// hold the new text.
TEST_F(SharedFolders, AConfigurationWithTwoNamesInASharedFolderIsRefused) {
  const struct {
    const char* name;
    mode_t mode;
    gid_t gid;
    bool refused;
  } folders[] = {
      {"1777 sticky", 01777, 0, true},
      {"1775 sticky, another user's group", 01775, kNobody, true},
      {"0755 root's", 0755, 0, false},
  };
  const std::string vault = sb_.root() + "/vault";
  ASSERT_TRUE(fs::create_directories(vault));
  int n = 0;
  for (const auto& f : folders) {
    SCOPED_TRACE(f.name);
    const std::string dir = sb_.root() + "/shared" + std::to_string(n);
    const std::string other = vault + "/other" + std::to_string(n++) + ".toml";
    ASSERT_TRUE(Make(dir, Mode{f.name, f.mode, f.gid, {}, nullptr}));
    ASSERT_TRUE(WriteFile(other, kRootsOther));
    ASSERT_EQ(chmod(other.c_str(), 0600), 0);
    ASSERT_EQ(link(other.c_str(), (dir + "/cfg.toml").c_str()), 0);
    RunResult r = Save(dir + "/cfg.toml");
    struct stat a {}, b {};
    ASSERT_EQ(stat(other.c_str(), &a), 0);
    ASSERT_EQ(stat((dir + "/cfg.toml").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    if (f.refused) {
      EXPECT_NE(r.exit_code, 0) << r.Describe();
      EXPECT_NE(r.err.find("reading config: open " + dir +
                           "/cfg.toml: the file has 2 names, in a folder that all users can write"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(ReadFile(other), kRootsOther);
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.Describe();
      const std::string saved = ReadFile(dir + "/cfg.toml");
      EXPECT_NE(saved.find("WS-1"), std::string::npos) << saved;
      EXPECT_EQ(ReadFile(other), saved);
    }
  }
}

}  // namespace
}  // namespace kelvrin
