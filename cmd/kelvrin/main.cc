// The entry of kelvrin: the self-update subsystem's hidden verbs first, then
// the command tree. The exit status is the one the error carries.
#include <string>
#include <vector>

#include "internal/base/allocator.h"
#include "internal/base/environment.h"
#include "internal/cli/root.h"
#include "internal/cmdcore/errors.h"
#include "internal/textfmt/terminal_guard.h"

int main(int argc, char** argv) {
  // Every run does its work and ends; a sync reuses what each batch frees.
  kelvrin::base::KeepFreedMemoryForReuse();
  // Text written through std::cout and std::cerr (the client's notes and
  // dry-run echo) meets the same terminal filter as the command writers.
  kelvrin::textfmt::StandardStreamsGuard guard;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The one read of the process environment; everything below gets it
  // from here.
  const kelvrin::base::Environment env = kelvrin::base::Environment::FromProcess();
  if (auto status = kelvrin::cli::RunAutoUpdateHelper(args, env)) return *status;
  return kelvrin::cmdcore::exitCodeOf(kelvrin::cli::Execute(args, env));
}
