/*
 * Provides typed command-line flags and the set that registers and parses them. Each Flag pairs a
 * kind with a pointer target, which is either a caller's variable or storage inside the Flag, and
 * converts text with the parsers defined here for booleans, integers, floats and one-record CSV.
 * FlagSet::Add records the starting value as the default text. Lookups go by long name or
 * one-character shorthand. Parse splits an argument vector into positional words and flag
 * assignments, and each assignment goes through SetParsed. SetParsed stores the value, marks the
 * flag changed and queues deprecation notices for TakeNotices.
 */
#include "internal/command/flag.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "internal/base/strings.h"
#include "internal/textfmt/textfmt.h"

namespace kelvrin::command {

namespace {

using std::chrono::nanoseconds;

// Messages take the form strconv.Fn: parsing "text": invalid syntax, with the text quoted by
// textfmt::Quote. RangeError below uses the same shape.
Error SyntaxError(const char* fn, std::string_view text) {
  return Error(std::string("strconv.") + fn + ": parsing " + textfmt::Quote(text) +
               ": invalid syntax");
}

Error RangeError(const char* fn, std::string_view text) {
  return Error(std::string("strconv.") + fn + ": parsing " + textfmt::Quote(text) +
               ": value out of range");
}

// A byte as a quoted character literal: 'x'.
std::string QuoteChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) {
    if (c == '\'' || c == '\\') return std::string("'\\") + c + "'";
    return std::string("'") + c + "'";
  }
  static const char* hex = "0123456789abcdef";
  std::string out = "'\\x";
  out += hex[u >> 4];
  out += hex[u & 15];
  out += '\'';
  return out;
}

// Letters of either case map to 10..35. 99 exceeds every base used here, so a `d >= base` check
// rejects any other byte.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores may only separate digits (or follow a base prefix).
bool UnderscoresOK(std::string_view s) {
  // The saw variable holds the class of the previous byte. "1_000" passes, while "_1", "1__0" and
  // "1_" fail. In "1e_5", 'e' counts as other and the underscore after it fails. A 0x, 0b or 0o
  // prefix counts as a digit, so "0x_ff" passes. Letters count as digits only after 0x.
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // OR-ing 0x20 folds ASCII uppercase to lowercase, so "0X", "0B" and "0O" are recognized too.
    char b = static_cast<char>(s[1] | 0x20);
    if (b == 'x' || b == 'b' || b == 'o') {
      hex = b == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    bool digit = (c >= '0' && c <= '9') || (hex && DigitValue(c) < 16);
    if (digit) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// For example, {"a","b,c"} gives [a,"b,c"]. An empty vector gives "[]", which DefaultIsZero treats
// as zero.
std::string JoinCSV(const std::vector<std::string>& v) { return "[" + WriteCSVRecord(v) + "]"; }

}  // namespace

// Returned by ParseLong and ParseShort when --help or -h is given but not defined. It is one
// function-local static built on first use.
const Error& ErrHelp() {
  static const Error e = Error::Sentinel("pflag: help requested");
  return e;
}

// Only these exact spellings are accepted. For example, "yes" or "TrUe" gives a syntax error.
Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True")
    return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False")
    return false;
  return SyntaxError("ParseBool", text);
}

// A sign comes first, then the base prefix. 0x, 0b and 0o are explicit. A leading 0 followed by
// more characters means octal, so "017" is 15 and "08" is a syntax error. A lone "0" stays
// decimal.
Result<int64_t> ParseInt(std::string_view text, int bits) {
  std::string_view s = text;
  if (s.empty()) return SyntaxError("ParseInt", text);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 1 && s[0] == '0') {
    if (s.size() >= 2 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
      prefixed = true;
    } else if (s.size() >= 2 && (s[1] == 'b' || s[1] == 'B')) {
      base = 2;
      s.remove_prefix(2);
      prefixed = true;
    } else if (s.size() >= 2 && (s[1] == 'o' || s[1] == 'O')) {
      base = 8;
      s.remove_prefix(2);
      prefixed = true;
    } else if (s.size() >= 2) {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  // This rejects a bare sign and prefixes with no digits, such as "-" or "0x".
  if (s.empty() && !(prefixed && base == 8)) return SyntaxError("ParseInt", text);
  bool underscores = false;
  unsigned __int128 n = 0;
  bool overflow = false;
  // Underscores are skipped while accumulating and checked afterwards against the whole text by
  // UnderscoresOK.
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return SyntaxError("ParseInt", text);
    n = n * base + d;
    // Accumulation is done in 128 bits and overflow is only flagged here, so a bad digit later in
    // the text still yields a syntax error rather than a range error.
    if (n > (static_cast<unsigned __int128>(1) << 64)) overflow = true;
  }
  if (underscores && !UnderscoresOK(text)) return SyntaxError("ParseInt", text);
  // limit is 2^(bits-1). Positive values must be below it and negative magnitudes may equal it.
  // With bits 32, "2147483648" is out of range while "-2147483648" is accepted.
  unsigned __int128 limit = static_cast<unsigned __int128>(1) << (bits - 1);
  if (overflow || (!neg && n >= limit) || (neg && n > limit)) return RangeError("ParseInt", text);
  // The negation happens in signed 128 bits, so a magnitude of 2^63 converts to the int64 minimum.
  if (neg) return static_cast<int64_t>(-static_cast<__int128>(n));
  return static_cast<int64_t>(n);
}

Result<double> ParseFloat(std::string_view text) {
  // Accepted: [+-] digits [. digits] [e [+-] digits], hexadecimal with a p
  // exponent, inf, infinity and nan in any case; underscores between digits
  // only after a base prefix.
  std::string s(text);
  if (s.empty()) return SyntaxError("ParseFloat", text);
  // The lowercased copy only serves the inf/nan and hex checks. Validation and strtod use `clean`,
  // which is built from the original text.
  std::string lower = strings::ToLower(s);
  std::string_view body = lower;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  // Only an unsigned "nan" of exactly three characters is accepted. "-nan" goes on to the shape
  // check and fails there.
  if (body == "nan" && text.size() == 3) return std::nan("");
  bool hex = body.size() >= 2 && body[0] == '0' && body[1] == 'x';
  std::string clean;
  // Underscores are allowed only in hexadecimal input, so "1_000.5" is rejected. They are removed
  // before strtod sees the text.
  if (s.find('_') != std::string::npos) {
    if (!hex || !UnderscoresOK(text)) return SyntaxError("ParseFloat", text);
    for (char c : s)
      if (c != '_') clean += c;
  } else {
    clean = s;
  }
  // Validate the shape before handing it to strtod.
  size_t i = (clean[0] == '+' || clean[0] == '-') ? 1 : 0;
  bool digits = false;
  if (hex) {
    i += 2;
    while (i < clean.size() && DigitValue(clean[i]) < 16) i++, digits = true;
    if (i < clean.size() && clean[i] == '.') {
      i++;
      while (i < clean.size() && DigitValue(clean[i]) < 16) i++, digits = true;
    }
    if (!digits || i >= clean.size() || (clean[i] != 'p' && clean[i] != 'P'))
      return SyntaxError("ParseFloat", text);
  } else {
    while (i < clean.size() && clean[i] >= '0' && clean[i] <= '9') i++, digits = true;
    if (i < clean.size() && clean[i] == '.') {
      i++;
      while (i < clean.size() && clean[i] >= '0' && clean[i] <= '9') i++, digits = true;
    }
    if (!digits) return SyntaxError("ParseFloat", text);
  }
  // 'p' is accepted here even after decimal digits. For "1p5", strtod then stops at 'p', and the
  // end-pointer test below turns that into a syntax error.
  if (i < clean.size() && (clean[i] == 'e' || clean[i] == 'E' || clean[i] == 'p' || clean[i] == 'P')) {
    i++;
    if (i < clean.size() && (clean[i] == '+' || clean[i] == '-')) i++;
    bool exp_digits = false;
    while (i < clean.size() && clean[i] >= '0' && clean[i] <= '9') i++, exp_digits = true;
    if (!exp_digits) return SyntaxError("ParseFloat", text);
  }
  if (i != clean.size()) return SyntaxError("ParseFloat", text);
  // errno is cleared so that ERANGE can only come from this strtod call. Only overflow to infinity
  // is reported as a range error. Underflow returns the value strtod produced.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return SyntaxError("ParseFloat", text);
  if (errno == ERANGE && std::isinf(v)) return RangeError("ParseFloat", text);
  return v;
}

std::string FormatFloat(double v) { return textfmt::CompactDouble(v); }

// Only the first record is read and anything after its first unquoted CR or LF is ignored. Quoted
// fields may hold commas, newlines and "" for a quote. For example, a,"b,c","""" gives {a, b,c,
// "}. Empty text gives no fields, while "," gives two empty fields.
Result<std::vector<std::string>> ReadCSVRecord(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t i = 0;
  int line = 1;
  while (true) {
    std::string field;
    if (i < text.size() && text[i] == '"') {
      size_t start_col = i + 1;
      i++;
      bool closed = false;
      while (i < text.size()) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          i++;
          closed = true;
          break;
        }
        // The line count includes newlines inside a quoted field, so error messages name the line
        // where parsing stopped.
        if (text[i] == '\n') line++;
        field += text[i++];
      }
      if (!closed) {
        return Error::Format("parse error on line %d, column %d: extraneous or missing \" in quoted-field",
                             line, static_cast<int>(text.size() + 1));
      }
      // After a closing quote, only a comma or a line end may follow. For example, "a"b is an
      // error.
      if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
        (void)start_col;
        return Error::Format("parse error on line %d, column %d: extraneous or missing \" in quoted-field",
                             line, static_cast<int>(i + 1));
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
        // A quote inside an unquoted field is an error, for example a"b.
        if (text[i] == '"') {
          return Error::Format("parse error on line %d, column %d: bare \" in non-quoted-field",
                               line, static_cast<int>(i + 1));
        }
        field += text[i++];
      }
    }
    out.push_back(std::move(field));
    if (i < text.size() && text[i] == ',') {
      i++;
      continue;
    }
    break;  // end of text or end of the first record
  }
  return out;
}

// A field is quoted when it equals \., contains a comma, quote, CR or LF, or starts with a space,
// tab, vertical tab or form feed. Embedded quotes are doubled. For example, {"a b"," x","q\"t"}
// gives a b," x","q""t". Empty fields are written bare, so {"",""} gives ",".
std::string WriteCSVRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t k = 0; k < fields.size(); k++) {
    if (k > 0) out += ',';
    const std::string& f = fields[k];
    bool quote = f == "\\." || f.find_first_of(",\"\r\n") != std::string::npos ||
                 (!f.empty() && (f[0] == ' ' || f[0] == '\t' || f[0] == '\v' || f[0] == '\f'));
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// ---------------------------------------------------------------------------
// Flag

Flag::Flag(FlagKind kind, Target target, std::string name, char shorthand, std::string usage)
    : kind_(kind),
      target_(target),
      name_(std::move(name)),
      shorthand_(shorthand),
      usage_(std::move(usage)) {
  // A null target: keep the value here.
  std::visit(
      [this](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        // A null target of any pointer type gets a value-initialized T in own_, and target_ is
        // re-pointed at that storage inside this Flag.
        if (p == nullptr) {
          own_.emplace<T>();
          target_ = &std::get<T>(own_);
        }
      },
      target_);
  // Bool flags need no value word, so "--verbose" alone stores "true" and the next argument stays
  // positional.
  if (kind_ == FlagKind::kBool) no_opt_default = "true";
}

std::string_view Flag::type() const {
  switch (kind_) {
    case FlagKind::kBool: return "bool";
    case FlagKind::kString: return "string";
    case FlagKind::kInt: return "int";
    case FlagKind::kInt64: return "int64";
    case FlagKind::kFloat64: return "float64";
    case FlagKind::kDuration: return "duration";
    case FlagKind::kStringArray: return "stringArray";
    case FlagKind::kStringSlice: return "stringSlice";
  }
  return "";
}

// A kInt flag may hold either an int* or an int64_t*, so both are tried. List kinds print in
// JoinCSV's bracketed form.
std::string Flag::ValueText() const {
  switch (kind_) {
    case FlagKind::kBool: return *std::get<bool*>(target_) ? "true" : "false";
    case FlagKind::kString: return *std::get<std::string*>(target_);
    case FlagKind::kInt:
      if (auto* p = std::get_if<int*>(&target_)) return std::to_string(**p);
      return std::to_string(*std::get<int64_t*>(target_));
    case FlagKind::kInt64: return std::to_string(*std::get<int64_t*>(target_));
    case FlagKind::kFloat64: return FormatFloat(*std::get<double*>(target_));
    case FlagKind::kDuration: return textfmt::FormatDuration(*std::get<nanoseconds*>(target_));
    case FlagKind::kStringArray:
    case FlagKind::kStringSlice: return JoinCSV(*std::get<std::vector<std::string>*>(target_));
  }
  return "";
}

// The recorded default text is compared with the zero rendering for the kind. FlagUsages uses the
// result to leave out "(default ...)". For example, an int default of 0 or an empty string default
// is not shown.
bool Flag::DefaultIsZero() const {
  switch (kind_) {
    case FlagKind::kBool: return default_text_ == "false";
    case FlagKind::kDuration: return default_text_ == "0" || default_text_ == "0s";
    case FlagKind::kInt:
    case FlagKind::kInt64:
    case FlagKind::kFloat64: return default_text_ == "0";
    case FlagKind::kString: return default_text_.empty();
    case FlagKind::kStringArray:
    case FlagKind::kStringSlice: return default_text_ == "[]";
  }
  return false;
}

// FlagSet::Add calls this after the Var helpers have stored the starting value, so the text
// reflects that value.
void Flag::RecordDefault() { default_text_ = ValueText(); }

// When the target is not a bool* this returns false. StringValue below similarly returns a static
// empty string for a non-string target.
bool Flag::BoolValue() const {
  auto* p = std::get_if<bool*>(&target_);
  return p != nullptr && **p;
}

const std::string& Flag::StringValue() const {
  static const std::string empty;
  auto* p = std::get_if<std::string*>(&target_);
  return p != nullptr ? **p : empty;
}

// A parse failure returns before the target is written, so the old value stays. An int target is
// range-checked at the width of int.
Error Flag::SetValue(std::string_view text) {
  switch (kind_) {
    case FlagKind::kBool: {
      auto v = ParseBool(text);
      if (!v) return v.error();
      *std::get<bool*>(target_) = *v;
      return Error();
    }
    case FlagKind::kString:
      *std::get<std::string*>(target_) = std::string(text);
      return Error();
    case FlagKind::kInt:
    case FlagKind::kInt64: {
      if (auto* p = std::get_if<int*>(&target_)) {
        auto v = ParseInt(text, static_cast<int>(sizeof(int) * CHAR_BIT));
        if (!v) return v.error();
        **p = static_cast<int>(*v);
        return Error();
      }
      auto v = ParseInt(text, 64);
      if (!v) return v.error();
      *std::get<int64_t*>(target_) = *v;
      return Error();
    }
    case FlagKind::kFloat64: {
      auto v = ParseFloat(text);
      if (!v) return v.error();
      *std::get<double*>(target_) = *v;
      return Error();
    }
    case FlagKind::kDuration: {
      auto v = textfmt::ParseDuration(text);
      if (!v) return v.error();
      *std::get<nanoseconds*>(target_) = *v;
      return Error();
    }
    case FlagKind::kStringArray: {
      auto* p = std::get<std::vector<std::string>*>(target_);
      // The first set after construction replaces the starting contents, and later sets append.
      // With a default of [a], "--x b --x c" gives [b, c].
      if (!list_set_) p->clear();
      p->emplace_back(text);
      list_set_ = true;
      return Error();
    }
    case FlagKind::kStringSlice: {
      // Each value is split as one CSV record, so "--s a,b --s c" gives [a, b, c]. A string array
      // would keep "a,b" as one element.
      auto v = ReadCSVRecord(text);
      if (!v) return v.error();
      auto* p = std::get<std::vector<std::string>*>(target_);
      if (!list_set_) p->clear();
      p->insert(p->end(), v->begin(), v->end());
      list_set_ = true;
      return Error();
    }
  }
  return Error();
}

// ---------------------------------------------------------------------------
// FlagSet

Flag* FlagSet::Add(std::unique_ptr<Flag> f) {
  // The default text is captured from the starting value. owned_ keeps the flag alive, while
  // flags_ is the lookup and order list, which may also hold flags borrowed through AddFlag.
  f->RecordDefault();
  Flag* raw = f.get();
  owned_.push_back(std::move(f));
  flags_.push_back(raw);
  return raw;
}

// Each Var helper writes the starting value through the target, which is the caller's variable or
// the Flag's own storage when p is null, and then registers the flag. No name check is made, so
// Lookup finds the earliest flag with a given name.
Flag* FlagSet::BoolVar(bool* p, std::string name, bool value, std::string usage) {
  return BoolVarP(p, std::move(name), 0, value, std::move(usage));
}
Flag* FlagSet::BoolVarP(bool* p, std::string name, char shorthand, bool value, std::string usage) {
  auto f = std::make_unique<Flag>(FlagKind::kBool, p, std::move(name), shorthand, std::move(usage));
  *std::get<bool*>(f->target_) = value;
  return Add(std::move(f));
}
Flag* FlagSet::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
  return StringVarP(p, std::move(name), 0, std::move(value), std::move(usage));
}
Flag* FlagSet::StringVarP(std::string* p, std::string name, char shorthand, std::string value,
                          std::string usage) {
  auto f =
      std::make_unique<Flag>(FlagKind::kString, p, std::move(name), shorthand, std::move(usage));
  *std::get<std::string*>(f->target_) = std::move(value);
  return Add(std::move(f));
}
Flag* FlagSet::IntVar(int* p, std::string name, int value, std::string usage) {
  return IntVarP(p, std::move(name), 0, value, std::move(usage));
}
Flag* FlagSet::IntVarP(int* p, std::string name, char shorthand, int value, std::string usage) {
  auto f = std::make_unique<Flag>(FlagKind::kInt, p, std::move(name), shorthand, std::move(usage));
  *std::get<int*>(f->target_) = value;
  return Add(std::move(f));
}
Flag* FlagSet::Int64Var(int64_t* p, std::string name, int64_t value, std::string usage) {
  auto f = std::make_unique<Flag>(FlagKind::kInt64, p, std::move(name), 0, std::move(usage));
  *std::get<int64_t*>(f->target_) = value;
  return Add(std::move(f));
}
Flag* FlagSet::Float64Var(double* p, std::string name, double value, std::string usage) {
  auto f = std::make_unique<Flag>(FlagKind::kFloat64, p, std::move(name), 0, std::move(usage));
  *std::get<double*>(f->target_) = value;
  return Add(std::move(f));
}
Flag* FlagSet::DurationVar(nanoseconds* p, std::string name, nanoseconds value, std::string usage) {
  auto f = std::make_unique<Flag>(FlagKind::kDuration, p, std::move(name), 0, std::move(usage));
  *std::get<nanoseconds*>(f->target_) = value;
  return Add(std::move(f));
}
Flag* FlagSet::StringArrayVar(std::vector<std::string>* p, std::string name,
                              std::vector<std::string> value, std::string usage) {
  auto f = std::make_unique<Flag>(FlagKind::kStringArray, p, std::move(name), 0, std::move(usage));
  *std::get<std::vector<std::string>*>(f->target_) = std::move(value);
  return Add(std::move(f));
}
Flag* FlagSet::StringSliceVar(std::vector<std::string>* p, std::string name,
                              std::vector<std::string> value, std::string usage) {
  auto f = std::make_unique<Flag>(FlagKind::kStringSlice, p, std::move(name), 0, std::move(usage));
  *std::get<std::vector<std::string>*>(f->target_) = std::move(value);
  return Add(std::move(f));
}

// A null pointer of the kind's pointer type makes the Flag keep its own zero-valued storage.
// String arrays and string slices share the vector pointer type.
Flag* FlagSet::Define(FlagKind kind, std::string name, char shorthand, std::string usage) {
  Flag::Target t;
  switch (kind) {
    case FlagKind::kBool: t = static_cast<bool*>(nullptr); break;
    case FlagKind::kString: t = static_cast<std::string*>(nullptr); break;
    case FlagKind::kInt: t = static_cast<int*>(nullptr); break;
    case FlagKind::kInt64: t = static_cast<int64_t*>(nullptr); break;
    case FlagKind::kFloat64: t = static_cast<double*>(nullptr); break;
    case FlagKind::kDuration: t = static_cast<nanoseconds*>(nullptr); break;
    case FlagKind::kStringArray:
    case FlagKind::kStringSlice: t = static_cast<std::vector<std::string>*>(nullptr); break;
  }
  return Add(std::make_unique<Flag>(kind, t, std::move(name), shorthand, std::move(usage)));
}

// The flag is borrowed, not owned, so its owning set must outlive this one. Null pointers are
// ignored, and so are names already present, which means the first flag with a name wins.
void FlagSet::AddFlag(Flag* f) {
  if (f == nullptr || Lookup(f->name()) != nullptr) return;
  flags_.push_back(f);
}

void FlagSet::AddFlagSet(const FlagSet& other) {
  for (Flag* f : other.flags_) AddFlag(f);
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (Flag* f : flags_)
    if (f->name() == name) return f;
  return nullptr;
}

// Shorthand 0 means none, so it never matches.
Flag* FlagSet::ShorthandLookup(char c) const {
  if (c == 0) return nullptr;
  for (Flag* f : flags_)
    if (f->shorthand() == c) return f;
  return nullptr;
}

bool FlagSet::Changed(std::string_view name) const {
  Flag* f = Lookup(name);
  return f != nullptr && f->changed();
}

// Programmatic sets take the same path as parsed ones, so they also mark the flag changed and
// queue deprecation notices.
Error FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Error("no such flag -" + std::string(name));
  return SetParsed(f, value);
}

// On failure, the message names the flag as a user would write it, for example: invalid argument
// "x" for "-p, --port" flag: strconv.ParseInt: parsing "x": invalid syntax. The flag is marked
// changed only on success, and a deprecation notice is queued on every successful set.
Error FlagSet::SetParsed(Flag* f, std::string_view value) {
  Error err = f->SetValue(value);
  if (err) {
    std::string flag_name;
    if (f->shorthand() != 0) {
      flag_name = std::string("-") + f->shorthand() + ", --" + f->name();
    } else {
      flag_name = "--" + f->name();
    }
    return Error::WithCause("invalid argument " + textfmt::Quote(value) + " for " +
                                textfmt::Quote(flag_name) + " flag: " + err.message(),
                            err);
  }
  f->set_changed(true);
  if (!f->deprecated.empty()) {
    notices_ += "Flag --" + f->name() + " has been deprecated, " + f->deprecated + "\n";
  }
  return Error();
}

Error FlagSet::MarkRequired(std::string_view name) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Error("no such flag -" + std::string(name));
  f->annotations[std::string(kRequiredFlagAnnotation)] = {"true"};
  return Error();
}

Error FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Error("no such flag -" + std::string(name));
  f->hidden = true;
  return Error();
}

// A deprecated flag is also hidden, so FlagUsages and completion skip it. The message must not be
// empty because it is printed in the notice.
Error FlagSet::MarkDeprecated(std::string_view name, std::string message) {
  Flag* f = Lookup(name);
  if (f == nullptr) return Error("no such flag -" + std::string(name));
  if (message.empty()) return Error("deprecated message for flag \"" + std::string(name) + "\" must be set");
  f->deprecated = std::move(message);
  f->hidden = true;
  return Error();
}

// This returns a sorted copy. flags_ itself stays in registration order.
std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> out = flags_;
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  return out;
}

bool FlagSet::HasAvailableFlags() const {
  for (Flag* f : flags_)
    if (!f->hidden) return true;
  return false;
}

int FlagSet::NFlag() const {
  int n = 0;
  for (Flag* f : flags_)
    if (f->changed()) n++;
  return n;
}

namespace {

// The value placeholder shown after a flag's name and the usage text with a
// `backquoted` name unquoted.
void UnquoteUsage(const Flag& f, std::string* name, std::string* usage) {
  *usage = f.usage();
  // The first backquoted pair names the value placeholder. For example, usage "load `file` at
  // start" gives placeholder "file" and usage "load file at start".
  size_t i = usage->find('`');
  if (i != std::string::npos) {
    size_t j = usage->find('`', i + 1);
    if (j != std::string::npos) {
      *name = usage->substr(i + 1, j - i - 1);
      *usage = usage->substr(0, i) + *name + usage->substr(j + 1);
      return;
    }
  }
  // Without backquotes, the placeholder is the type name with a few shorter spellings. Bool flags
  // get none.
  std::string_view t = f.type();
  if (t == "bool") {
    *name = "";
  } else if (t == "float64") {
    *name = "float";
  } else if (t == "int64") {
    *name = "int";
  } else if (t == "stringSlice") {
    *name = "strings";
  } else {
    *name = std::string(t);
  }
}

}  // namespace

std::string FlagSet::FlagUsages() const {
  std::vector<std::string> lines;
  size_t maxlen = 0;
  for (Flag* f : Sorted()) {
    if (f->hidden) continue;
    std::string line;
    if (f->shorthand() != 0) {
      line = std::string("  -") + f->shorthand() + ", --" + f->name();
    } else {
      line = "      --" + f->name();
    }
    std::string varname, usage;
    UnquoteUsage(*f, &varname, &usage);
    if (!varname.empty()) line += " " + varname;
    // Bool flags whose no-value default is "true" show nothing here. Strings show [="v"] and other
    // kinds show [=v].
    if (!f->no_opt_default.empty()) {
      if (f->kind() == FlagKind::kString) {
        line += "[=\"" + f->no_opt_default + "\"]";
      } else if (f->kind() == FlagKind::kBool) {
        if (f->no_opt_default != "true") line += "[=" + f->no_opt_default + "]";
      } else {
        line += "[=" + f->no_opt_default + "]";
      }
    }
    // The NUL byte marks where the left column ends. maxlen counts it, so every usage starts at
    // column maxlen+2. For example, a widest left side of 20 characters gives maxlen 21, and usage
    // begins after 23 characters.
    line += '\0';
    if (line.size() > maxlen) maxlen = line.size();
    line += usage;
    // The default is appended only when it differs from the kind's zero value. String defaults are
    // quoted.
    if (!f->DefaultIsZero()) {
      if (f->kind() == FlagKind::kString) {
        line += " (default " + textfmt::Quote(f->default_text()) + ")";
      } else {
        line += " (default " + f->default_text() + ")";
      }
    }
    if (!f->deprecated.empty()) line += " (DEPRECATED: " + f->deprecated + ")";
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const std::string& line : lines) {
    size_t sidx = line.find('\0');
    std::string usage = line.substr(sidx + 1);
    // Continuation lines of a multi-line usage line up under the first.
    std::string indented;
    for (char c : usage) {
      indented += c;
      if (c == '\n') indented.append(maxlen + 2, ' ');
    }
    out += line.substr(0, sidx);
    out += ' ';
    out.append(maxlen - sidx, ' ');
    out += ' ';
    out += indented;
    out += '\n';
  }
  return out;
}

// Returns the queued deprecation notices and leaves the buffer empty.
std::string FlagSet::TakeNotices() {
  std::string out;
  out.swap(notices_);
  return out;
}

// Each call clears args_. Words shorter than two characters or not starting with '-', including
// "-", stay positional. Parsing stops at the first error, and flags set before it keep their
// values.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  args_len_at_dash_ = -1;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
    if (s.size() < 2 || s[0] != '-') {
      args_.push_back(s);
      continue;
    }
    Error err;
    if (s[1] == '-') {
      // The number of positionals seen so far is recorded, and every later word is kept as is. For
      // example, ["a","--","-x"] gives args_ [a, -x] and a recorded count of 1. A value of -1
      // means no "--" appeared.
      if (s.size() == 2) {  // "--" ends the flags
        args_len_at_dash_ = static_cast<int>(args_.size());
        args_.insert(args_.end(), args.begin() + static_cast<ptrdiff_t>(i), args.end());
        break;
      }
      err = ParseLong(s, args, &i);
    } else {
      err = ParseShort(s, args, &i);
    }
    if (err) return err;
  }
  return Error();
}

// "---x" and "--=x" are rejected as bad syntax. A flag with a no-value default never takes the
// next word, so a bool can only be turned off with "--verbose=false".
Error FlagSet::ParseLong(std::string_view s, const std::vector<std::string>& args, size_t* i) {
  std::string_view name = s.substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Error("bad flag syntax: " + std::string(s));
  }
  size_t eq = name.find('=');
  bool has_value = eq != std::string_view::npos;
  std::string_view value;
  if (has_value) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  Flag* f = Lookup(name);
  if (f == nullptr) {
    if (name == "help") return ErrHelp();
    return Error("unknown flag: --" + std::string(name));
  }
  std::string v;
  if (has_value) {
    v = std::string(value);
  } else if (!f->no_opt_default.empty()) {
    v = f->no_opt_default;
  } else if (*i < args.size()) {
    v = args[(*i)++];
  } else {
    return Error("flag needs an argument: " + std::string(s));
  }
  return SetParsed(f, v);
}

// Grouped shorthands are processed left to right, so "-vx" sets v and then x. A value may be
// written as "-p=8080", "-p8080" or "-p 8080". The "=" form is checked first, which lets
// "-v=false" work for a bool.
Error FlagSet::ParseShort(std::string_view s, const std::vector<std::string>& args, size_t* i) {
  std::string_view shorthands = s.substr(1);
  while (!shorthands.empty()) {
    char c = shorthands[0];
    Flag* f = ShorthandLookup(c);
    if (f == nullptr) {
      if (c == 'h') return ErrHelp();
      return Error("unknown shorthand flag: " + QuoteChar(c) + " in -" + std::string(shorthands));
    }
    std::string v;
    std::string_view rest = shorthands.substr(1);
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      v = std::string(shorthands.substr(2));
      rest = {};
    } else if (!f->no_opt_default.empty()) {
      v = f->no_opt_default;
    } else if (shorthands.size() > 1) {
      v = std::string(shorthands.substr(1));
      rest = {};
    } else if (*i < args.size()) {
      v = args[(*i)++];
    } else {
      return Error("flag needs an argument: " + QuoteChar(c) + " in -" + std::string(shorthands));
    }
    Error err = SetParsed(f, v);
    if (err) return err;
    shorthands = rest;
  }
  return Error();
}

}  // namespace kelvrin::command
