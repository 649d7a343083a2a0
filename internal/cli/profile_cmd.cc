// `kelvrin profile`: save, inspect, list and delete named sets of options.
#include <nlohmann/json.hpp>

#include "internal/base/utf8.h"
#include "internal/cli/profiles.h"
#include "internal/cli/root.h"
#include "internal/textfmt/controls.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::cli {

namespace {

using Args = std::vector<std::string>;

// Same shape as one entry of the profiles file: name, then a description only when it is
// non-empty, then values. ordered_json keeps that key order, and Values is a std::map, so the
// options come out in byte order of their names.
nlohmann::ordered_json ProfileJSON(const Profile& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = p.Name;
  if (!p.Description.empty()) j["description"] = p.Description;
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  for (const auto& [k, v] : p.Values) values[k] = v;
  j["values"] = std::move(values);
  return j;
}

// Shared by use, show and delete so that each reports a missing profile with the same text.
Error NotFound(std::string_view name) { return Error("profile " + textfmt::Quote(name) + " not found"); }

// The saved profile of that name; a missing one is an error.
Result<Profile> FindProfile(std::string_view name, const base::Environment& env) {
  // GetProfile has two layers: a store that cannot be read passes through as its own error, while
  // an absent name (an empty optional) becomes NotFound.
  auto p = GetProfile(name, env);
  if (!p) return p.error();
  if (!*p) return NotFound(name);
  // Moves the profile out of the optional inside the Result instead of copying it.
  return std::move(**p);
}

// Runs as load, replace, save: the file is read whole, the one entry is overwritten, and the whole
// store is written back.
std::unique_ptr<command::Command> newProfileSaveCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("save <name> [--<flag> <value> ...]");
  cmd->short_help = "Save the current invocation's non-default flags as a named profile";
  cmd->long_help =
      "Captures every flag explicitly set on the invocation and stores\n"
      "them under <name>. To update an existing profile, run save again; the\n"
      "entry is replaced.\n\n"
      "To avoid creating empty profiles, at least one non-default flag must be\n"
      "present (other than --profile and --config).";
  cmd->args = command::ExactArgs(1);
  // The flag keeps a raw pointer to this string, so it lives in a shared_ptr that the run lambda
  // also holds; a local string would dangle once this function returns.
  auto description = std::make_shared<std::string>();
  cmd->Flags().StringVar(description.get(), "description", "", "Short description shown in 'profile list'");
  // Only a pointer to the caller's rootFlags is kept, so they must outlive the command; Execute
  // owns both for the whole run.
  cmdcore::rootFlags* f = &flags;
  cmd->run = [f, description](command::Command& c, const Args& args) -> Error {
    const std::string& name = args[0];
    // Slash, backslash, colon and space are refused anywhere in the name, e.g. "a b" or "x/y".
    if (name.find_first_of("/\\: ") != std::string::npos) {
      return Error("profile name " + textfmt::Quote(name) + " contains reserved characters");
    }
    // The profiles file is JSON, which holds only UTF-8 text: any other byte
    // would be stored as U+FFFD and the name never found again.
    if (!utf8::Valid(name)) {
      return Error("profile name " + textfmt::Quote(name) + " is not valid UTF-8");
    }
    Profile p{name, *description, {}};
    // Only flags changed on this invocation are kept, each in its text form so that
    // ApplyProfileToFlags can set it back later. --profile, --config, --help and save's own
    // --description are skipped; the description goes into the Description field instead.
    for (command::Flag* flag : c.Flags().flags()) {
      const std::string& n = flag->name();
      if (!flag->changed() || n == "profile" || n == "config" || n == "help" || n == "description") continue;
      p.Values[n] = flag->ValueText();
    }
    // E.g. `profile save nightly --description x` leaves Values empty and is refused here, before
    // the file is touched.
    if (p.Values.empty()) {
      return Error("no non-default flags set - pass at least one flag to save into " + textfmt::Quote(name));
    }
    // A store that cannot be read stops the save instead of being overwritten. An existing entry
    // is replaced whole, so options it held that are not given this time are dropped.
    auto store = loadProfileStore(f->env);
    if (!store) return store.error();
    store->Profiles[name] = p;
    if (Error err = saveProfileStore(*store, f->env)) return err;
    // With --json the saved profile is printed in the same shape that use and show print.
    if (f->asJSON) return f->printJSON(c, ProfileJSON(p));
    return c.OutOrStdout().Write("saved profile " + textfmt::Quote(name) + " with " +
                                 std::to_string(p.Values.size()) + " values\n");
  };
  return cmd;
}

// Reads only: in JSON mode it prints exactly what show prints; otherwise it prints one line per
// option, in key order.
std::unique_ptr<command::Command> newProfileUseCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("use <name>");
  cmd->short_help = "Print the flag values a profile will apply (does not execute anything)";
  cmd->args = command::ExactArgs(1);
  cmdcore::rootFlags* f = &flags;
  cmd->run = [f](command::Command& c, const Args& args) -> Error {
    auto p = FindProfile(args[0], f->env);
    if (!p) return p.error();
    if (f->asJSON) return f->printJSON(c, ProfileJSON(*p));
    command::Writer& w = c.OutOrStdout();
    command::Text out("profile " + textfmt::Quote(args[0]) + ":\n");
    // Profiles are files that scripts and agents write: on a terminal a
    // value is shown on its own line, whatever it holds.
    if (!p->Description.empty()) out += "  description: " + command::Outside(p->Description) + "\n";
    for (const auto& [k, v] : p->Values) {
      out += "  --" + command::Outside(k) + " " + command::Outside(v) + "\n";
    }
    return w.Write(out);
  };
  return cmd;
}

// Marked read-only for the MCP mirror; an empty or missing store lists nothing and is not an
// error.
std::unique_ptr<command::Command> newProfileListCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("list");
  cmd->short_help = "List saved profiles";
  cmd->annotations["mcp:read-only"] = "true";
  cmdcore::rootFlags* f = &flags;
  cmd->run = [f](command::Command& c, const Args&) -> Error {
    auto store = loadProfileStore(f->env);
    if (!store) return store.error();
    if (f->asJSON) {
      // A plain nlohmann::json object keeps its keys sorted, so each item prints description,
      // field_count, name; the items follow the map's byte order of names.
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [name, p] : store->Profiles) {
        list.push_back({{"description", p.Description}, {"field_count", p.Values.size()}, {"name", name}});
      }
      return f->printJSON(c, list);
    }
    // Table columns line up with the header below: name, option count, description (empty when
    // none was saved).
    std::vector<std::vector<std::string>> rows;
    for (const auto& [name, p] : store->Profiles) {
      rows.push_back({name, std::to_string(p.Values.size()), p.Description});
    }
    return f->printTable(c, {"NAME", "FIELDS", "DESCRIPTION"}, rows);
  };
  return cmd;
}

// Always JSON, whether or not --json is given; that is what separates it from use.
std::unique_ptr<command::Command> newProfileShowCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("show <name>");
  cmd->short_help = "Show a profile's values as JSON";
  cmd->args = command::ExactArgs(1);
  cmd->annotations["mcp:read-only"] = "true";
  cmdcore::rootFlags* f = &flags;
  cmd->run = [f](command::Command& c, const Args& args) -> Error {
    auto p = FindProfile(args[0], f->env);
    if (!p) return p.error();
    return f->printJSON(c, ProfileJSON(*p));
  };
  return cmd;
}

// The name is checked before confirmation, so a missing profile reports not found even without
// --yes. Without --yes the refusal is written to stderr, an error is returned, and the file is
// left untouched.
std::unique_ptr<command::Command> newProfileDeleteCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("delete <name>");
  cmd->short_help = "Remove a profile";
  cmd->args = command::ExactArgs(1);
  cmdcore::rootFlags* f = &flags;
  cmd->run = [f](command::Command& c, const Args& args) -> Error {
    const std::string& name = args[0];
    auto store = loadProfileStore(f->env);
    if (!store) return store.error();
    auto it = store->Profiles.find(name);
    if (it == store->Profiles.end()) return NotFound(name);
    if (!f->yes) {
      (void)c.ErrOrStderr().Write("refusing to delete " + textfmt::Quote(name) + " without --yes\n");
      return Error("confirmation required: pass --yes");
    }
    // Erasing and then rewriting the whole store is the only way a profile is removed; if the save
    // fails, the profile is still in the file.
    store->Profiles.erase(it);
    if (Error err = saveProfileStore(*store, f->env)) return err;
    if (f->asJSON) return f->printJSON(c, nlohmann::json{{"deleted", name}});
    return c.OutOrStdout().Write("deleted profile " + textfmt::Quote(name) + "\n");
  };
  return cmd;
}

}  // namespace

// All five subcommands share the same rootFlags, so they see the output mode and environment that
// were set for the run.
std::unique_ptr<command::Command> newProfileCmd(cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>("profile");
  cmd->short_help = "Named sets of flags saved for reuse";
  cmd->long_help =
      "Profiles capture a set of flag values under a name so a scheduled\n"
      "agent can invoke the same command with the same configuration each run.\n\n"
      "  profile save <name>         captures the current invocation's set flags\n"
      "  profile use <name>          prints the values (for inspection)\n"
      "  profile list                lists all saved profiles\n"
      "  profile show <name>         shows the values of one profile\n"
      "  profile delete <name>       removes a profile\n\n"
      "Use --profile <name> on any command to apply that profile's values.\n"
      "Explicit flags override profile values.";
  // The parent has no action of its own beyond what parentNoSubcommandRunE gives a group that is
  // run with no subcommand.
  cmd->run = cmdcore::parentNoSubcommandRunE(&flags);
  cmd->AddCommand(newProfileSaveCmd(flags));
  cmd->AddCommand(newProfileUseCmd(flags));
  cmd->AddCommand(newProfileListCmd(flags));
  cmd->AddCommand(newProfileShowCmd(flags));
  cmd->AddCommand(newProfileDeleteCmd(flags));
  return cmd;
}

}  // namespace kelvrin::cli
