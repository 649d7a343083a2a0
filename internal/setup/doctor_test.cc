/*
 * Table tests for the three pure functions declared in doctor.h: challenge-page detection, mapping
 * a probe body or error to the api and credentials rows, and the --fail-on decision. No request is
 * sent; API errors are built with client::MakeAPIError.
 */
#include "internal/setup/doctor.h"

#include <gtest/gtest.h>

#include "internal/client/api_error.h"

namespace kelvrin::setup {

namespace {

TEST(Doctor, InterstitialTable) {
  struct Case {
    std::string body, want;
  };
  // A marker without a title tag gives "", as does a title with no vendor marker.
  Case cases[] = {
      {"", ""},
      {"<html><title>Just a moment...</title>", "Cloudflare"},
      {"<TITLE>x</TITLE> challenges.cloudflare.com", "Cloudflare"},
      {"<title>Attention Required! | Cloudflare</title>", "Cloudflare"},
      {"just a moment, no title tag", ""},
      {"<title>Access Denied</title> akamai edge", "Akamai"},
      {"<title>x</title> x-vercel-challenge-token", "Vercel"},
      {"<title>Vercel Security Challenge</title>", "Vercel"},
      {"<title>403</title> Request blocked by AWS WAF", "AWS WAF"},
      {"<title>x</title> datadome captcha", "DataDome"},
      {"<title>x</title> px-captcha", "PerimeterX"},
      {"<title>Welcome</title>", ""},
      // Only the first 8192 bytes count.
      {"<title>x</title>" + std::string(9000, ' ') + "px-captcha", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeDoctorInterstitial(c.body), c.want) << c.body.substr(0, 60);
}

TEST(Doctor, ProbeTable) {
  struct Case {
    std::string body;
    Error err;
    std::string apiStatus, apiMessage, credStatus, credMessage;
  };
  // These cases pin the exact messages that users and JSON consumers read, covering each branch of
  // doctorProbeChecks in turn.
  Case cases[] = {
      {R"({"status":"success","data":{"surveys":[]}})", Error(), "PASS", "API returned a JSON response", "PASS",
       "App Token accepted by the surveys endpoint"},
      {R"({"status":"ok","data":{"surveys":[]}})", Error(), "PASS", "API returned a JSON response", "NOT_RUN",
       "Credential validity is indeterminate"},
      {R"({"status":"success","data":{"surveys":{}}})", Error(), "PASS", "API returned a JSON response", "NOT_RUN",
       "Credential validity is indeterminate"},
      {"<html><title>Just a moment</title></html>", Error(), "FAIL",
       "Probe returned a challenge or non-JSON response", "NOT_RUN", "Credential validity is indeterminate"},
      {"not json", Error(), "FAIL", "Probe returned a challenge or non-JSON response", "NOT_RUN",
       "Credential validity is indeterminate"},
      {"[1,2]", Error(), "FAIL", "Probe returned an unexpected response shape", "NOT_RUN",
       "Credential validity is indeterminate"},
      {"null", Error(), "FAIL", "Probe returned an unexpected response shape", "NOT_RUN",
       "Credential validity is indeterminate"},
      {"", client::MakeAPIError("GET", "/v2/client/surveys", 401, "Unauthorized"), "FAIL", "API returned HTTP 401",
       "FAIL", "App Token was rejected"},
      {"", client::MakeAPIError("GET", "/v2/client/surveys", 403, "Forbidden"), "FAIL", "API returned HTTP 403",
       "NOT_RUN", "Access was denied; credential validity is not established"},
      {"", client::MakeAPIError("GET", "/v2/client/surveys", 500, "Internal Server Error"), "FAIL",
       "API returned HTTP 500", "NOT_RUN", "Credential validity is indeterminate"},
      {"", Error("connect: connection refused"), "FAIL", "API probe failed; no success was established", "NOT_RUN",
       "Credential validity is indeterminate"},
  };
  for (const auto& c : cases) {
    auto rows = doctorProbeChecks(c.body, c.err);
    // Every path returns exactly two rows: api first, then credentials.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "api");
    EXPECT_EQ(rows[0].status, c.apiStatus) << c.body;
    EXPECT_EQ(rows[0].message, c.apiMessage) << c.body;
    EXPECT_EQ(rows[1].name, "credentials");
    EXPECT_EQ(rows[1].status, c.credStatus) << c.body;
    EXPECT_EQ(rows[1].message, c.credMessage) << c.body;
    // The api next action becomes "None" only on PASS and otherwise keeps the retry text.
    EXPECT_EQ(rows[0].next_action, c.apiStatus == "PASS" ? "None" : "Retry the probe when the endpoint is available");
  }
}

TEST(Doctor, FailOnTable) {
  // Only the status of each row matters to doctorExitForFailOn, so the other fields stay empty.
  auto report = [](std::vector<std::string> statuses) {
    doctorReport r;
    for (auto& s : statuses) r.checks.push_back({"x", s, "", "", ""});
    return r;
  };
  struct Case {
    std::string failOn;
    std::vector<std::string> statuses;
    bool fails;
  };
  // "stale" behaves like "error" here. A NOT_RUN row triggers only "warn".
  Case cases[] = {
      {"", {"FAIL"}, false},           {"error", {"PASS", "NOT_RUN"}, false}, {"error", {"FAIL"}, true},
      {"stale", {"FAIL"}, true},       {"stale", {"NOT_RUN"}, false},         {"warn", {"NOT_RUN"}, true},
      {"warn", {"PASS", "PASS"}, false},
  };
  for (const auto& c : cases) {
    Error err = doctorExitForFailOn(c.failOn, report(c.statuses));
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.failOn;
    if (err) {
      // The error message echoes the --fail-on value.
      EXPECT_EQ(err.message(), "doctor: --fail-on=" + c.failOn + " triggered");
    }
  }
}

}  // namespace
}  // namespace kelvrin::setup
