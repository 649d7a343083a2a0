// The self-update subsystem's hooks that the entry, Execute and uninstall
// call; the machinery lives in internal/selfupdate.
#include "internal/cli/root.h"
#include "internal/selfupdate/activate.h"
#include "internal/selfupdate/managed.h"

namespace kelvrin::cli {

bool RunAutoUpdateHelper(const std::vector<std::string>& args, const base::Environment& env) {
  return selfupdate::RunAutoUpdateHelper(args, env);
}

void printAutoUpdateDeprecation(command::Writer& w, const base::Environment& env) {
  std::string notice = selfupdate::autoUpdateDeprecationNotice(env);
  if (!notice.empty()) (void)w.Write(notice);
}

void runAutoUpdate(const base::Environment& env) { selfupdate::runAutoUpdate(env); }

Error uninstallAutoUpdate(const base::Environment& env) { return selfupdate::uninstallAutoUpdate(env); }

}  // namespace kelvrin::cli
