// The command-line framework: a tree of commands with typed flags, help,
// usage and version output, argument validators, deprecated and hidden
// commands, persistent flags inherited by every descendant, and shell
// completion.
//
// Building a command is cheap (no I/O, a few small allocations), but a large
// tree still costs a start-up its share: a child can be registered to be
// made only when a run needs it (AddLazyCommand), and a group can leave all
// its children until first needed (DeferCommands), so a run pays only for
// the branch it takes. A command owns its children; the tree is walked
// through Commands() (sorted by name) or children() (add order), which make
// whatever is still unmade.
//
// Typical use:
//
//   auto cmd = std::make_unique<command::Command>("show <name>");
//   cmd->short_help = "Show one thing";
//   cmd->args = command::ExactArgs(1);
//   cmd->Flags().BoolVar(&opts->pretty, "pretty", false, "indent the output");
//   cmd->run = [opts](command::Command& c, const std::vector<std::string>& args) {
//     return RunShow(c, *opts, args[0]);
//   };
//   root->AddCommand(std::move(cmd));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/command/flag.h"
#include "internal/command/writer.h"

namespace kelvrin::command {

class Command;

// A run function: the command being run and its positional arguments.
using RunFunc = std::function<Error(Command& cmd, const std::vector<std::string>& args)>;
// An argument validator.
using ArgsFunc = std::function<Error(const Command& cmd, const std::vector<std::string>& args)>;

// Argument validators with the framework's texts.
ArgsFunc NoArgs();         // "unknown command %q for %q"
ArgsFunc ArbitraryArgs();  // accepts anything
ArgsFunc ExactArgs(int n);     // "accepts %d arg(s), received %d"
ArgsFunc MinimumNArgs(int n);  // "requires at least %d arg(s), only received %d"
ArgsFunc MaximumNArgs(int n);  // "accepts at most %d arg(s), received %d"
ArgsFunc RangeArgs(int min, int max);  // "accepts between %d and %d arg(s), received %d"

// The payload on every error of the command-line parser (unknown flag or
// command, missing or unparsable value, missing required flag), so callers
// can tell usage errors from the command's own failures.
struct UsageErrorPayload : ErrorPayload {};
// True when the error, or an error it wraps, came from the parser.
bool IsParseError(const Error& err);

class Command {
 public:
  explicit Command(std::string use = "");
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // --- description -------------------------------------------------------
  // The usage line: the name first, then argument placeholders
  // ("show <name>", "api [interface]").
  std::string use;
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  std::string example;
  std::map<std::string, std::string> annotations;
  // Left out of help, completion and the available-command lists; still runs.
  bool hidden = false;
  // Non-empty: running the command first prints
  // "Command NAME is deprecated, TEXT"; the command still runs.
  std::string deprecated;
  // The version shown by --version (only a command with a version has the
  // flag; normally the root).
  std::string version;
  // The --version output; "{{.Version}}" and "{{.Name}}" (also with blanks
  // inside the braces) are replaced. Empty: "NAME version VERSION\n".
  std::string version_template;

  // --- behaviour ---------------------------------------------------------
  // Positional-argument check; absent: anything goes (but the root with
  // subcommands refuses unknown words as unknown commands).
  ArgsFunc args;
  // Absent: the command only groups others, and running it prints its help.
  RunFunc run;
  // Runs before the command and any descendant that has none of its own,
  // receiving the command that is about to run.
  RunFunc persistent_pre_run;
  // Error line and usage text after a failure; set on the root, they hold
  // for the whole tree.
  bool silence_errors = false;
  bool silence_usage = false;
  // The parser leaves every argument to the run function.
  bool disable_flag_parsing = false;
  // The usage line gets no " [flags]".
  bool disable_flags_in_use_line = false;

  // --- tree --------------------------------------------------------------
  // The first word of `use`.
  std::string Name() const;
  // The names from the root down, separated by blanks ("kelvrin profile list").
  std::string CommandPath() const;
  // The command path and the rest of `use`, plus " [flags]" when the command
  // has flags.
  std::string UseLine();
  Command* Parent() const { return parent_; }
  bool HasParent() const { return parent_ != nullptr; }
  Command* Root();
  // Adds a child (kept in add order) and returns it.
  Command* AddCommand(std::unique_ptr<Command> child);
  // Removes a child and hands it back.
  std::unique_ptr<Command> RemoveCommand(Command* child);
  // Children made when first needed rather than now: `make` adds them (with
  // AddCommand) the first time anything looks at this command's children
  // (the parser stepping into it, help, completion, a walk of the tree), so
  // a run builds only the part of a large tree that it uses. Children added
  // directly come after the deferred ones.
  void DeferCommands(std::function<void(Command&)> make);
  // A child made only when first needed: the parser stepping into a command
  // named `name` (the first word of its use) makes this one alone; any walk
  // of the children (help, completion, children(), Commands()) makes all.
  // A made command that does not answer to `name` is still found, after
  // every child has been made. `make` must not return nullptr.
  void AddLazyCommand(std::string name, std::function<std::unique_ptr<Command>()> make);
  // Children in add order.
  const std::vector<std::unique_ptr<Command>>& children() const {
    MakeDeferredCommands();
    return children_;
  }
  // Children sorted by name.
  std::vector<Command*> Commands() const;
  bool HasSubCommands() const {
    RunDeferredMaker();
    return !children_.empty();
  }
  bool HasAlias(std::string_view name) const;
  bool Runnable() const { return static_cast<bool>(run); }
  // Not hidden, not deprecated, not the help command, and runnable or with
  // available subcommands.
  bool IsAvailableCommand() const;
  bool HasAvailableSubCommands() const;
  bool IsAdditionalHelpTopicCommand() const;
  // True for the commands the framework adds by itself (help, completion and
  // the completion subcommands).
  bool IsFrameworkCommand() const { return framework_; }

  // --- flags -------------------------------------------------------------
  // Flags of this command alone; after parsing also the inherited ones.
  FlagSet& Flags() { return flags_; }
  // Flags this command defines for itself and every descendant.
  FlagSet& PersistentFlags() { return pflags_; }
  // This command's own flags (local and persistent; a local flag that
  // shadows an inherited one counts as its own).
  FlagSet& LocalFlags();
  // The persistent flags of the ancestors that this command does not shadow.
  FlagSet& InheritedFlags();
  // Adds the persistent flags (own and inherited) to Flags().
  void MergePersistentFlags();
  // The framework's --help (and --version on a command with a version).
  void InitDefaultHelpFlag();
  void InitDefaultVersionFlag();

  // --- output ------------------------------------------------------------
  // Writers, not owned; a command without one uses its parent's, and the
  // root falls back to the process's standard output and error.
  void SetOut(Writer* w) { out_ = w; }
  void SetErr(Writer* w) { err_ = w; }
  Writer& OutOrStdout() const;
  Writer& OutOrStderr() const;
  Writer& ErrOrStderr() const;
  // To OutOrStderr, as the framework prints its notices.
  void Print(std::string_view text) const;
  // To ErrOrStderr.
  void PrintErr(std::string_view text) const;

  // Help: the long (else short) help, a blank line and the usage text, on
  // OutOrStdout. Usage: the usage text on OutOrStderr.
  std::string HelpText();
  std::string UsageString();
  Error Help();
  Error Usage();

  // --- running -----------------------------------------------------------
  struct Found {
    Command* command = nullptr;
    std::vector<std::string> args;  // the arguments left for that command
    Error error;
  };
  // Finds the command named by the leading words of `args`, flags skipped.
  Found Find(const std::vector<std::string>& args);

  struct Outcome {
    Command* command = nullptr;  // the command that ran (or failed)
    Error error;
  };
  // Runs the tree from the root: adds the help and completion commands,
  // finds the command, parses its flags, validates, runs the persistent
  // pre-run hook and the run function. Prints "Error: MESSAGE" to the root's
  // error writer on failure (unless silenced). Help requests print help and
  // succeed.
  Outcome ExecuteC(const std::vector<std::string>& args);
  Error Execute(const std::vector<std::string>& args) { return ExecuteC(args).error; }

  // The levenshtein-or-prefix suggestions for an unknown subcommand.
  std::vector<std::string> SuggestionsFor(std::string_view typed);

  // The framework's commands, added by ExecuteC on a root with children
  // (exposed for tests and for programs that describe the tree).
  void InitDefaultHelpCmd();
  void InitDefaultCompletionCmd();

 private:
  friend class CompletionAccess;
  Error ExecuteThis(const std::vector<std::string>& args);
  Error ValidateRequiredFlags();
  Command* FindNext(std::string_view next);
  std::vector<std::string> StripFlags(const std::vector<std::string>& args);
  std::vector<std::string> ArgsMinusFirst(const std::vector<std::string>& args, std::string_view x);
  std::string FindSuggestionsText(std::string_view arg);
  Error HandleComplete(const std::vector<std::string>& args, bool with_descriptions);
  // Runs the DeferCommands function, if any (lazy children stay unmade).
  void RunDeferredMaker() const;
  // Runs it and makes every lazy child.
  void MakeDeferredCommands() const;
  // Makes the lazy child at index i (if it is one) and returns the child.
  Command* MakeChild(size_t i) const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  // Set by DeferCommands until it has run; const walks of the tree run it.
  mutable std::function<void(Command&)> deferred_children_;
  // Set on the stand-in of an AddLazyCommand child until it is made.
  std::function<std::unique_ptr<Command>()> make_self_;
  Command* help_command_ = nullptr;
  bool framework_ = false;
  FlagSet flags_;
  FlagSet pflags_;
  FlagSet parents_pflags_;
  std::unique_ptr<FlagSet> lflags_;
  std::unique_ptr<FlagSet> iflags_;
  Writer* out_ = nullptr;
  Writer* err_ = nullptr;
  bool no_descriptions_ = false;  // the completion subcommands' --no-descriptions
};

// The shell completion scripts (the completion command prints them).
std::string BashCompletionScript(std::string_view program, bool with_descriptions);
std::string ZshCompletionScript(std::string_view program, bool with_descriptions);
std::string FishCompletionScript(std::string_view program, bool with_descriptions);

// True when a boolean annotation's value, trimmed and lower-cased, is
// "true", "1" or "yes".
bool AnnotationIsTrue(const Command& cmd, std::string_view key);

}  // namespace kelvrin::command
