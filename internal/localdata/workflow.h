// `kelvrin workflow`: `archive` syncs the four sync resources into the
// local store one after another with a page cap; `status` reports how many
// items the store holds per resource type.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/command/command.h"
#include "internal/localdata/sync_loop.h"

namespace kelvrin::client {
class Client;
}

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::localdata {

// The archive list, in order.
const std::vector<std::string>& archiveResources();

// The world of the workflow commands, replaceable in tests.
struct workflowHooks {
  std::function<Result<client::Client>()> newClient;
  std::function<std::unique_ptr<syncGetter>(const client::Client&, std::string_view resource)>
      getter;
  std::function<std::chrono::system_clock::time_point()> now;
  syncLoopHooks loop;
};

std::unique_ptr<command::Command> newWorkflowCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newWorkflowCmdWithHooks(cmdcore::rootFlags& flags,
                                                          std::shared_ptr<workflowHooks> hooks);

}  // namespace kelvrin::localdata
