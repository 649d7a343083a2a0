// Running a mirrored command: locating kelvrin, turning a tool call's
// arguments into the child's argument list (argv only, never a shell line),
// running it with captured output, and shaping the result.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/cliutil/context.h"
#include "internal/mcp/tool.h"

namespace kelvrin::mcp::cmdmirror {

// Argument names that never become options of the child's command line.
bool isReservedArgName(std::string_view name);

// The path of kelvrin: beside the running executable, else
// $KELVRIN_CLI_PATH, else the first executable kelvrin on $PATH.
Result<std::string> SiblingCLIPath();
std::vector<std::string> siblingCLICandidates(std::string_view os, std::string_view exe);

std::vector<std::string> cliArgsFromMCP(const nlohmann::json& arguments);
std::vector<std::string> cliArgsForCommand(const nlohmann::json& arguments,
                                           const std::vector<std::string>& path);
std::vector<std::string> SplitShellArgs(std::string_view text);

// Runs the program with the arguments (standard input empty, both output
// streams captured); cancelling the context kills the child. Gives standard
// output when the child exits with status 0.
Result<std::string> RunCLICommand(const cliutil::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args);

// The handler of one mirrored tool.
ToolResult shellOutToCLI(const std::vector<std::string>& path, const Result<std::string>& program,
                         const cliutil::Context& ctx, const nlohmann::json& arguments);

}  // namespace kelvrin::mcp::cmdmirror
