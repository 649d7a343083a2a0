// kelvrin for the end-to-end tests of self-update: the program's own entry,
// with the background updater's settings taken from the environment.
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/cli/root.h"
#include "internal/cmdcore/errors.h"
#include "internal/selfupdate/settings.h"

#ifndef KELVRIN_UPDATE_TEST_BUILD
#error "test build only"
#endif

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  kelvrin::selfupdate::BuildSettings s = kelvrin::selfupdate::Settings();
  s.autoUpdateVersion = Env("KELVRIN_TEST_AUTO_UPDATE_VERSION");
  s.autoUpdatePublicKey = Env("KELVRIN_TEST_AUTO_UPDATE_PUBLIC_KEY");
  s.autoUpdateOwnershipID = Env("KELVRIN_TEST_AUTO_UPDATE_OWNERSHIP_ID");
  kelvrin::selfupdate::OverrideBuildSettings(s);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (kelvrin::cli::RunAutoUpdateHelper(args)) return 0;
  return kelvrin::cmdcore::exitCodeOf(kelvrin::cli::Execute(args));
}
