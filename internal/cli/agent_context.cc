// `kelvrin agent-context`: one JSON document describing the command tree,
// the credential an agent needs, the saved profiles and whether a feedback
// collector is configured.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/cli/profiles.h"
#include "internal/cli/root.h"
#include "internal/jsontext/json.h"

namespace kelvrin::cli {

namespace {

using OJson = nlohmann::ordered_json;

// The value is trimmed first, so a variable that holds only white space counts as not configured.
bool feedbackEndpointConfigured(const base::Environment& env) {
  return !strings::TrimSpace(env.Get("KELVRIN_FEEDBACK_ENDPOINT")).empty();
}

// usage and default appear only when they are non-empty, so an entry may carry just a name and a
// type.
OJson flagEntry(const command::Flag& f) {
  OJson j = OJson::object();
  j["name"] = f.name();
  j["type"] = std::string(f.type());
  if (!f.usage().empty()) j["usage"] = f.usage();
  if (!f.default_text().empty()) j["default"] = f.default_text();
  return j;
}

}  // namespace

// The entries of a command's children, sorted by name, without agent-context.
OJson collectAgentCommands(command::Command& cmd) {
  OJson list = OJson::array();
  for (command::Command* child : cmd.Commands()) {
    // The check runs at every level of the recursion, not only under the root.
    if (child->Name() == "agent-context") continue;
    OJson e = OJson::object();
    e["name"] = child->Name();
    if (!child->use.empty()) e["use"] = child->use;
    if (!child->short_help.empty()) e["short"] = child->short_help;
    if (!child->annotations.empty()) {
      OJson a = OJson::object();
      for (const auto& [k, v] : child->annotations) a[k] = v;
      e["annotations"] = std::move(a);
    }
    OJson flags = OJson::array();
    // Only flags defined on the child itself are listed. The entry gets no "flags" key when there
    // are none.
    for (command::Flag* f : child->LocalFlags().Sorted()) flags.push_back(flagEntry(*f));
    if (!flags.empty()) e["flags"] = std::move(flags);
    if (child->HasSubCommands()) {
      OJson subs = collectAgentCommands(*child);
      // A child whose subcommands are all skipped gets no "subcommands" key.
      if (!subs.empty()) e["subcommands"] = std::move(subs);
    }
    list.push_back(std::move(e));
  }
  return list;
}

OJson buildAgentContext(command::Command& root, const base::Environment& env) {
  OJson doc = OJson::object();
  // The schema version is emitted as the JSON string "3", not as a number.
  doc["schema_version"] = "3";
  OJson cli = OJson::object();
  cli["name"] = "kelvrin";
  cli["description"] = "Build and verify Kelvrin publisher integrations from one agent-ready CLI.";
  cli["version"] = root.version;
  doc["cli"] = std::move(cli);
  OJson var = OJson::object();
  var["name"] = "KELVRIN_API_KEY";
  var["kind"] = "bootstrap";
  var["required"] = true;
  var["sensitive"] = true;
  var["description"] =
      "Workspace API Key; run `kelvrin setup bootstrap` to provision App and S2S credentials automatically.";
  OJson auth = OJson::object();
  auth["mode"] = "api_key";
  auth["env_vars"] = OJson::array({std::move(var)});
  doc["auth"] = std::move(auth);
  doc["commands"] = collectAgentCommands(root);
  OJson profiles = OJson::array();
  // The profile names come from the same environment as the feedback check, in the order
  // ListProfileNames returns them.
  for (const std::string& name : ListProfileNames(env)) profiles.push_back(name);
  doc["available_profiles"] = std::move(profiles);
  doc["feedback_endpoint_configured"] = feedbackEndpointConfigured(env);
  return doc;
}

std::unique_ptr<command::Command> newAgentContextCmd(command::Command& root, const base::Environment& env) {
  auto cmd = std::make_unique<command::Command>("agent-context");
  cmd->short_help = "Emit structured JSON describing this CLI for agents";
  cmd->long_help =
      "Outputs a machine-readable description of commands, flags, and auth so\n"
      "agents can introspect this CLI at runtime without parsing --help or\n"
      "reading source. Schema is versioned via schema_version.";
  cmd->annotations["mcp:read-only"] = "true";
  // The flag parser writes through pretty.get(). The shared_ptr keeps that bool alive as long as
  // the run lambda that reads it.
  auto pretty = std::make_shared<bool>(false);
  cmd->Flags().BoolVar(pretty.get(), "pretty", false, "indent JSON output for human reading");
  // root and env are held by raw pointer, so both must outlive the returned command.
  command::Command* r = &root;
  const base::Environment* e = &env;
  cmd->run = [r, e, pretty](command::Command& c, const std::vector<std::string>&) -> Error {
    OJson doc = buildAgentContext(*r, *e);
    // --pretty gives an indent of 2, and otherwise an indent of 0. The output always ends with a
    // newline.
    return c.OutOrStdout().Write(jsontext::Encode(doc, {.indent = *pretty ? 2 : 0}) + "\n");
  };
  return cmd;
}

}  // namespace kelvrin::cli
