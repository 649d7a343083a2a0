// The environment that points the built kelvrin at a fake service, and
// running it there with the one notice about that removed from its output.
//
//   FakeService svc;
//   Sandbox sb;
//   RunOptions opts;
//   AddServiceEnv(opts, svc.base_url(), {.app_token = "app-token"});
//   RunResult r = RunKelvrin(sb, {"rewards", "level-info", "--user-id", "U"}, opts);
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kelvrin::testing {

// Credentials handed to the program through its environment; empty ones are
// left out.
struct ServiceCredentials {
  std::string app_token{};  // KELVRIN_APP_TOKEN
  std::string s2s_token{};  // KELVRIN_S2S_TOKEN (with KELVRIN_S2S_BASE_URL)
  std::string api_key{};  // KELVRIN_API_KEY
};

// Points the client tier at `base_url` (and the server-to-server tier too when
// an s2s token is given) and sets the credentials given. Variables already in
// `opts` are kept.
void AddServiceEnv(RunOptions& opts, const std::string& base_url, const ServiceCredentials& creds);

// `err` without the warning the client prints at the start of a run that
// sends credentials to the fake service's host (127.0.0.1) instead of the
// real one.
std::string WithoutLoopbackCredentialWarning(std::string err);

// Runs the built kelvrin in `sb` to the end; the warning above is removed
// from standard error.
RunResult RunKelvrin(const Sandbox& sb, const std::vector<std::string>& args, const RunOptions& opts);

// The same with standard output on a terminal and standard error on a pipe.
RunResult RunKelvrinOnTerminal(const Sandbox& sb, const std::vector<std::string>& args,
                               const RunOptions& opts);

}  // namespace kelvrin::testing
