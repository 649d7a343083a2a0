// The `reports` command group: revenue reports of the publisher's account.
// Every command is a row of the endpoint table.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvrin::cli {

struct rootFlags;

std::unique_ptr<command::Command> newReportsCmd(rootFlags& flags);

std::unique_ptr<command::Command> newReportsAppRevenueCmd(rootFlags& flags);
std::unique_ptr<command::Command> newReportsPublisherReportCmd(rootFlags& flags);

}  // namespace kelvrin::cli
