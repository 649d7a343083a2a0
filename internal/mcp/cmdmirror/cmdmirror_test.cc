/*
 * Tests how a command tree becomes MCP tools. A fresh Tree is built for each run and passed to
 * RegisterAll together with a Registry that records every tool by name. The tree covers hidden
 * groups, endpoint annotations, top-level and nested version commands, read-only hints and flags
 * of each kind. Tests then compare the tool names, descriptions, hints and parameters that come
 * out. The toolset filter is driven by an Environment handed in, the locator is counted per tool,
 * and the naming and usage helpers are checked directly.
 */
#include "internal/mcp/cmdmirror/cmdmirror.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>

namespace kelvrin::mcp::cmdmirror {
namespace {

using command::Command;

// Tools are held in a std::map, so Names comes out in byte order of the tool name, which is why
// every expected list below is sorted. A second tool of the same name replaces the first.
class Registry : public tool::ToolRegistry {
 public:
  void AddTool(tool::Tool tool) override {
    // The name is copied first because the tool itself is moved into the map on the next line.
    std::string name = tool.name;
    tools.insert_or_assign(name, std::move(tool));
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& [n, t] : tools) out.push_back(n);
    return out;
  }
  std::map<std::string, tool::Tool> tools;
};

// A command is mirrored only when run is set; the body itself just returns an Error.
command::RunFunc Run() {
  return [](Command&, const std::vector<std::string>&) { return Error(); };
}

// With runnable false, run stays empty, as for the "tools" group below: it gets no tool of its
// own, while its children still do.
Command* Add(Command& parent, std::string use, bool runnable = true) {
  auto c = std::make_unique<Command>(std::move(use));
  if (runnable) c->run = Run();
  return parent.AddCommand(std::move(c));
}

// The persistent json and config flags on the root reach every tool as the inherited parameters
// "config" and "json".
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("kelvrin");
  bool json = false;
  std::string config;
  Tree() {
    root->PersistentFlags().BoolVar(&json, "json", false, "Output JSON");
    root->PersistentFlags().StringVar(&config, "config", "", "Config file");
    Command* setup = Add(*root, "setup");
    // " YES " counts as true even with spaces and upper case, so setup is read-only and not
    // destructive; the "y" given to set-token does not count, so that tool is destructive.
    setup->annotations["mcp:read-only"] = " YES ";
    Command* guide = Add(*setup, "guide");
    guide->short_help = "Print the guide";
    guide->long_help = "Print the whole onboarding guide";
    Command* creds = Add(*setup, "credentials");
    // The help text is blank, so the parameter description falls back to "Value for
    // --workspace-id", with no default note because the default is empty.
    creds->Flags().StringVar(nullptr, "workspace-id", "", "  ");
    creds->Flags().MarkRequired("workspace-id");
    // The "<token>" in the usage gives the tool a trailing "args" parameter. The name comes from
    // "set-token" alone and becomes setup_set_token.
    Add(*setup, "set-token <token>")->annotations["mcp:read-only"] = "y";
    Command* hidden = Add(*root, "apps");
    hidden->hidden = true;
    Add(*hidden, "list");  // below a hidden group: never reached
    Command* endpoint = Add(*root, "publisher-offers");
    // A command carrying cli:endpoint gets no tool itself, but its children are still visited,
    // which gives publisher_offers_helper.
    endpoint->annotations["cli:endpoint"] = "publisher-offers.list";
    Add(*endpoint, "helper");  // endpoint commands are descended into
    Add(*root, "version");  // framework at the top
    Command* group = Add(*root, "tools", false);
    Add(*group, "version");  // not framework below the top
    // The dot becomes an underscore in the tool name tools_x_y, and "[query]" adds the "args"
    // parameter.
    Command* x = Add(*group, "x.y [query]");
    x->Flags().StringArrayVar(nullptr, "tags", {}, "Tags");
    x->Flags().IntVar(nullptr, "limit", 5, "Max rows");
    x->Flags().DurationVar(nullptr, "wait", std::chrono::minutes(1), "Wait");
    x->Flags().Float64Var(nullptr, "rate", 0, "");
    x->Flags().BoolVar(nullptr, "old", false, "Old");
    // Deprecated and hidden flags are left out of the parameters, so "old" and "secret" never
    // appear in the list checked below.
    x->Flags().MarkDeprecated("old", "gone");
    x->Flags().BoolVar(nullptr, "secret", false, "Secret");
    x->Flags().MarkHidden("secret");
    // This local flag has the same name as the inherited json. It appears once, with this
    // description and a default of true.
    x->Flags().BoolVar(nullptr, "json", true, "Shadowing local flag");
    // An mcp:hidden annotation of "true" keeps search out of the tool list entirely.
    Add(*root, "search")->annotations["mcp:hidden"] = "true";
    Command* mgmt = Add(*root, "management-apps");
    mgmt->hidden = true;
    Command* list = Add(*mgmt, "list");
    // Within the hidden group, only this command, which is both an endpoint and read-only, becomes
    // a tool (management_apps_list).
    list->annotations["cli:endpoint"] = "management-apps.list";
    list->annotations["mcp:read-only"] = "true";
    Add(*mgmt, "create")->annotations["cli:endpoint"] = "management-apps.create";
  }
};

// The locator always succeeds with a fixed path, so every tool is registered with a program it
// could run.
Result<std::string> Locate() { return std::string("/bin/true"); }

TEST(MirrorTest, RegistersVisibleRunnableNonEndpointCommands) {
  Tree t;
  Registry reg;
  // With no environment there is no toolset filter.
  RegisterAll(reg, t.root.get(), &Locate, nullptr);
  // The sanitised management reads come in although their group is hidden;
  // other management commands do not.
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"management_apps_list", "publisher_offers_helper", "setup",
                                                   "setup_credentials", "setup_guide", "setup_set_token",
                                                   "tools_version", "tools_x_y"}));
  EXPECT_TRUE(reg.tools["management_apps_list"].annotations.read_only);
  // A null root must be accepted, and no tools are added for it.
  RegisterAll(reg, nullptr, &Locate, nullptr);  // no root: nothing
}

TEST(MirrorTest, DescriptionsHintsAndParameters) {
  Tree t;
  Registry reg;
  RegisterAll(reg, t.root.get(), &Locate, nullptr);
  EXPECT_EQ(reg.tools["setup_guide"].description, "Print the whole onboarding guide");
  // The command has neither short nor long help, so the description is built from its full command
  // line. For setup_guide, long_help wins over short_help.
  EXPECT_EQ(reg.tools["setup_credentials"].description,
            "Run `kelvrin setup credentials` through the companion CLI binary.");
  EXPECT_TRUE(reg.tools["setup"].annotations.read_only);
  EXPECT_FALSE(reg.tools["setup"].annotations.destructive);
  EXPECT_FALSE(reg.tools["setup_set_token"].annotations.read_only);
  EXPECT_TRUE(reg.tools["setup_set_token"].annotations.destructive);

  const auto& creds = reg.tools["setup_credentials"].params;
  // The three parameters are the two inherited ones in name order, then the local flag. There is
  // no "args", because the usage "credentials" declares no positionals.
  ASSERT_EQ(creds.size(), 3u);
  EXPECT_EQ(creds[0].name, "config");
  EXPECT_EQ(creds[1].name, "json");
  EXPECT_EQ(creds[1].type, "boolean");
  EXPECT_EQ(creds[1].description, "Output JSON (default: false)");
  EXPECT_EQ(creds[2].name, "workspace-id");
  EXPECT_EQ(creds[2].description, "Value for --workspace-id");
  EXPECT_TRUE(creds[2].required);
  EXPECT_EQ(reg.tools["setup_set_token"].params.back().name, "args");

  // Inherited first, then local; a local flag of an inherited name is its own.
  std::vector<std::string> names;
  std::map<std::string, tool::ToolParam> byName;
  for (const tool::ToolParam& p : reg.tools["tools_x_y"].params) {
    names.push_back(p.name);
    byName[p.name] = p;
  }
  // Inherited names come first, then local flags in name order, then "args". The shadowing json
  // stays in its inherited slot.
  EXPECT_EQ(names, (std::vector<std::string>{"config", "json", "limit", "rate", "tags", "wait", "args"}));
  EXPECT_EQ(byName["json"].description, "Shadowing local flag (default: true)");
  // IntVar maps to "number", while string arrays and durations both map to "string".
  EXPECT_EQ(byName["limit"].type, "number");
  EXPECT_EQ(byName["limit"].description, "Max rows (default: 5)");
  EXPECT_EQ(byName["rate"].description, "Value for --rate (default: 0)");
  EXPECT_EQ(byName["tags"].type, "string");
  EXPECT_EQ(byName["tags"].description, "Tags");
  EXPECT_EQ(byName["wait"].type, "string");
  EXPECT_EQ(byName["wait"].description, "Wait (default: 1m0s)");
}

TEST(MirrorTest, ToolsetFilter) {
  struct Case {
    const char* env;
    std::vector<std::string> want;
  } cases[] = {
      {" Setup , tools,", {"setup", "setup_credentials", "setup_guide", "setup_set_token", "tools_version", "tools_x_y"}},
      {"publisher-offers", {"publisher_offers_helper"}},
      {"management-apps", {"management_apps_list"}},
      {"ALL", {"management_apps_list", "publisher_offers_helper", "setup", "setup_credentials", "setup_guide", "setup_set_token",
               "tools_version", "tools_x_y"}},
      {" , ", {"management_apps_list", "publisher_offers_helper", "setup", "setup_credentials", "setup_guide", "setup_set_token",
               "tools_version", "tools_x_y"}},
  };
  for (const Case& c : cases) {
    auto env = std::make_shared<const base::Environment>(base::Environment{{"KELVRIN_MCP_TOOLSETS", c.env}});
    Tree t;
    Registry reg;
    RegisterAll(reg, t.root.get(), &Locate, env);
    EXPECT_EQ(reg.Names(), c.want) << c.env;
  }
}

TEST(MirrorTest, LocatorRunsOncePerTool) {
  Tree t;
  Registry reg;
  int calls = 0;
  // This locator fails on every call. It is called 8 times, once for each of the 8 tools
  // registered, not once for the whole tree.
  RegisterAll(reg, t.root.get(), [&]() -> Result<std::string> {
    ++calls;
    return Error("exec: \"kelvrin\": executable file not found in $PATH");
  }, nullptr);
  EXPECT_EQ(calls, 8);
  // The handler reports the lookup error together with the places that were searched, and runs
  // nothing.
  tool::ToolResult r = reg.tools["setup_guide"].handler(cliutil::Context::Background(), nlohmann::json::object());
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text,
            "companion CLI binary not found: exec: \"kelvrin\": executable file not found in $PATH\n"
            "Tried sibling lookup, KELVRIN_CLI_PATH env var, and PATH.");
}

TEST(MirrorTest, NamesAndPatterns) {
  EXPECT_EQ(toolNameForPath({"setup", "guide"}), "setup_guide");
  EXPECT_EQ(toolNameForPath({"callbacks", "endpoint-template"}), "callbacks_endpoint_template");
  // Separators are lower-cased away: each run of non-alphanumerics becomes a single underscore,
  // and runs at either end are dropped, so "__" alone gives "".
  EXPECT_EQ(toolNameForPath({"--A.B--", "C"}), "a_b_c");
  EXPECT_EQ(toolNameForPath({"__"}), "");
  // Letters of other scripts are lower-cased as well.
  EXPECT_EQ(toolNameForPath({"Ärger", "ΣΥΝ"}), "ärger_συν");
  EXPECT_TRUE(usageDeclaresPositionals("tail <resource>"));
  EXPECT_TRUE(usageDeclaresPositionals("import [file] x"));
  // A positional must be a whitespace-separated word in <> or [] with something inside: "x<y>" is
  // not a separate word, and "<>" is empty.
  EXPECT_FALSE(usageDeclaresPositionals("x<y>"));
  EXPECT_FALSE(usageDeclaresPositionals("x <>"));
  EXPECT_FALSE(usageDeclaresPositionals("sync"));
  Command c("x");
  c.annotations["k"] = " YES ";
  EXPECT_TRUE(command::AnnotationIsTrue(c, "k"));
  c.annotations["k"] = "y";
  EXPECT_FALSE(command::AnnotationIsTrue(c, "k"));
  EXPECT_FALSE(command::AnnotationIsTrue(c, "absent"));
}

}  // namespace
}  // namespace kelvrin::mcp::cmdmirror
