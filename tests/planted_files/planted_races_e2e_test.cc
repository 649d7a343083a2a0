// Another user racing the program at a name it uses, run as a user would
// (as root, with the user nobody planting): a link made and taken away
// again, over and over, at the local database's name or at its folder's,
// or at the folder of the response cache, while root runs a command that
// uses it many times. Whatever the order of the two, nothing is made or
// opened where the link points (a folder of root's that only root can
// enter).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/planted_files/racing_planter.h"
#include "tests/support/kelvrin_e2e.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

namespace fs = std::filesystem;
using testing::RacingPlanter;
using testing::RunResult;

constexpr uid_t kNobody = 65534;
constexpr int kRuns = 40;

class PlantedRaces : public testing::KelvrinServiceTest {
 protected:
  PlantedRaces() : KelvrinServiceTest({.creds = {.app_token = "app-token-of-root-1234"}}) {}

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "another user's planter needs root (setresuid)";
    // The other user can reach the shared folder, not root's own.
    ASSERT_EQ(chmod(sb_.root().c_str(), 0711), 0);
    ASSERT_EQ(mkdir(shared_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(private_.c_str(), 0700), 0);
    svc_.Script("GET", "/v1/client/level-info", testing::FakeResponse::Json(200, R"({"level":1})"));
  }
  // Root's folder is as it was made: empty.
  void ExpectPrivateUntouched() {
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(private_, ec)) << "made in root's folder: " << Listing();
  }
  std::string Listing() const {
    std::string names;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(private_, ec)) names += e.path().string() + " ";
    return names;
  }

  const std::string shared_ = sb_.root() + "/shared";
  const std::string private_ = sb_.root() + "/private";
};

TEST_F(PlantedRaces, NoDatabaseIsMadeWhereARacingLinkPoints) {
  struct Case {
    const char* name;
    std::string planted;  // the name the link is made at
    std::string target;
    std::string db;       // --db
  } cases[] = {
      {"at the database's name", shared_ + "/x.db", private_ + "/x.db", shared_ + "/x.db"},
      {"at its folder's name", shared_ + "/d", private_, shared_ + "/d/x.db"},
      {"at a folder on the way", shared_ + "/d", private_, shared_ + "/d/e/x.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RacingPlanter planter(kNobody, c.target, c.planted);
    ASSERT_TRUE(planter.ready());
    for (int i = 0; i < kRuns; ++i) {
      RunResult r = Run({"analytics", "--db", c.db});
      // Refused (naming the link) or made in the shared folder; either is
      // the program's to choose, as the race goes.
      if (r.exit_code != 0) {
        EXPECT_NE(r.err.find("Error: opening local database: "), std::string::npos) << r.Describe();
      }
      ExpectPrivateUntouched();
      if (HasFailure()) break;
      // Take root's database away (the planter cannot), so that the race
      // is run again.
      std::error_code ec;
      fs::remove_all(c.planted, ec);
      for (const char* side : {"-journal", "-wal", "-shm"}) fs::remove(c.db + side, ec);
    }
  }
}

// HOME in a folder that all users can write (sticky), and the other user
// racing a link at its .cache: the cache is made there as root's own, or
// not used, never made through the link.
TEST_F(PlantedRaces, NoCacheIsMadeWhereARacingLinkPoints) {
  const std::string cache = shared_ + "/.cache";
  RacingPlanter planter(kNobody, private_, cache);
  ASSERT_TRUE(planter.ready());
  testing::RunOptions o;
  o.env["HOME"] = shared_;
  for (int i = 0; i < kRuns; ++i) {
    RunResult r = Run({"rewards", "level-info", "--user-id", "U"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    ExpectPrivateUntouched();
    if (HasFailure()) break;
    std::error_code ec;
    fs::remove_all(cache, ec);
  }
}

}  // namespace
}  // namespace kelvrin
