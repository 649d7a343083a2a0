/*
 * Parses command-line options into the caller's variables, which are declared through the *Var
 * methods. Each of these methods stores the default at once and appends a Flag record holding a
 * kind tag, an untyped pointer and the default as text. Parse copies the arguments into args_ and
 * calls ParseOne until no option is seen or an error comes back. Each call removes one option from
 * the front, along with a value taken from the next argument. Every parse error goes through Fail,
 * which prints the message and then the usage that Defaults builds.
 */
#include "internal/flagset/flagset.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "internal/textfmt/textfmt.h"

namespace kelvrin::flagset {

namespace {

enum class Kind { kString, kBool, kInt, kDuration };

// Only these twelve spellings are accepted; "yes", "on" or "TRue" fail and leave *out untouched.
bool ParseBoolText(std::string_view t, bool* out) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") {
    *out = true;
    return true;
  }
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    *out = false;
    return true;
  }
  return false;
}

// Decimal, 0x, 0o, 0b or leading-0 octal, with an optional sign.
// Returns "" on success, else "parse error" or "value out of range".
std::string ParseIntText(std::string_view t, int64_t* out) {
  // The sign is removed first, so "-0x10" gives -16. A second sign, as in "--5", reaches the digit
  // loop and fails there.
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return "parse error";
  int base = 10;
  if (t.size() > 1 && t[0] == '0') {
    // OR-ing with 0x20 lower-cases a letter, so 0X, 0O and 0B work too. A digit after the 0 falls
    // to the last branch, making "017" octal 15 and "09" a parse error.
    char b = static_cast<char>(t[1] | 0x20);
    if (b == 'x') base = 16, t.remove_prefix(2);
    else if (b == 'o') base = 8, t.remove_prefix(2);
    else if (b == 'b') base = 2, t.remove_prefix(2);
    else base = 8, t.remove_prefix(1);
    if (t.empty()) return "parse error";
  }
  unsigned __int128 n = 0;
  for (char c : t) {
    // Letters map to 10 through 35 and any other character to 99. One test against the base then
    // rejects both non-digits and digits too large for the base, such as "g" in hex.
    int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? (c | 0x20) - 'a' + 10 : 99;
    if (d >= base) return "parse error";
    n = n * base + d;
    // Stopping once the value passes 2^64 keeps n * base within 128 bits; "99999999999999999999"
    // trips this check at its twentieth digit.
    if (n > (static_cast<unsigned __int128>(1) << 64)) return "value out of range";
  }
  unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  // A positive value must stay below 2^63 while a negative one may reach it, so
  // -9223372036854775808 is accepted and 9223372036854775808 is not.
  if ((!neg && n >= limit) || (neg && n > limit)) return "value out of range";
  *out = neg ? static_cast<int64_t>(-static_cast<__int128>(n)) : static_cast<int64_t>(n);
  return "";
}

}  // namespace

// Holds one declared option. target points at the caller's variable and kind says how to read it.
// default_text is the default as rendered at declaration, and set becomes true only after Parse
// assigns a value.
struct FlagSet::Flag {
  Kind kind;
  std::string name;
  std::string usage;
  std::string default_text;
  void* target;
  bool set = false;

  std::string Text() const {
    switch (kind) {
      case Kind::kString: return *static_cast<std::string*>(target);
      case Kind::kBool: return *static_cast<bool*>(target) ? "true" : "false";
      case Kind::kInt: return std::to_string(*static_cast<int64_t*>(target));
      case Kind::kDuration: return textfmt::FormatDuration(*static_cast<std::chrono::nanoseconds*>(target));
    }
    return "";
  }
  // "" on success, else the reason.
  std::string Set(std::string_view value) {
    switch (kind) {
      case Kind::kString:
        *static_cast<std::string*>(target) = std::string(value);
        return "";
      case Kind::kBool: {
        bool b;
        if (!ParseBoolText(value, &b)) return "parse error";
        *static_cast<bool*>(target) = b;
        return "";
      }
      // On a failed parse the target keeps its previous value; this holds for ints as for bools
      // and durations, and strings always succeed.
      case Kind::kInt: {
        int64_t n;
        std::string err = ParseIntText(value, &n);
        if (err.empty()) *static_cast<int64_t*>(target) = n;
        return err;
      }
      case Kind::kDuration: {
        auto d = textfmt::ParseDuration(value);
        if (!d) return "parse error";
        *static_cast<std::chrono::nanoseconds*>(target) = *d;
        return "";
      }
    }
    return "";
  }
  // Returns true when the default equals the zero value's text, which makes Defaults leave out
  // "(default ...)". A zero duration renders as "0s", as the tests' wait option shows.
  bool DefaultIsZero() const {
    switch (kind) {
      case Kind::kString: return default_text.empty();
      case Kind::kBool: return default_text == "false";
      case Kind::kInt: return default_text == "0";
      case Kind::kDuration: return default_text == "0s";
    }
    return false;
  }
};

const Error& ErrHelp() {
  static const Error e = Error::Sentinel("flag: help requested");
  return e;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {
  output_ = [](std::string_view text) {
    std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cerr.flush();
  };
}

FlagSet::~FlagSet() = default;

void FlagSet::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
  *p = std::move(value);
  // The default is stored before the record is made, so the variable holds it even if Parse never
  // runs. default_text is read from *p after the move.
  flags_.push_back(std::make_unique<Flag>(Flag{Kind::kString, std::move(name), std::move(usage), *p, p}));
}

void FlagSet::BoolVar(bool* p, std::string name, bool value, std::string usage) {
  *p = value;
  flags_.push_back(std::make_unique<Flag>(
      Flag{Kind::kBool, std::move(name), std::move(usage), value ? "true" : "false", p}));
}

void FlagSet::IntVar(int64_t* p, std::string name, int64_t value, std::string usage) {
  *p = value;
  flags_.push_back(std::make_unique<Flag>(
      Flag{Kind::kInt, std::move(name), std::move(usage), std::to_string(value), p}));
}

void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string name,
                          std::chrono::nanoseconds value, std::string usage) {
  *p = value;
  flags_.push_back(std::make_unique<Flag>(
      Flag{Kind::kDuration, std::move(name), std::move(usage), textfmt::FormatDuration(value), p}));
}

// The scan returns the first record with the name, so Parse never reaches a second declaration of
// the same name.
FlagSet::Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

bool FlagSet::IsSet(std::string_view name) const {
  Flag* f = Lookup(name);
  return f != nullptr && f->set;
}

void FlagSet::Print(std::string_view text) const {
  if (output_) output_(text);
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string b = "  -" + f->name;
    // A `backquoted` word of the usage names the value; else the type does.
    std::string usage = f->usage;
    std::string value_name;
    // Only the first pair of backquotes counts: the usage "load `file` now" gives the value name
    // "file" and prints "load file now".
    size_t i = usage.find('`');
    size_t j = i == std::string::npos ? std::string::npos : usage.find('`', i + 1);
    if (j != std::string::npos) {
      value_name = usage.substr(i + 1, j - i - 1);
      usage = usage.substr(0, i) + value_name + usage.substr(j + 1);
    } else {
      switch (f->kind) {
        case Kind::kString: value_name = "string"; break;
        case Kind::kBool: value_name = ""; break;
        case Kind::kInt: value_name = "int"; break;
        case Kind::kDuration: value_name = "duration"; break;
      }
    }
    if (!value_name.empty()) b += " " + value_name;
    // A one-letter switch keeps its usage on the same line.
    if (b.size() <= 4) {
      // Only a bool option with a one-letter name stays within four characters, as in "
      // -v\tverbose"; "  -count int" moves its usage to the next line.
      b += "\t";
    } else {
      b += "\n    \t";
    }
    for (char c : usage) {
      b += c;
      if (c == '\n') b += "    \t";
    }
    if (!f->DefaultIsZero()) {
      if (f->kind == Kind::kString) {
        b += " (default " + textfmt::Quote(f->default_text) + ")";
      } else {
        b += " (default " + f->default_text + ")";
      }
    }
    out += b + "\n";
  }
  return out;
}

void FlagSet::PrintUsage() const {
  if (usage_) {
    usage_();
    return;
  }
  Print(name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  Print(Defaults());
}

Error FlagSet::Fail(std::string message) {
  Print(message + "\n");
  PrintUsage();
  return Error(std::move(message));
}

// seen stays false when parsing should stop: no arguments are left, a non-option is at the front,
// or a "--" has just been removed.
Error FlagSet::ParseOne(bool* seen) {
  *seen = false;
  if (args_.empty()) return Error();
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return Error();
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return Error();
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  size_t eq = name.find('=', 1);
  // "--transport=HTTP" splits into the name "transport" and the value "HTTP"; "-addr=" gives an
  // empty value that still counts as given.
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  Flag* f = Lookup(name);
  if (f == nullptr) {
    if (name == "help" || name == "h") {
      PrintUsage();
      return ErrHelp();
    }
    return Fail("flag provided but not defined: -" + name);
  }
  // A switch never takes the next argument: "-v true" sets it and leaves "true" as a positional
  // argument.
  if (f->kind == Kind::kBool) {
    if (has_value) {
      std::string err = f->Set(value);
      if (!err.empty()) {
        return Fail("invalid boolean value " + textfmt::Quote(value) + " for -" + name + ": " + err);
      }
    } else {
      f->Set("true");
    }
  } else {
    // The next argument is taken even if it starts with a dash, so "-transport -addr" sets
    // transport to "-addr".
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return Fail("flag needs an argument: -" + name);
    std::string err = f->Set(value);
    if (!err.empty()) {
      return Fail("invalid value " + textfmt::Quote(value) + " for flag -" + name + ": " + err);
    }
  }
  f->set = true;
  *seen = true;
  return Error();
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  while (true) {
    bool seen = false;
    Error err = ParseOne(&seen);
    if (err) return err;
    if (!seen) break;
  }
  return Error();
}

}  // namespace kelvrin::flagset
