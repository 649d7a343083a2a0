// Endpoint commands: the commands that call one operation of the service's
// public API each. They differ only in data, so each is one row of the
// endpoint table (EndpointDef), built into the program as constant data;
// newEndpointCmd turns a row into a command whose run function is the shared
// template:
//
//   1. checks: no input at all, a missing positional argument, a missing
//      required header/path/query flag (usage errors, status 2), a missing
//      required body flag or --body-json (plain error, status 1);
//   2. the API client bound to the row's tier;
//   3. the path with its placeholders filled (positional arguments first,
//      then path flags), the X-User-Id header, the query;
//   4. the flow: read (GET through the read path, with provenance), mutation
//      (POST/PATCH with a body from flags, --body-json or --stdin), delete, or
//      download.
//
// The few commands with behaviour of their own hook into the template through
// EndpointHooks instead of copying it. The MCP server's operation table is
// checked against endpointTable(), which is the single source of the
// endpoints' methods, paths and tiers.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/command/command.h"

namespace kelvrin::cliutil {
class Context;
}

namespace kelvrin::client {
class Client;
class Body;
struct Response;
}

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::endpoints {

enum class EndpointFlagKind : unsigned char { kText, kInteger, kSwitch };

// Where a flag's value travels.
enum class EndpointDest : unsigned char {
  kHeader,     // a request header (the wire name; X-User-Id for --user-id)
  kPath,       // fills a placeholder of the API path
  kQuery,      // a query entry under the wire name
  kBody,       // a member of the JSON request body under the wire name
  kWholeBody,  // --body-json: the JSON object given is the body
  kStdin,      // --stdin: the body is read from standard input
  kLocal,      // read by a hook only (a client-side option); never sent
};

struct EndpointFlag {
  std::string_view name = {};  // kebab-case, without dashes
  EndpointFlagKind kind = EndpointFlagKind::kText;
  std::string_view usage = {};
  EndpointDest dest = EndpointDest::kBody;
  // Header name, path placeholder or query/body key. Empty: derived from the
  // name (X-User-Id for a header; camelCase for a placeholder; snake_case for
  // a query or body key).
  std::string_view wire = {};
  // A header/path/query flag that must be given is a usage error (status 2);
  // a body flag or --body-json a plain error (status 1), skipped under --stdin.
  bool required = false;
  long long default_int = 0;
};

enum class EndpointFlow : unsigned char { kRead, kMutation, kDelete, kDownload };

struct EndpointRequest;

// Behaviour of the few commands that depart from the template.
struct EndpointHooks {
  // Replaces the flow after the checks and the request building (callback
  // tests, management commands). Null: the flow of the row.
  Error (*run)(EndpointRequest& req) = nullptr;
  // Rewrites a read answer before it is printed (a client-side limit).
  std::string (*after_read)(const EndpointRequest& req, std::string body) = nullptr;
  // Checks and rebuilds a read answer before anything is printed; an error
  // ends the command and nothing of the answer is printed.
  Result<std::string> (*check_read)(const EndpointRequest& req, std::string body) = nullptr;
  // Whether a mutation's answer is written back into the local store.
  bool write_back = true;
  // Upper bound of standard input read for --stdin; 0: no bound.
  std::size_t stdin_limit = 0;
  // The provenance note counts an answer that is not a list as one result.
  bool single_counts_as_one = false;
};

struct EndpointDef {
  std::string_view group = {};  // command group; empty for a child of the root
  std::string_view use = {};    // the name, then positional parameters as <name>
  std::string_view short_help = {};
  std::string_view method = {};  // GET, POST, PATCH or DELETE
  std::string_view path = {};    // API path with {placeholders}
  std::string_view tier = {};    // client, s2s or management
  EndpointFlow flow = EndpointFlow::kRead;
  std::span<const EndpointFlag> flags = {};
  bool requires_input = true;
  bool list = false;                  // a read whose answer is a list
  // A GET that changes state on the service (it creates a click, it
  // unsubscribes): sent once, never answered from the response cache or the
  // local store, never kept, and not offered as read-only.
  bool effectful = false;
  std::string_view strategy = "auto";  // data-source strategy of a read
  std::string_view long_help = {};
  std::string_view example = {};      // replaces the generated Example
  std::string_view endpoint_id = {};  // replaces "group.name"
  std::string_view resource = {};     // replaces the group as resource type
  const EndpointHooks* hooks = nullptr;
};

// Flags many rows share.
inline constexpr EndpointFlag kUserIdFlag{.name = "user-id",
                                          .kind = EndpointFlagKind::kText,
                                          .usage = "Publisher user ID",
                                          .dest = EndpointDest::kHeader,
                                          .wire = "X-User-Id",
                                          .required = true};
inline constexpr EndpointFlag kStdinFlag{.name = "stdin",
                                         .kind = EndpointFlagKind::kSwitch,
                                         .usage = "Read request body as JSON from stdin",
                                         .dest = EndpointDest::kStdin};
inline constexpr EndpointFlag kBodyJSONFlag{
    .name = "body-json",
    .kind = EndpointFlagKind::kText,
    .usage = "Provide the full request body as a JSON object string (this endpoint accepts a "
             "polymorphic schema: oneOf/anyOf)",
    .dest = EndpointDest::kWholeBody,
    .required = true};

// Every endpoint row, group by group.
std::span<const EndpointDef> endpointTable();
// The rows, kept in one file per area (endpoint_rows_<area>.cc) and joined
// by endpointTable() in this order.
std::span<const EndpointDef> rewardsEndpointRows();     // rewards
std::span<const EndpointDef> endUserEndpointRows();     // offers, surveys, users
std::span<const EndpointDef> publisherEndpointRows();   // apps, gdpr, publisher-offers, publisher-users, reports
std::span<const EndpointDef> callbacksApiEndpointRows();  // callbacks-api
// The row of an endpoint identifier ("rewards.claim"), or null.
const EndpointDef* findEndpoint(std::string_view id);

// Derived properties of a row.
std::string_view endpointName(const EndpointDef& def);   // first word of use
std::string endpointID(const EndpointDef& def);           // "group.name"
std::string_view endpointResource(const EndpointDef& def);
std::vector<std::string> endpointPositionals(const EndpointDef& def);  // names without <>
std::string endpointExample(const EndpointDef& def);
// The header, placeholder or key a flag travels under.
std::string endpointWireName(const EndpointFlag& flag);

// The command of a row and the hidden group command that holds rows.
std::unique_ptr<command::Command> newEndpointCmd(const EndpointDef& def, cmdcore::rootFlags& flags);
std::unique_ptr<command::Command> newEndpointGroupCmd(std::string_view name,
                                                      std::string_view short_help,
                                                      cmdcore::rootFlags& flags);

// What the template built before the flow; hooks read and use it.
struct EndpointRequest {
  command::Command* cmd = nullptr;
  const cmdcore::rootFlags* flags = nullptr;
  const EndpointDef* def = nullptr;
  std::vector<std::string> args;
  client::Client* client = nullptr;  // bound to the row's tier
  std::string path;                  // placeholders filled
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;
  bool send_headers = false;  // the row has a header flag
  // The context of the command's run, cancelled by Ctrl-C; null: never
  // cancelled.
  const cliutil::Context* run_ctx = nullptr;

  // The context every request and store of the command uses.
  const cliutil::Context& ctx() const;

  // A flag of the row: its text (as formatCLIParamValue gives it), whether
  // it was given on the command line, a switch's value.
  std::string FlagText(std::string_view name) const;
  bool FlagChanged(std::string_view name) const;
  bool FlagBool(std::string_view name) const;
};

// The flows, for hooks that run one after their own steps.
Error runEndpointRead(EndpointRequest& req);
Error runEndpointMutation(EndpointRequest& req);
Error runEndpointDelete(EndpointRequest& req);
Error runEndpointDownload(EndpointRequest& req);
// Pieces of the mutation flow, for hooks that send a request of their own:
// the body of the row (standard input, --body-json or the body flags), and
// the steps after the answer (partial failure, write-back, output, status).
Result<client::Body> buildEndpointBody(const EndpointRequest& req);
Error finishEndpointChange(EndpointRequest& req, const client::Response& resp, bool write_back);
// The same steps on `shown`, an answer the caller rebuilt from `resp` for
// printing; nothing is written back.
Error finishEndpointChangeShowing(EndpointRequest& req, const client::Response& resp,
                                  const std::string& shown);

}  // namespace kelvrin::endpoints
