// Shell completion: the `completion` command with one subcommand per shell,
// and the hidden `__complete` request that the scripts call back into.
#include <string>

#include "internal/command/command.h"

namespace kelvrin::command {

namespace {

// The generated scripts read the number after the final ":" of a `__complete` reply and test its 4
// bit. When the bit is clear and no candidate matched, bash and zsh fall back to completing file
// names.
constexpr int kDirectiveDefault = 0;
constexpr int kDirectiveNoFileComp = 4;

// Builds a shell function name by replacing every byte outside [A-Za-z0-9_] with an underscore.
// For example, "my-tool.v2" becomes "my_tool_v2". The length never changes.
std::string Identifier(std::string_view program) {
  std::string out(program);
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

// Each search resumes just past the inserted text, so a replacement that contains the pattern is
// not expanded again. For example, replacing "a" with "aa" in "aa" gives "aaaa".
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// @FUNC@ takes the identifier form of the name for shell function names, @PROG@ takes the name as
// typed, and @REQUEST@ selects the hidden request with or without descriptions.
std::string Fill(std::string text, std::string_view program, bool with_descriptions) {
  text = ReplaceAll(std::move(text), "@FUNC@", Identifier(program));
  text = ReplaceAll(std::move(text), "@REQUEST@", with_descriptions ? "__complete" : "__completeNoDesc");
  return ReplaceAll(std::move(text), "@PROG@", program);
}

}  // namespace

// The template calls __completeNoDesc directly and Fill gets false, so --no-descriptions changes
// nothing for bash. The words between the program and the cursor are sent, then the current word.
// The trailing ":N" is cut off and the remaining lines are filtered by compgen.
std::string BashCompletionScript(std::string_view program, bool with_descriptions) {
  (void)with_descriptions;  // bash shows no descriptions
  return Fill(R"(# bash completion for @PROG@                              -*- shell-script -*-

__@FUNC@_complete()
{
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local args=("${COMP_WORDS[@]:1:$((COMP_CWORD-1))}")
    local out directive
    out=$("${COMP_WORDS[0]}" __completeNoDesc "${args[@]}" "$cur" 2>/dev/null) || return
    directive=${out##*:}
    out=${out%:*}
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$out" -- "$cur"))
    if [[ ${#COMPREPLY[@]} -eq 0 && $((directive & 4)) -eq 0 ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

complete -F __@FUNC@_complete @PROG@

# ex: ts=4 sw=4 et filetype=sh
)",
              program, false);
}

// Each reply line is split at its first tab into a name and a description. Colons in names are
// escaped because _describe treats ':' as the name/description separator. The last line is the
// directive and is removed before the loop.
std::string ZshCompletionScript(std::string_view program, bool with_descriptions) {
  return Fill(R"(#compdef @PROG@

# zsh completion for @PROG@                               -*- shell-script -*-

_@FUNC@()
{
    local -a completions lines
    local out directive line name desc
    out=$("${words[1]}" @REQUEST@ "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    directive=${lines[-1]#:}
    lines=("${(@)lines[1,-2]}")
    for line in "${lines[@]}"; do
        name=${line%%$'\t'*}
        desc=""
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        name=${name//:/\\:}
        completions+=("${name}${desc:+:$desc}")
    done
    if (( ${#completions} > 0 )); then
        _describe 'completions' completions
    elif (( (directive & 4) == 0 )); then
        _files
    fi
}

if [ "$funcstack[1]" = "_@FUNC@" ]; then
    _@FUNC@ "$@"
else
    compdef _@FUNC@ @PROG@
fi
)",
              program, with_descriptions);
}

// The script drops the final directive line and echoes the rest. `complete -e` clears earlier
// definitions, and `-f` turns off file completion, so the directive has no effect in fish.
std::string FishCompletionScript(std::string_view program, bool with_descriptions) {
  return Fill(R"(# fish completion for @PROG@                               -*- shell-script -*-

function __@FUNC@_complete
    set -l args (commandline -opc)
    set -e args[1]
    set -l cur (commandline -ct)
    set -l out (@PROG@ @REQUEST@ $args "$cur" 2>/dev/null)
    set -e out[-1]
    for line in $out
        echo $line
    end
end

complete -c @PROG@ -e
complete -c @PROG@ -f -a '(__@FUNC@_complete)'
)",
              program, with_descriptions);
}

// Adds `completion` only to a command that has subcommands and only when no child is already named
// or aliased "completion", so a user-supplied one wins. Help texts use this command's name at
// build time. The scripts use Root()->Name() when they run.
void Command::InitDefaultCompletionCmd() {
  if (!HasSubCommands()) return;
  // By name only, so children made lazily stay unmade.
  for (const auto& c : children_)
    if (c->Name() == "completion" || c->HasAlias("completion")) return;

  std::string program = Name();
  auto completion = std::make_unique<Command>("completion");
  completion->short_help = "Generate the autocompletion script for the specified shell";
  completion->long_help = "Generate the autocompletion script for " + program +
                          " for the specified shell.\n"
                          "See each sub-command's help for details on how to use the generated script.\n";
  completion->args = NoArgs();
  completion->framework_ = true;

  // One row per shell: the subcommand name, its script generator, and install instructions whose
  // @PROG@ placeholders are expanded below.
  struct Shell {
    const char* name;
    std::string (*script)(std::string_view, bool);
    const char* how;
  };
  const Shell shells[] = {
      {"bash", BashCompletionScript,
       "This script depends on the 'bash-completion' package.\n"
       "If it is not installed already, you can install it via your OS's package manager.\n\n"
       "To load completions in your current shell session:\n\n"
       "\tsource <(@PROG@ completion bash)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t@PROG@ completion bash > /etc/bash_completion.d/@PROG@\n\n"
       "You will need to start a new shell for this setup to take effect.\n"},
      {"zsh", ZshCompletionScript,
       "If shell completion is not already enabled in your environment you will need\n"
       "to enable it.  You can execute the following once:\n\n"
       "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
       "To load completions in your current shell session:\n\n"
       "\tsource <(@PROG@ completion zsh)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t@PROG@ completion zsh > \"${fpath[1]}/_@PROG@\"\n\n"
       "You will need to start a new shell for this setup to take effect.\n"},
      {"fish", FishCompletionScript,
       "To load completions in your current shell session:\n\n"
       "\t@PROG@ completion fish | source\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t@PROG@ completion fish > ~/.config/fish/completions/@PROG@.fish\n\n"
       "You will need to start a new shell for this setup to take effect.\n"},
  };
  for (const Shell& shell : shells) {
    auto sub = std::make_unique<Command>(shell.name);
    sub->short_help = std::string("Generate the autocompletion script for ") + shell.name;
    sub->long_help = std::string("Generate the autocompletion script for the ") + shell.name +
                     " shell.\n\n" + ReplaceAll(shell.how, "@PROG@", program);
    sub->args = NoArgs();
    sub->disable_flags_in_use_line = true;
    sub->framework_ = true;
    // The pointer targets a member of the sub command itself, which the unique_ptr keeps at a
    // fixed address through the moves below. This lets the run lambda read the parsed
    // --no-descriptions value later.
    bool* no_desc = &sub->no_descriptions_;
    sub->Flags().BoolVar(no_desc, "no-descriptions", false, "disable completion descriptions");
    auto script = shell.script;
    // The lambda captures the generator by value, so it does not depend on the local `shells`
    // table after this function returns.
    sub->run = [script, no_desc](Command& c, const std::vector<std::string>&) -> Error {
      return c.OutOrStdout().Write(script(c.Root()->Name(), !*no_desc));
    };
    completion->AddCommand(std::move(sub));
  }
  AddCommand(std::move(completion));
}

// The last argument is the word under the cursor, possibly empty, and the earlier ones are the
// words before it. For example, ["serve","--po"] resolves "serve" and completes "--po". The reply
// has one candidate per line and then ":directive". When Find fails, the reply is only ":0".
Error Command::HandleComplete(const std::vector<std::string>& args, bool with_descriptions) {
  std::vector<std::string> words = args;
  std::string to_complete;
  if (!words.empty()) {
    to_complete = words.back();
    words.pop_back();
  }
  std::vector<std::string> lines;
  int directive = kDirectiveDefault;
  Found found = Find(words);
  Command* cmd = found.command;
  if (cmd != nullptr && !found.error) {
    // The help flag and persistent flags are merged first so they can be offered and looked up
    // below.
    cmd->InitDefaultHelpFlag();
    cmd->MergePersistentFlags();
    // A flag that waits for its value: nothing to offer but files.
    bool value_pending = false;
    // A value is pending when the previous word is "--name" without "=", or "-x", and that flag
    // has no no_opt_default. For example, "--output" for a string flag qualifies. Bool flags carry
    // "true" there, so they never leave a value pending.
    if (!words.empty()) {
      const std::string& last = words.back();
      if (last.size() > 2 && last.compare(0, 2, "--") == 0 && last.find('=') == std::string::npos) {
        Flag* f = cmd->Flags().Lookup(std::string_view(last).substr(2));
        value_pending = f != nullptr && f->no_opt_default.empty();
      } else if (last.size() == 2 && last[0] == '-' && last[1] != '-') {
        Flag* f = cmd->Flags().ShorthandLookup(last[1]);
        value_pending = f != nullptr && f->no_opt_default.empty();
      }
    }
    if (value_pending) {
      // fall through with the default directive
    } else if (!to_complete.empty() && to_complete[0] == '-') {
      // Flag completion offers long forms only, sorted by name, with hidden flags skipped. A lone
      // "-" matches every visible flag.
      for (Flag* f : cmd->Flags().Sorted()) {
        if (f->hidden) continue;
        std::string name = "--" + f->name();
        if (name.compare(0, to_complete.size(), to_complete) == 0) lines.push_back(name + "\t" + f->usage());
      }
      directive = kDirectiveNoFileComp;
    } else {
      // The help command is offered even when it is not available. The directive switches to
      // NoFileComp once any subcommand passes the availability test, even if no name matches the
      // prefix. A command without such subcommands keeps the default directive, which allows file
      // completion.
      for (Command* sub : cmd->Commands()) {
        if (!sub->IsAvailableCommand() && sub != cmd->help_command_) continue;
        if (sub->Name().compare(0, to_complete.size(), to_complete) == 0) {
          lines.push_back(sub->Name() + "\t" + sub->short_help);
        }
        directive = kDirectiveNoFileComp;
      }
    }
  }
  std::string out;
  for (std::string& line : lines) {
    // Descriptions are dropped by cutting at the first tab. Every line is also cut at its first
    // newline, because the scripts read one candidate per line.
    if (!with_descriptions) line = line.substr(0, line.find('\t'));
    // A description is one line.
    size_t nl = line.find('\n');
    if (nl != std::string::npos) line.resize(nl);
    out += line + "\n";
  }
  out += ":" + std::to_string(directive) + "\n";
  Error err = OutOrStdout().Write(out);
  // This message goes to the error stream, which every script sends to /dev/null.
  PrintErr(std::string("Completion ended with directive: ") +
           (directive == kDirectiveNoFileComp ? "ShellCompDirectiveNoFileComp" : "ShellCompDirectiveDefault") +
           "\n");
  return err;
}

}  // namespace kelvrin::command
