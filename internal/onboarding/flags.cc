/*
 * Parses option arguments whose values are all text. Text registers a name and resets its value to
 * empty. Parse fills values_ from the arguments and keeps whatever follows the options in rest_.
 * Get reads a value back, giving empty for any name it does not hold.
 */
#include "internal/onboarding/flags.h"

namespace kelvrin::onboarding {

void FlagSet::Text(const std::string& name, const std::string& usage) {
  usage_[name] = usage;
  values_[name] = "";
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" and plain words end the options
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      // For {"--", "-x"}, i becomes 1 and Rest() is {"-x"}.
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error("bad flag syntax: " + arg);
    }
    std::string value;
    bool has_value = false;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (usage_.count(name) == 0) {
      // A registered "h" or "help" parses like any other option and never reaches this error.
      if (name == "h" || name == "help") return Error("flag: help requested");
      return Error("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Error("flag needs an argument: -" + name);
      value = args[++i];
    }
    values_[name] = value;
  }
  // rest_ stays empty when Parse returns an error, while values_ keeps whatever was set before the
  // failing argument.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

std::string FlagSet::Get(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

}  // namespace kelvrin::onboarding
