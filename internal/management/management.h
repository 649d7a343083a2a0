// The `management-apps` command group: list, read, create, configure and
// delete the apps of a workspace through the management interface, plus the
// offline `config-fields` reference. The five request commands are rows of
// the endpoint table with hooks of their own: every answer is sanitised
// before it is printed (management_sanitize.h), `get` checks that the answer
// is the app asked for, the mutations fail on a reported partial failure or
// an unreadable answer, `update-config` refuses a change of the public App
// Token, and `list --all`/`--with-names` run the bounded discovery
// (management_discovery.h). Nothing of a management answer is cached or
// stored.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::endpoints {
struct EndpointHooks;
struct EndpointDef;
}  // namespace kelvrin::endpoints

namespace kelvrin::management {

std::unique_ptr<command::Command> newManagementAppsCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newManagementAppsCreateCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newManagementAppsDeleteCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newManagementAppsGetCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newManagementAppsListCmd(cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newManagementAppsUpdateConfigCmd(cmdcore::rootFlags& flags);

// The hooks of the five rows.
// The endpoint rows of management-apps (kept apart from the shared endpoint
// table: their hooks live in this package), and the row of one command name.
std::span<const endpoints::EndpointDef> managementAppsEndpointRows();
const endpoints::EndpointDef* findManagementAppsEndpoint(std::string_view name);

extern const endpoints::EndpointHooks kManagementCreateHooks;
extern const endpoints::EndpointHooks kManagementDeleteHooks;
extern const endpoints::EndpointHooks kManagementGetHooks;
extern const endpoints::EndpointHooks kManagementListHooks;
extern const endpoints::EndpointHooks kManagementUpdateConfigHooks;

}  // namespace kelvrin::management
