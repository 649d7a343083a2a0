// The `offers` command group: the games and offers available to one of
// the publisher's users, the user's offer history, and the user's mobile
// advertising identifier.
// Every command is a row of the endpoint table.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvrin::cli {

struct rootFlags;

std::unique_ptr<command::Command> newOffersCmd(rootFlags& flags);

std::unique_ptr<command::Command> newOffersHistoryCmd(rootFlags& flags);
std::unique_ptr<command::Command> newOffersHistoryDetailsCmd(rootFlags& flags);
std::unique_ptr<command::Command> newOffersListCmd(rootFlags& flags);
std::unique_ptr<command::Command> newOffersStoreAdvertisingIdCmd(rootFlags& flags);

}  // namespace kelvrin::cli
