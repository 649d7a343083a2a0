// `kelvrin api [interface]`: browses the hidden endpoint groups of the root
// ("interfaces") and their commands ("methods"). Reads the tree only.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/cli/root.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::cli {

namespace {

// Only the root's direct children with hidden set count as interfaces, in the order
// root->Commands() gives. In JSON form an empty list still prints, with a note added.
Error listInterfaces(command::Command& cmd, const cmdcore::rootFlags& flags) {
  command::Command* root = cmd.Root();
  std::vector<command::Command*> hidden;
  for (command::Command* c : root->Commands())
    if (c->hidden) hidden.push_back(c);
  if (flags.asJSON) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (command::Command* c : hidden) {
      nlohmann::ordered_json e = nlohmann::ordered_json::object();
      e["name"] = c->Name();
      e["short"] = c->short_help;
      list.push_back(std::move(e));
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["interfaces"] = std::move(list);
    if (hidden.empty()) doc["note"] = "No hidden API interfaces found.";
    return flags.printJSON(cmd, doc);
  }
  if (hidden.empty()) return cmd.OutOrStdout().Write("No hidden API interfaces found.\n");
  std::string out = "Available API interfaces (" + std::to_string(hidden.size()) + "):\n\n";
  // Names are padded to 45 columns so the descriptions line up in one column.
  for (command::Command* c : hidden) out += "  " + strings::PadRight(c->Name(), 45) + " " + c->short_help + "\n";
  out += "\nUse '" + root->Name() + " api <interface>' to see methods.\n";
  return cmd.OutOrStdout().Write(out);
}

// Both sides are lowercased, so "API-Users" matches "api-users". The first hidden child that
// matches wins.
Error showInterface(command::Command& cmd, const cmdcore::rootFlags& flags, const std::string& arg) {
  command::Command* root = cmd.Root();
  std::string want = strings::ToLower(arg);
  command::Command* iface = nullptr;
  for (command::Command* c : root->Commands()) {
    if (c->hidden && strings::ToLower(c->Name()) == want) {
      iface = c;
      break;
    }
  }
  if (iface == nullptr) {
    return Error("interface " + textfmt::Quote(arg) + " not found. Run '" + root->Name() +
                 " api' to list all interfaces");
  }
  // The methods are the interface's direct children, listed in the order Commands() gives.
  std::vector<command::Command*> methods = iface->Commands();
  if (flags.asJSON) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (command::Command* m : methods) {
      nlohmann::ordered_json e = nlohmann::ordered_json::object();
      e["name"] = m->Name();
      e["short"] = m->short_help;
      list.push_back(std::move(e));
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["interface"] = iface->Name();
    doc["short"] = iface->short_help;
    doc["methods"] = std::move(list);
    return flags.printJSON(cmd, doc);
  }
  if (methods.empty()) {
    // Rendered as the framework renders help, on this command's output.
    iface->InitDefaultHelpFlag();
    return cmd.OutOrStdout().Write(iface->HelpText());
  }
  std::string out = iface->Name() + " \u2014 " + iface->short_help + "\n\nMethods:\n";
  for (command::Command* m : methods) {
    // The "interface method" pair is padded to 50 columns before the description.
    out += "  " + strings::PadRight(iface->Name() + " " + m->Name(), 50) + " " + m->short_help + "\n";
  }
  out += "\nUse '" + root->Name() + " " + iface->Name() + " <method> --help' for details.\n";
  return cmd.OutOrStdout().Write(out);
}

}  // namespace

std::unique_ptr<command::Command> newAPICmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("api [interface]");
  cmd->short_help = "Browse all API endpoints by interface name";
  cmd->long_help =
      "Browse and call any API endpoint using the raw interface names.\n\n"
      "The friendly top-level commands cover the most common operations.\n"
      "This command provides access to ALL endpoints for power users and\n"
      "agents that need full API coverage.\n\n"
      "Run 'api' with no arguments to list all interfaces.\n"
      "Run 'api <interface>' to see that interface's methods.";
  cmd->example =
      "  # List all available interfaces\n"
      "  kelvrin api\n\n"
      "  # Show methods for a specific interface\n"
      "  kelvrin api <interface-name>";
  cmd->annotations["mcp:read-only"] = "true";
  // The flags are held by pointer, so they must outlive the command. Only args[0] is used, and any
  // further arguments are ignored.
  cmdcore::rootFlags* f = &flags;
  cmd->run = [f](command::Command& c, const std::vector<std::string>& args) -> Error {
    if (args.empty()) return listInterfaces(c, *f);
    return showInterface(c, *f, args[0]);
  };
  return cmd;
}

}  // namespace kelvrin::cli
