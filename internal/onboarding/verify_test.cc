/*
 * Tests verify at a fixed moment, kNow, with helpers that build evidence bound to a plan, a check
 * that passes as of a minute before kNow, and a full set of checks that satisfies every kind. Each
 * test edits one piece of that setup and compares the phase, the next actions or the error
 * message. The tables cover the grading into phases, the exact time windows, the per-check rules
 * and the binding of evidence to plan, app and provisioning state. The expected actions end with
 * the fixed closing line, preceded by the pin line whenever the release is unpinned.
 */
#include "internal/onboarding/verify.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "internal/onboarding/onboarding_testing.h"

namespace kelvrin::onboarding {
namespace {

constexpr int64_t kNow = 1767312000;  // 2026-01-02T00:00:00Z

// Formats whole seconds as UTC in the "YYYY-MM-DDTHH:MM:SSZ" form; tests that need fractions cut
// the first 19 characters, which drops the 'Z', and append their own suffix.
std::string At(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Value PinnedRelease() {
  return {{"version", "1.2.3"},
          {"source_revision", testing::kRevision},
          {"artifact_sha256", testing::kDigest}};
}

// app-1 matches the default plan's existing app, and 40 'c' characters form a valid lower-case
// revision.
Evidence EvidenceFor(const Plan& plan) {
  Evidence e;
  e.schema_version = "1";
  e.setup_id = plan.setup_id;
  e.plan_sha256 = plan.Digest();
  e.app_id = "app-1";
  e.environment = plan.environment;
  e.recipe = plan.recipe;
  e.implementation_revision = std::string(40, 'c');
  return e;
}

// Sixty seconds before kNow lies inside both windows, so only the edited field decides a case.
Check Passing(std::string id, std::string source = "local_test") {
  Check c;
  c.id = std::move(id);
  c.status = "PASS";
  c.source = std::move(source);
  c.observed_at = At(kNow - 60);
  c.implementation_revision = std::string(40, 'c');
  c.artifact_sha256 = testing::kDigest;
  return c;
}

// The checks follow the order of the verifier's table, so index 5 is callback_registered and index
// 6 is signed_callback_observed. The two human confirmations drop their digest, which only PASS
// requires.
std::vector<Check> AllSatisfied() {
  std::vector<Check> checks;
  for (const char* id : {"client_build", "signature_fixtures", "wallet_transactions",
                         "reconciliation", "debug_isolation"}) {
    checks.push_back(Passing(id));
  }
  Check registered = Passing("callback_registered", "human");
  registered.status = "HUMAN_CONFIRMED";
  registered.artifact_sha256.clear();
  checks.push_back(registered);
  checks.push_back(Passing("signed_callback_observed", "server_receipt"));
  checks.push_back(Passing("wallet_test_isolation", "server_receipt"));
  Check approval = Passing("production_approval", "human");
  approval.status = "HUMAN_CONFIRMED";
  approval.artifact_sha256.clear();
  checks.push_back(approval);
  return checks;
}

constexpr char kClosing[] =
    "A responsible human must inspect the evidence artifacts and approve the actual deployment; "
    "this report does not authenticate imported claims or authorize production.";
constexpr char kPinLine[] = "Use a reviewed pinned release before recording production review.";

TEST(OnboardVerifyTest, NoChecksIsIncomplete) {
  Plan plan = testing::PlanFrom(testing::PlanValue());
  Verification report;
  ASSERT_FALSE(verify(plan, EvidenceFor(plan), nullptr, kNow, report));
  EXPECT_EQ(report.phase, "INCOMPLETE");
  ASSERT_EQ(report.checks.size(), 9u);
  EXPECT_EQ(report.checks[5].id, "callback_registered");
  EXPECT_EQ(report.checks[5].source, "server_receipt");
  EXPECT_EQ(report.checks[8].source, "human");
  for (const Check& c : report.checks) EXPECT_EQ(c.status, "NOT_RUN");
  ASSERT_EQ(report.next_actions.size(), 11u);
  EXPECT_EQ(report.next_actions[0], "Complete client_build with its required evidence source.");
  EXPECT_EQ(report.next_actions[9], kPinLine);
  EXPECT_EQ(report.next_actions[10], kClosing);
  EXPECT_FALSE(report.production_approved);
  EXPECT_EQ(report.assurance, "reported evidence; not an independently authenticated attestation");
}

// A satisfied production plan without a pin drops to STAGING_REPORTED, removing one staging check
// gives IMPLEMENTATION_REPORTED, and one failed local check gives INCOMPLETE even though the other
// groups pass. A server-receipt pass is enough for callback_registered.
TEST(OnboardVerifyTest, Phases) {
  struct Case {
    std::string name;
    std::string environment;
    bool pinned;
    std::function<void(std::vector<Check>&)> edit;
    std::string phase;
    std::vector<std::string> actions;
  };
  const Case cases[] = {
      {"staging, all satisfied", "staging", true, [](auto&) {}, "STAGING_REPORTED", {kClosing}},
      {"production, all satisfied", "production", true, [](auto&) {}, "PRODUCTION_REVIEW_RECORDED",
       {kClosing}},
      {"production, unreleased", "production", false, [](auto&) {}, "STAGING_REPORTED",
       {kPinLine, kClosing}},
      {"staging check missing", "staging", true, [](auto& c) { c.erase(c.begin() + 6); },
       "IMPLEMENTATION_REPORTED",
       {"Complete signed_callback_observed with its required evidence source.", kClosing}},
      {"local check failed", "production", true,
       [](auto& c) { c[0].status = "FAIL"; }, "INCOMPLETE",
       {"Complete client_build with its required evidence source.", kClosing}},
      {"registered by server receipt", "staging", true,
       [](auto& c) { c[5] = Passing("callback_registered", "server_receipt"); }, "STAGING_REPORTED",
       {kClosing}},
  };
  for (const Case& c : cases) {
    Value v = testing::PlanValue();
    v["environment"] = c.environment;
    // Unpinned cases keep the default unreleased release, which adds the pin line.
    if (c.pinned) v["release"] = PinnedRelease();
    Plan plan = testing::PlanFrom(v);
    Evidence e = EvidenceFor(plan);
    e.checks = AllSatisfied();
    c.edit(e.checks);
    Verification report;
    ASSERT_FALSE(verify(plan, e, nullptr, kNow, report)) << c.name;
    EXPECT_EQ(report.phase, c.phase) << c.name;
    EXPECT_EQ(report.next_actions, c.actions) << c.name;
  }
}

// "Now" keeps its fraction of a second: both windows are exact to the
// nanosecond, not to the whole second.
TEST(OnboardVerifyTest, WindowsUseTheFullPrecisionOfNow) {
  const std::string stale = "evidence timestamp is invalid or stale; rerun affected checks";
  // Builds a timestamp at the given second with a decimal fraction such as ".5".
  auto frac = [](int64_t seconds, const char* fraction) { return At(seconds).substr(0, 19) + fraction + "Z"; };
  struct Case {
    std::string observed;
    UnixTime now;
    std::string want;
  } cases[] = {
      {At(kNow - kMaxAgeSeconds), UnixTime(kNow, 500000000), stale},  // half a second too old
      {frac(kNow - kMaxAgeSeconds, ".5"), UnixTime(kNow, 500000000), ""},
      {frac(kNow - kMaxAgeSeconds, ".499999999"), UnixTime(kNow, 500000000), stale},
      {frac(kNow + 300, ".5"), UnixTime(kNow, 500000000), ""},  // exactly five minutes ahead
      {frac(kNow + 300, ".500000001"), UnixTime(kNow, 500000000), stale},
      {frac(kNow + 300, ".000000001"), UnixTime(kNow, 0), stale},
      {At(kNow + 300), UnixTime(kNow, 999999999), ""},
  };
  Plan plan = testing::PlanFrom(testing::PlanValue());
  for (const Case& c : cases) {
    Evidence e = EvidenceFor(plan);
    Check check = Passing("client_build");
    check.observed_at = c.observed;
    e.checks = {check};
    Verification report;
    EXPECT_EQ(verify(plan, e, nullptr, c.now, report).message(), c.want) << c.observed << " at +" << c.now.nanos;
  }
}

// The offset form "+02:00" at kNow+2 h names the same instant as kNow and passes, while a
// lower-case 't' is rejected. A FAIL still needs a valid time. An unrun check with bad fields
// passes because those fields are cleared before they are checked. A note is accepted at 300 bytes
// and rejected at 301.
TEST(OnboardVerifyTest, CheckRules) {
  struct Case {
    std::string name;
    std::function<void(Check&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"seven days old exactly", [](Check& c) { c.observed_at = At(kNow - kMaxAgeSeconds); }, ""},
      {"one second older", [](Check& c) { c.observed_at = At(kNow - kMaxAgeSeconds - 1); },
       "evidence timestamp is invalid or stale; rerun affected checks"},
      {"five minutes ahead exactly", [](Check& c) { c.observed_at = At(kNow + 300); }, ""},
      {"five minutes and a second ahead", [](Check& c) { c.observed_at = At(kNow + 301); },
       "evidence timestamp is invalid or stale; rerun affected checks"},
      {"just past the future bound",
       [](Check& c) { c.observed_at = At(kNow + 300).substr(0, 19) + ".5Z"; },
       "evidence timestamp is invalid or stale; rerun affected checks"},
      {"offset form", [](Check& c) { c.observed_at = At(kNow + 7200).substr(0, 19) + "+02:00"; }, ""},
      {"lower-case t",
       [](Check& c) {
         c.observed_at = At(kNow);
         // Index 10 is the date-time separator 'T'.
         c.observed_at[10] = 't';
       },
       "evidence timestamp is invalid or stale; rerun affected checks"},
      {"missing time", [](Check& c) { c.observed_at = ""; },
       "evidence timestamp is invalid or stale; rerun affected checks"},
      {"fail still needs a time",
       [](Check& c) {
         c.status = "FAIL";
         c.observed_at = "yesterday";
       },
       "evidence timestamp is invalid or stale; rerun affected checks"},
      {"other revision", [](Check& c) { c.implementation_revision = std::string(40, 'd'); },
       "implementation changed since a check was observed"},
      {"pass without digest", [](Check& c) { c.artifact_sha256.clear(); },
       "passing checks require an evidence artifact digest"},
      {"fail with bad digest",
       [](Check& c) {
         c.status = "FAIL";
         c.artifact_sha256 = "xyz";
       },
       "passing checks require an evidence artifact digest"},
      {"not run with garbage",
       [](Check& c) {
         c.status = "NOT_RUN";
         c.observed_at = "garbage";
         c.implementation_revision = "x";
         c.artifact_sha256 = "y";
       },
       ""},
      {"unknown id", [](Check& c) { c.id = "client_built"; }, "evidence has unknown or duplicate check ids"},
      {"bad status", [](Check& c) { c.status = "pass"; }, "invalid evidence status"},
      {"bad source", [](Check& c) { c.source = "agent"; }, "invalid evidence source"},
      {"human pass", [](Check& c) { c.source = "human"; }, "human reports must be HUMAN_CONFIRMED, never PASS"},
      {"confirmed by a test", [](Check& c) { c.status = "HUMAN_CONFIRMED"; },
       "human reports must be HUMAN_CONFIRMED, never PASS"},
      {"note of 300 bytes", [](Check& c) { c.note = std::string(300, 'n'); }, ""},
      {"note of 301 bytes", [](Check& c) { c.note = std::string(301, 'n'); },
       "evidence notes must be bounded sanitized text"},
      {"note with escape", [](Check& c) { c.note = "a\x1b[31m"; },
       "evidence notes must be bounded sanitized text"},
  };
  Plan plan = testing::PlanFrom(testing::PlanValue());
  for (const Case& c : cases) {
    Evidence e = EvidenceFor(plan);
    Check check = Passing("client_build");
    c.edit(check);
    e.checks = {check};
    Verification report;
    EXPECT_EQ(verify(plan, e, nullptr, kNow, report).message(), c.want) << c.name;
    // On success the report must have dropped the note, and an unrun check must have lost its
    // time, revision and digest.
    if (c.want.empty()) {
      EXPECT_TRUE(report.checks[0].note.empty()) << c.name;
      if (report.checks[0].status == "NOT_RUN") {
        EXPECT_EQ(report.checks[0].observed_at, "");
        EXPECT_EQ(report.checks[0].implementation_revision, "");
        EXPECT_EQ(report.checks[0].artifact_sha256, "");
      }
    }
  }
  // Two checks with the same id fail, even when both are valid on their own.
  Evidence twice = EvidenceFor(plan);
  twice.checks = {Passing("client_build"), Passing("client_build")};
  Verification report;
  EXPECT_EQ(verify(plan, twice, nullptr, kNow, report).message(),
            "evidence has unknown or duplicate check ids");
}

// The revision must be lower-case hex, the app must match the plan's existing app, and a create
// plan cannot be verified without state. With state, its phase must be CONFIGURATION_VERIFIED and
// its app must be the evidence's app; for a create plan, the state supplies that app.
TEST(OnboardVerifyTest, Binding) {
  Plan existing = testing::PlanFrom(testing::PlanValue());
  Plan create = testing::PlanFrom(testing::CreatePlanValue());
  Verification report;
  Evidence e = EvidenceFor(existing);
  e.recipe = "other";
  EXPECT_EQ(verify(existing, e, nullptr, kNow, report).message(),
            "evidence target, plan digest, recipe or revision does not match");
  e = EvidenceFor(existing);
  e.implementation_revision = std::string(40, 'C');
  EXPECT_EQ(verify(existing, e, nullptr, kNow, report).message(),
            "evidence target, plan digest, recipe or revision does not match");
  e = EvidenceFor(existing);
  e.app_id = "app-2";
  EXPECT_EQ(verify(existing, e, nullptr, kNow, report).message(), "evidence belongs to a different app");
  e = EvidenceFor(create);
  EXPECT_EQ(verify(create, e, nullptr, kNow, report).message(),
            "create-plan evidence requires the completed provisioning state; for dashboard-created "
            "apps use an existing-app plan and regenerate bound evidence");

  State state;
  state.schema_version = "1";
  state.setup_id = existing.setup_id;
  state.plan_sha256 = existing.Digest();
  state.app_id = "app-1";
  state.phase = "PATCH_PENDING";
  state.updated_at = At(kNow);
  e = EvidenceFor(existing);
  EXPECT_EQ(verify(existing, e, &state, kNow, report).message(),
            "evidence app does not match a completed provisioning checkpoint");
  state.phase = "CONFIGURATION_VERIFIED";
  EXPECT_FALSE(verify(existing, e, &state, kNow, report));
  // With the phase now valid, an empty checkpoint time is caught by state validation, whose
  // message is reported.
  state.updated_at = "";
  EXPECT_EQ(verify(existing, e, &state, kNow, report).message(),
            "state checkpoint timestamp is missing or invalid");

  State created = state;
  created.setup_id = create.setup_id;
  created.plan_sha256 = create.Digest();
  created.updated_at = At(kNow);
  created.app_id = "app-7";
  e = EvidenceFor(create);
  e.app_id = "app-7";
  EXPECT_FALSE(verify(create, e, &created, kNow, report));
  e.app_id = "app-8";
  EXPECT_EQ(verify(create, e, &created, kNow, report).message(),
            "evidence app does not match a completed provisioning checkpoint");
}

}  // namespace
}  // namespace kelvrin::onboarding
