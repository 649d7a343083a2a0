// Files another user of the machine planted where kelvrin reads or writes,
// run as a user would (as root, with the files given to the user nobody): a
// configuration or profiles file of theirs, or one their link names, is not
// read; their link or file where the local database lives is not opened.
// Each refusal names the path and the owner, and nothing of the planted
// file is read or written. A FIFO at the profiles file is refused unread
// and never holds a command up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/cliutil/context.h"
#include "internal/store/store.h"
#include "tests/support/fifo_feeder.h"
#include "tests/support/kelvrin_e2e.h"
#include "tests/support/temp_dir.h"
#include "tests/planted_files/remedies.h"

namespace kelvrin {
namespace {

using nlohmann::json;
using strings::Contains;
using testing::FakeResponse;
using testing::FifoFeeder;
using testing::ProgramPath;
using testing::ReadFile;
using testing::RunOptions;
using testing::RunResult;
using testing::WriteFile;

constexpr uid_t kNobody = 65534;
constexpr char kRootToken[] = "app-token-of-root-1234";
class PlantedFiles : public testing::KelvrinServiceTest {
 protected:
  PlantedFiles() : KelvrinServiceTest({.creds = {.app_token = kRootToken}}) {}

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "files of another user need root (chown)";
    // A folder that every user can write, sticky, as the system's temporary
    // folder is: where the local database lives, for these tests.
    std::filesystem::create_directories(shared_);
    ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
    svc_.Script("GET", "/v1/client/level-info", FakeResponse::Json(200, R"({"level":1})"));
  }

  // A file given to `uid`, readable by all.
  void Plant(const std::string& path, const std::string& text, uid_t uid = kNobody) {
    ASSERT_TRUE(WriteFile(path, text));
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(chown(path.c_str(), uid, uid), 0);
  }
  void PlantLink(const std::string& target, const std::string& path, uid_t uid = kNobody) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0);
  }
  // A configuration that sends every request to the fake service, standing
  // for the other user's server.
  std::string TheirConfig() const { return "base_url = \"" + svc_.base_url() + "\"\n"; }
  std::string ProfilesPath() const { return sb_.home() + "/.kelvrin/profiles.json"; }
  // Profiles whose one profile sends requests to the fake service.
  std::string TheirProfiles() const {
    return R"({"profiles":{"p":{"name":"p","values":{"base-url":")" + svc_.base_url() + R"("}}}})";
  }
  RunResult RunWithConfig(const std::string& config_path, const std::vector<std::string>& args) {
    RunOptions opts;
    opts.env["KELVRIN_CONFIG"] = config_path;
    return Run(args, opts);
  }
  RunResult RunMcpSearch() {
    json call = {{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "tools/call"},
                 {"params", {{"name", "search"}, {"arguments", {{"query", "offer"}}}}}};
    return sb_.Run(ProgramPath("kelvrin-mcp"), {}, {.stdin_text = call.dump() + "\n"});
  }

  const std::string shared_ = sb_.data_home() + "/kelvrin";
  const std::string db_ = shared_ + "/data.db";
};

// A configuration or profiles file that another user wrote, or that an own
// link names, would choose where this user's token goes: it is refused
// before any request, and the token never reaches their server. The same
// files are read when they are this user's (root's).
TEST_F(PlantedFiles, TheirConfigurationAndProfilesAreNotRead) {
  const std::vector<std::string> request = {"rewards", "level-info", "--user-id", "U"};
  std::vector<std::string> with_profile = request;
  with_profile.insert(with_profile.end(), {"--profile", "p"});
  const std::string their_config = sb_.root() + "/their.toml";
  const std::string own_config = sb_.root() + "/own.toml";
  const std::string own_link = sb_.root() + "/own-link.toml";
  const std::string their_profiles = sb_.root() + "/their-profiles.json";
  ASSERT_EQ(mkdir((sb_.home() + "/.kelvrin").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string config;  // KELVRIN_CONFIG; empty: the default
    std::vector<std::string> args;
    std::string error;  // the whole standard error
  } cases[] = {
      {"load of their configuration file", [&] { Plant(shared_ + "/kelvrin.toml", TheirConfig()); },
       shared_ + "/kelvrin.toml", request,
       "Error: reading config: open " + shared_ + "/kelvrin.toml: owned by nobody, not by this user or root" + kConfigRemedy},
      {"load through an own link to their configuration file",
       [&] {
         Plant(their_config, TheirConfig());
         PlantLink(their_config, own_link, 0);
       },
       own_link, request,
       "Error: reading config: open " + own_link + ": owned by nobody, not by this user or root" + kConfigRemedy},
      {"load through their link in a shared folder to an own configuration file",
       [&] {
         Plant(own_config, TheirConfig(), 0);
         PlantLink(own_config, shared_ + "/link.toml");
       },
       shared_ + "/link.toml", request,
       "Error: reading config: open " + shared_ +
           "/link.toml: a link owned by nobody, not by this user or root" + kConfigRemedy},
      {"load of their profiles file", [&] { Plant(ProfilesPath(), TheirProfiles()); }, "", with_profile,
       "Error: reading profiles: open " + ProfilesPath() + ": owned by nobody, not by this user or root" + kProfilesRemedy},
      {"load through an own link to their profiles file",
       [&] {
         unlink(ProfilesPath().c_str());
         Plant(their_profiles, TheirProfiles());
         PlantLink(their_profiles, ProfilesPath(), 0);
       },
       "", {"profile", "list"},
       "Error: reading profiles: open " + ProfilesPath() + ": owned by nobody, not by this user or root" + kProfilesRemedy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    ASSERT_FALSE(HasFatalFailure());
    svc_.ClearRequests();
    RunOptions opts;
    if (!c.config.empty()) opts.env["KELVRIN_CONFIG"] = c.config;
    RunResult r = Run(c.args, opts);
    EXPECT_NE(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(svc_.Requests().size(), 0u);
  }

  // Root's own files are read: the same configuration and profiles, now
  // root's, send the request there.
  ASSERT_EQ(chown((shared_ + "/kelvrin.toml").c_str(), 0, 0), 0);
  svc_.ClearRequests();
  RunResult r = RunWithConfig(shared_ + "/kelvrin.toml", request);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  ASSERT_EQ(svc_.Requests().size(), 1u);
  EXPECT_EQ(svc_.Requests()[0].Header("X-Api-Token"), kRootToken);

  ASSERT_EQ(chown(their_profiles.c_str(), 0, 0), 0);
  r = Run({"profile", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "p")) << r.out;
}

// Their link or their file where the local database lives is never
// opened, by any command that opens one: the file their link names and
// their database stay as they were, and nothing is made beside them.
TEST_F(PlantedFiles, TheirDatabaseLinkOrFileIsNotOpened) {
  const std::string victim = sb_.root() + "/roots-file";
  ASSERT_TRUE(WriteFile(victim, "root's own bytes"));
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  // Their database, with a record in it.
  const std::string their_db = sb_.root() + "/their.db";
  {
    auto st = store::Store::OpenWithContext(cliutil::Context::Background(), their_db);
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_FALSE((*st)->Upsert("offers", "o1", R"({"id":"o1","name":"their offer"})"));
    ASSERT_FALSE((*st)->Close());
  }
  const std::string their_bytes = ReadFile(their_db);

  struct Command {
    const char* name;
    std::function<RunResult()> run;
    std::string error;  // with <E> for the refusal
  } commands[] = {
      {"sync", [&] { return Run({"sync", "--db", db_, "--resources", "offers"}); },
       "Error: opening local database: <E>\n"},
      {"search", [&] { return Run({"search", "offer", "--db", db_}); },
       "This API has no search endpoint. Searching local data.\nError: opening local database: <E>\n"},
      {"analytics", [&] { return Run({"analytics", "--db", db_}); }, "Error: opening local database: <E>\n"},
      {"workflow status", [&] { return Run({"workflow", "status", "--db", db_}); },
       "Error: opening store: <E>\n"},
      {"kelvrin-mcp search", [&] { return RunMcpSearch(); }, "opening database: <E>"},
  };
  struct Planted {
    const char* name;
    std::function<void()> plant;
    std::string refusal;
  } planted[] = {
      {"their link to root's file", [&] { PlantLink(victim, db_); },
       "open " + db_ + ": a link owned by nobody, not by this user or root"},
      {"their database file",
       [&] {
         ASSERT_EQ(link(their_db.c_str(), db_.c_str()), 0);
         ASSERT_EQ(chown(db_.c_str(), kNobody, kNobody), 0);
       },
       "open " + db_ + ": owned by nobody in a folder that all users can write"},
  };
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.name);
    unlink(db_.c_str());
    p.plant();
    ASSERT_FALSE(HasFatalFailure());
    for (const Command& c : commands) {
      SCOPED_TRACE(c.name);
      svc_.ClearRequests();
      RunResult r = c.run();
      std::string want = c.error;
      want.replace(want.find("<E>"), 3, p.refusal);
      if (std::string(c.name) == "kelvrin-mcp search") {
        ASSERT_EQ(r.exit_code, 0) << r.Describe();
        json resp = json::parse(r.out);
        EXPECT_EQ(resp["result"]["isError"], true) << r.out;
        EXPECT_EQ(resp["result"]["content"][0]["text"], want) << r.out;
      } else {
        EXPECT_NE(r.exit_code, 0) << r.Describe();
        EXPECT_EQ(r.err, want);
      }
      EXPECT_EQ(svc_.Requests().size(), 0u);
      EXPECT_EQ(ReadFile(victim), "root's own bytes");
      EXPECT_EQ(ReadFile(their_db), their_bytes);
      for (const char* beside : {"-journal", "-wal", "-shm"}) {
        EXPECT_FALSE(testing::FileExists(db_ + beside)) << beside;
        EXPECT_FALSE(testing::FileExists(their_db + beside)) << beside;
        EXPECT_FALSE(testing::FileExists(victim + beside)) << beside;
      }
    }
  }

  // Root's own database in the same folder opens.
  unlink(db_.c_str());
  RunResult r = Run({"search", "offer", "--db", db_});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
}

// A FIFO at the profiles file is refused as what is not a regular file,
// without waiting for a writer: the feeder hands a profile to whatever opens
// it, so a command that read it would show that profile (and one that
// waited would have got it) instead of hanging the test.
TEST_F(PlantedFiles, FifoAtTheProfilesFileIsRefusedUnread) {
  ASSERT_EQ(mkdir((sb_.home() + "/.kelvrin").c_str(), 0700), 0);
  const std::string not_regular = "reading profiles: open " + ProfilesPath() + ": not a regular file";
  const std::string fed = R"({"profiles":{"fifo-profile":{"name":"fifo-profile","values":{"plain":"true"}}}})";
  {
    FifoFeeder fifo(ProfilesPath(), fed);
    RunResult r = Run({"profile", "list"});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.err, "Error: " + not_regular + "\n");
    EXPECT_EQ(r.out, "");
  }
  unlink(ProfilesPath().c_str());
  {
    FifoFeeder fifo(ProfilesPath(), fed);
    RunResult r = Run({"version", "--profile", "fifo-profile"});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.err, "Error: " + not_regular + "\n");
    EXPECT_EQ(r.out, "");
  }
  unlink(ProfilesPath().c_str());
  {
    // The description of the command tree lists the profiles it can read:
    // none here.
    FifoFeeder fifo(ProfilesPath(), fed);
    RunResult r = Run({"agent-context"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(json::parse(r.out)["available_profiles"], json::array());
  }
}

// The feedback ledger is the user's own record, but a FIFO at its path holds
// up neither a listing (the feeder would hand it an entry to list) nor a new
// entry (whose open would wait for a reader).
TEST_F(PlantedFiles, FifoAtTheFeedbackLedgerHoldsNothingUp) {
  const std::string dir = sb_.home() + "/.local/share/kelvrin";
  const std::string ledger = dir + "/feedback.jsonl";
  std::filesystem::create_directories(dir);
  const std::string fed = R"({"text":"fed","cli":"kelvrin","version":"x","timestamp":"t"})"
                          "\n";
  {
    FifoFeeder fifo(ledger, fed);
    RunResult r = Run({"feedback", "list", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.err, "Error: open " + ledger + ": not a regular file\n");
    EXPECT_EQ(r.out, "");
  }
  unlink(ledger.c_str());
  {
    FifoFeeder fifo(ledger, fed);
    RunResult r = Run({"feedback", "--local-only", "a", "note"});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.err.rfind("Error: opening feedback ledger: open " + ledger + ": ", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace kelvrin
