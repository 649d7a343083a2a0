// The publisher's server-to-server commands: `publisher-offers`, the offers
// available to all users (a command of the root), and the `publisher-users`
// group (a user's profile, a new authentication token for a user, bulk
// import and deletion of users). Every command is a row of the endpoint table.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::endpoints {

std::unique_ptr<command::Command> newPublisherOffersPromotedCmd(cmdcore::rootFlags& flags);

std::unique_ptr<command::Command> newPublisherUsersCmd(cmdcore::rootFlags& flags);

std::unique_ptr<command::Command> newPublisherUsersCreateAuthTokenCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newPublisherUsersImportCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::endpoints
