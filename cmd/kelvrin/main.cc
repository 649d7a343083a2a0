// The entry of kelvrin: the self-update subsystem's hidden verbs first, then
// the command tree. The exit status is the one the error carries.
#include <string>
#include <vector>

#include "internal/cli/root.h"
#include "internal/cmdcore/errors.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (kelvrin::cli::RunAutoUpdateHelper(args)) return 0;
  return kelvrin::cli::exitCodeOf(kelvrin::cli::Execute(args));
}
