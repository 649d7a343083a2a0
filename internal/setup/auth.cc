/*
 * Builds the hidden, deprecated auth command group and the local credential checks behind its
 * status and doctor subcommands. login, set-token and logout reuse the setup commands' constructor
 * and run functions. status and doctor load the configuration when run and ask
 * nativeCredentialSource whether a usable credential exists, without contacting the service. When
 * nothing is found, both show setupGuidance's paragraphs: status as indented text, doctor as a
 * JSON array.
 */
#include "internal/setup/auth.h"

#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/cmdcore/groups.h"
#include "internal/config/config.h"
#include "internal/setup/credentials.h"

namespace kelvrin::setup {

namespace {

// Built once on first call and shared by the status text and the doctor JSON, so an edit here
// changes both outputs.
const std::vector<std::string>& setupGuidance() {
  static const std::vector<std::string> paragraphs = {
      "For user-authorized local managed setup, inspect the project and ask one question at a time. First "
      "confirm the non-secret Workspace ID.",
      "Next, the publisher runs `kelvrin setup credentials --store --workspace-id WORKSPACE_ID --no-browser` "
      "with a reviewed CLI version 2.0.0 or newer, entering the Management API key only in the hidden terminal "
      "prompt. The key is created under Dashboard \u2192 Company \u2192 API Keys; never send it through chat, MCP "
      "arguments or agent environment variables.",
      "The CLI verifies access and stores the key in the OS keyring with explicit consent; there is no automatic "
      "plaintext fallback. Hidden input and the keyring do not isolate an unrestricted same-user agent. If "
      "secure local entry is unavailable, use the independent helper or dashboard.",
      "After access is configured, the authorized agent uses sanitized `management-apps list` and "
      "`management-apps get` to discover apps. Confirm the exact app or requested creation before writes; "
      "review changes, preserve unspecified settings, read back results and reconcile uncertain outcomes "
      "before retrying.",
  };
  return paragraphs;
}

// Forces JSON whatever the flags say while keeping the rest of the root output options, so doctor
// prints JSON even without --json.
output::OutputOptions jsonOptions(const cmdcore::rootFlags& flags) {
  output::OutputOptions o = flags.outputOptions();
  o.asJSON = true;
  return o;
}

}  // namespace

// Tiers are tried as client, management, s2s: a client credential counts from any source, the
// other two only when taken from the environment. For example, a management key stored only in the
// configuration is skipped, so the result is not found and status reports not authenticated.
std::pair<bool, std::string> nativeCredentialSource(const config::Config& cfg) {
  // The client tier's credential in the configuration's one order, else a
  // management or s2s credential of the environment.
  for (const char* tier : {"client", "management", "s2s"}) {
    config::Credential cred = config::TierCredential(cfg, tier);
    if (cred.found() && (cred.fromEnv() || std::string_view(tier) == "client")) return {true, cred.source};
  }
  return {false, ""};
}

Error nativeStatus(command::Command& cmd, const cmdcore::rootFlags& flags, const config::Config& cfg, bool localJSON) {
  auto [found, source] = nativeCredentialSource(cfg);
  // Either the subcommand's own --json or the root's JSON flag picks this branch, and verified is
  // always false because nothing is checked. The document is printed before the missing-credential
  // error is returned, so scripts get both the output and a failing status.
  if (localJSON || flags.asJSON) {
    nlohmann::json j = {{"authenticated", found}, {"verified", false}, {"source", source}, {"config", cfg.Path}};
    if (Error err = output::printJSONFiltered(cmd.OutOrStdout(), j, jsonOptions(flags))) return err;
    if (!found) return cmdcore::authErr(Error("no credentials configured"));
    return Error();
  }
  command::Writer& out = cmd.OutOrStdout();
  if (found) {
    // --quiet hides only the success line; without a credential the auth error below is still
    // returned.
    if (flags.quiet) return Error();
    return out.Write("Credentials present (not verified)\n  Source: " + source + "\n  Config: " +
                     command::Outside(cfg.Path) + "\n");
  }
  if (!flags.quiet) {
    std::string text = "Not authenticated\n\n";
    for (const auto& p : setupGuidance()) text += "  " + p + "\n";
    if (Error err = out.Write(text)) return err;
  }
  return cmdcore::authErr(Error("no credentials configured"));
}

Error nativeDoctor(command::Command& cmd, const cmdcore::rootFlags& flags, const config::Config& cfg) {
  // Only a print failure is returned: missing credentials show up as ready false plus the setup
  // paragraphs, not as a failing command.
  bool ready = nativeCredentialSource(cfg).first;
  nlohmann::json j = {{"native_authenticated", ready}, {"ready", ready}};
  if (!ready) j["setup"] = setupGuidance();
  return output::printJSONFiltered(cmd.OutOrStdout(), j, jsonOptions(flags));
}

std::unique_ptr<command::Command> newAuthLoginCmd(cmdcore::rootFlags& flags) {
  // The same constructor as setup credentials under the name login, then hidden and marked
  // deprecated.
  auto cmd = newSetupCredentialsCmd(flags, "login");
  cmd->hidden = true;
  cmd->deprecated = "use `kelvrin setup credentials`";
  return cmd;
}

std::unique_ptr<command::Command> newAuthStatusCmd(cmdcore::rootFlags& flags) {
  // The --json value lives in a shared pointer so that the flag set and the run closure, which
  // keeps a copy, can both reach it after this function returns.
  auto localJSON = std::make_shared<bool>(false);
  auto cmd = std::make_unique<command::Command>("status");
  cmd->short_help = "Show credential, source, and config status";
  cmd->args = command::ArbitraryArgs();
  cmd->Flags().BoolVar(localJSON.get(), "json", false, "Output JSON");
  // A raw pointer: the root flags must outlive the command.
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, localJSON](command::Command& c, const std::vector<std::string>&) -> Error {
    // Loaded at run time, after flag parsing; a load failure becomes a configuration error.
    auto loaded = fp->loadConfig();
    if (!loaded) return cmdcore::configErr(loaded.error());
    return nativeStatus(c, *fp, **loaded, *localJSON);
  };
  return cmd;
}

std::unique_ptr<command::Command> newAuthCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("auth");
  cmd->short_help = "Deprecated: use `kelvrin setup credentials|status|set-token|clear-credentials`";
  cmd->hidden = true;
  cmd->deprecated =
      "use `kelvrin setup credentials`, `setup status`, `setup set-token` or `setup clear-credentials`";
  cmd->args = command::NoArgs();
  cmd->run = cmdcore::parentNoSubcommandRunE(&flags);

  cmd->AddCommand(newAuthLoginCmd(flags));

  // The argument placeholder is part of the command's name. Exactly one argument, the token, is
  // taken, and the run function is the one setup set-token uses.
  auto setToken = std::make_unique<command::Command>("set-token <token>");
  setToken->short_help =
      "Save a token copied from the dashboard (the App Token from Apps \u2192 the app \u2192 Integration) to the "
      "config file";
  setToken->example = "  kelvrin setup set-token YOUR_TOKEN_HERE";
  setToken->args = command::ExactArgs(1);
  setToken->run = setupSetTokenRunE(flags);
  cmd->AddCommand(std::move(setToken));

  cmd->AddCommand(newAuthStatusCmd(flags));

  auto logout = std::make_unique<command::Command>("logout");
  logout->short_help = "Clear saved credentials from the config file";
  logout->args = command::ArbitraryArgs();
  // Same run function as setup clear-credentials.
  logout->run = setupClearCredentialsRunE(flags);
  cmd->AddCommand(std::move(logout));

  auto doctor = std::make_unique<command::Command>("doctor");
  doctor->short_help = "Check credential readiness (JSON)";
  doctor->args = command::ArbitraryArgs();
  cmdcore::rootFlags* fp = &flags;
  doctor->run = [fp](command::Command& c, const std::vector<std::string>&) -> Error {
    auto loaded = fp->loadConfig();
    if (!loaded) return cmdcore::configErr(loaded.error());
    return nativeDoctor(c, *fp, **loaded);
  };
  cmd->AddCommand(std::move(doctor));
  return cmd;
}

}  // namespace kelvrin::setup
