/*
 * Tests for the command framework. TreeTest builds a root with three persistent flags and six
 * children, points every output at two StringWriters, and records in its own fields which command
 * ran, with what arguments and how many flags. Each test drives the tree through Run, which clears
 * the writers and calls ExecuteC from the root, then checks the returned Outcome, the printed text
 * and those recorded fields. Fields other than the writers keep their values across Runs within
 * one test, so a test resets whatever it relies on. The CommandTree tests build small trees inline
 * to check names, ordering, Find, flag sets, and when deferred and lazy children get made.
 */
#include "internal/command/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "internal/textfmt/error_text.h"

namespace kelvrin::command {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Targets of the root's persistent flags. The in-class defaults equal the defaults registered in
// TreeTest, so `opts = RootOpts{}` restores the starting state between cases.
struct RootOpts {
  bool json = false;
  std::chrono::nanoseconds timeout = 60s;
  std::string data_source = "auto";
};

// A small tree:
//   app [--json --timeout --data-source]
//     show <name> [--pretty]     exactly one argument
//     group -> leaf
//     secret (hidden)
//     old (deprecated)
//     shadow [--json string]     shadows the persistent --json
//     req [--a --b]              both required
class TreeTest : public ::testing::Test {
 protected:
  // Children are added in the order show, group, secret, old, shadow, req, so children()[2] is
  // secret and children()[3] is old. The out and err writers are set only on the root and are
  // inherited by every descendant.
  TreeTest() {
    root = std::make_unique<Command>("app");
    root->short_help = "App does things";
    root->long_help = "App long help.\n";
    root->version = "1.2.3";
    // Has blanks inside the braces, which the Version test shows are still replaced.
    root->version_template = "app {{ .Version }}\n";
    // Holds for the whole tree, so a failure prints only the Error line and out stays empty
    // (ParseErrorsAreUsageErrors relies on this).
    root->silence_usage = true;
    root->SetOut(&out);
    root->SetErr(&err);
    auto& pf = root->PersistentFlags();
    pf.BoolVar(&opts.json, "json", false, "Output as JSON");
    pf.DurationVar(&opts.timeout, "timeout", 60s, "Request timeout");
    pf.StringVar(&opts.data_source, "data-source", "auto", "Data source");
    // No child sets its own hook, so this one runs for every command and receives the command
    // about to run: pre_run_command becomes "app show", not "app".
    root->persistent_pre_run = [this](Command& c, const Args&) -> Error {
      pre_run_command = c.CommandPath();
      return pre_run_error;
    };

    auto show = std::make_unique<Command>("show <name>");
    show->short_help = "Show one thing";
    // Makes `app show` with no name fail with "accepts 1 arg(s), received 0".
    show->args = ExactArgs(1);
    show->Flags().BoolVar(&pretty, "pretty", false, "indent");
    show->run = Recorder();
    root->AddCommand(std::move(show));

    auto group = std::make_unique<Command>("group");
    group->short_help = "A group";
    auto leaf = std::make_unique<Command>("leaf");
    leaf->short_help = "A leaf";
    leaf->run = Recorder();
    group->AddCommand(std::move(leaf));
    root->AddCommand(std::move(group));

    auto secret = std::make_unique<Command>("secret");
    secret->short_help = "Hidden";
    secret->hidden = true;
    secret->run = Recorder();
    root->AddCommand(std::move(secret));

    auto old = std::make_unique<Command>("old");
    old->short_help = "Old";
    old->deprecated = "use `app show`";
    old->run = Recorder();
    root->AddCommand(std::move(old));

    auto shadow = std::make_unique<Command>("shadow");
    shadow->short_help = "Shadows json";
    // A local string --json with the same name as the root's persistent bool --json;
    // LocalFlagShadowsPersistent checks which one wins.
    shadow->Flags().StringVar(&shadow_json, "json", "", "a local json");
    shadow->run = Recorder();
    root->AddCommand(std::move(shadow));

    auto req = std::make_unique<Command>("req");
    req->short_help = "Needs flags";
    // The two flags are marked required in the order b, a, yet the error lists "a", "b".
    req->Flags().StringVar(&a, "a", "", "");
    req->Flags().StringVar(&b, "b", "", "");
    (void)req->Flags().MarkRequired("b");
    (void)req->Flags().MarkRequired("a");
    req->run = Recorder();
    root->AddCommand(std::move(req));
  }

  // Each command's run function records its path, its positional arguments and Flags().NFlag(),
  // then returns run_error so a test can inject a failure.
  RunFunc Recorder() {
    return [this](Command& c, const Args& args) -> Error {
      ran = c.CommandPath();
      ran_args = args;
      ran_nflag = c.Flags().NFlag();
      return run_error;
    };
  }

  // Only the writers are cleared here; ran, opts and the other recorders keep their values from
  // earlier calls.
  Command::Outcome Run(const Args& args) {
    out.clear();
    err.clear();
    return root->ExecuteC(args);
  }

  std::unique_ptr<Command> root;
  StringWriter out, err;
  RootOpts opts;
  bool pretty = false;
  std::string shadow_json, a, b;
  std::string ran, pre_run_command;
  Args ran_args;
  // -1 means the run function never ran, as distinct from a run that was given zero flags.
  int ran_nflag = -1;
  Error run_error, pre_run_error;
};

// The root has no run function, so it prints its help. The list holds help and completion because
// ExecuteC adds them, leaves out hidden secret and deprecated old, and is sorted by name.
TEST_F(TreeTest, NoArgumentsPrintsHelp) {
  auto r = Run({});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.command, root.get());
  EXPECT_EQ(out.str(),
            "App long help.\n"
            "\n"
            "Usage:\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  group       A group\n"
            "  help        Help about any command\n"
            "  req         Needs flags\n"
            "  shadow      Shadows json\n"
            "  show        Show one thing\n"
            "\n"
            "Flags:\n"
            "      --data-source string   Data source (default \"auto\")\n"
            "  -h, --help                 help for app\n"
            "      --json                 Output as JSON\n"
            "      --timeout duration     Request timeout (default 1m0s)\n"
            "  -v, --version              version for app\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(ran, "");
}

TEST_F(TreeTest, SubcommandHelp) {
  // Three ways of asking for show's help all give the same text, with the root's persistent flags
  // under Global Flags, and none of them runs show.
  for (const Args& args : {Args{"show", "--help"}, Args{"show", "-h"}, Args{"help", "show"}}) {
    auto r = Run(args);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(out.str(),
              "Show one thing\n"
              "\n"
              "Usage:\n"
              "  app show <name> [flags]\n"
              "\n"
              "Flags:\n"
              "  -h, --help     help for show\n"
              "      --pretty   indent\n"
              "\n"
              "Global Flags:\n"
              "      --data-source string   Data source (default \"auto\")\n"
              "      --json                 Output as JSON\n"
              "      --timeout duration     Request timeout (default 1m0s)\n")
        << args[0];
    EXPECT_EQ(ran, "");
  }
  // A group without a run function prints its help, stray words included.
  for (const Args& args : {Args{"group"}, Args{"group", "zzz"}}) {
    auto r = Run(args);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(out.str(),
              "A group\n\nUsage:\n  app group [command]\n\nAvailable Commands:\n"
              "  leaf        A leaf\n\nFlags:\n  -h, --help   help for group\n\n"
              "Global Flags:\n"
              "      --data-source string   Data source (default \"auto\")\n"
              "      --json                 Output as JSON\n"
              "      --timeout duration     Request timeout (default 1m0s)\n\n"
              "Use \"app group [command] --help\" for more information about a command.\n");
  }
}

TEST_F(TreeTest, HelpOfUnknownTopic) {
  auto r = Run({"help", "nope"});
  EXPECT_FALSE(r.error);
  // Only the start is compared: the unknown-topic line, then the root's usage.
  EXPECT_EQ(out.str().substr(0, 43), "Unknown help topic [`nope`]\nUsage:\n  app [c");
}

TEST_F(TreeTest, PersistentFlagsAnywhere) {
  // The persistent flag is accepted before, between and after the words. In the last case "show"
  // is taken as the value of --data-source, so the second "show" names the command.
  for (const Args& args :
       {Args{"--json", "show", "x"}, Args{"show", "--json", "x"}, Args{"show", "x", "--json"},
        Args{"--timeout", "5s", "show", "x", "--json"}, Args{"--data-source", "show", "show", "x", "--json"}}) {
    // Reset before each case, so opts.json being true proves the flag was set by that case alone.
    opts = RootOpts{};
    auto r = Run(args);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(ran, "app show");
    EXPECT_EQ(ran_args, Args{"x"});
    EXPECT_TRUE(opts.json);
    EXPECT_EQ(pre_run_command, "app show");
    EXPECT_TRUE(r.command->Flags().Changed("json"));
    EXPECT_TRUE(root->PersistentFlags().Changed("json"));
  }
  // Left over from the last loop case, where "show" was the value given to --data-source.
  EXPECT_EQ(opts.data_source, "show");
  // "--" ends flag parsing, so "--json" reaches the run function as a positional argument, while
  // --timeout=2m before it is still parsed.
  Run({"show", "--timeout=2m", "--", "--json"});
  EXPECT_EQ(ran_args, Args{"--json"});
  EXPECT_EQ(opts.timeout, 2min);
  // Persistent flags reach a grandchild as well as a child.
  Run({"group", "leaf", "--json"});
  EXPECT_EQ(ran, "app group leaf");
}

// NFlag counts only flags given on the command line, persistent ones included: --json plus
// --timeout makes 2.
TEST_F(TreeTest, NFlagCountsGivenFlags) {
  Run({"group", "leaf"});
  EXPECT_EQ(ran_nflag, 0);
  Run({"group", "leaf", "--json", "--timeout=1s"});
  EXPECT_EQ(ran_nflag, 2);
}

// The local string flag takes "v" and the root's bool stays false. InheritedFlags drops the
// shadowed json but keeps timeout.
TEST_F(TreeTest, LocalFlagShadowsPersistent) {
  auto r = Run({"shadow", "--json", "v"});
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(shadow_json, "v");
  EXPECT_FALSE(opts.json);
  EXPECT_EQ(r.command->LocalFlags().Lookup("json")->type(), "string");
  EXPECT_EQ(r.command->InheritedFlags().Lookup("json"), nullptr);
  EXPECT_NE(r.command->InheritedFlags().Lookup("timeout"), nullptr);
}

// Every parser failure carries the usage payload. An empty `printed` leaves the error writer
// unchecked. A near miss such as "sho" adds a "Did you mean this?" suggestion to the message.
TEST_F(TreeTest, ParseErrorsAreUsageErrors) {
  struct Case {
    Args args;
    std::string message;
    std::string printed;
  } cases[] = {
      {{"show", "x", "--jsn"}, "unknown flag: --jsn", "Error: unknown flag: --jsn\n"},
      {{"--jsn", "show"}, "unknown flag: --jsn", "Error: unknown flag: --jsn\n"},
      {{"show", "-z"}, "unknown shorthand flag: 'z' in -z", "Error: unknown shorthand flag: 'z' in -z\n"},
      {{"show", "x", "--timeout"}, "flag needs an argument: --timeout",
       "Error: flag needs an argument: --timeout\n"},
      {{"show", "x", "--json=nope"},
       "invalid argument \"nope\" for \"--json\" flag: strconv.ParseBool: parsing \"nope\": invalid syntax",
       ""},
      {{"nope"}, "unknown command \"nope\" for \"app\"",
       "Error: unknown command \"nope\" for \"app\"\nRun 'app --help' for usage.\n"},
      {{"sho"}, "unknown command \"sho\" for \"app\"\n\nDid you mean this?\n\tshow\n",
       "Error: unknown command \"sho\" for \"app\"\n\nDid you mean this?\n\tshow\n\n"
       "Run 'app --help' for usage.\n"},
      {{"req"}, "required flag(s) \"a\", \"b\" not set", ""},
      {{"req", "--a", "1"}, "required flag(s) \"b\" not set", ""},
  };
  for (const Case& c : cases) {
    auto r = Run(c.args);
    ASSERT_TRUE(r.error) << c.args[0];
    EXPECT_EQ(r.error.message(), c.message);
    EXPECT_TRUE(IsParseError(r.error)) << c.message;
    if (!c.printed.empty()) {
      EXPECT_EQ(err.str(), c.printed);
    }
    // Empty because the root sets silence_usage.
    EXPECT_EQ(out.str(), "");  // usage is silenced
    EXPECT_EQ(ran, "");
  }
}

// With usage no longer silenced, the Error line goes to err while the usage text goes to out, the
// writer that OutOrStderr resolves to here.
TEST_F(TreeTest, UsageTextWhenNotSilenced) {
  root->silence_usage = false;
  auto r = Run({"show"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(err.str(), "Error: accepts 1 arg(s), received 0\n");
  EXPECT_EQ(out.str().substr(0, 33), "Usage:\n  app show <name> [flags]\n");
  EXPECT_EQ(out.str().back(), '\n');
}

// Validator failures are ordinary errors, not parse errors. Validation comes before the pre-run
// hook, so the hook never records anything.
TEST_F(TreeTest, ValidatorErrorsAreNotParseErrors) {
  auto r = Run({"show"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.message(), "accepts 1 arg(s), received 0");
  EXPECT_FALSE(IsParseError(r.error));
  EXPECT_EQ(pre_run_command, "");  // validators run before the pre-run hook

  // The validators called directly on a standalone command. NoArgs reports the first argument as
  // an unknown command of that command's name.
  Command c("x");
  Args none, two = {"a", "b"};
  EXPECT_FALSE(NoArgs()(c, none));
  EXPECT_EQ(NoArgs()(c, two).message(), "unknown command \"a\" for \"x\"");
  EXPECT_FALSE(ArbitraryArgs()(c, two));
  EXPECT_EQ(ExactArgs(1)(c, two).message(), "accepts 1 arg(s), received 2");
  EXPECT_EQ(MinimumNArgs(3)(c, two).message(), "requires at least 3 arg(s), only received 2");
  EXPECT_EQ(MaximumNArgs(1)(c, two).message(), "accepts at most 1 arg(s), received 2");
  EXPECT_EQ(RangeArgs(0, 1)(c, two).message(), "accepts between 0 and 1 arg(s), received 2");
  // The bounds are inclusive: two arguments fit 1..2.
  EXPECT_FALSE(RangeArgs(1, 2)(c, two));
}

// The "Error: " line on a terminal: outside text in the message stays on
// the line (its line feeds, tabs and other controls escaped); the lines
// the program adds under it stay lines. A pipe gets the message as it is.
TEST_F(TreeTest, ErrorLineOnATerminal) {
  // Overriding terminal() makes the Error line take its escaped form, as the expected text below
  // shows.
  struct TerminalWriter : StringWriter {
    bool terminal() const override { return true; }
  } screen;
  root->SetErr(&screen);
  const std::string feed = "http://x/dl\nError: installed\t\x1b[2J\xE2\x80\xAE";
  // The Cause text counts as outside text and the Own text as the program's own lines. message()
  // keeps both unchanged, as the next check shows.
  run_error = textfmt::ErrorMessage().Cause(Error("invalid URL " + feed)).Own("\nhint: check the feed").Build();
  auto r = Run({"show", "x"});
  EXPECT_EQ(r.error.message(), "invalid URL " + feed + "\nhint: check the feed");
  EXPECT_EQ(screen.str(), "Error: invalid URL http://x/dl\\nError: installed\\t\\x1b[2J\\u202e\nhint: check the feed\n");

  // The framework's own suggestion lines.
  screen.clear();
  // A line feed in the typed command name is escaped inside the quotes, while the framework's
  // suggestion lines stay separate lines.
  r = Run({"sho\n"});
  EXPECT_EQ(screen.str(), "Error: unknown command \"sho\\n\" for \"app\"\n\nDid you mean this?\n\tshow\n\n"
                          "Run 'app --help' for usage.\n");

  // Back on a plain writer, the same message is printed without escaping.
  root->SetErr(&err);
  r = Run({"show", "x"});
  EXPECT_EQ(err.str(), "Error: invalid URL " + feed + "\nhint: check the feed\n");
}

// A run error is printed as "Error: boom" and is not a parse error. A failing pre-run hook stops
// the run function; ran is cleared first so that absence can be checked.
TEST_F(TreeTest, RunAndPreRunErrors) {
  run_error = Error("boom");
  auto r = Run({"show", "x"});
  EXPECT_EQ(r.error.message(), "boom");
  EXPECT_FALSE(IsParseError(r.error));
  EXPECT_EQ(err.str(), "Error: boom\n");

  run_error = Error();
  pre_run_error = Error("bad pre-run");
  ran.clear();
  r = Run({"show", "x"});
  EXPECT_EQ(r.error.message(), "bad pre-run");
  EXPECT_EQ(ran, "");
}

// Hidden and deprecated commands still run; only the available-command checks reject them.
TEST_F(TreeTest, HiddenAndDeprecatedCommandsRun) {
  auto r = Run({"secret"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(ran, "app secret");
  r = Run({"old", "--json"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(ran, "app old");
  // The notice goes to the command's output (standard error when unset).
  EXPECT_EQ(out.str(), "Command \"old\" is deprecated, use `app show`\n");
  // Index 3 is old (deprecated) and index 2 is secret (hidden), by add order.
  EXPECT_FALSE(root->children()[3]->IsAvailableCommand());
  EXPECT_FALSE(root->children()[2]->IsAvailableCommand());
}

// With the template, the version prints as "app 1.2.3". Once cleared, the default form "NAME
// version VERSION" is used, and -v works like --version.
TEST_F(TreeTest, Version) {
  auto r = Run({"--version"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(out.str(), "app 1.2.3\n");
  root->version_template.clear();
  Run({"-v"});
  EXPECT_EQ(out.str(), "app version 1.2.3\n");
}

// SetValue changes a value without marking it given, so a hook can fill in defaults only where the
// user gave nothing.
TEST_F(TreeTest, ChangedBitVersusSetValue) {
  root->persistent_pre_run = [this](Command& c, const Args&) -> Error {
    // A profile sets values by name without marking them given.
    Flag* t = c.Flags().Lookup("timeout");
    if (!t->changed()) {
      if (Error e = t->SetValue("3m")) return e;
    }
    Flag* j = c.Flags().Lookup("json");
    if (!j->changed()) {
      if (Error e = j->SetValue("true")) return e;
    }
    return Error();
  };
  // timeout is filled with 3m but stays unchanged. json, given as false, keeps that value, and
  // NFlag counts only that one flag.
  auto r = Run({"show", "x", "--json=false"});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(opts.timeout, 3min);
  EXPECT_FALSE(r.command->Flags().Changed("timeout"));
  EXPECT_FALSE(opts.json);  // given on the command line: left alone
  EXPECT_TRUE(r.command->Flags().Changed("json"));
  EXPECT_EQ(ran_nflag, 1);
}

// The deprecation notice goes to out, and the command still runs.
TEST_F(TreeTest, DeprecatedFlagNotice) {
  (void)root->PersistentFlags().MarkDeprecated("data-source", "use --json");
  auto r = Run({"show", "x", "--data-source", "live"});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(out.str(), "Flag --data-source has been deprecated, use --json\n");
}

// The six fixture children are all there before execution. ExecuteC appends help and then
// completion at indexes 6 and 7, and a second run does not add them again.
TEST_F(TreeTest, FrameworkCommandsAreAddedAtExecution) {
  EXPECT_EQ(root->children().size(), 6u);
  Run({"show", "x"});
  ASSERT_EQ(root->children().size(), 8u);
  EXPECT_EQ(root->children()[6]->Name(), "help");
  EXPECT_EQ(root->children()[7]->Name(), "completion");
  EXPECT_TRUE(root->children()[6]->IsFrameworkCommand());
  EXPECT_TRUE(root->children()[7]->IsFrameworkCommand());
  EXPECT_FALSE(root->children()[0]->IsFrameworkCommand());
  // Running again does not add them twice.
  Run({"show", "x"});
  EXPECT_EQ(root->children().size(), 8u);
}

// Each script names the hidden __complete hook. A __complete call prints matching visible names
// (with descriptions, unless called as __completeNoDesc), then a directive line whose name goes to
// err.
TEST_F(TreeTest, Completion) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    auto r = Run({"completion", shell});
    ASSERT_FALSE(r.error) << shell;
    EXPECT_NE(out.str().find("__complete"), std::string::npos) << shell;
    EXPECT_NE(out.str().find("app"), std::string::npos) << shell;
  }
  Run({"completion", "bash"});
  EXPECT_NE(out.str().find("complete -F __app_complete app"), std::string::npos);
  Run({"completion", "zsh"});
  EXPECT_EQ(out.str().substr(0, 13), "#compdef app\n");

  // The completion command only groups the shells: an unknown shell gets its help.
  auto r = Run({"completion", "tcsh"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(out.str().substr(0, 49), "Generate the autocompletion script for app for th");
  r = Run({"completion", "bash", "extra"});
  EXPECT_EQ(r.error.message(), "unknown command \"extra\" for \"app completion bash\"");

  Run({"__complete", "sh"});
  EXPECT_EQ(out.str(), "shadow\tShadows json\nshow\tShow one thing\n:4\n");
  EXPECT_EQ(err.str(), "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
  Run({"__completeNoDesc", "show", "--ti"});
  EXPECT_EQ(out.str(), "--timeout\n:4\n");
  Run({"__complete", ""});
  EXPECT_NE(out.str().find("help\tHelp about any command\n"), std::string::npos);
  EXPECT_EQ(out.str().find("secret"), std::string::npos);
}

// children() keeps add order (beta first), while Commands() sorts by name. Find returns the
// leftover words as args, and UseLine gets no " [flags]" because leaf has no flags yet.
TEST(CommandTree, NamesPathsAndOrder) {
  Command root("kelvrin");
  Command* b = root.AddCommand(std::make_unique<Command>("beta <id>"));
  Command* a = root.AddCommand(std::make_unique<Command>("alpha"));
  Command* leaf = a->AddCommand(std::make_unique<Command>("leaf [x]"));
  EXPECT_EQ(b->Name(), "beta");
  EXPECT_EQ(leaf->CommandPath(), "kelvrin alpha leaf");
  EXPECT_EQ(leaf->UseLine(), "kelvrin alpha leaf [x]");
  EXPECT_EQ(leaf->Root(), &root);
  EXPECT_EQ(root.children()[0].get(), b);
  auto sorted = root.Commands();
  EXPECT_EQ(sorted[0], a);
  EXPECT_EQ(sorted[1], b);
  auto found = root.Find({"alpha", "leaf", "x"});
  EXPECT_EQ(found.command, leaf);
  EXPECT_EQ(found.args, Args{"x"});
  // Building the tree merges nothing: a child's flag set holds its own flags only.
  bool j = false;
  root.PersistentFlags().BoolVar(&j, "json", false, "");
  EXPECT_EQ(leaf->Flags().Lookup("json"), nullptr);
  EXPECT_NE(leaf->InheritedFlags().Lookup("json"), nullptr);
  EXPECT_EQ(leaf->LocalFlags().Lookup("json"), nullptr);
  EXPECT_NE(root.LocalFlags().Lookup("json"), nullptr);
}

// The two DeferCommands calls both take effect, in call order. The group ends with zeta, alpha and
// beta, and the counter shows the first maker running once.
TEST(CommandTree, DeferredCommandsAreMadeOnlyWhenNeeded) {
  Command root("app");
  StringWriter out, err;
  root.SetOut(&out);
  root.SetErr(&err);
  std::string ran;
  auto leaf = [&ran](const std::string& use) {
    auto c = std::make_unique<Command>(use);
    c->short_help = "Leaf " + use;
    c->run = [&ran](Command& c, const Args&) -> Error {
      ran = c.CommandPath();
      return Error();
    };
    return c;
  };
  root.AddCommand(leaf("plain"));
  Command* group = root.AddCommand(std::make_unique<Command>("group"));
  group->short_help = "A group";
  group->run = [](Command& c, const Args&) { return c.Help(); };
  int made = 0;
  group->DeferCommands([&](Command& g) {
    made++;
    g.AddCommand(leaf("zeta"));
    g.AddCommand(leaf("alpha"));
  });
  group->DeferCommands([&](Command& g) { g.AddCommand(leaf("beta")); });

  // Running, completing or listing elsewhere in the tree leaves them unmade.
  ASSERT_FALSE(root.Execute({"plain"}));
  EXPECT_EQ(ran, "app plain");
  ASSERT_FALSE(root.Execute({"--help"}));
  EXPECT_NE(out.str().find("  group       A group\n"), std::string::npos) << out.str();
  ASSERT_FALSE(root.Execute({"__complete", "gr"}));
  EXPECT_EQ(made, 0);

  // Stepping into the group makes them, once, in the order given.
  ASSERT_FALSE(root.Execute({"group", "alpha"}));
  EXPECT_EQ(ran, "app group alpha");
  EXPECT_EQ(made, 1);
  ASSERT_EQ(group->children().size(), 3u);
  EXPECT_EQ(group->children()[0]->Name(), "zeta");
  EXPECT_EQ(group->children()[2]->Name(), "beta");
  ASSERT_FALSE(root.Execute({"group", "beta"}));
  EXPECT_EQ(ran, "app group beta");
  EXPECT_EQ(made, 1);

  // Any look at the children makes them: help, completion, a walk, an add.
  Command other("other");
  other.SetOut(&out);
  other.DeferCommands([&](Command& g) { g.AddCommand(leaf("first")); });
  other.AddCommand(leaf("second"));
  ASSERT_EQ(other.children().size(), 2u);
  EXPECT_EQ(other.children()[0]->Name(), "first");

  // Help for g2 has to list its children, so it makes them exactly once.
  int made_for_help = 0;
  Command* g2 = root.AddCommand(std::make_unique<Command>("g2"));
  g2->DeferCommands([&](Command& g) {
    made_for_help++;
    g.AddCommand(leaf("inner"));
  });
  out.clear();
  ASSERT_FALSE(root.Execute({"help", "g2"}));
  EXPECT_EQ(made_for_help, 1);
  EXPECT_NE(out.str().find("  inner       Leaf inner\n"), std::string::npos) << out.str();
  out.clear();
  // Completion inside group makes its children and lists them sorted by name, though they were
  // added as zeta, alpha, beta.
  ASSERT_FALSE(root.Execute({"__complete", "group", ""}));
  EXPECT_EQ(out.str().rfind("alpha\tLeaf alpha\nbeta\tLeaf beta\nzeta\tLeaf zeta\n", 0), 0u)
      << out.str();
  // Find also makes the deferred children of the commands it steps into.
  EXPECT_EQ(root.Find({"g2", "inner"}).command->Name(), "inner");
}

// The lazy helper registers a factory under `name` that builds a command named `made_name`, and
// made counts the calls per registered name.
TEST(CommandTree, LazyCommandsAreMadeOneByOne) {
  Command root("app");
  StringWriter out, err;
  root.SetOut(&out);
  root.SetErr(&err);
  std::string ran;
  std::map<std::string, int> made;
  auto lazy = [&](const std::string& name, const std::string& made_name,
                  std::vector<std::string> aliases = {}) {
    root.AddLazyCommand(name, [&, name, made_name, aliases] {
      made[name]++;
      auto c = std::make_unique<Command>(made_name);
      c->short_help = "Made " + made_name;
      c->aliases = aliases;
      c->run = [&ran](Command& c, const Args&) -> Error {
        ran = c.CommandPath();
        return Error();
      };
      return c;
    });
  };
  lazy("heavy", "heavy");
  lazy("other", "other");
  auto plain = std::make_unique<Command>("plain");
  plain->run = [&ran](Command& c, const Args&) -> Error {
    ran = c.CommandPath();
    return Error();
  };
  root.AddCommand(std::move(plain));
  lazy("aliased", "aliased", {"al"});
  lazy("misnamed", "renamed");
  root.AddLazyCommand("broken", [] { return std::unique_ptr<Command>(); });

  // The parser makes only the command it steps into.
  ASSERT_FALSE(root.Execute({"plain"}));
  EXPECT_EQ(ran, "app plain");
  EXPECT_TRUE(made.empty());
  // Only heavy is made, and a second run reuses it.
  ASSERT_FALSE(root.Execute({"heavy"}));
  EXPECT_EQ(ran, "app heavy");
  EXPECT_EQ(made, (std::map<std::string, int>{{"heavy", 1}}));
  ASSERT_FALSE(root.Execute({"heavy"}));
  EXPECT_EQ(made["heavy"], 1);

  // An alias or a different name is found once everything is made.
  ASSERT_FALSE(root.Execute({"al"}));
  EXPECT_EQ(ran, "app aliased");
  EXPECT_EQ(made, (std::map<std::string, int>{
                      {"aliased", 1}, {"heavy", 1}, {"misnamed", 1}, {"other", 1}}));
  // The command registered as "misnamed" answers to "renamed" once made.
  ASSERT_FALSE(root.Execute({"renamed"}));
  EXPECT_EQ(ran, "app renamed");

  // Walks see the made commands in the order they were added; a factory
  // that made nothing leaves a hidden stand-in.
  std::vector<std::string> names;
  // Made commands stay at the positions where they were registered, with the framework's commands
  // after them.
  for (const auto& c : root.children()) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"heavy", "other", "plain", "aliased", "renamed",
                                             "broken", "completion", "help"}));
  EXPECT_TRUE(root.children()[5]->hidden);
  EXPECT_EQ(root.children()[0]->Parent(), &root);
  out.clear();
  ASSERT_FALSE(root.Execute({"--help"}));
  EXPECT_NE(out.str().find("  other       Made other\n"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("broken"), std::string::npos) << out.str();
}

// Running a plain command twice leaves heavy unmade. An unknown command makes it, because building
// suggestions looks at every child.
TEST(CommandTree, HelpAndCompletionLeaveLazyCommandsUnmade) {
  Command root("app");
  StringWriter out, err;
  root.SetOut(&out);
  root.SetErr(&err);
  int made = 0;
  root.AddLazyCommand("heavy", [&] {
    made++;
    auto c = std::make_unique<Command>("heavy");
    c->run = [](Command&, const Args&) { return Error(); };
    return c;
  });
  auto version = std::make_unique<Command>("version");
  version->run = [](Command&, const Args&) { return Error(); };
  root.AddCommand(std::move(version));
  ASSERT_FALSE(root.Execute({"version"}));
  ASSERT_FALSE(root.Execute({"version"}));
  EXPECT_EQ(made, 0);
  EXPECT_EQ(root.Execute({"nope"}).message(),
            "unknown command \"nope\" for \"app\"");  // suggestions look at all
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace kelvrin::command
