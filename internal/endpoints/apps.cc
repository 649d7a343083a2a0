// The `apps` group and its commands, built from the endpoint table.
#include "internal/endpoints/apps.h"

#include <string>
#include <string_view>

#include "internal/endpoints/endpoint.h"

namespace kelvrin::endpoints {

namespace {

std::unique_ptr<command::Command> appsCmd(std::string_view name, cmdcore::rootFlags& flags) {
  const EndpointDef* def = findEndpoint(std::string("apps.") + std::string(name));
  if (def == nullptr) return nullptr;  // only when the table lost a row
  return newEndpointCmd(*def, flags);
}

}  // namespace

std::unique_ptr<command::Command> newAppsLeaderboardCmd(cmdcore::rootFlags& flags) {
  return appsCmd("leaderboard", flags);
}
std::unique_ptr<command::Command> newAppsSettingsCmd(cmdcore::rootFlags& flags) { return appsCmd("settings", flags); }

std::unique_ptr<command::Command> newAppsCmd(cmdcore::rootFlags& flags) {
  auto group = newEndpointGroupCmd("apps", "Client app settings and leaderboard API", flags);
  group->AddCommand(newAppsLeaderboardCmd(flags));
  group->AddCommand(newAppsSettingsCmd(flags));
  return group;
}

}  // namespace kelvrin::endpoints
