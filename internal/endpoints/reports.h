// The `reports` command group: revenue reports of the publisher's account.
// Every command is a row of the endpoint table.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::endpoints {

std::unique_ptr<command::Command> newReportsCmd(cmdcore::rootFlags& flags);

std::unique_ptr<command::Command> newReportsAppRevenueCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newReportsPublisherReportCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::endpoints
