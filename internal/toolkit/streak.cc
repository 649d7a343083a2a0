/*
 * Builds the `streak` command group: a parent that runs the shared handler for a missing
 * subcommand, holding two fixed leaf commands and `callback-template`, which checks for --url and
 * then returns an error either way, generating nothing.
 */
#include "internal/toolkit/streak.h"

#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/cmdcore/groups.h"
#include "internal/toolkit/helper_payload.h"

namespace kelvrin::toolkit {

std::unique_ptr<command::Command> newNovelStreakCallbackTemplateCmd(cmdcore::rootFlags&) {
  auto cmd = std::make_unique<command::Command>("callback-template");
  cmd->short_help = "Report the unverified promotion callback capability";
  cmd->annotations["mcp:read-only"] = "true";
  // The flag writes through this pointer, and the lambda below captures the shared_ptr by value,
  // so the string lives as long as the run closure does.
  auto url = std::make_shared<std::string>();
  cmd->Flags().StringVar(url.get(), "url", "", "Publisher callback endpoint URL");
  cmd->run = [url](command::Command&, const std::vector<std::string>&) -> Error {
    // An empty --url, including one that was never given, becomes a usage error before the
    // capability message is reached.
    if (url->empty()) return cmdcore::usageErr(Error("--url is required"));
    // Any non-empty URL still ends in an error, so this command never produces output on success.
    return Error(
        "HUMAN_ACTION_REQUIRED: promotion callback macros and reward semantics are not verified for V1; no "
        "callback template or hash is generated");
  };
  return cmd;
}

std::unique_ptr<command::Command> newNovelStreakCmd(cmdcore::rootFlags& flags) {
  auto group = std::make_unique<command::Command>("streak");
  group->short_help = "streak subcommands: callback-template";
  group->annotations["mcp:read-only"] = "true";
  group->run = cmdcore::parentNoSubcommandRunE(&flags);
  group->AddCommand(newFixedLeafCmd(flags, "streak", "checklist"));
  group->AddCommand(newNovelStreakCallbackTemplateCmd(flags));
  group->AddCommand(newFixedLeafCmd(flags, "streak", "dashboard-guide"));
  return group;
}

}  // namespace kelvrin::toolkit
