/*
 * Builds the program's MCP server from its name, the build's version and the agent instructions,
 * and fills a tool registry with the tools of RegisterCodeOrchestrationTools and
 * RegisterLocalDataTools, then one mirrored tool per command of a root command tree.
 */
#include "internal/mcp/register.h"

#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/root.h"
#include "internal/mcp/cmdmirror/cmdmirror.h"
#include "internal/mcp/cmdmirror/runner.h"
#include "internal/mcp/endpoints.h"
#include "internal/mcp/localdata.h"

namespace kelvrin::mcp {

std::unique_ptr<Server> NewServer() {
  return std::make_unique<Server>(ServerInfo{std::string(kServerName),
                                             std::string(buildinfo::Version()),
                                             std::string(Instructions())});
}

void RegisterTools(tool::ToolRegistry& server, std::shared_ptr<const base::Environment> env,
                   std::shared_ptr<const cmdmirror::RunLimits> limits) {
  RegisterCodeOrchestrationTools(server, env);
  RegisterLocalDataTools(server, env);
  cmdcore::rootFlags flags;
  // Copying the environment into the flags before newRootCmd makes the mirrored commands' defaults
  // match what the CLI would pick.
  flags.env = *env;  // option defaults that come from the environment
  std::unique_ptr<command::Command> root = cli::newRootCmd(flags);
  // The path getter captures its own share of env, so it does not depend on this function's frame.
  cmdmirror::RegisterAll(server, root.get(), [env] { return cmdmirror::SiblingCLIPath(*env); }, env,
                         std::move(limits));
}

}  // namespace kelvrin::mcp
