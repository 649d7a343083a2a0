// The command mirror: turns the user-facing commands of kelvrin into MCP
// tools without a hand-written list. The server builds kelvrin's command
// tree in its own process, and RegisterAll walks it and registers one tool
// per visible command that has a run function and is neither an API
// endpoint command nor a framework command (or below one). A tool's
// parameters are the command's flags; calling it runs kelvrin as a child
// process (runner.h). Nothing of the tree is ever executed in the server.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/command/command.h"
#include "internal/mcp/cmdmirror/runner.h"
#include "internal/mcp/tool/tool.h"

namespace kelvrin::mcp::cmdmirror {

// Finds the kelvrin program: its path or the error of the last lookup step.
using Locator = std::function<Result<std::string>()>;

enum class CommandClass { kHidden, kEndpoint, kFramework, kMirror };

CommandClass classify(const command::Command* cmd);
bool isTopLevelFrameworkCommand(const command::Command& cmd);

// KELVRIN_MCP_TOOLSETS as a set of lower-cased top-level names; nothing when
// unset, blank, "all" or without any name.
std::optional<std::set<std::string>> selectedToolsets();

// "setup guide" -> setup_guide.
std::string toolNameForPath(const std::vector<std::string>& path);

std::vector<tool::ToolParam> toolOptionsForFlags(command::Command& cmd);
tool::ToolParam toolOptionForFlag(const command::Flag& flag);
std::string flagDescription(const command::Flag& flag);

// True when the usage line declares positional arguments (<x> or [x]).
bool usageDeclaresPositionals(std::string_view use);

// Visits the command's children in name order, depth first, skipping
// hidden subtrees and not descending into framework commands.
void walk(command::Command& cmd, const std::vector<std::string>& path,
          const std::function<void(command::Command&, const std::vector<std::string>&)>& visit);

// Registers the tools of the tree below `root` (nothing when it is null),
// then those of the sanitised management reads (management-apps list, get
// and config-fields) when the tree has them. Every run is bounded by
// `limits` as they are when the call comes (the defaults when null).
// `env` chooses the toolsets (KELVRIN_MCP_TOOLSETS) and is the environment
// of every run.
void RegisterAll(tool::ToolRegistry& server, command::Command* root, const Locator& locator,
                 std::shared_ptr<const base::Environment> env, std::shared_ptr<const RunLimits> limits = nullptr);

}  // namespace kelvrin::mcp::cmdmirror
