#include "internal/onboarding/provision.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <cstdlib>
#include <map>

#include "internal/trustedfs/path_trust.h"
#include "internal/onboarding/state.h"
#include "internal/onboarding/onboarding_testing.h"

namespace kelvrin::onboarding {
namespace {

// The service's apps of one workspace, in memory.
class FakeManagement : public Management {
 public:
  std::map<std::string, AppConfig> apps;
  Error create_error;
  Error patch_error;
  bool patch_applies = true;
  int creates = 0, patches = 0, gets = 0;
  std::function<void()> after_first_get;  // e.g. someone edits the app meanwhile

  Result<AppConfig> GetApp(std::string_view, std::string_view app_id) override {
    ++gets;
    auto it = apps.find(std::string(app_id));
    if (it == apps.end()) return MakeOperationError("APP_NOT_FOUND", false);
    AppConfig copy = it->second;
    if (gets == 1 && after_first_get) after_first_get();
    return copy;
  }
  Result<std::string> CreateApp(std::string_view, std::string_view name) override {
    ++creates;
    if (create_error) return create_error;
    std::string id = "app-new";
    apps[id] = AppConfig{id, {{"general.name", std::string(name)}}};
    return id;
  }
  Error PatchApp(std::string_view, std::string_view app_id,
                 const std::vector<Change>& changes) override {
    ++patches;
    if (patch_error) return patch_error;
    if (patch_applies) {
      for (const Change& c : changes) apps[std::string(app_id)].fields[c.internal_identifier] = c.after;
    }
    return Error();
  }
};

class OnboardProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "onboard-prov-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    state_path_ = dir_ + "/state.json";
    approver_ = [this](const Approval& a) {
      approvals_.push_back(a);
      return approve_;
    };
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  Error Run(const Plan& plan, std::string_view adopt = "") {
    Error e = Provision(state_path_, Connected(&svc_), &approver_, adopt, plan, receipt_);
    EXPECT_NE(access((state_path_ + ".lock").c_str(), F_OK), 0) << "lock left behind";
    return e;
  }
  State Saved(const Plan& plan) {
    State s;
    EXPECT_FALSE(ReadDocument(state_path_, s));
    EXPECT_FALSE(validateState(s, plan));
    return s;
  }

  std::string dir_, state_path_;
  FakeManagement svc_;
  bool approve_ = true;
  std::vector<Approval> approvals_;
  Approver approver_;
  Receipt receipt_;
};

TEST_F(OnboardProvisionTest, ExistingAppAlreadyConfigured) {
  Value v = testing::PlanValue();
  v["demand"] = Value::array({"offers"});
  v["app"].erase("product_url");
  Plan plan = testing::PlanFrom(v);
  svc_.apps["app-1"] = AppConfig{"app-1", {{"app.features.offers.enabled", true}}};
  ASSERT_FALSE(Run(plan));
  EXPECT_TRUE(approvals_.empty());
  EXPECT_EQ(receipt_.status, "CONFIGURATION_VERIFIED");
  EXPECT_TRUE(receipt_.changes.empty());
  EXPECT_EQ(Saved(plan).phase, "CONFIGURATION_VERIFIED");
}

TEST_F(OnboardProvisionTest, ExistingAppPatchedWithOneApproval) {
  Plan plan = testing::PlanFrom(testing::PlanValue());
  svc_.apps["app-1"] = AppConfig{"app-1",
                                 {{"app.features.offers.enabled", false},
                                  {"app.features.surveys.enabled", false},
                                  {"general.name", "Shop"}}};
  ASSERT_FALSE(Run(plan));
  ASSERT_EQ(approvals_.size(), 1u);
  EXPECT_EQ(approvals_[0].operation, "patch");
  EXPECT_EQ(approvals_[0].name, "Shop");
  ASSERT_EQ(approvals_[0].changes.size(), 3u);
  EXPECT_EQ(approvals_[0].changes[0].internal_identifier, "app.features.offers.enabled");
  EXPECT_EQ(approvals_[0].changes[1].internal_identifier, "app.features.surveys.enabled");
  EXPECT_EQ(svc_.patches, 1);
  EXPECT_EQ(receipt_.changes.size(), 3u);
  State s = Saved(plan);
  EXPECT_EQ(s.phase, "CONFIGURATION_VERIFIED");
  EXPECT_EQ(s.changes.size(), 3u);

  // A second run finds nothing to do, asks nothing and keeps the changes.
  approvals_.clear();
  ASSERT_FALSE(Run(plan));
  EXPECT_TRUE(approvals_.empty());
  EXPECT_EQ(receipt_.changes.size(), 3u);
  // Someone undoes a change: the saved change no longer holds, but the plan
  // asks for it again, so it is shown for approval.
  svc_.apps["app-1"].fields["general.link"] = nullptr;
  ASSERT_FALSE(Run(plan));
  EXPECT_EQ(approvals_.size(), 1u);
}

TEST_F(OnboardProvisionTest, Refusals) {
  Plan plan = testing::PlanFrom(testing::PlanValue());
  svc_.apps["app-1"] = AppConfig{"app-1", {}};
  approve_ = false;
  EXPECT_EQ(Run(plan).message(), "configuration changes were not approved");
  EXPECT_EQ(Saved(plan).phase, "PREPARED");
  EXPECT_EQ(svc_.patches, 0);

  approve_ = true;
  svc_.gets = 0;
  svc_.after_first_get = [this] { svc_.apps["app-1"].fields["general.link"] = "https://x.example.com"; };
  EXPECT_EQ(Run(plan).message(), "configuration changed after review; rerun to review a fresh diff");
  EXPECT_EQ(svc_.patches, 0);

  svc_.gets = 0;
  svc_.after_first_get = nullptr;
  svc_.apps["app-1"] = AppConfig{"app-1", {}};
  svc_.patch_applies = false;
  EXPECT_EQ(Run(plan).message(), "configuration read-back differs from the approved values");
  EXPECT_EQ(Saved(plan).phase, "PATCH_PENDING");

  svc_.patch_error = MakeOperationError("API_REQUEST_FAILED", true);
  EXPECT_EQ(Run(plan).message(), "API_REQUEST_FAILED");
  EXPECT_EQ(Saved(plan).phase, "PATCH_PENDING");

  EXPECT_EQ(Run(plan, "app-2").message(), "adoption is only available for an interrupted create");

  std::FILE* lock = std::fopen((state_path_ + ".lock").c_str(), "w");
  std::fclose(lock);
  EXPECT_EQ(Provision(state_path_, Connected(&svc_), &approver_, "", plan, receipt_).message(),
            "setup is locked; inspect the prior process before removing a stale state lock");
  EXPECT_EQ(access((state_path_ + ".lock").c_str(), F_OK), 0) << "a foreign lock stays";

  EXPECT_EQ(Provision(state_path_, nullptr, nullptr, "", plan, receipt_).message(),
            "private terminal credential and approval are required");
}

// The client (and with it the key a person types) is asked for only once
// the lock is taken and the state is read and checked, and only by a run
// that goes on to the service: a locked, refused or mismatched state, a
// reconciliation to ask for and a wrong adoption end the run before it.
// An error of the source ends the run with the lock removed and the state
// as it was.
TEST_F(OnboardProvisionTest, TheClientIsAskedForOnlyAfterTheStateIsChecked) {
  const Plan existing = testing::PlanFrom(testing::PlanValue());
  const Plan create = testing::PlanFrom(testing::CreatePlanValue());
  svc_.apps["app-1"] = AppConfig{"app-1", {}};
  auto stateOf = [&](const Plan& plan, std::string_view phase_now, const std::string& digest) {
    State s;
    s.schema_version = "1";
    s.setup_id = plan.setup_id;
    s.plan_sha256 = digest;
    s.app_id = plan.app.mode == "create" ? "" : plan.app.id;
    s.phase = std::string(phase_now);
    ASSERT_FALSE(saveState(state_path_, s));
  };
  struct Case {
    const char* name;
    const Plan* plan;
    std::function<void()> prepare;
    std::string adopt;
    std::string said;  // the error, or the receipt's status
    bool asked;
  };
  const Case cases[] = {
      {"locked", &existing,
       [&] { std::fclose(std::fopen((state_path_ + ".lock").c_str(), "w")); },
       "", "setup is locked; inspect the prior process before removing a stale state lock", false},
      {"no regular file", &existing, [&] { ASSERT_EQ(mkfifo(state_path_.c_str(), 0600), 0); }, "",
       "state must be a readable regular file", false},
      {"another plan's state", &existing, [&] { stateOf(existing, phase::kPrepared, std::string(64, 'a')); },
       "", "state does not match this exact plan; review configuration drift before using a new setup id", false},
      {"a reconciliation", &create, [&] { stateOf(create, phase::kCreateUncertain, create.Digest()); }, "",
       "RECONCILIATION_REQUIRED", false},
      {"an adoption outside a creation", &existing, [] {}, "app-2",
       "adoption is only available for an interrupted create", false},
      {"a run to the service", &existing, [] {}, "", "CONFIGURATION_VERIFIED", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(state_path_.c_str());
    ::unlink((state_path_ + ".lock").c_str());
    ASSERT_NO_FATAL_FAILURE(c.prepare());
    int asked = 0;
    ManagementSource connect = [&]() -> Result<Management*> {
      ++asked;
      EXPECT_EQ(access((state_path_ + ".lock").c_str(), F_OK), 0) << "asked before the lock";
      return &svc_;
    };
    Error e = Provision(state_path_, connect, &approver_, c.adopt, *c.plan, receipt_);
    EXPECT_EQ(e ? e.message() : receipt_.status, c.said);
    EXPECT_EQ(asked, c.asked ? 1 : 0);
  }

  // The source's own error (a refused key, an interrupted prompt).
  ::unlink((state_path_ + ".lock").c_str());
  stateOf(existing, phase::kPrepared, existing.Digest());
  std::ifstream in(state_path_);
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int gets = svc_.gets;
  EXPECT_EQ(Provision(state_path_, [] { return Result<Management*>(Error("private credential input failed")); },
                      &approver_, "", existing, receipt_)
                .message(),
            "private credential input failed");
  EXPECT_NE(access((state_path_ + ".lock").c_str(), F_OK), 0) << "lock left behind";
  std::ifstream after(state_path_);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), before);
  EXPECT_EQ(svc_.gets, gets);
}

// The state lock is made only once the way to the state is checked, in
// the folder that walk opened: through another user's link nothing is made
// (and the refusal says why); and at the end it is removed through that
// folder, only while its name holds the lock made here, whatever was put
// at the state's path meanwhile.
TEST_F(OnboardProvisionTest, TheStateLockIsMadeAndRemovedOnlyWhereTheWalkWent) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's link needs root (lchown)";
  Plan plan = testing::PlanFrom(testing::PlanValue());
  svc_.apps["app-1"] = AppConfig{"app-1", {}};
  const std::string roots = dir_ + "/roots", link = dir_ + "/d";
  ASSERT_EQ(mkdir(roots.c_str(), 0700), 0);
  ASSERT_EQ(symlink(roots.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Provision(link + "/s.json", Connected(&svc_), &approver_, "", plan, receipt_).message(),
            "cannot lock setup state: open " + link + "/s.json: the link " + link +
                " is owned by nobody, not by this user or root");
  EXPECT_NE(access((roots + "/s.json.lock").c_str(), F_OK), 0) << "a lock was made through their link";

  // The folder of the state swapped for another holding a lock of its own.
  const std::string folder = dir_ + "/w", moved = dir_ + "/w-moved", state = folder + "/state.json";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  svc_.after_first_get = [&] {
    ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::FILE* other = std::fopen((state + ".lock").c_str(), "w");
    std::fclose(other);
  };
  (void)Provision(state, Connected(&svc_), &approver_, "", plan, receipt_);
  EXPECT_EQ(access((state + ".lock").c_str(), F_OK), 0) << "the other folder's lock was removed";
  EXPECT_NE(access((moved + "/state.json.lock").c_str(), F_OK), 0) << "the lock made here was left";
}

TEST_F(OnboardProvisionTest, CreationAndItsFailures) {
  Plan plan = testing::PlanFrom(testing::CreatePlanValue());
  // A certain refusal goes back to PREPARED; an uncertain one never retries.
  svc_.create_error = MakeOperationError("AUTHENTICATION_FAILED", false);
  EXPECT_EQ(Run(plan).message(), "AUTHENTICATION_FAILED");
  EXPECT_EQ(Saved(plan).phase, "PREPARED");
  svc_.create_error = MakeOperationError("API_REQUEST_FAILED", true);
  EXPECT_EQ(Run(plan).message(), "API_REQUEST_FAILED");
  EXPECT_EQ(Saved(plan).phase, "CREATE_UNCERTAIN");
  EXPECT_EQ(svc_.creates, 2);

  ASSERT_FALSE(Run(plan));
  EXPECT_EQ(receipt_.status, "RECONCILIATION_REQUIRED");
  EXPECT_EQ(receipt_.next_actions[0],
            "Check the dashboard for the interrupted creation, then explicitly adopt its app id; "
            "creation will not be retried.");
  EXPECT_EQ(svc_.creates, 2);

  svc_.apps["app-x"] = AppConfig{"app-x", {{"general.name", "Other"}}};
  EXPECT_EQ(Run(plan, "app-x").message(), "adopted app name does not match the reviewed creation");
  svc_.apps["app-y"] = AppConfig{"app-y", {{"general.name", "My App"}}};
  approve_ = false;
  EXPECT_EQ(Run(plan, "app-y").message(), "adoption was not approved");
  EXPECT_EQ(Saved(plan).phase, "CREATE_UNCERTAIN");
  approve_ = true;
  approvals_.clear();
  ASSERT_FALSE(Run(plan, "app-y"));
  ASSERT_EQ(approvals_.size(), 2u);
  EXPECT_EQ(approvals_[0].operation, "adopt");
  EXPECT_EQ(approvals_[0].app_id, "app-y");
  EXPECT_EQ(approvals_[1].operation, "patch");
  EXPECT_EQ(receipt_.status, "CONFIGURATION_VERIFIED");
  EXPECT_EQ(receipt_.app_id, "app-y");
  EXPECT_EQ(svc_.creates, 2);
}

TEST_F(OnboardProvisionTest, CreateThenConfigure) {
  Plan plan = testing::PlanFrom(testing::CreatePlanValue());
  ASSERT_FALSE(Run(plan));
  ASSERT_EQ(approvals_.size(), 2u);
  EXPECT_EQ(approvals_[0].operation, "create");
  EXPECT_EQ(approvals_[0].name, "My App");
  EXPECT_EQ(approvals_[0].app_id, "");
  EXPECT_EQ(svc_.creates, 1);
  EXPECT_EQ(receipt_.app_id, "app-new");
  EXPECT_EQ(Saved(plan).phase, "CONFIGURATION_VERIFIED");
}

// A state in a folder that all users can write that another user owns, or
// that has a second name there (another user can make one), is refused
// before anything of it is read, whatever its phase: nothing is asked,
// read from or sent to the service, the file stays as it was and the lock
// goes. Each planted state is one the plan would take from its own run.
TEST_F(OnboardProvisionTest, StatePlantedInASharedFolderIsRefusedInEveryPhase) {
  const std::string shared = dir_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  state_path_ = shared + "/state.json";
  const std::string second = shared + "/second.json";
  Plan plan = testing::PlanFrom(testing::CreatePlanValue());
  svc_.apps["app-evil"] = AppConfig{"app-evil", {{"general.name", "My App"}}};
  struct Case {
    std::string_view phase;
    std::string app_id;
    bool changes;
  };
  const Case cases[] = {
      {phase::kPrepared, "", false},
      {phase::kCreatePending, "", false},
      {phase::kCreateUncertain, "", false},
      {phase::kAppSelected, "app-evil", false},
      {phase::kPatchPending, "app-evil", true},
      {phase::kConfigurationVerified, "app-evil", true},
  };
  const std::string remedy = "; check who made it, and keep the setup state in a folder that only you can write";
  struct Planting {
    const char* name;
    bool needs_root;
    std::function<void()> plant;
    std::string said;
  };
  const Planting plantings[] = {
      {"another user's", true, [&] { ASSERT_EQ(chown(state_path_.c_str(), 65534, 65534), 0); },
       "open " + state_path_ + ": owned by " + trustedfs::OwnerName(65534) + " in a folder that all users can write"},
      {"a second name", false, [&] { ASSERT_EQ(link(state_path_.c_str(), second.c_str()), 0); },
       "open " + state_path_ + ": the file has 2 names, in a folder that all users can write"},
  };
  for (const Planting& planting : plantings) {
    if (planting.needs_root && geteuid() != 0) continue;  // chown needs root
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(planting.name) + ", " + std::string(c.phase));
      State s;
      s.schema_version = "1";
      s.setup_id = plan.setup_id;
      s.plan_sha256 = plan.Digest();
      s.app_id = c.app_id;
      s.phase = std::string(c.phase);
      if (c.changes) s.changes = {Change{"app.features.offers.enabled", nullptr, true}};
      ASSERT_FALSE(saveState(state_path_, s));
      ASSERT_FALSE(validateState(s, plan)) << "a state the plan takes";
      ASSERT_NO_FATAL_FAILURE(planting.plant());
      std::ifstream in(state_path_);
      const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      approvals_.clear();
      Error e = Run(plan);
      EXPECT_EQ(e.message(), planting.said + remedy);
      EXPECT_TRUE(e.Is(trustedfs::ErrPlantedFile()));
      EXPECT_TRUE(approvals_.empty());
      EXPECT_EQ(svc_.gets + svc_.creates + svc_.patches, 0);
      EXPECT_EQ(receipt_.status, "HUMAN_ACTION_REQUIRED");
      std::ifstream after(state_path_);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), before);
      ::unlink(second.c_str());
      ASSERT_EQ(::unlink(state_path_.c_str()), 0);
    }
  }
  // A state of this user's own with one name is taken there.
  approve_ = false;
  EXPECT_EQ(Run(plan).message(), "creation was not approved");
  EXPECT_EQ(svc_.creates, 0);
}

}  // namespace
}  // namespace kelvrin::onboarding
