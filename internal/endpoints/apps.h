// The `apps` command group: the app's leaderboard and settings.
// Every command is a row of the endpoint table.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::endpoints {

std::unique_ptr<command::Command> newAppsCmd(cmdcore::rootFlags& flags);

std::unique_ptr<command::Command> newAppsLeaderboardCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newAppsSettingsCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::endpoints
