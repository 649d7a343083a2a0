// The `iframe` command group: offerwall link and embed generators, the
// opening-parameter validator and the runtime configuration messages.
// Everything here works offline; the token given with --token is printed
// whole in the generated links.
#pragma once

#include <memory>
#include <string>

#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::toolkit {

// The offerwall URL generator. Every call makes an independent command with
// its own flag values; `name` and `description` let other groups mount the
// same generator under another name.
std::unique_ptr<command::Command> newNovelIframeGenerateURLCmd(
    cmdcore::rootFlags& flags, std::string name = "generate-url",
    std::string description = "Generate the Kelvrin web offerwall URL");
// The iframe element generator.
std::unique_ptr<command::Command> newNovelIframeGenerateHTMLCmd(cmdcore::rootFlags& flags);
// Origin-locked postMessage snippets for an offerwall iframe that is open.
std::unique_ptr<command::Command> newNovelIframeRuntimeMessagesCmd(cmdcore::rootFlags& flags);
// Checks opening parameters and lists every problem (always status 0).
std::unique_ptr<command::Command> newNovelIframeValidateParamsCmd(cmdcore::rootFlags& flags);
// The group, as the root adds it.
std::unique_ptr<command::Command> newNovelIframeCmd(cmdcore::rootFlags& flags);

}  // namespace kelvrin::toolkit
