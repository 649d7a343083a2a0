// The `apps` command group: the app's leaderboard and settings.
// Every command is a row of the endpoint table.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvrin::cli {

struct rootFlags;

std::unique_ptr<command::Command> newAppsCmd(rootFlags& flags);

std::unique_ptr<command::Command> newAppsLeaderboardCmd(rootFlags& flags);
std::unique_ptr<command::Command> newAppsSettingsCmd(rootFlags& flags);

}  // namespace kelvrin::cli
