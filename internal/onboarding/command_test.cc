/*
 * Tests the onboarding command end to end through Command. Documents are written to a fresh
 * temporary folder and /dev/null serves as standard input, so provision never finds a terminal and
 * no prompt is shown. Each case runs the command with arguments and an optional CommandEnv, then
 * checks the returned message and what was written to `out` and `err`. The cases cover usage and
 * version output, argument refusal, per-subcommand help, validate, provision up to its terminal
 * check, and verify with and without a state file.
 */
#include "internal/onboarding/command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/buildinfo/buildinfo.h"
#include "internal/onboarding/onboarding_testing.h"
#include "internal/onboarding/state.h"
#include "tests/support/digest.h"

namespace kelvrin::onboarding {
namespace {

// Evidence of app-1 for `plan` that holds no check: incomplete.
Value EvidenceWithoutChecks(const Plan& plan) {
  // Carries the plan's setup id and digest, so verify gets past its matching checks and stops at
  // the empty checks list.
  return {{"schema_version", "1"},
          {"setup_id", plan.setup_id},
          {"plan_sha256", plan.Digest()},
          {"app_id", "app-1"},
          {"environment", "staging"},
          {"recipe", "iframe-node-sqlite-v1"},
          {"implementation_revision", std::string(40, 'c')},
          {"checks", Value::array()}};
}

class OnboardCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so `tmpl` then names the created folder.
    std::string tmpl = ::testing::TempDir() + "onboard-cmd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Standard input for every run. It is not a terminal, so provision stops at its terminal
    // check.
    null_in_ = open("/dev/null", O_RDONLY);
  }
  void TearDown() override {
    close(null_in_);
    // Removes the folder and everything the test wrote into it, including the shared folder and
    // its hard link.
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  // Runs the command; returns the error message ("" on success).
  std::string Run(std::vector<std::string> args, const CommandEnv& env = CommandEnv()) {
    // Both streams are cleared so each check sees only this run's output.
    out_.str("");
    err_.str("");
    return Command(args, null_in_, out_, err_, env).message();
  }

  std::string dir_;
  int null_in_ = -1;
  std::ostringstream out_, err_;
};

TEST_F(OnboardCommandTest, UsageAndVersion) {
  // With "help" as the first argument, anything after it is ignored.
  for (auto args : {std::vector<std::string>{}, {"help", "anything"}, {"--help"}}) {
    EXPECT_EQ(Run(args), "");
    EXPECT_EQ(out_.str(), std::string(kUsage) + "\n");
  }
  // Only the top-level spellings of help count, so "-h" as the subcommand is unknown.
  EXPECT_EQ(Run({"-h"}), "unknown command; use --help");
  // version ignores the rest of the arguments, even a flag missing its value.
  EXPECT_EQ(Run({"version", "extra", "--plan"}), "");
  // Expects this build's version string to be "2.0.1" and the two keys in this order.
  EXPECT_EQ(out_.str(), "{\n  \"source_revision\": \"" + std::string(buildinfo::Revision()) +
                            "\",\n  \"version\": \"2.0.1\"\n}\n");
}

TEST_F(OnboardCommandTest, ArgumentErrors) {
  std::string plan = Write("plan.json", testing::PlanValue().dump());
  const std::string invalid =
      "invalid arguments; provide the required document paths, never credential flags";
  // A positional argument, a flag validate does not register, a missing --plan, --plan without a
  // value and an unknown key flag all give the same message.
  EXPECT_EQ(Run({"validate", "--plan", plan, "extra"}), invalid);
  EXPECT_EQ(Run({"validate", "--plan", plan, "--state", "s.json"}), invalid);
  EXPECT_EQ(Run({"validate"}), invalid);
  EXPECT_EQ(Run({"validate", "--plan"}), invalid);
  EXPECT_EQ(Run({"validate", "--key=secret", "--plan", plan}), invalid);
  // A single dash and the name=value form are accepted. A trailing "--" ends the flags and leaves
  // no positional arguments.
  EXPECT_EQ(Run({"validate", "-plan=" + plan}), "");
  EXPECT_EQ(Run({"validate", "--plan", plan, "--"}), "");
}

// Each subcommand asked for help prints its line of the usage text and its
// options, and does nothing else; a credential flag before the request is
// still refused.
TEST_F(OnboardCommandTest, SubcommandHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {{"validate", "--help"}, "validate --plan kelvrin.setup.json"},
      {{"validate", "-h"}, "validate --plan kelvrin.setup.json"},
      {{"validate", "--plan", "missing.json", "-help"}, "validate --plan kelvrin.setup.json"},
      {{"provision", "--help"},
       "provision --plan kelvrin.setup.json --state kelvrin.state.json [--adopt-app-id ID]"},
      {{"verify", "--h"},
       "verify --plan kelvrin.setup.json --evidence kelvrin.evidence.json [--state kelvrin.state.json]"},
  };
  for (const Case& c : cases) {
    // The trace names the subcommand and its help flag, so a failing case can be identified.
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    EXPECT_EQ(Run(c.args), "");
    const std::string out = out_.str();
    // Only the first line is compared; the options follow it.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "Usage: kelvrin-onboard " + c.usage + "\n");
    // Every subcommand registers -plan, so each help text lists it in this layout.
    EXPECT_NE(out.find("\n  -plan string\n    \tsetup manifest\n"), std::string::npos) << out;
    EXPECT_EQ(err_.str(), "");
  }
  // out_ still holds the last case's output, verify's help, which lists its -evidence option.
  EXPECT_NE(out_.str().find("  -evidence string\n"), std::string::npos);
  // The unknown --key flag fails the parse before --help is reached.
  EXPECT_EQ(Run({"validate", "--key=secret", "--help"}),
            "invalid arguments; provide the required document paths, never credential flags");
}

TEST_F(OnboardCommandTest, Validate) {
  std::string plan = Write("plan.json", testing::PlanValue().dump(2));
  ASSERT_EQ(Run({"validate", "--plan", plan}), "");
  // The expected digest is computed from the same value the file was written from.
  std::string digest = testing::PlanFrom(testing::PlanValue()).Digest();
  EXPECT_NE(out_.str().find("\"plan_sha256\": \"" + digest + "\""), std::string::npos);
  // The test plan's release is not pinned.
  EXPECT_NE(out_.str().find("\"release_pinned\": false,\n  \"schema_version\": \"1\",\n  "
                            "\"status\": \"VALID_PLAN\"\n}\n"),
            std::string::npos);
  EXPECT_NE(out_.str().find("This is an unreleased local recipe."), std::string::npos);

  Value bad = testing::PlanValue();
  bad["environment"] = "dev";
  std::string bad_path = Write("bad.json", bad.dump());
  // The plan fails to load, so nothing is written to out.
  EXPECT_EQ(Run({"validate", "--plan", bad_path}), "environment must be staging or production");
  EXPECT_EQ(out_.str(), "");
  // verify reports the plan's error before the missing evidence.
  EXPECT_EQ(Run({"verify", "--plan", bad_path}), "environment must be staging or production");
  EXPECT_EQ(Run({"verify", "--plan", plan}), "--evidence is required");
}

TEST_F(OnboardCommandTest, ProvisionWithoutTerminal) {
  Value dashboard = testing::PlanValue();
  dashboard["provisioning"] = "dashboard";
  // A dashboard plan gives a receipt that asks a person to act, with no --state and no terminal.
  ASSERT_EQ(Run({"provision", "--plan", Write("d.json", dashboard.dump())}), "");
  EXPECT_NE(out_.str().find("\"status\": \"HUMAN_ACTION_REQUIRED\""), std::string::npos);

  Value production = testing::PlanValue();
  production["environment"] = "production";
  // A production plan likewise needs no state and says to configure it in the dashboard.
  ASSERT_EQ(Run({"provision", "--plan", Write("p.json", production.dump())}), "");
  EXPECT_NE(out_.str().find("\"Configure production in the dashboard; helper production writes are "
                            "not certified.\""),
            std::string::npos);

  std::string helper = Write("h.json", testing::PlanValue().dump());
  EXPECT_EQ(Run({"provision", "--plan", helper}), "--state is required");
  // The plan's release is not pinned, so the run stops before the terminal check and writes
  // nothing to err.
  EXPECT_EQ(Run({"provision", "--plan", helper, "--state", dir_ + "/s.json"}),
            "provisioning requires the exact reviewed release named by the plan; this build or "
            "manifest is unpinned");
  EXPECT_EQ(err_.str(), "");

  // A release pinned to this build and to the program file's digest gets as
  // far as the terminal check.
  std::string program = Write("program", "program bytes");
  std::string hex = kelvrin::testing::Sha256Hex("program bytes");
  Value pinned = testing::PlanValue();
  std::string revision(buildinfo::Revision());
  // Without a 40-character revision, the pinned release could not name this build, so the rest of
  // the test is skipped.
  if (revision.size() != 40) GTEST_SKIP() << "build without a source revision";
  // Version and revision name this build, and the digest is that of the file written above, so
  // matchInstalledRelease passes.
  pinned["release"] = {{"version", "2.0.1"}, {"source_revision", revision}, {"artifact_sha256", hex}};
  std::string pinned_path = Write("pinned.json", pinned.dump());
  CommandEnv env;
  env.executable = program;
  // /dev/null is not a terminal, and this error comes before the banner, so err stays empty.
  EXPECT_EQ(Run({"provision", "--plan", pinned_path, "--state", dir_ + "/s.json"}, env),
            "provision must run in a human-controlled terminal; use dashboard provisioning for "
            "remote agents");
  EXPECT_EQ(err_.str(), "");
  // Changing the file's bytes makes its digest differ from the pinned one.
  std::ofstream(program) << "changed";
  EXPECT_EQ(Run({"provision", "--plan", pinned_path, "--state", dir_ + "/s.json"}, env),
            "helper executable digest differs from the reviewed plan");
  // A missing program file gives the digest's own error.
  env.executable = dir_ + "/missing";
  EXPECT_EQ(Run({"provision", "--plan", pinned_path, "--state", dir_ + "/s.json"}, env),
            "cannot verify helper executable");
}

TEST_F(OnboardCommandTest, VerifyIncompletePrintsReportAndFails) {
  Plan parsed = testing::PlanFrom(testing::PlanValue());
  std::string plan = Write("plan.json", testing::PlanValue().dump());
  Value evidence = EvidenceWithoutChecks(parsed);
  std::string path = Write("evidence.json", evidence.dump());
  // The report is printed even though the command fails.
  EXPECT_EQ(Run({"verify", "--plan", plan, "--evidence", path}),
            "required implementation evidence is incomplete");
  EXPECT_NE(out_.str().find("\"phase\": \"INCOMPLETE\""), std::string::npos);
  // A missing evidence file fails in ReadDocument.
  EXPECT_EQ(Run({"verify", "--plan", plan, "--evidence", dir_ + "/none.json"}), "cannot open document");
  // The plan file given as a state is read as a file but fails to decode as a state.
  EXPECT_EQ(Run({"verify", "--plan", plan, "--evidence", path, "--state", plan}),
            "document does not match the versioned schema");
}

// verify reads a completed state as provisioning does: one with a second
// name in a folder that all users can write may be another user's doing,
// and vouches for nothing.
TEST_F(OnboardCommandTest, VerifyRefusesAStateWithASecondNameInASharedFolder) {
  Plan parsed = testing::PlanFrom(testing::PlanValue());
  std::string plan = Write("plan.json", testing::PlanValue().dump());
  Value evidence = EvidenceWithoutChecks(parsed);
  std::string evidence_path = Write("evidence.json", evidence.dump());
  const std::string shared = dir_ + "/shared";
  // 01777 makes the folder writable by all users and sets the sticky bit, the case in which the
  // state reader checks for a second name.
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string state = shared + "/state.json";
  State s;
  s.schema_version = "1";
  s.setup_id = parsed.setup_id;
  s.plan_sha256 = parsed.Digest();
  s.app_id = "app-1";
  s.phase = "CONFIGURATION_VERIFIED";
  // saveState returns an empty Error on success, which tests false.
  ASSERT_FALSE(saveState(state, s));
  // One name: read and used.
  EXPECT_EQ(Run({"verify", "--plan", plan, "--evidence", evidence_path, "--state", state}),
            "required implementation evidence is incomplete");
  // A hard link gives the state file a second name.
  ASSERT_EQ(link(state.c_str(), (shared + "/other.json").c_str()), 0);
  EXPECT_EQ(Run({"verify", "--plan", plan, "--evidence", evidence_path, "--state", state}),
            "open " + state +
                ": the file has 2 names, in a folder that all users can write; check who made it, and keep the "
                "setup state in a folder that only you can write");
  // The state is refused before verify runs, so no report is printed.
  EXPECT_EQ(out_.str(), "");
  // A missing state is reported as a missing document.
  EXPECT_EQ(Run({"verify", "--plan", plan, "--evidence", evidence_path, "--state", dir_ + "/none.json"}),
            "cannot open document");
}

}  // namespace
}  // namespace kelvrin::onboarding
