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

void RegisterTools(tool::ToolRegistry& server, std::shared_ptr<const cmdmirror::RunLimits> limits) {
  RegisterCodeOrchestrationTools(server);
  RegisterLocalDataTools(server);
  cmdcore::rootFlags flags;
  std::unique_ptr<command::Command> root = cli::newRootCmd(flags);
  cmdmirror::RegisterAll(server, root.get(), &cmdmirror::SiblingCLIPath, std::move(limits));
}

}  // namespace kelvrin::mcp
