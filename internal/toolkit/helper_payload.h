// The one answer type of the integration toolkit's guidance, generator and
// validator commands (a helper payload), its emitter, and the factory of the
// fixed guidance leaves with their table.
//
// A payload is a JSON object. Its key `text`, when a non-empty string, is the
// human summary: a person sees only that text; JSON readers get every key.
//
//   helperPayload p = {{"url", url}, {"text", url}};
//   return emitHelper(cmd, flags, p);
//
// Groups that hold fixed leaves take them from the table by command path:
//
//   group->AddCommand(newFixedLeafCmd(flags, "callbacks", "overview"));
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/command/command.h"

namespace kelvrin::cmdcore {
struct rootFlags;
}  // namespace kelvrin::cmdcore

namespace kelvrin::toolkit {

// A JSON object from snake_case keys to strings, lists, maps or booleans
// (keys kept in byte order). Include <nlohmann/json.hpp> to build one.
using helperPayload = nlohmann::json;

// Prints a payload for the running command. With --json or --agent: the
// object through rootFlags::printJSON (so --select, --compact, --quiet and
// --csv apply); the printer's error is returned. Otherwise: a non-empty
// string under `text` and a line feed, or else every key as "key: value"
// (value in its %v form) in byte order, one per line. Text mode ignores
// --quiet and the other output options and never fails.
Error emitHelper(command::Command& cmd, const cmdcore::rootFlags& flags, const helperPayload& payload);

// A leaf that prints a payload fixed at construction: the given name and
// one-line description, annotation mcp:read-only "true", no flags of its
// own, positional arguments accepted and ignored. Commands that only borrow
// the name, description and annotation replace `run` afterwards (pass an
// empty object as payload).
std::unique_ptr<command::Command> newStringListCmd(cmdcore::rootFlags& flags, std::string name,
                                                   std::string description, helperPayload payload);

// One fixed guidance leaf: its group, name, description and payload.
struct fixedLeafSpec {
  std::string group;  // "callbacks", "iframe", "webview", "widgets", "streak" or "setup"
  std::string name;
  std::string description;
  std::shared_ptr<const helperPayload> payload;  // never null
};

// The seventeen fixed guidance leaves, in table order; built once.
const std::vector<fixedLeafSpec>& fixedLeafTable();

// The spec of `group name`, or nullptr when the table has none.
const fixedLeafSpec* findFixedLeaf(std::string_view group, std::string_view name);

// A new fixed leaf (newStringListCmd over the table's row) for the command
// path `group name`, e.g. ("callbacks", "overview"), ("setup", "token-guide").
// Returns nullptr when the table has no such leaf.
std::unique_ptr<command::Command> newFixedLeafCmd(cmdcore::rootFlags& flags, std::string_view group,
                                                  std::string_view name);

}  // namespace kelvrin::toolkit
