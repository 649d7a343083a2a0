// The run function of command groups invoked without a subcommand.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/cmdcore/groups.h"
#include "internal/jsontext/json.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::cmdcore {

// When dryRunOK(flags) holds, the run succeeds at once. Otherwise people get help, and --json gets
// one JSON line followed by a usage error with status 2.
command::RunFunc parentNoSubcommandRunE(rootFlags* flags) {
  return [flags](command::Command& cmd, const std::vector<std::string>&) -> Error {
    if (dryRunOK(flags)) return Error();
    if (flags == nullptr || !flags->asJSON) return cmd.Help();

    // IsAvailableCommand drops hidden and deprecated children and empty groups. The help command
    // is skipped by name, and sorting keeps the list order fixed.
    std::vector<std::string> names;
    for (command::Command* sub : cmd.Commands()) {
      if (!sub->IsAvailableCommand()) continue;
      if (sub->Name() == "help") continue;
      names.push_back(sub->Name());
    }
    std::sort(names.begin(), names.end());
    jsontext::Json rec = jsontext::Json::object();
    rec["error"] = "subcommand required";
    rec["valid_subcommands"] = names;
    // The record goes to standard output before the failure, so machine readers get it even though
    // the command fails. A failed write is returned in place of the usage error.
    if (Error err = cmd.OutOrStdout().Write(jsontext::Encode(rec) + "\n")) return err;
    return usageErr(Error("subcommand required for " + textfmt::Quote(cmd.CommandPath())));
  };
}

}  // namespace kelvrin::cmdcore
