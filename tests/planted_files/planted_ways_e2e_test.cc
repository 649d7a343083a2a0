// The way to a file that kelvrin trusts with a key, run as a user would (as
// root, with the user nobody as the other user): a configuration is saved
// only through folders and links of root's, and through a link only to a
// regular file or to nothing yet. Each refused save names what it refused
// and leaves the file it would have written as it was, with nothing made
// beside it; the setups a user makes on purpose keep working.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "tests/support/kelvrin_e2e.h"
#include "tests/support/temp_dir.h"
#include "tests/planted_files/remedies.h"

namespace kelvrin {
namespace {


namespace fs = std::filesystem;
using strings::Contains;
using testing::FakeResponse;
using testing::ReadFile;
using testing::RunOptions;
using testing::RunResult;
using testing::WriteFile;

constexpr uid_t kNobody = 65534;
const std::string kKey = "kvrwk_0123456789abcdef";
const std::string kRootsBytes = "# root's own file\nworkspace_id = \"ROOT\"\n";

// What is at a path, to tell whether a save changed it.
struct Seen {
  bool exists = false;
  ino_t ino = 0;
  mode_t mode = 0;
  dev_t rdev = 0;
  std::string bytes;
  bool operator==(const Seen&) const = default;
};
Seen Look(const std::string& path) {
  Seen s;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return s;
  s = {true, st.st_ino, st.st_mode, st.st_rdev, S_ISREG(st.st_mode) ? ReadFile(path) : ""};
  return s;
}
// The names in a folder (none when it is missing).
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

class PlantedWays : public testing::KelvrinServiceTest {
 protected:
  PlantedWays() : KelvrinServiceTest({}) {}

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "files of another user need root (chown)";
    ASSERT_TRUE(fs::create_directories(ConfigDir()));
    ASSERT_TRUE(fs::create_directories(top_));
    svc_.Script("GET", "/v1/client/level-info", FakeResponse::Json(200, R"({"level":1})"));
  }

  std::string ConfigDir() const { return sb_.config_home() + "/kelvrin"; }
  std::string DefaultConfig() const { return ConfigDir() + "/config.toml"; }
  void Folder(const std::string& path, mode_t mode, uid_t uid) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), uid, uid), 0);
  }
  void Link(const std::string& target, const std::string& path, uid_t uid = 0) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0);
  }
  void RootsFile(const std::string& path, mode_t mode = 0644) {
    ASSERT_TRUE(WriteFile(path, kRootsBytes));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  RunResult Save(const std::string& config) {
    std::vector<std::string> args;
    if (!config.empty()) args = {"--config", config};
    for (const char* a :
         {"setup", "credentials", "--store", "--insecure-storage", "--no-verify", "--with-key", "--workspace-id", "WS-1"}) {
      args.emplace_back(a);
    }
    return Run(args, RunOptions{.stdin_text = kKey + "\n"});
  }

  // Where the rows make their files.
  const std::string top_ = sb_.root() + "/ways";
};

// Saves that are refused before anything is made: through a link to what
// is not a regular file, and on a way that another user can change.
TEST_F(PlantedWays, RefusedSavesChangeNothing) {
  const std::string device = top_ + "/null";
  const std::string fifo = top_ + "/fifo";
  const std::string folder = top_ + "/folder";
  const std::string theirs = top_ + "/theirs";  // nobody's, mode 755
  const std::string sticky = top_ + "/sticky";  // root's, sticky and writable by all
  const std::string plain = top_ + "/plain";    // root's, mode 755
  const std::string roots = top_ + "/roots.toml";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string config;   // --config; empty: the default
    std::string target;   // what the save would have written
    std::string error;    // the whole standard error
    std::vector<std::string> folders;  // where nothing may be made
  } cases[] = {
      {"link to a character device",
       [&] {
         ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
         Link(device, DefaultConfig());
       },
       "", device,
       "Error: saving credentials: write " + DefaultConfig() + ": a link to " + device +
           ", which is a character device, not a regular file\n",
       {top_, ConfigDir()}},
      {"link to a FIFO",
       [&] {
         ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
         Link(fifo, DefaultConfig());
       },
       "", fifo, "Error: saving credentials: write " + DefaultConfig() + ": a link to " + fifo + ", which is a FIFO, not a regular file\n",
       {top_, ConfigDir()}},
      {"link to a folder",
       [&] {
         ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
         Link(folder, DefaultConfig());
       },
       "", folder,
       "Error: saving credentials: write " + DefaultConfig() + ": a link to " + folder + ", which is a folder, not a regular file\n",
       {top_, ConfigDir(), folder}},
      {"their folder holding a link to root's file",
       [&] {
         RootsFile(roots);
         Folder(theirs, 0755, 0);
         Link(roots, theirs + "/config.toml", kNobody);
         ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);
       },
       theirs + "/config.toml", roots,
       "Error: reading config: open " + theirs + "/config.toml: the folder " + theirs +
           " is owned by nobody, not by this user or root" + kConfigRemedy,
       {top_, theirs}},
      {"their folder holding a link to a file not made yet",
       [&] { Link(top_ + "/not-yet.toml", theirs + "/new.toml", kNobody); }, theirs + "/new.toml",
       top_ + "/not-yet.toml",
       "Error: reading config: open " + theirs + "/new.toml: the folder " + theirs +
           " is owned by nobody, not by this user or root" + kConfigRemedy,
       {top_, theirs}},
      {"their link in the middle, in a sticky folder",
       [&] {
         Folder(sticky, 01777, 0);
         Link(theirs, sticky + "/proj", kNobody);
       },
       sticky + "/proj/config.toml", roots,
       "Error: reading config: open " + sticky + "/proj/config.toml: the link " + sticky +
           "/proj is owned by nobody, not by this user or root" + kConfigRemedy,
       {top_, theirs, sticky}},
      {"their link in the middle, in a folder of root's",
       [&] {
         Folder(plain, 0755, 0);
         Folder(plain + "/real", 0755, 0);
         Link(roots, plain + "/real/config.toml");
         Link(plain + "/real", plain + "/proj", kNobody);
       },
       plain + "/proj/config.toml", roots,
       "Error: reading config: open " + plain + "/proj/config.toml: the link " + plain +
           "/proj is owned by nobody, not by this user or root" + kConfigRemedy,
       {top_, plain, plain + "/real"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    ASSERT_FALSE(HasFatalFailure());
    const Seen before = Look(c.target);
    std::vector<std::set<std::string>> names;
    for (const std::string& f : c.folders) names.push_back(Names(f));
    RunResult r = Save(c.config);
    EXPECT_NE(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.err, c.error);
    EXPECT_TRUE(Look(c.target) == before);
    for (size_t i = 0; i < c.folders.size(); ++i) EXPECT_EQ(Names(c.folders[i]), names[i]) << c.folders[i];
    unlink(DefaultConfig().c_str());
  }

  // Loading a configuration that is a link to a device keeps the defaults,
  // as before; the request goes where the environment sends it.
  Link(device, DefaultConfig());
  RunResult r = Run({"rewards", "level-info", "--user-id", "U"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Look(device).rdev, makedev(1, 3));

  // The profiles, through an own link to their folder: neither read nor
  // written, and nothing is made there.
  Link(theirs, sb_.home() + "/.kelvrin");
  const std::set<std::string> in_theirs = Names(theirs);
  r = Run({"profile", "save", "nightly", "--timeout", "2m"});
  EXPECT_NE(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.err, "Error: reading profiles: open " + sb_.home() + "/.kelvrin/profiles.json: the folder " + theirs +
                       " is owned by nobody, not by this user or root" + kProfilesRemedy);
  EXPECT_EQ(Names(theirs), in_theirs);
}

// A key in a database's folder: the local database is not opened on a way
// that another user can change, and nothing is made there.
TEST_F(PlantedWays, DatabaseOnTheirWayIsNotOpened) {
  const std::string theirs = top_ + "/theirs";
  const std::string sticky = top_ + "/sticky";
  Folder(theirs, 0755, kNobody);
  Folder(sticky, 01777, 0);
  Link(theirs, sticky + "/proj", kNobody);
  struct Case {
    std::string db;
    std::string refusal;
  } cases[] = {
      {theirs + "/data.db", "the folder " + theirs + " is owned by nobody, not by this user or root"},
      {sticky + "/proj/data.db", "the link " + sticky + "/proj is owned by nobody, not by this user or root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    RunResult r = Run({"analytics", "--db", c.db});
    EXPECT_NE(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.err, "Error: opening local database: open " + c.db + ": " + c.refusal + "\n");
    EXPECT_EQ(Names(theirs), std::set<std::string>{});
    EXPECT_EQ(Names(sticky), std::set<std::string>{"proj"});
  }
}

// The setups a user makes on purpose: each save writes the key where it
// should, and the configuration then loads.
TEST_F(PlantedWays, LegitimateSetupsKeepWorking) {
  const std::string dotfiles = top_ + "/dotfiles";
  const std::string sticky = top_ + "/tmp";
  const std::string group = top_ + "/group";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string config;  // --config; empty: the default
    std::string file;    // where the key lands
  } cases[] = {
      {"dotfiles link",
       [&] {
         Folder(dotfiles, 0755, 0);
         RootsFile(dotfiles + "/kelvrin.toml");
         Link(dotfiles + "/kelvrin.toml", DefaultConfig());
       },
       "", dotfiles + "/kelvrin.toml"},
      {"dotfiles link to a file not made yet", [&] { Link(dotfiles + "/new.toml", DefaultConfig()); }, "",
       dotfiles + "/new.toml"},
      {"own file in a sticky folder writable by all",
       [&] {
         Folder(sticky, 01777, 0);
         RootsFile(sticky + "/config.toml");
       },
       sticky + "/config.toml", sticky + "/config.toml"},
      {"a group-writable folder",
       [&] {
         Folder(group, 0775, 0);
         RootsFile(group + "/config.toml");
       },
       group + "/config.toml", group + "/config.toml"},
      {"a read-only file", [&] { RootsFile(DefaultConfig(), 0400); }, "", DefaultConfig()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(DefaultConfig().c_str());
    c.plant();
    ASSERT_FALSE(HasFatalFailure());
    RunResult r = Save(c.config);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    const Seen after = Look(c.file);
    ASSERT_TRUE(after.exists);
    EXPECT_TRUE(S_ISREG(after.mode));
    EXPECT_EQ(after.mode & 07777, 0600u);
    EXPECT_TRUE(Contains(after.bytes, "api_key = \"" + kKey + "\"")) << after.bytes;
    EXPECT_TRUE(Contains(after.bytes, "WS-1")) << after.bytes;
    // A link stays a link.
    if (c.config.empty() && c.file != DefaultConfig()) {
      EXPECT_TRUE(S_ISLNK(Look(DefaultConfig()).mode));
    }
    std::vector<std::string> load = {"rewards", "level-info", "--user-id", "U"};
    if (!c.config.empty()) load.insert(load.begin(), {"--config", c.config});
    r = Run(load);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
  }
}

}  // namespace
}  // namespace kelvrin
