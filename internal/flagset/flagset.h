// A plain flag parser for small programs: options written with one or two
// leading dashes (-name, --name), the value after "=" or as the next
// argument, switches given alone or as -name=false. Parsing stops at the
// first argument that is not an option (or after "--"); the rest is left in
// Args(). Errors are returned; the parser also writes the error and the
// usage text to its output, which a program may discard.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kelvrin::flagset {

// The error of -h, -help, --h or --help when no such option is declared.
const Error& ErrHelp();

class FlagSet {
 public:
  // `name` appears in the default usage text: "Usage of NAME:".
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  void StringVar(std::string* p, std::string name, std::string value, std::string usage);
  void BoolVar(bool* p, std::string name, bool value, std::string usage);
  void IntVar(int64_t* p, std::string name, int64_t value, std::string usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds value,
                   std::string usage);

  // Where messages and usage go; a null function discards them. Default:
  // standard error.
  void SetOutput(std::function<void(std::string_view)> out) { output_ = std::move(out); }
  // Replaces the usage printer (default: "Usage of NAME:" and Defaults()).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Writes text to the output.
  void Print(std::string_view text) const;
  // One entry per option, sorted by name: "  -name type\n    \tusage (default x)\n".
  std::string Defaults() const;
  void PrintUsage() const;

  // Errors: "flag provided but not defined: -x", "bad flag syntax: ---x",
  // "flag needs an argument: -x", "invalid value \"v\" for flag -x: parse
  // error", "invalid boolean value \"v\" for -x: parse error", and
  // ErrHelp() for an undeclared -h/-help.
  Error Parse(const std::vector<std::string>& args);
  // The arguments after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the option was given.
  bool IsSet(std::string_view name) const;

 private:
  struct Flag;
  Flag* Lookup(std::string_view name) const;
  Error Fail(std::string message);
  Error ParseOne(bool* seen);

  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::function<void(std::string_view)> output_;
  std::function<void()> usage_;
  std::vector<std::string> args_;
};

}  // namespace kelvrin::flagset
