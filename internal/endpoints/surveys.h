// The `surveys` command group: the surveys available to one of the
// publisher's users and the click flow through one of them (open, follow,
// answer, skip, leave, rate).
// Every command is a row of the endpoint table.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvrin::cli {

struct rootFlags;

std::unique_ptr<command::Command> newSurveysCmd(rootFlags& flags);

std::unique_ptr<command::Command> newSurveysCreateClickCmd(rootFlags& flags);
std::unique_ptr<command::Command> newSurveysGetClickCmd(rootFlags& flags);
std::unique_ptr<command::Command> newSurveysListCmd(rootFlags& flags);
std::unique_ptr<command::Command> newSurveysOpenClickCmd(rootFlags& flags);
std::unique_ptr<command::Command> newSurveysReconciliationCountCmd(rootFlags& flags);
std::unique_ptr<command::Command> newSurveysUpdateClickCmd(rootFlags& flags);

}  // namespace kelvrin::cli
