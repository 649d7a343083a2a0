// Endpoint commands from table rows: construction, help texts, annotations,
// the input checks and the request building that every flow shares.
#include "internal/endpoints/endpoint.h"

#include <cctype>

#include "internal/base/strings.h"
#include "internal/client/client.h"
#include "internal/cliutil/run_context.h"
#include "internal/cmdcore/errors.h"
#include "internal/cmdcore/flags.h"
#include "internal/cmdcore/groups.h"

namespace kelvrin::endpoints {

namespace {

// The values endpointExample puts in a generated Example, chosen by sampleFor from a parameter or
// flag name.
constexpr std::string_view kSampleID = "550e8400-e29b-41d4-a716-446655440000";
constexpr std::string_view kSampleName = "example-resource";
constexpr std::string_view kSampleURL = "https://example.com/resource";
constexpr std::string_view kSampleValue = "example-value";

// The sample value an Example shows for a parameter name.
std::string_view sampleFor(std::string_view name) {
  // The name is lower-cased first, so "appId", "user-id" and "UUID" all end in "id" and show
  // kSampleID, and "app-name" shows kSampleName. Only the exact name "url" gets kSampleURL;
  // anything else shows kSampleValue.
  const std::string l = strings::ToLower(name);
  if (l.ends_with("id") || l.ends_with("uuid")) return kSampleID;
  if (l.ends_with("name")) return kSampleName;
  if (l == "url") return kSampleURL;
  return kSampleValue;
}

// kText, and any kind not listed, becomes a string flag.
command::FlagKind frameworkKind(EndpointFlagKind k) {
  switch (k) {
    case EndpointFlagKind::kInteger: return command::FlagKind::kInt;
    case EndpointFlagKind::kSwitch: return command::FlagKind::kBool;
    case EndpointFlagKind::kText: break;
  }
  return command::FlagKind::kString;
}

bool isUsageCheckDest(EndpointDest d) {
  return d == EndpointDest::kHeader || d == EndpointDest::kPath || d == EndpointDest::kQuery;
}

bool isBodyCheckDest(EndpointDest d) {
  return d == EndpointDest::kBody || d == EndpointDest::kWholeBody;
}

// True when the flag's value asks to be sent: not empty, not 0, true.
bool hasSendableValue(const command::Flag& f) {
  // A non-bool, non-string flag counts as unset only when its text is exactly "0", so an integer
  // flag left at 0 is never sent as a query entry.
  switch (f.kind()) {
    case command::FlagKind::kBool: return f.BoolValue();
    case command::FlagKind::kString: return !f.StringValue().empty();
    default: return f.ValueText() != "0";
  }
}

Error checkPathValue(std::string_view name, std::string_view value) {
  Error err = cmdcore::checkPathSegmentValue(name, value);
  return err ? cmdcore::usageErr(err) : Error();
}

Error runEndpoint(const EndpointDef& def, cmdcore::rootFlags& flags, command::Command& cmd,
                  const std::vector<std::string>& args) {
  command::FlagSet& fs = cmd.Flags();
  std::vector<std::string> positionals = endpointPositionals(def);

  // 1. No input at all.
  if (def.requires_input && fs.NFlag() == 0 && args.empty() && !flags.dryRun) {
    // The help text is printed before the usage error is returned; if printing it fails, that
    // error is returned instead.
    if (Error err = cmd.Help()) return err;
    cmd.silence_usage = true;
    return cmdcore::usageErr(Error("no arguments given, and this command requires input"));
  }
  // 2. Positional arguments (also under --dry-run).
  if (!positionals.empty() && args.empty()) {
    // Runs only when no argument at all is given, even under --dry-run. With use "claim <appId>
    // <rewardId>" the message is "missing required argument: <appId> <rewardId>". A partial
    // argument list passes, and step 6 fills the missing placeholders with "".
    if (Error err = cmd.Help()) return err;
    cmd.silence_usage = true;
    std::string names;
    for (const std::string& p : positionals) {
      if (!names.empty()) names += ' ';
      names += "<" + p + ">";
    }
    return cmdcore::usageErr(Error("missing required argument: " + names));
  }
  // 3. Required header, path and query flags.
  for (const EndpointFlag& f : def.flags) {
    // Under --dry-run a missing required flag here is not an error, so a preview can be built
    // without it.
    if (!f.required || !isUsageCheckDest(f.dest)) continue;
    if (!fs.Changed(f.name) && !flags.dryRun) {
      return cmdcore::usageErr(Error("required flag \"" + std::string(f.name) + "\" not set"));
    }
  }
  // 4. Required body flags and --body-json, unless the body comes from stdin.
  bool fromStdin = false;
  // fromStdin takes the value of the row's kStdin flag; when the row has none, the required body
  // flags are always checked.
  for (const EndpointFlag& f : def.flags) {
    if (f.dest != EndpointDest::kStdin) continue;
    if (command::Flag* fl = fs.Lookup(f.name)) fromStdin = fl->BoolValue();
  }
  if (!fromStdin) {
    for (const EndpointFlag& f : def.flags) {
      if (!f.required || !isBodyCheckDest(f.dest)) continue;
      if (!fs.Changed(f.name) && !flags.dryRun) {
        // A plain failure (status 1), carried as such so that the program
        // does not take the text for a parser error.
        return cmdcore::newCliError(1, Error("required flag \"" + std::string(f.name) + "\" not set"));
      }
    }
  }

  // A header value is the user's input: a line break or NUL in it could
  // never be sent, so it is refused here, before any configuration or
  // client work, as the usage error it is.
  for (const EndpointFlag& f : def.flags) {
    if (f.dest != EndpointDest::kHeader) continue;
    command::Flag* fl = fs.Lookup(f.name);
    // The three-character string_view keeps the NUL in the search set, which a plain C string
    // literal would end at.
    if (fl != nullptr && fl->ValueText().find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return cmdcore::usageErr(Error("--" + std::string(f.name) + " must not contain a carriage return, line feed or NUL"));
    }
  }

  // A path value of "." or ".." would be taken as a dot segment and move
  // the request to another endpoint (".." on an app id of a delete would
  // address the workspace), so it is refused before anything is built.
  for (size_t i = 0; i < positionals.size() && i < args.size(); i++) {
    // Only positionals that have an argument are checked; a missing one is filled later with "".
    if (Error err = checkPathValue(positionals[i], args[i])) return err;
  }
  for (const EndpointFlag& f : def.flags) {
    if (f.dest != EndpointDest::kPath) continue;
    // Every path flag is checked, given or not, using whatever text the flag holds.
    if (Error err = checkPathValue(f.name, fs.Lookup(f.name)->ValueText())) return err;
  }

  // 5. The client of the row's tier.
  auto base = flags.newClient();
  if (!base) return base.error();
  client::Client tiered = base->WithTier(def.tier);

  // req keeps pointers to run, tiered, cmd and flags, which live only for this call, so the hook
  // or flow must finish before runEndpoint returns.
  cliutil::RunContext run;
  EndpointRequest req;
  req.run_ctx = &run.ctx();
  req.cmd = &cmd;
  req.flags = &flags;
  req.def = &def;
  req.args = args;
  req.client = &tiered;

  // 6. Path: positional arguments (unchanged), then path flags.
  req.path = std::string(def.path);
  // A download row's positional placeholders are not filled here; its flow gets the raw arguments
  // through req.args.
  if (def.flow != EndpointFlow::kDownload) {
    for (size_t i = 0; i < positionals.size(); i++) {
      req.path = cmdcore::replacePathParam(req.path, positionals[i], i < args.size() ? args[i] : "");
    }
  }
  for (const EndpointFlag& f : def.flags) {
    if (f.dest != EndpointDest::kPath) continue;
    // Path flags look up their placeholder by wire name, so with no wire set, --app-id fills
    // {appId}.
    req.path = cmdcore::replacePathParam(req.path, endpointWireName(f), req.FlagText(f.name));
  }
  // 7. Headers. 8. Query.
  for (const EndpointFlag& f : def.flags) {
    command::Flag* fl = fs.Lookup(f.name);
    if (fl == nullptr) continue;
    if (f.dest == EndpointDest::kHeader) {
      // send_headers is set whenever the row has a header flag, even if no header value is sent.
      req.send_headers = true;
      // Only text header flags are sent, and their raw StringValue is used rather than the
      // formatted FlagText.
      if (hasSendableValue(*fl) && f.kind == EndpointFlagKind::kText) {
        req.headers[endpointWireName(f)] = fl->StringValue();
      }
    } else if (f.dest == EndpointDest::kQuery && hasSendableValue(*fl)) {
      // Query values go through FlagText, so booleans and strings take formatCLIParamValue's form.
      req.query[endpointWireName(f)] = req.FlagText(f.name);
    }
  }

  // A hook's run replaces the row's flow, but only after all the checks and the path, header and
  // query building above.
  if (def.hooks != nullptr && def.hooks->run != nullptr) return def.hooks->run(req);
  switch (def.flow) {
    case EndpointFlow::kRead: return runEndpointRead(req);
    case EndpointFlow::kMutation: return runEndpointMutation(req);
    case EndpointFlow::kDelete: return runEndpointDelete(req);
    case EndpointFlow::kDownload: return runEndpointDownload(req);
  }
  // Reached only for a flow value outside the four cases of the switch.
  return Error("unknown endpoint flow");
}

}  // namespace

// An id without a dot, such as "apps", returns null at once. A row with endpoint_id matches only
// by that exact id; any other row matches by group plus the first word of use. The first match in
// table order wins.
const EndpointDef* findEndpoint(std::string_view id) {
  size_t dot = id.find('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string_view group = id.substr(0, dot), name = id.substr(dot + 1);
  for (const EndpointDef& def : endpointTable()) {
    if (!def.endpoint_id.empty()) {
      if (def.endpoint_id == id) return &def;
    } else if (def.group == group && endpointName(def) == name) {
      return &def;
    }
  }
  return nullptr;
}

std::string_view endpointName(const EndpointDef& def) {
  std::string_view use = def.use;
  // With use "claim <rewardId>" this gives "claim"; with no space it gives the whole of use.
  return use.substr(0, use.find(' '));
}

std::string endpointID(const EndpointDef& def) {
  if (!def.endpoint_id.empty()) return std::string(def.endpoint_id);
  return std::string(def.group) + "." + std::string(endpointName(def));
}

std::string_view endpointResource(const EndpointDef& def) {
  // The fallback order is resource, then group, then the command name, so a root-level row with
  // neither field is its own resource.
  if (!def.resource.empty()) return def.resource;
  if (!def.group.empty()) return def.group;
  return endpointName(def);
}

std::vector<std::string> endpointPositionals(const EndpointDef& def) {
  std::vector<std::string> out;
  std::string_view use = def.use;
  size_t pos = 0;
  // "claim <appId> <rewardId>" gives {"appId", "rewardId"}; a '<' with no closing '>' ends the
  // scan.
  while ((pos = use.find('<', pos)) != std::string_view::npos) {
    size_t end = use.find('>', pos);
    if (end == std::string_view::npos) break;
    out.emplace_back(use.substr(pos + 1, end - pos - 1));
    pos = end + 1;
  }
  return out;
}

// For group "rewards", use "claim <rewardId>" and required flag user-id, the result is "  kelvrin
// rewards claim 550e8400-e29b-41d4-a716-446655440000 --user-id
// 550e8400-e29b-41d4-a716-446655440000". --body-json is skipped because it is whole-body input.
std::string endpointExample(const EndpointDef& def) {
  if (!def.example.empty()) return std::string(def.example);
  std::string out = "  kelvrin ";
  if (!def.group.empty()) out += std::string(def.group) + " ";
  out += endpointName(def);
  for (const std::string& p : endpointPositionals(def)) {
    out += ' ';
    out += sampleFor(p);
  }
  for (const EndpointFlag& f : def.flags) {
    if (!f.required || f.dest == EndpointDest::kWholeBody) continue;
    out += " --";
    out += f.name;
    out += ' ';
    out += sampleFor(f.name);
  }
  return out;
}

std::string endpointWireName(const EndpointFlag& flag) {
  if (!flag.wire.empty()) return std::string(flag.wire);
  std::string out;
  switch (flag.dest) {
    // A header flag with no wire name always travels as X-User-Id, whatever the flag is called.
    case EndpointDest::kHeader: return "X-User-Id";
    case EndpointDest::kPath: {
      // Each dash is dropped and the next character is upper-cased, so "app-id" becomes "appId".
      bool up = false;
      for (char c : flag.name) {
        if (c == '-') {
          up = true;
          continue;
        }
        out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        up = false;
      }
      return out;
    }
    default:
      // Query and body keys swap dashes for underscores: "custom-fields" becomes "custom_fields".
      for (char c : flag.name) out += c == '-' ? '_' : c;
      return out;
  }
}

std::unique_ptr<command::Command> newEndpointCmd(const EndpointDef& def, cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>(std::string(def.use));
  cmd->short_help = std::string(def.short_help);
  cmd->long_help = std::string(def.long_help);
  cmd->example = endpointExample(def);
  cmd->annotations["cli:endpoint"] = endpointID(def);
  cmd->annotations["cli:method"] = std::string(def.method);
  cmd->annotations["cli:path"] = std::string(def.path);
  // A GET marked effectful changes state on the service, so it is kept out of the read-only set.
  if (def.method == "GET" && !def.effectful) cmd->annotations["mcp:read-only"] = "true";
  for (const EndpointFlag& f : def.flags) {
    command::Flag* fl =
        cmd->Flags().Define(frameworkKind(f.kind), std::string(f.name), 0, std::string(f.usage));
    // Only a nonzero default_int is applied. It is set as the flag's value and then recorded as
    // the default; a zero default leaves the flag at its own initial value.
    if (f.default_int != 0 && fl != nullptr) {
      (void)fl->SetValue(std::to_string(f.default_int));
      fl->RecordDefault();
    }
  }
  // The run closure keeps raw pointers, so the row and the root flags must outlive the command.
  // Rows come from the constant table, and the root flags are owned by the caller.
  const EndpointDef* d = &def;
  cmdcore::rootFlags* fp = &flags;
  cmd->run = [d, fp](command::Command& c, const std::vector<std::string>& args) {
    return runEndpoint(*d, *fp, c, args);
  };
  return cmd;
}

std::unique_ptr<command::Command> newEndpointGroupCmd(std::string_view name,
                                                      std::string_view short_help,
                                                      cmdcore::rootFlags& flags) {
  auto cmd = std::make_unique<command::Command>(std::string(name));
  cmd->short_help = std::string(short_help);
  // Groups are hidden and always marked read-only; running a group without a subcommand goes to
  // parentNoSubcommandRunE.
  cmd->hidden = true;
  cmd->annotations["mcp:read-only"] = "true";
  cmd->run = cmdcore::parentNoSubcommandRunE(&flags);
  return cmd;
}

const cliutil::Context& EndpointRequest::ctx() const {
  // A request with no run context uses Background, which is never cancelled.
  return run_ctx != nullptr ? *run_ctx : cliutil::Context::Background();
}

std::string EndpointRequest::FlagText(std::string_view name) const {
  // Returns "" when there is no command or no flag of that name, so a hook asking for a flag the
  // row lacks reads an empty value.
  command::Flag* f = cmd == nullptr ? nullptr : cmd->Flags().Lookup(name);
  if (f == nullptr) return "";
  switch (f->kind()) {
    case command::FlagKind::kBool: return cmdcore::formatCLIParamValue(f->BoolValue());
    case command::FlagKind::kString: return cmdcore::formatCLIParamValue(std::string_view(f->StringValue()));
    default: return f->ValueText();
  }
}

bool EndpointRequest::FlagChanged(std::string_view name) const {
  return cmd != nullptr && cmd->Flags().Changed(name);
}

bool EndpointRequest::FlagBool(std::string_view name) const {
  // An absent flag, or a request with no command, reads as false.
  command::Flag* f = cmd == nullptr ? nullptr : cmd->Flags().Lookup(name);
  return f != nullptr && f->BoolValue();
}

}  // namespace kelvrin::endpoints
