// kelvrin-onboard provision, run on a pseudo-terminal against a TLS test
// server that plays the management interface, and killed at the worst
// moments.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/textfmt/textfmt_testing.h"
#include "tests/support/digest.h"
#include "tests/support/fake_service.h"
#include "tests/support/other_user.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::testing {
namespace {

using nlohmann::json;

constexpr char kKey[] = "kvrwk_Xq7-very-secret-key-0001";
constexpr char kAppsPath[] = "/api/public/v1/workspaces/ws-1/apps";
constexpr char kLockMessage[] =
    "Onboarding: setup is locked; inspect the prior process before removing a stale state lock\r\n";

// What the test server holds for one app.
struct FakeApp {
  json fields = json::object();  // identifier -> value
};

class OnboardProvision : public ::testing::Test {
 protected:
  enum class CreateMode { kCreate, kCreateAndHold, kUnauthorized, kServerError };
  enum class PatchMode { kApply, kApplyAndHold, kHoldUnapplied };

  void SetUp() override {
    program_ = ProgramPath("kelvrin-onboard-testbuild");
    state_ = sb_.work_dir() + "/kelvrin.state.json";
    RunResult v = sb_.Run(program_, {"version"});
    ASSERT_EQ(v.exit_code, 0) << v.Describe();
    revision_ = json::parse(v.out)["source_revision"];
    if (revision_.size() != 40) GTEST_SKIP() << "build without a source revision";

    apps_["app-1"].fields = {{"general.name", "Shop"},
                             {"app.features.offers.enabled", false},
                             {"app.features.surveys.enabled", false}};
    apps_["app-other"].fields = {{"general.name", "Someone else's"}};
    for (const char* id : {"app-1", "app-other", "app-created"}) {
      std::string path = std::string(kAppsPath) + "/" + id;
      svc_.Handle("GET", path, [this, id = std::string(id)](const RecordedRequest&) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = apps_.find(id);
        if (it == apps_.end()) return FakeResponse::Json(404, R"({"error":"not found"})");
        json config = json::array();
        // An entry the program does not know comes first and is ignored.
        config.push_back({{"internalIdentifier", "general.secret"}, {"value", {1, 2}}});
        for (const auto& [k, v] : it->second.fields.items()) {
          config.push_back({{"internalIdentifier", k}, {"value", v}});
        }
        return FakeResponse::Json(200, json{{"uuid", id}, {"config", config}, {"plan", "free"}}.dump());
      });
      svc_.Handle("PATCH", path, [this, id = std::string(id)](const RecordedRequest& req) {
        std::lock_guard<std::mutex> lock(mu_);
        PatchMode mode = patch_mode_;
        if (mode != PatchMode::kHoldUnapplied) {
          for (const auto& entry : json::parse(req.body)) {
            apps_[id].fields[entry["internalIdentifier"].get<std::string>()] = entry["value"];
          }
        }
        // Only the first write of a run is held; a resumed run goes through.
        patch_mode_ = PatchMode::kApply;
        FakeResponse resp = FakeResponse::Text(204, "");
        if (mode != PatchMode::kApply) resp.Hold();
        return resp;
      });
    }
    svc_.Handle("POST", kAppsPath, [this](const RecordedRequest& req) {
      std::lock_guard<std::mutex> lock(mu_);
      switch (create_mode_) {
        case CreateMode::kUnauthorized:
          return FakeResponse::Json(401, R"({"error":"unauthorized"})");
        case CreateMode::kServerError:
          return FakeResponse::Json(500, R"({"error":"boom"})");
        default:
          break;
      }
      apps_["app-created"].fields = {{"general.name", json::parse(req.body)["name"]}};
      FakeResponse resp = FakeResponse::Json(201, R"({"uuid":"app-created"})");
      if (create_mode_ == CreateMode::kCreateAndHold) resp.Hold();
      return resp;
    });
  }

  // A helper plan for staging pinned to the test build.
  std::string WritePlan(bool create) {
    json plan = {
        {"schema_version", "1"},
        {"setup_id", "setup-e2e"},
        {"workspace_id", "ws-1"},
        {"app", create ? json{{"mode", "create"}, {"name", "Shop Rewards"}}
                       : json{{"mode", "existing"}, {"id", "app-1"}}},
        {"environment", "staging"},
        {"integration", "iframe"},
        {"recipe", "iframe-node-sqlite-v1"},
        {"provisioning", "helper"},
        {"demand", {"offers", "surveys"}},
        {"currency",
         {{"label", "Coins"}, {"base_units_per_usd", "100"}, {"scale", 0}, {"rounding", "exact"},
          {"preserve_existing", false}}},
        {"callback", {{"url", "https://shop.example.com/cb"}, {"reconciliation_policy", "review"}}},
        {"release",
         {{"version", "2.0.1"},
          {"source_revision", revision_},
          {"artifact_sha256", Sha256Hex(ReadFile(program_))}}},
    };
    std::string path = sb_.work_dir() + "/kelvrin.setup.json";
    EXPECT_TRUE(WriteFile(path, plan.dump(2)));
    RunResult v = sb_.Run(program_, {"validate", "--plan", path});
    EXPECT_EQ(v.exit_code, 0) << v.Describe();
    digest_ = json::parse(v.out)["plan_sha256"].get<std::string>();
    digest_prefix_ = digest_.substr(0, 12);
    return path;
  }

  Process Start(const std::string& plan, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"provision", "--plan", plan, "--state", state_};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    options.env = {{"KELVRIN_ONBOARD_TEST_ORIGIN", svc_.base_url()},
                   {"KELVRIN_ONBOARD_TEST_CA_FILE", svc_.ca_file()}};
    TerminalOptions terminal;
    terminal.stdout_on_terminal = false;  // the receipt, apart from the prompts
    return sb_.StartOnTerminal(program_, args, options, terminal);
  }

  // Types the key as a person would: at the prompt, once echo is off.
  void EnterKey(Process& p, const std::string& key = kKey) {
    ASSERT_TRUE(p.WaitForScreen("Management API key (hidden): ")) << p.Screen();
    ASSERT_TRUE(p.WaitForEcho(false)) << p.Screen();
    p.TypeLine(key);
  }

  std::string Phrase(const std::string& operation) const {
    return "approve " + digest_prefix_ + " " + operation;
  }

  void Approve(Process& p, const std::string& operation) {
    std::string prompt = "Type \"" + Phrase(operation) + "\" to authorize this operation: ";
    ASSERT_TRUE(p.WaitForScreen(prompt)) << p.Screen();
    ASSERT_TRUE(p.WaitForEcho(true));
    p.TypeLine(Phrase(operation));
  }

  // Runs until `operation` is approved and the service holds its request,
  // then kills the program and lets the held request go.
  void KillWhileHeld(const std::string& plan, const std::string& operation, RunResult* killed = nullptr) {
    Process p = Start(plan);
    EnterKey(p);
    Approve(p, operation);
    ASSERT_TRUE(svc_.WaitForHeld(1, kWait));
    p.Kill();
    RunResult r = p.Wait();
    svc_.ReleaseHeld();
    if (killed != nullptr) *killed = std::move(r);
  }

  json State() const { return json::parse(ReadFile(state_)); }
  bool Locked() const { return FileExists(state_ + ".lock"); }
  void Unlock() const { ASSERT_EQ(unlink((state_ + ".lock").c_str()), 0); }

  // Everything in the work folder: no temporary checkpoint may stay.
  std::vector<std::string> WorkFiles() const { return ListDir(sb_.work_dir()); }

  void ExpectKeyNowhere(const RunResult& r) {
    EXPECT_EQ(r.screen.find(kKey), std::string::npos) << "key echoed";
    EXPECT_EQ(r.out.find(kKey), std::string::npos);
    EXPECT_EQ(r.err.find(kKey), std::string::npos);
    for (const auto& name : WorkFiles()) {
      EXPECT_EQ(ReadFile(sb_.work_dir() + "/" + name).find(kKey), std::string::npos) << name;
    }
  }

  size_t Creates() const { return svc_.Count("POST", kAppsPath); }

  FakeService svc_{FakeService::Options{.tls = true}};
  Sandbox sb_;
  std::string program_, state_, revision_, digest_, digest_prefix_;
  std::mutex mu_;
  std::map<std::string, FakeApp> apps_;
  CreateMode create_mode_ = CreateMode::kCreate;
  PatchMode patch_mode_ = PatchMode::kApply;
};

TEST_F(OnboardProvision, ExistingAppConfiguredWithTypedApproval) {
  std::string plan = WritePlan(false);
  Process p = Start(plan);
  EnterKey(p);
  // A wrong phrase first: trailing blank refused.
  std::string prompt = "Type \"" + Phrase("patch") + "\" to authorize this operation: ";
  ASSERT_TRUE(p.WaitForScreen(prompt)) << p.Screen();
  p.TypeLine(Phrase("patch") + " ");
  RunResult r = p.Wait();
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.screen.find("Onboarding: configuration changes were not approved"), std::string::npos);
  EXPECT_EQ(State()["phase"], "PREPARED");
  EXPECT_FALSE(Locked());

  Process again = Start(plan);
  EnterKey(again);
  ASSERT_TRUE(again.WaitForScreen(prompt)) << again.Screen();
  // A second run while the first waits for its approval stops at the lock,
  // before its key is asked for.
  Process second = Start(plan);
  RunResult blocked = second.Wait();
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_NE(blocked.screen.find(kLockMessage), std::string::npos) << blocked.Describe();
  EXPECT_EQ(blocked.screen.find("Management API key"), std::string::npos) << blocked.Describe();
  Approve(again, "patch");
  r = again.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  json receipt = json::parse(r.out);
  EXPECT_EQ(receipt["status"], "CONFIGURATION_VERIFIED");
  EXPECT_EQ(receipt["changes"].size(), 2u);
  EXPECT_NE(r.screen.find("Target workspace: ws-1; environment: staging; setup: setup-e2e"),
            std::string::npos);
  EXPECT_NE(r.screen.find("\"operation\": \"patch\""), std::string::npos);
  EXPECT_EQ(State()["phase"], "CONFIGURATION_VERIFIED");
  auto patches = svc_.Requests("PATCH", std::string(kAppsPath) + "/app-1");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].body,
            R"([{"internalIdentifier":"app.features.offers.enabled","value":true},)"
            R"({"internalIdentifier":"app.features.surveys.enabled","value":true}])");
  EXPECT_EQ(patches[0].Header("X-Api-Key"), kKey);
  EXPECT_EQ(patches[0].Header("User-Agent"), "kelvrin-onboard/1");
  EXPECT_EQ(patches[0].Header("Content-Type"), "application/json");
  ExpectKeyNowhere(r);
  EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"kelvrin.setup.json", "kelvrin.state.json"}));
}

TEST_F(OnboardProvision, KeyRules) {
  std::string plan = WritePlan(false);
  for (const std::string& key : {std::string(7, 'k'), std::string(513, 'k'), std::string("abcd efgh")}) {
    Process p = Start(plan);
    EnterKey(p, key);
    RunResult r = p.Wait();
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_NE(r.screen.find("Onboarding: private credential input failed"), std::string::npos);
  }
  EXPECT_EQ(svc_.Requests().size(), 0u);
  // Without a terminal the key is never asked for.
  RunOptions piped;
  piped.stdin_text = std::string(kKey) + "\n";
  RunResult r = sb_.Run(program_, {"provision", "--plan", plan, "--state", state_}, piped);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Onboarding: provision must run in a human-controlled terminal; use dashboard "
            "provisioning for remote agents\n");
}

// Killed while the creation is held: the creation is never sent again.
TEST_F(OnboardProvision, KilledDuringCreate) {
  std::string plan = WritePlan(true);
  create_mode_ = CreateMode::kCreateAndHold;
  RunResult killed;
  ASSERT_NO_FATAL_FAILURE(KillWhileHeld(plan, "create", &killed));
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(State()["phase"], "CREATE_PENDING");
  EXPECT_TRUE(Locked());
  EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"kelvrin.setup.json", "kelvrin.state.json",
                                                   "kelvrin.state.json.lock"}));
  ExpectKeyNowhere(killed);

  // The lock left by the killed run stops the next one, before its key.
  Process locked = Start(plan);
  RunResult r = locked.Wait();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.screen.find(kLockMessage), std::string::npos) << r.Describe();
  EXPECT_TRUE(Locked());

  // Once a person removed it: reconciliation, no second creation.
  Unlock();
  create_mode_ = CreateMode::kCreate;
  Process reconcile = Start(plan);
  r = reconcile.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(json::parse(r.out)["status"], "RECONCILIATION_REQUIRED");
  EXPECT_EQ(State()["phase"], "CREATE_PENDING");
  EXPECT_FALSE(Locked());

  Process wrong = Start(plan, {"--adopt-app-id", "app-other"});
  EnterKey(wrong);
  r = wrong.Wait();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.screen.find("Onboarding: adopted app name does not match the reviewed creation"),
            std::string::npos)
      << r.Describe();

  Process adopt = Start(plan, {"--adopt-app-id", "app-created"});
  EnterKey(adopt);
  Approve(adopt, "adopt");
  Approve(adopt, "patch");
  r = adopt.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  json receipt = json::parse(r.out);
  EXPECT_EQ(receipt["status"], "CONFIGURATION_VERIFIED");
  EXPECT_EQ(receipt["app_id"], "app-created");
  EXPECT_EQ(State()["phase"], "CONFIGURATION_VERIFIED");
  EXPECT_EQ(Creates(), 1u);
}

// Killed while the write is held after the server applied it: resuming
// finds the change in place and asks nothing.
TEST_F(OnboardProvision, KilledAfterPatchApplied) {
  std::string plan = WritePlan(false);
  patch_mode_ = PatchMode::kApplyAndHold;
  ASSERT_NO_FATAL_FAILURE(KillWhileHeld(plan, "patch"));
  EXPECT_EQ(State()["phase"], "PATCH_PENDING");
  Unlock();

  Process resume = Start(plan);
  EnterKey(resume);
  RunResult r = resume.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.screen.find("to authorize this operation"), std::string::npos);
  EXPECT_EQ(json::parse(r.out)["status"], "CONFIGURATION_VERIFIED");
  EXPECT_EQ(json::parse(r.out)["changes"].size(), 2u);
  EXPECT_EQ(State()["phase"], "CONFIGURATION_VERIFIED");
  EXPECT_EQ(svc_.Count("PATCH", std::string(kAppsPath) + "/app-1"), 1u);
}

// Killed while the write is held before the server applied it: resuming
// shows the same changes for approval again.
TEST_F(OnboardProvision, KilledBeforePatchApplied) {
  std::string plan = WritePlan(false);
  patch_mode_ = PatchMode::kHoldUnapplied;
  ASSERT_NO_FATAL_FAILURE(KillWhileHeld(plan, "patch"));
  EXPECT_EQ(State()["phase"], "PATCH_PENDING");
  Unlock();

  Process resume = Start(plan);
  EnterKey(resume);
  Approve(resume, "patch");
  RunResult r = resume.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(json::parse(r.out)["status"], "CONFIGURATION_VERIFIED");
  EXPECT_EQ(svc_.Count("PATCH", std::string(kAppsPath) + "/app-1"), 2u);
}

TEST_F(OnboardProvision, CreateRefusedOrFailed) {
  std::string plan = WritePlan(true);
  create_mode_ = CreateMode::kUnauthorized;
  Process p = Start(plan);
  EnterKey(p);
  Approve(p, "create");
  RunResult r = p.Wait();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.screen.find("Onboarding: AUTHENTICATION_FAILED\r\n"), std::string::npos) << r.Describe();
  EXPECT_EQ(State()["phase"], "PREPARED");
  EXPECT_FALSE(Locked());

  create_mode_ = CreateMode::kServerError;
  Process again = Start(plan);
  EnterKey(again);
  Approve(again, "create");
  r = again.Wait();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.screen.find("Onboarding: API_REQUEST_FAILED\r\n"), std::string::npos) << r.Describe();
  EXPECT_EQ(State()["phase"], "CREATE_UNCERTAIN");

  // An uncertain creation is never retried (nor is a key asked for).
  create_mode_ = CreateMode::kCreate;
  Process third = Start(plan);
  r = third.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(json::parse(r.out)["status"], "RECONCILIATION_REQUIRED");
  EXPECT_EQ(r.screen.find("Management API key"), std::string::npos) << r.Describe();
  EXPECT_EQ(Creates(), 2u);
  EXPECT_EQ(apps_.count("app-created"), 0u);
}

// Answers of the management interface that a terminal could act on: a name
// that passes the interface's checks but holds characters that reorder text
// shows them escaped in the review, and a name with a forged line is
// refused with the program's own one-line error.
TEST_F(OnboardProvision, HostileManagementAnswers) {
  std::string plan = WritePlan(false);
  struct Case {
    const char* name;
    std::string appName;
    bool approve;
    int exit_code;
    std::string shown;
  };
  const Case cases[] = {
      {"reordering", "Shop \xE2\x80\xAE" "1\xE2\x80\x8F" "05 \xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\xA8\xD8\x9C", true,
       0, R"("name": "Shop \u202e1\u200f05 \u2066x\u2069\u2028\u061c")"},
      {"forged-line", "Shop\nFORGED\tOnboarding: CONFIGURATION_VERIFIED\x1b[2J\xE2\x80\xAE", false, 1,
       "Onboarding: INVALID_CONFIGURATION_VALUE\r\n"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      apps_["app-1"].fields["general.name"] = c.appName;
      apps_["app-1"].fields["app.features.offers.enabled"] = false;
      apps_["app-1"].fields["app.features.surveys.enabled"] = false;
    }
    state_ = sb_.work_dir() + "/" + c.name + ".state.json";  // each case from the start
    RunOptions options;
    options.env = {{"KELVRIN_ONBOARD_TEST_ORIGIN", svc_.base_url()},
                   {"KELVRIN_ONBOARD_TEST_CA_FILE", svc_.ca_file()}};
    Process p = sb_.StartOnTerminal(program_, {"provision", "--plan", plan, "--state", state_}, options);
    EnterKey(p);
    if (c.approve) Approve(p, "patch");
    RunResult r = p.Wait();
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.Describe();
    EXPECT_EQ(textfmt::testing::ForgedLine(r.screen), "") << c.name << "\n" << r.screen;
    EXPECT_NE(r.screen.find(c.shown), std::string::npos) << c.name << ": " << c.shown << "\n" << r.screen;
    EXPECT_FALSE(Locked()) << c.name;
  }
}

// How refusals name the user nobody: by name, or by uid where it has none.
std::string NobodysName() {
  const struct passwd* pw = getpwuid(kNobody);
  return pw != nullptr ? std::string(pw->pw_name) : "uid " + std::to_string(kNobody);
}

// Ctrl-C, Ctrl-\, a kill or a closed terminal at a prompt ends the run
// through its clean-up: at the key prompt (asked once the state is locked
// and checked) echo comes back on and the lock goes; at an approval prompt
// the lock goes and nothing is saved or sent, so the next run is not locked
// out. The program then ends by the signal itself.
TEST_F(OnboardProvision, InterruptedPromptsCleanUp) {
  std::string plan = WritePlan(false);
  struct Case {
    const char* name;
    int signal;
    bool typed;  // typed on the terminal (Ctrl-C, Ctrl-\), else the signal sent to the program
  };
  const Case cases[] = {
      {"Ctrl-C", SIGINT, true},
      {"Ctrl-\\", SIGQUIT, true},
      {"SIGINT", SIGINT, false},
      {"SIGQUIT", SIGQUIT, false},
      {"SIGTERM", SIGTERM, false},
      {"SIGHUP", SIGHUP, false},
  };
  auto interrupt = [](Process& p, const Case& c) {
    if (c.typed) {
      p.Write(c.signal == SIGQUIT ? "\x1c" : "\x03");
    } else {
      p.Signal(c.signal);
    }
  };
  const std::string said = "Onboarding: interrupted at a prompt; nothing was approved\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At the hidden key prompt.
    Process key = Start(plan);
    ASSERT_TRUE(key.WaitForScreen("Management API key (hidden): ")) << key.Screen();
    ASSERT_TRUE(key.WaitForEcho(false)) << key.Screen();
    EXPECT_TRUE(Locked());
    interrupt(key, c);
    RunResult r = key.Wait();
    EXPECT_EQ(r.signal, c.signal) << r.Describe();
    EXPECT_NE(r.screen.find(said), std::string::npos) << r.Describe();
    EXPECT_TRUE(key.EchoEnabled()) << "echo left off";
    EXPECT_FALSE(Locked());

    // At the approval of a write: the lock is there while the prompt waits,
    // and gone once the signal came.
    Process approval = Start(plan);
    EnterKey(approval);
    ASSERT_TRUE(approval.WaitForScreen("Type \"" + Phrase("patch") + "\" to authorize this operation: "))
        << approval.Screen();
    EXPECT_TRUE(Locked());
    const std::string before = ReadFile(state_);
    interrupt(approval, c);
    r = approval.Wait();
    EXPECT_EQ(r.signal, c.signal) << r.Describe();
    EXPECT_NE(r.screen.find(said), std::string::npos) << r.Describe();
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(Locked());
    EXPECT_EQ(ReadFile(state_), before);
    EXPECT_EQ(State()["phase"], "PREPARED");
    EXPECT_EQ(svc_.Count("PATCH", std::string(kAppsPath) + "/app-1"), 0u);
    EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"kelvrin.setup.json", "kelvrin.state.json"}));
  }

  // The next run goes on where the interrupted ones stopped.
  Process next = Start(plan);
  EnterKey(next);
  Approve(next, "patch");
  RunResult r = next.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(json::parse(r.out)["status"], "CONFIGURATION_VERIFIED");
  EXPECT_EQ(svc_.Count("PATCH", std::string(kAppsPath) + "/app-1"), 1u);
}

// A state file that another user (nobody) put in a folder that all users
// can write, bound to the plan's digest (which anyone who can read the plan
// can compute), whatever its phase: refused before anything of it is read,
// and before the key is asked for, with what to do instead; no request is
// sent and no receipt printed. So are their FIFO and their link at the
// state's name, naming their owner. The same bytes as the run's own file
// are taken, and a file of the run's own with a second name there is
// refused too.
TEST_F(OnboardProvision, StatePlantedInASharedFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "files of another user need root (chown)";
  std::string plan = WritePlan(true);
  const std::string shared = sb_.root() + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  state_ = shared + "/kelvrin.state.json";
  auto planted = [this](const std::string& phase, const std::string& app, bool changes) {
    json s = {{"schema_version", "1"}, {"setup_id", "setup-e2e"}, {"plan_sha256", digest_}};
    if (!app.empty()) s["app_id"] = app;
    s["phase"] = phase;
    s["updated_at"] = "2026-01-01T00:00:00Z";
    if (changes) {
      s["changes"] = json::array({{{"internal_identifier", "app.features.offers.enabled"},
                                   {"before", false},
                                   {"after", true}}});
    }
    return s.dump(2) + "\n";
  };
  const std::string remedy = "; check who made it, and keep the setup state in a folder that only you can write\r\n";
  struct Case {
    std::string phase, app;
    bool changes;
  };
  const Case cases[] = {
      {"PREPARED", "", false},
      {"CREATE_PENDING", "", false},
      {"CREATE_UNCERTAIN", "", false},
      {"APP_SELECTED", "app-evil", false},
      {"PATCH_PENDING", "app-evil", true},
      {"CONFIGURATION_VERIFIED", "app-evil", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    const std::string text = planted(c.phase, c.app, c.changes);
    unlink(state_.c_str());
    ASSERT_TRUE(WriteFile(state_, text));
    ASSERT_EQ(chmod(state_.c_str(), 0644), 0);
    ASSERT_EQ(chown(state_.c_str(), kNobody, kNobody), 0);
    Process p = Start(plan);
    RunResult r = p.Wait();
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_NE(r.screen.find("Onboarding: open " + state_ + ": owned by " + NobodysName() +
                            " in a folder that all users can write" + remedy),
              std::string::npos)
        << r.Describe();
    EXPECT_EQ(r.screen.find("Management API key"), std::string::npos) << r.Describe();
    EXPECT_EQ(r.screen.find("to authorize this operation"), std::string::npos);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(state_), text);
    EXPECT_FALSE(Locked());
  }
  // Their FIFO or link at the state's name.
  const std::string elsewhere = sb_.work_dir() + "/elsewhere.json";
  ASSERT_TRUE(WriteFile(elsewhere, planted("PREPARED", "", false)));
  struct NoFile {
    const char* kind;
    std::function<int()> make;
  };
  const NoFile others[] = {
      {"a FIFO", [this] { return mkfifo(state_.c_str(), 0644); }},
      {"a link", [this, &elsewhere] { return symlink(elsewhere.c_str(), state_.c_str()); }},
  };
  for (const NoFile& other : others) {
    SCOPED_TRACE(other.kind);
    unlink(state_.c_str());
    ASSERT_EQ(other.make(), 0);
    ASSERT_EQ(lchown(state_.c_str(), kNobody, kNobody), 0);
    Process p = Start(plan);
    RunResult r = p.Wait();
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_NE(r.screen.find("Onboarding: open " + state_ + ": " + other.kind + " owned by " + NobodysName() +
                            ", not by this user or root" + remedy),
              std::string::npos)
        << r.Describe();
    EXPECT_EQ(r.screen.find("Management API key"), std::string::npos) << r.Describe();
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(Locked());
  }
  EXPECT_TRUE(svc_.Requests().empty());

  // The same bytes in a file of the run's own user are taken: an
  // interrupted creation asks for reconciliation, without a request.
  ASSERT_EQ(unlink(state_.c_str()), 0);
  const std::string uncertain = planted("CREATE_UNCERTAIN", "", false);
  ASSERT_TRUE(WriteFile(state_, uncertain));
  Process own = Start(plan);
  RunResult r = own.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(json::parse(r.out)["status"], "RECONCILIATION_REQUIRED");
  EXPECT_EQ(r.screen.find("Management API key"), std::string::npos) << "a key the run never needs";
  EXPECT_TRUE(svc_.Requests().empty());

  // A second name for the run's own file there: someone else may have made it.
  const std::string second = shared + "/second-name.json";
  ASSERT_EQ(link(state_.c_str(), second.c_str()), 0);
  Process linked = Start(plan);
  r = linked.Wait();
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.screen.find("Onboarding: open " + state_ + ": the file has 2 names, in a folder that all users can write" +
                          remedy),
            std::string::npos)
      << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(state_), uncertain);
  EXPECT_FALSE(Locked());
  EXPECT_TRUE(svc_.Requests().empty());
}

}  // namespace
}  // namespace kelvrin::testing
