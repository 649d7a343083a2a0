// Endpoint rows of the group management-apps (management tier). The group
// runs hooks of its own (management.cc); nothing of its answers is written to
// the local store.
#include "internal/endpoints/endpoint.h"
#include "internal/management/management.h"

namespace kelvrin::management {

namespace {

using D = endpoints::EndpointDest;
using K = endpoints::EndpointFlagKind;
using F = endpoints::EndpointFlow;

// --- management-apps (management tier) ------------------------------------

constexpr endpoints::EndpointFlag kWorkspaceFlag{
    .name = "workspace-uuid", .kind = K::kText, .usage = "Workspace UUID", .dest = D::kPath, .required = true};
// A required path flag, shared by get, delete and update-config.
constexpr endpoints::EndpointFlag kAppFlag{
    .name = "app-uuid", .kind = K::kText, .usage = "Application UUID", .dest = D::kPath, .required = true};
// create sends the workspace in the path and the name in the body, and also takes the shared stdin
// flag.
constexpr endpoints::EndpointFlag kManagementCreate[] = {
    kWorkspaceFlag,
    {.name = "name", .kind = K::kText, .usage = "Name of the app", .dest = D::kBody, .required = true},
    endpoints::kStdinFlag,
};
// get and delete take exactly the same two path flags, so they share this one array.
constexpr endpoints::EndpointFlag kManagementApp[] = {kWorkspaceFlag, kAppFlag};
// page is a text query flag, and per-page is an integer query flag whose default of 100 the test
// reads back as "100". all and with-names are switches with a local destination rather than a
// path, query or body one.
constexpr endpoints::EndpointFlag kManagementList[] = {
    kWorkspaceFlag,
    {.name = "page", .kind = K::kText, .usage = "Page number", .dest = D::kQuery},
    {.name = "per-page", .kind = K::kInteger, .usage = "Items per page", .dest = D::kQuery, .default_int = 100},
    {.name = "all",
     .kind = K::kSwitch,
     .usage = "Discover every app (bounded; fails explicitly if incomplete)",
     .dest = D::kLocal},
    {.name = "with-names",
     .kind = K::kSwitch,
     .usage = "Read app details to include the configured display name",
     .dest = D::kLocal},
};
// update-config takes its whole request body from body-json, which is required; the stdin flag
// sits alongside it.
constexpr endpoints::EndpointFlag kManagementUpdateConfig[] = {
    kWorkspaceFlag,
    kAppFlag,
    {.name = "body-json",
     .kind = K::kText,
     .usage = "Full request body as JSON: the config PATCH is a top-level array of {internalIdentifier, value} "
              "entries (an object is accepted for the endpoint's other schemas)",
     .dest = D::kWholeBody,
     .required = true},
    endpoints::kStdinFlag,
};

// Five rows in the order create, delete, get, list, update-config; config-fields is not among
// them. Each row points at its own hooks. Only the two GET rows set the live strategy, and only
// list carries long help and an example.
constexpr endpoints::EndpointDef kRows[] = {
    {.group = "management-apps",
     .use = "create",
     .short_help = "Create a new app in a workspace",
     .method = "POST",
     .path = "/workspaces/{workspaceUuid}/apps",
     .tier = "management",
     .flow = F::kMutation,
     .flags = kManagementCreate,
     .hooks = &kManagementCreateHooks},
    {.group = "management-apps",
     .use = "delete",
     .short_help = "Delete an app from a workspace",
     .method = "DELETE",
     .path = "/workspaces/{workspaceUuid}/apps/{appUuid}",
     .tier = "management",
     .flow = F::kDelete,
     .flags = kManagementApp,
     .hooks = &kManagementDeleteHooks},
    {.group = "management-apps",
     .use = "get",
     .short_help = "Get an app and its configuration",
     .method = "GET",
     .path = "/workspaces/{workspaceUuid}/apps/{appUuid}",
     .tier = "management",
     .flow = F::kRead,
     .flags = kManagementApp,
     .strategy = "live",
     .hooks = &kManagementGetHooks},
    {.group = "management-apps",
     .use = "list",
     .short_help = "List apps in a workspace",
     .method = "GET",
     .path = "/workspaces/{workspaceUuid}/apps",
     .tier = "management",
     .flow = F::kRead,
     .flags = kManagementList,
     .strategy = "live",
     .long_help = "List apps in a workspace. Use --all --with-names to discover existing apps by name and UUID "
                  "before choosing an existing app or Create new. Discovery is read-only, bounded to 100 pages "
                  "and 10,000 apps, and returns an error if pagination or requested names are incomplete. "
                  "App/workspace identifiers may start with a hyphen; pass them as --workspace-uuid=ID and "
                  "--app-uuid=ID.",
     .example = "  kelvrin management-apps list --workspace-uuid=WORKSPACE_ID --all --with-names --json",
     .hooks = &kManagementListHooks},
    {.group = "management-apps",
     .use = "update-config",
     .short_help = "Patch app configuration entries",
     .method = "PATCH",
     .path = "/workspaces/{workspaceUuid}/apps/{appUuid}",
     .tier = "management",
     .flow = F::kMutation,
     .flags = kManagementUpdateConfig,
     .hooks = &kManagementUpdateConfigHooks},
};

}  // namespace

// A span over the static array, so it stays valid for the whole run of the program.
std::span<const endpoints::EndpointDef> managementAppsEndpointRows() { return kRows; }

// A linear search that returns the first row whose endpointName equals `name`, as a pointer into
// kRows. It returns nullptr when no row matches, for example for config-fields.
const endpoints::EndpointDef* findManagementAppsEndpoint(std::string_view name) {
  for (const endpoints::EndpointDef& def : kRows) {
    if (endpoints::endpointName(def) == name) return &def;
  }
  return nullptr;
}

}  // namespace kelvrin::management
