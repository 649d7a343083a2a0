/*
 * Holds environment variables in a map ordered by name with transparent comparison, so lookups by
 * string_view make no copy. FromProcess copies environ into it once, and Entries turns it back
 * into NAME=VALUE strings for a child process.
 */
#include "internal/base/environment.h"

#include <unistd.h>

namespace kelvrin::base {

Environment::Environment(std::initializer_list<std::pair<std::string, std::string>> vars) {
  // A later pair with the same name replaces an earlier one.
  for (const auto& [name, value] : vars) vars_.insert_or_assign(name, value);
}

Environment Environment::FromProcess() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    // Entries with no "=" or an empty name are skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    // The first of two entries of one name is the one getenv reads.
    env.vars_.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string> Environment::Lookup(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::string Environment::Get(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

void Environment::Set(std::string name, std::string value) { vars_.insert_or_assign(std::move(name), std::move(value)); }

void Environment::Unset(std::string_view name) {
  auto it = vars_.find(name);
  if (it != vars_.end()) vars_.erase(it);
}

std::vector<std::string> Environment::Entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  // The map's order makes the entries come out sorted by name.
  for (const auto& [name, value] : vars_) out.push_back(name + "=" + value);
  return out;
}

}  // namespace kelvrin::base
