// The response cache under another user's HOME, run as a user would (as
// root with the HOME of the user nobody, as sudo without -H runs, and a
// --config of root's own): their tree or their link on the way to the
// cache is not used, so an entry they planted is never printed as a cached
// answer, and no folder of the cache is made where their link points.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "internal/base/strings.h"
#include "tests/support/kelvrin_e2e.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

namespace fs = std::filesystem;
using strings::Contains;
using testing::FakeResponse;
using testing::ListDir;
using testing::RunOptions;
using testing::RunResult;
using testing::WriteFile;

constexpr uid_t kNobody = 65534;

class PlantedCache : public testing::KelvrinServiceTest {
 protected:
  PlantedCache() : KelvrinServiceTest({.creds = {.app_token = "app-token-of-root-1234"}}) {}

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "files of another user need root (chown)";
    svc_.Script("GET", "/v1/client/level-info", FakeResponse::Json(200, R"({"level":1})"));
    ASSERT_TRUE(WriteFile(config_, "# root's own\n"));
    ASSERT_EQ(mkdir(private_.c_str(), 0700), 0);
  }
  RunResult LevelInfo(const std::string& home) {
    RunOptions o;
    o.env["HOME"] = home;
    return Run({"rewards", "level-info", "--user-id", "U", "--config", config_}, o);
  }
  // A folder (and the folders before it) of the other user's.
  void Theirs(const std::string& dir) {
    ASSERT_TRUE(fs::create_directories(dir));
    for (fs::path p = dir; p.string().size() > sb_.root().size(); p = p.parent_path()) {
      ASSERT_EQ(lchown(p.c_str(), kNobody, kNobody), 0) << p;
    }
  }
  void TheirLink(const std::string& target, const std::string& path) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
  }
  void TheirEntry(const std::string& path) {
    ASSERT_TRUE(WriteFile(path, R"({"planted":true})"));
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  }

  const std::string config_ = sb_.root() + "/roots.toml";
  const std::string private_ = sb_.root() + "/private";
  const std::string their_ = sb_.root() + "/their";
};

TEST_F(PlantedCache, TheirCacheIsNeverUsed) {
  // The name of the entry this read is cached under, as root's own run
  // leaves it in root's HOME.
  RunResult own = LevelInfo(sb_.home());
  ASSERT_EQ(own.exit_code, 0) << own.Describe();
  const std::string own_cache = sb_.home() + "/.cache/kelvrin/http";
  ASSERT_EQ(ListDir(own_cache).size(), 1u);
  const std::string entry = ListDir(own_cache)[0];
  RunResult cached = LevelInfo(sb_.home());
  ASSERT_TRUE(Contains(cached.out, "\"source\": \"cache\"")) << cached.Describe();

  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"their .cache, a link into root's folder", [&] { TheirLink(private_, their_ + "/.cache"); }},
      {"their cache tree with their entry",
       [&] {
         Theirs(their_ + "/.cache/kelvrin/http");
         TheirEntry(their_ + "/.cache/kelvrin/http/" + entry);
       }},
      {"their .cache, a link to their own tree with their entry",
       [&] {
         Theirs(their_ + "/elsewhere/kelvrin/http");
         TheirEntry(their_ + "/elsewhere/kelvrin/http/" + entry);
         TheirLink(their_ + "/elsewhere", their_ + "/.cache");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(their_);
    Theirs(their_);
    c.plant();
    ASSERT_FALSE(HasFatalFailure());
    svc_.ClearRequests();
    RunResult r = LevelInfo(their_);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_TRUE(Contains(r.out, "\"source\": \"live\"")) << r.out;
    EXPECT_FALSE(Contains(r.out, "planted")) << r.out;
    EXPECT_EQ(svc_.Requests().size(), 1u);
    EXPECT_TRUE(ListDir(private_).empty());
  }
}

}  // namespace
}  // namespace kelvrin
