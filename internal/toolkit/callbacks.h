// The `callbacks` command group: everything a publisher needs to receive
// server-to-server callbacks (reference lists, URL templates, URL
// preparation and lookup, fixture signing, the endpoint template and the
// callback test request), plus the small guidance commands that build their
// payload when they run. None of the guidance commands reads credentials or
// touches the network.
#pragma once

#include <memory>
#include <string>
#include <nlohmann/json_fwd.hpp>

#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::toolkit {

// The group with its 23 subcommands in their fixed order.
std::unique_ptr<command::Command> newNovelCallbacksCmd(cmdcore::rootFlags& flags);

// A URL template command (`--url`): general-template and
// reconciliation-template print the general reward callback URL for the
// endpoint; every other name fails as an unverified recipe.
std::unique_ptr<command::Command> simpleURLTemplateCmd(std::string name, std::string description,
                                                       cmdcore::rootFlags& flags);

std::unique_ptr<command::Command> newNovelCallbacksParamsListCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newNovelCallbacksCustomParamsCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newNovelCallbacksAdvancedSchemaCmd(cmdcore::rootFlags& flags);

// The macro parameters by category (mandatory, general, offer, survey, ban),
// built on each call.
nlohmann::json callbackParamsByCategory();

}  // namespace kelvrin::toolkit
