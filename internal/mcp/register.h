// The kelvrin-mcp server as the program creates it: identity, instruction
// text for agents, and every tool.
#pragma once

#include <memory>
#include <string_view>

#include "internal/mcp/cmdmirror/runner.h"
#include "internal/mcp/server.h"

namespace kelvrin::mcp {

inline constexpr std::string_view kServerName = "Kelvrin";

// The built-in instruction text for agents.
std::string_view Instructions();

// A server with the name, the distribution version and the instructions;
// tools only, list-changed notifications off.
std::unique_ptr<Server> NewServer();

// Registers, in this order: kelvrin_search, kelvrin_execute, search, sql,
// context, then one tool per mirrored command of kelvrin's command tree
// (built here, read only). Mirrored runs are bounded by `limits` as they
// are when a call comes (the defaults when null).
// `env` is the program's environment: the tools' settings, the client's
// and the mirrored commands' own environment.
void RegisterTools(tool::ToolRegistry& server, std::shared_ptr<const base::Environment> env,
                   std::shared_ptr<const cmdmirror::RunLimits> limits = nullptr);

}  // namespace kelvrin::mcp
