// The MCP server: its identity, its tools, and the JSON-RPC 2.0 dispatch of
// the protocol's messages (initialize, ping, tools/list, tools/call and the
// notifications). The transports (stdio.h, http.h) feed it message texts and
// write back what it answers.
//
// Messages: one JSON-RPC object, or a batch (a non-empty array of them)
// answered by an array of the responses (notifications get none; an empty
// array is one Invalid Request error). Tool failures are results with the
// error flag, never protocol errors; protocol errors are the JSON-RPC ones
// (parse error, invalid request, method not found, invalid params).
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cliutil/context.h"
#include "internal/mcp/tool/tool.h"

namespace kelvrin::mcp {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// Protocol revisions this server speaks, newest first.
const std::vector<std::string>& SupportedProtocolVersions();

struct ServerInfo {
  std::string name;
  std::string version;
  std::string instructions;
};

class Server : public ToolRegistry {
 public:
  explicit Server(ServerInfo info);

  const ServerInfo& info() const { return info_; }
  void AddTool(Tool tool) override;
  // Registered tools in name order.
  std::vector<const Tool*> Tools() const;
  const Tool* FindTool(std::string_view name) const;

  // One decoded message (object or batch). Returns the response to write,
  // or nothing when no answer is due (notifications, responses, a tool call
  // whose context ended while it ran).
  std::optional<nlohmann::json> Handle(const nlohmann::json& message,
                                       const cliutil::Context& ctx) const;
  // The same from text: invalid JSON gives the parse error response.
  std::optional<std::string> HandleText(std::string_view text, const cliutil::Context& ctx) const;

  // Calls a tool as tools/call does (for tests and the transports): the
  // result object {content: [{type: text, text}], isError}.
  nlohmann::json CallTool(const Tool& tool, const nlohmann::json& arguments,
                          const cliutil::Context& ctx) const;

 private:
  std::optional<nlohmann::json> HandleOne(const nlohmann::json& message,
                                          const cliutil::Context& ctx) const;
  nlohmann::json ToolsList() const;

  ServerInfo info_;
  mutable std::mutex mu_;
  std::map<std::string, Tool, std::less<>> tools_;
};

// A JSON-RPC error response.
nlohmann::json ErrorResponse(const nlohmann::json& id, int code, std::string_view message);
// Decodes a message text the way the transports do (numbers as doubles, as
// tool arguments are read).
Result<nlohmann::json> DecodeMessage(std::string_view text);
// The compact text of a response.
std::string EncodeMessage(const nlohmann::json& message);

// A message's request id when it is a request (has a method and an id of
// string or number type); nothing for notifications and responses.
std::optional<nlohmann::json> RequestID(const nlohmann::json& message);
// True when the message (or one of a batch) is a request to initialize.
bool IsInitializeRequest(const nlohmann::json& message);

}  // namespace kelvrin::mcp
