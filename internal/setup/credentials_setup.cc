// `setup credentials` (and its alias `login`): checks a Workspace ID and
// Workspace API Key with one read-only management request and stores them,
// the key in the OS keyring (or, only with --insecure-storage, the file).
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/strings.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/config/config.h"
#include "internal/setup/credentials.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::setup {

namespace {

// Filled by the flag set at parse time and read by runSetupCredentials; key and withKey are also
// bound by the hidden --token and --with-token.
struct credentialsOptions {
  bool store = false;
  bool insecureStorage = false;
  std::string key;
  bool withKey = false;
  std::string workspaceID;
  bool noBrowser = false;
  bool noVerify = false;
  bool force = false;
};

// Long help text; the --store requirement it describes is the first check in runSetupCredentials.
constexpr const char* kLong =
    "Connect a user-authorized local managed setup through the OS keyring. Confirm the Workspace ID first, then "
    "have the publisher enter the Management API key in this hidden terminal prompt, outside model-visible tool "
    "input. --store explicitly consents to OS keyring persistence; there is no automatic plaintext fallback. "
    "Keep private values out of chat, MCP arguments, agent environment variables and project files. After "
    "access is configured, an authorized local agent may use sanitized management-apps list/get commands while "
    "the CLI resolves the key internally. Hidden input and a keyring do not isolate credentials from an "
    "unrestricted same-user agent. If secure local entry or keyring storage is unavailable, use the "
    "independently human-run helper or dashboard. --insecure-storage is a separate legacy plaintext opt-in, not "
    "part of managed setup.";

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// A key in the environment wins: what is there is reported, nothing is
// stored.
Error reportEnvironmentKey(command::Command& cmd, cmdcore::rootFlags& flags, const std::string& envKey) {
  command::Writer& out = cmd.OutOrStdout();
  // The workspace also comes from the environment, not the configuration, so the JSON may carry an
  // empty workspace_id.
  std::string envWorkspace = flags.env.Get("KELVRIN_WORKSPACE_ID");
  if (flags.asJSON) {
    nlohmann::json j = {
        {"configured", true},
        {"source", "env:KELVRIN_API_KEY"},
        {"workspace_id", envWorkspace},
        {"note",
         "environment variables take precedence over stored credentials; unset KELVRIN_API_KEY to store "
         "credentials instead"},
    };
    return flags.printJSON(cmd, j);
  }
  // Text output shows the key only through maskCredential: a 20-byte key, for example, appears as
  // its first 6 bytes, an ellipsis and its last 4.
  std::string text = "KELVRIN_API_KEY is set in the environment (" + maskCredential(envKey) +
                     ") and takes precedence \u2014 nothing to store.\n";
  // The hint appears only when the workspace variable is empty or unset.
  if (envWorkspace.empty()) {
    text += "  Also set KELVRIN_WORKSPACE_ID (the Workspace ID from the key-creation dialog).\n";
  }
  return out.Write(text);
}

// Credentials are stored already and none were given: without a terminal
// that is reported; on one the user is asked whether to replace them. The
// command's end, or none when it goes on to replace them.
std::optional<Error> keepStoredCredentials(command::Command& cmd, cmdcore::rootFlags& flags,
                                           const config::Config& cfg, bool interactive) {
  credentialIO& io = credentialWorld();
  command::Writer& out = cmd.OutOrStdout();
  // Without a terminal nothing is asked; the command succeeds after the report and keeps what is
  // stored.
  if (!interactive) {
    if (flags.asJSON) {
      nlohmann::json j = {{"configured", true},
                          {"source", "keyring/config"},
                          {"workspace_id", cfg.KelvrinWorkspace},
                          {"config", cfg.Path}};
      return flags.printJSON(cmd, j);
    }
    return out.Write("Credentials already stored (workspace " + command::Outside(cfg.KelvrinWorkspace) +
                     "). Use --force to replace them, or kelvrin setup clear-credentials.\n");
  }
  // The prompt has no line feed, so the answer is typed on the same line.
  if (Error err = out.Write("Credentials already stored (workspace " + command::Outside(cfg.KelvrinWorkspace) +
                            "). Replace them? [y/N] ")) {
    return err;
  }
  auto answer = io.plainLine(io.stdinFd);
  // A read failure counts as an empty answer. The answer is trimmed and lowercased, and only its
  // first letter matters: "Yes" or "y" replaces, while "", "n" or anything else keeps the stored
  // credentials and ends the command successfully.
  std::string a = answer ? strings::ToLower(strings::TrimSpace(*answer)) : std::string();
  if (a.empty() || a[0] != 'y') return Error();
  return std::nullopt;
}

// The report of stored credentials names where the key went.
Error reportStored(command::Command& cmd, cmdcore::rootFlags& flags, const config::Config& cfg,
                   const std::string& key, const std::string& workspace, bool verified) {
  command::Writer& out = cmd.OutOrStdout();
  // Any storage value other than keyring is reported as the config file; it is read after
  // SaveWorkspaceLogin has run.
  std::string storage = cfg.CredentialStorage == "keyring"
                            ? "OS keyring"
                            : "config file (0600) \u2014 no OS keyring available";
  if (flags.asJSON) {
    nlohmann::json j = {
        {"configured", true},
        {"verified", verified},
        {"workspace_id", workspace},
        {"key", maskCredential(key)},
        {"storage", storage},
        {"config", cfg.Path},
        {"next",
         "With user authorization, discover apps using sanitized management-apps list/get. Ask one question at "
         "a time; select an exact app ID before reviewing changes. A complete helper manifest is not required "
         "for read-only discovery."},
        {"revoke", "Dashboard \u2192 Company \u2192 API Keys (create a new key and run this command again to rotate)"},
    };
    return flags.printJSON(cmd, j);
  }
  command::Text text = "Credentials stored for workspace " + command::Outside(workspace) + " (key " +
                     maskCredential(key) + ").\n";
  text += "  Stored in: " + storage + "\n  Config:    " + command::Outside(cfg.Path) + "\n";
  text += "  Revoke or rotate any time: Dashboard \u2192 " + std::string(kAPIKeysLocation) +
          ", then run this command again.\n";
  text +=
      "Next: with user authorization, use sanitized management-apps list/get to discover apps, then confirm "
      "the exact app and review changes one question at a time.\n";
  return out.Write(text);
}

// The steps run in a fixed order: consent, configuration, environment key, stored-credential
// check, key source, workspace, key prompt, prefix warning, verification, save, report. Each early
// return leaves the stored credentials untouched, because within this flow only SaveWorkspaceLogin
// writes.
Error runSetupCredentials(command::Command& cmd, cmdcore::rootFlags& flags, const credentialsOptions& o) {
  credentialIO& io = credentialWorld();
  command::Writer& out = cmd.OutOrStdout();
  command::Writer& errw = cmd.ErrOrStderr();

  // Consent first; nothing is loaded or read without it.
  if (!o.store) {
    // Checked before the configuration is loaded, so a run without --store reads nothing and fails
    // as a usage error.
    return cmdcore::usageErr(Error(
        "credential storage requires explicit --store consent; the publisher can use the hidden terminal "
        "prompt for local managed setup or the independent helper for process-memory-only provisioning"));
  }
  // The configuration; one that cannot be loaded is a status-10 error.
  auto loaded = flags.loadConfig();
  if (!loaded) return cmdcore::configErr(loaded.error());
  config::Config& cfg = **loaded;

  // A key in the environment wins; nothing to store.
  const config::Credential envCred = config::TierCredential(cfg, "management");
  // Applies only when neither --key nor --with-key supplied a key; an explicit key goes on to be
  // stored even while the environment one is set.
  if (envCred.fromEnv() && o.key.empty() && !o.withKey) return reportEnvironmentKey(cmd, flags, envCred.value);

  // Interactive means a terminal with no key supplied by either flag; it decides whether the
  // guide, the prompts and the replace question appear.
  const bool interactive = io.isTerminal() && !o.withKey && o.key.empty();

  // Credentials already stored.
  if (!cfg.KelvrinAPIKey.empty() && !o.force && o.key.empty() && !o.withKey) {
    // A stored key is only considered when neither --force nor a supplied key asks for
    // replacement; a returned value ends the command here.
    if (auto end = keepStoredCredentials(cmd, flags, cfg, interactive)) return *end;
  }

  // A key given with --key.
  std::string key = trimmed(o.key);
  // The warning goes to standard error, and a failed write is ignored so it never stops the
  // command.
  if (!key.empty()) {
    (void)errw.Write(
        "note: --key puts the key in shell history and process lists; prefer --with-key (stdin) or the hidden "
        "prompt\n");
  }
  // A key read from standard input (--with-key).
  if (o.withKey) {
    // --with-key reads one line of standard input and overrides any --key value, though the --key
    // warning above may already have been printed.
    auto line = io.plainLine(io.stdinFd);
    if (!line) return cmdcore::usageErr(Error::Wrap("--with-key: reading the key from stdin", line.error()));
    key = trimmed(*line);
  } else if (key.empty()) {
    // With no key and no terminal the command fails before any workspace question, since the key
    // could not be asked for later.
    if (!interactive) {
      return cmdcore::usageErr(Error(
          "stdin is not a terminal; the publisher must run kelvrin setup credentials --store --workspace-id "
          "WORKSPACE_ID in a human-controlled terminal without sending the key through model-visible input; "
          "use the independent helper or dashboard if secure local entry is unavailable"));
    }
    std::string guide = "You need two values from the Kelvrin dashboard (you are already signed in there):\n";
    guide += "  1. Workspace ID        \u2014 shown in the key-creation dialog (and under Company)\n";
    guide += "  2. Workspace API Key   \u2014 starts with " + std::string(cmdcore::kWorkspaceKeyPrefix) +
             "; shown ONCE when you create it\n";
    guide += "Create the key at " + std::string(config::kDashboardOrigin) + "  \u2192  " +
             std::string(kAPIKeysLocation) + "\n";
    if (Error err = out.Write(guide)) return err;
    // Opening is attempted unless --no-browser is given; a failure to start the opener is silent,
    // and only a successful start is reported.
    if (!o.noBrowser && io.openURL(config::kDashboardOrigin, flags.env)) {
      if (Error err = out.Write("Opened the dashboard in your browser (use --no-browser to skip).\n")) return err;
    }
    if (Error err = out.Write("\n")) return err;
  }

  // The workspace: --workspace-id, else asked for on a terminal.
  std::string workspace = trimmed(o.workspaceID);
  // Asked only interactively; a failed read leaves the workspace empty, which the check below
  // turns into a usage error.
  if (workspace.empty() && interactive) {
    if (Error err = out.Write("Workspace ID: ")) return err;
    auto line = io.plainLine(io.stdinFd);
    workspace = line ? trimmed(*line) : std::string();
  }
  if (workspace.empty()) {
    return cmdcore::usageErr(Error("--workspace-id is required: the Workspace ID is shown next to the key in the " +
                          std::string(kAPIKeysLocation) + " dialog"));
  }
  // The Workspace ID is a segment of every management path: "." or ".."
  // would address another resource, so it is neither checked nor stored.
  if (Error err = cmdcore::checkPathSegmentValue("workspace-id", workspace)) return cmdcore::usageErr(err);

  // The key, asked for on a terminal.
  if (key.empty() && interactive) {
    // Asked after the workspace, so the workspace question appears first on the terminal.
    if (Error err = out.Write("Workspace API Key (" + std::string(cmdcore::kWorkspaceKeyPrefix) +
                              "\u2026, input hidden): ")) {
      return err;
    }
    // Echo is off for this read, so the line feed the user types is not shown; the write below
    // ends the prompt line, and its failure is ignored.
    auto line = io.secretLine(io.stdinFd);
    (void)out.Write("\n");
    if (!line) return cmdcore::usageErr(Error::Wrap("reading the key", line.error()));
    key = trimmed(*line);
  }
  // Also catches a whitespace-only key and an empty line from --with-key.
  if (key.empty()) return cmdcore::usageErr(Error("no key entered"));

  // A key without the usual prefix is only warned about.
  if (!key.starts_with(cmdcore::kWorkspaceKeyPrefix)) {
    (void)errw.Write("warning: Workspace API keys start with " + textfmt::Quote(cmdcore::kWorkspaceKeyPrefix) +
                     "; this value (" + maskCredential(key) +
                     ") does not \u2014 is it the App Token or S2S token by mistake?\n");
  }

  // The key is checked with the service unless --no-verify.
  if (!o.noVerify) {
    // A failed check becomes a CLI error with code 4 that keeps the cause, and nothing is stored.
    if (Error err = verifyWorkspaceKey(cmd, flags, key, workspace)) {
      return cmdcore::newCliError(4, Error::WithCause("could not verify the key against workspace " + workspace + ": " +
                                                 err.message() + " (use --no-verify to store it anyway)",
                                             err));
    }
  }

  // Stored: in the keyring, or in the file only with --insecure-storage.
  cfg.AllowInsecureStorage = o.insecureStorage;
  // A save failure becomes a configuration error, and the key is not reported as stored.
  if (Error err = cfg.SaveWorkspaceLogin(key, workspace)) {
    return cmdcore::configErr(Error::Wrap("saving credentials", err));
  }

  // verified is true exactly when the check ran, since a failed check has already returned above.
  return reportStored(cmd, flags, cfg, key, workspace, !o.noVerify);
}

}  // namespace

std::unique_ptr<command::Command> newSetupCredentialsCmd(cmdcore::rootFlags& flags, std::string_view name) {
  // The options live in a shared pointer held by the run closure, so the flag variables stay valid
  // after this function returns.
  auto o = std::make_shared<credentialsOptions>();
  auto cmd = std::make_unique<command::Command>(std::string(name));
  cmd->short_help =
      "Store your Workspace ID and Workspace API Key (copied from the dashboard) so the CLI can call the "
      "Management API";
  cmd->long_help = kLong;
  cmd->example =
      "  kelvrin setup credentials --store --workspace-id WORKSPACE_ID --no-browser\n  kelvrin setup "
      "credentials --store";
  // Takes no positional arguments; the key never comes as one.
  cmd->args = command::NoArgs();
  command::FlagSet& f = cmd->Flags();
  f.BoolVar(&o->store, "store", false, "Explicitly consent to saving credentials in the OS keyring");
  f.BoolVar(&o->insecureStorage, "insecure-storage", false,
            "Explicitly permit plaintext config storage if the OS keyring is unavailable (requires --store)");
  f.StringVar(&o->key, "key", "",
              "Workspace API Key (prefer --with-key or the interactive prompt so the key stays out of shell "
              "history)");
  f.BoolVar(&o->withKey, "with-key", false, "Read the Workspace API Key from standard input");
  f.StringVar(&o->workspaceID, "workspace-id", "",
              "Workspace ID from the key-creation dialog (prompted when omitted interactively)");
  f.BoolVar(&o->noBrowser, "no-browser", false, "Do not open the dashboard key page in a browser");
  f.BoolVar(&o->noVerify, "no-verify", false, "Skip the read-only Management API check before storing");
  f.BoolVar(&o->force, "force", false, "Replace credentials that are already stored");
  // Older names of --key and --with-key: the same variables, so the last
  // one given wins.
  f.StringVar(&o->key, "token", "", "Workspace API Key (prefer --with-key or the interactive prompt)");
  f.BoolVar(&o->withKey, "with-token", false, "Read the Workspace API Key from standard input");
  (void)f.MarkHidden("token");
  (void)f.MarkHidden("with-token");
  (void)f.MarkDeprecated("token", "use --key");
  (void)f.MarkDeprecated("with-token", "use --with-key");
  // The root flags are reached through a raw pointer and must outlive the command.
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp, o](command::Command& c, const std::vector<std::string>&) {
    return runSetupCredentials(c, *fp, *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> newLoginCmd(cmdcore::rootFlags& flags) {
  // Built the same way as auth login in the auth group: setup credentials renamed, hidden and
  // deprecated.
  auto cmd = newSetupCredentialsCmd(flags, "login");
  cmd->hidden = true;
  cmd->deprecated = "use `kelvrin setup credentials`";
  return cmd;
}

}  // namespace kelvrin::setup
