#include "internal/command/command.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/textfmt/error_text.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::command {

namespace {

// Marks an error as a usage error by attaching one shared UsageErrorPayload while keeping the
// message. Null errors and errors already marked come back unchanged, so marking twice adds no
// layer.
Error UsageError(const Error& err) {
  if (!err || err.As<UsageErrorPayload>() != nullptr) return err;
  static const auto payload = std::make_shared<const UsageErrorPayload>();
  return Error::WithPayload(err.message(), payload, err);
}

// A flag with a no-option default can stand alone, like "--verbose", so it does not take the next
// word.
bool HasNoOptDefault(std::string_view name, const FlagSet& fs) {
  Flag* f = fs.Lookup(name);
  return f != nullptr && !f->no_opt_default.empty();
}

// Only the first character is looked up as a shorthand.
bool ShortHasNoOptDefault(std::string_view name, const FlagSet& fs) {
  if (name.empty()) return false;
  Flag* f = fs.ShorthandLookup(name[0]);
  return f != nullptr && !f->no_opt_default.empty();
}

// Whether the argument is a flag whose value is the next argument
// ("--name value" or "-n value").
bool TakesNextArgument(const std::string& s, const FlagSet& fs) {
  // "--name=value" carries its value inline, so no next word is taken.
  if (s.find('=') != std::string::npos) return false;
  if (s.starts_with("--")) return !HasNoOptDefault(std::string_view(s).substr(2), fs);
  // Only a two-character "-x" can take the next word. "-abc" and a lone "-" never do.
  return s.starts_with("-") && s.size() == 2 && !ShortHasNoOptDefault(std::string_view(s).substr(1), fs);
}

}  // namespace

// True for any error marked by UsageError, including those from Find, from flag parsing and from
// ValidateRequiredFlags.
bool IsParseError(const Error& err) { return err.As<UsageErrorPayload>() != nullptr; }

// ---------------------------------------------------------------------------
// Validators

ArgsFunc NoArgs() {
  // Any positional is treated as a mistyped subcommand. For example: unknown command "foo" for
  // "app sub".
  return [](const Command& cmd, const std::vector<std::string>& args) -> Error {
    if (!args.empty()) {
      return Error("unknown command " + textfmt::Quote(args[0]) + " for " +
                   textfmt::Quote(cmd.CommandPath()));
    }
    return Error();
  };
}

ArgsFunc ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) { return Error(); };
}

// ExactArgs(1) given two words reports "accepts 1 arg(s), received 2".
ArgsFunc ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Error {
    if (static_cast<int>(args.size()) != n) {
      return Error::Format("accepts %d arg(s), received %d", n, static_cast<int>(args.size()));
    }
    return Error();
  };
}

ArgsFunc MinimumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Error {
    if (static_cast<int>(args.size()) < n) {
      return Error::Format("requires at least %d arg(s), only received %d", n,
                           static_cast<int>(args.size()));
    }
    return Error();
  };
}

ArgsFunc MaximumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Error {
    if (static_cast<int>(args.size()) > n) {
      return Error::Format("accepts at most %d arg(s), received %d", n,
                           static_cast<int>(args.size()));
    }
    return Error();
  };
}

// Both bounds are inclusive: RangeArgs(1, 2) accepts one or two words.
ArgsFunc RangeArgs(int min, int max) {
  return [min, max](const Command&, const std::vector<std::string>& args) -> Error {
    int got = static_cast<int>(args.size());
    if (got < min || got > max) {
      return Error::Format("accepts between %d and %d arg(s), received %d", min, max, got);
    }
    return Error();
  };
}

// ---------------------------------------------------------------------------
// Tree

Command::Command(std::string use_line) : use(std::move(use_line)) {}
Command::~Command() = default;

// The name is the use line up to its first blank, so "get <id>" gives "get".
std::string Command::Name() const {
  size_t i = use.find(' ');
  return i == std::string::npos ? use : use.substr(0, i);
}

// Names are joined from the root down with single blanks, for example "app sub get".
std::string Command::CommandPath() const {
  if (parent_ != nullptr) return parent_->CommandPath() + " " + Name();
  return Name();
}

// The whole use text, placeholders included, follows the parent's path. " [flags]" is appended
// only when flags exist and the text does not already say so.
std::string Command::UseLine() {
  std::string line;
  if (parent_ != nullptr) {
    line = parent_->CommandPath() + " " + use;
  } else {
    line = use;
  }
  if (disable_flags_in_use_line) return line;
  MergePersistentFlags();
  if (flags_.HasAvailableFlags() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return c;
}

// Makers chain in registration order: an earlier maker runs before a later one.
void Command::DeferCommands(std::function<void(Command&)> make) {
  if (!make) return;
  if (deferred_children_) {
    make = [first = std::move(deferred_children_), then = std::move(make)](Command& c) {
      first(c);
      then(c);
    };
  }
  deferred_children_ = std::move(make);
}

void Command::AddLazyCommand(std::string name,
                             std::function<std::unique_ptr<Command>()> make) {
  auto stand_in = std::make_unique<Command>(std::move(name));
  stand_in->make_self_ = std::move(make);
  AddCommand(std::move(stand_in));
}

// The maker is moved out and cleared before it runs. This makes it run at most once, and
// AddCommand calls made inside it do not re-enter it.
void Command::RunDeferredMaker() const {
  if (!deferred_children_) return;
  std::function<void(Command&)> make = std::move(deferred_children_);
  deferred_children_ = nullptr;
  // Never a const object: commands are made by the program and only seen
  // through const references.
  make(const_cast<Command&>(*this));
}

Command* Command::MakeChild(size_t i) const {
  auto* self = const_cast<Command*>(this);
  std::unique_ptr<Command>& slot = self->children_[i];
  if (!slot->make_self_) return slot.get();
  std::function<std::unique_ptr<Command>()> make = std::move(slot->make_self_);
  slot->make_self_ = nullptr;
  std::unique_ptr<Command> made = make();
  if (made == nullptr) {
    // Nothing to run: the stand-in stays, out of sight.
    slot->hidden = true;
    return slot.get();
  }
  made->parent_ = self;
  slot = std::move(made);
  return slot.get();
}

void Command::MakeDeferredCommands() const {
  RunDeferredMaker();
  for (size_t i = 0; i < children_.size(); ++i) MakeChild(i);
}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  // Deferred children are added first, so they come before this child in children_.
  RunDeferredMaker();
  child->parent_ = this;
  Command* raw = child.get();
  children_.push_back(std::move(child));
  return raw;
}

// Detaches the child and returns ownership of it, clearing help_command_ if it was the help
// command. Returns null when the pointer is not a direct child.
std::unique_ptr<Command> Command::RemoveCommand(Command* child) {
  RunDeferredMaker();
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() == child) {
      std::unique_ptr<Command> out = std::move(*it);
      children_.erase(it);
      out->parent_ = nullptr;
      if (help_command_ == child) help_command_ = nullptr;
      return out;
    }
  }
  return nullptr;
}

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  out.reserve(children().size());
  for (const auto& c : children_) out.push_back(c.get());
  // The sort is stable, so children with equal names keep their insertion order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

bool Command::HasAlias(std::string_view name) const {
  return std::find(aliases.begin(), aliases.end(), name) != aliases.end();
}

bool Command::IsAvailableCommand() const {
  // Deprecated, hidden and help commands are never available. A group with no runnable command and
  // no available child is not available either.
  if (!deprecated.empty() || hidden) return false;
  if (parent_ != nullptr && parent_->help_command_ == this) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  for (const auto& c : children())
    if (c->IsAvailableCommand()) return true;
  return false;
}

bool Command::IsAdditionalHelpTopicCommand() const {
  // A help topic is a non-runnable, visible, non-deprecated command with no runnable command
  // anywhere below it.
  if (Runnable() || !deprecated.empty() || hidden) return false;
  for (const auto& c : children())
    if (c->Runnable() || c->IsAdditionalHelpTopicCommand()) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Flags

void Command::MergePersistentFlags() {
  // The nearest ancestor's flag wins over a farther one of the same name.
  for (Command* p = parent_; p != nullptr; p = p->parent_) parents_pflags_.AddFlagSet(p->pflags_);
  // The command's own persistent flags go in before the inherited ones, so a local persistent flag
  // shadows an ancestor's flag of the same name.
  flags_.AddFlagSet(pflags_);
  flags_.AddFlagSet(parents_pflags_);
}

// The set is rebuilt on each call. The pointer comparison keeps a same-named local flag even when
// an ancestor has one too.
FlagSet& Command::LocalFlags() {
  MergePersistentFlags();
  lflags_ = std::make_unique<FlagSet>();
  auto add = [this](Flag* f) {
    if (lflags_->Lookup(f->name()) == nullptr && f != parents_pflags_.Lookup(f->name())) {
      lflags_->AddFlag(f);
    }
  };
  for (Flag* f : flags_.flags()) add(f);
  for (Flag* f : pflags_.flags()) add(f);
  return *lflags_;
}

// Inherited flags are ancestors' persistent flags that no local flag of the same name hides.
FlagSet& Command::InheritedFlags() {
  MergePersistentFlags();
  FlagSet& local = LocalFlags();
  iflags_ = std::make_unique<FlagSet>();
  for (Flag* f : parents_pflags_.flags()) {
    if (iflags_->Lookup(f->name()) == nullptr && local.Lookup(f->name()) == nullptr) {
      iflags_->AddFlag(f);
    }
  }
  return *iflags_;
}

void Command::InitDefaultHelpFlag() {
  MergePersistentFlags();
  // A user-defined --help is left alone. The "-h" shorthand is taken only if free, and 0 means no
  // shorthand.
  if (flags_.Lookup("help") != nullptr) return;
  std::string name = Name();
  std::string usage = "help for " + (name.empty() ? std::string("this command") : name);
  char shorthand = flags_.ShorthandLookup('h') == nullptr ? 'h' : 0;
  Flag* f = flags_.Define(FlagKind::kBool, "help", shorthand, std::move(usage));
  f->annotations["cobra_annotation_flag_set_by_cobra"] = {"true"};
}

void Command::InitDefaultVersionFlag() {
  // A --version flag is added only when a version string is set, and it takes "-v" only if that is
  // free.
  if (version.empty()) return;
  MergePersistentFlags();
  if (flags_.Lookup("version") != nullptr) return;
  std::string name = Name();
  std::string usage = "version for " + (name.empty() ? std::string("this command") : name);
  char shorthand = flags_.ShorthandLookup('v') == nullptr ? 'v' : 0;
  Flag* f = flags_.Define(FlagKind::kBool, "version", shorthand, std::move(usage));
  f->annotations["cobra_annotation_flag_set_by_cobra"] = {"true"};
}

// ---------------------------------------------------------------------------
// Output

Writer& Command::OutOrStdout() const {
  // The nearest command with out_ set supplies the writer, so setting it on the root redirects the
  // whole tree.
  for (const Command* c = this; c != nullptr; c = c->parent_)
    if (c->out_ != nullptr) return *c->out_;
  return Stdout();
}

Writer& Command::OutOrStderr() const {
  // out_ is preferred here too, with standard error as the fallback. Print and Usage write through
  // this.
  for (const Command* c = this; c != nullptr; c = c->parent_)
    if (c->out_ != nullptr) return *c->out_;
  return Stderr();
}

Writer& Command::ErrOrStderr() const {
  for (const Command* c = this; c != nullptr; c = c->parent_)
    if (c->err_ != nullptr) return *c->err_;
  return Stderr();
}

// Write errors are dropped on purpose: these print helpers return nothing.
void Command::Print(std::string_view text) const { (void)OutOrStderr().Write(text); }
void Command::PrintErr(std::string_view text) const { (void)ErrOrStderr().Write(text); }

// Help goes to the output writer, while Usage goes to OutOrStderr.
Error Command::Help() { return OutOrStdout().Write(HelpText()); }
Error Command::Usage() { return OutOrStderr().Write(UsageString()); }

// ---------------------------------------------------------------------------
// Finding the command

std::vector<std::string> Command::StripFlags(const std::vector<std::string>& args) {
  // Collects the words that are neither flags nor flag values, stopping at "--".
  std::vector<std::string> commands;
  if (args.empty()) return commands;
  MergePersistentFlags();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
    if (s == "--") break;
    if (TakesNextArgument(s, flags_)) {
      // '--flag value': the next word is the value, not a command.
      if (args.size() - i <= 1) break;
      i++;
      continue;
    }
    // Empty words and anything starting with "-" are skipped.
    if (!s.empty() && s[0] != '-') commands.push_back(s);
  }
  return commands;
}

std::vector<std::string> Command::ArgsMinusFirst(const std::vector<std::string>& args,
                                                 std::string_view x) {
  // Removes the first x that stands as a command word, not as a flag value. For ["--out", "get",
  // "get"], where --out takes a value, the second "get" is dropped. Returns args unchanged when x
  // is not found.
  if (args.empty()) return args;
  MergePersistentFlags();
  for (size_t pos = 0; pos < args.size(); pos++) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (TakesNextArgument(s, flags_)) {
      pos++;
      continue;
    }
    if (!s.starts_with("-") && s == x) {
      std::vector<std::string> out;
      out.reserve(args.size() - 1);
      out.insert(out.end(), args.begin(), args.begin() + static_cast<ptrdiff_t>(pos));
      out.insert(out.end(), args.begin() + static_cast<ptrdiff_t>(pos) + 1, args.end());
      return out;
    }
  }
  return args;
}

Command* Command::FindNext(std::string_view next) {
  RunDeferredMaker();
  // Only the child of that name is made; an unmade child might answer to
  // the word by an alias, so when nothing matches every child is made and
  // looked at again.
  bool unmade = false;
  for (size_t i = 0; i < children_.size(); ++i) {
    if (children_[i]->make_self_) {
      if (children_[i]->Name() != next) {
        unmade = true;
        continue;
      }
      MakeChild(i);
    }
    Command* c = children_[i].get();
    if (c->Name() == next || c->HasAlias(next)) return c;
  }
  if (!unmade) return nullptr;
  for (const auto& c : children())
    if (c->Name() == next || c->HasAlias(next)) return c.get();
  return nullptr;
}

// Matching ignores case. A name is suggested when it is within edit distance 2 or starts with the
// typed text; for example "lst" matches "list" at distance 1.
std::vector<std::string> Command::SuggestionsFor(std::string_view typed) {
  std::vector<std::string> out;
  std::string lower = strings::ToLower(typed);
  for (Command* c : Commands()) {
    if (!c->IsAvailableCommand()) continue;
    std::string name = c->Name();
    std::string lname = strings::ToLower(name);
    bool close = textfmt::EditDistance(lower, lname) <= 2;
    bool prefix = lname.starts_with(lower);
    if (close || prefix) out.push_back(name);
  }
  return out;
}

std::string Command::FindSuggestionsText(std::string_view arg) {
  std::vector<std::string> s = SuggestionsFor(arg);
  // With no suggestions the trailer is empty, so the error message ends without it.
  if (s.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const std::string& name : s) out += "\t" + name + "\n";
  return out;
}

Command::Found Command::Find(const std::vector<std::string>& args) {
  // Descends while the first command word names a child, removing that word from the remaining
  // arguments at each step.
  Command* c = this;
  std::vector<std::string> rest = args;
  while (true) {
    std::vector<std::string> words = c->StripFlags(rest);
    if (words.empty()) break;
    Command* next = c->FindNext(words[0]);
    if (next == nullptr) break;
    rest = c->ArgsMinusFirst(rest, words[0]);
    c = next;
  }
  Found found{c, rest, Error()};
  if (!c->args) {
    // Without a validator, only the root with subcommands refuses stray
    // words: they can only be mistyped commands.
    std::vector<std::string> words = c->StripFlags(rest);
    // Only the root can report this, since HasParent is false only for the root.
    if (c->HasSubCommands() && !c->HasParent() && !words.empty()) {
      found.error = UsageError(textfmt::ErrorMessage()
                                   .Own("unknown command ")
                                   .Quoted(textfmt::Quote(words[0]))
                                   .Own(" for ")
                                   .Quoted(textfmt::Quote(c->CommandPath()))
                                   .Own(c->FindSuggestionsText(words[0]))
                                   .Build());
    }
  }
  return found;
}

// ---------------------------------------------------------------------------
// Running

Error Command::ValidateRequiredFlags() {
  std::vector<std::string> missing;
  // A flag counts as missing when its required annotation's first value is "true" and it was not
  // set. Names come sorted, so a and b give: required flag(s) "a", "b" not set.
  for (Flag* f : flags_.Sorted()) {
    auto it = f->annotations.find(std::string(kRequiredFlagAnnotation));
    if (it == f->annotations.end() || it->second.empty()) continue;
    if (it->second[0] == "true" && !f->changed()) missing.push_back(f->name());
  }
  if (missing.empty()) return Error();
  std::string joined;
  for (size_t i = 0; i < missing.size(); i++) {
    if (i > 0) joined += "\", \"";
    joined += missing[i];
  }
  return UsageError(Error("required flag(s) \"" + joined + "\" not set"));
}

Error Command::ExecuteThis(const std::vector<std::string>& a) {
  // The deprecation notice is printed before any parsing, so it appears even when parsing fails.
  if (!deprecated.empty()) Print("Command " + textfmt::Quote(Name()) + " is deprecated, " + deprecated + "\n");
  InitDefaultHelpFlag();
  InitDefaultVersionFlag();

  std::vector<std::string> positional;
  if (disable_flag_parsing) {
    positional = a;
  } else {
    MergePersistentFlags();
    Error err = flags_.Parse(a);
    if (err) {
      // ErrHelp stays unmarked so that ExecuteC shows help rather than reporting an error.
      if (err.Is(ErrHelp())) return err;
      return UsageError(err);
    }
    std::string notices = flags_.TakeNotices();
    if (!notices.empty()) Print(notices);
    positional = flags_.Args();
  }

  // --help takes effect before --version and before any validator or hook.
  if (Flag* h = flags_.Lookup("help"); h != nullptr && h->BoolValue()) return ErrHelp();
  if (!version.empty()) {
    if (Flag* v = flags_.Lookup("version"); v != nullptr && v->BoolValue()) {
      std::string text;
      if (version_template.empty()) {
        text = Name() + " version " + version + "\n";
      } else {
        text = version_template;
        // Both template spellings are replaced, every occurrence of each.
        for (std::string_view key : {"{{ .Version }}", "{{.Version}}"}) {
          for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), version);
        }
        for (std::string_view key : {"{{ .Name }}", "{{.Name}}"}) {
          for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), Name());
        }
      }
      return OutOrStdout().Write(text);
    }
  }
  // A group with no run function shows its help.
  if (!Runnable()) return ErrHelp();

  if (args) {
    if (Error err = args(*this, positional)) return err;
  }
  // Only the nearest persistent pre-run runs, this command's own first, and it receives the
  // running command.
  for (Command* p = this; p != nullptr; p = p->parent_) {
    if (p->persistent_pre_run) {
      if (Error err = p->persistent_pre_run(*this, positional)) return err;
      break;
    }
  }
  if (!disable_flag_parsing) {
    // Required flags are checked after the pre-run, which therefore runs even when one is missing.
    if (Error err = ValidateRequiredFlags()) return err;
  }
  return run(*this, positional);
}

Command::Outcome Command::ExecuteC(const std::vector<std::string>& argv) {
  // Calling this on a child runs the whole command line from the root.
  if (parent_ != nullptr) return Root()->ExecuteC(argv);

  InitDefaultHelpCmd();
  InitDefaultCompletionCmd();

  // Completion requests skip the normal lookup and go straight to HandleComplete.
  if (!argv.empty() && (argv[0] == "__complete" || argv[0] == "__completeNoDesc")) {
    std::vector<std::string> rest(argv.begin() + 1, argv.end());
    return Outcome{this, HandleComplete(rest, argv[0] == "__complete")};
  }

  Found found = Find(argv);
  // A lookup error is reported against the deepest command found, and no command runs.
  if (found.error) {
    Command* c = found.command != nullptr ? found.command : this;
    if (!c->silence_errors) {
      c->PrintErr("Error: " + textfmt::ErrorText(found.error, c->ErrOrStderr().terminal()) + "\n");
      c->PrintErr("Run '" + c->CommandPath() + " --help' for usage.\n");
    }
    return Outcome{c, found.error};
  }
  Command* cmd = found.command;
  Error err = cmd->ExecuteThis(found.args);
  if (err) {
    // A help request counts as success once the help text is printed.
    if (err.Is(ErrHelp())) {
      (void)cmd->Help();
      return Outcome{cmd, Error()};
    }
    // Messages may quote an answer of a service: on a terminal its control
    // characters, line feeds and tabs included, show escaped; only the
    // program's own lines under the message stay lines.
    if (!cmd->silence_errors && !silence_errors) {
      PrintErr("Error: " + textfmt::ErrorText(err, ErrOrStderr().terminal()) + "\n");
    }
    // Usage is printed after an error unless the command or the root silences it.
    if (!cmd->silence_usage && !silence_usage) Print(cmd->UsageString() + "\n");
  }
  return Outcome{cmd, err};
}

// Surrounding blanks and letter case are ignored: "true", "1" and "yes" count. A missing key is
// false.
bool AnnotationIsTrue(const Command& cmd, std::string_view key) {
  auto it = cmd.annotations.find(std::string(key));
  if (it == cmd.annotations.end()) return false;
  std::string v = strings::ToLower(strings::TrimSpace(it->second));
  return v == "true" || v == "1" || v == "yes";
}

}  // namespace kelvrin::command
