// The self-update subsystem's hooks that the entry, Execute and uninstall
// call; the machinery lives in internal/selfupdate.
#include "internal/cli/root.h"
#include "internal/cmdcore/errors.h"
#include "internal/selfupdate/activate.h"
#include "internal/selfupdate/background.h"
#include "internal/selfupdate/managed.h"
#include "internal/textfmt/error_text.h"

namespace kelvrin::cli {

// A missing result from the subsystem means the arguments were an ordinary command line. An error
// is printed after "Error: " and formatted for whether standard error is a terminal. The exit
// status always comes from exitCodeOf.
std::optional<int> RunAutoUpdateHelper(const std::vector<std::string>& args, const base::Environment& env) {
  std::optional<Error> ran = selfupdate::RunAutoUpdateHelper(args, env);
  if (!ran) return std::nullopt;
  if (*ran) {
    command::Writer& err = command::Stderr();
    (void)err.Write("Error: " + textfmt::ErrorText(*ran, err.terminal()) + "\n");
  }
  return cmdcore::exitCodeOf(*ran);
}

void printAutoUpdateDeprecation(command::Writer& w, const base::Environment& env) {
  std::string notice = selfupdate::autoUpdateDeprecationNotice(env);
  // An empty notice writes nothing. A failed write is ignored, because the notice is advisory.
  if (!notice.empty()) (void)w.Write(notice);
}

void runAutoUpdate(const base::Environment& env) { selfupdate::runAutoUpdate(env); }

Error uninstallAutoUpdate(const base::Environment& env) { return selfupdate::uninstallAutoUpdate(env); }

}  // namespace kelvrin::cli
