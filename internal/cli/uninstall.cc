// `kelvrin uninstall`: removes a managed installation, then the credentials,
// configuration and local data. Without --confirm it only says so.
#include "internal/cli/root.h"
#include "internal/config/config.h"

namespace kelvrin::cli {

std::unique_ptr<command::Command> newUninstallCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("uninstall");
  cmd->short_help = "Uninstall kelvrin and remove its local data";
  cmd->args = command::NoArgs();
  auto confirm = std::make_shared<bool>(false);
  cmd->Flags().BoolVar(confirm.get(), "confirm", false,
                       "Confirm removal of credentials, configuration, and local data");
  const base::Environment* env = &flags.env;
  cmd->run = [confirm, env](command::Command& c, const std::vector<std::string>&) -> Error {
    command::Writer& out = c.OutOrStdout();
    if (!*confirm) {
      return out.Write(
          "This removes the kelvrin command, its credentials, configuration, and local data.\n"
          "Run `kelvrin uninstall --confirm` to continue.\n");
    }
    // The installation first: when it is not ours to remove, nothing is.
    if (Error err = uninstallAutoUpdate(*env)) return err;
    if (Error err = config::RemoveDefaultData(*env)) return Error::Wrap("removing local data", err);
    return out.Write("kelvrin has been uninstalled.\n");
  };
  return cmd;
}

}  // namespace kelvrin::cli
