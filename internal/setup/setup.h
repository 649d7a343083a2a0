// The `setup` group: credential commands, the sensitive-cache purge, the
// bundled onboarding guide (`guide`, `checklist`), the two disabled legacy
// provisioning commands (`bootstrap`, `configure-app`) and the fixed
// placement and token guidance.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvrin::cli {

struct rootFlags;

std::unique_ptr<command::Command> newNovelSetupCmd(rootFlags& flags);
std::unique_ptr<command::Command> newSetupGuideCmd(rootFlags& flags);
std::unique_ptr<command::Command> newSetupChecklistCmd(rootFlags& flags);
std::unique_ptr<command::Command> newSetupBootstrapCmd();
std::unique_ptr<command::Command> newSetupConfigureAppCmd();

}  // namespace kelvrin::cli
