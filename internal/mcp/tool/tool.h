// What a tool of the MCP server is, independent of the protocol machinery:
// its name, description, parameters, hints and handler. The command mirror
// builds tools against this header alone; the server (server.h) lists and
// calls them.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/cliutil/context.h"

namespace kelvrin::mcp::tool {

// Behaviour hints shown to clients. The defaults are the protocol's: a tool
// may change things, destructively, not idempotently, and reaches outside.
struct ToolAnnotations {
  bool read_only = false;
  bool destructive = true;
  bool idempotent = false;
  bool open_world = true;

  // Read-only true and destructive false; the other two keep the defaults.
  static ToolAnnotations ReadOnly() {
    ToolAnnotations a;
    a.read_only = true;
    a.destructive = false;
    return a;
  }
};

// One parameter of a tool's input schema.
struct ToolParam {
  std::string name = {};
  std::string type = {};  // "string", "number", "boolean" or "object"
  std::string description = {};
  bool required = false;
};

// What a call gives back: exactly one text, and whether it reports a failure.
struct ToolResult {
  std::string text;
  bool is_error = false;

  static ToolResult Text(std::string text) { return ToolResult{std::move(text), false}; }
  static ToolResult Failure(std::string message) { return ToolResult{std::move(message), true}; }
};

// A handler gets the call's context (cancelled when the client cancels the
// call or the server stops; its owner() is the call's session, "" over
// stdio) and the call's arguments as sent: usually an
// object, but any JSON value (null when absent). Handlers must not throw.
using ToolHandler =
    std::function<ToolResult(const cliutil::Context& ctx, const nlohmann::json& arguments)>;

struct Tool {
  std::string name = {};
  std::string description = {};
  std::vector<ToolParam> params = {};  // in schema order
  ToolAnnotations annotations = {};
  ToolHandler handler = {};
  // Bytes a transport keeps free for the answer before the call runs, for
  // a tool whose answers may be large (up to the reply bound): its answers
  // then count toward the transport's bound on answers held from before
  // they are built. 0: the answer counts once it is built.
  std::size_t answer_room = 0;
};

// Where tools are registered. A tool registered under a name already taken
// replaces the earlier one.
class ToolRegistry {
 public:
  virtual ~ToolRegistry() = default;
  virtual void AddTool(Tool tool) = 0;
};

}  // namespace kelvrin::mcp::tool
