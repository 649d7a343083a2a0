// The command line of kelvrin-onboard: validate, provision, verify, version.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/onboarding/documents.h"
#include "internal/onboarding/management.h"

namespace kelvrin::onboarding {

inline constexpr std::string_view kUsage =
    "Kelvrin onboarding helper\n"
    "  validate --plan kelvrin.setup.json\n"
    "  provision --plan kelvrin.setup.json --state kelvrin.state.json [--adopt-app-id ID]\n"
    "  verify --plan kelvrin.setup.json --evidence kelvrin.evidence.json [--state "
    "kelvrin.state.json]\n"
    "  version\n"
    "Private credentials are accepted only through a human-controlled terminal during provision.";

// What the command takes from the world; tests replace parts of it.
struct CommandEnv {
  // The current time, Unix seconds UTC.
  std::function<int64_t()> now;
  // The program file whose digest the release pin checks.
  std::string executable = "/proc/self/exe";
  // Builds the management client for a key read at the terminal.
  std::function<std::unique_ptr<Management>(std::string& key)> management;
};

// Runs one subcommand. `in` is the descriptor of standard input (the
// terminal for provision). Results go to `out`, prompts to `err`.
Error Command(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& err,
              const CommandEnv& env = CommandEnv());

// Writes the value as JSON indented by two spaces, with a final line break.
Error writeJSON(std::ostream& out, const Value& value);

// The plan's release must be pinned, name this build, and carry the digest
// of the program file.
Error matchInstalledRelease(const Release& release, const std::string& executable);

}  // namespace kelvrin::onboarding
