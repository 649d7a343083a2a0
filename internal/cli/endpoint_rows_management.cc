// Endpoint rows of the groups callbacks-api (s2s tier) and management-apps
// (management tier). Both groups run hooks of their own (callbacks_api.cc,
// management.cc); nothing of their answers is written to the local store.
#include "internal/cli/callbacks_api.h"
#include "internal/cli/endpoint.h"
#include "internal/cli/management.h"

namespace kelvrin::cli {
namespace {

using D = EndpointDest;
using K = EndpointFlagKind;
using F = EndpointFlow;

// --- callbacks-api (s2s tier) -------------------------------------------

constexpr EndpointFlag kPerformTest[] = {kBodyJSONFlag, kStdinFlag};
// Unlike kPerformTest, which takes its body whole through kBodyJSONFlag, each text flag here fills
// one field of the request body, and only url must be given; the list ends with the shared
// kStdinFlag, as kPerformTest does.
constexpr EndpointFlag kTestURL[] = {
    {.name = "url", .kind = K::kText, .usage = "Callback URL to test", .dest = D::kBody, .required = true},
    {.name = "data", .kind = K::kText, .usage = "JSON object of callback data", .dest = D::kBody},
    {.name = "tags", .kind = K::kText, .usage = "JSON object of callback tags", .dest = D::kBody},
    {.name = "custom-fields", .kind = K::kText, .usage = "JSON object of custom fields", .dest = D::kBody},
    kStdinFlag,
};

// --- management-apps (management tier) ------------------------------------

constexpr EndpointFlag kWorkspaceFlag{
    .name = "workspace-uuid", .kind = K::kText, .usage = "Workspace UUID", .dest = D::kPath, .required = true};
// Shared by the delete, get and update-config rows, whose paths all hold an {appUuid} segment
// after the workspace one; a kPath flag goes into the path, not the body or query.
constexpr EndpointFlag kAppFlag{
    .name = "app-uuid", .kind = K::kText, .usage = "Application UUID", .dest = D::kPath, .required = true};
// The create row needs the workspace for its path and a name for the body; no app flag, since the
// app does not exist yet.
constexpr EndpointFlag kManagementCreate[] = {
    kWorkspaceFlag,
    {.name = "name", .kind = K::kText, .usage = "Name of the app", .dest = D::kBody, .required = true},
    kStdinFlag,
};
// Used by both get and delete: the two path flags are the only inputs, so neither row sends a
// query or body.
constexpr EndpointFlag kManagementApp[] = {kWorkspaceFlag, kAppFlag};
// page is plain text while per-page is an integer defaulting to 100; all and with-names are
// kLocal, so they are never sent to the API and only change what the list hooks do.
constexpr EndpointFlag kManagementList[] = {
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
// kWholeBody makes the body-json text the entire request body, which is what lets a top-level JSON
// array through; no per-field body flags are offered, and the flag is required.
constexpr EndpointFlag kManagementUpdateConfig[] = {
    kWorkspaceFlag,
    kAppFlag,
    {.name = "body-json",
     .kind = K::kText,
     .usage = "Full request body as JSON: the config PATCH is a top-level array of {internalIdentifier, value} "
              "entries (an object is accepted for the endpoint's other schemas)",
     .dest = D::kWholeBody,
     .required = true},
    kStdinFlag,
};

// Seven rows: two in the s2s tier and five in the management tier. Each row has hooks of its own,
// and only the two read rows set a strategy, both "live". Changing a path placeholder means
// changing the path flags that fill it.
constexpr EndpointDef kRows[] = {
    // callbacks-api
    {.group = "callbacks-api",
     .use = "perform-test",
     .short_help = "Perform a dashboard-style callback test",
     .method = "POST",
     .path = "/v1/publishers/callbacks/perform-test",
     .tier = "s2s",
     .flow = F::kMutation,
     .flags = kPerformTest,
     .hooks = &kCallbacksPerformTestHooks},
    {.group = "callbacks-api",
     .use = "test-url",
     .short_help = "Send a test payload to a callback URL",
     .method = "POST",
     .path = "/v1/publishers/callbacks/test",
     .tier = "s2s",
     .flow = F::kMutation,
     .flags = kTestURL,
     .hooks = &kCallbacksTestURLHooks},
    // management-apps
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

// The span views a namespace-scope constexpr array, so it stays valid for the whole program.
std::span<const EndpointDef> managementEndpointRows() { return kRows; }

}  // namespace kelvrin::cli
