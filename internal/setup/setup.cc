/*
 * Builds the setup command tree. guide prints the bundled start guide, either raw or inside the
 * onboarding reference as JSON. checklist emits that reference together with the managed access
 * steps and a fixed text. bootstrap and configure-app still accept their flags but always return a
 * usage error and change nothing. newNovelSetupCmd attaches these commands, the credential and
 * purge commands, and up to two fixed guide leaves. Run lambdas hold a pointer to rootFlags, so
 * the flags must outlive every command built here.
 */
#include "internal/setup/setup.h"

#include <nlohmann/json.hpp>

#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/cmdcore/groups.h"
#include "internal/setup/credentials.h"
#include "internal/setup/onboarding_ref.h"
#include "internal/setup/purge.h"
#include "internal/toolkit/helper_payload.h"

namespace kelvrin::setup {

namespace {

// The fixed guidance that checklist places under the "text" key of its payload.
constexpr const char* kChecklistText =
    "Read kelvrin setup guide and inspect the project first. For user-authorized local managed setup, ask one "
    "question at a time: Workspace ID, secure Management access, then list --all --with-names and show app "
    "names/IDs plus Create new. After selection, ask separately about demand formats, currency name and base "
    "currency units per 1 USD. Show observed defaults for confirmation; skip only explicit publisher choices. "
    "Read the exact public api.client.token from the selected app when available and use management-apps "
    "config-fields for reviewed setting labels/categories. The publisher enters the key only in the hidden setup "
    "credentials --store terminal prompt; an authorized agent then uses sanitized management-apps list/get with "
    "the CLI resolving its OS-keyring credential. Private values must never enter chat or model-visible tool "
    "input. Hidden input is not isolation from an unrestricted same-user agent. A complete helper manifest is "
    "not required for read-only discovery. Review authorized changes, preserve unspecified settings, read back "
    "results and reconcile uncertain writes. Backend, durable wallet and callbacks remain mandatory.";

}  // namespace

std::unique_ptr<command::Command> newSetupGuideCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("guide");
  cmd->short_help = "Print the bundled canonical onboarding workflow";
  cmd->long_help = "Prints onboarding/START.md from this exact build; no remote guide overrides it.";
  cmd->annotations["mcp:read-only"] = "true";
  cmd->args = command::NoArgs();
  // The lambda keeps a pointer rather than a copy, so asJSON is read when the command runs, after
  // flag parsing has set it.
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp](command::Command& c, const std::vector<std::string>&) -> Error {
    if (fp->asJSON) {
      nlohmann::json ref = OnboardingReference();
      // In JSON mode the guide text is added as "content" next to the reference fields, and the
      // same bytes are written as-is otherwise.
      ref["content"] = std::string(assets::StartGuide());
      return fp->printJSON(c, ref);
    }
    return c.OutOrStdout().Write(assets::StartGuide());
  };
  return cmd;
}

std::unique_ptr<command::Command> newSetupChecklistCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("checklist");
  cmd->short_help = "Show the canonical onboarding stages and matching guide";
  cmd->annotations["mcp:read-only"] = "true";
  cmd->args = command::NoArgs();
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [fp](command::Command& c, const std::vector<std::string>&) -> Error {
    toolkit::helperPayload p = OnboardingReference();
    // The five managed access steps, in the order the publisher goes through them.
    p["managed_access_sequence"] = {"inspect project", "confirm Workspace ID",
                                    "publisher configures secure Management access",
                                    "discover and select exact app", "review authorized changes and verify results"};
    p["text"] = kChecklistText;
    return toolkit::emitHelper(c, *fp, p);
  };
  return cmd;
}

std::unique_ptr<command::Command> newSetupBootstrapCmd() {
  // Shared pointers captured by run keep the addresses passed to StringVar valid for as long as
  // the command exists.
  auto appName = std::make_shared<std::string>();
  auto appUUID = std::make_shared<std::string>();
  auto cmd = std::make_unique<command::Command>("bootstrap");
  cmd->short_help = "Legacy provisioning is disabled; use the reviewed onboarding helper";
  cmd->args = command::NoArgs();
  cmd->Flags().StringVar(appName.get(), "app-name", "", "Legacy name selector (provisioning disabled)");
  cmd->Flags().StringVar(appUUID.get(), "app-uuid", "", "Existing app UUID (use in the onboarding manifest)");
  // Whatever flags are given, the result is a usage error saying that nothing was created or
  // changed.
  cmd->run = [appName, appUUID](command::Command&, const std::vector<std::string>&) -> Error {
    return cmdcore::usageErr(Error(
        "HUMAN_ACTION_REQUIRED: legacy app provisioning is disabled; select an existing app in the dashboard or "
        "run kelvrin-onboard provision with a reviewed setup manifest. No app was created or changed"));
  };
  return cmd;
}

std::unique_ptr<command::Command> newSetupConfigureAppCmd() {
  struct opts {
    std::vector<std::string> demand;
    std::string currencyName;
    int currencyFactor = 0;
    std::string defaultTab, workspaceUUID, appUUID;
  };
  // Shared for the same reason as in bootstrap: the flag destinations must live as long as the run
  // lambda that owns the command.
  auto o = std::make_shared<opts>();
  auto cmd = std::make_unique<command::Command>("configure-app");
  cmd->short_help = "Legacy financial configuration is disabled pending verified reward semantics";
  cmd->long_help =
      "Use the dashboard to review conversion, rounding and reward share. The reviewed onboarding helper handles "
      "explicitly approved non-financial changes. This legacy command does not write settings.";
  cmd->args = command::ArbitraryArgs();
  command::FlagSet& f = cmd->Flags();
  f.StringSliceVar(&o->demand, "demand", {},
                   "Demand formats to enable: offers, surveys, or offers,surveys (others are disabled)");
  f.StringVar(&o->currencyName, "currency-name", "",
              "Currency name shown to users (e.g. Coins, Points, Gems, Credits, or your own)");
  f.IntVar(&o->currencyFactor, "currency-factor", 0, "How many currency units equal 1 USD (e.g. 100, 1000, 10)");
  f.StringVar(&o->defaultTab, "default-tab", "",
              "Tab the offerwall opens on: offers or surveys (default: first enabled format)");
  f.StringVar(&o->workspaceUUID, "workspace-uuid", "", "Workspace UUID (defaults to bootstrapped value)");
  f.StringVar(&o->appUUID, "app-uuid", "", "App UUID (defaults to bootstrapped value)");
  (void)f.MarkRequired("demand");
  (void)f.MarkRequired("currency-name");
  (void)f.MarkRequired("currency-factor");
  // The run ignores every option and always returns a usage error stating that no settings were
  // changed.
  cmd->run = [o](command::Command&, const std::vector<std::string>&) -> Error {
    return cmdcore::usageErr(Error(
        "HUMAN_ACTION_REQUIRED: automated currency-factor writes are disabled until base/effective reward "
        "semantics are verified. Review currency, rounding and reward share in the dashboard; use kelvrin-onboard "
        "provision for reviewed non-financial configuration changes. No settings were changed"));
  };
  return cmd;
}

std::unique_ptr<command::Command> newNovelSetupCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("setup");
  cmd->short_help = "setup subcommands: credentials, status, checklist, bootstrap, configure-app";
  cmd->annotations["mcp:read-only"] = "true";
  // The parent has no action of its own, so a run without a subcommand goes to the shared handler
  // built from the root flags.
  cmd->run = cmdcore::parentNoSubcommandRunE(&flags);
  cmd->AddCommand(newSetupCredentialsCmd(flags));
  cmd->AddCommand(newSetupStatusCmd(flags));
  cmd->AddCommand(newSetupClearCredentialsCmd(flags));
  cmd->AddCommand(newSetupPurgeSensitiveCacheCmd(flags));
  cmd->AddCommand(newSetupSetTokenCmd(flags));
  cmd->AddCommand(newSetupGuideCmd(flags));
  cmd->AddCommand(newSetupChecklistCmd(flags));
  cmd->AddCommand(newSetupBootstrapCmd());
  cmd->AddCommand(newSetupConfigureAppCmd());
  // Each fixed leaf is attached only when newFixedLeafCmd returns a command. A null result leaves
  // the group without that entry.
  if (auto leaf = toolkit::newFixedLeafCmd(flags, "setup", "placement-guide")) cmd->AddCommand(std::move(leaf));
  if (auto leaf = toolkit::newFixedLeafCmd(flags, "setup", "token-guide")) cmd->AddCommand(std::move(leaf));
  return cmd;
}

}  // namespace kelvrin::setup
