// The `surveys` command group: the surveys available to one of the
// publisher's users and the click flow through one of them (open, follow,
// answer, skip, leave, rate).
// Every command is a row of the endpoint table.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::endpoints {

std::unique_ptr<command::Command> newSurveysCmd(cmdcore::rootFlags& flags);

std::unique_ptr<command::Command> newSurveysCreateClickCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newSurveysGetClickCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newSurveysListCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newSurveysOpenClickCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newSurveysReconciliationCountCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newSurveysUpdateClickCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::endpoints
