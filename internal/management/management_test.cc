// The management-apps group as the command tree holds it.
#include "internal/management/management.h"

#include <gtest/gtest.h>

#include "internal/cmdcore/flags.h"
#include "internal/endpoints/endpoint.h"
#include "internal/endpoints/endpoints_testing.h"

namespace kelvrin::management {

namespace {

// A fixed UUID used to build the expected examples of the commands whose examples carry real
// identifiers; the list example uses the placeholder WORKSPACE_ID instead.
constexpr char kID[] = "550e8400-e29b-41d4-a716-446655440000";

// Each endpoint row must name management-apps as its group and must pass the shared consistency
// check in the endpoints testing helpers.
TEST(ManagementApps, RowsAreConsistent) {
  for (const endpoints::EndpointDef& def : managementAppsEndpointRows()) {
    EXPECT_EQ(def.group, "management-apps");
    endpoints::testing::ExpectEndpointRowConsistent(def);
  }
}

// Builds the group from fresh root flags and checks the group itself, then each of its six
// commands against the table below, then the defaults and usage of list's flags.
TEST(ManagementApps, GroupAndCommands) {
  cmdcore::rootFlags flags;
  auto group = newManagementAppsCmd(flags);
  EXPECT_EQ(group->Name(), "management-apps");
  EXPECT_TRUE(group->hidden);
  EXPECT_EQ(group->short_help, "Management API workspace app lifecycle and configuration");
  // The group as a whole is annotated read-only; per command, only the GET commands and the
  // offline one carry that annotation, as the loop checks.
  EXPECT_EQ(group->annotations["mcp:read-only"], "true");

  // The expected shape of one command; `flags` must be in alphabetical order because it is
  // compared with the output of Sorted().
  struct Row {
    std::string name;
    std::string short_help;
    std::string method;  // empty: offline
    std::string path;
    std::vector<std::string> flags;  // in name order
    std::string example;
  };
  const std::string id(kID);
  const std::string appPath = "/workspaces/{workspaceUuid}/apps/{appUuid}";
  // config-fields has no endpoint row, so it expects no method, path, flags or example.
  const Row rows[] = {
      {"create", "Create a new app in a workspace", "POST", "/workspaces/{workspaceUuid}/apps",
       {"name", "stdin", "workspace-uuid"},
       "  kelvrin management-apps create --workspace-uuid " + id + " --name example-resource"},
      {"delete", "Delete an app from a workspace", "DELETE", appPath, {"app-uuid", "workspace-uuid"},
       "  kelvrin management-apps delete --workspace-uuid " + id + " --app-uuid " + id},
      {"get", "Get an app and its configuration", "GET", appPath, {"app-uuid", "workspace-uuid"},
       "  kelvrin management-apps get --workspace-uuid " + id + " --app-uuid " + id},
      {"config-fields", "List reviewed public app configuration identifiers, names and categories", "", "", {}, ""},
      {"list", "List apps in a workspace", "GET", "/workspaces/{workspaceUuid}/apps",
       {"all", "page", "per-page", "with-names", "workspace-uuid"},
       "  kelvrin management-apps list --workspace-uuid=WORKSPACE_ID --all --with-names --json"},
      {"update-config", "Patch app configuration entries", "PATCH", appPath,
       {"app-uuid", "body-json", "stdin", "workspace-uuid"},
       "  kelvrin management-apps update-config --workspace-uuid " + id + " --app-uuid " + id},
  };
  std::vector<command::Command*> children = group->Commands();  // by name
  // Five endpoint commands plus config-fields; an extra or missing command fails here, before any
  // row is compared.
  ASSERT_EQ(children.size(), 6u);
  for (const Row& r : rows) {
    command::Command* cmd = nullptr;
    for (command::Command* c : children) {
      // A linear search by name in which the last match wins; only the size check above would
      // catch a duplicate.
      if (c->Name() == r.name) cmd = c;
    }
    ASSERT_NE(cmd, nullptr) << r.name;
    EXPECT_EQ(cmd->short_help, r.short_help) << r.name;
    EXPECT_EQ(cmd->example, r.example) << r.name;
    std::vector<std::string> names;
    // For list this yields all, page, per-page, with-names, workspace-uuid, which is exactly the
    // table's order.
    for (command::Flag* f : cmd->Flags().Sorted()) names.push_back(f->name());
    EXPECT_EQ(names, r.flags) << r.name;
    // An offline command has no endpoint annotations at all, yet it is still marked read-only.
    if (r.method.empty()) {
      EXPECT_EQ(cmd->annotations.count("cli:endpoint"), 0u);
      EXPECT_EQ(cmd->annotations["mcp:read-only"], "true");
      continue;
    }
    EXPECT_EQ(cmd->annotations["cli:endpoint"], "management-apps." + r.name);
    EXPECT_EQ(cmd->annotations["cli:method"], r.method);
    EXPECT_EQ(cmd->annotations["cli:path"], r.path);
    // For POST, DELETE and PATCH the read-only key must be absent (a count of 0), not merely set
    // to something other than "true".
    EXPECT_EQ(cmd->annotations.count("mcp:read-only"), r.method == "GET" ? 1u : 0u) << r.name;
    // The same command must also be reachable through the lookup by its bare name, with the
    // management tier and identical short help.
    const endpoints::EndpointDef* def = findManagementAppsEndpoint(r.name);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->tier, "management");
    EXPECT_EQ(def->short_help, r.short_help);
    // Only GET rows are required to use the live strategy; the strategy of the other rows is not
    // checked.
    if (r.method == "GET") {
      EXPECT_EQ(def->strategy, "live");
    }
  }
  command::Command* list = nullptr;
  for (command::Command* c : children) {
    if (c->Name() == "list") list = c;
  }
  ASSERT_NE(list, nullptr);
  // "100" comes from default_int in kManagementList, and Changed being false shows that the
  // default does not count as set by the user.
  EXPECT_EQ(list->Flags().Lookup("per-page")->ValueText(), "100");
  EXPECT_FALSE(list->Flags().Changed("per-page"));
  // This must match the usage text in rows.cc word for word.
  EXPECT_EQ(list->Flags().Lookup("all")->usage(), "Discover every app (bounded; fails explicitly if incomplete)");
}

}  // namespace
}  // namespace kelvrin::management
