/*
 * Tests for the provisioning checkpoint, each fixture test in its own fresh folder. They cover
 * loadState creating a PREPARED state that reads back, the exact JSON form saveState writes, and
 * refusal of links, folders, FIFOs and other users' planted files. They also cover in-place saves
 * for a hard-linked checkpoint with the mark they leave, a load that waits while such a save is
 * stopped, a save killed before its rename, validateState's rule messages and desiredChanges'
 * order. The owner test needs root, and the waiting test skips when ptrace is refused.
 */
#include "internal/onboarding/state.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "internal/onboarding/onboarding_testing.h"
#include "internal/trustedfs/path_trust.h"
#include "tests/support/process.h"
#include "tests/support/syscall_watch.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::onboarding {
namespace {

// Gives every test a private folder of its own, so Entries() sees only what the test and the code
// under test made there.
class OnboardStateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "onboard-state-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the buffer must be writable; it creates the folder
    // with mode 0700.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/kelvrin.state.json";
  }
  // The path is single-quoted for the shell; it comes from TempDir and mkdtemp.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::vector<std::string> Entries() const { return kelvrin::testing::ListDir(dir_); }

  // Follows links like any ifstream; a missing file reads as an empty string.
  std::string Read(const std::string& path) const {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::string dir_;
  std::string path_;
};

TEST_F(OnboardStateFileTest, MissingFileIsCreatedPrepared) {
  // The create plan binds no app, so its fresh state has an empty app_id, while the plan for an
  // existing app binds app-1.
  for (bool create : {false, true}) {
    Plan plan = testing::PlanFrom(create ? testing::CreatePlanValue() : testing::PlanValue());
    std::string path = path_ + (create ? ".create" : ".existing");
    State state;
    ASSERT_FALSE(loadState(path, plan, state));
    EXPECT_EQ(state.phase, "PREPARED");
    EXPECT_EQ(state.app_id, create ? "" : "app-1");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    // The fresh checkpoint is written with mode 0600, checked on the file itself through lstat.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // What was written reads back and validates.
    State again;
    ASSERT_FALSE(loadState(path, plan, again));
    EXPECT_EQ(again.plan_sha256, plan.Digest());
    // An unchanged updated_at shows that the second load read the checkpoint rather than writing a
    // new one.
    EXPECT_EQ(again.updated_at, state.updated_at);
  }
  // No temporary file is left behind.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"kelvrin.state.json.create",
                                                 "kelvrin.state.json.existing"}));
}

TEST_F(OnboardStateFileTest, SavedForm) {
  Plan plan = testing::PlanFrom(testing::PlanValue());
  State state;
  ASSERT_FALSE(loadState(path_, plan, state));
  state.phase = "PATCH_PENDING";
  state.changes = {Change{"general.link", nullptr, "https://example.com/app"}};
  ASSERT_FALSE(saveState(path_, state));
  // The saved form is fixed byte for byte: two-space indentation, keys in this order, null for an
  // absent before value, and a final newline.
  EXPECT_EQ(Read(path_), "{\n  \"schema_version\": \"1\",\n  \"setup_id\": \"setup-1\",\n"
                         "  \"plan_sha256\": \"" + plan.Digest() + "\",\n"
                         "  \"app_id\": \"app-1\",\n  \"phase\": \"PATCH_PENDING\",\n"
                         "  \"updated_at\": \"" + state.updated_at + "\",\n"
                         "  \"changes\": [\n    {\n      \"internal_identifier\": \"general.link\",\n"
                         "      \"before\": null,\n      \"after\": \"https://example.com/app\"\n"
                         "    }\n  ]\n}\n");
  // Twenty characters, as in 2026-01-02T03:04:05Z: whole seconds in UTC with no fraction.
  EXPECT_EQ(state.updated_at.size(), 20u);
  EXPECT_EQ(state.updated_at.back(), 'Z');
  State loaded;
  // The pending link change matches the plan, so the saved checkpoint also validates on reload.
  EXPECT_FALSE(loadState(path_, plan, loaded));
}

TEST_F(OnboardStateFileTest, SymbolicLinkAndOtherFilesRefused) {
  Plan plan = testing::PlanFrom(testing::PlanValue());
  State state;
  std::string real = dir_ + "/real.json";
  // real.json is a valid checkpoint, so the refusals below come from the link itself and not from
  // its content.
  ASSERT_FALSE(loadState(real, plan, state));
  ASSERT_EQ(symlink(real.c_str(), path_.c_str()), 0);
  EXPECT_EQ(loadState(path_, plan, state).message(), "state must be a readable regular file");
  EXPECT_EQ(saveState(path_, state).message(), "state path must be a regular file");
  EXPECT_EQ(loadState(dir_, plan, state).message(), "state must be a readable regular file");
  EXPECT_EQ(saveState(dir_, state).message(), "state path must be a regular file");
  EXPECT_EQ(saveState("", state).message(), "state path is required");
  // The error names the missing folder and not the file, because the folders on the way are opened
  // before the file is.
  EXPECT_EQ(saveState(dir_ + "/missing/state.json", state).message(),
            "cannot create state checkpoint: open " + dir_ + "/missing: no such file or directory");
}

// What is at the state's name and is no regular file: another user's FIFO
// or link is refused naming its owner and what to do, in a folder of this
// user's and in one all users can write, with the same words whether
// provisioning loads it or verify reads it (following links); this user's
// own is simply no state. Nothing there is touched.
TEST_F(OnboardStateFileTest, AnotherUsersFIFOOrLinkAtTheNameIsNamedWithItsOwner) {
  // Only root can give a file or link to another user with lchown.
  if (geteuid() != 0) GTEST_SKIP() << "files of another user need root (lchown)";
  Plan plan = testing::PlanFrom(testing::PlanValue());
  const std::string shared = dir_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  // A sticky folder that all users can write, the second kind of folder the refusal must hold in.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string target = dir_ + "/target.json";
  State own;
  // This user's valid checkpoint, so following the link would land on a regular file and the
  // refusal can only come from the link's owner.
  ASSERT_FALSE(loadState(target, plan, own));
  const std::string remedy = "; check who made it, and keep the setup state in a folder that only you can write";
  struct Case {
    const char* name;
    std::string kind;  // as the refusal names it
    std::function<int(const std::string&)> make;
  };
  const Case cases[] = {
      {"a FIFO", "a FIFO", [](const std::string& at) { return mkfifo(at.c_str(), 0644); }},
      {"a link", "a link", [&](const std::string& at) { return symlink(target.c_str(), at.c_str()); }},
  };
  // Two folders, two kinds and two owners: eight cases, each made at the same name and removed
  // before the next.
  for (const std::string& folder : {dir_, shared}) {
    for (const Case& c : cases) {
      for (bool theirs : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (theirs ? " of another user in " : " of this user in ") + folder);
        const std::string at = folder + "/state.json";
        ASSERT_EQ(c.make(at), 0);
        if (theirs) {
          // lchown changes the owner of the link itself, not of its target.
          ASSERT_EQ(lchown(at.c_str(), 65534, 65534), 0);
        }
        State state;
        Error loaded = loadState(at, plan, state);
        StateRead how = StateRead::kRead;
        // follow_last is true here; for this user's own link the read follows to the valid target,
        // so only another user's entries check this result.
        Result<std::string> verified = ReadStateFile(at, true, how);
        if (theirs) {
          const std::string said = "open " + at + ": " + c.kind + " owned by " + trustedfs::OwnerName(65534) +
                                   ", not by this user or root" + remedy;
          EXPECT_EQ(loaded.message(), said);
          // The refusal matches the ErrPlantedFile sentinel as well as carrying its text.
          EXPECT_TRUE(loaded.Is(trustedfs::ErrPlantedFile()));
          EXPECT_EQ(verified.error().message(), said);
          EXPECT_EQ(how, StateRead::kRefused);
        } else {
          EXPECT_EQ(loaded.message(), "state must be a readable regular file");
        }
        // Neither call removed or replaced what was at the name: its owner and its kind are
        // unchanged.
        struct stat st {};
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, theirs ? 65534u : geteuid());
        EXPECT_FALSE(S_ISREG(st.st_mode));
        ASSERT_EQ(unlink(at.c_str()), 0);
      }
    }
  }
}

// A checkpoint with another hard link is saved in place, both names seeing
// it; one that such a save left incomplete (its first byte the save's
// mark, the whole new checkpoint kept beside it) is named on loading.
TEST_F(OnboardStateFileTest, ACheckpointSavedInPlaceThatWasLeftIncompleteIsNamed) {
  Plan plan = testing::PlanFrom(testing::PlanValue());
  State state;
  ASSERT_FALSE(loadState(path_, plan, state));
  const std::string link = dir_ + "/second.json";
  // A second name gives the checkpoint a link count of two, so the save writes in place; a rename
  // would leave second.json with the old content.
  ASSERT_EQ(::link(path_.c_str(), link.c_str()), 0);
  state.phase = "PATCH_PENDING";
  ASSERT_FALSE(saveState(path_, state));
  EXPECT_EQ(Read(link), Read(path_));
  // A finished in-place save leaves neither a temporary file nor a .new file behind.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"kelvrin.state.json", "second.json"}));
  const std::string whole = Read(path_);
  // Sets up what an interrupted in-place save leaves: the whole new checkpoint in .new, and the
  // file itself starting with a NUL mark before part of its content and an old tail.
  ASSERT_TRUE(kelvrin::testing::WriteFile(path_ + ".new", whole));
  ASSERT_TRUE(kelvrin::testing::WriteFile(path_, std::string(1, '\0') + whole.substr(1, 20) + "old tail"));
  State loaded;
  // The message names both files and the exact cp && rm command that restores the checkpoint.
  EXPECT_EQ(loadState(path_, plan, loaded).message(),
            "reading state: " + path_ + " is incomplete (a write of it was interrupted); its whole new content is in " +
                path_ + ".new: put it back with: cp " + path_ + ".new " + path_ + " && rm " + path_ + ".new");
}

// A load that meets a save in place still running (stopped just after its
// mark, as Ctrl-Z stops it) says once on standard error that it waits, and
// reads the new checkpoint once the save went on.
TEST_F(OnboardStateFileTest, ALoadWaitsForASaveInPlaceStillRunningAndSaysSo) {
  Plan plan = testing::PlanFrom(testing::PlanValue());
  State state;
  ASSERT_FALSE(loadState(path_, plan, state));
  // A second name: the save writes the file in place.
  const std::string link = dir_ + "/second.json";
  // A second name again, so the child's save takes the in-place path that writes the mark.
  ASSERT_EQ(::link(path_.c_str(), link.c_str()), 0);

  // The saving child starts once it is traced.
  int go[2];
  // The child waits on this pipe until the watch is attached, so its save cannot pass the mark
  // before it is traced.
  ASSERT_EQ(pipe(go), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(go[1]);
    char b = 0;
    if (read(go[0], &b, 1) != 1) _exit(2);
    state.phase = "PATCH_PENDING";
    // The exit status carries the save's outcome: 0 only when saveState returned no error.
    _exit(saveState(path_, state) ? 1 : 0);
  }
  close(go[0]);
  auto reap = [writer] {
    int status = 0;
    // Retries waitpid when a signal interrupts it, so the child's status is not lost.
    while (waitpid(writer, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };
  {
    kelvrin::testing::SyscallWatch watch(writer, kelvrin::testing::InPlaceMark(), kelvrin::testing::AtSyscall::kStop);
    // Attached returns an empty text when tracing worked; on failure the child is killed and
    // reaped before the test skips or fails, so no process is left waiting on the pipe.
    if (std::string why = watch.Attached(); !why.empty()) {
      kill(writer, SIGKILL);
      close(go[1]);
      reap();
      if (why.starts_with("ptrace is refused")) GTEST_SKIP() << why;
      FAIL() << why;
    }
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    ASSERT_TRUE(watch.Done());
  }

  // The load, its standard error a pipe.
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  // The load's standard error goes into a pipe; the old descriptor is kept so it can be put back.
  const int saved_stderr = dup(STDERR_FILENO);
  ASSERT_GE(dup2(err[1], STDERR_FILENO), 0);
  // After dup2 only descriptor 2 still writes to the pipe, so restoring it later brings
  // end-of-file to the reader.
  close(err[1]);
  State loaded;
  Error load_err;
  // The load runs on its own thread because it blocks while the writer is stopped.
  std::thread reader([&] { load_err = loadState(path_, plan, loaded); });
  std::string said;
  pollfd pfd{err[0], POLLIN, 0};
  // Reads until the first full line, or until kWait passes with nothing to read.
  while (said.find('\n') == std::string::npos &&
         poll(&pfd, 1, static_cast<int>(kelvrin::testing::kWait.count())) == 1) {
    char buf[256];
    const ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  // Lets the stopped save go on; the waiting load then reads the checkpoint that save writes.
  kill(writer, SIGCONT);
  reader.join();
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  // Whatever else it said, now that no end of the pipe writes.
  for (char buf[256];;) {
    const ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  close(err[0]);
  const int status = reap();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Exactly one line: the load said once that it waits, however long the writer stayed stopped.
  EXPECT_EQ(said, "waiting for another kelvrin-onboard that is changing " + path_ + " (Ctrl-C to stop)\n");
  EXPECT_FALSE(load_err) << load_err.message();
  EXPECT_EQ(loaded.phase, "PATCH_PENDING");
}

TEST_F(OnboardStateFileTest, KilledBeforeRenameKeepsOldState) {
  Plan plan = testing::PlanFrom(testing::PlanValue());
  State state;
  ASSERT_FALSE(loadState(path_, plan, state));
  std::string before = Read(path_);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    state.phase = "CONFIGURATION_VERIFIED";
    // The hook runs after the temporary file is written and closed and before the rename, so the
    // kill falls between the two.
    saveState(path_, state, [] { raise(SIGKILL); });
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(Read(path_), before);
  auto entries = Entries();
  // The untouched checkpoint plus the killed save's temporary file, which already holds the new
  // phase.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].rfind(".kelvrin-state-", 0), 0u);
  EXPECT_EQ(Read(dir_ + "/" + entries[0]).find("CONFIGURATION_VERIFIED") != std::string::npos, true);
  State loaded;
  // The leftover temporary file does not disturb loading: the old PREPARED checkpoint is read.
  EXPECT_FALSE(loadState(path_, plan, loaded));
  EXPECT_EQ(loaded.phase, "PREPARED");

  // The next save, a while later, removes what the killed one left.
  struct timeval hourAgo[2];
  gettimeofday(&hourAgo[0], nullptr);
  hourAgo[0].tv_sec -= 3600;
  // utimes takes the access time and then the modification time; both are set an hour back.
  hourAgo[1] = hourAgo[0];
  ASSERT_EQ(utimes((dir_ + "/" + entries[0]).c_str(), hourAgo), 0);
  ASSERT_FALSE(saveState(path_, loaded));
  // A save removes a leftover temporary file that old, so only the checkpoint remains.
  EXPECT_EQ(Entries().size(), 1u);
}

TEST(OnboardValidateStateTest, Rules) {
  Plan existing = testing::PlanFrom(testing::PlanValue());
  Plan create = testing::PlanFrom(testing::CreatePlanValue());
  // A state that is valid for either plan; each case below changes one thing in it and expects the
  // first failing rule's message, an empty one meaning valid.
  auto base = [](const Plan& plan) {
    State s;
    s.schema_version = "1";
    s.setup_id = plan.setup_id;
    s.plan_sha256 = plan.Digest();
    s.app_id = plan.app.id;
    s.phase = "PREPARED";
    s.updated_at = "2026-01-02T03:04:05Z";
    return s;
  };
  struct Case {
    std::string name;
    bool create;
    std::function<void(State&)> edit;
    std::string want;
  };
  auto change = [](std::string id, Value before, Value after) {
    return Change{std::move(id), std::move(before), std::move(after)};
  };
  const Case cases[] = {
      {"valid", false, [](State&) {}, ""},
      {"other plan digest", false, [](State& s) { s.plan_sha256 = std::string(64, 'b'); },
       "state does not match this exact plan; review configuration drift before using a new setup id"},
      {"empty updated_at", false, [](State& s) { s.updated_at = ""; },
       "state checkpoint timestamp is missing or invalid"},
      {"lower-case t", false, [](State& s) { s.updated_at = "2026-01-02t03:04:05Z"; },
       "state checkpoint timestamp is missing or invalid"},
      {"offset and fraction", false, [](State& s) { s.updated_at = "2026-01-02T03:04:05.25+02:00"; }, ""},
      {"invalid app id", true, [](State& s) { s.app_id = "a b"; }, "state contains an invalid app id"},
      {"other app", false, [](State& s) { s.app_id = "app-2"; }, "state app differs from the selected app"},
      {"unknown phase", false, [](State& s) { s.phase = "DONE"; }, "invalid setup state phase or changes"},
      {"fifth change", false,
       [&](State& s) {
         s.phase = "PATCH_PENDING";
         // Five copies of one change get the phase-and-changes message rather than the
         // repeated-change one, so the count is checked before single changes are.
         s.changes.assign(5, change("general.link", nullptr, "https://example.com/app"));
       },
       "invalid setup state phase or changes"},
      {"create pending on existing plan", false, [](State& s) { s.phase = "CREATE_PENDING"; },
       "create recovery state does not match the planned operation"},
      {"uncertain with app id", true,
       [](State& s) {
         s.phase = "CREATE_UNCERTAIN";
         // A create still uncertain must not carry an app id.
         s.app_id = "app-9";
       },
       "create recovery state does not match the planned operation"},
      {"selected without app", true, [](State& s) { s.phase = "APP_SELECTED"; },
       "selected state requires an app id"},
      {"prepared create with app", true, [](State& s) { s.app_id = "app-9"; },
       "unapproved app id in create preparation"},
      {"name change", false,
       [&](State& s) { s.changes = {change("general.name", "a", "b")}; },
       "state change was not requested by the bound plan"},
      {"unknown identifier", false,
       [&](State& s) { s.changes = {change("general.secret", nullptr, true)}; },
       "invalid setup state change"},
      {"repeated change", false,
       [&](State& s) {
         // The same identifier twice is refused even though both entries agree.
         s.changes = {change("app.features.offers.enabled", false, true),
                      change("app.features.offers.enabled", false, true)};
       },
       "invalid setup state change"},
      {"after null", false,
       [&](State& s) { s.changes = {change("app.features.offers.enabled", false, nullptr)}; },
       "invalid setup state values"},
      {"after false", false,
       [&](State& s) { s.changes = {change("app.features.offers.enabled", true, false)}; },
       "state change was not requested by the bound plan"},
      {"link not the plan's", false,
       [&](State& s) { s.changes = {change("general.link", nullptr, "https://other.example.com")}; },
       "state change was not requested by the bound plan"},
      {"pending link from nothing", false,
       [&](State& s) {
         // A pending change of the link from nothing to the plan's own URL is valid.
         s.phase = "PATCH_PENDING";
         s.changes = {change("general.link", nullptr, "https://example.com/app")};
       },
       ""},
  };
  for (const Case& c : cases) {
    const Plan& plan = c.create ? create : existing;
    State s = base(plan);
    c.edit(s);
    EXPECT_EQ(validateState(s, plan).message(), c.want) << c.name;
  }
}

TEST(OnboardDesiredChangesTest, OrderAndDifferences) {
  Value v = testing::PlanValue();
  // Demanding surveys and offers, with the plan's product link, gives three desired changes sorted
  // by identifier.
  v["demand"] = Value::array({"surveys", "offers"});
  Plan plan = testing::PlanFrom(v);
  auto all = desiredChanges(AppConfig{}, plan);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].internal_identifier, "app.features.offers.enabled");
  EXPECT_EQ(all[1].internal_identifier, "app.features.surveys.enabled");
  EXPECT_EQ(all[2].internal_identifier, "general.link");
  // Against an empty configuration the link's before value is null.
  EXPECT_TRUE(all[2].before.is_null());

  v["demand"] = Value::array({"offers"});
  // Without product_url the plan no longer wants a link, and offers is already true, so nothing
  // changes; general.name is not something the plan asks for.
  v["app"].erase("product_url");
  AppConfig current{"app-1", {{"app.features.offers.enabled", true}, {"general.name", "x"}}};
  EXPECT_TRUE(desiredChanges(current, testing::PlanFrom(v)).empty());
  // A text "true" is not the boolean true.
  current.fields["app.features.offers.enabled"] = "true";
  auto changes = desiredChanges(current, testing::PlanFrom(v));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].before, "true");
}

}  // namespace
}  // namespace kelvrin::onboarding
