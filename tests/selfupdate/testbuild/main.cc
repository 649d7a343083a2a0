// kelvrin for the end-to-end tests of self-update: the program's own entry,
// with the background updater's settings taken from the environment.
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "internal/base/environment.h"
#include "internal/cli/root.h"
#include "internal/cmdcore/errors.h"
#include "internal/selfupdate/background.h"
#include "internal/selfupdate/settings.h"

#ifndef KELVRIN_UPDATE_TEST_BUILD
#error "test build only"
#endif

int main(int argc, char** argv) {
  const kelvrin::base::Environment env = kelvrin::base::Environment::FromProcess();
  kelvrin::selfupdate::BuildSettings s = kelvrin::selfupdate::Settings();
  s.autoUpdateVersion = env.Get("KELVRIN_TEST_AUTO_UPDATE_VERSION");
  s.autoUpdatePublicKey = env.Get("KELVRIN_TEST_AUTO_UPDATE_PUBLIC_KEY");
  s.autoUpdateOwnershipID = env.Get("KELVRIN_TEST_AUTO_UPDATE_OWNERSHIP_ID");
  kelvrin::selfupdate::OverrideBuildSettings(s);
  // A check stopped where it found a check due, before it takes the lock:
  // it says so on standard error and goes on once standard input ends.
  if (env.Get("KELVRIN_TEST_PAUSE_BEFORE_LOCK") == "1") {
    kelvrin::selfupdate::beforeAutoUpdateLock = [] {
      std::cerr << "paused before the lock" << std::endl;
      std::cin.ignore(std::numeric_limits<std::streamsize>::max());
    };
  }

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto status = kelvrin::cli::RunAutoUpdateHelper(args, env)) return *status;
  return kelvrin::cmdcore::exitCodeOf(kelvrin::cli::Execute(args, env));
}
