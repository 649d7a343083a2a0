// The hidden, deprecated `auth` group: older names of the setup credential
// commands, and `auth status` / `auth doctor`, which only look at whether a
// client-tier credential is configured (nothing is verified).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/command/command.h"

namespace kelvrin::config {
struct Config;
}

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::setup {

// Found and source: a legacy auth header or App Token in the configuration
// (source AuthSource, else "config"), else the first credential variable of
// the environment ("env:KELVRIN_APP_TOKEN", "env:KELVRIN_API_KEY",
// "env:KELVRIN_S2S_TOKEN"), else not found.
std::pair<bool, std::string> nativeCredentialSource(const config::Config& cfg);

Error nativeStatus(command::Command& cmd, const cmdcore::rootFlags& flags, const config::Config& cfg, bool localJSON);
Error nativeDoctor(command::Command& cmd, const cmdcore::rootFlags& flags, const config::Config& cfg);

std::unique_ptr<command::Command> newAuthCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newAuthLoginCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newAuthStatusCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::setup
