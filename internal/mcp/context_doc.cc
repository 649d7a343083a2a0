// The domain-context document of the context tool: what the API offers, its
// credential tiers, the synced resources and the recommended order of work.
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/mcp/endpoints.h"
#include "internal/mcp/localdata.h"
#include "internal/setup/onboarding_ref.h"

namespace kelvrin::mcp {

using nlohmann::json;

namespace {

// Sent as auth.instructions. It is the only prose in the document that lays out the managed,
// keyring-based credential flow step by step, so any change to that flow must be mirrored here and
// in the calling_order notes below.
constexpr std::string_view kAuthInstructions =
    "Managed setup uses the publisher-authorized local kelvrin CLI and the OS keyring. Ask one "
    "question at a time: first the Workspace ID, then secure Management access, then app "
    "discovery. The publisher types the Management key only at the hidden prompt of `kelvrin setup "
    "credentials --store`, never in chat, MCP arguments, model-visible input, agent environment "
    "variables or project files. Once access is configured the authorized agent may use the "
    "sanitized `management-apps list` and `management-apps get`; read-only discovery needs no "
    "full manifest. Hidden input does not isolate the key from an unrestricted agent running as "
    "the same user. Show app names with exact IDs plus a \"Create new\" choice, then ask "
    "separately about demand formats, the currency name and units per USD; observed defaults "
    "need confirmation. Read the exact public api.client.token when available. Review mutations "
    "and financial changes, verify by reading back, and reconcile uncertain outcomes. Use the "
    "independent kelvrin-onboard program or the dashboard when secure local access is "
    "unavailable. The API tier descriptions are reference material, not blanket write "
    "authorization.";

// Builds one env-var descriptor. "kind" is always "per_call" and "required" is always true, so
// callers choose only the name, the sensitivity and the text.
json EnvVar(std::string_view name, bool sensitive, std::string_view description) {
  return json{{"name", name},
              {"kind", "per_call"},
              {"required", true},
              {"sensitive", sensitive},
              {"description", description}};
}

// Lists the endpoints that belong to one resource by matching the "name." prefix against every row
// ID in the table.
json Resource(const std::vector<codeOrchEndpoint>& table, std::string_view name,
              std::string_view description, bool syncable, bool searchable) {
  // If no row matches, the resource still appears, with an empty endpoint list.
  json endpoints = json::array();
  // The trailing dot keeps "apps" from claiming IDs such as "apps-x.list", because the whole
  // prefix must match.
  std::string prefix = std::string(name) + ".";
  for (const codeOrchEndpoint& row : table) {
    // Only the part after the prefix is kept. For example, with name "apps" the ID "apps.get"
    // yields "get". IDs with any other prefix are skipped.
    if (row.ID.starts_with(prefix)) endpoints.push_back(row.ID.substr(prefix.size()));
  }
  json r{{"name", name}, {"description", description}, {"endpoints", std::move(endpoints)}};
  // The flags are added only when true. A false flag is omitted entirely, so readers must treat a
  // missing key as false.
  if (syncable) r["syncable"] = true;
  if (searchable) r["searchable"] = true;
  return r;
}

// All members are string_views of literals, which keeps kCapabilities a constexpr array with
// static storage.
struct Capability {
  std::string_view name, command, description, rationale;
};

// Each entry produces one command_mirror_capabilities item and one playbook item, in this order.
constexpr Capability kCapabilities[] = {
    {"Integration checklist", "setup checklist",
     "Walk through the dashboard, placement, token, iframe, and callback setup path.",
     "Combines scattered setup docs into one agent-ready flow."},
    {"Iframe parameter validator", "iframe validate-params",
     "Catch invalid iframe opening parameters before an embed ships.",
     "Local validation prevents broken offerwall URLs without a live call."},
    {"Callback endpoint template", "callbacks endpoint-template",
     "Generate a server handler that verifies hashes and deduplicates transactions.",
     "Turns callback docs into implementation-ready server code."},
    {"Widget snippet generator", "widgets show-snippet",
     "Generate Kelvrin widget SDK snippets for web apps.",
     "Packages SDK setup, designs, and options into copy-safe output."},
    {"Streak callback guide", "streak callback-template",
     "Generate promotion callback templates for 7-Day Streak rewards.",
     "Connects streak setup with callback event handling."},
};

}  // namespace

// Builds the whole document anew on every call from the endpoint table and fixed text. It keeps no
// state between calls.
json buildContextDocument() {
  // This is a reference to the table, not a copy. It drives the resource endpoint lists, the tier
  // routing map and tool_count.
  const std::vector<codeOrchEndpoint>& table = codeOrchTable();

  // JSON arrays keep their order, so the step sequence here is the recommended order of work.
  json calling_order = json::array({
      json{{"step", "load canonical workflow"},
           {"tool", "setup_guide"},
           {"note", "Use the matching release's bundled onboarding/START.md; stages are derived in "
                    "onboarding.stages"}},
      json{{"step", "inspect project and confirm Workspace ID"},
           {"note", "Retain supplied values and ask one question at a time; the Workspace ID is "
                    "non-secret."}},
      json{{"step", "publisher configures secure Management access"},
           {"note", "Human-run setup credentials --store uses hidden terminal entry and explicit "
                    "OS-keyring consent. Never send the key through MCP or model-visible input."}},
      json{{"step", "discover and select exact app"},
           {"note", "With user authorization, use sanitized management-apps list/get through the "
                    "command mirror. No full helper manifest is needed for read-only discovery."}},
      json{{"step", "review authorized changes and verify results"},
           {"note", "Preserve unspecified settings, save a returned app ID immediately, read back "
                    "writes, and reconcile uncertain outcomes before retrying."}},
  });

  // Describes the credential a client needs. The "instructions" text points to the managed setup
  // flow rather than to collecting keys.
  json auth{
      {"type", "api_key"},
      {"env_vars",
       json::array({EnvVar("KELVRIN_APP_TOKEN", false,
                           "Per-app publishable client token \u2014 it ships inside iframe URLs by "
                           "design. The Management API key (KELVRIN_API_KEY) and S2S token "
                           "(KELVRIN_S2S_TOKEN) are the secrets; never inline those in client "
                           "code.")})},
      {"key_url", config::kDashboardOrigin},
      {"instructions", kAuthInstructions},
  };

  // Maps every endpoint to its credential tier. The keys are the row IDs with the first dot turned
  // into "_".
  json endpoints = json::object();
  for (const codeOrchEndpoint& row : table) {
    std::string key = row.ID;
    // Only the first dot is replaced. For example, "apps.leaderboard.get" becomes
    // "apps_leaderboard.get". If two IDs map to the same key, the later row's tier overwrites the
    // earlier one.
    if (size_t dot = key.find('.'); dot != std::string::npos) key[dot] = '_';
    endpoints[key] = row.Tier;
  }
  json client_tier{{"auth_type", "api_key"},
                   {"env_vars", json::array({EnvVar("KELVRIN_APP_TOKEN", true,
                                                    "Publishable App Token for client "
                                                    "configuration; this is not a Management key "
                                                    "or App Secret.")})}};
  // The Management base URL is the dashboard origin plus "/api/public/v1". S2S uses a separate
  // public API base URL constant.
  json management_tier{
      {"auth_type", "api_key"},
      {"base_url", std::string(config::kDashboardOrigin) + "/api/public/v1"},
      {"env_vars", json::array({EnvVar("KELVRIN_API_KEY", true,
                                       "Reference environment override only. Managed local setup "
                                       "uses the publisher-authorized OS-keyring credential; do "
                                       "not ask the model to collect or export this private "
                                       "value.")})}};
  json s2s_tier{
      {"auth_type", "api_key"},
      {"base_url", config::kPublicAPIBaseURL},
      {"env_vars", json::array({EnvVar("KELVRIN_S2S_TOKEN", true,
                                       "Private S2S access is separate and is not required for "
                                       "the iframe onboarding recipe. Never collect it through "
                                       "chat or MCP arguments.")})}};
  // Endpoints without their own entry fall under "client". Each tier name used in the endpoints
  // map needs a matching key in "tiers" so it can be resolved.
  json tier_routing{{"default_tier", "client"},
                    {"tiers", json{{"client", std::move(client_tier)},
                                   {"management", std::move(management_tier)},
                                   {"s2s", std::move(s2s_tier)}}},
                    {"endpoints", std::move(endpoints)}};

  // Each name must match the ID prefix in the endpoint table exactly. A name that matches nothing
  // still gets listed, with no endpoints.
  json resources = json::array({
      Resource(table, "apps", "Client app settings and leaderboard API", true, true),
      Resource(table, "callbacks-api", "Server-to-server callback test endpoints", false, true),
      Resource(table, "gdpr", "Privacy and GDPR data requests", false, true),
      Resource(table, "management-apps", "Management API workspace app lifecycle and configuration",
               false, true),
      Resource(table, "offers", "Games and offers catalog, history, and device identifiers", false,
               true),
      Resource(table, "publisher-offers", "Server-to-server publisher offers and reporting", true,
               false),
      Resource(table, "publisher-users", "Server-to-server publisher user administration", false,
               true),
      Resource(table, "reports", "Revenue and publisher reporting", true, true),
      Resource(table, "rewards",
               "Levels, XP, promotions, wheel spins, welcome bonuses, and referrals", false, true),
      Resource(table, "surveys", "Rewarded survey discovery and click/qualification flow", false,
               true),
      Resource(table, "users", "End-user profile, history, balance, imports, deletion, and tokens",
               false, true),
  });

  // Fixed guidance for clients; none of it is derived from the table.
  json query_tips = json::array({
      "Pagination uses cursor-based paging. Pass page parameter for subsequent pages.",
      "Control page size with the per_page parameter (default 100).",
      "Use the sql tool for ad-hoc analysis on synced data. Run sync first to populate the local "
      "database.",
      "Use the search tool for full-text search across all synced resources. Faster than "
      "iterating list endpoints.",
      "Prefer sql/search over repeated API calls when the data is already synced.",
  });

  json capabilities = json::array();
  json playbook = json::array();
  // Both arrays are filled in one pass so that capability i and playbook entry i always describe
  // the same command.
  for (const Capability& c : kCapabilities) {
    // "via" is the same for every capability, since each one is reached through the command mirror
    // rather than a typed endpoint tool.
    capabilities.push_back(json{{"name", c.name},
                                {"command", c.command},
                                {"description", c.description},
                                {"rationale", c.rationale},
                                {"via", "mcp-command-mirror"}});
    // The playbook reuses the capability name as its topic and the rationale as its insight, so
    // editing kCapabilities changes both.
    playbook.push_back(json{{"topic", c.name}, {"insight", c.rationale}});
  }

  // nlohmann::json's default object type sorts its keys, so the serialized document lists these
  // fields alphabetically, not in the order written here.
  return json{
      {"api", "kelvrin"},
      {"description", "Build and verify Kelvrin publisher integrations from one agent-ready CLI."},
      {"archetype", "generic"},
      // The number of API operations (the endpoint table's rows).
      {"tool_count", table.size()},
      {"tool_surface",
       "MCP exposes typed endpoint tools plus a runtime mirror of user-facing CLI commands. "
       "Endpoint tools keep typed schemas; command-mirror tools shell out to the companion kelvrin "
       "binary."},
      {"onboarding", setup::OnboardingReference()},
      {"calling_order", std::move(calling_order)},
      {"auth", std::move(auth)},
      {"tier_routing", std::move(tier_routing)},
      {"resources", std::move(resources)},
      {"query_tips", std::move(query_tips)},
      {"command_mirror_capabilities", std::move(capabilities)},
      {"playbook", std::move(playbook)},
  };
}

// Rebuilds the document on every invocation and hands it to toolResultJSON to be wrapped as the
// tool's result.
tool::ToolResult handleContext() { return toolResultJSON(buildContextDocument()); }

}  // namespace kelvrin::mcp
