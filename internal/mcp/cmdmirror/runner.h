// Running a mirrored command: locating kelvrin, turning a tool call's
// arguments into the child's argument list (argv only, never a shell line),
// running it with captured output, and shaping the result.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/environment.h"
#include "internal/base/error.h"
#include "internal/cliutil/context.h"
#include "internal/mcp/tool/tool.h"

namespace kelvrin::mcp::cmdmirror {

// Argument names that never become options of the child's command line.
bool isReservedArgName(std::string_view name);

// The path of kelvrin: beside the running executable, else
// KELVRIN_CLI_PATH, else the first executable kelvrin on the PATH of `env`.
Result<std::string> SiblingCLIPath(const base::Environment& env);
std::vector<std::string> siblingCLICandidates(std::string_view os, std::string_view exe);

std::vector<std::string> cliArgsFromMCP(const nlohmann::json& arguments);
std::vector<std::string> cliArgsForCommand(const nlohmann::json& arguments,
                                           const std::vector<std::string>& path);
std::vector<std::string> SplitShellArgs(std::string_view text);
// The name of the first parameter whose name or text (at any depth) holds a
// NUL character, which no command-line argument can carry; nothing when
// none does.
std::optional<std::string> nulParameter(const nlohmann::json& arguments);

// Bounds of one run. Some commands (tail) follow until they are stopped, so
// every run has a time limit, and the output kept in memory is capped.
struct RunLimits {
  // The longest a run may take; zero or less for no limit.
  std::chrono::nanoseconds time_limit = std::chrono::minutes(5);
  // Bytes kept of each output stream; the rest is read and dropped.
  std::size_t max_output = 4u << 20;
};

// Runs the program with the arguments (standard input empty, both output
// streams captured) in a process group of its own. Cancelling the context
// or passing the time limit kills the whole group; so does the end of the
// run, so that nothing the command started outlives it. Gives standard
// output when the child exits with status 0, followed by a note when the
// output was cut.
// The child's environment is `env`, entry for entry.
Result<std::string> RunCLICommand(const cliutil::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args, const base::Environment& env,
                                  const RunLimits& limits = {});

// Kills the process group of every run still going (the last step of a
// shutdown, for runs whose threads did not get to it themselves). A child
// is listed in the same step as it is started, so none is missed; one
// started after this call is killed at once.
void KillRunningCommands();
// Lets runs go on again after KillRunningCommands (for tests).
void AllowRunningCommandsAgain();

// The handler of one mirrored tool.
tool::ToolResult shellOutToCLI(const std::vector<std::string>& path, const Result<std::string>& program,
                         const cliutil::Context& ctx, const nlohmann::json& arguments,
                         const base::Environment& env, const RunLimits& limits = {});

}  // namespace kelvrin::mcp::cmdmirror
