// The self-update subsystem's hooks that the entry, Execute and uninstall
// call; the machinery lives in internal/selfupdate.
#include "internal/cli/root.h"
#include "internal/selfupdate/activate.h"
#include "internal/selfupdate/managed.h"

namespace kelvrin::cli {

bool RunAutoUpdateHelper(const std::vector<std::string>& args) { return selfupdate::RunAutoUpdateHelper(args); }

void printAutoUpdateDeprecation(command::Writer& w) {
  std::string notice = selfupdate::autoUpdateDeprecationNotice();
  if (!notice.empty()) (void)w.Write(notice);
}

void runAutoUpdate() { selfupdate::runAutoUpdate(); }

Error uninstallAutoUpdate() { return selfupdate::uninstallAutoUpdate(); }

}  // namespace kelvrin::cli
