// The operation table of the public API and the two tools over it:
// kelvrin_search ranks the operations against a natural-language query and
// kelvrin_execute calls one by its id with a parameter object, straight
// through the API client (none of the endpoint commands' checks, shaping or
// store writes).
//
// The table is read from kelvrin's own endpoint rows (endpoints::endpointTable() and the management-apps rows)
// at start-up, so a row added there is searchable and callable here with no
// change.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/environment.h"
#include "internal/base/error.h"
#include "internal/mcp/tool/tool.h"

namespace kelvrin::client {
class Client;
}

namespace kelvrin::mcp {

struct codeOrchParamBinding {
  std::string PublicName = {};  // the command's flag name (start-date)
  std::string WireName = {};    // the name on the wire (startDate)
};

struct codeOrchEndpoint {
  std::string ID = {};      // group.command
  std::string Method = {};  // GET, POST, PUT, PATCH, DELETE
  std::string Path = {};    // with {placeholders}
  std::vector<std::string> IdentityScopes = {};
  std::string Tier = {};  // client, s2s, management
  std::string Summary = {};
  std::vector<std::string> Positional = {};  // placeholders in path order
  std::vector<codeOrchParamBinding> TemplateParams = {};
  std::vector<codeOrchParamBinding> QueryParams = {};
  std::map<std::string, std::string> HeaderOverrides = {};
  bool BodyIsArray = false;
  bool Effectful = false;  // a GET that changes state: sent once, never cached
  std::vector<std::string> keywords = {};
};

// The name of the binding that travels as the X-User-Id request header.
inline constexpr std::string_view kUserIDHeader = "X-User-Id";

// The table, in ascending id order, built once from the endpoint rows.
const std::vector<codeOrchEndpoint>& codeOrchTable();
// Builds a table from rows (the tests feed their own).
std::vector<codeOrchEndpoint> buildCodeOrchTable();

// The keyword list of four texts (group, command, summary, path for a row;
// the query and three empty texts for a query).
std::vector<std::string> codeOrchKeywords(std::string_view a, std::string_view b,
                                          std::string_view c, std::string_view d);

// The request text of one parameter value.
std::string formatMCPParamValue(const nlohmann::json& value);
// Moves the bound parameters out of `params` into an encoded form query.
std::string codeOrchSplitQuery(const std::vector<codeOrchParamBinding>& bindings,
                               nlohmann::json& params);

// A fresh API client from ~/.config/kelvrin/config.toml (HOME of the
// environment), under that environment: 60-second time-out, 2 requests per
// second, no response cache.
Result<client::Client> newMCPClient(const base::Environment& env);

// The handlers (the table and the client maker are parameters for tests).
tool::ToolResult handleCodeOrchSearch(const std::vector<codeOrchEndpoint>& table,
                                const nlohmann::json& arguments);
using ClientMaker = std::function<Result<client::Client>()>;
tool::ToolResult handleCodeOrchExecute(const std::vector<codeOrchEndpoint>& table,
                                 const cliutil::Context& ctx, const nlohmann::json& arguments,
                                 const ClientMaker& makeClient);

// Registers kelvrin_search, then kelvrin_execute (its clients made by
// newMCPClient under `env`).
void RegisterCodeOrchestrationTools(tool::ToolRegistry& server, std::shared_ptr<const base::Environment> env);

}  // namespace kelvrin::mcp
