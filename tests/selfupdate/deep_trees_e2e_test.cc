// Trees far deeper than the programs ever make, removed by the built
// programs as a user would run them, under an open-file limit of 1,024:
// the default data (by the hidden removal verb and by `uninstall
// --confirm`), a managed installation whose signed artifact holds a chain
// of 1,500 folders (by `uninstall --confirm`), and the staging folders of
// such an artifact (after a failed stage, and by the sweep of stale ones).
// Each goes whole, and nothing a link in it names is touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/selfupdate/managed_install.h"
#include "tests/support/deep_trees.h"

namespace kelvrin {
namespace {

using selfupdate::testing::TarMember;
using testing::DescriptorLimit;
using testing::FolderChainDepth;
using testing::ListDir;
using testing::MakeFolderChain;

// The limit most systems start programs with.
constexpr rlim_t kOpenFiles = 1024;
constexpr int kInstallDepth = 1500;
// Each run makes or removes thousands of folders and may take long on a
// loaded machine; the bound only ends a hung run.
constexpr std::chrono::minutes kRunBound{5};

// A file named "f" in each folder, and at the bottom links to `outside`
// and to the folder above.
bool FillChain(int dir, int level, int depth, const std::string& outside) {
  int fd = openat(dir, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || close(fd) != 0) return false;
  return level < depth || (symlinkat(outside.c_str(), dir, "outside") == 0 && symlinkat("..", dir, "up") == 0);
}

// A folder of root's next to the sandbox's HOME, which links in the trees
// name: it stays whole.
class Outside {
 public:
  explicit Outside(const std::string& path) : path_(path) {
    EXPECT_TRUE(WriteFile(path_ + "/kept", "kept"));
  }
  const std::string& path() const { return path_; }
  void ExpectWhole() const {
    EXPECT_EQ(ReadFile(path_ + "/kept"), "kept");
    EXPECT_EQ(ListDir(path_), std::vector<std::string>{"kept"});
  }

 private:
  std::string path_;
};

// The data and cache trees, 300 and 1,500 folders deep, go with the hidden
// removal verb (what uninstall --confirm and the updater call).
TEST(DeepTrees, TheDefaultDataOfAnyDepthIsRemoved) {
  struct Case {
    const char* name;
    int data_depth, cache_depth;
  } cases[] = {
      {"a data folder 300 deep", 300, 0},
      {"data and cache 1,500 deep", kInstallDepth, kInstallDepth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    const Outside outside(sb.root() + "/outside");
    const std::string data = sb.home() + "/.local/share/kelvrin", cache = sb.home() + "/.cache/kelvrin";
    ASSERT_TRUE(MakeFolderChain(data, c.data_depth, "d", [&](int dir, int level) {
      return FillChain(dir, level, c.data_depth, outside.path());
    }));
    ASSERT_TRUE(MakeFolderChain(cache, c.cache_depth, "d", [&](int dir, int level) {
      return FillChain(dir, level, c.cache_depth, outside.path());
    }));
    ASSERT_EQ(FolderChainDepth(data), c.data_depth);
    testing::RunResult r;
    {
      DescriptorLimit limit(kOpenFiles);
      ASSERT_TRUE(limit.set());
      RunOptions opts;
      opts.timeout = kRunBound;
      r = sb.Run(ProgramPath("kelvrin"), {"__kelvrin_remove_default_data"}, opts);
    }
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(Lexists(data));
    EXPECT_FALSE(Lexists(cache));
    outside.ExpectWhole();
  }
}

class DeepInstall : public ManagedInstall {
 protected:
  // The installed `kelvrin` run as the fixture runs it, with the bound above.
  testing::RunResult RunDeep(std::vector<std::string> args, bool background_off = true) {
    RunOptions opts;
    opts.env = {{"KELVRIN_TEST_AUTO_UPDATE_VERSION", "2.0.1"},
                {"KELVRIN_TEST_AUTO_UPDATE_PUBLIC_KEY", key_.public_b64}};
    if (background_off) opts.env["KELVRIN_NO_AUTO_UPDATE"] = "1";
    opts.timeout = kRunBound;
    return sb_.Run(Launcher("kelvrin"), std::move(args), opts);
  }
  // The artifact served for 2.1.0: the fixture's members (`with_program`)
  // or none, and a chain of kInstallDepth folders with a file at the
  // bottom.
  void ServeDeepArtifact(bool with_program) {
    std::string chain;
    for (int i = 0; i < kInstallDepth; i++) chain += "d/";
    std::vector<TarMember> members;
    if (with_program) {
      members = {{"kelvrin", '0', program_, 0755},
                 {"skills/kelvrin-skill/SKILL.md", '0', "# kelvrin skill\n"},
                 {"skills/kelvrin-skill/.kelvrin-owner", '0', "e2e-owner\n"}};
    }
    members.push_back({chain + "bottom", '0', "the bottom\n"});
    artifact_ = MakeTarGz(members);
    svc_.Script("GET", "/files/kelvrin-2.1.0.tar.gz", FakeResponse::Bytes(200, artifact_));
    Serve(key_, Manifest());
  }
};

// Installed from a signed artifact holding a chain of 1,500 folders, the
// version tree is removed whole by uninstall --confirm, and so is a data
// folder of 300 levels.
TEST_F(DeepInstall, AnInstallationHoldingADeepChainIsUninstalled) {
  DescriptorLimit limit(kOpenFiles);
  ASSERT_TRUE(limit.set());
  const Outside outside(sb_.root() + "/outside");
  ServeDeepArtifact(true);
  auto check = RunDeep({"__kelvrin_check_update"}, false);
  EXPECT_EQ(check.exit_code, 0) << check.Describe();
  EXPECT_EQ(check.out + check.err, "");
  const std::string v2 = VersionDir("kelvrin", "2.1.0");
  ASSERT_EQ(LinkTarget(Launcher("kelvrin")), v2 + "/kelvrin");
  ASSERT_EQ(FolderChainDepth(v2), kInstallDepth);
  const std::string data = sb_.home() + "/.local/share/kelvrin";
  ASSERT_TRUE(MakeFolderChain(data, 300, "d", [&](int dir, int level) {
    return FillChain(dir, level, 300, outside.path());
  }));

  auto un = RunDeep({"uninstall", "--confirm"});
  EXPECT_EQ(un.exit_code, 0) << un.Describe();
  EXPECT_EQ(un.out, "kelvrin has been uninstalled.\n");
  EXPECT_FALSE(Lexists(c_.installRoot + "/clis/kelvrin"));
  EXPECT_FALSE(Lexists(Launcher("kelvrin")));
  EXPECT_FALSE(Lexists(State()));
  EXPECT_FALSE(Lexists(data));
  outside.ExpectWhole();
}

// A stale staging folder 1,500 deep is swept by the next check, and the
// staging folder of an artifact that fails (no program in it) goes when
// the stage ends: none stays, and nothing is installed.
TEST_F(DeepInstall, NoStagingFolderOfAnyDepthStays) {
  DescriptorLimit limit(kOpenFiles);
  ASSERT_TRUE(limit.set());
  const Outside outside(sb_.root() + "/outside");
  const std::string staging = State() + "/versions";
  ASSERT_TRUE(MakeFolderChain(staging + "/.update-stale1", kInstallDepth, "d", [&](int dir, int level) {
    return FillChain(dir, level, kInstallDepth, outside.path());
  }));
  // Older than the hour after which the sweep takes it.
  const time_t old = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(2));
  const struct timespec times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (staging + "/.update-stale1").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  ServeDeepArtifact(false);

  auto check = RunDeep({"__kelvrin_check_update"}, false);
  EXPECT_EQ(check.exit_code, 0) << check.Describe();
  EXPECT_EQ(check.out + check.err, "");
  EXPECT_EQ(svc_.Count("GET", "/files/kelvrin-2.1.0.tar.gz"), 1u) << "the artifact was staged";
  EXPECT_EQ(ListDir(staging), std::vector<std::string>{});
  EXPECT_FALSE(Lexists(VersionDir("kelvrin", "2.1.0")));
  EXPECT_EQ(LinkTarget(Launcher("kelvrin")), VersionDir("kelvrin", "2.0.1") + "/kelvrin");
  outside.ExpectWhole();
}

}  // namespace
}  // namespace kelvrin
