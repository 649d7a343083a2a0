// The `streak` command group: how to switch on the 7-Day Streak promotion
// in the dashboard and which callback parameter marks promotion callbacks.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::toolkit {

// Promotion callback templates are not offered in this release: with a URL
// the command fails with a HUMAN_ACTION_REQUIRED error (status 1); without
// one it is a usage error.
std::unique_ptr<command::Command> newNovelStreakCallbackTemplateCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newNovelStreakCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::toolkit
