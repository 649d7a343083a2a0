// The self-update subsystem's hooks as this build needs them. The build
// carries no update settings, so no executable counts as a managed
// installation: there is never a deprecation notice or a background check,
// and uninstalling the installation always reports that it is not managed.
#include "internal/cli/root.h"
#include "internal/config/config.h"

namespace kelvrin::cli {

bool RunAutoUpdateHelper(const std::vector<std::string>& args) {
  if (args.size() == 1) {
    const std::string& verb = args[0];
    if (verb == "__kelvrin_remove_default_data") {
      (void)config::RemoveDefaultData();
      return true;
    }
    // No managed installation to check or uninstall in this build.
    if (verb == "__kelvrin_uninstall" || verb == "__kelvrin_check_update") return true;
  }
  if ((args.size() == 2 || args.size() == 3) && args[0] == "__kelvrin_apply_update") return true;
  return false;
}

void printAutoUpdateDeprecation(command::Writer&) {}

void runAutoUpdate() {}

Error uninstallAutoUpdate() { return Error("this executable is not an kelvrin-managed installation"); }

}  // namespace kelvrin::cli
