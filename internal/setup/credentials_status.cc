// `setup status`, `setup clear-credentials`, `setup set-token` and the
// root aliases `logout` and `whoami`.
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/config/config.h"
#include "internal/setup/credentials.h"

namespace kelvrin::setup {

namespace {

// Both the `status` and `whoami` commands use this help text, and both the `clear-credentials` and
// `logout` commands use the one below.
constexpr const char* kStatusShort = "Show the workspace, credential source and storage in use";
constexpr const char* kClearShort = "Remove stored Kelvrin credentials (keyring and config)";
constexpr const char* kSetTokenShort =
    "Save a token copied from the dashboard (the App Token from Apps \u2192 the app \u2192 Integration) to the "
    "config file";

// Reports the management-tier credential. JSON mode returns whatever printJSON returns, adding a
// "next" hint when there is no key. Text mode prints guidance and then returns an auth error when
// there is no key, so the command fails even though it printed output.
Error runSetupStatus(command::Command& cmd, cmdcore::rootFlags& flags) {
  auto loaded = flags.loadConfig();
  if (!loaded) return cmdcore::configErr(loaded.error());
  const config::Config& cfg = **loaded;

  // The resolved credential carries both its value and its source label. fromEnv() decides whether
  // the Workspace ID comes from the environment or from the config.
  const config::Credential cred = config::TierCredential(cfg, "management");
  const std::string& key = cred.value;
  const std::string& source = cred.source;
  // The environment's key goes with the environment's Workspace ID.
  std::string workspace = cred.fromEnv() ? flags.env.Get("KELVRIN_WORKSPACE_ID") : cfg.KelvrinWorkspace;
  // With no credential found, no Workspace ID is reported, even if the config still holds one.
  if (!cred.found()) workspace.clear();
  // A token in either the config or KELVRIN_APP_TOKEN counts as cached.
  const bool tokenCached = !cfg.KelvrinAppToken.empty() || !flags.env.Get("KELVRIN_APP_TOKEN").empty();
  // Shadowing means the credential in use comes from the environment while the config file also
  // holds an API key. fileConfig is checked before it is dereferenced because it can be null.
  const bool shadowed = cred.fromEnv() && cfg.fileConfig && !cfg.fileConfig->KelvrinAPIKey.empty();

  if (flags.asJSON) {
    // "configured" follows whether a source was found, while the choice between key and next below
    // follows whether the key is empty. The precedence list is fixed text and is not computed.
    nlohmann::json j = {
        {"configured", !source.empty()},
        {"source", source},
        {"workspace_id", workspace},
        {"app_uuid", cfg.KelvrinAppUUID},
        {"app_token_cached", tokenCached},
        {"config", cfg.Path},
        {"precedence", {"env:KELVRIN_API_KEY + KELVRIN_WORKSPACE_ID", "stored (keyring/config)"}},
    };
    if (shadowed) j["stored_credentials_shadowed"] = true;
    if (!key.empty()) {
      // Only the masked form leaves the process. For example, "kvrwk_secretvalue" becomes
      // "kvrwk_…alue", and a key of 8 characters or fewer becomes all asterisks.
      j["key"] = maskCredential(key);
    } else {
      j["next"] =
          "For local managed setup, ask for the Workspace ID first, then have the publisher run kelvrin setup "
          "credentials --store --workspace-id WORKSPACE_ID in a hidden human-controlled terminal. Keep the key "
          "out of chat and model-visible input. Use the independent helper or dashboard if secure local entry "
          "is unavailable.";
    }
    return flags.printJSON(cmd, j);
  }

  command::Writer& out = cmd.OutOrStdout();
  if (key.empty()) {
    if (Error err = out.Write(
            "No credentials stored. For local managed setup, confirm the Workspace ID, then have the publisher "
            "run kelvrin setup credentials --store --workspace-id WORKSPACE_ID using hidden terminal input. "
            "Never send the key through chat or model-visible tool input. The independent helper and "
            "dashboard remain alternatives.\n")) {
      return err;
    }
    // The guidance has already been written, and the error only sets the failing exit.
    return cmdcore::authErr(Error("no credentials configured"));
  }
  command::Text text = "Workspace:  " + command::Outside(workspace) + "\nKey:        " + maskCredential(key) + " (" + source + ")\n";
  // Shadowing is noted only in text that also shows which source is active, so the reader can see
  // why the stored key is being ignored.
  if (shadowed) {
    text +=
        "Note:       stored credentials are shadowed by KELVRIN_API_KEY in the environment; unset it to use "
        "them\n";
  }
  // The App line appears only when an app UUID is configured.
  if (!cfg.KelvrinAppUUID.empty()) {
    text += "App:        " + command::Outside(cfg.KelvrinAppUUID) + " (app token cached: " + (tokenCached ? "true" : "false") + ")\n";
  }
  text += "Config:     " + command::Outside(cfg.Path) + "\n";
  return out.Write(text);
}

}  // namespace

// The lambda keeps a pointer to flags, so the rootFlags object must outlive the command tree that
// holds this function.
command::RunFunc setupStatusRunE(cmdcore::rootFlags& flags) {
  cmdcore::rootFlags* fp = &flags;
  return [fp](command::Command& cmd, const std::vector<std::string>&) { return runSetupStatus(cmd, *fp); };
}

// A config load failure becomes a config error before nativeLogout runs.
command::RunFunc setupClearCredentialsRunE(cmdcore::rootFlags& flags) {
  cmdcore::rootFlags* fp = &flags;
  return [fp](command::Command& cmd, const std::vector<std::string>&) -> Error {
    auto loaded = fp->loadConfig();
    if (!loaded) return cmdcore::configErr(loaded.error());
    return nativeLogout(cmd, *fp, **loaded);
  };
}

command::RunFunc setupSetTokenRunE(cmdcore::rootFlags& flags) {
  cmdcore::rootFlags* fp = &flags;
  return [fp](command::Command& cmd, const std::vector<std::string>& args) -> Error {
    auto loaded = fp->loadConfig();
    if (!loaded) return cmdcore::configErr(loaded.error());
    config::Config& cfg = **loaded;
    // args[0] relies on ExactArgs(1), which newSetupSetTokenCmd sets. A save failure is reported
    // as a config error with a "saving token" context.
    if (Error err = persistCredential(cfg, args[0])) return cmdcore::configErr(Error::Wrap("saving token", err));
    if (fp->asJSON) return fp->printJSON(cmd, nlohmann::json{{"saved", true}, {"config_path", cfg.Path}});
    // The confirmation names only the config path, never the token.
    return cmd.OutOrStdout().Write("Token saved to " + command::Outside(cfg.Path) + "\n");
  };
}

std::unique_ptr<command::Command> newSetupStatusCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("status");
  cmd->short_help = kStatusShort;
  // Only the status-style commands carry the read-only annotation. clear-credentials and set-token
  // do not, because they change stored state.
  cmd->annotations["mcp:read-only"] = "true";
  cmd->args = command::NoArgs();
  cmd->run = setupStatusRunE(flags);
  return cmd;
}

std::unique_ptr<command::Command> newSetupClearCredentialsCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("clear-credentials");
  cmd->short_help = kClearShort;
  cmd->args = command::NoArgs();
  cmd->run = setupClearCredentialsRunE(flags);
  return cmd;
}

std::unique_ptr<command::Command> newSetupSetTokenCmd(cmdcore::rootFlags& flags) {
  // The name includes the "<token>" placeholder, and ExactArgs(1) below enforces the single
  // argument.
  auto cmd = std::make_unique<command::Command>("set-token <token>");
  cmd->short_help = kSetTokenShort;
  cmd->example = "  kelvrin setup set-token YOUR_TOKEN_HERE";
  cmd->args = command::ExactArgs(1);
  cmd->run = setupSetTokenRunE(flags);
  return cmd;
}

// This is a hidden, deprecated alias that shares the clear-credentials run function and help text.
std::unique_ptr<command::Command> newLogoutCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("logout");
  cmd->short_help = kClearShort;
  cmd->args = command::NoArgs();
  cmd->run = setupClearCredentialsRunE(flags);
  cmd->hidden = true;
  cmd->deprecated = "use `kelvrin setup clear-credentials`";
  return cmd;
}

// This is a hidden, deprecated alias that shares the status run function, help text and read-only
// annotation.
std::unique_ptr<command::Command> newWhoamiCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("whoami");
  cmd->short_help = kStatusShort;
  cmd->annotations["mcp:read-only"] = "true";
  cmd->args = command::NoArgs();
  cmd->run = setupStatusRunE(flags);
  cmd->hidden = true;
  cmd->deprecated = "use `kelvrin setup status`";
  return cmd;
}

}  // namespace kelvrin::setup
