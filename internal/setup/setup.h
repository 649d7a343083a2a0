// The `setup` group: credential commands, the sensitive-cache purge, the
// bundled onboarding guide (`guide`, `checklist`), the two disabled legacy
// provisioning commands (`bootstrap`, `configure-app`) and the fixed
// placement and token guidance.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::setup {

std::unique_ptr<command::Command> newNovelSetupCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newSetupGuideCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newSetupChecklistCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newSetupBootstrapCmd();
std::unique_ptr<command::Command> newSetupConfigureAppCmd();

}  // namespace kelvrin::setup
