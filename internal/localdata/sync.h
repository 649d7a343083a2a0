// `kelvrin sync`: the syncable resources copied into the local store by a
// small pool of workers, one page loop (sync_loop.h) per resource, with one
// line per resource, a summary, and an exit status by the exit policy.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The four sync resources, in table order.
const std::vector<std::string>& syncResourceNames();
// The tier of a sync resource; "" for any other word.
std::string_view syncResourceTier(std::string_view resource);

Result<syncUserParams> parseSyncUserParams(const std::vector<std::string>& params,
                                           const std::vector<std::string>& resourceParams,
                                           const std::vector<std::string>& globalParams);
Result<syncParamMap> parseSyncKVFlags(const std::vector<std::string>& values,
                                      std::string_view flagName);
Error validateResourceNames(const syncUserParams& params, const std::vector<std::string>& known);
Result<std::chrono::system_clock::time_point> parseSinceDuration(
    std::string_view text,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The client bound to the resource's tier; unchanged for other words.
client::Client syncClientForResource(const client::Client& c, std::string_view resource);

// What the run takes from the world, replaceable in tests: the getter of
// each job, the clocks and the page loop's hooks. (KELVRIN_VERIFY and
// KELVRIN_DOGFOOD come from the root flags' environment.)
struct syncRunHooks {
  // Default: a clientSyncGetter of the tier-bound client.
  std::function<std::unique_ptr<syncGetter>(const client::Client&, std::string_view resource)>
      getter;
  std::function<std::chrono::steady_clock::time_point()> steadyNow;
  std::function<std::chrono::system_clock::time_point()> now;
  // The number of workers the run started (tests).
  std::function<void(int)> onWorkers;
  // The client the run uses instead of rootFlags::newClient (tests).
  std::function<Result<client::Client>()> newClient;
};

std::unique_ptr<command::Command> newSyncCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newSyncCmdWithHooks(cmdcore::rootFlags& flags,
                                                      std::shared_ptr<syncRunHooks> hooks);

}  // namespace kelvrin::localdata
