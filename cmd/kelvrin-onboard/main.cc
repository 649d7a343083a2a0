// kelvrin-onboard: validates setup plans, provisions one app with typed
// approvals and verifies implementation evidence.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "internal/base/environment.h"
#include "internal/onboarding/command.h"
#include "internal/onboarding/terminal.h"
#include "internal/textfmt/controls.h"
#include "internal/textfmt/error_text.h"
#include "internal/textfmt/terminal_guard.h"

// The management interface is served from the dashboard's origin.
#ifndef KELVRIN_ONBOARD_ORIGIN
#define KELVRIN_ONBOARD_ORIGIN "https://dashboard.kelvrin.com"
#endif

namespace {

kelvrin::onboarding::ManagementEndpoint Endpoint([[maybe_unused]] const kelvrin::base::Environment& process) {
  kelvrin::onboarding::ManagementEndpoint endpoint{KELVRIN_ONBOARD_ORIGIN, ""};
#ifdef KELVRIN_ONBOARD_TEST_BUILD
  // The test build (never installed) talks to a test server on loopback
  // whose port and certificate authority are only known at run time.
  if (auto origin = process.Lookup("KELVRIN_ONBOARD_TEST_ORIGIN")) endpoint.origin = *origin;
  if (auto ca = process.Lookup("KELVRIN_ONBOARD_TEST_CA_FILE")) endpoint.ca_file = *ca;
  if (endpoint.origin.rfind("https://127.0.0.1:", 0) != 0) endpoint.origin = "https://127.0.0.1:1";
#endif
  return endpoint;
}

}  // namespace

int main(int argc, char** argv) {
  // Results, prompts and errors quote the management interface's answers:
  // on a terminal their control characters are escaped.
  kelvrin::textfmt::StandardStreamsGuard guard;
  std::vector<std::string> args(argv + 1, argv + argc);
  // The one read of the process environment.
  const kelvrin::base::Environment process = kelvrin::base::Environment::FromProcess();
  const kelvrin::onboarding::ManagementEndpoint endpoint = Endpoint(process);
  kelvrin::onboarding::CommandEnv env;
  env.management = [&endpoint](std::string& key) {
    return kelvrin::onboarding::NewManagementClient(key, endpoint);
  };
  kelvrin::Error err = kelvrin::onboarding::Command(args, STDIN_FILENO, std::cout, std::cerr, env);
  std::cout.flush();
  if (err) {
    std::cerr << "Onboarding: " << kelvrin::textfmt::ErrorText(err, kelvrin::textfmt::StderrIsTerminal())
              << "\n";
    std::cerr.flush();
    // Interrupted at a prompt, and cleaned up after: the program ends by
    // the signal, as it would have there, for the shell that ran it.
    kelvrin::onboarding::EndByPromptInterrupt();
    return 1;
  }
  return 0;
}
