// The `offers` command group: the games and offers available to one of
// the publisher's users, the user's offer history, and the user's mobile
// advertising identifier.
// Every command is a row of the endpoint table.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::endpoints {

std::unique_ptr<command::Command> newOffersCmd(cmdcore::rootFlags& flags);

std::unique_ptr<command::Command> newOffersHistoryCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newOffersHistoryDetailsCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newOffersListCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newOffersStoreAdvertisingIdCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::endpoints
