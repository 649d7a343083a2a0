// kelvrin-onboard's documents subcommands, run as built.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvrin::testing {
namespace {

using nlohmann::ordered_json;

// The plan is written exactly as the canonical encoding lays it out, so its
// digest can be checked against an independent SHA-256 of these bytes.
constexpr char kPlan[] =
    R"({"schema_version":"1","setup_id":"setup-e2e","workspace_id":"ws-1",)"
    R"("app":{"mode":"existing","id":"app-1","product_url":"https://shop.example.com/"},)"
    R"("environment":"staging","integration":"iframe","recipe":"iframe-node-sqlite-v1",)"
    R"("provisioning":"helper","demand":["offers","surveys"],)"
    R"("currency":{"label":"Coins","base_units_per_usd":"1000000000.000000",)"
    R"("user_reward_share_percent":"0","scale":2,"rounding":"floor","preserve_existing":true},)"
    R"("callback":{"url":"https://shop.example.com/cb","reconciliation_policy":"full-reversal"},)"
    R"("release":{"version":"unreleased","source_revision":"unreleased","artifact_sha256":""}})";
constexpr char kPlanDigest[] = "b2ff821b220d258062bf2054a2157b18180a73b1a63c0038a256e31d38340da1";

// Fixture that gives each test its own Sandbox: Run starts the built program through it, and Write
// puts a document in its work folder and returns the path that the arguments then name.
class OnboardCLI : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args) {
    return sb_.Run(ProgramPath("kelvrin-onboard"), args);
  }
  // ASSERT_* works only in functions that return void, so a failed write is recorded with
  // EXPECT_TRUE and the path is still returned.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = sb_.work_dir() + "/" + name;
    EXPECT_TRUE(WriteFile(path, content));
    return path;
  }
  Sandbox sb_;
};

// validate on a well-formed plan: a JSON report on standard output, nothing on standard error,
// exit 0.
TEST_F(OnboardCLI, ValidatePrintsDigest) {
  std::string plan = Write("kelvrin.setup.json", kPlan);
  RunResult r = Run({"validate", "--plan", plan});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.err, "");
  // ordered_json keeps keys in the order the program printed them, so the key list below checks
  // output order, which is alphabetical here.
  ordered_json out = ordered_json::parse(r.out);
  EXPECT_EQ(out["plan_sha256"], kPlanDigest);
  EXPECT_EQ(out["status"], "VALID_PLAN");
  EXPECT_EQ(out["release_pinned"], false);
  EXPECT_EQ(out["next_actions"].size(), 6u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"next_actions", "plan_sha256", "release_pinned",
                                            "schema_version", "status"}));
  // The first 20 characters fix the layout: brace 1, newline 1, two-space indent 2, the quoted key
  // 14, colon 1, space 1.
  EXPECT_EQ(r.out.substr(0, 20), "{\n  \"next_actions\": ");
  EXPECT_EQ(r.out.back(), '\n');

  // The same plan reindented and with its keys in another order.
  ordered_json reordered = ordered_json::parse(kPlan);
  // Only the top-level keys are reversed; nested objects keep their order. dump(4) also reindents
  // with four spaces, yet the digest must still match, so the program hashes a canonical form
  // rather than the file's bytes.
  ordered_json reversed = ordered_json::object();
  for (auto it = reordered.rbegin(); it != reordered.rend(); ++it) reversed[it.key()] = *it;
  // The single-dash form with "=" is accepted as well as "--plan path".
  RunResult again = Run({"validate", "-plan=" + Write("reordered.json", reversed.dump(4))});
  ASSERT_EQ(again.exit_code, 0) << again.Describe();
  EXPECT_EQ(ordered_json::parse(again.out)["plan_sha256"], kPlanDigest);
}

// Every failure exits 1, leaves standard output empty and writes exactly "Onboarding: ", the
// message and a newline to standard error.
TEST_F(OnboardCLI, FailuresExitOneWithTheMessage) {
  std::string bad_decimal = kPlan;
  // All 17 characters of the decimal are replaced by one that differs only in its last digit,
  // which the program refuses with the bounds message.
  bad_decimal.replace(bad_decimal.find("1000000000.000000"), 17, "1000000000.000001");
  std::string duplicate = kPlan;
  duplicate.replace(duplicate.find("\"environment\""), 13, R"("environment":"production","\u0065nvironment")");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The deep case opens 1001 arrays, one past the limit. The big case appends 65536 spaces to an
  // otherwise valid plan. "extra" is a stray positional argument. "-h" is refused as a command,
  // though subcommands accept it as help.
  const Case cases[] = {
      {{"validate", "--plan", Write("decimal.json", bad_decimal)},
       "base_units_per_usd must be a positive decimal string within bounds"},
      {{"validate", "--plan", Write("dup.json", duplicate)},
       "document contains invalid JSON or duplicate fields"},
      {{"validate", "--plan", Write("deep.json", std::string(1001, '[') + std::string(1001, ']'))},
       "document is nested too deeply (more than 1000 levels of objects and arrays)"},
      {{"validate", "--plan", Write("two.json", std::string(kPlan) + " {}")},
       "document must contain one JSON value"},
      {{"validate", "--plan", Write("big.json", std::string(kPlan) + std::string(65536, ' '))},
       "document exceeds the size limit"},
      {{"validate", "--plan", sb_.work_dir() + "/missing.json"}, "cannot open document"},
      {{"validate", "--plan", Write("p.json", kPlan), "extra"},
       "invalid arguments; provide the required document paths, never credential flags"},
      {{"-h"}, "unknown command; use --help"},
      {{"verify", "--plan", Write("p2.json", kPlan)}, "--evidence is required"},
      {{"provision", "--plan", Write("p3.json", kPlan), "--state", sb_.work_dir() + "/s.json"},
       "provisioning requires the exact reviewed release named by the plan; this build or manifest "
       "is unpinned"},
  };
  // Each case is a separate process. EXPECT is used rather than ASSERT, so one failing case does
  // not hide the rest.
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.err, "Onboarding: " + c.message + "\n");
  }
}

// The strict reading of input documents, as the program meets them: invalid
// UTF-8 and lone surrogate escapes read as U+FFFD (the plan's digest is that
// of the plan written with U+FFFD itself), a number keeps its text up to the
// rules that judge it (1e400 is no integer, and no value a state change may
// hold), a repeated member and deep nesting are refused with their messages.
TEST_F(OnboardCLI, StrictReadingOfDocuments) {
  // Replaces the first occurrence of from. from must occur in kPlan, or find returns npos and
  // replace throws std::out_of_range.
  auto plan_with = [](const std::string& from, const std::string& to) {
    std::string doc = kPlan;
    doc.replace(doc.find(from), from.size(), to);
    return doc;
  };
  // EF BF BD is the UTF-8 encoding of U+FFFD. This plan's digest is the reference that the
  // invalid-UTF-8 and lone-surrogate cases must reproduce.
  const std::string replaced = plan_with(R"("label":"Coins")", "\"label\":\"Coins\xef\xbf\xbd\"");
  RunResult want = Run({"validate", "--plan", Write("replaced.json", replaced)});
  ASSERT_EQ(want.exit_code, 0) << want.Describe();
  const auto want_digest = ordered_json::parse(want.out)["plan_sha256"].get<std::string>();
  // The digest must differ from kPlanDigest, so a later match proves U+FFFD was substituted rather
  // than the bad bytes being dropped.
  ASSERT_NE(want_digest, kPlanDigest);

  // A state bound to kPlanDigest whose single change has before set to 1e400. It reaches the
  // program only through verify.
  std::string state = R"({"schema_version":"1","setup_id":"setup-e2e","plan_sha256":")" +
                      std::string(kPlanDigest) +
                      R"(","app_id":"app-1","phase":"CONFIGURATION_VERIFIED",)"
                      R"("updated_at":"2026-01-02T00:00:00Z","changes":[{"internal_identifier":)"
                      R"("general.link","before":1e400,"after":"https://shop.example.com/"}]})";
  // Evidence with an empty checks list. It exists only because verify needs --evidence to get as
  // far as reading the state.
  std::string evidence = R"({"schema_version":"1","setup_id":"setup-e2e","plan_sha256":")" +
                         std::string(kPlanDigest) +
                         R"(","app_id":"app-1","environment":"staging",)"
                         R"("recipe":"iframe-node-sqlite-v1","implementation_revision":")" +
                         std::string(40, 'e') + R"(","checks":[]})";

  struct Case {
    std::string name;
    std::string plan;
    std::string state;    // given with --state to verify when not empty
    std::string message;  // empty: valid, with want_digest
  };
  // At the limit: outer object, changes array, inner object and 997 arrays make exactly 1000
  // levels. Parsing succeeds, and the state is then refused for not matching the plan.
  const Case cases[] = {
      {"invalid UTF-8", plan_with(R"("label":"Coins")", "\"label\":\"Coins\xff\""), "", ""},
      {"lone surrogate escape", plan_with(R"("label":"Coins")", R"("label":"Coins\ud800")"), "",
       ""},
      {"number past a double's range", plan_with(R"("scale":2)", R"("scale":1e400)"), "",
       "document does not match the versioned schema"},
      {"number past a double's range in a state change", kPlan, state,
       "invalid setup state values"},
      {"member named twice, once escaped",
       plan_with(R"("label":"Coins")", R"("label":"Coins","l\u0061bel":"Coins")"), "",
       "document contains invalid JSON or duplicate fields"},
      {"member named twice in the state", kPlan,
       std::string(state).insert(state.find("\"phase\""), R"("phase":"PREPARED",)"),
       "document contains invalid JSON or duplicate fields"},
      {"nested at the limit", kPlan,
       std::string(R"({"changes":[{"before":)") + std::string(997, '[') + std::string(997, ']') +
           "}]}",
       "state does not match this exact plan; review configuration drift before using a new "
       "setup id"},
      {"nested past the limit", std::string(1001, '[') + std::string(1001, ']'), "",
       "document is nested too deeply (more than 1000 levels of objects and arrays)"},
  };
  // Cases default to validate. A case with a state runs verify instead, rewriting plan.json with
  // the same content. Files keep the same names, so each case overwrites the previous one's.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"validate", "--plan", Write("plan.json", c.plan)};
    if (!c.state.empty()) {
      args = {"verify", "--plan", Write("plan.json", c.plan), "--evidence",
              Write("evidence.json", evidence), "--state", Write("state.json", c.state)};
    }
    RunResult r = Run(args);
    if (c.message.empty()) {
      ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.Describe();
      EXPECT_EQ(ordered_json::parse(r.out)["plan_sha256"], want_digest) << c.name;
    } else {
      EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.Describe();
      EXPECT_EQ(r.err, "Onboarding: " + c.message + "\n") << c.name;
    }
  }
}

// Covers verify with incomplete evidence, then version with a stray argument, then a run with no
// arguments.
TEST_F(OnboardCLI, VerifyAndVersion) {
  std::string plan = Write("kelvrin.setup.json", kPlan);
  // The only check is NOT_RUN, has an unparsable observed_at and carries a note.
  ordered_json evidence = {{"schema_version", "1"},
                           {"setup_id", "setup-e2e"},
                           {"plan_sha256", kPlanDigest},
                           {"app_id", "app-1"},
                           {"environment", "staging"},
                           {"recipe", "iframe-node-sqlite-v1"},
                           {"implementation_revision", std::string(40, 'e')},
                           {"checks",
                            {{{"id", "debug_isolation"},
                              {"status", "NOT_RUN"},
                              {"source", "local_test"},
                              {"observed_at", "not a time"},
                              {"note", "private remark"}}}}};
  std::string path = Write("kelvrin.evidence.json", evidence.dump());
  RunResult r = Run({"verify", "--plan", plan, "--evidence", path});
  // Exit 1 with the error on standard error, yet the report still appears on standard output.
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.err, "Onboarding: required implementation evidence is incomplete\n");
  ordered_json report = ordered_json::parse(r.out);
  EXPECT_EQ(report["phase"], "INCOMPLETE");
  // The report lists 9 checks although the evidence gave one. The entry at index 4 has an empty
  // observed_at, and the note text appears nowhere in the output.
  EXPECT_EQ(report["checks"].size(), 9u);
  EXPECT_EQ(report["checks"][4]["observed_at"], "");
  EXPECT_EQ(r.out.find("private remark"), std::string::npos);

  // The argument after version is ignored, and source_revision is the first key of the printed
  // object.
  RunResult v = Run({"version", "ignored"});
  ASSERT_EQ(v.exit_code, 0) << v.Describe();
  ordered_json version = ordered_json::parse(v.out);
  EXPECT_EQ(version["version"], "2.0.1");
  EXPECT_EQ(version.begin().key(), "source_revision");

  RunResult usage = Run({});
  EXPECT_EQ(usage.exit_code, 0);
  // rfind with position 0 is a starts-with test: usage begins with the heading line.
  EXPECT_EQ(usage.out.rfind("Kelvrin onboarding helper\n", 0), 0u);
}

// Each subcommand's help: its usage on standard output, status 0.
TEST_F(OnboardCLI, SubcommandHelpExitsZero) {
  // Both --help and -h print usage on standard output with exit 0 and nothing on standard error.
  struct Case {
    const char* sub;
    const char* flag;
    const char* option;  // one of its options, as the usage lists it
  } cases[] = {
      {"validate", "--help", "  -plan string\n"},
      {"provision", "--help", "  -state string\n"},
      {"verify", "--help", "  -evidence string\n"},
      {"verify", "-h", "  -plan string\n"},
  };
  for (const Case& c : cases) {
    // Labels any failure in this iteration with the subcommand and flag.
    SCOPED_TRACE(std::string(c.sub) + " " + c.flag);
    RunResult r = Run({c.sub, c.flag});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    // Usage shows the double-dash form, while the option list below uses the single-dash form;
    // both spellings are accepted, as the -plan= run above shows.
    EXPECT_EQ(r.out.rfind("Usage: kelvrin-onboard " + std::string(c.sub) + " --plan ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(c.option), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace kelvrin::testing
