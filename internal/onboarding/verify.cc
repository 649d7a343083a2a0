/*
 * Checks imported onboarding evidence against a validated plan and, when given, the provisioning
 * state, and grades it into a report. verify first binds the evidence to the plan's setup, digest,
 * environment, recipe and app, and to a well-formed implementation revision. It then checks each
 * reported check for a known unique id, an allowed status and source pairing, a bounded note, a
 * fresh timestamp and an artifact digest, and keeps a cleaned copy keyed by id. Last, it walks the
 * fixed kChecks table in order, stands in NOT_RUN entries for absent checks, and lets each
 * unsatisfied check clear its group's flag; the flags and the release pin choose the phase. report
 * is assigned only after every input rule has passed, so an error leaves it untouched.
 */
#include "internal/onboarding/verify.h"

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "internal/onboarding/state.h"
#include "internal/onboarding/validate.h"

namespace kelvrin::onboarding {
namespace {

enum class Group { kLocal, kStaging, kProduction };

// missing_source is the source recorded for a check that the evidence omits.
struct CheckKind {
  std::string_view id;
  Group group;
  std::string_view missing_source;
};

// This order fixes the order of report.checks and of the "Complete ..." actions; the tests index
// into it (position 5 is callback_registered, position 8 is production_approval).
constexpr CheckKind kChecks[] = {
    {"client_build", Group::kLocal, "local_test"},
    {"signature_fixtures", Group::kLocal, "local_test"},
    {"wallet_transactions", Group::kLocal, "local_test"},
    {"reconciliation", Group::kLocal, "local_test"},
    {"debug_isolation", Group::kLocal, "local_test"},
    {"callback_registered", Group::kStaging, "server_receipt"},
    {"signed_callback_observed", Group::kStaging, "server_receipt"},
    {"wallet_test_isolation", Group::kStaging, "server_receipt"},
    {"production_approval", Group::kProduction, "human"},
};

bool KnownCheck(std::string_view id) {
  for (const auto& k : kChecks) {
    if (k.id == id) return true;
  }
  return false;
}

// callback_registered is satisfied by either a human confirmation or a server-receipt pass, and
// production_approval only by a human confirmation. Every other known check needs PASS from its
// group's source: local_test for the local group, server_receipt otherwise. An unknown id is never
// satisfied.
bool Satisfied(const Check& c) {
  if (c.id == "callback_registered") {
    return (c.status == "HUMAN_CONFIRMED" && c.source == "human") ||
           (c.status == "PASS" && c.source == "server_receipt");
  }
  if (c.id == "production_approval") return c.status == "HUMAN_CONFIRMED" && c.source == "human";
  for (const auto& k : kChecks) {
    if (k.id != c.id) continue;
    if (k.group == Group::kLocal) return c.status == "PASS" && c.source == "local_test";
    return c.status == "PASS" && c.source == "server_receipt";
  }
  return false;
}

// Only carriage return, line feed and escape are refused; other bytes, tab included, pass.
bool HasControl(std::string_view note) {
  for (char c : note) {
    if (c == '\r' || c == '\n' || c == 0x1B) return true;
  }
  return false;
}

}  // namespace

// Flooring rather than truncating keeps nanos within 0 to 999999999 even before the epoch: -1.5 s
// becomes -2 seconds and 500000000 nanoseconds.
UnixTime UnixNow() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  return UnixTime(secs.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
}

Error verify(const Plan& plan, Evidence evidence, const State* state, UnixTime now, Verification& report) {
  // An invalid plan is reported before any evidence is looked at, with the plan's own message.
  if (Error e = plan.Validate()) return e;
  std::string digest = plan.Digest();
  if (evidence.schema_version != "1" || evidence.setup_id != plan.setup_id ||
      evidence.plan_sha256 != digest || evidence.environment != plan.environment ||
      evidence.recipe != plan.recipe || !validID(evidence.app_id) ||
      !IsSourceRevision(evidence.implementation_revision)) {
    return Error("evidence target, plan digest, recipe or revision does not match");
  }
  if (plan.app.mode == "existing" && evidence.app_id != plan.app.id) {
    return Error("evidence belongs to a different app");
  }
  // A create plan has no app id to compare, so the provisioning state must supply the app the
  // evidence names.
  if (plan.app.mode == "create" && state == nullptr) {
    return Error(
        "create-plan evidence requires the completed provisioning state; for dashboard-created "
        "apps use an existing-app plan and regenerate bound evidence");
  }
  if (state != nullptr) {
    // The state's own validation comes first, so its message wins over the phase and app mismatch
    // below.
    if (Error e = validateState(*state, plan)) return e;
    if (state->phase != phase::kConfigurationVerified || state->app_id != evidence.app_id) {
      return Error("evidence app does not match a completed provisioning checkpoint");
    }
  }

  // The map serves both duplicate detection and the lookup by id when the report is built.
  std::map<std::string, Check> kept;
  for (Check& check : evidence.checks) {
    // A repeated id is an error rather than letting the later entry replace the earlier one.
    if (!KnownCheck(check.id) || kept.count(check.id) != 0) {
      return Error("evidence has unknown or duplicate check ids");
    }
    if (check.status != "PASS" && check.status != "FAIL" && check.status != "NOT_RUN" &&
        check.status != "HUMAN_CONFIRMED") {
      return Error("invalid evidence status");
    }
    if (check.source != "local_test" && check.source != "server_receipt" &&
        check.source != "human") {
      return Error("invalid evidence source");
    }
    if ((check.status == "HUMAN_CONFIRMED" && check.source != "human") ||
        (check.status == "PASS" && check.source == "human")) {
      return Error("human reports must be HUMAN_CONFIRMED, never PASS");
    }
    if (check.note.size() > 300 || HasControl(check.note)) {
      return Error("evidence notes must be bounded sanitized text");
    }
    // An unrun check keeps none of its reported time, revision or digest, so such values are
    // neither validated nor copied into the report.
    if (check.status == "NOT_RUN") {
      check.observed_at.clear();
      check.implementation_revision.clear();
      check.artifact_sha256.clear();
    } else {
      int64_t seconds = 0, nanos = 0;
      // A timestamp that fails to parse leaves fresh false and takes the stale error below.
      bool fresh = ParseTimestamp(check.observed_at, seconds, nanos);
      if (fresh) {
        // Both bounds are inclusive and compared to the nanosecond, so the
        // windows are exact whatever fraction of a second "now" holds.
        auto before = [](int64_t s1, int64_t n1, int64_t s2, int64_t n2) {
          return s1 < s2 || (s1 == s2 && n1 < n2);
        };
        // Example with now at kNow plus 0.5 s: an observation at kNow+300.5 s is not too new, but
        // kNow+300.500000001 s is. The age bound works the same way with 7 days subtracted.
        bool too_new = before(now.seconds + kMaxFutureSeconds, now.nanos, seconds, nanos);
        bool too_old = before(seconds, nanos, now.seconds - kMaxAgeSeconds, now.nanos);
        fresh = !too_new && !too_old;
      }
      if (!fresh) return Error("evidence timestamp is invalid or stale; rerun affected checks");
      // This applies to FAIL and HUMAN_CONFIRMED checks too, not only to passes.
      if (check.implementation_revision != evidence.implementation_revision) {
        return Error("implementation changed since a check was observed");
      }
    }
    // A PASS must carry a digest; any other status is checked only when it gives one. Unrun checks
    // were emptied above, so they always skip this.
    if ((check.status == "PASS" || !check.artifact_sha256.empty()) &&
        !IsSHA256(check.artifact_sha256)) {
      return Error("passing checks require an evidence artifact digest");
    }
    // Notes are validated but never copied into the report.
    check.note.clear();
    kept[check.id] = check;
  }

  report = Verification{};
  report.schema_version = "1";
  report.setup_id = plan.setup_id;
  report.plan_sha256 = digest;
  report.app_id = evidence.app_id;
  report.environment = plan.environment;
  report.recipe = plan.recipe;
  report.implementation_revision = evidence.implementation_revision;
  report.assurance = "reported evidence; not an independently authenticated attestation";
  report.production_approved = false;
  // Each flag stays true until a check of its group is unsatisfied.
  bool local = true, staging = true, production = true;
  for (const auto& kind : kChecks) {
    Check check;
    auto it = kept.find(std::string(kind.id));
    if (it != kept.end()) {
      check = it->second;
    } else {
      check.id = std::string(kind.id);
      check.status = "NOT_RUN";
      // A missing callback_registered is recorded with the server_receipt source, the source given
      // in its table entry.
      check.source = std::string(kind.missing_source);
    }
    bool ok = Satisfied(check);
    if (!ok) {
      report.next_actions.push_back("Complete " + check.id + " with its required evidence source.");
      if (kind.group == Group::kLocal) local = false;
      if (kind.group == Group::kStaging) staging = false;
      if (kind.group == Group::kProduction) production = false;
    }
    report.checks.push_back(std::move(check));
  }
  bool pinned = plan.release.Pinned();
  // The production flag matters only here; a production plan without a pinned release, or a
  // staging plan, falls through to STAGING_REPORTED even with every check satisfied.
  // production_approved stays false in every case.
  if (local && staging && production && pinned && plan.environment == "production") {
    report.phase = "PRODUCTION_REVIEW_RECORDED";
  } else if (local && staging) {
    report.phase = "STAGING_REPORTED";
  } else if (local) {
    report.phase = "IMPLEMENTATION_REPORTED";
  } else {
    report.phase = "INCOMPLETE";
  }
  // Added whenever the release is not pinned, whatever the environment.
  if (!pinned) {
    report.next_actions.push_back("Use a reviewed pinned release before recording production review.");
  }
  report.next_actions.push_back(
      "A responsible human must inspect the evidence artifacts and approve the actual deployment; "
      "this report does not authenticate imported claims or authorize production.");
  return Error();
}

}  // namespace kelvrin::onboarding
