/*
 * Builds the `doctor` report as a fixed sequence of rows: a config row, then either a no-token
 * row, a dry-run row or the two probe rows, then three rows that are always NOT_RUN. The probe is
 * a single uncached GET of /v2/client/surveys on the client tier, and doctorProbeChecks turns its
 * body or error into the api and credentials rows. The report is printed as text or ordered JSON,
 * and only afterwards does doctorExitForFailOn turn the --fail-on setting into a returned error.
 */
#include "internal/setup/doctor.h"

#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/client/client.h"
#include "internal/cliutil/run_context.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/config/config.h"
#include "internal/jsontext/json.h"
#include "internal/textfmt/controls.h"

namespace kelvrin::setup {

namespace {

// These rows are copied into the report by value. The probe rows start from kProbeAPI and
// kProbeCredentials and are then edited.
const DoctorCheck kConfigFailed{"config", "FAIL", "local_configuration", "Configuration could not be loaded",
                                "Repair the local configuration"};
const DoctorCheck kConfigLoaded{"config", "PASS", "local_configuration", "Configuration loaded", "None"};
// This row is used when neither a legacy auth header nor an App Token is configured.
const DoctorCheck kNoToken{"credentials", "NOT_RUN", "local_configuration",
                           "No client App Token is configured; a Management key is not required for "
                           "dashboard-managed onboarding",
                           "Set the public App Token in the integration configuration"};
const DoctorCheck kDryRun{"credentials", "NOT_RUN", "dry_run",
                          "Token presence does not establish validity; no network request sent",
                          "Run an authenticated probe when ready"};
const DoctorCheck kProbeAPI{"api", "NOT_RUN", "live_http_probe", "API result is indeterminate",
                            "Retry the probe when the endpoint is available"};
const DoctorCheck kProbeCredentials{"credentials", "NOT_RUN", "live_http_probe",
                                    "Credential validity is indeterminate",
                                    "Verify the App Token against a supported authenticated endpoint"};
const DoctorCheck kImplementation{"implementation", "NOT_RUN", "not_inspected",
                                  "CLI connectivity does not prove integration or wallet correctness",
                                  "Run the reviewed integration and callback fixtures"};
const DoctorCheck kStaging{"staging", "NOT_RUN", "not_observed", "No signed callback staging evidence was inspected",
                           "Use Dashboard Callback Tester and verify the sanitized server outcome"};
const DoctorCheck kProduction{"production", "NOT_RUN", "human_approval",
                              "Production approval has not been established",
                              "Have the publisher review code, deployment and financial settings"};

// ordered_json keeps insertion order, so each row's keys appear as name, status, evidence_source,
// message, next_action. production_approved and staging_verified are always false, and
// schema_version is always 1.
nlohmann::ordered_json reportJSON(const doctorReport& r) {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const auto& c : r.checks) {
    nlohmann::ordered_json row;
    row["name"] = c.name;
    row["status"] = c.status;
    row["evidence_source"] = c.evidence_source;
    row["message"] = c.message;
    row["next_action"] = c.next_action;
    checks.push_back(std::move(row));
  }
  nlohmann::ordered_json out;
  out["checks"] = std::move(checks);
  out["production_approved"] = false;
  out["schema_version"] = 1;
  out["staging_verified"] = false;
  out["version"] = std::string(buildinfo::Version());
  return out;
}

}  // namespace

// Only the first 8192 bytes are lowercased and searched, and the text must contain "<title" to be
// considered a page at all. Vendor markers are then tried in a fixed order, and the first match
// wins. For example, "<title>Vercel Security Challenge</title>" lowercases to text containing both
// "vercel" and "challenge", which gives "Vercel".
std::string looksLikeDoctorInterstitial(std::string_view body) {
  if (body.empty()) return "";
  const std::string t = strings::ToLower(body.substr(0, 8192));
  auto has = [&t](std::string_view part) { return strings::Contains(t, part); };
  if (!has("<title")) return "";
  if (has("<title>just a moment") || has("challenges.cloudflare.com") ||
      (has("attention required") && has("cloudflare"))) {
    return "Cloudflare";
  }
  // For Akamai, the vendor name alone is not enough; a denial phrase must appear as well.
  if (has("akamai") && (has("request unsuccessful") || has("access denied"))) return "Akamai";
  if (has("x-vercel-mitigated") || has("x-vercel-challenge-token") ||
      (has("vercel") && has("challenge"))) {
    return "Vercel";
  }
  if (has("request blocked") && has("aws waf")) return "AWS WAF";
  if (has("datadome") && (has("blocked") || has("captcha") || has("challenge"))) {
    return "DataDome";
  }
  if (has("perimeterx") || has("px-captcha")) return "PerimeterX";
  return "";
}

// An error decides both rows without looking at the body. A 401 fails credentials. A 403 only
// changes the credentials message. Any other API status changes only the api message, and a
// non-API error such as "connection refused" gets the generic failure message.
std::vector<DoctorCheck> doctorProbeChecks(std::string_view body, const Error& err) {
  DoctorCheck api = kProbeAPI;
  DoctorCheck cred = kProbeCredentials;
  if (err) {
    api.status = "FAIL";
    api.message = "API probe failed; no success was established";
    if (const auto* e = err.As<client::APIError>()) {
      api.message = "API returned HTTP " + std::to_string(e->StatusCode);
      if (e->StatusCode == 401) {
        cred.status = "FAIL";
        cred.message = "App Token was rejected";
      } else if (e->StatusCode == 403) {
        cred.message = "Access was denied; credential validity is not established";
      }
    }
    // On failure, api keeps its retry next_action from kProbeAPI.
    return {api, cred};
  }
  // Only the shape counts: a number past a double's range is still JSON.
  auto doc = jsontext::DecodeKeepNumbers(body);
  // A challenge marker and an undecodable body fail with the same message, and credentials stays
  // NOT_RUN.
  if (!looksLikeDoctorInterstitial(body).empty() || !doc) {
    api.status = "FAIL";
    api.message = "Probe returned a challenge or non-JSON response";
    return {api, cred};
  }
  // "[1,2]" and "null" decode but are not objects.
  if (!doc->is_object()) {
    api.status = "FAIL";
    api.message = "Probe returned an unexpected response shape";
    return {api, cred};
  }
  // Any JSON object passes the api row, while credentials needs the specific shape checked below.
  api.status = "PASS";
  api.message = "API returned a JSON response";
  api.next_action = "None";
  auto status = doc->find("status");
  auto data = doc->find("data");
  // Credentials pass only when status is the string "success" and data is an object whose surveys
  // member is an array. {"status":"ok"} or surveys as {} leaves credentials NOT_RUN.
  if (status != doc->end() && status->is_string() && status->get<std::string>() == "success" &&
      data != doc->end() && data->is_object()) {
    auto surveys = data->find("surveys");
    if (surveys != data->end() && surveys->is_array()) {
      cred.status = "PASS";
      cred.message = "App Token accepted by the surveys endpoint";
      cred.next_action = "None";
    }
  }
  return {api, cred};
}

// An empty value never fails. "error" and "stale" fail on any FAIL row, and "warn" also fails on
// any NOT_RUN row. Because newDoctorCmd always appends three NOT_RUN rows, --fail-on warn always
// yields an error from the command.
Error doctorExitForFailOn(std::string_view failOn, const doctorReport& report) {
  if (failOn.empty()) return Error();
  bool trigger = false;
  for (const auto& c : report.checks) {
    if (c.status == "FAIL") trigger = true;
    if (failOn == "warn" && c.status == "NOT_RUN") trigger = true;
  }
  if (trigger) return Error("doctor: --fail-on=" + std::string(failOn) + " triggered");
  return Error();
}

std::unique_ptr<command::Command> newDoctorCmd(cmdcore::rootFlags& flags) {
  // The value lives in a shared_ptr so that the flag binding and the run lambda share storage
  // after this function returns.
  auto failOn = std::make_shared<std::string>();
  auto cmd = std::make_unique<command::Command>("doctor");
  cmd->short_help = "Report CLI checks with explicit evidence and unverified stages";
  cmd->example = "  kelvrin doctor --json\n  kelvrin doctor --fail-on warn";
  cmd->args = command::NoArgs();
  cmd->Flags().StringVar(failOn.get(), "fail-on", "",
                         "Exit non-zero for failed checks (error), or failed/incomplete checks (warn); stale "
                         "retains cache compatibility");
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, failOn](command::Command& c, const std::vector<std::string>&) -> Error {
    const std::string& f = *failOn;
    // An unknown value is rejected as a usage error before the config is loaded or any probe runs.
    if (!f.empty() && f != "error" && f != "warn" && f != "stale") {
      return cmdcore::usageErr(Error("unknown --fail-on value (valid: warn, stale, error)"));
    }
    doctorReport report;
    auto loaded = fp->loadConfig();
    // A config failure adds no credentials rows, but the three fixed rows still follow.
    if (!loaded) {
      report.checks.push_back(kConfigFailed);
    } else {
      report.checks.push_back(kConfigLoaded);
      const config::Config& cfg = **loaded;
      if (cfg.AuthHeaderVal.empty() && cfg.KelvrinAppToken.empty()) {
        report.checks.push_back(kNoToken);
      } else if (fp->dryRun) {
        report.checks.push_back(kDryRun);
      } else {
        auto client = fp->newClient();
        std::vector<DoctorCheck> probe;
        if (!client) {
          // A failure to build the client goes through the error branch with an empty body.
          probe = doctorProbeChecks("", client.error());
        } else {
          // The client tier carries the App Token, and both NoCache and use_cached=false keep a
          // cached answer from standing in for the live probe.
          client::Client tiered = client->WithTier("client");
          tiered.NoCache = true;
          cliutil::RunContext run;  // Ctrl-C ends the probe
          client::Response r = tiered.Do(run.ctx(),
                                         {.path = "/v2/client/surveys", .use_cached = false});
          probe = r.ok() ? doctorProbeChecks(r.body(), Error()) : doctorProbeChecks("", r.err);
        }
        report.checks.insert(report.checks.end(), probe.begin(), probe.end());
      }
    }
    // These three rows are appended on every path, including a config failure.
    report.checks.push_back(kImplementation);
    report.checks.push_back(kStaging);
    report.checks.push_back(kProduction);

    if (fp->asJSON) {
      if (Error err = fp->printJSON(c, reportJSON(report))) return err;
    } else {
      command::Text text;
      // Each row prints as "STATUS name: message" followed by an indented "Next:" line.
      for (const auto& row : report.checks) {
        text += row.status + " " + row.name + ": " + command::Outside(row.message) +
                "\n  Next: " + command::Outside(row.next_action) + "\n";
      }
      if (Error err = c.OutOrStdout().Write(text)) return err;
    }
    // The --fail-on error is returned only after the report has been written, so the output
    // appears even when the exit status is non-zero.
    return doctorExitForFailOn(f, report);
  };
  return cmd;
}

}  // namespace kelvrin::setup
