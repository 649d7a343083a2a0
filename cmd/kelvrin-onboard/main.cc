// kelvrin-onboard: validates setup plans, provisions one app with typed
// approvals and verifies implementation evidence.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "internal/onboarding/command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  kelvrin::Error err = kelvrin::onboarding::Command(args, STDIN_FILENO, std::cout, std::cerr);
  std::cout.flush();
  if (err) {
    std::cerr << "Onboarding: " << err.message() << "\n";
    std::cerr.flush();
    return 1;
  }
  return 0;
}
