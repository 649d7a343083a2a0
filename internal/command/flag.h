// Typed command-line flags and flag sets in the GNU long-option style:
// --name=value, --name value, bare --name for switches, -x one-letter forms,
// "--" ending the options. Every flag is bound to a variable (usually a field
// of a command's options struct) and remembers whether it was given on the
// command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace kelvrin::command {

enum class FlagKind { kBool, kString, kInt, kInt64, kFloat64, kDuration, kStringArray, kStringSlice };

class Flag {
 public:
  using Target = std::variant<bool*, std::string*, int*, int64_t*, double*,
                              std::chrono::nanoseconds*, std::vector<std::string>*>;

  // `target` may hold a null pointer: the flag then keeps its own value.
  Flag(FlagKind kind, Target target, std::string name, char shorthand, std::string usage);
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  const std::string& name() const { return name_; }
  // The one-letter form, or 0.
  char shorthand() const { return shorthand_; }
  const std::string& usage() const { return usage_; }
  FlagKind kind() const { return kind_; }
  // The type word: "bool", "string", "int", "int64", "float64", "duration",
  // "stringArray", "stringSlice".
  std::string_view type() const;
  // The default value in the flag's text form ("false", "0", "0s", "1m0s",
  // "[]", the text itself for a string flag).
  const std::string& default_text() const { return default_text_; }
  // The current value in the same text form.
  std::string ValueText() const;
  // True when the default is the type's zero value (help leaves it out).
  bool DefaultIsZero() const;

  // Given on the command line (or set through FlagSet::Set).
  bool changed() const { return changed_; }
  void set_changed(bool c) { changed_ = c; }

  // Parses `text` with the flag's own parser and stores the value, without
  // recording that the flag was given on the command line (profiles use
  // this). List flags: the first call replaces the default, later calls
  // append. The error is the parser's own ("strconv.ParseBool: parsing
  // \"x\": invalid syntax", "time: invalid duration \"x\"").
  Error SetValue(std::string_view text);

  // The value a flag takes when it stands without "=value" ("true" for
  // switches; empty when the flag needs a value).
  std::string no_opt_default;
  bool hidden = false;
  // Non-empty: using the flag prints "Flag --NAME has been deprecated, TEXT".
  std::string deprecated;
  // Free annotations (the framework puts its required-flag marker here).
  std::map<std::string, std::vector<std::string>> annotations;

  // Typed access to the bound value (the caller knows the kind).
  bool BoolValue() const;
  const std::string& StringValue() const;

  // Records the current value as the default text; called once on creation.
  friend class FlagSet;
  void RecordDefault();

 private:
  FlagKind kind_;
  Target target_;
  std::string name_;
  char shorthand_;
  std::string usage_;
  std::string default_text_;
  bool changed_ = false;
  bool list_set_ = false;
  std::variant<std::monostate, bool, std::string, int, int64_t, double, std::chrono::nanoseconds,
               std::vector<std::string>>
      own_;
};

// The annotation key that marks a required flag.
inline constexpr std::string_view kRequiredFlagAnnotation =
    "cobra_annotation_bash_completion_one_required_flag";

// A set of flags: the ones it defines (and owns) and the ones it borrows
// from other sets (a command's inherited persistent flags). Names are unique
// within a set; adding a borrowed flag whose name is taken does nothing, which
// is how a local flag shadows an inherited one.
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  Flag* BoolVar(bool* p, std::string name, bool value, std::string usage);
  Flag* BoolVarP(bool* p, std::string name, char shorthand, bool value, std::string usage);
  Flag* StringVar(std::string* p, std::string name, std::string value, std::string usage);
  Flag* StringVarP(std::string* p, std::string name, char shorthand, std::string value,
                   std::string usage);
  Flag* IntVar(int* p, std::string name, int value, std::string usage);
  Flag* IntVarP(int* p, std::string name, char shorthand, int value, std::string usage);
  Flag* Int64Var(int64_t* p, std::string name, int64_t value, std::string usage);
  Flag* Float64Var(double* p, std::string name, double value, std::string usage);
  Flag* DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds value,
                    std::string usage);
  Flag* StringArrayVar(std::vector<std::string>* p, std::string name,
                       std::vector<std::string> value, std::string usage);
  Flag* StringSliceVar(std::vector<std::string>* p, std::string name,
                       std::vector<std::string> value, std::string usage);
  // Defines a flag of any kind with a value it keeps itself.
  Flag* Define(FlagKind kind, std::string name, char shorthand, std::string usage);

  // Borrows a flag of another set (no-op when the name is taken).
  void AddFlag(Flag* f);
  void AddFlagSet(const FlagSet& other);

  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(char c) const;
  // True when the named flag exists and was given.
  bool Changed(std::string_view name) const;
  // Sets a flag from text and marks it given; errors as on the command line.
  Error Set(std::string_view name, std::string_view value);
  // Marks a flag as required (the framework checks it before running).
  Error MarkRequired(std::string_view name);
  Error MarkHidden(std::string_view name);
  Error MarkDeprecated(std::string_view name, std::string message);

  // Flags in the order they were added.
  const std::vector<Flag*>& flags() const { return flags_; }
  // Flags sorted by name.
  std::vector<Flag*> Sorted() const;
  bool HasFlags() const { return !flags_.empty(); }
  // True when a flag is not hidden.
  bool HasAvailableFlags() const;
  // The number of flags given.
  int NFlag() const;

  // The help lines of the visible flags, sorted by name, aligned in the
  // usual two-column layout.
  std::string FlagUsages() const;

  // Parses the command line: flags anywhere, positional arguments collected
  // in Args(); "--" ends the flags. Errors are the parser's texts ("unknown
  // flag: --x", "flag needs an argument: --x", "invalid argument ...").
  // A --help/-h that is not defined gives ErrHelp().
  Error Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }
  // The number of positional arguments before "--", or -1 without "--".
  int ArgsLenAtDash() const { return args_len_at_dash_; }
  // Notices printed while parsing (deprecated flags), to be shown by the
  // caller when parsing succeeds.
  std::string TakeNotices();

 private:
  Flag* Add(std::unique_ptr<Flag> f);
  Error SetParsed(Flag* f, std::string_view value);
  Error ParseLong(std::string_view s, const std::vector<std::string>& args, size_t* i);
  Error ParseShort(std::string_view s, const std::vector<std::string>& args, size_t* i);

  std::vector<std::unique_ptr<Flag>> owned_;
  std::vector<Flag*> flags_;
  std::vector<std::string> args_;
  int args_len_at_dash_ = -1;
  std::string notices_;
};

// The error of an undefined --help or -h.
const Error& ErrHelp();

// Value parsers with the framework's texts, shared with other parsers.
Result<bool> ParseBool(std::string_view text);
// A signed integer: decimal, 0x hexadecimal, 0b binary, 0o or leading-0
// octal, optional sign, underscores between digits; must fit `bits` bits.
Result<int64_t> ParseInt(std::string_view text, int bits = 64);
Result<double> ParseFloat(std::string_view text);
// The shortest text of a double as the flags print it ("0", "2.5", "1e+06").
std::string FormatFloat(double v);
// One CSV record ("a,b" -> [a b]; quoted fields with "" escapes).
Result<std::vector<std::string>> ReadCSVRecord(std::string_view text);
std::string WriteCSVRecord(const std::vector<std::string>& fields);

}  // namespace kelvrin::command
