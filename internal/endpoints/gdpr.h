// The `gdpr` command group: a user's privacy data requests and the export
// files they produce.
// Every command is a row of the endpoint table.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::endpoints {

std::unique_ptr<command::Command> newGdprCmd(cmdcore::rootFlags& flags);

std::unique_ptr<command::Command> newGdprCreateRequestCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newGdprDeleteRequestCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newGdprListRequestsCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::endpoints
