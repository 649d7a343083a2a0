// A process environment as a value. Each program reads its own environment
// once, where it starts, and hands the value down to what needs a setting;
// tests build one from a list instead of changing the process's.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvrin::base {

class Environment {
 public:
  Environment() = default;
  Environment(std::initializer_list<std::pair<std::string, std::string>> vars);

  // The environment this process started with. Call it once per program.
  static Environment FromProcess();

  // The value of a variable, or nothing when it is unset.
  std::optional<std::string> Lookup(std::string_view name) const;
  // The value of a variable; unset reads as empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Lookup(name).has_value(); }

  void Set(std::string name, std::string value);
  void Unset(std::string_view name);

  // NAME=VALUE entries in name order, for a child process's environment.
  std::vector<std::string> Entries() const;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace kelvrin::base
