// A configuration or profiles file that another user can write, or that has
// a second name in a folder where others can make names, run as a user
// would (as root, nobody the other user): it is refused before anything is
// read from it, naming what lets them and what takes that away; the
// refusals of a folder that others can write, and of another user's file
// where a folder should be, say what fits; and a profiles file that a save
// left incomplete names the whole copy to put back, as the configuration
// does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/trustedfs/folder_writers_fixture.h"
#include "internal/trustedfs/in_place_write.h"
#include "tests/planted_files/remedies.h"
#include "tests/support/kelvrin_e2e.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace kelvrin {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::kNobody;
using testing::ReadFile;
using testing::RunOptions;
using testing::RunResult;
using testing::WriteFile;
using trustedfs::folder_writers::AclEntry;

constexpr char kRootToken[] = "app-token-of-root-1234";
const std::vector<std::string> kRequest = {"rewards", "level-info", "--user-id", "U"};

class WritableFiles : public testing::KelvrinServiceTest {
 protected:
  WritableFiles() : KelvrinServiceTest({.creds = {.app_token = kRootToken}}) {}

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "files of another group need root (chown)";
    svc_.Script("GET", "/v1/client/level-info", FakeResponse::Json(200, R"({"level":1})"));
    ASSERT_EQ(chmod(sb_.root().c_str(), 0755), 0);
  }

  std::string ProfilesPath() const { return sb_.home() + "/.kelvrin/profiles.json"; }
  static std::string Profiles() { return R"({"profiles":{"p":{"name":"p","values":{"json":"true"}}}})"; }
  RunResult RunConfig(const std::string& config, const std::vector<std::string>& args) {
    RunOptions opts;
    opts.env["KELVRIN_CONFIG"] = config;
    return Run(args, opts);
  }
};

// How a file is made: its mode, group and ACL, or a second name.
struct Row {
  const char* name;
  mode_t mode;
  gid_t gid;
  std::vector<AclEntry> acl;
  bool second_name;   // made in a sticky folder of all users, its first
                      // name in root's own folder
  const char* why;    // what the refusal says of it; nullptr: it is read
};

// Every way another user can write a file (its mode, its group, an ACL) or
// name it, against the configuration (KELVRIN_CONFIG, in root's own 0755
// folder) and the profiles (~/.kelvrin/profiles.json): refused before any
// request, with the remedy that fits; a group or ACL that lets no other
// user write passes, and the file is read.
TEST_F(WritableFiles, AFileOthersCanWriteOrNameIsNotRead) {
  constexpr uint16_t kRw = ACL_READ | ACL_WRITE, kR = ACL_READ;
  const gid_t unheld = trustedfs::folder_writers::UnheldGid();
  const Row rows[] = {
      {"0600", 0600, 0, {}, false, nullptr},
      {"0646", 0646, 0, {}, false, "can be written by all users"},
      {"0664, nobody's group", 0664, kNobody, {}, false,
       "can be written by its group nogroup, which other users can hold"},
      {"0664, root's group", 0664, 0, {}, false, nullptr},
      {"0664, a group no user holds", 0664, unheld, {}, false, nullptr},
      {"an ACL letting nobody write", 0644, 0,
       {{ACL_USER_OBJ, kRw}, {ACL_USER, kRw, kNobody}, {ACL_GROUP_OBJ, kR}, {ACL_MASK, kRw}, {ACL_OTHER, kR}}, false,
       "can be written by other users through its ACL"},
      {"an ACL whose mask takes that write away", 0644, 0,
       {{ACL_USER_OBJ, kRw}, {ACL_USER, kRw, kNobody}, {ACL_GROUP_OBJ, kR}, {ACL_MASK, kR}, {ACL_OTHER, kR}}, false,
       nullptr},
      {"a second name in a sticky folder", 0600, 0, {}, true, "has 2 names"},
  };
  const std::string vault = sb_.root() + "/vault", sticky = sb_.root() + "/sticky";
  ASSERT_TRUE(fs::create_directories(vault));
  ASSERT_TRUE(fs::create_directories(sticky));
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  const std::string kelvrin_dir = sb_.home() + "/.kelvrin";
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Made as the row says; the path a program is given.
    auto make = [&](const std::string& first, const std::string& given, const std::string& text) -> bool {
      fs::remove(first);
      fs::remove(given);
      EXPECT_TRUE(WriteFile(first, text));
      EXPECT_EQ(chown(first.c_str(), 0, row.gid), 0);
      EXPECT_EQ(chmod(first.c_str(), row.mode), 0);
      if (!row.acl.empty() && !trustedfs::folder_writers::SetAccessAcl(first, row.acl)) return false;
      if (row.second_name) {
        EXPECT_EQ(link(first.c_str(), given.c_str()), 0);
      }
      return true;
    };
    auto refusal = [&](const char* what, const std::string& path, const std::string& own_remedy) {
      if (row.second_name) {
        return "Error: reading " + std::string(what) + ": open " + path +
               ": the file has 2 names, in a folder that all users can write" + own_remedy;
      }
      return "Error: reading " + std::string(what) + ": open " + path + ": the file (owned by root) " + row.why +
             "; take that write away: chmod go-w " + path + "\n";
    };

    // The configuration.
    const std::string first = vault + "/cfg" + std::to_string(n) + ".toml";
    const std::string config = row.second_name ? sticky + "/cfg" + std::to_string(n) + ".toml" : first;
    ++n;
    if (!make(first, config, "headers = { X-Row = \"read\" }\n")) GTEST_SKIP() << "no ACLs here";
    svc_.ClearRequests();
    RunResult r = RunConfig(config, kRequest);
    if (row.why != nullptr) {
      EXPECT_EQ(r.exit_code, 10) << r.Describe();
      EXPECT_EQ(r.err, refusal("config", config, kConfigRemedy));
      EXPECT_EQ(svc_.Requests().size(), 0u);
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.Describe();
      ASSERT_EQ(svc_.Requests().size(), 1u);
      EXPECT_EQ(svc_.Requests()[0].Header("X-Row"), "read");
      EXPECT_EQ(svc_.Requests()[0].Header("X-Api-Token"), kRootToken);
    }

    // The profiles, through --profile and the profile command.
    fs::remove_all(kelvrin_dir);
    ASSERT_EQ(mkdir(kelvrin_dir.c_str(), 0700), 0);
    if (row.second_name) {
      ASSERT_EQ(chmod(kelvrin_dir.c_str(), 01777), 0);
    }
    const std::string kept = vault + "/profiles.json";
    ASSERT_TRUE(make(row.second_name ? kept : ProfilesPath(), ProfilesPath(), Profiles()));
    std::vector<std::string> with_profile = kRequest;
    with_profile.insert(with_profile.end(), {"--profile", "p"});
    svc_.ClearRequests();
    for (const auto& args : {with_profile, std::vector<std::string>{"profile", "list"}}) {
      r = Run(args);
      if (row.why != nullptr) {
        EXPECT_EQ(r.exit_code, 1) << r.Describe();
        EXPECT_EQ(r.err, refusal("profiles", ProfilesPath(), kProfilesRemedy));
        EXPECT_EQ(r.out, "");
      } else {
        EXPECT_EQ(r.exit_code, 0) << r.Describe();
        EXPECT_NE(r.out.find(args.size() == 2 ? "p" : "\"level\""), std::string::npos) << r.out;
      }
    }
    // (A profile read sends its request, or answers from the response
    // cache that an earlier row filled.)
    if (row.why != nullptr) {
      EXPECT_EQ(svc_.Requests().size(), 0u);
    }
  }
}

// A profiles file that a save writing it in place left incomplete (its
// first byte the save's mark, the whole new content kept beside it) is
// told so, with the command that puts it back, by every reader of it; put
// back, it is read. Without the copy, it is told incomplete all the same.
TEST_F(WritableFiles, AMarkedProfilesFileNamesTheCopyToPutBack) {
  ASSERT_EQ(mkdir((sb_.home() + "/.kelvrin").c_str(), 0700), 0);
  const std::string path = ProfilesPath();
  auto kept = trustedfs::NewContentPath(path);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  std::string marked = Profiles();
  marked[0] = '\0';
  ASSERT_TRUE(WriteFile(path, marked));
  ASSERT_TRUE(WriteFile(*kept, Profiles()));
  ASSERT_EQ(chmod(kept->c_str(), 0600), 0);
  const std::string incomplete = "Error: reading profiles: " + path + " is incomplete (a write of it was interrupted)";
  const std::string told = incomplete + "; its whole new content is in " + *kept + ": put it back with: cp " + *kept +
                           " " + path + " && rm " + *kept + "\n";
  std::vector<std::string> with_profile = kRequest;
  with_profile.insert(with_profile.end(), {"--profile", "p"});
  for (const auto& args : {std::vector<std::string>{"profile", "list"}, std::vector<std::string>{"profile", "show", "p"},
                           with_profile}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.err, told);
  }
  EXPECT_EQ(svc_.Requests().size(), 0u);
  // A save does not run over it either.
  RunResult r = Run({"profile", "save", "q", "--json"});
  EXPECT_NE(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(ReadFile(*kept), Profiles());

  // Put back as told.
  r = sb_.Run("/bin/sh", {"-c", "cp " + *kept + " " + path + " && rm " + *kept});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  r = Run({"profile", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.out.find("p"), std::string::npos) << r.out;

  // Marked, with no copy beside it.
  ASSERT_TRUE(WriteFile(path, marked));
  r = Run({"profile", "list"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.err, incomplete + " and its copy " + *kept +
                       " is missing; restore it from a copy of your own, or remove it and set it up again\n");
}

// The refusals that leave no way on say what fits: a home of 0775 whose
// group other users hold names the folder and what takes its write away
// (never "set HOME" nor "--config"), for the configuration by default or
// by --config, the profiles and the database alike; another user's file
// where .config or .kelvrin should be, in a sticky home, is named with its
// owner and the remedy of a planted file.
TEST_F(WritableFiles, RefusalsSayWhatFits) {
  const std::string home = sb_.home();
  ASSERT_EQ(chown(home.c_str(), 0, kNobody), 0);
  ASSERT_EQ(chmod(home.c_str(), 0775), 0);
  const std::string folder = "the folder " + home + " (owned by root) can be written by its group nogroup, which "
                             "other users can hold, and is not sticky; take that write away (chmod g-w " + home +
                             "), or keep kelvrin's files elsewhere\n";
  const std::string config = home + "/.config/kelvrin/config.toml";
  RunResult r = Run(kRequest);
  EXPECT_EQ(r.exit_code, 10) << r.Describe();
  EXPECT_EQ(r.err, "Error: reading config: open " + config + ": " + folder);
  const std::string given = home + "/mine.toml";
  r = Run({"--config", given, "rewards", "level-info", "--user-id", "U"});
  EXPECT_EQ(r.err, "Error: reading config: open " + given + ": " + folder);
  r = RunConfig(sb_.root() + "/cfg.toml", {"profile", "list"});
  EXPECT_EQ(r.err, "Error: reading profiles: open " + ProfilesPath() + ": " + folder);
  r = RunConfig(sb_.root() + "/cfg.toml", {"analytics", "--db", home + "/data.db"});
  EXPECT_NE(r.err.find("opening local database: open " + home + "/data.db: " + folder), std::string::npos) << r.err;
  EXPECT_EQ(svc_.Requests().size(), 0u);

  // Their file where a folder should be, in a sticky home.
  ASSERT_EQ(chown(home.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(home.c_str(), 01777), 0);
  for (const char* name : {"/.config", "/.kelvrin"}) {
    ASSERT_TRUE(WriteFile(home + name, "theirs"));
    ASSERT_EQ(chown((home + name).c_str(), kNobody, kNobody), 0);
  }
  r = Run(kRequest);
  EXPECT_EQ(r.exit_code, 10) << r.Describe();
  EXPECT_EQ(r.err, "Error: reading config: open " + config + ": " + home +
                       "/.config is a file owned by nobody, not a folder" + kConfigRemedy);
  r = RunConfig(sb_.root() + "/cfg.toml", {"profile", "list"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.err, "Error: reading profiles: open " + ProfilesPath() + ": " + home +
                       "/.kelvrin is a file owned by nobody, not a folder" + kProfilesRemedy);
  EXPECT_EQ(ReadFile(home + "/.config"), "theirs");
  EXPECT_EQ(svc_.Requests().size(), 0u);
}

}  // namespace
}  // namespace kelvrin
