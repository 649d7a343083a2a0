// The plain flag parser of kelvrin-onboard: options written with one or two
// leading dashes, the value after "=" or as the next argument. Every option
// takes a text value. Parsing stops at the first argument that is not an
// option (or after "--"); the rest is returned to the caller.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kelvrin::onboarding {

class FlagSet {
 public:
  // Registers an option with an empty default.
  void Text(const std::string& name, const std::string& usage);

  // Parses `args`. Errors on an undeclared option, a missing value, bad
  // syntax, and on -h/-help (which are not declared).
  Error Parse(const std::vector<std::string>& args);

  // The value of an option ("" when not given).
  std::string Get(const std::string& name) const;
  // The arguments left after the options.
  const std::vector<std::string>& Rest() const { return rest_; }

 private:
  std::map<std::string, std::string> usage_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> rest_;
};

}  // namespace kelvrin::onboarding
