/*
 * Builds the environment that sends the built kelvrin's requests to a fake service, and runs
 * kelvrin in a Sandbox with the loopback credential warning stripped from standard error.
 * AddServiceEnv fills RunOptions, and the two run functions pass those options to the Sandbox and
 * clean the error text.
 */
#include "tests/support/kelvrin_env.h"

namespace kelvrin::testing {

void AddServiceEnv(RunOptions& opts, const std::string& base_url, const ServiceCredentials& creds) {
  // emplace leaves a variable already in opts in place, so a value the caller set wins.
  opts.env.emplace("KELVRIN_BASE_URL_OVERRIDE", base_url);
  if (!creds.app_token.empty()) opts.env.emplace("KELVRIN_APP_TOKEN", creds.app_token);
  if (!creds.s2s_token.empty()) {
    opts.env.emplace("KELVRIN_S2S_BASE_URL", base_url);
    opts.env.emplace("KELVRIN_S2S_TOKEN", creds.s2s_token);
  }
  if (!creds.api_key.empty()) opts.env.emplace("KELVRIN_API_KEY", creds.api_key);
}

std::string WithoutLoopbackCredentialWarning(std::string err) {
  const std::string prefix = "warning: sending credentials to 127.0.0.1";
  // Removes each leading line that starts with the warning, one at a time; when such a line has no
  // newline, the rest of err is erased.
  while (err.compare(0, prefix.size(), prefix) == 0) {
    size_t nl = err.find('\n');
    err.erase(0, nl == std::string::npos ? std::string::npos : nl + 1);
  }
  return err;
}

RunResult RunKelvrin(const Sandbox& sb, const std::vector<std::string>& args, const RunOptions& opts) {
  RunResult r = sb.Run(ProgramPath("kelvrin"), args, opts);
  r.err = WithoutLoopbackCredentialWarning(r.err);
  return r;
}

RunResult RunKelvrinOnTerminal(const Sandbox& sb, const std::vector<std::string>& args,
                               const RunOptions& opts) {
  TerminalOptions term;
  term.stderr_on_terminal = false;
  RunResult r = sb.StartOnTerminal(ProgramPath("kelvrin"), args, opts, term).Wait();
  r.err = WithoutLoopbackCredentialWarning(r.err);
  return r;
}

}  // namespace kelvrin::testing
