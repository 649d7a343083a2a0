// Help and usage text, and the framework's `help` command.
#include <algorithm>

#include "internal/base/strings.h"
#include "internal/command/command.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::command {

namespace {

// The minimum width of the name column under Available Commands; a longer child name widens it.
constexpr size_t kMinNamePadding = 11;
// The same minimum for the command-path column under Additional help topics.
constexpr size_t kMinCommandPathPadding = 11;

// Go's %#q of a list of words: [`a` `b`].
std::string BackquotedList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); i++) {
    if (i > 0) out += ' ';
    const std::string& w = words[i];
    // A word is backquoted only when it has no backquote and no control character other than tab
    // (DEL counts as one); otherwise textfmt::Quote's form is used. For example, {"a", "b c"}
    // gives [`a` `b c`].
    bool plain = w.find('`') == std::string::npos &&
                 std::none_of(w.begin(), w.end(), [](char c) {
                   return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
                 });
    out += plain ? "`" + w + "`" : textfmt::Quote(w);
  }
  return out + "]";
}

}  // namespace

// Sections follow a fixed order. MergePersistentFlags runs first, before LocalFlags and
// InheritedFlags are read further down.
std::string Command::UsageString() {
  MergePersistentFlags();
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  bool has_available_subs = HasAvailableSubCommands();
  if (has_available_subs) out += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) {
    out += "\n\nAliases:\n  " + Name();
    for (const std::string& a : aliases) out += ", " + a;
  }
  if (!example.empty()) out += "\n\nExamples:\n" + example;
  if (has_available_subs) {
    size_t padding = kMinNamePadding;
    // The width is taken over every child, listed or not. A hidden child named "configuration-x"
    // (15 characters) would still widen the column to 15.
    for (const auto& c : children()) padding = std::max(padding, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (Command* c : Commands()) {
      // help is listed even when IsAvailableCommand is false for it.
      if (c->IsAvailableCommand() || c->Name() == "help") {
        out += "\n  " + strings::PadRight(c->Name(), padding) + " " + c->short_help;
      }
    }
  }
  FlagSet& local = LocalFlags();
  if (local.HasAvailableFlags()) {
    // Trimming drops the trailing newline of FlagUsages, so sections join cleanly with "\n\n" and
    // the single final "\n".
    out += "\n\nFlags:\n" + std::string(strings::TrimRightSpace(local.FlagUsages()));
  }
  FlagSet& inherited = InheritedFlags();
  if (inherited.HasAvailableFlags()) {
    out += "\n\nGlobal Flags:\n" + std::string(strings::TrimRightSpace(inherited.FlagUsages()));
  }
  bool has_help_topics = std::any_of(children().begin(), children().end(), [](const auto& c) {
    return c->IsAdditionalHelpTopicCommand();
  });
  if (has_help_topics) {
    size_t padding = kMinCommandPathPadding;
    for (const auto& c : children()) padding = std::max(padding, c->CommandPath().size());
    out += "\n\nAdditional help topics:";
    for (Command* c : Commands()) {
      if (c->IsAdditionalHelpTopicCommand()) {
        out += "\n  " + strings::PadRight(c->CommandPath(), padding) + " " + c->short_help;
      }
    }
  }
  if (has_available_subs) {
    out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  out += "\n";
  return out;
}

// Long help is preferred over short help. Usage is appended only for runnable commands or commands
// with subcommands, so a pure help topic prints just its text.
std::string Command::HelpText() {
  std::string out;
  const std::string& text = long_help.empty() ? short_help : long_help;
  if (!text.empty()) out += std::string(strings::TrimRightSpace(text)) + "\n\n";
  if (Runnable() || HasSubCommands()) out += UsageString();
  return out;
}

// Only commands with subcommands get a help command. An existing help_command_ is detached with
// RemoveCommand and added again; otherwise a default one is built.
void Command::InitDefaultHelpCmd() {
  if (!HasSubCommands()) return;
  std::unique_ptr<Command> help;
  if (help_command_ != nullptr) {
    help = RemoveCommand(help_command_);
  } else {
    help = std::make_unique<Command>("help [command]");
    help->short_help = "Help about any command";
    help->long_help = "Help provides help for any command in the application.\nSimply type " + Name() +
                      " help [path to command] for full details.";
    help->framework_ = true;
    // Topics are resolved from the root, not from the help command itself. An unknown path prints
    // the backquoted words and returns the root's usage.
    help->run = [](Command& c, const std::vector<std::string>& args) -> Error {
      Command* root = c.Root();
      Found found = root->Find(args);
      if (found.command == nullptr || found.error) {
        c.Print("Unknown help topic " + BackquotedList(args) + "\n");
        return root->Usage();
      }
      // The help and version flags are set up on the found command before its help is printed.
      found.command->InitDefaultHelpFlag();
      found.command->InitDefaultVersionFlag();
      return found.command->Help();
    };
  }
  help_command_ = AddCommand(std::move(help));
}

}  // namespace kelvrin::command
