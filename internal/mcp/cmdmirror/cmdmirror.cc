/*
 * Turns a command tree into MCP tools. classify sorts each command as hidden, endpoint, framework
 * or mirror; walk visits the visible tree depth first; RegisterAll keeps the mirror commands that
 * are runnable and whose first path element passes the KELVRIN_MCP_TOOLSETS filter. RegisterOne
 * builds each tool: its name from the path, its parameters from the flags, and a handler that runs
 * the program through shellOutToCLI. The management paths are then looked up by name with
 * FindPath, outside the walk, and the toolset filter still applies to them.
 */
#include "internal/mcp/cmdmirror/cmdmirror.h"

#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/mcp/cmdmirror/runner.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::mcp::cmdmirror {

using namespace ::kelvrin::strings;

namespace {

// Built once on first use. A listed name makes a command a framework command only as a direct
// child of the root.
const std::set<std::string_view>& FrameworkNames() {
  static const std::set<std::string_view> names = {
      "about", "agent-context", "api",     "auth",      "completion", "doctor",  "feedback",
      "help",  "profile",       "search",  "sql",       "uninstall",  "version", "which"};
  return names;
}

// An absent key and an empty value both give "", so callers cannot tell them apart.
std::string Annotation(const command::Command& cmd, std::string_view key) {
  auto it = cmd.annotations.find(std::string(key));
  return it == cmd.annotations.end() ? std::string() : it->second;
}

}  // namespace

// The parent must itself have no parent. So "version" directly under the root is a framework
// command, while a "version" nested one level deeper is not.
bool isTopLevelFrameworkCommand(const command::Command& cmd) {
  return FrameworkNames().count(cmd.Name()) > 0 && cmd.HasParent() && !cmd.Parent()->HasParent();
}

// The checks run in order. A null command counts as hidden, and a framework name with a non-blank
// cli:endpoint annotation is classed as kEndpoint.
CommandClass classify(const command::Command* cmd) {
  if (cmd == nullptr || cmd->hidden || command::AnnotationIsTrue(*cmd, "mcp:hidden")) {
    return CommandClass::kHidden;
  }
  if (!TrimSpace(Annotation(*cmd, "cli:endpoint")).empty()) return CommandClass::kEndpoint;
  if (isTopLevelFrameworkCommand(*cmd)) return CommandClass::kFramework;
  return CommandClass::kMirror;
}

// Splits on commas, trims each part and lower-cases it, and drops empty parts. For example "Auth,
// ,SQL" gives {auth, sql}, while ",," gives nullopt, the same as unset.
std::optional<std::set<std::string>> selectedToolsets(const base::Environment& env) {
  std::string raw(TrimSpace(env.Get("KELVRIN_MCP_TOOLSETS")));
  if (raw.empty() || EqualFold(raw, "all")) return std::nullopt;
  std::set<std::string> out;
  size_t start = 0;
  // After a trailing comma the loop runs once more with start == raw.size(). That pass yields an
  // empty part, which is dropped.
  while (start <= raw.size()) {
    size_t comma = raw.find(',', start);
    if (comma == std::string::npos) comma = raw.size();
    std::string part = ToLower(TrimSpace(std::string_view(raw).substr(start, comma - start)));
    if (!part.empty()) out.insert(std::move(part));
    start = comma + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// ASCII letters and digits are lower-cased and every other ASCII byte becomes '_'. Each element
// ends with '_', then runs of '_' are collapsed and the ends trimmed. For example {"Setup Guide"}
// becomes "setup_guide", and a path of only symbols such as {"--"} becomes "", which callers skip.
std::string toolNameForPath(const std::vector<std::string>& path) {
  std::string raw;
  for (const std::string& element : path) {
    size_t i = 0;
    while (i < element.size()) {
      unsigned char c = static_cast<unsigned char>(element[i]);
      if (c < 0x80) {
        raw += std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '_';
        ++i;
        continue;
      }
      // Letters of other scripts are lower-cased too; other runes
      // (symbols, punctuation) are kept as they are.
      char32_t rune = 0;
      size_t n = utf8::DecodeRune(element, i, &rune);
      // A zero length is taken as one byte, so the loop always moves forward.
      if (n == 0) n = 1;
      // U+FFFD, the replacement rune, becomes '_', whether it came from bad bytes or was in the
      // name.
      if (rune == 0xFFFD) {
        raw += '_';
      } else {
        utf8::AppendRune(raw, utf8::ToLowerRune(rune));
      }
      i += n;
    }
    raw += '_';
  }
  std::string out;
  for (char c : raw) {
    // Collapses every run of separators to one '_'.
    if (c == '_' && !out.empty() && out.back() == '_') continue;
    out += c;
  }
  size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

// Usage "Output format" with default "json" gives "Output format (default: json)". An empty
// default or "[]" adds nothing.
std::string flagDescription(const command::Flag& flag) {
  std::string desc(TrimSpace(flag.usage()));
  if (desc.empty()) desc = "Value for --" + flag.name();
  const std::string& def = flag.default_text();
  if (!def.empty() && def != "[]") desc += " (default: " + def + ")";
  return desc;
}

tool::ToolParam toolOptionForFlag(const command::Flag& flag) {
  tool::ToolParam p;
  p.name = flag.name();
  p.description = flagDescription(flag);
  // Only the annotation's presence matters, not its value.
  p.required = flag.annotations.count(std::string(command::kRequiredFlagAnnotation)) > 0;
  static const std::set<std::string_view> numbers = {
      "int",   "int8",   "int16",   "int32",   "int64",  "uint",    "uint8",
      "uint16", "uint32", "uint64", "count",   "float32", "float64"};
  std::string_view type = flag.type();
  if (type == "bool") {
    p.type = "boolean";
  } else if (numbers.count(type)) {
    p.type = "number";
  } else if (type == "string" || type == "duration" || type == "stringArray" ||
             type == "stringSlice") {
    p.type = "string";
  } else {
    p.type = "string";
    p.description += " (unrecognized CLI flag type " + textfmt::Quote(type) +
                     "; pass the value as a string)";
  }
  return p;
}

// Inherited flags come first, so on a name clash the inherited flag wins. Hidden and deprecated
// flags are skipped before they are inserted into taken, so they do not block a visible flag of
// the same name.
std::vector<tool::ToolParam> toolOptionsForFlags(command::Command& cmd) {
  std::vector<tool::ToolParam> out;
  std::set<std::string> taken;
  auto add = [&](command::FlagSet& set) {
    for (command::Flag* f : set.Sorted()) {
      if (f->hidden || !f->deprecated.empty() || !taken.insert(f->name()).second) continue;
      out.push_back(toolOptionForFlag(*f));
    }
  };
  add(cmd.InheritedFlags());
  add(cmd.LocalFlags());
  return out;
}

// "get <id>" and "list [filter]" give true. "get <>" gives false because the brackets must hold at
// least one character, and "a[b]" gives false because the bracket must start the text or follow
// whitespace.
bool usageDeclaresPositionals(std::string_view use) {
  // (?:^|\s)(?:<[^>]+>|\[[^\]]+\])
  for (size_t i = 0; i < use.size(); ++i) {
    char open = use[i];
    if (open != '<' && open != '[') continue;
    if (i > 0 && !IsSpace(use[i - 1])) continue;
    char close = open == '<' ? '>' : ']';
    size_t end = use.find(close, i + 1);
    if (end != std::string_view::npos && end > i + 1) return true;
  }
  return false;
}

// Each visible child is passed to visit before its own children are walked. Framework children are
// visited but not descended into, so nothing below them is reached.
void walk(command::Command& cmd, const std::vector<std::string>& path,
          const std::function<void(command::Command&, const std::vector<std::string>&)>& visit) {
  for (command::Command* child : cmd.Commands()) {
    if (child->hidden || command::AnnotationIsTrue(*child, "mcp:hidden")) continue;
    std::vector<std::string> childPath = path;
    childPath.push_back(child->Name());
    visit(*child, childPath);
    CommandClass cls = classify(child);
    if (cls == CommandClass::kFramework || cls == CommandClass::kHidden) continue;
    walk(*child, childPath, visit);
  }
}

namespace {

// The sanitised management reads that the instructions for agents send
// through the mirror. Their group is hidden and list/get are endpoint
// commands, so the walk passes them by; the mirror offers them anyway, since
// the command-line versions rebuild every answer from a whitelist and the
// raw operations would not.
const std::vector<std::vector<std::string>>& SanitisedManagementCommands() {
  static const std::vector<std::vector<std::string>> paths = {
      {"management-apps", "config-fields"}, {"management-apps", "get"}, {"management-apps", "list"}};
  return paths;
}

// An empty path returns root. When several children share a name, the last one is taken.
command::Command* FindPath(command::Command& root, const std::vector<std::string>& path) {
  command::Command* cur = &root;
  for (const std::string& name : path) {
    command::Command* next = nullptr;
    for (command::Command* child : cur->Commands()) {
      if (child->Name() == name) next = child;
    }
    if (next == nullptr) return nullptr;
    cur = next;
  }
  return cur;
}

// A path whose tool name is empty registers nothing. The description is long_help, else
// short_help, else a generated line.
void RegisterOne(tool::ToolRegistry& server, command::Command& cmd, const std::vector<std::string>& path,
                 const Locator& locator, const std::shared_ptr<const base::Environment>& env,
                 const std::shared_ptr<const RunLimits>& limits) {
  std::string name = toolNameForPath(path);
  if (name.empty()) return;
  tool::Tool tool;
  tool.name = name;
  if (!cmd.long_help.empty()) {
    tool.description = cmd.long_help;
  } else if (!cmd.short_help.empty()) {
    tool.description = cmd.short_help;
  } else {
    tool.description = "Run `" + cmd.CommandPath() + "` through the companion CLI binary.";
  }
  tool.params = toolOptionsForFlags(cmd);
  if (usageDeclaresPositionals(cmd.use)) {
    tool.params.push_back({"args", "string",
                           "Additional positional arguments or raw CLI flags to append to the command.",
                           false});
  }
  if (command::AnnotationIsTrue(cmd, "mcp:read-only")) tool.annotations = tool::ToolAnnotations::ReadOnly();
  // The locator runs once, when the tool is registered. Its result, a path or an error, is stored
  // in the handler and handed to every run; a missing locator is stored as an error too.
  Result<std::string> program = locator ? locator() : Result<std::string>(Error("no locator"));
  // limits is captured as a shared pointer and read on each call. A null pointer gives
  // RunLimits{}.
  tool.handler = [path, program, env, limits](const cliutil::Context& ctx, const nlohmann::json& args) {
    return shellOutToCLI(path, program, ctx, args, *env, limits ? *limits : RunLimits{});
  };
  server.AddTool(std::move(tool));
}

}  // namespace

void RegisterAll(tool::ToolRegistry& server, command::Command* root, const Locator& locator,
                 std::shared_ptr<const base::Environment> env, std::shared_ptr<const RunLimits> limits) {
  if (root == nullptr) return;
  // A null env is replaced by an empty Environment. It is used both for the toolset lookup and for
  // every run.
  if (!env) env = std::make_shared<const base::Environment>();
  std::optional<std::set<std::string>> toolsets = selectedToolsets(*env);
  auto selected = [&](const std::vector<std::string>& path) {
    // path.front() always exists here, because walk and the fixed list both give paths of at least
    // one element.
    return !toolsets || toolsets->count(ToLower(path.front())) > 0;
  };
  walk(*root, {}, [&](command::Command& cmd, const std::vector<std::string>& path) {
    if (!selected(path)) return;
    if (classify(&cmd) != CommandClass::kMirror || !cmd.Runnable()) return;
    RegisterOne(server, cmd, path, locator, env, limits);
  });
  // These paths are hidden or endpoint commands that walk leaves out, so they are added
  // separately. Any that is missing, not runnable or not in a selected toolset is skipped.
  for (const std::vector<std::string>& path : SanitisedManagementCommands()) {
    command::Command* cmd = FindPath(*root, path);
    if (cmd == nullptr || !cmd->Runnable() || !selected(path)) continue;
    RegisterOne(server, *cmd, path, locator, env, limits);
  }
}

}  // namespace kelvrin::mcp::cmdmirror
